// Tempo estimation: autocorrelation candidates folded into the tempo range,
// a comb-times-coverage score, two refinement stages and a snap to whole or
// half BPM.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "audio/beatgrid.hpp"
#include "common/text.hpp"

namespace kestrelune::beatgrid {

namespace {

// Positions of the grid (period_f, phase_f) that keep every interpolation
// inside the envelope.
std::int64_t grid_size(std::size_t n, double period_f, double phase_f) {
    // Taking 2 off the length leaves room for the right-hand neighbour read in the interpolation.
    // For 1000 frames, period 50 and phase 0, 998 / 50 gives 19 positions, the last at 900. An
    // empty envelope gives 0.
    const double k = (static_cast<double>(n) - phase_f - 2.0) / period_f;
    if (!(k > 0.0)) return 0;
    return static_cast<std::int64_t>(k);
}

// Values a + j*d of the half-open range [a, b).
std::vector<double> half_open_range(double a, double b, double d) {
    // The count is fixed first and each value computed from its index, so errors don't accumulate:
    // 0 to 1 by 0.3 gives 0, 0.3, 0.6, 0.9. d must be positive.
    const double m = std::ceil((b - a) / d);
    std::vector<double> out;
    if (!(m > 0.0)) return out;
    const auto count = static_cast<std::int64_t>(m);
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t j = 0; j < count; ++j) out.push_back(a + static_cast<double>(j) * d);
    return out;
}

// Largest envelope value within 5 frames of each frame, clipped to the
// envelope: the coverage window of every grid position, computed once.
std::vector<float> window_max(const OnsetEnvelope& env) {
    constexpr std::int64_t win = 5;  // max(1, int(0.045 * FPS))
    const auto n = static_cast<std::int64_t>(env.size());
    std::vector<float> out(env.size());
    for (std::int64_t pos = 0; pos < n; ++pos) {
        const std::int64_t lo = std::max<std::int64_t>(0, pos - win);
        const std::int64_t hi = std::min(n, pos + win + 1);
        float m = env[static_cast<std::size_t>(lo)];
        for (std::int64_t i = lo + 1; i < hi; ++i) m = std::max(m, env[static_cast<std::size_t>(i)]);
        out[static_cast<std::size_t>(pos)] = m;
    }
    return out;
}

double comb_of(const OnsetEnvelope& env, double period_f, double phase_f, std::int64_t k_count) {
    double sum = 0.0;
    for (std::int64_t k = 0; k < k_count; ++k) {
        const double pos = phase_f + static_cast<double>(k) * period_f;
        const auto i0 = static_cast<std::int64_t>(pos);
        const double frac = pos - static_cast<double>(i0);
        const auto i = static_cast<std::size_t>(i0);
        sum += static_cast<double>(env[i]) * (1.0 - frac) + static_cast<double>(env[i + 1]) * frac;
    }
    return sum / static_cast<double>(k_count);
}

// The share of grid positions with a strength above 1.0 close by; 12 of 16 gives 0.75.
double coverage_of(const std::vector<float>& wmax, double period_f, double phase_f,
                   std::int64_t k_count) {
    std::int64_t hits = 0;
    for (std::int64_t k = 0; k < k_count; ++k) {
        const auto pos = static_cast<std::int64_t>(phase_f + static_cast<double>(k) * period_f);
        if (wmax[static_cast<std::size_t>(pos)] > 1.0f) ++hits;
    }
    return static_cast<double>(hits) / static_cast<double>(k_count);
}

// The scorer of one envelope, with the coverage windows prepared once.
class Scorer {
public:
    explicit Scorer(const OnsetEnvelope& env) : env_(env), wmax_(window_max(env)) {}

    double score(double bpm, double phase_f) const {
        const double period_f = 60.0 * FPS / bpm;
        const std::int64_t k = grid_size(env_.size(), period_f, phase_f);
        if (k < 16) return 0.0;  // comb -1.0 times coverage 0.0
        const double cov = coverage_of(wmax_, period_f, phase_f, k);
        // Squaring the coverage punishes grids that miss beats: at half coverage just a quarter of
        // the comb value remains.
        return comb_of(env_, period_f, phase_f, k) * cov * cov;
    }

    std::pair<double, double> best_phase(double bpm, int steps) const {
        std::pair<double, double> best{-1.0, 0.0};
        if (!(bpm > 0.0)) return best;  // a tempo of 0 or below has no grid
        const double period_f = 60.0 * FPS / bpm;
        // Phases are spread evenly over one period, since a shift by a whole period gives the same
        // grid apart from its ends.
        for (double ph : half_open_range(0.0, period_f, period_f / steps)) {
            const double s = score(bpm, ph);
            // The strict comparison keeps the earliest phase on a tie, and the start value of -1.0
            // lets even a score of 0 be recorded.
            if (s > best.first) best = {s, ph};
        }
        return best;
    }

private:
    // Held by reference, so the envelope must outlive the scorer.
    const OnsetEnvelope& env_;
    std::vector<float> wmax_;
};

struct Best {
    double score;
    double bpm;
    double phase;
};

// Replaces best only on a strictly higher score, so among equals the tempo tried first stays. This
// makes the order of the seeds matter.
void try_tempo(const Scorer& scorer, double bpm, int steps, Best& best) {
    if (!(bpm > 0.0)) return;
    const auto [s, ph] = scorer.best_phase(bpm, steps);
    if (s > best.score) best = {s, bpm, ph};
}

}  // namespace

double _comb(const OnsetEnvelope& env, double period_f, double phase_f) {
    const std::int64_t k = grid_size(env.size(), period_f, phase_f);
    if (k < 16) return -1.0;
    return comb_of(env, period_f, phase_f, k);
}

double _coverage(const OnsetEnvelope& env, double period_f, double phase_f) {
    const std::int64_t k = grid_size(env.size(), period_f, phase_f);
    if (k < 16) return 0.0;
    // Rebuilds the window maxima on each call; Scorer gives the same scores with them computed
    // once.
    return coverage_of(window_max(env), period_f, phase_f, k);
}

double _score(const OnsetEnvelope& onset, double bpm, double phase_f) {
    if (!(bpm > 0.0)) return 0.0;
    const double period_f = 60.0 * FPS / bpm;
    const double cov = _coverage(onset, period_f, phase_f);
    return _comb(onset, period_f, phase_f) * cov * cov;
}

std::pair<double, double> _best_phase(const OnsetEnvelope& onset, double bpm, int steps) {
    return Scorer(onset).best_phase(bpm, steps);
}

std::vector<double> _tempo_candidates(const OnsetEnvelope& onset) {
    const std::size_t n = onset.size();
    std::vector<double> out;
    if (n > 0) {
        double mean = 0.0;
        for (float v : onset) mean += v;
        const auto mean_f = static_cast<float>(mean / static_cast<double>(n));
        // At most the first 240 seconds are correlated, which bounds the cost for long tracks,
        // though the mean comes from the whole envelope.
        const std::size_t m = std::min<std::size_t>(n, static_cast<std::size_t>(FPS * 240));
        std::vector<float> x(m);
        // Without removing the mean, its constant level would correlate at every lag and hide the
        // periodic peaks.
        for (std::size_t t = 0; t < m; ++t) x[t] = onset[t] - mean_f;

        auto ac_at = [&](std::size_t lag) {
            double s = 0.0;
            for (std::size_t t = 0; t + lag < m; ++t)
                s += static_cast<double>(x[t]) * static_cast<double>(x[t + lag]);
            return static_cast<float>(s);
        };
        // Dividing by the value at lag 0 makes the others relative; the small constant avoids 0 /
        // 0 for a flat envelope.
        const double ac0 = static_cast<double>(ac_at(0)) + 1e-9;
        const auto lo = static_cast<std::size_t>(FPS * 60.0 / 220.0);  // 34
        const auto hi = static_cast<std::size_t>(FPS * 60.0 / 45.0);   // 166
        std::vector<float> v;
        for (std::size_t lag = lo; lag < std::min(hi, m); ++lag)
            v.push_back(static_cast<float>(static_cast<double>(ac_at(lag)) / ac0));

        std::vector<std::size_t> peaks;
        const std::size_t nv = v.size();
        for (std::size_t i = 2; i + 2 < nv; ++i) {
            const std::size_t a = i >= 6 ? i - 6 : 0;
            const std::size_t b = std::min(nv - 1, i + 6);
            const float top = *std::max_element(v.begin() + static_cast<std::ptrdiff_t>(a),
                                                v.begin() + static_cast<std::ptrdiff_t>(b) + 1);
            // A peak is positive and the highest within six lags each way; on a plateau of equal
            // values more than one may pass.
            if (v[i] == top && v[i] > 0.0f) peaks.push_back(i);
        }
        std::stable_sort(peaks.begin(), peaks.end(),
                         [&](std::size_t p, std::size_t q) { return v[p] > v[q]; });
        if (peaks.size() > 6) peaks.resize(6);

        static constexpr double ratios[] = {1.0, 2.0, 0.5, 1.5, 2.0 / 3.0, 4.0 / 3.0, 0.75, 3.0, 1.0 / 3.0};
        std::vector<std::int64_t> seen;
        for (std::size_t p : peaks) {
            const double base = 60.0 * FPS / static_cast<double>(lo + p);
            // The autocorrelation may peak at a multiple or fraction of the beat, so related tempi
            // are tried too: a base of 100 also gives 200, 50 and 150 before folding.
            for (double ratio : ratios) {
                double bpm = base * ratio;
                while (bpm < TEMPO_MIN - 1e-6) bpm *= 2.0;
                while (bpm > TEMPO_MAX + 1e-6) bpm /= 2.0;
                // Halving can drop a tempo below the minimum if the range is narrower than an
                // octave; such a value has no place in it and is left out.
                if (bpm < TEMPO_MIN - 1e-6 || bpm > TEMPO_MAX + 1e-6) continue;
                const double value = round_to(bpm, 2);
                // Duplicates are judged on a half-BPM grid: 120.1 and 120.2 both give key 240,
                // 120.3 gives 241. The first value kept comes from the stronger peak.
                const std::int64_t key = round_half_even(value * 2.0);
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
                seen.push_back(key);
                out.push_back(value);
            }
        }
    }
    // Guarantees at least one candidate, which _fit_tempo relies on when it reads seeds[0].
    if (out.empty()) out.push_back(124.0);
    return out;
}

TempoFit _fit_tempo(const OnsetEnvelope& onset, std::optional<double> hint) {
    std::vector<double> seeds = _tempo_candidates(onset);
    // The hint goes first and so wins ties; it competes on score like the others and isn't forced.
    // A hint of 0 counts as none.
    if (hint && *hint != 0.0) seeds.insert(seeds.begin(), *hint);
    const Scorer scorer(onset);

    Best best{-1.0, seeds[0], 0.0};
    for (double seed : seeds)
        for (double bpm : half_open_range(seed - 1.2, seed + 1.2, 0.05)) try_tempo(scorer, bpm, 12, best);

    for (const auto& [span, step] : {std::pair{0.3, 0.01}, std::pair{0.03, 0.001}}) {
        // The centre is copied before the loop, so a better tempo found on the way doesn't shift
        // the range. The second pass then starts around the first one's winner.
        const double c = best.bpm;
        for (double bpm : half_open_range(c - span, c + span, step)) try_tempo(scorer, bpm, 16, best);
    }

    const double b = best.bpm;
    const double whole = static_cast<double>(round_half_even(b));
    const double half = static_cast<double>(round_half_even(2.0 * b)) / 2.0;
    // The whole number is tried first: 123.97 can become 124, while 124.46 is too far from 124 but
    // within 0.06 of 124.5.
    for (double snapped : {whole, half}) {
        if (!(std::fabs(snapped - b) < 0.06) || !(snapped > 0.0)) continue;
        const auto [s, ph] = scorer.best_phase(snapped, 32);
        // A round tempo may score up to 0.5 % lower and still win. The phase is searched afresh,
        // as the old one belonged to another period, and the break keeps the half from replacing
        // an accepted whole.
        if (s >= 0.995 * best.score) {
            best = {s, snapped, ph};
            break;
        }
    }
    if (!(best.bpm > 0.0)) best = {0.0, seeds.back(), 0.0};  // only a hint at or below 0 could leave this
    // The phase was searched in frames; dividing by FPS returns it in seconds.
    return {best.bpm, best.phase / FPS};
}

}  // namespace kestrelune::beatgrid
