#pragma once
// What every generator of the music engine shares about notes: the one note
// record and its constructor, the call's seeded random generator, swing,
// timing and velocity jitter, and the trim of a phrase to its length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.hpp"

namespace kestrelune::music {

inline constexpr double TIMING_SIGMA_AT_1 = 0.015;
inline constexpr double VELOCITY_SIGMA_AT_1 = 12.0;
inline constexpr double SIXTEENTH = 0.25;

// One note of a MIDI clip; positions and lengths in beats.
struct NoteEvent {
    int pitch = 0;
    double start_time = 0.0;
    double duration = 0.0;
    int velocity = 0;
    std::optional<double> probability;
    std::optional<bool> mute;

    bool operator==(const NoteEvent&) const = default;
};

// More notes than any one clip write can carry: every note takes at least
// 53 bytes of the write's 32 MiB frame, so a list longer than this never
// reaches Live. A generator stops as soon as it passes this, so that no
// runaway list is built whole.
inline constexpr std::size_t MAX_NOTES_PER_CALL = 640000;

// {"pitch", "start_time", "duration", "velocity"[, "probability"][, "mute"]}
json to_json(const NoteEvent& note);
json notes_to_json(const std::vector<NoteEvent>& notes);

// The seeded pseudo-random generator of one engine call: xoshiro256**, its
// state filled from the seed by splitmix64. Every draw is computed here from
// integer arithmetic and IEEE basic operations only, so one seed gives the
// same numbers with every compiler, standard library and platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed);
    // A generator seeded from the operating system's entropy source.
    static Rng from_entropy();

    std::uint64_t next_u64();
    // Uniform real in [0, 1), 53 random bits.
    double uniform();
    // Uniform integer in [lo, hi], both included (lo <= hi).
    std::int64_t integer(std::int64_t lo, std::int64_t hi);
    // Uniform index into a list of n entries (n > 0).
    std::size_t index(std::size_t n);
    template <class T>
    const T& choice(const std::vector<T>& items) { return items[index(items.size())]; }
    // Normal deviate with mean 0 and standard deviation sigma.
    double normal(double sigma);

private:
    std::array<std::uint64_t, 4> s_;
};

// The generator of one call from a JSON seed: null seeds from entropy; an
// integer is taken modulo 2^64 (negative ones in two's complement); an
// integral floating-point value (a seed too large for 64 bits arrives so)
// by its exact integer value modulo 2^64. Anything else is an
// InvalidArgumentError.
Rng make_rng(const json& seed);

// Builds one note: pitch clamped to 0..127 and truncated, start and duration
// rounded to 6 places (duration at least 0.001), velocity rounded half to
// even and clamped to 1..127, probability (only below 1) rounded to 4 places.
NoteEvent make_note(double pitch, double start, double duration, double velocity,
                    double probability = 1.0);

// Delays the odd grid positions by swing * grid / 3; off-grid times and
// non-positive swing leave the time unchanged.
double apply_swing(double start_time, double swing, double grid = SIXTEENTH);

// Swing, then gaussian timing and velocity jitter, in place. Two draws per
// note (timing, then velocity) when humanize > 0, none otherwise.
void humanize_notes(std::vector<NoteEvent>& notes, double humanize, Rng& rng,
                    double swing = 0.0);

// Trims the notes in place so they end by `length` and returns, in order, the
// ones that still fit (start before the end, at least 0.001 long).
std::vector<NoteEvent> clamp_notes_to_length(std::vector<NoteEvent>& notes, double length);

// Stable sort by (start_time, pitch).
void sort_notes(std::vector<NoteEvent>& notes);

// Merges notes of the same pitch that start at the same time into one: the
// louder stays (the earlier on equal velocity), in the place of the first.
// A list without such doubles is left exactly as it was. Generators call it
// before humanize_notes, so the jitter never splits a double apart.
void merge_doubled_notes(std::vector<NoteEvent>& notes);

// A generator's result: its notes and its GeneratorMeta.
struct Generated {
    std::vector<NoteEvent> notes;
    json meta;
};

}  // namespace kestrelune::music
