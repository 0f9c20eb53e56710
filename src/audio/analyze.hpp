#pragma once
// Offline analysis of one audio file: decoding into per-channel samples,
// integrated loudness and levels, band spectrum, stereo image, and the
// analysis entry that assembles the report with its verdicts.
//
// Everything here is synchronous, keeps no state between calls and may run
// on several worker threads at once.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace kestrelune::audio {

using Channels = std::vector<std::vector<double>>;

// One decoded file: the samples of every channel (full scale 1.0), the
// sample rate in Hz and an optional notice for the user.
struct DecodedAudio {
    Channels channels;  // at least one; all of equal length
    int sample_rate = 0;
    std::optional<std::string> note;
};

// Refusal of a WAV file by the container reader (not RIFF/WAVE, no format
// or data chunk, a format other than integer PCM, a header cut short).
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

// Decodes the file at `path` (taken as given, no "~" expansion): WAV with
// 16/24/32-bit integer PCM is read here, every other format through ffmpeg.
// Throws AudioError for what a user should read ("file not found: ...",
// unsupported widths, ffmpeg missing or failing), WavFormatError when the WAV
// container is refused, DecodeTimeoutError when ffmpeg runs too long.
DecodedAudio decode(const std::string& path);
DecodedAudio decode_wav(const std::string& path);
DecodedAudio decode_ffmpeg(const std::string& path);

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
// "note": why}.
json loudness(const Channels& channels, int rate);
// {"sample_peak_dbfs", "rms_dbfs"[, "crest_factor_db"]}.
json basic_levels(const Channels& channels);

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
