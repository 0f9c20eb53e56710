// Where decoded samples go: the check of every sample as it enters, the
// channels of a whole decode, and the memory that holds them.
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <new>

#include "audio/analyze.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace {

// --- The check at the entry ----------------------------------------------

// A NaN, an infinity, or a 64-bit value beyond what a 32-bit float holds:
// the beat grid works in 32-bit floats, and the squares and sums of the
// measurements overflow long before the range of doubles ends. A NaN fails
// every comparison, so one comparison finds all three.
template <class T>
inline bool non_finite(T v) {
    return !(std::fabs(v) <= std::numeric_limits<float>::max());
}

template <class T>
std::size_t count_non_finite(const T* samples, std::size_t n) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad += non_finite(samples[i]) ? 1 : 0;
    return bad;
}

// --- Collecting channels -------------------------------------------------

template <class T>
T* extend(SampleBuffer<T>& channel, std::size_t n) {
    return channel.extend(n);
}
template <class T>
T* extend(std::vector<T>& channel, std::size_t n) {
    channel.resize(channel.size() + n);
    return channel.data() + channel.size() - n;
}
// Asks for huge pages for the whole pages inside a large block before it is
// first touched: a long file otherwise spends much of its decoding time in
// page faults.
void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20;
    if (p == nullptr || bytes < 4 * HUGE_PAGE) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

template <class T>
void reserve(SampleBuffer<T>& channel, std::size_t n) {
    channel.reserve(n);
}
template <class T>
void reserve(std::vector<T>& channel, std::size_t n) {
    channel.reserve(n);
    advise_huge_pages(channel.data(), channel.capacity() * sizeof(T));
}

// Splits `count` interleaved frames into the ends of the channels.
template <int C, class T, class Out>
void split_frames(const T* frames, std::size_t count, std::vector<Out>& channels) {
    const std::size_t n = C > 0 ? std::size_t(C) : channels.size();
    for (std::size_t c = 0; c < n; ++c) {
        auto* dst = extend(channels[c], count);
        const T* src = frames + c;
        for (std::size_t f = 0; f < count; ++f, src += n) dst[f] = *src;
    }
}

template <class T, class Out>
void split_any(const T* frames, std::size_t count, std::vector<Out>& channels) {
    if (channels.size() == 1) return split_frames<1>(frames, count, channels);
    if (channels.size() == 2) return split_frames<2>(frames, count, channels);
    split_frames<0>(frames, count, channels);
}

}  // namespace

void SampleEntry::begin(const StreamFormat& format) {
    format_ = format;
    sink_.begin(format);
}

void SampleEntry::take(const float* frames, std::size_t count) { pass(frames, count); }
void SampleEntry::take(const double* frames, std::size_t count) { pass(frames, count); }

template <class T>
void SampleEntry::pass(const T* frames, std::size_t count) {
    const std::uint64_t at = frames_;
    frames_ += count;
    if (!check_) return sink_.take(frames, count);
    const std::size_t n = count * static_cast<std::size_t>(format_.channels);
    const std::size_t bad = count_non_finite(frames, n);
    if (bad > 0 && non_finite_ == 0) {
        std::size_t i = 0;
        while (!non_finite(frames[i])) ++i;
        first_ = at * static_cast<std::uint64_t>(format_.channels) + i;
    }
    non_finite_ += bad;
    // From the first non-finite sample on the file is refused: its samples
    // are only counted.
    if (non_finite_ == 0) sink_.take(frames, count);
}

void SampleEntry::refuse_non_finite(const std::string& path) const {
    if (non_finite_ == 0) return;
    const auto channels = static_cast<std::uint64_t>(format_.channels);
    const std::uint64_t frame = first_ / channels;
    const std::string seconds =
        format_.sample_rate > 0 ? format_fixed(static_cast<double>(frame) / format_.sample_rate, 3) + " s, " : "";
    throw AudioError(path + " holds " + std::to_string(non_finite_) +
                     (non_finite_ == 1 ? " sample that is" : " samples that are") +
                     " not a finite number (NaN, infinity, or beyond ±3.4e38), the first at " + seconds + "frame " +
                     std::to_string(frame) + ", channel " + std::to_string(first_ % channels + 1) + " of " +
                     std::to_string(channels) + " — such a file cannot be measured");
}

void ChannelCollector::begin(const StreamFormat& format) {
    format_ = format;
    // A declared frame count is what the file holds at most: room for
    // exactly that is set aside once.
    const auto frames = std::size_t(format.frames);
    const auto n = std::size_t(format.channels);
    if (format.wide) {
        channels_ = Channels(n);
        for (auto& c : std::get<Channels>(channels_)) reserve(c, frames);
    } else {
        channels_ = FloatChannels(n);
        for (auto& c : std::get<FloatChannels>(channels_)) reserve(c, frames);
    }
}

void ChannelCollector::take(const float* frames, std::size_t count) {
    store(frames, count, std::get<FloatChannels>(channels_));
}
void ChannelCollector::take(const double* frames, std::size_t count) {
    store(frames, count, std::get<Channels>(channels_));
}

template <class T, class Out>
void ChannelCollector::store(const T* frames, std::size_t count, std::vector<Out>& channels) {
    split_any(frames, count, channels);
    stored_ += count;
    if (on_stored) on_stored(stored_ - count, stored_);
}

DecodedAudio ChannelCollector::finish() && {
    DecodedAudio out;
    out.channels = std::move(channels_);
    out.sample_rate = format_.sample_rate;
    return out;
}

#if defined(__linux__)
// Whole anonymous mappings: mremap moves their pages, and the huge-page
// advice covers the whole mapping, so it stays one region that mremap can move.
void* resize_sample_block(void* block, std::size_t old_bytes, std::size_t new_bytes) {
    void* p = block ? ::mremap(block, old_bytes, new_bytes, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, new_bytes, MADV_HUGEPAGE);
#endif
    return p;
}
void free_sample_block(void* block, std::size_t bytes) noexcept {
    if (block) ::munmap(block, bytes);
}
#else
// The allocator's realloc grows large blocks without copying their pages.
void* resize_sample_block(void* block, std::size_t, std::size_t new_bytes) {
    void* p = std::realloc(block, new_bytes);
    if (!p) throw std::bad_alloc();
    return p;
}
void free_sample_block(void* block, std::size_t) noexcept { std::free(block); }
#endif

}  // namespace kestrelune::audio
