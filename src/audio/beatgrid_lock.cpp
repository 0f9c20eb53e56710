// Beat offsets and grid locking: a straight grid corrected globally (phase
// and slope), locally (running median of the per-beat offsets) and
// absolutely (the rise of each hit in the waveform).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/beatgrid.hpp"
#include "common/text.hpp"

namespace kestrelune::beatgrid {

namespace {

// Fits beat times to the hits in a signal. _lock_grid lays a straight grid from tempo and first
// beat, measures with _offsets how far the onset peaks lie from it, and uses the head and tail of
// the track to correct start and period. It then measures again on the corrected grid and adds a
// running median of the offsets that _usable accepts. If the waveform is given, _waveform_offsets
// moves the beats onto the steepest rise near each of them. The quality figures are taken along
// the way, so the order of these steps decides what they describe.
std::size_t first_max(const float* v, std::size_t count) {
    return static_cast<std::size_t>(std::max_element(v, v + count) - v);
}

// Returns the values flagged ok in [from, to), cut off at the end of values; ok must be at least
// as long as the part read.
std::vector<double> select(const std::vector<double>& values, const std::vector<bool>& ok,
                           std::size_t from, std::size_t to) {
    std::vector<double> out;
    for (std::size_t k = from; k < to && k < values.size(); ++k)
        if (ok[k]) out.push_back(values[k]);
    return out;
}

// Median of |off| over the usable beats of a zone, in ms; none for 5 or fewer.
std::optional<double> zone_ms(const Offsets& m, const std::vector<bool>& ok, std::size_t from,
                              std::size_t to) {
    std::vector<double> v = select(m.off, ok, from, to);
    if (v.size() <= 5) return std::nullopt;
    // Dropping the sign keeps early and late beats from cancelling each other.
    for (double& x : v) x = std::fabs(x);
    return round_to(_median(std::move(v)) * 1000.0, 1);
}

std::vector<double> residuals(const Offsets& m, const std::vector<bool>& ok,
                              const std::vector<double>& local) {
    std::vector<double> r;
    for (std::size_t k = 0; k < ok.size(); ++k)
        if (ok[k]) r.push_back(std::fabs(m.off[k] - local[k]));
    // Gives the median a value to work on. A residual of 0 can therefore also mean that no beat
    // was measured, which beats_measured tells apart.
    if (r.empty()) r.push_back(0.0);
    return r;
}

}  // namespace

// Looks for the strongest onset within win_ms of each grid beat and returns its distance in
// seconds, positive when the hit is late. Beats that could not be measured keep strength 0, which
// _usable rejects.
Offsets _offsets(const OnsetEnvelope& env, double t0, double period, int n_beats, double win_ms) {
    const auto win = static_cast<std::int64_t>(win_ms / 1000.0 * FPS);
    const auto n = static_cast<std::int64_t>(env.size());
    Offsets out{std::vector<double>(static_cast<std::size_t>(std::max(0, n_beats)), 0.0),
                std::vector<double>(static_cast<std::size_t>(std::max(0, n_beats)), 0.0)};
    for (int k = 0; k < n_beats; ++k) {
        const double g = t0 + k * period;
        const auto centre = static_cast<std::int64_t>(g * FPS);
        // The limits keep j between 1 and n - 3, so both neighbours of the peak exist for the fit
        // below.
        const std::int64_t a = std::max<std::int64_t>(1, centre - win);
        const std::int64_t b = std::min(n - 2, centre + win + 1);
        if (b <= a) {
            // A beat before the signal starts is skipped; past its end the
            // remaining beats cannot be measured either.
            if (g < 0.0) continue;
            break;
        }
        const std::size_t j = static_cast<std::size_t>(a) +
                              first_max(env.data() + a, static_cast<std::size_t>(b - a));
        const float y0 = env[j - 1], y1 = env[j], y2 = env[j + 1];
        const float denom = y0 - 2.0f * y1 + y2;
        // Fits a parabola through the peak and its neighbours to place it between frames. Values
        // of 1, 3, 2 give 0.5 * (1 - 2) / -3, about 0.17 of a frame towards the larger neighbour.
        // A flat top has no vertex and stays on the frame.
        float delta = std::fabs(denom) > 1e-09 ? 0.5f * (y0 - y2) / denom : 0.0f;
        // The maximum may sit at the edge of the window and not be a true peak, and the vertex
        // could then lie far away.
        delta = std::clamp(delta, -0.5f, 0.5f);
        out.off[static_cast<std::size_t>(k)] =
            (static_cast<double>(j) + static_cast<double>(delta)) / FPS - g;
        out.strength[static_cast<std::size_t>(k)] = static_cast<double>(y1);
    }
    return out;
}

std::vector<bool> _usable(const std::vector<double>& off, const std::vector<double>& strength) {
    std::vector<bool> ok(strength.size());
    std::size_t strong = 0;
    for (std::size_t k = 0; k < strength.size(); ++k) {
        ok[k] = strength[k] > 1.2;
        if (ok[k]) ++strong;
    }
    // Outliers are removed only when more than 20 strong beats back the median; then a beat 30 ms
    // or more away from it is dropped.
    if (strong > 20) {
        const double m = _median(select(off, ok, 0, off.size()));
        for (std::size_t k = 0; k < ok.size(); ++k)
            if (ok[k] && !(std::fabs(off[k] - m) < 0.03)) ok[k] = false;
    }
    return ok;
}

// Smooths the offsets over neighbouring usable beats and returns a value for each beat, including
// those without a measurement.
std::vector<double> _running_median(const std::vector<double>& values, const std::vector<bool>& ok,
                                    int half, int min_pts) {
    const auto n = static_cast<std::int64_t>(values.size());
    std::vector<std::int64_t> idx;
    for (std::int64_t k = 0; k < n; ++k)
        if (ok[static_cast<std::size_t>(k)]) idx.push_back(k);
    std::vector<double> out(values.size(), 0.0);
    // Too few usable beats in total means no correction at all.
    if (static_cast<std::int64_t>(idx.size()) < min_pts) return out;

    std::vector<std::int64_t> defined;
    std::vector<double> window;
    for (std::int64_t k = 0; k < n; ++k) {
        // idx is ascending, so two binary searches find the usable beats in [k - half, k + half):
        // with half 24, from k - 24 to k + 23.
        const auto lo = std::lower_bound(idx.begin(), idx.end(), k - half);
        const auto hi = std::lower_bound(idx.begin(), idx.end(), k + half);
        if (hi - lo < min_pts) continue;
        window.clear();
        for (auto it = lo; it != hi; ++it) window.push_back(values[static_cast<std::size_t>(*it)]);
        out[static_cast<std::size_t>(k)] = _median(window);
        defined.push_back(k);
    }
    if (defined.empty()) return std::vector<double>(values.size(), 0.0);

    // Fill the gaps linearly between defined neighbours, holding the ends.
    std::size_t next = 0;
    // next only moves forward and stays on the first defined beat at or after k. Only undefined
    // slots are written, so the neighbours read here keep their medians.
    for (std::int64_t k = 0; k < n; ++k) {
        while (next < defined.size() && defined[next] < k) ++next;
        if (next < defined.size() && defined[next] == k) continue;
        auto& slot = out[static_cast<std::size_t>(k)];
        if (next == 0) {
            slot = out[static_cast<std::size_t>(defined.front())];
        } else if (next == defined.size()) {
            slot = out[static_cast<std::size_t>(defined.back())];
        } else {
            const std::int64_t x0 = defined[next - 1], x1 = defined[next];
            const double y0 = out[static_cast<std::size_t>(x0)], y1 = out[static_cast<std::size_t>(x1)];
            // Between beat 10 with 2 ms and beat 14 with 6 ms, beat 11 gets 3 ms.
            slot = y0 + (y1 - y0) * static_cast<double>(k - x0) / static_cast<double>(x1 - x0);
        }
    }
    return out;
}

// Returns one shift per beat towards the steepest rise of the waveform nearby. Signals under one
// second, or too few clear hits, give zeros.
std::vector<double> _waveform_offsets(const Signal& y, const std::vector<double>& beat_times,
                                      double period) {
    const auto n = static_cast<std::int64_t>(y.size());
    const std::size_t beats = beat_times.size();
    std::vector<double> zeros(beats, 0.0);
    if (n < RATE || beats < 8) return zeros;

    const std::int64_t smooth = std::max<std::int64_t>(2, static_cast<std::int64_t>(0.003 * RATE));
    // The running sum of |y| (csum[m] = |y[0]| + ... + |y[m - 1]|) is needed
    // only inside the search windows. It is kept at every STRIDE-th sample
    // and walked on from the mark below a window, which adds the same values
    // in the same order as one pass over the whole signal, without holding a
    // sum for every sample of a long file.
    constexpr std::int64_t STRIDE = 4096;
    auto magnitude = [&](std::int64_t i) { return std::fabs(static_cast<double>(y[static_cast<std::size_t>(i)])); };
    // marks[m] holds the sum of the first m * STRIDE samples; entry 0 stays 0 for windows near the
    // start.
    std::vector<double> marks(static_cast<std::size_t>(n / STRIDE) + 1, 0.0);
    double running = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        running += magnitude(i);
        if ((i + 1) % STRIDE == 0) marks[static_cast<std::size_t>((i + 1) / STRIDE)] = running;
    }
    std::int64_t window_start = 0;
    std::vector<double> window;  // csum[window_start] ...
    auto load_sums = [&](std::int64_t from, std::int64_t to) {
        // For from = 10000 this starts at mark 2, which is sample 8192, and adds the 1808 samples
        // in between.
        double sum = marks[static_cast<std::size_t>(from / STRIDE)];
        for (std::int64_t i = from / STRIDE * STRIDE; i < from; ++i) sum += magnitude(i);
        window_start = from;
        window.assign(1, sum);
        for (std::int64_t i = from; i < to; ++i) window.push_back(sum += magnitude(i));
    };
    // m must lie in the range loaded last, so load_sums has to run before rise or env is called
    // for a beat.
    auto csum = [&](std::int64_t m) { return window[static_cast<std::size_t>(m - window_start)]; };
    const std::int64_t n_env = n - smooth + 1;
    // The 3 ms envelope and its rise, evaluated only inside the search
    // windows: env[i] = (csum[i + smooth] - csum[i]) / smooth, rise[0] = 0.
    auto env = [&](std::int64_t i) { return (csum(i + smooth) - csum(i)) / static_cast<double>(smooth); };
    auto rise = [&](std::int64_t i) { return i == 0 ? 0.0 : env(i) - env(i - 1); };

    // Less than half a beat, so a search does not reach the middle between two beats, and at most
    // 120 ms. At 120 BPM the cap applies, as 0.42 * 0.5 s is 210 ms; at 240 BPM the reach is 105
    // ms.
    const auto win = static_cast<std::int64_t>(std::min(0.42 * period, 0.12) * RATE);
    std::vector<double> offs(beats, 0.0), strength(beats, 0.0);
    for (std::size_t k = 0; k < beats; ++k) {
        const double t = beat_times[k];
        const auto centre = static_cast<std::int64_t>(t * RATE);
        const std::int64_t a = std::max<std::int64_t>(1, centre - win);
        const std::int64_t b = std::min(n_env, centre + win);
        if (b - a < 8) {
            if (t < 0.0) continue;  // before the signal: skip, keep measuring
            break;
        }
        // rise(a) needs the sum at a - 1 and rise(b - 1) the one at b - 1 + smooth. As b is at
        // most n_env, that last index does not pass n.
        load_sums(a - 1, b - 1 + smooth);
        std::int64_t j = a;
        double top = rise(a);
        for (std::int64_t i = a + 1; i < b; ++i) {
            const double r = rise(i);
            // The strict comparison keeps the earliest of equal rises.
            if (r > top) {
                top = r;
                j = i;
            }
        }
        offs[k] = static_cast<double>(j) / RATE - t;
        strength[k] = top;
    }

    std::vector<double> positive;
    for (double s : strength)
        if (s > 0.0) positive.push_back(s);
    if (positive.empty()) return zeros;
    // The limit comes from the track's own hits, so beats with a weak rise drop out whatever the
    // level of the recording.
    const double p = _percentile(positive, 40.0);
    std::vector<bool> strong(beats);
    std::size_t count = 0;
    for (std::size_t k = 0; k < beats; ++k) {
        strong[k] = strength[k] > p;
        if (strong[k]) ++count;
    }
    if (count < 8) return zeros;
    const double c = _median(select(offs, strong, 0, beats));
    // Half a beat, but at most 125 ms; strong beats further from the median are taken for other
    // hits.
    const double limit = 0.5 * std::min(period, 0.25);
    count = 0;
    for (std::size_t k = 0; k < beats; ++k) {
        if (strong[k] && !(std::fabs(offs[k] - c) < limit)) strong[k] = false;
        if (strong[k]) ++count;
    }
    // Too few beats agree for a local curve, so the whole grid moves by the one median.
    if (count < 8) return std::vector<double>(beats, c);
    return _running_median(offs, strong, 24, 5);
}

json GridQuality::to_json() const {
    auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    json q = json::object();
    q["head_ms"] = opt(head_ms);
    q["mid_ms"] = opt(mid_ms);
    q["tail_ms"] = opt(tail_ms);
    q["residual_ms"] = residual_ms;
    q["drift_ms"] = drift_ms;
    q["beats_measured"] = beats_measured;
    // The absolute figures are left out when no waveform was measured, while an unmeasured zone is
    // written as null.
    if (absolute_shift_ms) q["absolute_shift_ms"] = *absolute_shift_ms;
    if (absolute_spread_ms) q["absolute_spread_ms"] = *absolute_spread_ms;
    return q;
}

GridLock _lock_grid(const OnsetEnvelope& onset_kick, double bpm, double t0, double duration,
                    const Signal* y) {
    double period = 60.0 / bpm;
    // Stops two beats before the end and keeps at least four, even for a very short signal.
    const int n_beats = std::max<int>(4, static_cast<int>((duration - t0) / period) - 2);
    const auto nb = static_cast<std::size_t>(n_beats);

    Offsets m = _offsets(onset_kick, t0, period, n_beats);
    std::vector<bool> ok = _usable(m.off, m.strength);

    const std::size_t head = std::min<std::size_t>(256, nb);
    const std::size_t tail_from = nb > 256 ? nb - 256 : 0;
    const std::vector<double> head_off = select(m.off, ok, 0, head);
    const std::vector<double> tail_off = select(m.off, ok, tail_from, nb);
    const double bias_h = head_off.size() > 8 ? _median(head_off) : 0.0;
    // Without enough beats in the tail the head's bias is used again, which makes the slope 0 and
    // leaves the tempo alone.
    const double bias_t = tail_off.size() > 8 ? _median(tail_off) : bias_h;
    const double k_h = static_cast<double>(head / 2);
    // k_h and k_t are the middle beats of the two zones. With 1000 beats they are 128 and 872, so
    // the slope is spread over 744 beats. Up to 256 beats both zones are the whole track and the
    // slope is 0.
    const double k_t = static_cast<double>(nb - std::min<std::size_t>(256, nb) / 2);
    const double slope = (bias_t - bias_h) / std::max(1.0, k_t - k_h);
    // The period changes only if the drift adds up to more than 4 ms over the track.
    if (std::fabs(slope) * n_beats > 0.004) {
        period += slope;
        bpm = 60.0 / period;
    }
    // bias_h belongs to beat k_h, so the line is carried back to beat 0: 10 ms with a slope of
    // 0.01 ms per beat and k_h 128 gives 8.72 ms.
    t0 = t0 + bias_h - slope * k_h;

    // The old offsets refer to the old grid, so they are measured again before the local
    // correction.
    m = _offsets(onset_kick, t0, period, n_beats);
    ok = _usable(m.off, m.strength);
    std::vector<double> local = _running_median(m.off, ok, 24, 5);
    std::vector<double> residual = residuals(m, ok, local);
    int step = MARKER_EVERY;
    // A loose fit means the timing moves faster than the wide median follows. A narrower window
    // tracks it, and the markers are set twice as densely to carry the extra detail.
    if (_median(residual) > LOOSE_RESIDUAL) {
        local = _running_median(m.off, ok, 10, 4);
        residual = residuals(m, ok, local);
        step = MARKER_EVERY / 2;
    }

    GridLock out;
    GridQuality& q = out.quality;
    // The zone figures describe the straight grid, before the local correction is added.
    q.head_ms = zone_ms(m, ok, 0, head);
    const std::size_t mid_from = nb / 2 > 128 ? nb / 2 - 128 : 0;
    q.mid_ms = zone_ms(m, ok, mid_from, std::min(nb, nb / 2 + 128));
    q.tail_ms = zone_ms(m, ok, tail_from, nb);
    q.residual_ms = round_to(_median(residual) * 1000.0, 1);
    std::vector<double> abs_local(local);
    for (double& v : abs_local) v = std::fabs(v);
    q.drift_ms = round_to(_percentile(abs_local, 95.0) * 1000.0, 1);
    q.beats_measured = static_cast<int>(std::count(ok.begin(), ok.end(), true));

    out.beat_times.resize(nb);
    for (std::size_t k = 0; k < nb; ++k)
        out.beat_times[k] = t0 + static_cast<double>(k) * period + local[k];
    if (y) {
        // Searches around the locally corrected beats, so this must follow the loop above.
        const std::vector<double> shift = _waveform_offsets(*y, out.beat_times, period);
        for (std::size_t k = 0; k < nb; ++k) out.beat_times[k] += shift[k];
        const double centre = _median(shift);
        std::vector<double> spread(shift);
        for (double& v : spread) v = std::fabs(v - centre);
        q.absolute_shift_ms = round_to(centre * 1000.0, 1);
        q.absolute_spread_ms = round_to(_percentile(spread, 90.0) * 1000.0, 1);
    }
    // The tempo of the straight grid. The beat times also carry the local and waveform shifts and
    // are therefore not evenly spaced.
    out.bpm = bpm;
    out.step = step;
    return out;
}

}  // namespace kestrelune::beatgrid
