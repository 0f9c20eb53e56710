#pragma once
// Chord and key detection by template matching: a chromagram of the mono
// mix is scored against 97 chord states (no chord, and 8 qualities on 12
// roots), tracked with a flat change penalty, merged into timed segments and
// summarised by a Krumhansl-Kessler key estimate.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "audio/analyze.hpp"
#include "common/json.hpp"

namespace kestrelune::audio {

inline constexpr const char* CHORD_NOTE_NAMES[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                                      "F#", "G",  "G#", "A",  "A#", "B"};

struct Quality {
    const char* key;
    std::vector<int> intervals;  // root first
    const char* suffix;
};
const std::vector<Quality>& chord_qualities();

inline constexpr double ROOT_WEIGHT = 1.3;
inline constexpr double MIN_FREQ = 55.0;
inline constexpr double MAX_FREQ = 5000.0;
inline constexpr double ENERGY_GATE = 0.0001;
inline constexpr double NO_CHORD_SCORE = 0.55;
inline constexpr double SWITCH_PENALTY = 0.12;
inline constexpr std::size_t MAX_CHORD_SEGMENTS = 500;
inline constexpr std::size_t CHORD_STATES = 97;

// One tracker state: a chord, or the no-chord state (no root, no quality).
struct ChordState {
    std::optional<int> root;
    std::optional<std::string> quality;
    std::string label;  // "N", "C", "C#m", "G7", ...
};

using Profile = std::array<double, 12>;

// The 97 states: "N", then per quality (outer) each root 0..11 (inner).
std::vector<ChordState> build_states();
// One unit-norm row of 12 weights per state (all zero for "N").
std::vector<Profile> template_matrix(const std::vector<ChordState>& states);

struct Chromagram {
    std::vector<Profile> chroma;  // one normalised profile per frame
    std::vector<double> energy;   // counted spectral power per frame
    double hop_seconds = 0.0;
};
// `mono` holds at least 256 samples; `rate` > 0.
Chromagram chromagram(const std::vector<double>& mono, int rate);

// Best state per frame of a frames x 97 score table (row-major).
std::vector<int> viterbi(const std::vector<double>& scores, std::size_t n_frames);

// {"key", "mode", "confidence"}, or nothing when the profile is flat.
std::optional<json> estimate_key(const Profile& mean_chroma);

// The chord timeline of decoded channels; a tempo (non-zero) adds beat
// positions. Throws AudioError when the first two channels differ in length.
json detect_chords(const Channels& channels, int rate, std::optional<double> tempo_bpm = std::nullopt);
json detect_chords(const FloatChannels& channels, int rate, std::optional<double> tempo_bpm = std::nullopt);

}  // namespace kestrelune::audio
