// Per-beat features, the change score, kick presence and the downbeat vote.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "audio/beatgrid.hpp"
#include "common/text.hpp"

namespace kestrelune::beatgrid {

namespace {

// Reduces frame-level band energies and onsets to one row per beat, then uses those rows to vote
// on which of four beat phases starts the bar. _beat_features runs first, and its two tables feed
// the rest. _downbeat calls _kick_presence twice, once smoothed and once raw, and _change_points
// once, then combines kick entries, change peaks and the backbeat into a score per phase.
// Everything is indexed by beat number, so feats and hits must come from the same beat list.
constexpr int LEAD = static_cast<int>(0.075 * FPS);       // 9 frames before the beat
constexpr int SPILL = NFFT / HOP;                          // 8 frames into the next beat
constexpr int HIT_AFTER = static_cast<int>(0.03 * FPS);   // 3 frames after the beat
constexpr int LAST_BEAT = static_cast<int>(FPS);           // 125 frames

bool on_phase(std::int64_t k, int p, int modulus) { return floor_mod(k - p, std::int64_t{modulus}) == 0; }

}  // namespace

// Beat times must be ascending, and onset needs at least as many frames as energy. With no beats
// or fewer than two frames the rows stay all zero.
BeatFeatures _beat_features(const BandEnergies& energy, const OnsetMatrix& onset,
                            const std::vector<double>& beat_times) {
    const auto frames = static_cast<std::int64_t>(energy.size());
    const std::size_t n = beat_times.size();
    BeatFeatures out{FeatureTable(n), FeatureTable(n)};
    if (n == 0 || frames < 2) return out;

    std::vector<std::int64_t> start(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto a = static_cast<std::int64_t>(beat_times[k] * FPS);
        // Stopping at frames - 2 keeps frame a + 1 in range, so beats beyond the signal reuse its
        // end instead of reading past it.
        start[k] = std::clamp<std::int64_t>(a, 0, frames - 2);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t a = start[k];
        std::int64_t b = k + 1 < n ? start[k + 1] : std::min(frames, a + LAST_BEAT);
        // A frame is 8 hops long, so one starting less than 8 hops before the next beat already
        // holds that beat's sound. Beats at 0.5 s and 1.0 s start at frames 62 and 125, so the
        // mean covers frames 62 to 116. The max leaves at least one frame when beats crowd
        // together or are clamped.
        b = std::max(a + 1, b - SPILL);
        for (int band = 0; band < N_BANDS; ++band) {
            double sum = 0.0;
            for (std::int64_t i = a; i < b; ++i) sum += energy[static_cast<std::size_t>(i)][band];
            out.feats[k][band] = static_cast<double>(static_cast<float>(sum / static_cast<double>(b - a)));
        }
        // The window reaches further back than forward because frames starting before the beat
        // already contain its attack. For a = 62 it spans frames 53 to 65.
        const std::int64_t lo = std::max<std::int64_t>(0, a - LEAD);
        const std::int64_t hi = std::min(frames, a + HIT_AFTER + 1);
        for (int band = 0; band < N_BANDS; ++band) {
            float m = onset[static_cast<std::size_t>(lo)][band];
            for (std::int64_t i = lo + 1; i < hi; ++i) m = std::max(m, onset[static_cast<std::size_t>(i)][band]);
            out.hits[k][band] = static_cast<double>(m);
        }
    }
    // Log and z-score make bands of different loudness comparable within the track. The 1e-9 turns
    // a constant band into zeros instead of a division by zero. Hits stay unscaled.
    for (int band = 0; band < N_BANDS; ++band) {
        double mean = 0.0;
        for (auto& row : out.feats) {
            row[band] = std::log(1.0 + row[band]);
            mean += row[band];
        }
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (auto& row : out.feats) var += (row[band] - mean) * (row[band] - mean);
        const double sd = std::sqrt(var / static_cast<double>(n));
        for (auto& row : out.feats) row[band] = (row[band] - mean) / (sd + 1e-9);
    }
    return out;
}

// The score at beat k is the Euclidean distance between the mean rows of the width beats before k
// and the width beats from k on. If one band steps from 0 to 2 at beat 40, width 8 gives 2.0 there
// and 1.75 at beat 39. width must be positive.
std::vector<double> _change_points(const FeatureTable& feats, int width) {
    const auto m = static_cast<std::int64_t>(feats.size());
    std::vector<double> score(feats.size(), 0.0);
    // Prefix sums make each window mean a single subtraction, whatever the width.
    FeatureTable csum(feats.size() + 1, FeatureRow{});
    for (std::int64_t j = 0; j < m; ++j)
        for (int c = 0; c < N_BANDS; ++c)
            csum[static_cast<std::size_t>(j) + 1][c] = csum[static_cast<std::size_t>(j)][c] + feats[static_cast<std::size_t>(j)][c];
    const auto w = static_cast<std::int64_t>(width);
    // Beats without full windows keep score 0, which _downbeat takes as not measured.
    for (std::int64_t k = w; k < m - w; ++k) {
        double sq = 0.0;
        const auto& before_lo = csum[static_cast<std::size_t>(k - w)];
        const auto& mid = csum[static_cast<std::size_t>(k)];
        const auto& after_hi = csum[static_cast<std::size_t>(k + w)];
        for (int c = 0; c < N_BANDS; ++c) {
            const double before = (mid[c] - before_lo[c]) / static_cast<double>(w);
            const double after = (after_hi[c] - mid[c]) / static_cast<double>(w);
            sq += (after - before) * (after - before);
        }
        score[static_cast<std::size_t>(k)] = std::sqrt(sq);
    }
    return score;
}

// Splits the beats into low and high kick energy with two-means clustering, then applies
// hysteresis. raw returns the flags before smoothing. A completely flat band gives raw flags of 1
// throughout.
std::vector<int> _kick_presence(const FeatureTable& feats, const FeatureTable& /*hits*/, bool raw) {
    const std::size_t n = feats.size();
    std::vector<int> flags(n, 0);
    if (n == 0) return flags;
    std::vector<double> kick(n);
    for (std::size_t k = 0; k < n; ++k) kick[k] = feats[k][KICK];

    double c_lo = _percentile(kick, 20.0);
    double c_hi = _percentile(kick, 85.0);
    for (int pass = 0; pass < 12; ++pass) {
        const double mid = 0.5 * (c_lo + c_hi);
        double lo_sum = 0.0, hi_sum = 0.0;
        std::size_t lo_n = 0, hi_n = 0;
        for (double v : kick) {
            if (v < mid) {
                lo_sum += v;
                ++lo_n;
            } else {
                hi_sum += v;
                ++hi_n;
            }
        }
        // An empty cluster has no mean, so the last centres stand.
        if (lo_n == 0 || hi_n == 0) break;
        const double new_lo = lo_sum / static_cast<double>(lo_n);
        const double new_hi = hi_sum / static_cast<double>(hi_n);
        const bool settled = std::fabs(new_lo - c_lo) < 1e-6 && std::fabs(new_hi - c_hi) < 1e-6;
        c_lo = new_lo;
        c_hi = new_hi;
        if (settled) break;
    }
    const double mid = 0.5 * (c_lo + c_hi);
    // Values within 15% of the centre gap around the midpoint keep the previous state, which
    // prevents flicker. Centres -1 and 1 switch on at 0.3 and off below -0.3.
    const double guard = 0.15 * std::max(1e-6, c_hi - c_lo);

    int state = kick[0] >= mid ? 1 : 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (kick[k] >= mid + guard)
            state = 1;
        else if (kick[k] < mid - guard)
            state = 0;
        flags[k] = state;
    }
    if (raw) return flags;
    std::vector<int> smooth(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        // Majority of three, with a missing neighbour counting as 0, so the first beat needs both
        // itself and the second flagged.
        const int votes = (k > 0 ? flags[k - 1] : 0) + flags[k] + (k + 1 < n ? flags[k + 1] : 0);
        smooth[k] = votes >= 2 ? 1 : 0;
    }
    return smooth;
}

Downbeat _downbeat(const FeatureTable& feats, const FeatureTable& hits) {
    const auto n = static_cast<std::int64_t>(feats.size());
    Downbeat out;
    out.present = _kick_presence(feats, hits);
    // Smoothing can move an edge: raw 0,0,1,0,1,1 starts at index 2 but smoothed at index 3.
    // Entries therefore use the raw flags.
    const std::vector<int> exact = _kick_presence(feats, hits, true);
    const std::vector<double> change = _change_points(feats);
    auto at = [](const auto& v, std::int64_t k) { return v[static_cast<std::size_t>(k)]; };

    std::vector<std::int64_t> entries;
    // An entry needs five beats without kick before it and at least four of five with kick from it
    // on. The bounds keep both windows inside the table.
    for (std::int64_t k = 5; k < n - 4; ++k) {
        if (at(exact, k) != 1 || at(exact, k - 1) != 0) continue;
        int before = 0, after = 0;
        for (std::int64_t j = k - 5; j < k; ++j) before += at(exact, j);
        for (std::int64_t j = k; j < k + 5; ++j) after += at(exact, j);
        if (before == 0 && after >= 4) entries.push_back(k);
    }

    std::vector<double> active;
    for (double c : change)
        if (c > 0.0) active.push_back(c);
    // Median and deviation are only used as a noise floor when more than 32 beats have a nonzero
    // score; otherwise there are no peaks.
    if (active.size() > 32) {
        const double med = _median(active);
        std::vector<double> dev(active);
        for (double& d : dev) d = std::fabs(d - med);
        const double mad = _median(dev) + 1e-9;
        for (std::int64_t k = 8; k < n - 8; ++k) {
            const double c = at(change, k);
            if (!(c > med + 3.0 * mad)) continue;
            const auto first = change.begin() + (k - 6);
            // A peak must be the largest score within six beats either side. Its strength counts
            // deviations above the median: median 1.0, deviation 0.2 and score 2.0 give 5.
            if (c != *std::max_element(first, change.begin() + (k + 7))) continue;
            out.peaks.push_back({static_cast<int>(k), (c - med) / mad});
        }
        std::stable_sort(out.peaks.begin(), out.peaks.end(),
                         [](const SectionPeak& a, const SectionPeak& b) { return a.strength > b.strength; });
        if (out.peaks.size() > 24) out.peaks.resize(24);
    }

    std::vector<double> back(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) back[static_cast<std::size_t>(k)] = at(hits, k)[CLAP] + at(hits, k)[LOWMID];
    std::vector<bool> full(static_cast<std::size_t>(n));
    std::int64_t in_full = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        full[static_cast<std::size_t>(k)] = at(out.present, k) == 1;
        in_full += at(out.present, k) == 1;
    }
    // With fewer than 32 kick beats the backbeat is measured over all beats instead.
    if (in_full < 32) std::fill(full.begin(), full.end(), true);

    double peak_total = 0.0;
    for (const auto& pk : out.peaks) peak_total += pk.strength;
    std::array<double, 4> scores{};
    json per_phase = json::object();
    for (int p = 0; p < 4; ++p) {
        double s_entry = 0.0;
        if (!entries.empty()) {
            const auto hits_p = std::count_if(entries.begin(), entries.end(),
                                              [&](std::int64_t k) { return on_phase(k, p, 4); });
            s_entry = static_cast<double>(hits_p) / static_cast<double>(entries.size());
        }
        double s_change = 0.0;
        if (!out.peaks.empty()) {
            double sum = 0.0;
            for (const auto& pk : out.peaks)
                if (on_phase(pk.beat, p, 4)) sum += pk.strength;
            // Each peak's strength exceeds 3, so the total cannot be zero here.
            s_change = sum / peak_total;
        }
        double odd_sum = 0.0, even_sum = 0.0;
        std::int64_t odd_n = 0, even_n = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            if (!full[static_cast<std::size_t>(k)]) continue;
            // The backbeat only separates odd from even beats, so phases p and p + 2 get the same
            // value; entries and peaks must decide between them.
            if (on_phase(k, p, 2)) {
                even_sum += at(back, k);
                ++even_n;
            } else {
                odd_sum += at(back, k);
                ++odd_n;
            }
        }
        double s_back = 0.0;
        if (odd_n > 0 && even_n > 0) {
            const double odd = odd_sum / static_cast<double>(odd_n);
            const double even = even_sum / static_cast<double>(even_n);
            // Lies between -1 and 1; odd mean 3 and even mean 1 give about 0.5.
            s_back = (odd - even) / (odd + even + 1e-9);
        }
        // A negative backbeat adds nothing to the score, though the cues below still report it
        // signed.
        scores[static_cast<std::size_t>(p)] = 2.0 * s_entry + 1.0 * s_change + 0.6 * std::max(0.0, s_back);
        per_phase[std::to_string(p)] = json{{"kick_entries", round_to(s_entry, 3)},
                                            {"section_starts", round_to(s_change, 3)},
                                            {"backbeat", round_to(s_back, 3)}};
    }

    std::array<int, 4> order{0, 1, 2, 3};
    // The stable sort gives ties to the lower phase, so with no evidence the phase is 0 and the
    // confidence 0.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
    double total = 0.0;
    for (double s : scores) total += std::max(0.0, s);
    total += 1e-9;
    out.phase = order[0];
    // Confidence is the lead over the runner-up as a share of all scores: 3.3, 0, 0.3, 0 gives 3.0
    // / 3.6, or 0.833.
    out.confidence = round_to(std::max(0.0, (scores[order[0]] - scores[order[1]]) / total), 3);
    out.cues = json::object();
    out.cues["per_phase"] = per_phase;
    out.cues["n_kick_entries"] = static_cast<std::int64_t>(entries.size());
    out.cues["n_section_peaks"] = static_cast<std::int64_t>(out.peaks.size());
    return out;
}

}  // namespace kestrelune::beatgrid
