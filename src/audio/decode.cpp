// Decoding of audio files: our own reader for integer-PCM WAV, ffmpeg for
// everything else.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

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

// Sizes a channel for `n` samples. Large channels ask for huge pages before
// their memory is first touched: a long file otherwise spends much of its
// decoding time in page faults.
void size_channel(std::vector<double>& channel, std::size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20;
    if (n * sizeof(double) >= 4 * HUGE_PAGE) {
        channel.reserve(n);
        const auto begin = reinterpret_cast<std::uintptr_t>(channel.data());
        const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const std::uintptr_t last = (begin + n * sizeof(double)) & ~(HUGE_PAGE - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    channel.resize(n);
}

// --- WAV container -------------------------------------------------------

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM as stored in the file.
constexpr std::array<unsigned char, 16> PCM_SUBFORMAT = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                         0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                         0x00, 0x38, 0x9B, 0x71};

struct WavHeader {
    int channels = 0;
    int width = 0;                 // bytes per sample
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
        if (!std::equal(PCM_SUBFORMAT.begin(), PCM_SUBFORMAT.end(), fmt.begin() + 24))
            throw WavFormatError("unsupported WAV extensible subformat (only integer PCM is read)");
    } else if (tag != FORMAT_PCM) {
        throw WavFormatError("unsupported WAV format tag " + std::to_string(tag) +
                             " (only integer PCM is read)");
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

void check_rate(std::uint64_t rate) {
    if (rate < MIN_SAMPLE_RATE || rate > std::uint64_t(INT_MAX))
        throw AudioError("unsupported sample rate: " + std::to_string(rate) + " Hz (need at least " +
                         std::to_string(MIN_SAMPLE_RATE) + " Hz)");
}

template <int W>
inline double sample_at(const unsigned char* p) {
    if constexpr (W == 2) {
        return double(std::int16_t(le16(p)));
    } else if constexpr (W == 3) {
        std::int32_t v = std::int32_t(p[0]) | std::int32_t(p[1]) << 8 | std::int32_t(p[2]) << 16;
        if (v >= 8388608) v -= 16777216;
        return double(v);
    } else {
        return double(std::int32_t(le32(p)));
    }
}

// Splits `frames` interleaved frames at `p` into the channels from `at` on.
template <int W, int C>
void convert_block(const unsigned char* p, std::size_t frames, int channels, Channels& out, std::size_t at,
                   double divisor) {
    const int nch = C > 0 ? C : channels;
    for (int c = 0; c < nch; ++c) {
        double* dst = out[c].data() + at;
        const unsigned char* src = p + std::size_t(c) * W;
        const std::size_t stride = std::size_t(nch) * W;
        for (std::size_t f = 0; f < frames; ++f, src += stride) dst[f] = sample_at<W>(src) / divisor;
    }
}

template <int W>
void convert_any(const unsigned char* p, std::size_t frames, int channels, Channels& out, std::size_t at,
                 double divisor) {
    if (channels == 1) return convert_block<W, 1>(p, frames, channels, out, at, divisor);
    if (channels == 2) return convert_block<W, 2>(p, frames, channels, out, at, divisor);
    convert_block<W, 0>(p, frames, channels, out, at, divisor);
}

// Converts the data chunk block by block straight into the channels, so the
// raw bytes are never held whole beside the samples.
Channels read_wav_samples(std::ifstream& in, const WavHeader& h, std::uint64_t available) {
    const double divisor = width_divisor(h.width);
    const std::size_t frame_bytes = std::size_t(h.channels) * std::size_t(h.width);
    // A data chunk cut short (or declaring more than the file holds) gives
    // what is there; a partial last frame is dropped.
    const std::uint64_t frames = std::min(h.data_bytes, available) / frame_bytes;
    Channels channels(h.channels);
    for (auto& c : channels) size_channel(c, frames);
    constexpr std::size_t BLOCK_FRAMES_BYTES = 1 << 20;
    const std::size_t block_frames = std::max<std::size_t>(1, BLOCK_FRAMES_BYTES / frame_bytes);
    std::vector<unsigned char> buf(block_frames * frame_bytes);
    std::uint64_t done = 0;
    while (done < frames) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(block_frames, frames - done));
        std::size_t got = read_some(in, buf.data(), want * frame_bytes) / frame_bytes;
        switch (h.width) {
            case 2: convert_any<2>(buf.data(), got, h.channels, channels, done, divisor); break;
            case 3: convert_any<3>(buf.data(), got, h.channels, channels, done, divisor); break;
            default: convert_any<4>(buf.data(), got, h.channels, channels, done, divisor); break;
        }
        done += got;
        if (got < want) break;
    }
    if (done < frames)
        for (auto& c : channels) c.resize(done);
    return channels;
}

// --- ffmpeg --------------------------------------------------------------

// Demuxers that read one self-contained file. Playlist and concatenation
// formats (hls, dash, concat, image sequences) are left out so a file can
// never make ffmpeg open other files or URLs.
constexpr const char* FFMPEG_FORMATS =
    "wav,w64,aiff,flac,mp3,ogg,mov,matroska,caf,aac,ac3,eac3,dts,truehd,ape,wv,tta,tak,"
    "shn,au,voc,amr,asf,avi,flv,mpeg,mpegts,mpc,mpc8,dsf,rm,alac";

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

}  // namespace

std::string file_suffix(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

DecodedAudio decode_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot open audio file", fs::path(path),
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    std::error_code ec;
    std::uint64_t file_size = fs::file_size(path, ec);
    const bool size_known = !ec;
    if (!size_known) file_size = UINT64_MAX;
    WavHeader h = read_wav_header(in, file_size);
    width_divisor(h.width);  // the width is refused before anything else is judged
    check_rate(h.rate);
    const auto data_pos = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t available = !size_known || file_size < data_pos ? h.data_bytes : file_size - data_pos;
    DecodedAudio out;
    out.channels = read_wav_samples(in, h, available);
    out.sample_rate = static_cast<int>(h.rate);
    return out;
}

DecodedAudio decode_ffmpeg(const std::string& path) {
    if (!find_program("ffmpeg")) {
        std::string suffix = file_suffix(path);
        throw AudioError("cannot decode " + (suffix.empty() ? std::string("this format") : suffix) +
                         " without ffmpeg — install it (brew install ffmpeg) or export as WAV/AIFF");
    }
    // The path is handed over as an absolute name under the file protocol:
    // it can never be read as an option, a URL or another protocol, and the
    // whitelists keep ffmpeg from opening anything else while it reads.
    const std::string input = "file:" + fs::absolute(fs::path(path)).string();
    ProcessOptions opts;
    opts.timeout_seconds = FFMPEG_TIMEOUT_SECONDS;
    ProcessResult r = run_process({"ffmpeg", "-v", "error", "-protocol_whitelist", "file",
                                   "-format_whitelist", FFMPEG_FORMATS, "-i", input, "-f", "f32le",
                                   "-acodec", "pcm_f32le", "-ac", "2", "-ar",
                                   std::to_string(FFMPEG_RATE), "-"},
                                  opts);
    if (r.timed_out)
        throw DecodeTimeoutError("ffmpeg did not finish within " +
                                 format_fixed(FFMPEG_TIMEOUT_SECONDS, 0) + " s");
    if (!r.ok()) throw AudioError("ffmpeg failed: " + first_chars(r.err, 300));
    // Whole stereo frames only: a trailing partial frame is dropped.
    const std::size_t frames = r.out.size() / 8;
    if (frames == 0) throw AudioError("ffmpeg decoded no audio samples from " + path);
    DecodedAudio out;
    out.channels.resize(2);
    for (auto& c : out.channels) size_channel(c, frames);
    const char* p = r.out.data();
    for (std::size_t i = 0; i < frames; ++i, p += 8) {
        float l, rr;
        std::memcpy(&l, p, 4);
        std::memcpy(&rr, p + 4, 4);
        out.channels[0][i] = l;
        out.channels[1][i] = rr;
    }
    out.sample_rate = FFMPEG_RATE;
    return out;
}

DecodedAudio decode(const std::string& path) {
    require_regular_file(path);
    std::string suffix = file_suffix(path);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // No AIFF reader of our own: AIFF goes to ffmpeg like every other format.
    if (suffix == ".wav") return decode_wav(path);
    return decode_ffmpeg(path);
}

}  // namespace kestrelune::audio
