#pragma once
// The beat grid of one audio file: tempo, the locked beat times and warp
// markers, the downbeat, the 8-bar phrase start and sections, the key, and
// the alignment of two tracks' bar patterns.
//
// Everything works on one mono signal at 16 kHz and its onset tables at 125
// frames per second. All functions are synchronous, keep no state between
// calls and may run on several worker threads at once. Names with a leading
// underscore are the module's internal stages, exposed for the tests.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/analyze.hpp"
#include "common/json.hpp"

namespace kestrelune::beatgrid {

// --- Constants ----------------------------------------------------------

inline constexpr int RATE = 16000;   // Hz of the mono analysis signal
inline constexpr int NFFT = 1024;    // samples per analysis frame
inline constexpr int HOP = 128;      // samples between frame starts
inline constexpr double FPS = static_cast<double>(RATE) / HOP;  // 125.0

struct BandEdges {
    double lo;  // Hz, included
    double hi;  // Hz, excluded
};
inline constexpr int N_BANDS = 5;
// The grid's own onset bands (not the spectrum bands of the audio analysis).
inline constexpr std::array<BandEdges, N_BANDS> BANDS = {{
    {30.0, 150.0}, {150.0, 400.0}, {400.0, 1500.0}, {1500.0, 6000.0}, {6000.0, 8000.0},
}};
inline constexpr int KICK = 0;
inline constexpr int LOWMID = 1;
inline constexpr int MID = 2;
inline constexpr int CLAP = 3;
inline constexpr int HAT = 4;

inline constexpr double TEMPO_MIN = 100.0;  // BPM range the candidates fold into
inline constexpr double TEMPO_MAX = 180.0;
inline constexpr int MARKER_EVERY = 16;         // beats between markers, tight grid
inline constexpr double LOOSE_RESIDUAL = 0.008;  // s; above it the grid is loose

// --- Tables -------------------------------------------------------------

using Signal = std::vector<float>;  // mono, RATE samples per second
using BandRow = std::array<float, N_BANDS>;
using BandEnergies = std::vector<BandRow>;  // frames x bands
using OnsetMatrix = std::vector<BandRow>;   // frames x bands, >= 0
using OnsetEnvelope = std::vector<float>;   // one value per frame, >= 0
using FeatureRow = std::array<double, N_BANDS>;
using FeatureTable = std::vector<FeatureRow>;  // beats (or bars) x bands

struct MonoSignal {
    Signal y;
    double duration = 0.0;  // seconds: samples / RATE
};

struct Spectral {
    BandEnergies energy;
    OnsetMatrix onset;
};

// --- Numeric conventions ------------------------------------------------

// Median (an even count gives the mean of the two middle values); 0.0 for
// no values.
double _median(std::vector<double> values);
// Percentile p (0..100) at position (m - 1) * p / 100 of the sorted values,
// linearly interpolated; 0.0 for no values.
double _percentile(std::vector<double> values, double p);

// --- Onset features -----------------------------------------------------

// Refuses when the numeric library is missing; this build always has it.
void _need_numeric_library();
// Decodes `path` and brings it to one channel at RATE.
MonoSignal _mono(const std::string& path);
// The mixing and box-average resampling of _mono on decoded channels.
MonoSignal _mono_from(const std::vector<std::vector<double>>& channels, int rate);

// The mixing and resampling of _mono done on samples as they are decoded, so
// only the mono signal at RATE is ever held. The samples may come in pieces
// of any size; the result is the same as from the whole signal at once.
class MonoResampler final : public audio::SampleSink {
public:
    // AudioError "invalid sample rate" for a rate that is not positive.
    void begin(const audio::StreamFormat& format) override;
    void take(const float* frames, std::size_t count) override;
    void take(const double* frames, std::size_t count) override;
    // Mixed samples, the mean of the first two channels or the one channel.
    void take_mixed(const double* samples, std::size_t count);
    MonoSignal finish() &&;

private:
    template <class T>
    void mix(const T* frames, std::size_t count);

    int channels_ = 0;
    int rate_ = 0;
    double step_ = 1.0;         // input samples per output sample
    std::size_t width_ = 1;     // input samples averaged into one output sample
    std::uint64_t length_ = 0;  // input samples taken so far
    std::size_t next_ = 0;      // the output sample being made
    double running_ = 0.0;      // sum of every input sample so far
    std::optional<double> box_start_sum_;  // the running sum where the next box starts
    double last_ = 0.0;         // the last input sample
    std::vector<double> mixed_;
    Signal out_;
};
// Band energies and onset strengths; AudioError "file too short for beat
// analysis" below 32 frames.
Spectral _spectral(const Signal& y);
OnsetEnvelope onset_column(const OnsetMatrix& onset, int band);
// First and one-past-last FFT bin of each band.
std::array<std::pair<int, int>, N_BANDS> _band_bins();

// --- Tempo --------------------------------------------------------------

double _comb(const OnsetEnvelope& env, double period_f, double phase_f);
double _coverage(const OnsetEnvelope& env, double period_f, double phase_f);
double _score(const OnsetEnvelope& onset, double bpm, double phase_f);
// (score, phase_f) of the best of `steps` phases.
std::pair<double, double> _best_phase(const OnsetEnvelope& onset, double bpm, int steps = 24);
std::vector<double> _tempo_candidates(const OnsetEnvelope& onset);

struct TempoFit {
    double bpm = 0.0;
    double first_beat = 0.0;  // seconds, in [0, 60 / bpm)
};
// A hint of none or 0 is no hint.
TempoFit _fit_tempo(const OnsetEnvelope& onset, std::optional<double> hint = std::nullopt);

// --- Beat offsets and grid locking ---------------------------------------

struct Offsets {
    std::vector<double> off;       // s, onset minus grid time
    std::vector<double> strength;  // onset value at the peak frame
};
Offsets _offsets(const OnsetEnvelope& env, double t0, double period, int n_beats,
                 double win_ms = 45.0);
std::vector<bool> _usable(const std::vector<double>& off, const std::vector<double>& strength);
std::vector<double> _running_median(const std::vector<double>& values, const std::vector<bool>& ok,
                                    int half, int min_pts = 5);
std::vector<double> _waveform_offsets(const Signal& y, const std::vector<double>& beat_times,
                                      double period);

struct GridQuality {
    std::optional<double> head_ms, mid_ms, tail_ms;
    double residual_ms = 0.0;
    double drift_ms = 0.0;
    int beats_measured = 0;
    // Only when the waveform was given.
    std::optional<double> absolute_shift_ms, absolute_spread_ms;
    json to_json() const;
};

struct GridLock {
    double bpm = 0.0;
    std::vector<double> beat_times;
    int step = MARKER_EVERY;
    GridQuality quality;
};
GridLock _lock_grid(const OnsetEnvelope& onset_kick, double bpm, double t0, double duration,
                    const Signal* y = nullptr);

// --- Beat features, kick presence, downbeat -------------------------------

struct BeatFeatures {
    FeatureTable feats;  // z-scored log band energy per beat
    FeatureTable hits;   // strongest onset per band around each beat
};
BeatFeatures _beat_features(const BandEnergies& energy, const OnsetMatrix& onset,
                            const std::vector<double>& beat_times);
std::vector<double> _change_points(const FeatureTable& feats, int width = 8);
std::vector<int> _kick_presence(const FeatureTable& feats, const FeatureTable& hits,
                                bool raw = false);

struct SectionPeak {
    int beat = 0;
    double strength = 0.0;
};
struct Downbeat {
    int phase = 0;
    double confidence = 0.0;
    json cues;  // DownbeatCues
    std::vector<SectionPeak> peaks;
    std::vector<int> present;
};
Downbeat _downbeat(const FeatureTable& feats, const FeatureTable& hits);

// --- Phrase and sections --------------------------------------------------

int _phrase_offset(const std::vector<SectionPeak>& peaks, int phase);

struct SectionEntry {
    int bar = 0;
    std::string kind;  // "kick", "break" or "change"
    double weight = 0.0;
    double d_energy = 0.0;
    double d_kick = 0.0;
    double d_highs = 0.0;
    bool kick_after = false;
    json to_json() const;
};
struct Sections {
    std::vector<SectionEntry> entries;  // ascending bar
    std::vector<bool> kick;             // one flag per bar
};
Sections _sections(const FeatureTable& feats, const std::vector<int>& present, int bar0,
                   int n_bars, int phi);

// --- Key ------------------------------------------------------------------

inline constexpr int KEY_NFFT = 8192;
inline constexpr int KEY_HOP = 2048;
inline constexpr double KEY_LO = 65.0;
inline constexpr double KEY_HI = 2100.0;
inline constexpr std::array<const char*, 12> NOTES = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                      "Gb", "G",  "Ab", "A",  "Bb", "B"};
// Krumhansl-Kessler key profiles, index 0 = tonic.
inline constexpr std::array<double, 12> MAJ_PROFILE = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                       2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> MIN_PROFILE = {6.33, 2.68, 3.52, 5.38, 2.6,  3.53,
                                                       2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
// Camelot codes by tonic pitch class.
inline constexpr std::array<const char*, 12> CAMELOT_MAJ = {"8B", "3B", "10B", "5B", "12B", "7B",
                                                            "2B", "9B", "4B",  "11B", "6B", "1B"};
inline constexpr std::array<const char*, 12> CAMELOT_MIN = {"5A", "12A", "7A", "2A", "9A", "4A",
                                                            "11A", "6A", "1A", "8A", "3A", "10A"};

using Chroma = std::array<double, 12>;
using ChromaFrames = std::vector<Chroma>;

struct KeyReport {
    std::string key;
    std::string camelot;
    bool mode_certain = false;
    double correlation = 0.0;
    double margin = 0.0;
    // Whole-file fields, set by _key.
    bool whole_file = false;
    double stability = 0.0;
    std::vector<std::string> thirds;
    bool note_material_stable = false;
    bool trustworthy = false;
    json to_json() const;
};

std::optional<ChromaFrames> _chroma_frames(const Signal& y);
std::optional<Chroma> _bass_histogram(const Signal& y);
// None when `chroma` is none or has fewer than 8 rows.
std::optional<KeyReport> _key_from_chroma(const ChromaFrames* chroma, const Chroma* bass = nullptr);
std::optional<KeyReport> _key(const Signal& y);
// The code itself, one step up and down the wheel, and the relative key.
std::vector<std::string> compatible_keys(const std::string& camelot);

// --- Entry points ---------------------------------------------------------

// The tempo hints the entry points take: none or 0 is no hint, any other
// must be a tempo Live itself can play. The search tries a hint as given,
// unfolded, at a cost that grows with the tempo: a hint of 1e7 BPM keeps it
// busy for half a minute, 1e9 for hours.
inline constexpr int BPM_HINT_MIN = 20;
inline constexpr int BPM_HINT_MAX = 999;
// Why `hint` is refused, naming the range; nothing when it may be used.
std::optional<std::string> bpm_hint_refusal(std::optional<double> hint);
// Throws InvalidArgumentError with that text.
void check_bpm_hint(std::optional<double> hint);

// BeatGridResult of the file at `path`. Throws AudioError.
json analyze_beatgrid(const std::string& path, std::optional<double> bpm_hint = std::nullopt,
                      bool with_sections = true,
                      std::optional<double> downbeat_phase = std::nullopt);
// The same on an already decoded mono signal; `file` goes into the result.
json analyze_signal(const std::string& file, const MonoSignal& mono,
                    std::optional<double> bpm_hint = std::nullopt, bool with_sections = true,
                    std::optional<double> downbeat_phase = std::nullopt);

// Warp markers [seconds, beat] every `step` beats from beat `bar0`, strictly
// rising in both seconds and beat.
json _warp_markers(const std::vector<double>& beats, int bar0, int step);

json detect_sections(const std::string& path, std::optional<double> bpm_hint = std::nullopt);

using BarPattern = std::array<FeatureRow, 4>;  // beat position x band
struct BarProfile {
    BarPattern profile{};
    double bpm = 0.0;
};
BarProfile _bar_profile(const std::string& path, std::optional<double> bpm_hint = std::nullopt);
BarProfile _bar_profile_signal(const MonoSignal& mono, std::optional<double> bpm_hint = std::nullopt);
// The TrackAlignment record from two profiles.
json _alignment(const std::string& file_a, const std::string& file_b, const BarProfile& a,
                const BarProfile& b);
json align_tracks(const std::string& file_a, const std::string& file_b);

}  // namespace kestrelune::beatgrid
