/*
 * Holds the note handling that generators share: JSON output, a seeded random generator, note
 * construction and the passes over a finished list. A generator draws everything from one Rng in
 * sequence, so an added, removed or reordered draw changes the later results for that seed. The
 * passes depend on their order: merge_doubled_notes compares starts exactly and must precede the
 * jitter of humanize_notes, which can disorder the starts and so precedes sort_notes.
 */
#include "music/humanize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace kestrelune::music {

json to_json(const NoteEvent& note) {
    json out = json::object();
    out["pitch"] = note.pitch;
    out["start_time"] = note.start_time;
    out["duration"] = note.duration;
    out["velocity"] = note.velocity;
    if (note.probability) out["probability"] = *note.probability;
    if (note.mute) out["mute"] = *note.mute;
    return out;
}

json notes_to_json(const std::vector<NoteEvent>& notes) {
    json out = json::array();
    for (const auto& n : notes) out.push_back(to_json(n));
    return out;
}

// ---------------------------------------------------------------- generator

namespace {

// Advances x and returns a scrambled copy; the arithmetic wraps modulo 2^64 by design. Seeding
// calls it repeatedly on one x, step_hash once as a plain hash.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Natural logarithm from basic operations only (frexp is exact), so the
// normal draws do not depend on the platform's libm.
double portable_log(double x) {
    // x = m * 2^e with m in [1, 2); x is a positive normal number here.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    double m = std::bit_cast<double>((bits & ((1ULL << 52) - 1)) | (1023ULL << 52));
    // Halving above sqrt(2) keeps f small for the series: 3 = 1.5 * 2^1 becomes 0.75 * 2^2, so f
    // is -1/7.
    if (m >= 1.41421356237309505) {
        m *= 0.5;
        e += 1;
    }
    const double f = (m - 1.0) / (m + 1.0);  // |f| <= 0.1716
    const double f2 = f * f;
    // ln(m) = 2 (f + f^3/3 + f^5/5 + ...), by Horner; f^2 <= 0.0295, so
    // twelve terms reach far below a double's precision.
    static constexpr double inv_odd[] = {1.0 / 1,  1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11,
                                         1.0 / 13, 1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23};
    double series = inv_odd[11];
    for (int k = 10; k >= 0; --k) series = series * f2 + inv_odd[k];
    const double sum = f * series;
    // ln 2 in two parts: the high one ends in zero bits, so its product with e is exact, and the
    // low one restores the rest.
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    const double de = static_cast<double>(e);
    return de * ln2_hi + (2.0 * sum + de * ln2_lo);
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
    std::uint64_t x = seed;
    // The scramble is one-to-one and x differs each time, so the four words differ and the state
    // cannot be all zero, where the generator would stay stuck.
    for (auto& word : s_) word = splitmix64(x);
}

Rng Rng::from_entropy() {
    std::random_device rd;
    const std::uint64_t hi = rd();
    const std::uint64_t lo = rd();
    return Rng((hi << 32) ^ lo);
}

// The output and t come from s_[1] before it changes, and later lines use words already updated;
// another order yields another sequence.
std::uint64_t Rng::next_u64() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

double Rng::uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::int64_t Rng::integer(std::int64_t lo, std::int64_t hi) {
    // Unsigned subtraction avoids signed overflow: (-6, 6) gives 13, and the whole int64 range
    // wraps to 0.
    const std::uint64_t range =
        static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
    if (range == 0) return static_cast<std::int64_t>(next_u64());  // the full 64-bit range
    // Rejecting the lowest (2^64 mod range) values leaves every residue
    // equally likely.
    const std::uint64_t threshold = (0 - range) % range;
    // Range 13 gives a threshold of 3, so 0, 1 and 2 are drawn again; a power of two gives 0 and
    // rejects nothing.
    std::uint64_t r = next_u64();
    while (r < threshold) r = next_u64();
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + r % range);
}

// n = 0 would reach integer as (0, -1), which counts as the full 64-bit range and yields an
// arbitrary index.
std::size_t Rng::index(std::size_t n) {
    return static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(n) - 1));
}

double Rng::normal(double sigma) {
    // Marsaglia's polar method; the second deviate is not kept, so every
    // normal draw stands on its own.
    for (;;) {
        const double u = 2.0 * uniform() - 1.0;
        const double v = 2.0 * uniform() - 1.0;
        const double s = u * u + v * v;
        // Points outside the unit circle are redrawn, so the number of raw draws varies; s == 0
        // would divide by zero and has no logarithm.
        if (s >= 1.0 || s == 0.0) continue;
        return sigma * (u * std::sqrt(-2.0 * portable_log(s) / s));
    }
}

namespace {

// Exact integer value of an integral double, modulo 2^64.
std::uint64_t double_mod_2_64(double d) {
    const double mag = std::fabs(d);
    std::uint64_t low = 0;
    if (mag < 0x1.0p64) {
        low = static_cast<std::uint64_t>(mag);
    } else {
        int e = 0;
        const double m = std::frexp(mag, &e);  // mag = m * 2^e
        const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
        // At least 12 here, as mag >= 2^64. For 2^64 + 4096 the mantissa is 2^52 + 1 and the shift
        // 12, leaving 4096. From 64 on, no bit remains below 2^64 and the shift itself would be
        // undefined.
        const int shift = e - 53;
        low = shift >= 64 ? 0 : mantissa << shift;
    }
    return d < 0 ? 0 - low : low;
}

}  // namespace

Rng make_rng(const json& seed) {
    if (seed.is_null()) return Rng::from_entropy();
    // Tested before is_number_integer, which is also true of unsigned values and would send large
    // ones through a signed read.
    if (seed.is_number_unsigned()) return Rng(seed.get<std::uint64_t>());
    if (seed.is_number_integer()) return Rng(static_cast<std::uint64_t>(seed.get<std::int64_t>()));
    if (seed.is_number_float()) {
        const double d = seed.get<double>();
        if (std::isfinite(d) && d == std::trunc(d)) return Rng(double_mod_2_64(d));
    }
    throw InvalidArgumentError("seed must be an integer or null, got " + quoted_form(seed));
}

// ---------------------------------------------------------------- notes

NoteEvent make_note(double pitch, double start, double duration, double velocity,
                    double probability) {
    NoteEvent n;
    n.pitch = static_cast<int>(std::max(0.0, std::min(127.0, pitch)));
    n.start_time = round_to(start, 6);
    n.duration = round_to(std::max(0.001, duration), 6);
    const std::int64_t v = round_half_even(velocity);
    n.velocity = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(127, v)));
    if (probability < 1.0) n.probability = round_to(probability, 4);
    return n;
}

double apply_swing(double start_time, double swing, double grid) {
    if (swing <= 0) return start_time;
    const std::int64_t step = round_half_even(start_time / grid);
    // The tolerance absorbs the 6-decimal rounding of starts; a triplet at 0.333333 is off the
    // grid and stays.
    if (std::fabs(start_time - static_cast<double>(step) * grid) > 0.000001) return start_time;
    // With swing 1 a note at 0.25 moves to 0.3333, two thirds of its half-beat pair.
    if (floor_mod(step, std::int64_t{2}) == 1) return start_time + swing * grid / 3.0;
    return start_time;
}

void humanize_notes(std::vector<NoteEvent>& notes, double humanize, Rng& rng, double swing) {
    const double t_sigma = humanize * TIMING_SIGMA_AT_1;
    const double v_sigma = humanize * VELOCITY_SIGMA_AT_1;
    for (auto& note : notes) {
        // Swing comes first, because jitter would take the note off the grid that apply_swing
        // looks for.
        double start = apply_swing(note.start_time, swing);
        if (t_sigma > 0) {
            const double shift = std::clamp(rng.normal(t_sigma), -3.0 * t_sigma, 3.0 * t_sigma);
            start += shift;
        }
        note.start_time = std::max(0.0, round_to(start, 6));
        double velocity = static_cast<double>(note.velocity);
        if (v_sigma > 0) velocity += rng.normal(v_sigma);
        const std::int64_t v = round_half_even(velocity);
        note.velocity = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(127, v)));
    }
}

std::vector<NoteEvent> clamp_notes_to_length(std::vector<NoteEvent>& notes, double length) {
    std::vector<NoteEvent> kept;
    kept.reserve(notes.size());
    for (auto& note : notes) {
        const double start = note.start_time;
        if (start >= length - 0.000001) continue;
        const double max_dur = length - start;
        // With length 16, a note at 15.5 lasting 1 is cut to 0.5; one at 15.9995 has 0.0005 left
        // and is dropped below.
        if (note.duration > max_dur) note.duration = round_to(max_dur, 6);
        if (note.duration >= 0.001) kept.push_back(note);
    }
    return kept;
}

void sort_notes(std::vector<NoteEvent>& notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const NoteEvent& a, const NoteEvent& b) {
        if (a.start_time != b.start_time) return a.start_time < b.start_time;
        return a.pitch < b.pitch;
    });
}

namespace {

bool same_step(const NoteEvent& a, const NoteEvent& b) { return a.pitch == b.pitch && a.start_time == b.start_time; }

std::uint64_t step_hash(const NoteEvent& note) {
    const double start = note.start_time == 0.0 ? 0.0 : note.start_time;  // -0.0 is the same step
    std::uint64_t x = std::bit_cast<std::uint64_t>(start) ^ (static_cast<std::uint64_t>(note.pitch) << 56);
    return splitmix64(x);
}

}  // namespace

void merge_doubled_notes(std::vector<NoteEvent>& notes) {
    // One pass over an open-addressing table of the first note of every
    // (pitch, start): generators call this on every list, and nearly all
    // lists hold no double.
    std::size_t capacity = 16;
    while (capacity < 2 * notes.size()) capacity *= 2;
    constexpr std::size_t FREE = std::numeric_limits<std::size_t>::max();
    // The capacity is a power of two, so the mask works as a modulo, and at most half the slots
    // fill, so each probe ends at a match or a free slot.
    std::vector<std::size_t> first_of(capacity, FREE);
    std::vector<bool> dropped(notes.size(), false);
    bool any = false;
    for (std::size_t k = 0; k < notes.size(); ++k) {
        std::size_t slot = step_hash(notes[k]) & (capacity - 1);
        while (first_of[slot] != FREE && !same_step(notes[first_of[slot]], notes[k]))
            slot = (slot + 1) & (capacity - 1);
        if (first_of[slot] == FREE) {
            first_of[slot] = k;
            continue;
        }
        NoteEvent& first = notes[first_of[slot]];
        // Takes the whole record, duration and probability included; pitch and start are equal, so
        // the slot stays valid. Velocities 80, 100, 90 leave the 100.
        if (notes[k].velocity > first.velocity) first = notes[k];
        dropped[k] = true;
        any = true;
    }
    if (!any) return;
    // kept never passes k, so no unread note is overwritten.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < notes.size(); ++k)
        if (!dropped[k]) notes[kept++] = notes[k];
    notes.resize(kept);
}

}  // namespace kestrelune::music
