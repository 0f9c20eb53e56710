#pragma once
// Cross-check of a warp grid against an independent beat tracker: the
// tracker's beat and downbeat times, the grid rebuilt from warp markers, how
// well the two agree beat by beat and bar line by bar line, and one sentence
// that sums it up. It only measures and never says which side is right.
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kestrelune::audio {

inline constexpr double MATCH_WINDOW_BEATS = 0.25;
inline constexpr double SUSPICIOUS_MS = 20.0;
inline constexpr int MAX_SUSPICIOUS_BARS = 60;
inline constexpr const char* DEFAULT_CHECKPOINT = "final0";
// The tracker runs on the CPU; a long track takes minutes on a slow machine.
inline constexpr double BEAT_REFERENCE_TIMEOUT_SECONDS = 1800.0;

// Beat and downbeat times of the file from the outside tracker (beat-this),
// as {"beats": [...], "downbeats": [...], "engine": "beat-this/<checkpoint>"}.
// The tracker runs in a helper program (tools/beat_this_reference.py, or the
// program named by KESTRELUNE_BEAT_REFERENCE, a seam for tests) that is
// given "--checkpoint", the checkpoint, "--" and the path, and prints the two
// lists as one JSON array; exit status 3 means the tracker is not installed.
// Only a file that passes check_audio_file (analyze.hpp) reaches it.
json beat_reference(const std::string& path, const std::string& checkpoint = DEFAULT_CHECKPOINT);

struct Grid {
    std::vector<double> beats;  // whole beats, rising by 1
    std::vector<double> times;  // seconds in the source audio
};

// Markers are (beat_time, sample_time) pairs in any order.
Grid grid_times_from_markers(const std::vector<std::pair<double, double>>& markers, double first_beat, double last_beat);

// GridAgreement of the grid with the reference's beats.
json compare(const std::vector<double>& grid_beats, const std::vector<double>& grid_times, const json& reference,
             int beats_per_bar = 4);

// DownbeatCheck: on which beat of the grid's bar the reference's downbeats fall.
json downbeat_phase(const std::vector<double>& grid_beats, const std::vector<double>& grid_times,
                    const json& reference, int beats_per_bar = 4);

// One sentence for the user that sums up a GridAgreement and a DownbeatCheck.
std::string verdict(const json& stats, const json& phase);

}  // namespace kestrelune::audio
