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

json unmeasured(const std::string& why) {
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

LoudnessMeter::LoudnessMeter(int rate, std::size_t channels)
    : k_(k_weighting_coeffs(rate)),
      rate_(rate),
      // The bilinear design of the shelf needs its frequency below the
      // Nyquist frequency; at lower rates the filter is unstable.
      weighted_(rate > 2.0 * SHELF_F0),
      block_(static_cast<std::size_t>(2.0 * rate / 5.0)),
      hop_(static_cast<std::size_t>(rate / 10.0)),
      channels_(channels) {}

void LoudnessMeter::take(std::size_t channel, const WideChannel<float>& x, std::size_t from, std::size_t to) {
    run(channels_[channel], x, from, to);
}
void LoudnessMeter::take(std::size_t channel, const WideChannel<double>& x, std::size_t from, std::size_t to) {
    run(channels_[channel], x, from, to);
}

template <class T>
void LoudnessMeter::run(Channel& ch, const WideChannel<T>& x, std::size_t from, std::size_t to) {
    ch.taken = to;
    if (!weighted_ || block_ == 0 || hop_ == 0) return;  // never measured
    const Biquad& s = k_.shelf;
    const Biquad& h = k_.highpass;
    double sx1 = ch.sx1, sx2 = ch.sx2, sy1 = ch.sy1, sy2 = ch.sy2, hy1 = ch.hy1, hy2 = ch.hy2, acc = ch.acc;
    // The ring grows with the samples taken, so a file of a few samples at
    // a huge rate sets aside no more than it holds.
    const std::size_t ring = block_ + hop_;
    if (ch.recent.size() < std::min(ring, to)) ch.recent.resize(std::min(ring, to));
    std::size_t slot = from % ring;
    for (std::size_t i = from; i < to;) {
        // Pieces end at every block start after the first and every block end.
        const std::size_t edge = std::min(ch.next_hop * hop_, ch.next_end * hop_ + block_);
        for (const std::size_t stop = std::min(edge, to); i < stop; ++i) {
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
            ch.recent[slot] = z;
            if (++slot == ring) slot = 0;
        }
        if (i == edge) {
            ch.pieces.push_back(acc);
            acc = 0.0;
            if (edge == ch.next_hop * hop_) ++ch.next_hop;
            if (edge == ch.next_end * hop_ + block_) ++ch.next_end;
        }
    }
    ch.sx1 = sx1, ch.sx2 = sx2, ch.sy1 = sy1, ch.sy2 = sy2, ch.hy1 = hy1, ch.hy2 = hy2, ch.acc = acc;
}

json LoudnessMeter::finish() const {
    if (!weighted_)
        return unmeasured("sample rate " + std::to_string(rate_) +
                          " Hz is too low for K-weighting (its shelf filter needs at least " +
                          format_fixed(std::floor(2.0 * SHELF_F0) + 1.0, 0) + " Hz)");
    const std::size_t n = channels_.empty() ? 0 : channels_[0].taken;
    if (channels_.empty() || n < block_ || block_ == 0 || hop_ == 0)
        return unmeasured("file shorter than one 400ms gating block");

    const BlockLayout layout = layout_blocks(n, block_, hop_);
    // Up to the last block's start the edges are those of every longer
    // length too, so those pieces were summed as they passed.
    const std::size_t last_start = (layout.count - 1) * hop_;
    std::vector<double> ms(layout.count, 0.0);
    std::vector<double> pieces(layout.edges.size() - 1);
    for (const Channel& ch : channels_) {
        const std::size_t ring = block_ + hop_;
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            if (layout.edges[p + 1] <= last_start) {
                pieces[p] = ch.pieces[p];
                continue;
            }
            double acc = 0.0;
            for (std::size_t i = layout.edges[p]; i < layout.edges[p + 1]; ++i) {
                const double z = ch.recent[i % ring];
                acc += z * z;
            }
            pieces[p] = acc;
        }
        for (std::size_t b = 0; b < layout.count; ++b) {
            double sum = 0.0;
            for (std::size_t p = layout.first[b]; p < layout.end[b]; ++p) sum += pieces[p];
            ms[b] += sum / double(block_);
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

void LevelsMeter::take(std::size_t channel, const WideChannel<float>& x, std::size_t from, std::size_t to) {
    run(channels_[channel], x, from, to);
}
void LevelsMeter::take(std::size_t channel, const WideChannel<double>& x, std::size_t from, std::size_t to) {
    run(channels_[channel], x, from, to);
}

// Samples go by their position modulo 4 into four running sums, which keeps
// the loop fast and the error small; the last group, when it is not complete,
// goes into the first sum. So a group counts only once it is complete.
template <class T>
void LevelsMeter::run(Channel& ch, const WideChannel<T>& x, std::size_t from, std::size_t to) {
    auto add = [&](int j, double v) {
        ch.acc[j] += v * v;
        ch.pk[j] = std::max(ch.pk[j], std::abs(v));
    };
    std::size_t i = from;
    for (; i < to && ch.count % 4 != 0; ++i, ++ch.count) {
        if (ch.count % 4 < 3) {
            ch.held[ch.count % 4] = x[i];
            continue;
        }
        for (int j = 0; j < 3; ++j) add(j, ch.held[j]);
        add(3, x[i]);
    }
    double acc[4] = {ch.acc[0], ch.acc[1], ch.acc[2], ch.acc[3]};
    double pk[4] = {ch.pk[0], ch.pk[1], ch.pk[2], ch.pk[3]};
    for (; i + 4 <= to; i += 4, ch.count += 4)
        for (int j = 0; j < 4; ++j) {
            acc[j] += x[i + j] * x[i + j];
            pk[j] = std::max(pk[j], std::abs(x[i + j]));
        }
    for (int j = 0; j < 4; ++j) ch.acc[j] = acc[j], ch.pk[j] = pk[j];
    for (; i < to; ++i, ++ch.count) ch.held[ch.count % 4] = x[i];
}

json LevelsMeter::finish() const {
    double peak = 0.0, sum_sq = 0.0;
    std::size_t count = 0;
    for (const Channel& ch : channels_) {
        double acc0 = ch.acc[0], pk0 = ch.pk[0];
        for (std::size_t k = 0; k < ch.count % 4; ++k) {
            acc0 += ch.held[k] * ch.held[k];
            pk0 = std::max(pk0, std::abs(ch.held[k]));
        }
        sum_sq += (acc0 + ch.acc[1]) + (ch.acc[2] + ch.acc[3]);
        peak = std::max({peak, pk0, ch.pk[1], ch.pk[2], ch.pk[3]});
        count += ch.count;
    }
    const double rms = count ? std::sqrt(sum_sq / double(count)) : 0.0;
    json out = json::object();
    out["sample_peak_dbfs"] = db_or_null(peak);
    out["rms_dbfs"] = db_or_null(rms);
    if (out["sample_peak_dbfs"].is_number() && out["rms_dbfs"].is_number())
        out["crest_factor_db"] = round_to(out["sample_peak_dbfs"].get<double>() - out["rms_dbfs"].get<double>(), 2);
    return out;
}

namespace {

template <class T>
json loudness_of(const std::vector<WideChannel<T>>& channels, int rate) {
    std::size_t n = channels.empty() ? 0 : channels[0].size();
    for (const auto& c : channels) n = std::min(n, c.size());
    LoudnessMeter meter(rate, channels.size());
    // Channels are filtered side by side; they are summed in their order.
    parallel_for(channels.size(), [&](std::size_t c) { meter.take(c, channels[c], 0, n); });
    return meter.finish();
}

template <class T>
json basic_levels_of(const std::vector<WideChannel<T>>& channels) {
    LevelsMeter meter(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) meter.take(c, channels[c], 0, channels[c].size());
    return meter.finish();
}

}  // namespace

json loudness(const Channels& channels, int rate) { return loudness_of(wide_channels(channels), rate); }
json loudness(const FloatChannels& channels, int rate) { return loudness_of(wide_channels(channels), rate); }
json basic_levels(const Channels& channels) { return basic_levels_of(wide_channels(channels)); }
json basic_levels(const FloatChannels& channels) { return basic_levels_of(wide_channels(channels)); }

}  // namespace kestrelune::audio
