/*
 * Renders drum hits and tones by adding them into one mono buffer of doubles, whose length is
 * fixed at construction. Each sound turns its start time into a sample index, shapes itself with a
 * decay or ramp, and is cut off where the buffer ends; overlapping sounds sum without limiting.
 * The hits draw from one shared random generator, so the same seed gives the same signal only when
 * they are called in the same order. The free functions make lists of beat times, which
 * render_groove turns into hits.
 */
#include "support/beat_synth.hpp"

#include <cmath>
#include <numbers>

namespace kestrelune::testing {

namespace {
constexpr double TWO_PI = 2.0 * std::numbers::pi;
}

BeatSynth::BeatSynth(int rate, double seconds, std::uint32_t seed)
    : rate_(rate), y_(static_cast<std::size_t>(seconds * rate), 0.0), rng_(seed) {}

// Uses a draw from rng_ per hit, even for one that starts beyond the buffer. With the default
// jitter an amplitude of 0.8 lands between 0.72 and 0.88.
double BeatSynth::jittered(double amp) {
    std::uniform_real_distribution<double> u(1.0 - amp_jitter, 1.0 + amp_jitter);
    return amp * u(rng_);
}

// Times before the start go to sample 0, as a jittered first beat can be negative and would turn
// into a huge unsigned index.
std::size_t BeatSynth::index(double t) const {
    return t <= 0.0 ? 0 : static_cast<std::size_t>(std::llround(t * rate_));
}

void BeatSynth::kick(double t, double amp) {
    const double a = jittered(amp);
    const std::size_t start = index(t);
    const auto len = static_cast<std::size_t>(0.25 * rate_);
    double phase = 0.0;
    for (std::size_t i = 0; i < len && start + i < y_.size(); ++i) {
        const double s = static_cast<double>(i) / rate_;
        const double freq = 50.0 + 100.0 * std::exp(-s / 0.03);  // pitch drop 150 -> 50 Hz
        // The phase is summed sample by sample because the frequency keeps falling; computing the
        // sine from frequency times elapsed time would give the wrong pitch during the drop.
        phase += TWO_PI * freq / rate_;
        y_[start + i] += a * std::exp(-s / 0.09) * std::sin(phase);
    }
}

void BeatSynth::clap(double t, double amp) {
    const double a = jittered(amp);
    const std::size_t start = index(t);
    const auto len = static_cast<std::size_t>(0.15 * rate_);
    std::normal_distribution<double> noise(0.0, 1.0);
    double prev = 0.0;
    for (std::size_t i = 0; i < len && start + i < y_.size(); ++i) {
        const double s = static_cast<double>(i) / rate_;
        const double n = noise(rng_);
        const double hp = n - prev;  // tilts the noise towards the highs
        prev = n;
        y_[start + i] += a * 0.5 * std::exp(-s / 0.04) * hp;
    }
}

void BeatSynth::hat(double t, double amp) {
    const double a = jittered(amp);
    const std::size_t start = index(t);
    const auto len = static_cast<std::size_t>(0.05 * rate_);
    std::normal_distribution<double> noise(0.0, 1.0);
    double p1 = 0.0, p2 = 0.0;
    for (std::size_t i = 0; i < len && start + i < y_.size(); ++i) {
        const double s = static_cast<double>(i) / rate_;
        const double n = noise(rng_);
        const double hp = n - 2.0 * p1 + p2;  // second difference: mostly highs
        p2 = p1;
        p1 = n;
        y_[start + i] += a * 0.25 * std::exp(-s / 0.012) * hp;
    }
}

void BeatSynth::click(double t, double amp) {
    const double a = jittered(amp);
    const std::size_t start = index(t);
    const auto len = static_cast<std::size_t>(0.02 * rate_);
    for (std::size_t i = 0; i < len && start + i < y_.size(); ++i) {
        const double s = static_cast<double>(i) / rate_;
        // The offset of 0.3 makes the very first sample non-zero (sin 0.3 is about 0.296), so the
        // click has a sharp onset exactly at its start index.
        y_[start + i] += a * std::exp(-s / 0.003) * std::sin(TWO_PI * 1000.0 * s + 0.3) +
                         a * 0.6 * std::exp(-s / 0.006) * std::sin(TWO_PI * 80.0 * s);
    }
}

// Takes no random draw, so adding a tone leaves the hits rendered after it unchanged.
void BeatSynth::tone(double t, double len, double freq, double amp) {
    const std::size_t start = index(t);
    const auto n = static_cast<std::size_t>(len * rate_);
    // Fades of 10 ms at both ends avoid clicks: at 44100 Hz that is 441 samples, rising from 0 and
    // ending at 1/441.
    const auto ramp = static_cast<std::size_t>(0.01 * rate_);
    for (std::size_t i = 0; i < n && start + i < y_.size(); ++i) {
        const double s = static_cast<double>(i) / rate_;
        double env = 1.0;
        if (i < ramp) env = static_cast<double>(i) / ramp;
        if (n - i < ramp) env = static_cast<double>(n - i) / ramp;
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) {
            // Harmonics at or above half the sample rate would fold back as false lower tones. At
            // 8000 Hz a 1500 Hz tone keeps 1500 and 3000 and drops 4500.
            if (freq * h >= rate_ / 2.0) break;
            v += std::sin(TWO_PI * freq * h * s) / h;
        }
        y_[start + i] += amp * env * v;
    }
}

std::vector<double> steady_beats(double bpm, double start, int count) {
    std::vector<double> out;
    for (int k = 0; k < count; ++k) out.push_back(start + k * 60.0 / bpm);
    return out;
}

std::vector<double> drifting_beats(double bpm0, double bpm1, double start, int count) {
    std::vector<double> out;
    double t = start;
    for (int k = 0; k < count; ++k) {
        out.push_back(t);
        // With 5 beats from 100 to 140 the gaps follow 100, 110, 120 and 130 BPM; 140 is reached
        // on the last beat, after which no gap is returned. The max() avoids dividing by zero for
        // a single beat.
        const double bpm = bpm0 + (bpm1 - bpm0) * k / std::max(1, count - 1);
        t += 60.0 / bpm;
    }
    return out;
}

std::vector<double> jitter_beats(const std::vector<double>& beats, double seconds, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-seconds, seconds);
    std::vector<double> out(beats);
    // Times are shifted independently and not sorted again, so a jitter above half the beat
    // spacing can swap neighbours.
    for (double& t : out) t += u(rng);
    return out;
}

void render_groove(BeatSynth& synth, const std::vector<double>& beats, const Groove& g) {
    // Half a beat at the groove's nominal tempo, 0.25 s at 120 BPM. It is not taken from the
    // spacing of `beats`, so hats keep this distance even when the beats drift.
    const double half = 30.0 / g.bpm;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        const bool skip = k < g.no_kick.size() && g.no_kick[k];
        if (!skip) synth.kick(beats[k]);
        // The extra +4 and second modulo keep the position in 0..3 when k is below the phase: k =
        // 0 with phase 1 gives -1, then 3, so that beat gets a clap.
        const long pos = ((static_cast<long>(k) - g.phase) % 4 + 4) % 4;
        if (g.claps && (pos == 1 || pos == 3)) synth.clap(beats[k]);
        const bool no_hat = k < g.no_hat.size() && g.no_hat[k];
        if (g.hats && !no_hat) synth.hat(beats[k] + half);
    }
}

double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

}  // namespace kestrelune::testing
