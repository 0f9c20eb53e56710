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

// Works on its own copy, since the selection below reorders the values. With an even count the
// result is the mean of the two middle values: for 4, 1, 3, 2 mid is 2, upper 3 and lower 2, which
// gives 2.5. An empty input gives 0.0, which a caller can't tell from a real median of zero.
double _median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const std::size_t m = v.size();
    const std::size_t mid = m / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    const double upper = v[mid];
    if (m % 2 == 1) return upper;
    // After nth_element nothing before mid is larger than v[mid], so the lower middle value is the
    // largest of that front part and no full sort is needed.
    const double lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) / 2.0;
}

double _percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // h is a fractional rank from 0 to size - 1. For 10, 20, 30, 40 and p = 75, h is 2.25, so the
    // result lies a quarter of the way from 30 to 40, at 32.5.
    const double h = p / 100.0 * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(h));
    // At p = 100, or with a single value, the rank falls on the last element and v[lo + 1] would
    // lie past the end.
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

// Must run before any samples arrive, because the step and box width set here steer all later
// output. step_ is the number of input samples per output sample: 44100 Hz gives 2.75625 and a
// width_ of 2. Truncating the width keeps neighbouring boxes apart, and the minimum of 1 covers
// input rates below RATE.
void MonoResampler::begin(const audio::StreamFormat& format) {
    if (format.sample_rate <= 0) throw AudioError("invalid sample rate " + std::to_string(format.sample_rate));
    channels_ = format.channels;
    rate_ = format.sample_rate;
    step_ = static_cast<double>(rate_) / RATE;
    width_ = std::max<std::size_t>(1, static_cast<std::size_t>(step_));
    // A known length gives the output's length: room for it is set aside once.
    if (format.frames > 0)
        out_.reserve(rate_ == RATE ? format.frames : static_cast<std::size_t>(static_cast<double>(format.frames) / step_));
}

void MonoResampler::take(const float* frames, std::size_t count) { mix(frames, count); }
void MonoResampler::take(const double* frames, std::size_t count) { mix(frames, count); }

// Reads interleaved frames in blocks, so the scratch buffer keeps one size however long the input
// is. With more than two channels the first two are averaged and the stride of n_ch skips the
// rest.
template <class T>
void MonoResampler::mix(const T* frames, std::size_t count) {
    constexpr std::size_t BLOCK = 1 << 14;
    mixed_.resize(BLOCK);
    const auto n_ch = static_cast<std::size_t>(channels_);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(BLOCK, count - done);
        const T* src = frames + done * n_ch;
        if (n_ch == 1) {
            for (std::size_t i = 0; i < n; ++i) mixed_[i] = static_cast<double>(src[i]);
        } else {
            for (std::size_t i = 0; i < n; ++i, src += n_ch)
                mixed_[i] = (static_cast<double>(src[0]) + static_cast<double>(src[1])) * 0.5;
        }
        take_mixed(mixed_.data(), n);
        done += n;
    }
}

// Input may arrive in pieces of any size with the same result, because the state lives in members:
// length_ counts the samples before this piece, next_ is the next output index, and running_ with
// box_start_sum_ carries an unfinished box. Positions are absolute in the stream; subtracting base
// turns them into indices of x.
void MonoResampler::take_mixed(const double* x, std::size_t count) {
    if (count == 0) return;
    const std::uint64_t base = length_, end = length_ + count;
    length_ = end;
    last_ = x[count - 1];
    if (rate_ == RATE) {
        for (std::size_t i = 0; i < count; ++i) out_.push_back(static_cast<float>(x[i]));
        return;
    }
    if (width_ == 1) {
        // Rates below 2 x RATE: output j is input sample start_j, no averaging.
        for (;; ++next_) {
            // Multiplying the index by the step, instead of adding the step repeatedly, keeps
            // rounding errors from piling up. At 24000 Hz the step is 1.5, so outputs 0, 1, 2, 3
            // read samples 0, 1, 3, 4.
            const auto start = static_cast<std::uint64_t>(static_cast<double>(next_) * step_);
            // Leaving without advancing next_ lets the following piece resume at this same output.
            if (start >= end) break;
            out_.push_back(static_cast<float>(x[start - base]));
        }
        return;
    }
    // Box j averages samples start_j .. start_j + width - 1 as the difference
    // of the running sum at both ends. Boxes never overlap and move forward,
    // so one cursor walks the running sum; a box that reaches past this piece
    // keeps the sum at its start and is finished by a later piece.
    std::uint64_t cursor = base;
    auto sum_to = [&](std::uint64_t m) {
        for (; cursor < m; ++cursor) running_ += x[cursor - base];
        return running_;
    };
    for (;; ++next_) {
        const auto start = static_cast<std::uint64_t>(static_cast<double>(next_) * step_);
        if (!box_start_sum_) {
            // A start equal to end is still accepted: the sum up to it is already known, even
            // though the first sample of the box comes with the next piece.
            if (start > end) break;
            box_start_sum_ = sum_to(start);
        }
        if (start + width_ > end) break;
        const double hi_sum = sum_to(start + width_);
        // At 44100 Hz the boxes start at 0, 2, 5 and 8 and hold two samples, so sample 4 belongs
        // to no box, yet it still passes through the running sum.
        out_.push_back(static_cast<float>((hi_sum - *box_start_sum_) / static_cast<double>(width_)));
        box_start_sum_.reset();
    }
    // Samples behind the last box must be summed now, as x is gone after this call. The next piece
    // starts its cursor at length_ and finish() takes running_ as the sum of the whole signal.
    sum_to(end);
}

// Ends the stream and moves the output away, so the resampler is used up afterwards.
MonoSignal MonoResampler::finish() && {
    if (rate_ != RATE) {
        // The output length follows from the whole length: boxes made beyond
        // it are dropped, and the last box may end early at the signal's end.
        const auto n_out = static_cast<std::size_t>(static_cast<double>(length_) / step_);
        if (out_.size() > n_out) out_.resize(n_out);
        for (; out_.size() < n_out; ++next_) {
            if (width_ == 1) {
                out_.push_back(static_cast<float>(last_));
                continue;
            }
            const auto start = static_cast<std::uint64_t>(static_cast<double>(next_) * step_);
            // The divisor is the number of samples really in the box, with a minimum of 1 so that
            // an empty box can't divide by zero.
            const std::uint64_t hi = std::min<std::uint64_t>(start + width_, length_);
            const double lo_sum = box_start_sum_ ? *box_start_sum_ : running_;
            out_.push_back(static_cast<float>((running_ - lo_sum) /
                                              static_cast<double>(std::max<std::uint64_t>(1, hi - start))));
            box_start_sum_.reset();
        }
    }
    MonoSignal out;
    out.y = std::move(out_);
    out.duration = static_cast<double>(out.y.size()) / RATE;
    return out;
}

// Takes one vector per channel and follows the same resampling path as decoded audio. Two channels
// are cut to the shorter one, further channels are ignored, and no channels at all gives an empty
// signal.
MonoSignal _mono_from(const std::vector<std::vector<double>>& channels, int rate) {
    MonoResampler resampler;
    resampler.begin({static_cast<int>(channels.size()), rate, true, 0});
    std::size_t len = 0;
    if (channels.size() == 1) len = channels[0].size();
    if (channels.size() >= 2) len = std::min(channels[0].size(), channels[1].size());
    std::vector<double> mixed(std::min<std::size_t>(len, 1 << 14));
    for (std::size_t done = 0; done < len;) {
        const std::size_t n = std::min(mixed.size(), len - done);
        for (std::size_t i = 0; i < n; ++i)
            mixed[i] = channels.size() == 1 ? channels[0][done + i]
                                            : (channels[0][done + i] + channels[1][done + i]) * 0.5;
        resampler.take_mixed(mixed.data(), n);
        done += n;
    }
    return std::move(resampler).finish();
}

MonoSignal _mono(const std::string& path) {
    MonoResampler resampler;
    audio::decode(path, resampler);
    return std::move(resampler).finish();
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
    // C++ division truncates towards zero, so the negative case rounds the magnitude up instead:
    // one sample short of a frame gives -1 and a count of 0.
    const std::int64_t n = 1 + (diff >= 0 ? diff / HOP : -((-diff + HOP - 1) / HOP));
    // Checked before n sizes any vector, so a count of zero or less can't turn into a huge size.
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
            // The product is rounded to float before widening, as is each magnitude below; doing
            // either in double would shift the low bits of the energies.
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
    // hardware_concurrency may report 0, which the clamp lifts to 1. The upper limit asks for
    // about 4096 frames per part, so 10000 frames use at most two.
    const std::int64_t parts = std::clamp<std::int64_t>(
        std::min<std::int64_t>(std::thread::hardware_concurrency(), 4), 1, std::max<std::int64_t>(1, n / 4096));
    std::vector<std::thread> helpers;
    // The end of one part is computed by the same formula as the start of the next, so no frame is
    // skipped or done twice. The calling thread takes the first part.
    for (std::int64_t p = 1; p < parts; ++p) helpers.emplace_back(transform, n * p / parts, n * (p + 1) / parts);
    transform(0, n / parts);
    // The onset stage reads all rows, and the threads use locals by reference, so they must end
    // here.
    for (auto& t : helpers) t.join();

    out.onset.assign(static_cast<std::size_t>(n), BandRow{});
    std::vector<float> d(static_cast<std::size_t>(n));
    for (int b = 0; b < N_BANDS; ++b) {
        d[0] = 0.0f;
        float prev = std::log(1.0f + out.energy[0][b]);
        for (std::int64_t i = 1; i < n; ++i) {
            const float cur = std::log(1.0f + out.energy[static_cast<std::size_t>(i)][b]);
            // Only rises count as onsets; a falling band gives 0. The logarithm makes the rise
            // depend on the ratio of loud energies rather than their difference.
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
            // The mean isn't subtracted, so strengths stay at or above 0 and are measured in
            // standard deviations. The small constant makes a band without any rise give 0 instead
            // of 0 / 0.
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
