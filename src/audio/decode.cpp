// Decoding of audio files: our own reader for integer-PCM and floating-point
// WAV, ffmpeg for everything else. Samples go to a sink as they are decoded.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <sys/mman.h>

#include "audio/analyze.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace fs = std::filesystem;

namespace {

// --- file check ----------------------------------------------------------

void require_regular_file(const std::string& path) {
    // The system would read such a name only up to its NUL: it names no file.
    if (path.find('\0') != std::string::npos) throw AudioError("file not found: " + path);
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) {
        const int e = ec.value();
        const bool missing = ec == std::errc::no_such_file_or_directory ||
                             ec == std::errc::not_a_directory ||
                             ec == std::errc::too_many_symbolic_link_levels ||
                             ec == std::errc::filename_too_long || e == ENOENT;
        if (!missing) throw fs::filesystem_error("cannot check audio file", fs::path(path), ec);
    }
    if (ec || st.type() != fs::file_type::regular) throw AudioError("file not found: " + path);
}

// --- WAV container -------------------------------------------------------

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint64_t le64(const unsigned char* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM as stored in the file; the IEEE-float subformat
// differs only in its first byte (3).
constexpr std::array<unsigned char, 16> PCM_SUBFORMAT = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                         0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                         0x00, 0x38, 0x9B, 0x71};
constexpr std::array<unsigned char, 16> FLOAT_SUBFORMAT = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                           0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                           0x00, 0x38, 0x9B, 0x71};

struct WavHeader {
    int channels = 0;
    int width = 0;                 // bytes per sample
    bool is_float = false;         // IEEE floating point, else integer PCM
    std::uint32_t rate = 0;
    std::uint64_t data_bytes = 0;  // as the data chunk declares it
};

// Reads exactly n bytes or reports how many it got.
std::size_t read_some(std::ifstream& in, void* buf, std::size_t n) {
    in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount());
}

void read_exact(std::ifstream& in, void* buf, std::size_t n, const char* what) {
    if (read_some(in, buf, n) != n) throw WavFormatError(std::string("WAV header cut short (") + what + ")");
}

WavHeader parse_fmt(const std::vector<unsigned char>& fmt) {
    if (fmt.size() < 16) throw WavFormatError("WAV format chunk too short");
    std::uint16_t tag = le16(&fmt[0]);
    WavHeader h;
    h.channels = le16(&fmt[2]);
    h.rate = le32(&fmt[4]);
    const int bits = le16(&fmt[14]);
    if (tag == FORMAT_EXTENSIBLE) {
        if (fmt.size() < 40) throw WavFormatError("WAV extensible format chunk too short");
        h.is_float = std::equal(FLOAT_SUBFORMAT.begin(), FLOAT_SUBFORMAT.end(), fmt.begin() + 24);
        if (!h.is_float && !std::equal(PCM_SUBFORMAT.begin(), PCM_SUBFORMAT.end(), fmt.begin() + 24))
            throw WavFormatError("unsupported WAV extensible subformat (only integer PCM and floating point are read)");
    } else if (tag == FORMAT_FLOAT) {
        h.is_float = true;
    } else if (tag != FORMAT_PCM) {
        throw WavFormatError("unsupported WAV format tag " + std::to_string(tag) +
                             " (only integer PCM and floating point are read)");
    }
    if (h.channels == 0) throw WavFormatError("WAV file declares zero channels");
    h.width = (bits + 7) / 8;
    if (h.width == 0) throw WavFormatError("WAV file declares a sample width of zero");
    return h;
}

// Walks the chunks up to the data chunk; leaves `in` at the first data byte.
// `file_size` bounds what a chunk may declare: a format chunk claiming more
// bytes than the file holds is cut short before any memory is set aside for
// it, so a damaged header cannot ask for gigabytes.
WavHeader read_wav_header(std::ifstream& in, std::uint64_t file_size) {
    unsigned char riff[12];
    read_exact(in, riff, sizeof riff, "RIFF header");
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw WavFormatError("not a RIFF/WAVE file");
    std::optional<WavHeader> header;
    for (;;) {
        unsigned char ch[8];
        std::size_t got = read_some(in, ch, sizeof ch);
        if (got == 0 && !header) throw WavFormatError("WAV file has no format chunk");
        if (got == 0) throw WavFormatError("WAV file has no data chunk");
        if (got < sizeof ch) throw WavFormatError("WAV header cut short (chunk header)");
        std::uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            const auto at = static_cast<std::uint64_t>(in.tellg());
            if (size > file_size || at > file_size - size)
                throw WavFormatError("WAV header cut short (format chunk)");
            std::vector<unsigned char> fmt(size);
            read_exact(in, fmt.data(), size, "format chunk");
            header = parse_fmt(fmt);
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!header) throw WavFormatError("WAV data chunk comes before the format chunk");
            header->data_bytes = size;
            return *header;
        } else {
            in.seekg(size, std::ios::cur);
        }
        // Chunks of odd size are followed by one pad byte.
        if (size % 2 == 1) in.seekg(1, std::ios::cur);
        if (!in) throw WavFormatError("WAV header cut short");
    }
}

double width_divisor(int width) {
    switch (width) {
        case 2: return 32768.0;
        case 3: return 8388608.0;
        case 4: return 2147483648.0;
        default:
            throw AudioError("unsupported WAV sample width: " + std::to_string(width * 8) + " bit");
    }
}

// Floating-point samples come as 32 or 64 bits.
void check_float_width(int width) {
    if (width != 4 && width != 8)
        throw AudioError("unsupported WAV floating-point sample width: " + std::to_string(width * 8) + " bit");
}

void check_rate(std::uint64_t rate) {
    if (rate < MIN_SAMPLE_RATE || rate > std::uint64_t(INT_MAX))
        throw AudioError("unsupported sample rate: " + std::to_string(rate) + " Hz (need at least " +
                         std::to_string(MIN_SAMPLE_RATE) + " Hz)");
}

// One stored sample as the value it stands for. Integer codes are scaled to
// full scale 1.0; 16- and 24-bit codes, so scaled, are exact as floats.
// Floating-point samples are taken as they are.
template <int W, bool Float>
inline auto sample_at(const unsigned char* p) {
    if constexpr (Float && W == 4) {
        return std::bit_cast<float>(le32(p));
    } else if constexpr (Float) {
        return std::bit_cast<double>(le64(p));
    } else if constexpr (W == 2) {
        return static_cast<float>(double(std::int16_t(le16(p))) / 32768.0);
    } else if constexpr (W == 3) {
        std::int32_t v = std::int32_t(p[0]) | std::int32_t(p[1]) << 8 | std::int32_t(p[2]) << 16;
        if (v >= 8388608) v -= 16777216;
        return static_cast<float>(double(v) / 8388608.0);
    } else {
        return double(std::int32_t(le32(p))) / 2147483648.0;
    }
}

// Converts the data chunk block by block and hands each block to the sink,
// so the raw bytes are never held whole beside the samples.
template <int W, bool Float>
void stream_wav_samples(std::ifstream& in, const WavHeader& h, std::uint64_t frames, SampleSink& sink) {
    using Sample = decltype(sample_at<W, Float>(nullptr));
    const std::size_t frame_bytes = std::size_t(h.channels) * W;
    constexpr std::size_t BLOCK_BYTES = 1 << 20;
    const std::size_t block_frames = std::max<std::size_t>(1, BLOCK_BYTES / frame_bytes);
    std::vector<unsigned char> raw(block_frames * frame_bytes);
    std::vector<Sample> samples(block_frames * std::size_t(h.channels));
    std::uint64_t done = 0;
    while (done < frames) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(block_frames, frames - done));
        const std::size_t got = read_some(in, raw.data(), want * frame_bytes) / frame_bytes;
        const std::size_t count = got * std::size_t(h.channels);
        for (std::size_t i = 0; i < count; ++i) samples[i] = sample_at<W, Float>(raw.data() + i * W);
        if (got > 0) sink.take(samples.data(), got);
        done += got;
        if (got < want) break;
    }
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

// --- ffmpeg --------------------------------------------------------------

// Demuxers that open files or URLs besides the one they are given, so that a
// file could make ffmpeg read something else: playlists and manifests (hls,
// dash), concatenation lists (concat, ffconcat scripts included), image
// sequences named by a pattern (image2), packages whose composition names its
// essence files (imf), recordings split over sibling files (mlv: .M00 …;
// vobsub: the .sub beside the .idx), session descriptions and network
// streams (sdp, rtp, rtsp, sap), scripts (avisynth, vapoursynth), disc
// structures (dvdvideo) and the filter-graph input, whose filters open any
// file (lavfi). Older names of the same demuxers are listed too. mov stays:
// it follows external data references only when asked to (enable_drefs,
// off unless set).
constexpr std::array<const char*, 17> FOLLOWING_DEMUXERS = {
    "hls", "applehttp", "dash", "concat", "ffconcat", "image2",   "imf",         "mlv",      "vobsub",
    "sdp", "rtp",       "rtsp", "sap",    "avisynth", "vapoursynth", "dvdvideo", "lavfi"};

std::string first_chars(const std::string& bytes, std::size_t n) {
    std::string text = utf8_replace_invalid(bytes);
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

void check_ffmpeg_run(const ProcessResult& r) {
    if (r.timed_out)
        throw DecodeTimeoutError("ffmpeg did not finish within " + format_fixed(FFMPEG_TIMEOUT_SECONDS, 0) + " s");
    if (!r.ok()) throw AudioError("ffmpeg failed: " + first_chars(r.err, 300));
}

// The names in ffmpeg's listing of demuxers or devices: the word after the
// flags on each line below the "--" line. One name may hold several aliases
// ("matroska,webm").
std::vector<std::string> listed_names(const std::string& listing) {
    std::istringstream in(listing);
    std::vector<std::string> names;
    bool body = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string flags, name;
        if (!(words >> flags)) continue;
        if (!body) {
            body = flags == "--";
            continue;
        }
        if (words >> name) names.push_back(name);
    }
    return names;
}

std::vector<std::string> aliases(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(name);
    for (std::string alias; std::getline(in, alias, ',');) out.push_back(alias);
    return out;
}

// Every demuxer of the ffmpeg at `program` that reads the one file it is
// given: all it lists, less its capture devices and the demuxers that follow
// references.
std::string single_file_demuxers(const fs::path& program) {
    auto listing = [&program](const char* what) {
        ProcessOptions opts;
        opts.timeout_seconds = FFMPEG_TIMEOUT_SECONDS;
        ProcessResult r = run_process({program.string(), "-hide_banner", what}, opts);
        check_ffmpeg_run(r);
        return listed_names(r.out);
    };
    // The two listings are asked for side by side: each run is mostly
    // ffmpeg's start-up.
    auto devices = std::async(std::launch::async, listing, "-devices");
    const std::vector<std::string> demuxers = listing("-demuxers");
    std::set<std::string> refused(FOLLOWING_DEMUXERS.begin(), FOLLOWING_DEMUXERS.end());
    for (const std::string& device : devices.get())
        for (std::string& alias : aliases(device)) refused.insert(std::move(alias));
    std::string formats;
    for (const std::string& name : demuxers) {
        const auto names = aliases(name);
        if (std::any_of(names.begin(), names.end(), [&](const std::string& a) { return refused.count(a) > 0; }))
            continue;
        if (!formats.empty()) formats += ',';
        formats += name;
    }
    return formats;
}

// The format whitelist for the ffmpeg at `program`. It is asked for once per
// executable (path and file identity, so a replaced ffmpeg is asked anew);
// concurrent decodes wait for the one answer.
std::string ffmpeg_formats(const fs::path& program) {
    static std::mutex lock;
    static std::map<std::tuple<std::string, std::int64_t, std::uintmax_t>, std::string> known;
    std::error_code ec;
    const auto changed = fs::last_write_time(program, ec).time_since_epoch().count();
    const std::uintmax_t size = fs::file_size(program, ec);
    const auto key = std::make_tuple(fs::weakly_canonical(program, ec).string(), std::int64_t(changed), size);
    std::lock_guard guard(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
    std::string formats = single_file_demuxers(program);
    known.emplace(key, formats);
    return formats;
}

// Hands ffmpeg's raw little-endian float stereo to the sink on a thread of
// its own. The thread that reads the pipe only copies into blocks from a
// small pool, so the pipe is drained steadily while the sink works: storing
// a long file's samples touches fresh memory, whose first touch is slow, and
// a pipe left full would hold ffmpeg up.
class StereoHandoff {
public:
    explicit StereoHandoff(SampleSink& sink) : sink_(sink), receiver_([this] { pass_on(); }) {}
    // Unfinished (the decode failed): what is still queued is dropped.
    ~StereoHandoff() { stop(true); }
    StereoHandoff(const StereoHandoff&) = delete;
    StereoHandoff& operator=(const StereoHandoff&) = delete;

    // On the reading thread. Rethrows a failure of the sink, which ends ffmpeg.
    void add(std::string_view bytes) {
        while (!bytes.empty()) {
            if (filling_.samples.empty()) filling_ = take_free_block();
            auto* dst = reinterpret_cast<char*>(filling_.samples.data());
            const std::size_t n = std::min(bytes.size(), BLOCK_FRAMES * 8 - held_);
            std::memcpy(dst + held_, bytes.data(), n);
            held_ += n;
            bytes.remove_prefix(n);
            if (held_ == BLOCK_FRAMES * 8) hand_over();
        }
    }

    // Once ffmpeg has ended: passes on the last whole frames (a trailing
    // partial frame is dropped) and waits until the sink has taken them all.
    // Returns the number of frames; rethrows a failure of the sink.
    std::uint64_t finish() {
        if (held_ >= 8) hand_over();
        stop(false);
        if (failure_) std::rethrow_exception(failure_);
        return frames_;
    }

private:
    static constexpr std::size_t BLOCK_FRAMES = 1 << 15;
    static constexpr std::size_t MAX_BLOCKS = 32;

    struct Block {
        std::vector<float> samples;
        std::size_t frames = 0;
    };

    Block take_free_block() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return failure_ || !free_.empty() || blocks_ < MAX_BLOCKS; });
        if (failure_) std::rethrow_exception(failure_);
        if (free_.empty()) {
            ++blocks_;
            return Block{std::vector<float>(2 * BLOCK_FRAMES)};
        }
        Block b = std::move(free_.back());
        free_.pop_back();
        return b;
    }

    void hand_over() {
        filling_.frames = held_ / 8;
        frames_ += filling_.frames;
        held_ = 0;
        {
            std::lock_guard guard(lock_);
            full_.push_back(std::move(filling_));
        }
        filling_ = Block{};
        changed_.notify_all();
    }

    // The receiving thread: passes full blocks to the sink in order.
    void pass_on() {
        for (;;) {
            Block b;
            bool skip = false;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return closing_ || !full_.empty(); });
                if (full_.empty()) return;
                b = std::move(full_.front());
                full_.pop_front();
                skip = dropping_ || failure_;
            }
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = 0; i < 2 * b.frames; ++i)
                    b.samples[i] = std::bit_cast<float>(le32(reinterpret_cast<const unsigned char*>(&b.samples[i])));
            }
            std::exception_ptr failed;
            try {
                if (!skip) sink_.take(b.samples.data(), b.frames);
            } catch (...) {
                failed = std::current_exception();
            }
            {
                std::lock_guard guard(lock_);
                if (failed) failure_ = failed;
                free_.push_back(std::move(b));
            }
            changed_.notify_all();
        }
    }

    void stop(bool drop) {
        if (!receiver_.joinable()) return;
        {
            std::lock_guard guard(lock_);
            closing_ = true;
            dropping_ = drop;
        }
        changed_.notify_all();
        receiver_.join();
    }

    SampleSink& sink_;
    Block filling_;          // the block being filled by the reading thread
    std::size_t held_ = 0;   // bytes in it
    std::uint64_t frames_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Block> full_;
    std::vector<Block> free_;
    std::size_t blocks_ = 0;
    bool closing_ = false;
    bool dropping_ = false;
    std::exception_ptr failure_;
    std::thread receiver_;
};

// The sink of the first decoders: keeps the channels whole.
template <class Decoder>
DecodedAudio collect(const std::string& path, Decoder decoder) {
    ChannelCollector channels;
    decoder(path, channels);
    return std::move(channels).finish();
}

}  // namespace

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

std::string file_suffix(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

void decode_wav(const std::string& path, SampleSink& sink) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot open audio file", fs::path(path),
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    std::error_code ec;
    std::uint64_t file_size = fs::file_size(path, ec);
    const bool size_known = !ec;
    if (!size_known) file_size = UINT64_MAX;
    WavHeader h = read_wav_header(in, file_size);
    // The width is refused before anything else is judged.
    if (h.is_float)
        check_float_width(h.width);
    else
        width_divisor(h.width);
    check_rate(h.rate);
    const auto data_pos = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t available = !size_known || file_size < data_pos ? h.data_bytes : file_size - data_pos;
    // A data chunk cut short (or declaring more than the file holds) gives
    // what is there; a partial last frame is dropped.
    const std::uint64_t frames = std::min(h.data_bytes, available) / (std::uint64_t(h.channels) * h.width);
    const bool wide = h.is_float ? h.width == 8 : h.width == 4;
    sink.begin({h.channels, static_cast<int>(h.rate), wide, frames, false});
    if (h.is_float && h.width == 4) return stream_wav_samples<4, true>(in, h, frames, sink);
    if (h.is_float) return stream_wav_samples<8, true>(in, h, frames, sink);
    if (h.width == 2) return stream_wav_samples<2, false>(in, h, frames, sink);
    if (h.width == 3) return stream_wav_samples<3, false>(in, h, frames, sink);
    stream_wav_samples<4, false>(in, h, frames, sink);
}

void decode_ffmpeg(const std::string& path, SampleSink& sink) {
    const auto program = find_program("ffmpeg");
    if (!program) {
        std::string suffix = file_suffix(path);
        throw AudioError("cannot decode " + (suffix.empty() ? std::string("this format") : suffix) +
                         " without ffmpeg — install it (brew install ffmpeg) or export as WAV/AIFF");
    }
    // The path is handed over as an absolute name under the file protocol:
    // it can never be read as an option, a URL or another protocol, and the
    // whitelists keep ffmpeg from opening anything else while it reads.
    const std::string input = "file:" + fs::absolute(fs::path(path)).string();
    const std::string formats = ffmpeg_formats(*program);
    sink.begin({2, FFMPEG_RATE, false, 0, true});
    StereoHandoff samples(sink);
    ProcessOptions opts;
    opts.timeout_seconds = FFMPEG_TIMEOUT_SECONDS;
    opts.on_output = [&samples](std::string_view bytes) { samples.add(bytes); };
    // Without -flush_packets 0 ffmpeg writes every decoded packet (about 10 kB)
    // to the pipe at once; in 32 kB pieces the pipe costs far less.
    const ProcessResult r = run_process({"ffmpeg", "-v", "error", "-protocol_whitelist", "file",
                                         "-format_whitelist", formats, "-i", input, "-flush_packets", "0",
                                         "-f", "f32le", "-acodec", "pcm_f32le", "-ac", "2", "-ar",
                                         std::to_string(FFMPEG_RATE), "-"},
                                        opts);
    const std::uint64_t frames = samples.finish();
    check_ffmpeg_run(r);
    if (frames == 0) throw AudioError("ffmpeg decoded no audio samples from " + path);
}

void decode(const std::string& path, SampleSink& sink) {
    require_regular_file(path);
    std::string suffix = file_suffix(path);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // No AIFF reader of our own: AIFF goes to ffmpeg like every other format.
    if (suffix == ".wav") return decode_wav(path, sink);
    decode_ffmpeg(path, sink);
}

DecodedAudio decode_wav(const std::string& path) {
    return collect(path, [](const std::string& p, SampleSink& s) { decode_wav(p, s); });
}
DecodedAudio decode_ffmpeg(const std::string& path) {
    return collect(path, [](const std::string& p, SampleSink& s) { decode_ffmpeg(p, s); });
}
DecodedAudio decode(const std::string& path) {
    return collect(path, [](const std::string& p, SampleSink& s) { decode(p, s); });
}

}  // namespace kestrelune::audio
