// Our own WAV reader: integer PCM of 16, 24 and 32 bits and 32/64-bit
// floating point, read from the opened file's descriptor and handed to the
// sink block by block.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "audio/analyze.hpp"

namespace kestrelune::audio {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint64_t le64(const unsigned char* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

constexpr std::uint16_t FORMAT_PCM = 1;
// The fields every format chunk holds: tag, channels, rate, byte rate and
// block alignment.
constexpr std::uint64_t MIN_FMT_BYTES = 14;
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
    int block_align = 0;           // bytes per frame, as the format chunk declares it
    bool is_float = false;         // IEEE floating point, else integer PCM
    std::uint32_t rate = 0;
    std::uint64_t data_bytes = 0;  // as the data chunk declares it
    std::uint64_t data_pos = 0;    // where the samples begin
};

// Reads the opened file at a position of its own, so nothing else that
// reads the same descriptor moves it.
class FileReader {
public:
    explicit FileReader(const AudioFile& file) : file_(file) {}

    // Reads up to n bytes; fewer only at the end of the file.
    std::size_t read_some(void* buf, std::size_t n) {
        auto* out = static_cast<char*>(buf);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(file_.fd(), out + got, n - got, static_cast<off_t>(pos_));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0)
                throw std::filesystem::filesystem_error("cannot read audio file", file_.path(),
                                                        std::error_code(errno, std::generic_category()));
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
            pos_ += static_cast<std::uint64_t>(r);
        }
        return got;
    }
    void read_exact(void* buf, std::size_t n, const char* what) {
        if (read_some(buf, n) != n) throw WavFormatError(std::string("WAV header cut short (") + what + ")");
    }
    void skip(std::uint64_t n) { pos_ += n; }
    std::uint64_t position() const { return pos_; }

private:
    const AudioFile& file_;
    std::uint64_t pos_ = 0;
};

WavHeader parse_fmt(const std::vector<unsigned char>& fmt) {
    if (fmt.size() < 16) throw WavFormatError("WAV format chunk too short");
    std::uint16_t tag = le16(&fmt[0]);
    WavHeader h;
    h.channels = le16(&fmt[2]);
    h.rate = le32(&fmt[4]);
    h.block_align = le16(&fmt[12]);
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

// Walks the chunks up to the data chunk. A format chunk claiming more bytes
// than the file holds is cut short before any memory is set aside for it,
// so a damaged header cannot ask for gigabytes.
WavHeader read_wav_header(FileReader& in, std::uint64_t file_size) {
    unsigned char riff[12];
    in.read_exact(riff, sizeof riff, "RIFF header");
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw WavFormatError("not a RIFF/WAVE file");
    std::optional<WavHeader> header;
    for (;;) {
        unsigned char ch[8];
        std::size_t got = in.read_some(ch, sizeof ch);
        if (got == 0 && !header) throw WavFormatError("WAV file has no format chunk");
        if (got == 0) throw WavFormatError("WAV file has no data chunk");
        if (got < sizeof ch) throw WavFormatError("WAV header cut short (chunk header)");
        std::uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size > file_size || in.position() > file_size - size)
                throw WavFormatError("WAV header cut short (format chunk)");
            std::vector<unsigned char> fmt(size);
            in.read_exact(fmt.data(), size, "format chunk");
            header = parse_fmt(fmt);
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!header) throw WavFormatError("WAV data chunk comes before the format chunk");
            header->data_bytes = size;
            header->data_pos = in.position();
            return *header;
        } else {
            in.skip(size);
        }
        // Chunks of odd size are followed by one pad byte.
        if (size % 2 == 1) in.skip(1);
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

// Frames are stepped through by the block alignment the file declares. One
// smaller than a packed frame (0 included) cannot hold the frame at all, so
// the data can only be packed, and is read so; a larger one would mean
// padding or wider slots, which the reader does not know, and is refused
// rather than read as misplaced samples.
void settle_block_align(WavHeader& h) {
    const int packed = h.channels * h.width;
    if (h.block_align < packed) h.block_align = packed;
    if (h.block_align != packed)
        throw WavFormatError("WAV block alignment of " + std::to_string(h.block_align) + " bytes does not fit " +
                             std::to_string(h.channels) + " channels of " + std::to_string(h.width) +
                             "-byte samples");
}

// The header of the file, checked: widths are refused before anything else
// is judged.
WavHeader checked_header(FileReader& in, const AudioFile& file) {
    WavHeader h = read_wav_header(in, file.size());
    if (h.is_float)
        check_float_width(h.width);
    else
        width_divisor(h.width);
    check_rate(h.rate);
    settle_block_align(h);
    return h;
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
void stream_wav_samples(FileReader& in, const WavHeader& h, std::uint64_t frames, SampleSink& sink) {
    using Sample = decltype(sample_at<W, Float>(nullptr));
    const auto frame_bytes = static_cast<std::size_t>(h.block_align);
    constexpr std::size_t BLOCK_BYTES = 1 << 20;
    const std::size_t block_frames = std::max<std::size_t>(1, BLOCK_BYTES / frame_bytes);
    std::vector<unsigned char> raw(block_frames * frame_bytes);
    std::vector<Sample> samples(block_frames * std::size_t(h.channels));
    std::uint64_t done = 0;
    while (done < frames) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(block_frames, frames - done));
        const std::size_t got = in.read_some(raw.data(), want * frame_bytes) / frame_bytes;
        const std::size_t count = got * std::size_t(h.channels);
        for (std::size_t i = 0; i < count; ++i) samples[i] = sample_at<W, Float>(raw.data() + i * W);
        if (got > 0) sink.take(samples.data(), got);
        done += got;
        if (got < want) break;
    }
}

}  // namespace

void check_wav_container(const AudioFile& file) {
    const auto refuse = [&file](const std::string& why) { return AudioError("cannot read " + file.path() + ": " + why); };
    FileReader in(file);
    unsigned char riff[12];
    if (in.read_some(riff, sizeof riff) != sizeof riff || std::memcmp(riff + 8, "WAVE", 4) != 0 ||
        (std::memcmp(riff, "RIFF", 4) != 0 && std::memcmp(riff, "RF64", 4) != 0 && std::memcmp(riff, "BW64", 4) != 0))
        throw refuse("not a RIFF/WAVE or RF64 file");
    // The chunks up to the format chunk must lie inside the file, and the
    // format chunk comes before the sample data: past the data nothing can
    // be found (RF64 keeps the data's real size elsewhere).
    for (;;) {
        unsigned char ch[8];
        if (in.read_some(ch, sizeof ch) != sizeof ch) throw refuse("the WAV header has no format chunk");
        const std::uint64_t size = le32(ch + 4);
        if (std::memcmp(ch, "data", 4) == 0) throw refuse("the WAV sample data comes before its format chunk");
        if (size > file.size() || in.position() > file.size() - size)
            throw refuse("the WAV header is cut short");
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < MIN_FMT_BYTES) throw refuse("the WAV format chunk is too short");
            return;
        }
        in.skip(size + size % 2);
    }
}

void decode_wav(const AudioFile& file, SampleSink& sink) {
    FileReader in(file);
    const WavHeader h = checked_header(in, file);
    const std::uint64_t available = file.size() < h.data_pos ? 0 : file.size() - h.data_pos;
    // A data chunk cut short (or declaring more than the file holds) gives
    // what is there; a partial last frame is dropped.
    const std::uint64_t frames = std::min(h.data_bytes, available) / std::uint64_t(h.block_align);
    const bool wide = h.is_float ? h.width == 8 : h.width == 4;
    SampleEntry entry(sink, h.is_float);
    entry.begin({h.channels, static_cast<int>(h.rate), wide, frames, false});
    if (h.is_float && h.width == 4)
        stream_wav_samples<4, true>(in, h, frames, entry);
    else if (h.is_float)
        stream_wav_samples<8, true>(in, h, frames, entry);
    else if (h.width == 2)
        stream_wav_samples<2, false>(in, h, frames, entry);
    else if (h.width == 3)
        stream_wav_samples<3, false>(in, h, frames, entry);
    else
        stream_wav_samples<4, false>(in, h, frames, entry);
    entry.refuse_non_finite(file.path());
}

}  // namespace kestrelune::audio
