// Entry points of the beat grid: the analysis of one file, its section
// report, and the alignment of two tracks' bar patterns.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>

#include "audio/beatgrid.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace kestrelune::beatgrid {

namespace {

// Turns audio into the JSON results of the beat grid. analyze_signal and _bar_profile_signal both
// start from lock_signal, which runs the spectral pass, the tempo fit and the grid lock, and then
// trims the beats at the end of the signal. Later steps address beats by their index in that
// trimmed vector, so feature rows, bar0 and the markers must come from the same one. The analysis
// adds the downbeat, the key and the optional sections; the alignment reduces each track to a
// four-beat pattern and correlates the two under four rotations. The path-taking functions check
// the hint and decode, then hand over to the signal versions.
constexpr const char* NO_GRID = "could not establish a stable beat grid";
constexpr const char* RESULT_NOTE =
    "warp_markers are (seconds, beat) pairs with beat 0 on the downbeat; feed them to a clip's "
    "warp grid unchanged";
constexpr const char* ALIGN_NOTE =
    "rotate B's bar grid by this many beats; a margin below ~0.3 means the two patterns lock "
    "equally well either way";
// One weight per band, in band order. The profile columns are scaled to unit length before they
// are compared, so these weights alone set how much a band can add to a score; a perfect match
// comes to about 5.3.
constexpr std::array<double, N_BANDS> ALIGN_WEIGHTS = {1.0, 1.0, 1.0, 1.5, 0.8};

// Divides by n, not n - 1. An empty envelope gives 0, which lock_signal reads as flat.
double population_sd(const OnsetEnvelope& v) {
    if (v.empty()) return 0.0;
    double mean = 0.0;
    for (float x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double var = 0.0;
    for (float x : v) var += (x - mean) * (x - mean);
    return std::sqrt(var / static_cast<double>(v.size()));
}

// Beats that end at least 50 ms before the end of the signal.
std::vector<double> trim_end(const std::vector<double>& beats, double duration) {
    std::vector<double> out;
    for (double t : beats)
        if (t < duration - 0.05) out.push_back(t);
    return out;
}

}  // namespace

// A pair that does not move forward in time after the last pair kept would
// fold the clip's warp grid back on itself, so it is dropped.
json _warp_markers(const std::vector<double>& beats, int bar0, int step) {
    json markers = json::array();
    double last = 0.0;
    const auto n = static_cast<int>(beats.size());
    for (int k = 0; k < n - bar0; k += step) {
        // Rounding comes before the comparison, so two beats that fall on the same microsecond
        // count as not moving forward.
        const double sec = round_to(beats[static_cast<std::size_t>(bar0 + k)], 6);
        if (!markers.empty() && !(sec > last)) continue;
        // k counts beats from bar0 and also runs on over dropped pairs, so the later numbers stay
        // right: with step 8 and beat 8 dropped, the next pair still says 16.
        markers.push_back(json::array({sec, k}));
        last = sec;
    }
    return markers;
}

namespace {

// Writes one digit per bar, scaled between this file's own lowest and highest bar, so digits of
// two files do not compare. The rows from bar0 to bar0 + 4 * n_bars - 1 must exist in feats.
std::string energy_map(const FeatureTable& feats, int bar0, int n_bars) {
    std::vector<double> level(static_cast<std::size_t>(n_bars));
    for (int b = 0; b < n_bars; ++b) {
        double sum = 0.0;
        for (int c = 0; c < N_BANDS; ++c) {
            double col = 0.0;
            for (int r = 0; r < 4; ++r) col += feats[static_cast<std::size_t>(bar0 + 4 * b + r)][c];
            sum += col / 4.0;
        }
        level[static_cast<std::size_t>(b)] = sum / N_BANDS;
    }
    std::string digits;
    // min_element on an empty vector returns end(), which must not be dereferenced.
    if (level.empty()) return digits;
    const double lo = *std::min_element(level.begin(), level.end());
    const double hi = *std::max_element(level.begin(), level.end());
    for (double v : level) {
        // With lo 0.2 and hi 0.8, a bar at 0.5 gives 4.5 and the digit 4. The tiny term keeps the
        // division defined when the bars are equally loud; they then read 0.
        const double x = 9.0 * (v - lo) / (hi - lo + 1e-9);
        const int d = std::clamp(static_cast<int>(x), 0, 9);
        digits.push_back(static_cast<char>('0' + d));
    }
    return digits;
}

// Tempo fit, grid lock and the end trim shared by both entry points.
struct Grid {
    Spectral spectral;
    GridLock lock;
    // Can be shorter than lock.beat_times; index with this one, since the feature rows are built
    // from it.
    std::vector<double> beats;
};

// Takes a signal through spectrum, tempo and lock. mix_when_flat lets the tempo fit fall back on
// other bands when the kick band has no movement; the bar profile leaves it off.
Grid lock_signal(const MonoSignal& mono, std::optional<double> bpm_hint, bool mix_when_flat) {
    Grid g;
    g.spectral = _spectral(mono.y);
    const OnsetEnvelope kick = onset_column(g.spectral.onset, KICK);
    OnsetEnvelope signal = kick;
    if (mix_when_flat && population_sd(kick) < 1e-6) {
        for (std::size_t i = 0; i < signal.size(); ++i) {
            const BandRow& row = g.spectral.onset[i];
            signal[i] = 2.0f * row[KICK] + row[MID] + row[CLAP];
        }
    }
    // The tempo may come from the mix, but the lock below measures its offsets on the kick
    // envelope itself.
    const TempoFit fit = _fit_tempo(signal, bpm_hint);
    // Passing the waveform turns on the absolute correction inside the lock, which moves beats
    // onto the rise of the hits.
    g.lock = _lock_grid(kick, fit.bpm, fit.first_beat, mono.duration, &mono.y);
    g.beats = trim_end(g.lock.beat_times, mono.duration);
    return g;
}

}  // namespace

// Returns the reason for a refusal, or nothing when the hint can be used. Zero passes as "no
// hint", and a NaN is refused because each comparison with it is false.
std::optional<std::string> bpm_hint_refusal(std::optional<double> hint) {
    if (!hint || *hint == 0.0 || (*hint >= BPM_HINT_MIN && *hint <= BPM_HINT_MAX)) return std::nullopt;
    return printf_format("bpm_hint must be a tempo from %d to %d BPM, or 0 for none; got %s", BPM_HINT_MIN,
                         BPM_HINT_MAX, format_g(*hint).c_str());
}

void check_bpm_hint(std::optional<double> hint) {
    if (auto why = bpm_hint_refusal(hint)) throw InvalidArgumentError(*why);
}

json analyze_signal(const std::string& file, const MonoSignal& mono, std::optional<double> bpm_hint,
                    bool with_sections, std::optional<double> downbeat_phase) {
    check_bpm_hint(bpm_hint);
    // The key needs nothing of the grid: it is measured beside it.
    std::future<std::optional<KeyReport>> key_job =
        std::async(std::launch::async, [&mono] { return _key(mono.y); });
    // Waits for the key task on each way out, including the throws below, because the task reads
    // mono by reference. wait() does not rethrow a failure of the task, so the destructor stays
    // quiet; after get() the future is no longer valid and the wait is skipped.
    struct JoinKey {
        std::future<std::optional<KeyReport>>& job;
        ~JoinKey() {
            if (job.valid()) job.wait();
        }
    } join_key{key_job};
    Grid g = lock_signal(mono, bpm_hint, true);
    // Without one measured transient the grid is a guess whose quality
    // figures would read as perfect.
    if (g.lock.quality.beats_measured == 0) throw AudioError(NO_GRID);
    const std::vector<double>& beats = g.beats;
    const auto n = static_cast<int>(beats.size());
    // Sixteen beats are four bars of four, the same minimum the bar count below aims for.
    if (n < 16) throw AudioError(NO_GRID);

    const BeatFeatures bf = _beat_features(g.spectral.energy, g.spectral.onset, beats);
    Downbeat db = _downbeat(bf.feats, bf.hits);
    json cues = db.cues;
    int phase = db.phase;
    json confidence = db.confidence;
    // A phase given by the caller replaces the estimate. The estimate is kept among the cues, and
    // the confidence becomes null because it described the estimate, not the caller's choice.
    if (downbeat_phase) {
        cues["estimated_phase"] = db.phase;
        cues["estimated_confidence"] = db.confidence;
        // Drops the fraction towards zero, then wraps into 0 to 3, also for negative input: 5.9
        // becomes 1 and -1 becomes 3.
        phase = static_cast<int>(floor_mod(static_cast<std::int64_t>(std::trunc(*downbeat_phase)), std::int64_t{4}));
        confidence = nullptr;
    }
    int bar0 = _phrase_offset(db.peaks, phase);
    auto n_bars = static_cast<int>(floor_div(std::int64_t{n - bar0}, std::int64_t{4}));
    // When starting at the phrase leaves fewer than four whole bars, the count starts at the first
    // downbeat instead. With 18 beats, phase 1 and bar0 5, 13 beats give 3 bars, so bar0 becomes 1
    // and 17 beats give 4.
    if (n_bars < 4) {
        bar0 = phase;
        n_bars = static_cast<int>(floor_div(std::int64_t{n - phase}, std::int64_t{4}));
    }
    const double downbeat = beats[static_cast<std::size_t>(bar0)];

    json r = json::object();
    r["file"] = file;
    r["duration"] = round_to(mono.duration, 3);
    r["bpm"] = round_to(g.lock.bpm, 4);
    r["downbeat_sec"] = round_to(downbeat, 5);
    r["downbeat_confidence"] = confidence;
    r["beat_phase"] = phase;
    r["bars"] = n_bars;
    r["warp_markers"] = _warp_markers(beats, bar0, g.lock.step);
    r["marker_every_beats"] = g.lock.step;
    r["grid_quality"] = g.lock.quality.to_json();
    r["downbeat_cues"] = cues;
    r["note"] = RESULT_NOTE;

    // get() blocks until the key task ends and rethrows its exception. Without a key the fields
    // below are left out, not set to null.
    if (const auto key = key_job.get()) {
        r["key"] = key->key;
        r["camelot"] = key->camelot;
        r["key_stability"] = key->stability;
        r["key_trustworthy"] = key->trustworthy;
        r["key_detail"] = json{{"correlation", key->correlation},
                               {"margin", key->margin},
                               {"thirds", key->thirds}};
        r["mixes_with"] = compatible_keys(key->camelot);
    }

    if (with_sections) {
        const Sections s = _sections(bf.feats, db.present, bar0, n_bars, 0);
        json sections = json::array();
        for (const auto& e : s.entries) {
            json entry = e.to_json();
            // Section times run from the downbeat at the constant fitted tempo, not along the
            // corrected beats: bar 8 at 120 BPM lies 8 * 4 * 60 / 120 = 16 s after it.
            entry["time_sec"] = round_to(downbeat + e.bar * 4 * 60.0 / g.lock.bpm, 3);
            sections.push_back(entry);
        }
        std::string kick_map;
        for (bool flag : s.kick) kick_map.push_back(flag ? '1' : '0');
        r["sections"] = sections;
        r["kick_map"] = kick_map;
        r["energy_map"] = energy_map(bf.feats, bar0, n_bars);
    }
    return r;
}

json analyze_beatgrid(const std::string& path, std::optional<double> bpm_hint, bool with_sections,
                      std::optional<double> downbeat_phase) {
    _need_numeric_library();
    check_bpm_hint(bpm_hint);  // before the file is decoded
    const MonoSignal mono = _mono(path);
    return analyze_signal(path, mono, bpm_hint, with_sections, downbeat_phase);
}

json detect_sections(const std::string& path, std::optional<double> bpm_hint) {
    // Runs the full analysis with sections on; without them at() below would throw for "sections"
    // and "kick_map".
    const json full = analyze_beatgrid(path, bpm_hint, true, std::nullopt);
    json out = json::object();
    for (const char* key : {"file", "bpm", "downbeat_sec", "bars", "sections", "kick_map"})
        out[key] = full.at(key);
    return out;
}

// Averages the hits per position in a group of four beats and normalises each band. Positions are
// beat index modulo 4 from the first beat of the grid, not from a detected downbeat, so the
// rotation found later refers to the grids as they start.
BarProfile _bar_profile_signal(const MonoSignal& mono, std::optional<double> bpm_hint) {
    check_bpm_hint(bpm_hint);
    const Grid g = lock_signal(mono, bpm_hint, false);
    // With no beat left there is no bar pattern to average.
    if (g.beats.empty()) throw AudioError(NO_GRID);
    const BeatFeatures bf = _beat_features(g.spectral.energy, g.spectral.onset, g.beats);
    const std::vector<int> flags = _kick_presence(bf.feats, bf.hits);
    std::vector<std::size_t> mask;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i] == 1) mask.push_back(i);
    // With fewer than 64 kick beats the average would rest on too little, so each beat of the
    // track is used.
    if (mask.size() < 64) {
        mask.resize(g.beats.size());
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i;
    }
    // Needs a non-empty list, since it divides by its size. mask meets this because the grid has
    // at least one beat.
    auto mean_hits = [&](const std::vector<std::size_t>& beats) {
        FeatureRow m{};
        for (std::size_t i : beats)
            for (int c = 0; c < N_BANDS; ++c) m[c] += bf.hits[i][c];
        for (double& v : m) v /= static_cast<double>(beats.size());
        return m;
    };
    BarProfile out;
    for (std::size_t p = 0; p < 4; ++p) {
        std::vector<std::size_t> selected;
        for (std::size_t i : mask)
            if (i % 4 == p) selected.push_back(i);
        // A position with four or fewer beats takes the mean over the whole mask.
        out.profile[p] = mean_hits(selected.size() > 4 ? selected : mask);
    }
    for (int c = 0; c < N_BANDS; ++c) {
        double mean = 0.0;
        for (const auto& row : out.profile) mean += row[c];
        mean /= 4.0;
        double len = 0.0;
        for (auto& row : out.profile) {
            // Removes what the four positions share, so only the accent pattern counts, then
            // scales to unit length. Hits of 3, 1, 1, 1 become 1.5, -0.5, -0.5, -0.5 and, after
            // division by 1.732, about 0.87 and three times -0.29. The small term leaves an even
            // band at 0 instead of dividing by zero.
            row[c] -= mean;
            len += row[c] * row[c];
        }
        len = std::sqrt(len);
        for (auto& row : out.profile) row[c] /= len + 1e-9;
    }
    out.bpm = g.lock.bpm;
    return out;
}

BarProfile _bar_profile(const std::string& path, std::optional<double> bpm_hint) {
    _need_numeric_library();
    check_bpm_hint(bpm_hint);  // before the file is decoded
    return _bar_profile_signal(_mono(path), bpm_hint);
}

json _alignment(const std::string& file_a, const std::string& file_b, const BarProfile& a,
                const BarProfile& b) {
    std::array<double, 4> scores{};
    // Rotation k sets position i of A against position i - k of B, modulo 4. If A has its accent
    // at position 1 and B at position 0, k = 1 brings them together.
    for (int k = 0; k < 4; ++k) {
        double total = 0.0;
        for (int c = 0; c < N_BANDS; ++c) {
            double col = 0.0;
            for (int i = 0; i < 4; ++i)
                col += a.profile[static_cast<std::size_t>(i)][c] *
                       b.profile[static_cast<std::size_t>(floor_mod(std::int64_t{i - k}, std::int64_t{4}))][c];
            total += col * ALIGN_WEIGHTS[static_cast<std::size_t>(c)];
        }
        scores[static_cast<std::size_t>(k)] = total;
    }
    // max_element returns the first maximum, so a tie goes to the smallest rotation.
    const auto best = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    std::array<double, 4> sorted = scores;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    json rounded = json::array();
    for (double s : scores) rounded.push_back(round_to(s, 3));

    json r = json::object();
    r["file_a"] = file_a;
    r["file_b"] = file_b;
    r["bpm_a"] = round_to(a.bpm, 4);
    r["bpm_b"] = round_to(b.bpm, 4);
    r["rotate_b_by_beats"] = best;
    r["scores"] = rounded;
    r["margin"] = round_to(sorted[0] - sorted[1], 3);
    // Compares the best even rotation with the best odd one. Scores of 2.0, 0.5, 1.8, 0.4 give a
    // margin of 0.2 but a backbeat margin of 1.5: half a bar is in doubt, odd against even is not.
    r["backbeat_margin"] =
        round_to(std::fabs(std::max(scores[0], scores[2]) - std::max(scores[1], scores[3])), 3);
    r["note"] = ALIGN_NOTE;
    return r;
}

json align_tracks(const std::string& file_a, const std::string& file_b) {
    _need_numeric_library();
    const BarProfile a = _bar_profile(file_a);
    const BarProfile b = _bar_profile(file_b);
    return _alignment(file_a, file_b, a, b);
}

}  // namespace kestrelune::beatgrid
