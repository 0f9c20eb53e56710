// Onset features: the mono 16 kHz signal, band energies and onset strengths,
// and the median/percentile conventions every stage shares.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <thread>

#include "audio/analyze.hpp"
#include "audio/beatgrid.hpp"
#include "common/errors.hpp"
#include "common/fft.hpp"

namespace kestrelune::beatgrid {

double _median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const std::size_t m = v.size();
    const std::size_t mid = m / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    const double upper = v[mid];
    if (m % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) / 2.0;
}

double _percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double h = p / 100.0 * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(h));
    if (lo + 1 >= v.size()) return v.back();
    const double t = h - static_cast<double>(lo);
    const double a = v[lo];
    const double b = v[lo + 1];
    // Interpolate from the nearer end, so that t = 1 would give b exactly.
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

void _need_numeric_library() {
    // The FFT and array routines are linked into every build; nothing to refuse.
}

MonoSignal _mono_from(const std::vector<std::vector<double>>& channels, int rate) {
    if (rate <= 0) throw AudioError("invalid sample rate " + std::to_string(rate));
    // The mix is formed sample by sample as it is read, so no mixed copy of
    // the whole file is held.
    std::size_t len = 0;
    if (channels.size() == 1) len = channels[0].size();
    if (channels.size() >= 2) len = std::min(channels[0].size(), channels[1].size());
    auto sample = [&](std::size_t i) {
        return channels.size() == 1 ? channels[0][i] : (channels[0][i] + channels[1][i]) * 0.5;
    };
    MonoSignal out;
    if (rate == RATE) {
        out.y.resize(len);
        for (std::size_t i = 0; i < len; ++i) out.y[i] = static_cast<float>(sample(i));
    } else {
        const double step = static_cast<double>(rate) / RATE;
        const auto n_out = static_cast<std::size_t>(static_cast<double>(len) / step);
        const auto width = std::max<std::size_t>(1, static_cast<std::size_t>(step));
        out.y.resize(n_out);
        // Box j averages samples start_j .. hi_j - 1 as the difference of the
        // running sum at both ends. Boxes never overlap and move forward, so
        // one cursor walks the running sum.
        std::size_t cursor = 0;
        double running = 0.0;
        auto sum_to = [&](std::size_t m) {
            for (; cursor < m; ++cursor) running += sample(cursor);
            return running;
        };
        for (std::size_t j = 0; j < n_out; ++j) {
            const auto start = static_cast<std::size_t>(static_cast<double>(j) * step);
            if (width > 1) {
                const std::size_t hi = std::min(start + width, len);
                const double lo_sum = sum_to(start);
                const double hi_sum = sum_to(hi);
                out.y[j] = static_cast<float>((hi_sum - lo_sum) / static_cast<double>(std::max<std::size_t>(1, hi - start)));
            } else {
                out.y[j] = static_cast<float>(sample(std::min(start, len - 1)));
            }
        }
    }
    out.duration = static_cast<double>(out.y.size()) / RATE;
    return out;
}

MonoSignal _mono(const std::string& path) {
    const audio::DecodedAudio decoded = audio::decode(path);
    return _mono_from(decoded.channels, decoded.sample_rate);
}

// A bin belongs to a band when lo <= k * RATE / NFFT < hi.
std::array<std::pair<int, int>, N_BANDS> _band_bins() {
    std::array<std::pair<int, int>, N_BANDS> bins{};
    const double bin_hz = static_cast<double>(RATE) / NFFT;
    for (int b = 0; b < N_BANDS; ++b) {
        int first = -1, last = -1;
        for (int k = 0; k <= NFFT / 2; ++k) {
            const double f = k * bin_hz;
            if (f >= BANDS[b].lo && f < BANDS[b].hi) {
                if (first < 0) first = k;
                last = k;
            }
        }
        bins[b] = {first, last + 1};
    }
    return bins;
}

Spectral _spectral(const Signal& y) {
    const auto len = static_cast<std::int64_t>(y.size());
    // Floor division: a signal shorter than one frame gives a count below 1.
    const std::int64_t diff = len - NFFT;
    const std::int64_t n = 1 + (diff >= 0 ? diff / HOP : -((-diff + HOP - 1) / HOP));
    if (n < 32) throw AudioError("file too short for beat analysis");

    std::vector<float> window(NFFT);
    const auto hann = hann_symmetric(NFFT);
    for (int k = 0; k < NFFT; ++k) window[k] = static_cast<float>(hann[k]);
    const auto bins = _band_bins();
    const RealFft& fft = RealFft::for_size(NFFT);

    Spectral out;
    out.energy.resize(static_cast<std::size_t>(n));
    // Frames are independent: long signals are cut into a few stretches that
    // are transformed side by side.
    auto transform = [&](std::int64_t from, std::int64_t to) {
        RealFft::Buffers buf(NFFT);
        double* frame = buf.in();
        const std::complex<double>* spectrum = buf.out();
        for (std::int64_t i = from; i < to; ++i) {
            const float* src = y.data() + i * HOP;
            for (int k = 0; k < NFFT; ++k) frame[k] = static_cast<double>(src[k] * window[k]);
            fft.forward(buf);
            BandRow& row = out.energy[static_cast<std::size_t>(i)];
            for (int b = 0; b < N_BANDS; ++b) {
                double sum = 0.0;
                for (int k = bins[b].first; k < bins[b].second; ++k) {
                    const double re = spectrum[k].real(), im = spectrum[k].imag();
                    sum += static_cast<float>(std::sqrt(re * re + im * im));
                }
                row[b] = static_cast<float>(sum);
            }
        }
    };
    const std::int64_t parts = std::clamp<std::int64_t>(
        std::min<std::int64_t>(std::thread::hardware_concurrency(), 4), 1, std::max<std::int64_t>(1, n / 4096));
    std::vector<std::thread> helpers;
    for (std::int64_t p = 1; p < parts; ++p) helpers.emplace_back(transform, n * p / parts, n * (p + 1) / parts);
    transform(0, n / parts);
    for (auto& t : helpers) t.join();

    out.onset.assign(static_cast<std::size_t>(n), BandRow{});
    std::vector<float> d(static_cast<std::size_t>(n));
    for (int b = 0; b < N_BANDS; ++b) {
        d[0] = 0.0f;
        float prev = std::log(1.0f + out.energy[0][b]);
        for (std::int64_t i = 1; i < n; ++i) {
            const float cur = std::log(1.0f + out.energy[static_cast<std::size_t>(i)][b]);
            d[static_cast<std::size_t>(i)] = std::max(0.0f, cur - prev);
            prev = cur;
        }
        double mean = 0.0;
        for (float v : d) mean += v;
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (float v : d) var += (v - mean) * (v - mean);
        const double sigma = std::sqrt(var / static_cast<double>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            const auto r = static_cast<std::size_t>(i);
            out.onset[r][b] = static_cast<float>(d[r] / (sigma + 1e-9));
        }
    }
    return out;
}

OnsetEnvelope onset_column(const OnsetMatrix& onset, int band) {
    OnsetEnvelope env(onset.size());
    for (std::size_t i = 0; i < onset.size(); ++i) env[i] = onset[i][band];
    return env;
}

}  // namespace kestrelune::beatgrid
