#pragma once
// Offline analysis of one audio file: decoding into per-channel samples,
// integrated loudness and levels, band spectrum, stereo image, and the
// analysis entry that assembles the report with its verdicts.
//
// Everything here is synchronous and may run on several worker threads at
// once. Nothing is kept between calls.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace kestrelune::audio {

// Memory of sample buffers: gives a block of `new_bytes` holding the first
// `old_bytes` of `block` (nullptr for a new block). Large blocks grow by
// moving their pages, not by copying them, so growing never holds the
// samples twice; pages never written cost no memory.
void* resize_sample_block(void* block, std::size_t old_bytes, std::size_t new_bytes);
void free_sample_block(void* block, std::size_t bytes) noexcept;

// A growable array of samples for decodes of unknown length. Elements past
// what was written are unset.
template <class T>
class SampleBuffer {
public:
    SampleBuffer() = default;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    SampleBuffer(SampleBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    SampleBuffer& operator=(SampleBuffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
        return *this;
    }
    ~SampleBuffer() { free_sample_block(data_, capacity_ * sizeof(T)); }

    using value_type = T;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return data_; }
    T* data() { return data_; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        data_ = static_cast<T*>(resize_sample_block(data_, capacity_ * sizeof(T), n * sizeof(T)));
        capacity_ = n;
    }
    // Makes room for `n` more samples and returns where they go.
    T* extend(std::size_t n) {
        if (size_ + n > capacity_) reserve(std::max(size_ + n, std::max<std::size_t>(2 * capacity_, 1 << 16)));
        size_ += n;
        return data_ + size_ - n;
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Decoded channels. Samples are kept as 32-bit floats where that holds the
// decoded value exactly (16- and 24-bit PCM, 32-bit float WAV, everything
// from ffmpeg), else as 64-bit floats (32-bit PCM, 64-bit float WAV). Either
// way every measurement reads them as 64-bit values.
using Channels = std::vector<std::vector<double>>;
using FloatChannels = std::vector<SampleBuffer<float>>;

// One channel read as 64-bit samples whatever it is stored as, so every
// measurement computes in the same precision.
template <class T>
class WideChannel {
public:
    WideChannel(const T* data, std::size_t size) : data_(data), size_(size) {}
    double operator[](std::size_t i) const { return static_cast<double>(data_[i]); }
    std::size_t size() const { return size_; }

private:
    const T* data_;
    std::size_t size_;
};

template <class C>
auto wide_channels(const C& channels) {
    using T = typename C::value_type::value_type;
    std::vector<WideChannel<T>> out;
    out.reserve(channels.size());
    for (const auto& c : channels) out.emplace_back(c.data(), c.size());
    return out;
}

// One decoded file: the samples of every channel (full scale 1.0), the
// sample rate in Hz and an optional notice for the user.
struct DecodedAudio {
    std::variant<FloatChannels, Channels> channels;  // at least one; all of equal length
    int sample_rate = 0;
    std::optional<std::string> note;
};

// What a decoder tells its receiver before the first samples.
struct StreamFormat {
    int channels = 0;
    int sample_rate = 0;
    bool wide = false;         // samples come as doubles, else as floats
    std::uint64_t frames = 0;  // the frame count the file declares; 0 when unknown
    // Samples come at the pace of an outside program: the receiver's thread
    // waits for them most of the time, so work done as they arrive is free.
    bool paced = false;
};

// Receives a file's samples as they are decoded: whole frames, channels
// interleaved, in time order. Only one of the two `take` forms is called
// for a file, as StreamFormat::wide says.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual void begin(const StreamFormat& format) = 0;
    virtual void take(const float* frames, std::size_t count) = 0;
    virtual void take(const double* frames, std::size_t count) = 0;
};

// Refusal of a WAV file by the container reader (not RIFF/WAVE, no format
// or data chunk, a format other than integer PCM or floating point, a frame
// layout other than the channels' samples side by side, a header cut short).
class WavFormatError : public Error {
public:
    explicit WavFormatError(const std::string& what) : Error(what) {}
    const char* kind_name() const noexcept override { return "WavFormatError"; }
};

// The outside decoder ran past its time limit and was killed.
class DecodeTimeoutError : public Error {
public:
    explicit DecodeTimeoutError(const std::string& what) : Error(what) {}
    const char* kind_name() const noexcept override { return "TimeoutError"; }
};

// Lowest sample rate a file may declare: below it no block, window or hop
// of the measurements makes sense (and 0 would divide by zero).
inline constexpr int MIN_SAMPLE_RATE = 1000;
// Time limit of the outside decoder.
inline constexpr double FFMPEG_TIMEOUT_SECONDS = 300.0;
// Rate and channel count of everything the outside decoder delivers.
inline constexpr int FFMPEG_RATE = 48000;
// The ffmpeg demuxers that may read a file: single-file audio containers,
// nothing else. ffmpeg matches every comma-separated alias of a demuxer
// ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm") and ignores names it does not
// know, so one fixed list serves every version. wav reads RF64 and BW64 too,
// aiff AIFF-C, ogg Opus, Vorbis, FLAC and Speex, mov M4A and ALAC, asf WMA,
// iff DSDIFF, rm RealAudio, ircam .sf, loas LATM-wrapped AAC. The sound of a
// video is read from the single-file containers that cameras, screen
// recorders, TV recorders and Flash write (avi, MPEG transport and program
// streams, flv, dv, wtv, swf, besides mov and matroska). Playlists,
// concatenation lists, image sequences, scripts and modules or scores that
// synthesize sound (sbg, libopenmpt, libgme) and everything that opens
// another file or a URL are refused because they are not on it.
inline constexpr const char* FFMPEG_FORMATS =
    "wav,w64,aiff,caf,au,flac,mp3,ogg,matroska,mov,nut,mxf,asf,aac,ac3,eac3,dts,truehd,mlp,gsm,wv,ape,tta,"
    "tak,shn,mpc,mpc8,amr,amrnb,amrwb,dsf,iff,voc,avi,mpegts,mpeg,flv,"
    "sox,ircam,nistsphere,rm,dv,wtv,swf,oma,xwma,dtshd,loas,epaf,avr";

// One audio file, opened before anything about it is judged: every check and
// every read goes through this descriptor, so what is decoded is what was
// checked, even when the path is changed meanwhile. The descriptor is not
// inherited by child processes unless one is handed it explicitly.
class AudioFile {
public:
    // AudioError "file not found: <path>" for a path that names no file or
    // something other than a regular file (a link to one counts); a pipe or
    // device never holds the call. Other failures to open are the file
    // system's error.
    static AudioFile open(const std::string& path);
    AudioFile(AudioFile&& other) noexcept;
    AudioFile& operator=(AudioFile&&) = delete;
    ~AudioFile();

    const std::string& path() const { return path_; }  // as the caller gave it
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }  // bytes, when it was opened

private:
    AudioFile(std::string path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Where decoded samples enter, between a decoder and its sink. Samples that
// are not finite (NaN, infinities), or lie beyond what a 32-bit float holds,
// can be measured by nothing: they are counted here, once, and from the
// first of them on nothing more is passed to the sink. `check` false is for
// samples that are finite by construction (scaled integer codes), which are
// passed on without a look.
class SampleEntry final : public SampleSink {
public:
    SampleEntry(SampleSink& sink, bool check) : sink_(sink), check_(check) {}
    void begin(const StreamFormat& format) override;
    void take(const float* frames, std::size_t count) override;
    void take(const double* frames, std::size_t count) override;
    // Once every sample has been taken: AudioError saying how many samples
    // of the file at `path` were refused and where the first is.
    void refuse_non_finite(const std::string& path) const;

private:
    template <class T>
    void pass(const T* frames, std::size_t count);

    SampleSink& sink_;
    bool check_;
    StreamFormat format_;
    std::uint64_t frames_ = 0;       // frames taken
    std::uint64_t non_finite_ = 0;   // samples refused
    std::uint64_t first_ = 0;        // the first of them, counted over the interleaved samples
};

// Hands raw little-endian float stereo, read from a pipe on one thread, to a
// sink on a thread of its own, so the pipe is drained steadily while the
// sink works.
class StereoHandoff {
public:
    explicit StereoHandoff(SampleSink& sink);
    // Unfinished (the decode failed): what is still queued is dropped.
    ~StereoHandoff();
    StereoHandoff(const StereoHandoff&) = delete;
    StereoHandoff& operator=(const StereoHandoff&) = delete;

    // On the reading thread. Rethrows a failure of the sink.
    void add(std::string_view bytes);
    // Once the pipe is closed: passes on the last whole frames (a trailing
    // partial frame is dropped), waits until the sink has taken them all and
    // returns the number of frames; rethrows a failure of the sink.
    std::uint64_t finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Keeps every channel of a decode whole, as floats or doubles as the
// decoder gives them. `on_stored`, when set, is told of each stretch of
// frames [from, to) once it is stored, so a measurement can follow the
// decoding.
class ChannelCollector final : public SampleSink {
public:
    std::function<void(std::size_t from, std::size_t to)> on_stored;

    void begin(const StreamFormat& format) override;
    void take(const float* frames, std::size_t count) override;
    void take(const double* frames, std::size_t count) override;
    const StreamFormat& format() const { return format_; }
    // The channels stored so far.
    const std::variant<FloatChannels, Channels>& channels() const { return channels_; }
    DecodedAudio finish() &&;

private:
    template <class T, class Out>
    void store(const T* frames, std::size_t count, std::vector<Out>& channels);

    StreamFormat format_;
    std::size_t stored_ = 0;
    std::variant<FloatChannels, Channels> channels_;
};

// Decodes the file at `path` (taken as given, no "~" expansion): WAV with
// 16/24/32-bit integer PCM or 32/64-bit floats is read here, every other
// format through ffmpeg, limited to FFMPEG_FORMATS. Throws AudioError for
// what a user should read ("file not found: ...", unsupported widths, a
// format that is not read, samples that are not finite, ffmpeg missing or
// failing), WavFormatError when the WAV container is refused,
// DecodeTimeoutError when ffmpeg runs too long.
DecodedAudio decode(const std::string& path);
DecodedAudio decode_wav(const std::string& path);
DecodedAudio decode_ffmpeg(const std::string& path);
// The same decoders handing the samples to `sink` as they come, so a caller
// that needs less than every channel whole never holds them.
void decode(const std::string& path, SampleSink& sink);
void decode_wav(const AudioFile& file, SampleSink& sink);
void decode_ffmpeg(const AudioFile& file, SampleSink& sink);

// For a file that an outside program is about to read, which must not be
// made to open anything else: a regular file, and for a ".wav" name a
// well-formed RIFF/WAVE, RF64 or BW64 header (magic, WAVE id, a format
// chunk inside the file before the sample data), whatever its sample
// format; for any other name a format on ffmpeg's list (ffmpeg opens it
// under the decoder's limits and reads no samples). Whether the analysis
// could read the samples is not asked. A refusal is an AudioError: "file
// not found: <path>", "cannot read <path>: <why>", or ffmpeg's as decode()
// gives it.
void check_audio_file(const std::string& path);
// The WAV part of it.
void check_wav_container(const AudioFile& file);
// ffmpeg's part of it.
void check_ffmpeg(const AudioFile& file);

// Suffix of the file name in `path` as written (".WAV"), or "" when the name
// has none (no dot, or only a leading or trailing one).
std::string file_suffix(const std::string& path);

// --- Loudness and levels -------------------------------------------------

struct Biquad {
    double b0, b1, b2;  // numerator
    double a1, a2;      // denominator (a0 is 1)
};
struct KWeighting {
    Biquad shelf;     // stage 1, high shelf
    Biquad highpass;  // stage 2, high pass
};

// The two K-weighting stages designed for `rate` Hz.
KWeighting k_weighting_coeffs(int rate);
// Direct-form-I filter starting from rest; returns a new sequence.
std::vector<double> biquad(const std::vector<double>& x, const Biquad& f);

// {"integrated_lufs_approx": number} or {"integrated_lufs_approx": null,
// "note": why}: too short, too quiet, or a rate too low for the K-weighting.
json loudness(const Channels& channels, int rate);
json loudness(const FloatChannels& channels, int rate);
// {"sample_peak_dbfs", "rms_dbfs"[, "crest_factor_db"]}.
json basic_levels(const Channels& channels);
json basic_levels(const FloatChannels& channels);

// The loudness measured while the samples arrive: each channel takes its
// samples in time order, in stretches [from, to) of any size, and finish()
// gives exactly what loudness() gives for the whole channels. The gating
// blocks depend on the length, known only at the end: every piece that any
// length could cut is summed as it passes, and the last block's pieces,
// which a shorter length would cut otherwise, are summed again at the end
// from the filtered samples kept for that stretch. Channels may take their
// samples on different threads.
class LoudnessMeter {
public:
    LoudnessMeter(int rate, std::size_t channels);
    void take(std::size_t channel, const WideChannel<float>& samples, std::size_t from, std::size_t to);
    void take(std::size_t channel, const WideChannel<double>& samples, std::size_t from, std::size_t to);
    // Every channel must have taken the same samples.
    json finish() const;

private:
    struct Channel {
        double sx1 = 0, sx2 = 0, sy1 = 0, sy2 = 0;  // stage-1 state
        double hy1 = 0, hy2 = 0;                    // stage-2 state
        double acc = 0.0;                           // the piece being summed
        std::size_t taken = 0;                      // samples taken
        std::size_t next_hop = 1, next_end = 0;     // the next edges: next_hop * hop, next_end * hop + block
        std::vector<double> pieces;                 // every piece passed, in order
        std::vector<double> recent;                 // filtered samples of the last block + hop, by position
    };
    template <class T>
    void run(Channel& ch, const WideChannel<T>& x, std::size_t from, std::size_t to);

    KWeighting k_;
    int rate_;
    bool weighted_;  // the K-weighting is defined at this rate
    std::size_t block_, hop_;
    std::vector<Channel> channels_;
};

// The plain levels taken the same way; finish() gives basic_levels().
class LevelsMeter {
public:
    explicit LevelsMeter(std::size_t channels) : channels_(channels) {}
    void take(std::size_t channel, const WideChannel<float>& samples, std::size_t from, std::size_t to);
    void take(std::size_t channel, const WideChannel<double>& samples, std::size_t from, std::size_t to);
    json finish() const;

private:
    struct Channel {
        double acc[4] = {0, 0, 0, 0};  // squares, by position modulo 4
        double pk[4] = {0, 0, 0, 0};   // peaks, the same way
        double held[3] = {0, 0, 0};    // a group of four not yet complete
        std::size_t count = 0;
    };
    template <class T>
    void run(Channel& ch, const WideChannel<T>& x, std::size_t from, std::size_t to);

    std::vector<Channel> channels_;
};

// --- Spectrum and stereo -------------------------------------------------

struct Band {
    const char* name;
    int low_hz;   // inside
    int high_hz;  // outside
};
inline constexpr Band BANDS[] = {
    {"sub", 20, 60},          {"bass", 60, 150},     {"lowmid", 150, 500},
    {"mid", 500, 2000},       {"highmid", 2000, 6000}, {"high", 6000, 12000},
    {"air", 12000, 20000},
};

json spectrum(const Channels& channels, int rate);
json stereo(const Channels& channels);
json spectrum(const FloatChannels& channels, int rate);
json stereo(const FloatChannels& channels);

// The stereo measures with their first pass taken while the samples arrive;
// the second pass needs the means, so finish() reads the channels again.
// finish() gives stereo().
class StereoMeter {
public:
    void take(const WideChannel<float>& left, const WideChannel<float>& right, std::size_t from, std::size_t to);
    void take(const WideChannel<double>& left, const WideChannel<double>& right, std::size_t from, std::size_t to);
    json finish(const Channels& channels) const;
    json finish(const FloatChannels& channels) const;

private:
    template <class T>
    void run(const WideChannel<T>& left, const WideChannel<T>& right, std::size_t from, std::size_t to);
    template <class T>
    json finish_of(const std::vector<WideChannel<T>>& channels) const;

    double sl_ = 0, sr_ = 0, smm_ = 0, sss_ = 0;
};

// Runs task(0) .. task(count - 1), spread over at most four threads (the
// caller's among them); the first failure is rethrown after all have ended.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task);

// --- Analysis entry ------------------------------------------------------

inline constexpr const char* ENGINE_FULL = "numeric (FFTW)";

// The five kinds: "overview", "loudness", "spectrum", "stereo", "chords".
// Throws AudioError for any other kind before the file is touched.
json analyze_file(const std::string& path, const std::string& kind = "overview",
                  std::optional<double> tempo_bpm = std::nullopt);
// German verdict lines of an overview report (possibly none).
json verdicts(const json& report);

}  // namespace kestrelune::audio
