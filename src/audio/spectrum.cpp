// Long-term band spectrum of the mono mix and the stereo image of a file.
#include <algorithm>
#include <cmath>

#include "audio/analyze.hpp"
#include "common/fft.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace {

// Segments overlap by half, so MAX_SEGMENTS limits the spectrum to the first 8192 + 399 * 4096 =
// 1642496 samples, about 37 s at 44100 Hz. Anything later in the file does not affect the result.
constexpr std::size_t SEGMENT = 8192;
constexpr std::size_t MAX_SEGMENTS = 400;

// Below SEGMENT the length is half the largest power of two that fits in n, and at least 256: 5000
// samples give k = 12 and a length of 2048. For n under 256 the result is longer than the input,
// which the caller has to check.
std::size_t segment_length(std::size_t n) {
    if (n >= SEGMENT) return SEGMENT;
    const int k = static_cast<int>(std::floor(std::log2(double(std::max<std::size_t>(n, 257)))));
    return std::max<std::size_t>(256, std::size_t(1) << (k - 1));
}

// Mean of the first two channels (or the one channel), only as far as it is read.
template <class T>
std::vector<double> mono_prefix(const std::vector<WideChannel<T>>& channels, std::size_t len) {
    // len must not exceed the shorter channel, since the loops read without a bounds check;
    // spectrum_of derives it from whole segments that fit.
    std::vector<double> m(len);
    if (channels.size() == 1) {
        for (std::size_t i = 0; i < len; ++i) m[i] = channels[0][i];
        return m;
    }
    for (std::size_t i = 0; i < len; ++i) m[i] = (channels[0][i] + channels[1][i]) / 2.0;
    return m;
}

// The ratio is floored at 1e-12, so an empty band reads -120 dB instead of minus infinity; half of
// the total reads -3.0.
double db_rel(double e, double total) { return round_to(10.0 * std::log10(std::max(e / total, 1e-12)), 1); }

const char* const MONO_OK = "mono-kompatibel";
const char* const VERY_WIDE = "sehr breit — Mono-Kompatibilität prüfen";
const char* const PHASE_PROBLEMS = "Phasenprobleme — Mono-Summe löscht Signalanteile aus";

template <class T>
json spectrum_of(const std::vector<WideChannel<T>>& channels, int rate) {
    // Needs at least one channel, because channels[0] is read before any check.
    std::size_t n = channels[0].size();
    if (channels.size() >= 2) n = std::min(n, channels[1].size());
    const std::size_t N = segment_length(n);
    const std::size_t hop = N / 2;
    // The n < N test comes first because n - N is unsigned and would wrap. For n = 20000, N is
    // 8192 and hop 4096, which gives 11808 / 4096 + 1 = 3 segments; the samples after 16384 are
    // left out.
    const std::size_t segments = n < N ? 0 : std::min(MAX_SEGMENTS, (n - N) / hop + 1);
    if (segments == 0 || rate <= 0) {
        json out = json::object();
        out["available"] = false;
        out["note"] = "file too short for spectrum";
        return out;
    }
    const std::vector<double> mono = mono_prefix(channels, N + (segments - 1) * hop);
    const RealFft& fft = RealFft::for_size(N);
    const std::vector<double> window = hann_symmetric(N);
    const std::size_t bins = N / 2 + 1;
    // Fixed runs of segments, each with its own accumulator, added in order:
    // the result does not depend on how the threads were scheduled.
    constexpr std::size_t RUN = 50;
    // Rounds up, so 120 segments make three runs of 50, 50 and 20.
    const std::size_t runs = (segments + RUN - 1) / RUN;
    std::vector<std::vector<double>> partial(runs, std::vector<double>(bins, 0.0));
    parallel_for(runs, [&](std::size_t r) {
        // Scratch buffers belong to one run and acc is that run's own slot, so parallel runs never
        // write to the same memory here.
        std::vector<double> frame(N);
        std::vector<std::complex<double>> X(bins);
        std::vector<double>& acc = partial[r];
        for (std::size_t s = r * RUN; s < std::min(segments, (r + 1) * RUN); ++s) {
            const double* x = mono.data() + s * hop;
            for (std::size_t j = 0; j < N; ++j) frame[j] = x[j] * window[j];
            fft.forward(frame.data(), X.data());
            for (std::size_t k = 0; k < bins; ++k) acc[k] += X[k].real() * X[k].real() + X[k].imag() * X[k].imag();
        }
    });
    std::vector<double> acc(bins, 0.0);
    for (const auto& p : partial)
        for (std::size_t k = 0; k < bins; ++k) acc[k] += p[k];
    // Bin spacing in Hz, rate / N: about 5.38 Hz at 44100 Hz with N = 8192.
    const double delta = 1.0 / (double(N) * (1.0 / rate));
    std::vector<double> P(bins), f(bins);
    double total = 0.0, weighted = 0.0, low = 0.0, high = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        P[k] = acc[k] / double(segments);
        f[k] = double(k) * delta;
        total += P[k];
        weighted += f[k] * P[k];
        if (f[k] >= 20.0 && f[k] < 250.0) low += P[k];
        if (f[k] >= 2000.0 && f[k] < 20000.0) high += P[k];
    }
    // Keeps the true sum for the rolloff search. In silence its threshold is then 0 and the search
    // stops at bin 0; with the substitute total below it would run to the last bin.
    const double running_end = total;
    // Lets the divisions by total work for silence: every band gets the -120 dB floor and the
    // centroid is 0.
    if (total == 0.0) total = 1e-15;

    json bands = json::object();
    for (const Band& b : BANDS) {
        double e = 0.0;
        for (std::size_t k = 0; k < bins; ++k)
            if (f[k] >= b.low_hz && f[k] < b.high_hz) e += P[k];
        bands[b.name] = db_rel(e, total);
    }
    // Finds the first bin where the cumulative power reaches 85 percent. Powers 6, 3, 1 have the
    // threshold 8.5 and the sums 6, 9, so bin 1 is taken.
    std::size_t roll = 0;
    for (double c = 0.0; roll < bins; ++roll) {
        c += P[roll];
        if (c >= 0.85 * running_end) break;
    }
    json out = json::object();
    out["available"] = true;
    out["band_energy_db_rel"] = std::move(bands);
    out["centroid_hz"] = round_to(weighted / total, 1);
    // roll equals bins when the threshold is never met, as with NaN power, so the index is
    // clamped.
    out["rolloff85_hz"] = round_to(f[std::min(roll, bins - 1)], 1);
    // Positive when the lows outweigh the highs: a hundredfold power ratio gives 20 dB. Both
    // floors are equal, so silence gives 0.
    out["low_vs_high_tilt_db"] = round_to(10.0 * std::log10(std::max(low, 1e-15) / std::max(high, 1e-15)), 1);
    return out;
}

}  // namespace

json spectrum(const Channels& channels, int rate) { return spectrum_of(wide_channels(channels), rate); }
json spectrum(const FloatChannels& channels, int rate) { return spectrum_of(wide_channels(channels), rate); }
void StereoMeter::take(const WideChannel<float>& left, const WideChannel<float>& right, std::size_t from,
                       std::size_t to) {
    run(left, right, from, to);
}
void StereoMeter::take(const WideChannel<double>& left, const WideChannel<double>& right, std::size_t from,
                       std::size_t to) {
    run(left, right, from, to);
}

template <class T>
void StereoMeter::run(const WideChannel<T>& L, const WideChannel<T>& R, std::size_t from, std::size_t to) {
    // Sums continue from earlier calls, so a file may arrive in pieces, but each sample must be
    // passed exactly once. Locals are written back after the loop.
    double sl = sl_, sr = sr_, smm = smm_, sss = sss_;
    for (std::size_t i = from; i < to; ++i) {
        const double m = (L[i] + R[i]) / 2.0, s = (L[i] - R[i]) / 2.0;
        sl += L[i];
        sr += R[i];
        smm += m * m;
        sss += s * s;
    }
    sl_ = sl, sr_ = sr, smm_ = smm, sss_ = sss;
}

json StereoMeter::finish(const Channels& channels) const { return finish_of(wide_channels(channels)); }
json StereoMeter::finish(const FloatChannels& channels) const { return finish_of(wide_channels(channels)); }

// Second pass over the samples: the covariance needs the channel means, which are known only after
// take has covered the first n samples of both channels, n being the shorter length.
template <class T>
json StereoMeter::finish_of(const std::vector<WideChannel<T>>& channels) const {
    json out = json::object();
    if (channels.size() < 2) {
        out["channels"] = 1;
        out["note"] = "mono file — no stereo analysis";
        return out;
    }
    const auto& L = channels[0];
    const auto& R = channels[1];
    const std::size_t n = std::min(L.size(), R.size());
    // These defaults stand for empty input. A correlation of 1 also remains when either channel is
    // constant or silent, as the denominator is then 0.
    double width = 0.0, corr = 1.0;
    if (n > 0) {
        const double ml = sl_ / double(n), mr = sr_ / double(n);
        double cov = 0, vl = 0, vr = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double dl = L[i] - ml, dr = R[i] - mr;
            cov += dl * dr;
            vl += dl * dl;
            vr += dr * dr;
        }
        const double denom = std::sqrt(vl / double(n)) * std::sqrt(vr / double(n));
        if (denom > 1e-12) corr = (cov / double(n)) / denom;
        // Width is side RMS over mid RMS: identical channels give 0, and one silent channel gives
        // 1 because mid and side are then equally strong.
        const double mid_rms = std::sqrt(smm_ / double(n)), side_rms = std::sqrt(sss_ / double(n));
        if (mid_rms > 1e-9) width = side_rms / mid_rms;
    }
    // Chosen from the unrounded correlation; exactly 0.5 still counts as MONO_OK.
    const char* verdict = corr < 0.0 ? PHASE_PROBLEMS : corr < 0.5 ? VERY_WIDE : MONO_OK;
    out["channels"] = 2;
    out["width_side_to_mid"] = round_to(width, 3);
    // Rounding errors can push the quotient slightly past 1, hence the clamp.
    out["lr_correlation"] = round_to(std::clamp(corr, -1.0, 1.0), 3);
    out["mono_compatibility"] = verdict;
    return out;
}

namespace {

// The first pass over the shorter of the first two channels, then the rest.
template <class C>
json stereo_whole(const C& channels) {
    StereoMeter meter;
    // With fewer than two channels there is nothing to accumulate, and finish returns its mono
    // note without using the sums.
    if (channels.size() >= 2) {
        const auto views = wide_channels(channels);
        meter.take(views[0], views[1], 0, std::min(views[0].size(), views[1].size()));
    }
    return meter.finish(channels);
}

}  // namespace

json stereo(const Channels& channels) { return stereo_whole(channels); }
json stereo(const FloatChannels& channels) { return stereo_whole(channels); }

}  // namespace kestrelune::audio
