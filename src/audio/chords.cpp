// Chord timeline and key estimate by chroma template matching.
#include "audio/chords.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "audio/analyze.hpp"
#include "common/errors.hpp"
#include "common/fft.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace {

// Weights by semitone above the tonic, tonic first. Only their shape counts: estimate_key
// standardises them, so a common scale or offset changes nothing.
constexpr Profile KK_MAJOR = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr Profile KK_MINOR = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

const char* const CHORD_NOTE =
    "template-based detection: reliable for clearly voiced harmonic material; dense mixes and "
    "heavy percussion lower confidence, 'N' means no stable chord";

// The sample reader of the mono mix: one channel as it is, two or more as
// the mean of the first two. It reads the channels in place, so no mixed
// copy of a long file is ever made.
template <class T>
class MonoView {
public:
    // Needs at least one channel, and equal lengths when there are two, since the size comes from
    // the first alone; detect_chords_of checks the lengths beforehand. With one channel b_ merely
    // repeats it and is not read.
    explicit MonoView(const std::vector<WideChannel<T>>& ch)
        : a_(ch[0]), b_(ch.size() >= 2 ? ch[1] : ch[0]), mixed_(ch.size() >= 2), n_(ch[0].size()) {}
    std::size_t size() const { return n_; }
    double operator[](std::size_t i) const { return mixed_ ? (a_[i] + b_[i]) / 2.0 : a_[i]; }

private:
    WideChannel<T> a_;
    WideChannel<T> b_;
    bool mixed_;
    std::size_t n_;
};

// Parallel lists: pcs[u] belongs to bins[u].
struct BinMap {
    std::vector<std::size_t> bins;  // the bins that count
    std::vector<int> pcs;           // their pitch classes
};

// Keeps the bins within 0.4 semitone of a note, so energy between two notes votes for neither.
// With 8192 points at 44100 Hz, bin 82 (441.4 Hz) gives 69.06 and counts for class 9, A; bin 84
// (452.2 Hz) gives 69.47 and is dropped.
BinMap usable_bins(std::size_t win, int rate) {
    BinMap m;
    for (std::size_t k = 0; k <= win / 2; ++k) {
        const double f = double(k) * rate / double(win);
        // The floor keeps the logarithm finite for bin 0, which MIN_FREQ then excludes.
        const double midi = 69.0 + 12.0 * std::log2(std::max(f, 1e-9) / 440.0);
        const double nearest = std::nearbyint(midi);
        if (f >= MIN_FREQ && f <= MAX_FREQ && std::abs(midi - nearest) <= 0.4) {
            m.bins.push_back(k);
            m.pcs.push_back(static_cast<int>(floor_mod(static_cast<std::int64_t>(nearest), std::int64_t{12})));
        }
    }
    return m;
}

// Turns summed power into a unit vector comparable with the templates. The root lifts weak notes
// against strong ones, and subtracting the median clears at least six classes, removing an even
// noise floor. Powers C 1, E 0.25, G 0.25 become 1, 0.5, 0.5, then 0.816, 0.408, 0.408. A silent
// or flat row ends as all zeros, which matches no chord.
void normalise(Profile& row) {
    const double top = *std::max_element(row.begin(), row.end());
    if (top > 1e-18)
        for (double& v : row) v /= top;
    for (double& v : row) v = std::sqrt(v);
    Profile sorted = row;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[5] + sorted[6]) / 2.0;
    for (double& v : row) v = std::max(v - median, 0.0);
    double norm = 0.0;
    for (double v : row) norm += v * v;
    norm = std::sqrt(norm);
    if (norm > 1e-12)
        for (double& v : row) v /= norm;
}

// Half-overlapping windows; a tail shorter than one hop is left out. 20480 samples with a window
// of 8192 give 12288 / 4096 + 1 = 4 frames. The length must be at least win, or the unsigned
// subtraction wraps, hence the padding in the callers.
template <class Signal>
Chromagram chroma_of(const Signal& x, std::size_t length, int rate, std::size_t win) {
    const std::size_t hop = win / 2;
    const std::size_t n_frames = (length - win) / hop + 1;
    const RealFft& fft = RealFft::for_size(win);
    const std::vector<double> window = hann_symmetric(win);
    const BinMap map = usable_bins(win, rate);
    Chromagram out;
    out.chroma.assign(n_frames, Profile{});
    out.energy.assign(n_frames, 0.0);
    out.hop_seconds = double(hop) / rate;
    // Frames are independent: contiguous runs of them go to the threads.
    constexpr std::size_t RUN = 64;
    // Rounded up so the last, partial run is included: 130 frames make runs of 64, 64 and 2. The
    // outputs have their full size already and each frame writes only its own entries, so no lock
    // is needed.
    parallel_for((n_frames + RUN - 1) / RUN, [&](std::size_t run) {
        // Work buffers belong to one run; shared ones would be overwritten by other threads.
        std::vector<double> frame(win);
        std::vector<std::complex<double>> X(win / 2 + 1);
        for (std::size_t t = run * RUN; t < std::min(n_frames, (run + 1) * RUN); ++t) {
            const std::size_t start = t * hop;
            for (std::size_t j = 0; j < win; ++j) frame[j] = x[start + j] * window[j];
            fft.forward(frame.data(), X.data());
            Profile& row = out.chroma[t];
            double energy = 0.0;
            for (std::size_t u = 0; u < map.bins.size(); ++u) {
                const std::complex<double> c = X[map.bins[u]];
                const double p = c.real() * c.real() + c.imag() * c.imag();
                energy += p;
                row[map.pcs[u]] += p;
            }
            // Stored before normalise, which discards the level that the energy gate later
            // compares.
            out.energy[t] = energy;
            normalise(row);
        }
    });
    return out;
}

// Needs n of at least 1. The strict comparison gives ties to the lowest index, so in viterbi "N"
// wins a tie with any chord.
std::size_t argmax(const double* v, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

json unavailable(const char* why) {
    json out = json::object();
    out["available"] = false;
    out["note"] = why;
    return out;
}

}  // namespace

// The order here fixes the state numbers, and eight qualities on 12 roots plus "N" must equal
// CHORD_STATES. Adding one means changing that constant too.
const std::vector<Quality>& chord_qualities() {
    static const std::vector<Quality> q = {
        {"maj", {0, 4, 7}, ""},         {"min", {0, 3, 7}, "m"},       {"7", {0, 4, 7, 10}, "7"},
        {"maj7", {0, 4, 7, 11}, "maj7"}, {"min7", {0, 3, 7, 10}, "m7"}, {"dim", {0, 3, 6}, "dim"},
        {"sus2", {0, 2, 7}, "sus2"},     {"sus4", {0, 5, 7}, "sus4"},
    };
    return q;
}

// A chord's index is 1 + 12 * quality + root: G7 is 1 + 24 + 7 = 32. Index 0 must stay "N", as the
// scoring treats it apart.
std::vector<ChordState> build_states() {
    std::vector<ChordState> states;
    states.reserve(CHORD_STATES);
    states.push_back({std::nullopt, std::nullopt, "N"});
    for (const Quality& q : chord_qualities())
        for (int root = 0; root < 12; ++root)
            states.push_back({root, std::string(q.key), std::string(CHORD_NOTE_NAMES[root]) + q.suffix});
    return states;
}

// Unit length keeps four-note chords from scoring higher just for having more notes. C major
// weighs 1.3, 1, 1 and becomes 0.677, 0.521, 0.521. The heavier root separates chords of the same
// notes, such as Csus2 and Gsus4.
std::vector<Profile> template_matrix(const std::vector<ChordState>& states) {
    std::vector<Profile> rows;
    rows.reserve(states.size());
    for (const ChordState& s : states) {
        Profile row{};
        if (s.root) {
            const auto& qs = chord_qualities();
            // The result is dereferenced unchecked, so each quality must be a key from
            // chord_qualities.
            const Quality& q = *std::find_if(qs.begin(), qs.end(), [&](const Quality& x) { return x.key == *s.quality; });
            for (std::size_t i = 0; i < q.intervals.size(); ++i)
                row[(*s.root + q.intervals[i]) % 12] = i == 0 ? ROOT_WEIGHT : 1.0;
            double norm = 0.0;
            for (double v : row) norm += v * v;
            norm = std::sqrt(norm);
            for (double& v : row) v /= norm;
        }
        rows.push_back(row);
    }
    return rows;
}

Chromagram chromagram(const std::vector<double>& mono, int rate) {
    // Halving the window at low rates keeps its duration similar: 8192 at 44100 Hz and 4096 at
    // 22050 Hz both last about 186 ms. detect_chords_of makes the same choice.
    const std::size_t win = rate >= 32000 ? 8192 : 4096;
    if (mono.size() >= win) return chroma_of(mono, mono.size(), rate, win);
    std::vector<double> padded(mono);
    padded.resize(win, 0.0);
    return chroma_of(padded, win, rate, win);
}

// d[j] is the best total of any path ending in state j. As every change costs the same, only the
// best previous state can be worth switching from, so a frame takes one pass over the states
// instead of a pass over all pairs.
std::vector<int> viterbi(const std::vector<double>& scores, std::size_t n_frames) {
    constexpr std::size_t S = CHORD_STATES;
    std::vector<int> path(n_frames, 0);
    if (n_frames == 0) return path;
    std::vector<double> d(scores.begin(), scores.begin() + S);
    std::vector<std::uint8_t> prev(n_frames * S, 0);
    for (std::size_t t = 1; t < n_frames; ++t) {
        // Must be taken before the loop below, which overwrites d in place.
        const std::size_t best = argmax(d.data(), S);
        const double jump = d[best] - SWITCH_PENALTY;
        const double* row = scores.data() + t * S;
        std::uint8_t* back = prev.data() + t * S;
        for (std::size_t j = 0; j < S; ++j) {
            double carried;
            // Staying wins ties. With a best total of 1.10, jump is 0.98: a state at 1.00 stays,
            // one at 0.90 is reached from the best state with 0.98.
            if (d[j] >= jump) {
                // One byte holds a state number as long as there are at most 256 states.
                back[j] = static_cast<std::uint8_t>(j);
                carried = d[j];
            } else {
                back[j] = static_cast<std::uint8_t>(best);
                carried = jump;
            }
            d[j] = carried + row[j];
        }
    }
    path[n_frames - 1] = static_cast<int>(argmax(d.data(), S));
    // Follows the back pointers from the best final state. With a single frame the loop does not
    // run.
    for (std::size_t t = n_frames - 1; t >= 1; --t) path[t - 1] = prev[t * S + std::size_t(path[t])];
    return path;
}

// Correlates the profile with both modes on all 12 tonics and keeps the highest value.
std::optional<json> estimate_key(const Profile& mean_chroma) {
    auto standardise = [](const Profile& p) -> std::optional<Profile> {
        double mean = 0.0;
        for (double v : p) mean += v;
        mean /= 12.0;
        double var = 0.0;
        for (double v : p) var += (v - mean) * (v - mean);
        const double sd = std::sqrt(var / 12.0);
        // A flat profile has no spread to divide by.
        if (sd < 1e-12) return std::nullopt;
        Profile z;
        for (int i = 0; i < 12; ++i) z[i] = (p[i] - mean) / sd;
        return z;
    };
    struct Mode {
        const char* name;
        const Profile& profile;
    };
    const Mode modes[] = {{"major", KK_MAJOR}, {"minor", KK_MINOR}};
    std::optional<double> best;
    int best_root = 0;
    const char* best_mode = nullptr;
    for (const Mode& mode : modes) {
        const Profile ref = *standardise(mode.profile);
        for (int r = 0; r < 12; ++r) {
            Profile rolled;
            // Brings the candidate tonic to index 0: for r = 9, A comes first and C lands at index
            // 3.
            for (int i = 0; i < 12; ++i) rolled[i] = mean_chroma[(i + r) % 12];
            const auto z = standardise(rolled);
            if (!z) continue;
            double corr = 0.0;
            for (int i = 0; i < 12; ++i) corr += (*z)[i] * ref[i];
            corr /= 12.0;
            // On equal correlation the earlier candidate stays, so major precedes minor and lower
            // roots precede higher ones.
            if (!best || corr > *best) {
                best = corr;
                best_root = r;
                best_mode = mode.name;
            }
        }
    }
    if (!best) return std::nullopt;
    json key = json::object();
    key["key"] = CHORD_NOTE_NAMES[best_root];
    key["mode"] = best_mode;
    // The best correlation may be negative, or pass 1 by rounding.
    key["confidence"] = round_to(std::clamp(*best, 0.0, 1.0), 3);
    return key;
}

namespace {

template <class T>
json detect_chords_of(const std::vector<WideChannel<T>>& channels, int rate, std::optional<double> tempo_bpm) {
    if (channels.size() >= 2 && channels[0].size() != channels[1].size())
        throw AudioError("cannot mix channels of unequal length (" + std::to_string(channels[0].size()) +
                         " and " + std::to_string(channels[1].size()) + " samples) for chord analysis");
    const MonoView<T> mono(channels);
    if (mono.size() < 256) return unavailable("file too short for chord analysis");

    const std::size_t win = rate >= 32000 ? 8192 : 4096;
    Chromagram cg;
    if (mono.size() >= win) {
        cg = chroma_of(mono, mono.size(), rate, win);
    } else {
        std::vector<double> padded(win, 0.0);
        for (std::size_t i = 0; i < mono.size(); ++i) padded[i] = mono[i];
        cg = chroma_of(padded, win, rate, win);
    }
    const std::size_t n_frames = cg.chroma.size();
    const std::vector<ChordState> states = build_states();
    const std::vector<Profile> templates = template_matrix(states);

    constexpr std::size_t S = CHORD_STATES;
    std::vector<double> scores(n_frames * S);
    const double peak = *std::max_element(cg.energy.begin(), cg.energy.end());
    for (std::size_t t = 0; t < n_frames; ++t) {
        double* row = scores.data() + t * S;
        // Frames more than 40 dB below the loudest are forced to "N". With no energy at all the
        // gate is skipped, but the zero chroma still loses to NO_CHORD_SCORE.
        if (peak > 0.0 && cg.energy[t] < ENERGY_GATE * peak) {
            std::fill(row, row + S, 0.0);
            row[0] = 1.0;
            continue;
        }
        // Both vectors have unit length or are zero, so the score is a cosine from 0 to 1; a chord
        // must beat 0.55 to outscore "N" in a frame.
        for (std::size_t i = 1; i < S; ++i) {
            double s = 0.0;
            for (int pc = 0; pc < 12; ++pc) s += cg.chroma[t][pc] * templates[i][pc];
            row[i] = s;
        }
        row[0] = NO_CHORD_SCORE;
    }
    const std::vector<int> path = viterbi(scores, n_frames);

    const bool with_beats = tempo_bpm && *tempo_bpm != 0.0;
    json segments = json::array();
    std::set<std::string> distinct;
    bool truncated = false;
    // Running t up to n_frames closes the last segment. The path N N C C C gives frames 0 to 2 at
    // t = 2 and 2 to 5 at t = 5.
    for (std::size_t start = 0, t = 1; t <= n_frames; ++t) {
        if (t < n_frames && path[t] == path[start]) continue;
        // Tested only when another segment is due, so exactly 500 segments are not marked as
        // truncated.
        if (segments.size() == MAX_CHORD_SEGMENTS) {
            truncated = true;
            break;
        }
        const int state = path[start];
        double sum = 0.0;
        for (std::size_t f = start; f < t; ++f) sum += scores[f * S + std::size_t(state)];
        json seg = json::object();
        seg["start_seconds"] = round_to(double(start) * cg.hop_seconds, 3);
        seg["end_seconds"] = round_to(double(t) * cg.hop_seconds, 3);
        seg["chord"] = states[state].label;
        // The mean score of the chosen state over its frames, so a fully gated "N" segment reports
        // 1.
        seg["confidence"] = round_to(sum / double(t - start), 3);
        if (states[state].root) {
            seg["root"] = CHORD_NOTE_NAMES[*states[state].root];
            seg["quality"] = *states[state].quality;
            distinct.insert(states[state].label);
        }
        if (with_beats) {
            // Computed from the unrounded time, so the rounding of seconds does not carry over.
            seg["start_beats"] = round_to(double(start) * cg.hop_seconds * *tempo_bpm / 60.0, 2);
            seg["end_beats"] = round_to(double(t) * cg.hop_seconds * *tempo_bpm / 60.0, 2);
        }
        segments.push_back(std::move(seg));
        start = t;
    }

    // Stays null for silence or a flat mean profile.
    json key = nullptr;
    if (peak > 0.0) {
        Profile mean{};
        for (int pc = 0; pc < 12; ++pc) {
            double s = 0.0;
            // Gated frames count too, and normalised rows give quiet and loud passages equal
            // weight.
            for (const Profile& row : cg.chroma) s += row[pc];
            mean[pc] = s / double(n_frames);
        }
        if (auto k = estimate_key(mean)) key = std::move(*k);
    }

    json out = json::object();
    out["available"] = true;
    out["engine"] = "chroma-template-v1";
    out["frame_seconds"] = round_to(cg.hop_seconds, 4);
    out["chords"] = std::move(segments);
    out["distinct_chords"] = json(std::vector<std::string>(distinct.begin(), distinct.end()));
    out["key_estimate"] = std::move(key);
    out["note"] = CHORD_NOTE;
    if (truncated) out["truncated_to"] = MAX_CHORD_SEGMENTS;
    if (with_beats) out["tempo_bpm"] = *tempo_bpm;
    return out;
}

}  // namespace

json detect_chords(const Channels& channels, int rate, std::optional<double> tempo_bpm) {
    return detect_chords_of(wide_channels(channels), rate, tempo_bpm);
}
json detect_chords(const FloatChannels& channels, int rate, std::optional<double> tempo_bpm) {
    return detect_chords_of(wide_channels(channels), rate, tempo_bpm);
}

}  // namespace kestrelune::audio
