// Integrated loudness (K-weighting and gated 400 ms blocks) and the plain
// sample levels of a decoded file.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/analyze.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace {

constexpr double SHELF_F0 = 1681.974450955533;
constexpr double SHELF_GAIN_DB = 3.999843853973347;
constexpr double SHELF_Q = 0.7071752369554196;
constexpr double SHELF_VB_EXP = 0.4996667741545416;
constexpr double HIGHPASS_F0 = 38.13547087602444;
constexpr double HIGHPASS_Q = 0.5003270373238773;

constexpr double ABSOLUTE_GATE = -70.0;
constexpr double BLOCK_OFFSET = -0.691;

// Compensated sum (Neumaier) of values added one at a time.
class NeumaierSum {
public:
    void add(double v) {
        const double t = s_ + v;
        if (std::abs(s_) >= std::abs(v))
            c_ += (s_ - t) + v;
        else
            c_ += (v - t) + s_;
        s_ = t;
    }
    double value() const { return c_ != 0.0 && std::isfinite(c_) ? s_ + c_ : s_; }

private:
    double s_ = 0.0;
    double c_ = 0.0;
};

// One block's mean square per channel comes from the sums of squares of the
// stretches between consecutive block edges, so the K-weighted signal is
// filtered sample by sample and never held whole.
struct BlockLayout {
    std::size_t block = 0, hop = 0, count = 0;
    std::vector<std::size_t> edges;       // sorted, unique; pieces lie between them
    std::vector<std::size_t> first, end;  // piece range [first, end) of each block
};

BlockLayout layout_blocks(std::size_t n, std::size_t block, std::size_t hop) {
    BlockLayout b{block, hop, (n - block) / hop + 1, {}, {}, {}};
    b.edges.reserve(2 * b.count);
    for (std::size_t k = 0; k < b.count; ++k) {
        b.edges.push_back(k * hop);
        b.edges.push_back(k * hop + block);
    }
    std::sort(b.edges.begin(), b.edges.end());
    b.edges.erase(std::unique(b.edges.begin(), b.edges.end()), b.edges.end());
    for (std::size_t k = 0; k < b.count; ++k) {
        auto at = [&](std::size_t pos) {
            return std::size_t(std::lower_bound(b.edges.begin(), b.edges.end(), pos) - b.edges.begin());
        };
        b.first.push_back(at(k * hop));
        b.end.push_back(at(k * hop + block));
    }
    return b;
}

// K-weights one channel up to the last block's end and returns the sum of
// squares of every piece between consecutive edges.
template <class T>
std::vector<double> piece_energies(const WideChannel<T>& x, const KWeighting& k,
                                   const std::vector<std::size_t>& edges) {
    std::vector<double> pieces(edges.size() - 1, 0.0);
    const Biquad& s = k.shelf;
    const Biquad& h = k.highpass;
    double sx1 = 0, sx2 = 0, sy1 = 0, sy2 = 0;  // stage-1 state
    double hy1 = 0, hy2 = 0;                    // stage-2 state (its input is stage 1's output)
    for (std::size_t p = 0; p + 1 < edges.size(); ++p) {
        double acc = 0.0;
        for (std::size_t i = edges[p]; i < edges[p + 1]; ++i) {
            const double xi = x[i];
            const double y = (((s.b0 * xi + s.b1 * sx1) + s.b2 * sx2) - s.a1 * sy1) - s.a2 * sy2;
            sx2 = sx1;
            sx1 = xi;
            // Stage 2: b = (1, -2, 1); its inputs are the last stage-1 outputs.
            const double z = (((h.b0 * y + h.b1 * sy1) + h.b2 * sy2) - h.a1 * hy1) - h.a2 * hy2;
            sy2 = sy1;
            sy1 = y;
            hy2 = hy1;
            hy1 = z;
            acc += z * z;
        }
        pieces[p] = acc;
    }
    return pieces;
}

json unmeasured(const char* why) {
    json out = json::object();
    out["integrated_lufs_approx"] = nullptr;
    out["note"] = why;
    return out;
}

json db_or_null(double linear) {
    if (linear > 1e-9) return round_to(20.0 * std::log10(linear), 2);
    return nullptr;
}

}  // namespace

KWeighting k_weighting_coeffs(int rate) {
    const double pi = std::numbers::pi;
    KWeighting k{};
    {
        const double K = std::tan((pi * SHELF_F0) / rate);
        const double Vh = std::pow(10.0, SHELF_GAIN_DB / 20.0);
        const double Vb = std::pow(Vh, SHELF_VB_EXP);
        const double a0 = (1.0 + K / SHELF_Q) + K * K;
        k.shelf.b0 = ((Vh + (Vb * K) / SHELF_Q) + K * K) / a0;
        k.shelf.b1 = (2.0 * (K * K - Vh)) / a0;
        k.shelf.b2 = ((Vh - (Vb * K) / SHELF_Q) + K * K) / a0;
        k.shelf.a1 = (2.0 * (K * K - 1.0)) / a0;
        k.shelf.a2 = ((1.0 - K / SHELF_Q) + K * K) / a0;
    }
    {
        const double K = std::tan((pi * HIGHPASS_F0) / rate);
        const double a0 = (1.0 + K / HIGHPASS_Q) + K * K;
        k.highpass.b0 = 1.0;
        k.highpass.b1 = -2.0;
        k.highpass.b2 = 1.0;
        k.highpass.a1 = (2.0 * (K * K - 1.0)) / a0;
        k.highpass.a2 = ((1.0 - K / HIGHPASS_Q) + K * K) / a0;
    }
    return k;
}

std::vector<double> biquad(const std::vector<double>& x, const Biquad& f) {
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i];
        const double yi = (((f.b0 * xi + f.b1 * x1) + f.b2 * x2) - f.a1 * y1) - f.a2 * y2;
        y[i] = yi;
        x2 = x1;
        x1 = xi;
        y2 = y1;
        y1 = yi;
    }
    return y;
}

namespace {

template <class T>
json loudness_of(const std::vector<WideChannel<T>>& channels, int rate) {
    const KWeighting k = k_weighting_coeffs(rate);
    const auto block = static_cast<std::size_t>(2.0 * rate / 5.0);
    const auto hop = static_cast<std::size_t>(rate / 10.0);
    std::size_t n = channels.empty() ? 0 : channels[0].size();
    for (const auto& c : channels) n = std::min(n, c.size());
    if (channels.empty() || n < block || block == 0 || hop == 0)
        return unmeasured("file shorter than one 400ms gating block");

    const BlockLayout layout = layout_blocks(n, block, hop);
    // Channels are filtered side by side; they are summed in their order.
    std::vector<std::vector<double>> pieces(channels.size());
    parallel_for(channels.size(), [&](std::size_t c) { pieces[c] = piece_energies(channels[c], k, layout.edges); });
    std::vector<double> ms(layout.count, 0.0);
    for (const auto& channel_pieces : pieces) {
        for (std::size_t b = 0; b < layout.count; ++b) {
            double sum = 0.0;
            for (std::size_t p = layout.first[b]; p < layout.end[b]; ++p) sum += channel_pieces[p];
            ms[b] += sum / double(block);
        }
    }

    std::vector<double> gated;
    for (double m : ms) {
        const double l = BLOCK_OFFSET + 10.0 * std::log10(std::max(m, 1e-15));
        if (l > ABSOLUTE_GATE) gated.push_back(l);
    }
    if (gated.empty()) return unmeasured("signal below -70 LUFS");

    auto mean_energy = [](const std::vector<double>& ls) {
        NeumaierSum s;
        for (double l : ls) s.add(std::pow(10.0, l / 10.0));
        return s.value() / double(ls.size());
    };
    const double threshold = 10.0 * std::log10(mean_energy(gated)) - 10.0;
    std::vector<double> kept;
    for (double l : gated)
        if (l > threshold) kept.push_back(l);
    if (kept.empty()) kept = gated;  // only non-finite samples get here

    json out = json::object();
    out["integrated_lufs_approx"] = round_to(10.0 * std::log10(mean_energy(kept)), 2);
    return out;
}

template <class T>
json basic_levels_of(const std::vector<WideChannel<T>>& channels) {
    double peak = 0.0, sum_sq = 0.0;
    std::size_t count = 0;
    for (const auto& c : channels) {
        // Four running sums keep the loop fast and the error small.
        double acc[4] = {0, 0, 0, 0};
        double pk[4] = {0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + 4 <= c.size(); i += 4)
            for (int j = 0; j < 4; ++j) {
                acc[j] += c[i + j] * c[i + j];
                pk[j] = std::max(pk[j], std::abs(c[i + j]));
            }
        for (; i < c.size(); ++i) {
            acc[0] += c[i] * c[i];
            pk[0] = std::max(pk[0], std::abs(c[i]));
        }
        sum_sq += (acc[0] + acc[1]) + (acc[2] + acc[3]);
        peak = std::max({peak, pk[0], pk[1], pk[2], pk[3]});
        count += c.size();
    }
    const double rms = count ? std::sqrt(sum_sq / double(count)) : 0.0;
    json out = json::object();
    out["sample_peak_dbfs"] = db_or_null(peak);
    out["rms_dbfs"] = db_or_null(rms);
    if (out["sample_peak_dbfs"].is_number() && out["rms_dbfs"].is_number())
        out["crest_factor_db"] = round_to(out["sample_peak_dbfs"].get<double>() - out["rms_dbfs"].get<double>(), 2);
    return out;
}

}  // namespace

json loudness(const Channels& channels, int rate) { return loudness_of(wide_channels(channels), rate); }
json loudness(const FloatChannels& channels, int rate) { return loudness_of(wide_channels(channels), rate); }
json basic_levels(const Channels& channels) { return basic_levels_of(wide_channels(channels)); }
json basic_levels(const FloatChannels& channels) { return basic_levels_of(wide_channels(channels)); }

}  // namespace kestrelune::audio
