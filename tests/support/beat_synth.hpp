#pragma once
// Synthetic drum and tone material for the beat-grid tests and benchmarks:
// kicks, claps, hats and clicks placed at given times, and sustained chords
// with a bass note, all seeded so every run renders the same signal.
#include <cstdint>
#include <random>
#include <vector>

namespace kestrelune::testing {

class BeatSynth {
public:
    BeatSynth(int rate, double seconds, std::uint32_t seed = 1);

    // Hits start at time t (seconds) with amplitude `amp` before the jitter
    // of the amplitude (a factor drawn from [1 - amp_jitter, 1 + amp_jitter]).
    void kick(double t, double amp = 0.8);
    void clap(double t, double amp = 0.35);
    void hat(double t, double amp = 0.12);
    void click(double t, double amp = 0.9);
    // A sustained tone of several harmonics from t for `len` seconds.
    void tone(double t, double len, double freq, double amp);

    double amp_jitter = 0.1;
    const std::vector<double>& samples() const { return y_; }
    int rate() const { return rate_; }

private:
    double jittered(double amp);
    std::size_t index(double t) const;
    int rate_;
    std::vector<double> y_;
    std::mt19937 rng_;
};

// Beat times of a steady tempo from `start`, `count` beats.
std::vector<double> steady_beats(double bpm, double start, int count);
// Beat times whose tempo moves linearly from bpm0 to bpm1 over the beats.
std::vector<double> drifting_beats(double bpm0, double bpm1, double start, int count);
// Adds a uniform timing jitter of +-`seconds` to every beat (seeded).
std::vector<double> jitter_beats(const std::vector<double>& beats, double seconds, std::uint32_t seed);

// Four-on-the-floor kick, claps on the 2 and 4 of each bar (bar lines on the
// beats k with k % 4 == phase), hats on the off-beats. Beats in `no_kick` get
// no kick.
struct Groove {
    double bpm = 120.0;
    int phase = 0;
    bool claps = true;
    bool hats = true;
    std::vector<bool> no_kick;  // by beat index; missing entries mean a kick
    std::vector<bool> no_hat;   // by beat index; missing entries mean a hat
};
void render_groove(BeatSynth& synth, const std::vector<double>& beats, const Groove& g);

// Frequency of MIDI note `note` (A4 = 69 = 440 Hz).
double midi_hz(int note);

}  // namespace kestrelune::testing
