#include "music/melody.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "music/theory.hpp"

namespace kestrelune::music {

const std::vector<std::string>& melody_contours() {
    static const std::vector<std::string> table = {"arch", "rise", "fall", "wave", "static"};
    return table;
}

namespace melody {

namespace {

using Cell = std::vector<double>;

const std::vector<Cell>& rhythm_cells(double density) {
    static const std::vector<Cell> sparse = {{2.0, 2.0}, {3.0, 1.0}, {1.0, 3.0}};
    static const std::vector<Cell> medium = {
        {1.0, 0.5, 0.5, 1.0, 1.0}, {0.5, 0.5, 1.0, 1.0, 0.5, 0.5}, {1.5, 0.5, 1.0, 1.0}};
    static const std::vector<Cell> busy = {
        {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
        {0.25, 0.25, 0.5, 0.5, 0.5, 0.25, 0.25, 0.5, 1.0},
        {0.5, 0.25, 0.25, 0.5, 0.5, 0.5, 0.25, 0.25, 1.0}};
    if (density < 0.34) return sparse;
    if (density < 0.67) return medium;
    return busy;
}

const std::vector<int> STEP_CHOICES = {-2, -1, -1, 0, 1, 1, 2};

struct ChordSegment {
    double start;
    std::vector<int> pcs;
};

std::vector<ChordSegment> chord_segments(const std::optional<std::string>& progression,
                                         std::string_view key, std::string_view scale,
                                         std::int64_t bars) {
    std::vector<ChordSegment> segments;
    if (!progression || progression->empty()) return segments;
    const auto chords = parse_progression(*progression, key, scale);
    const double chord_len = static_cast<double>(bars) * 4.0 / static_cast<double>(chords.size());
    for (std::size_t i = 0; i < chords.size(); ++i) {
        ChordSegment seg{static_cast<double>(i) * chord_len, {}};
        for (int iv : chords[i].intervals)
            seg.pcs.push_back(pitch_class(chords[i].root_pc + iv));
        segments.push_back(std::move(seg));
    }
    return segments;
}

bool holds(const std::vector<int>& pcs, int pitch) {
    return std::find(pcs.begin(), pcs.end(), pitch_class(pitch)) != pcs.end();
}

// Moves a pitch onto the nearest tone of the chord in force (+1, -1, +2, -2).
int nudge_to_chord(const std::vector<ChordSegment>& segments, double t, int pitch) {
    const ChordSegment* current = &segments.front();
    for (const auto& seg : segments)
        if (seg.start <= t + 0.000000001) current = &seg;
    if (holds(current->pcs, pitch)) return pitch;
    for (int offset : {1, -1, 2, -2})
        if (holds(current->pcs, pitch + offset)) return pitch + offset;
    return pitch;
}

// The last note moves to the nearest tonic within six semitones unless it is
// already the tonic or the scale's fifth entry, and is held at least a beat.
void end_on_tonic(NoteEvent& last, int root_pc, const std::vector<int>& scale_iv) {
    const int n = static_cast<int>(scale_iv.size());
    const int fifth_pc = pitch_class(root_pc + scale_iv[std::min(4, n - 1)]);
    const auto pc = pitch_class(last.pitch);
    if (pc != root_pc && pc != fifth_pc) {
        int best = last.pitch;
        int best_dist = 13;
        for (int cand = last.pitch - 6; cand <= last.pitch + 6; ++cand) {
            if (pitch_class(cand) != root_pc) continue;
            if (std::abs(cand - last.pitch) < best_dist) {
                best = cand;
                best_dist = std::abs(cand - last.pitch);
            }
        }
        last.pitch = std::clamp(best, 0, 127);
    }
    last.duration = std::max(last.duration, 1.0);
}

// Double-double arithmetic (an unevaluated sum hi + lo) from error-free
// transformations: every step is one correctly rounded IEEE operation or
// std::fma, so the results are the same bits on every platform. The build's
// -ffp-contract=off keeps the compiler from fusing them.
struct DoubleDouble {
    double hi;
    double lo;
};

DoubleDouble quick_two_sum(double a, double b) {  // needs |a| >= |b|
    const double s = a + b;
    return {s, b - (s - a)};
}

DoubleDouble two_sum(double a, double b) {
    const double s = a + b;
    const double v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}

DoubleDouble two_prod(double a, double b) {
    const double p = a * b;
    return {p, std::fma(a, b, -p)};
}

DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
    DoubleDouble s = two_sum(a.hi, b.hi);
    const DoubleDouble t = two_sum(a.lo, b.lo);
    s = quick_two_sum(s.hi, s.lo + t.hi);
    return quick_two_sum(s.hi, s.lo + t.lo);
}

DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble p = two_prod(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

DoubleDouble dd_div(DoubleDouble a, double b) {
    const double q1 = a.hi / b;
    const DoubleDouble p = two_prod(q1, b);
    const DoubleDouble s = two_sum(a.hi, -p.hi);
    const double q2 = (s.hi + ((s.lo - p.lo) + a.lo)) / b;
    return quick_two_sum(q1, q2);
}

// 1 - r2 * tail / divisor, the step of the Taylor series' Horner form.
DoubleDouble horner_step(DoubleDouble r2, DoubleDouble tail, double divisor) {
    const DoubleDouble term = dd_div(dd_mul(r2, tail), divisor);
    return dd_add({1.0, 0.0}, {-term.hi, -term.lo});
}

// sin(x) rounded to the nearest double, from basic operations only, so the
// "wave" contour does not depend on the platform's maths library (glibc's
// and Apple's sin may differ in the last bit). x is reduced by pi/2, held to
// about 160 bits, and the Taylor series of sin or cos runs in double-double
// arithmetic, about 100 bits: far more than one rounding to double needs.
// Accurate for |x| up to 2^20, far beyond the phrase's 0 .. 2 pi.
double portable_sin(double x) {
    if (!std::isfinite(x)) return x - x;
    static constexpr double PIO2[] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110};
    const double k = std::floor(x * 0x1.45f306dc9c883p-1 + 0.5);  // nearest multiple of pi/2
    DoubleDouble r{x, 0.0};
    for (int i = 0; i < 2; ++i) {
        const DoubleDouble kp = two_prod(k, PIO2[i]);
        r = dd_add(r, {-kp.hi, -kp.lo});
    }
    r = dd_add(r, {-(k * PIO2[2]), 0.0});
    // |r| <= pi/4 (a little more when x * 2/pi rounds at a half): fourteen
    // terms leave a truncation below 1e-33.
    const DoubleDouble r2 = dd_mul(r, r);
    const auto quadrant = static_cast<std::int64_t>(k) & 3;
    DoubleDouble series{1.0, 0.0};
    if (quadrant % 2 == 0) {
        for (int i = 14; i >= 1; --i) series = horner_step(r2, series, (2.0 * i) * (2.0 * i + 1.0));
        series = dd_mul(r, series);
    } else {
        for (int i = 14; i >= 1; --i) series = horner_step(r2, series, (2.0 * i - 1.0) * (2.0 * i));
    }
    return quadrant < 2 ? series.hi : -series.hi;
}

}  // namespace

double contour_offset(std::string_view contour, double p) {
    if (contour == "rise") return p * 5.0;
    if (contour == "fall") return (1.0 - p) * 5.0 - 5.0;
    if (contour == "arch") return 6.0 * (1.0 - std::fabs(2.0 * p - 1.0)) - 1.0;
    if (contour == "wave") return 3.0 * portable_sin(p * 6.28318);
    return 0.0;
}

Generated generate(std::string_view key, std::string_view scale, std::int64_t bars, int octave,
                   double density, std::int64_t range_semitones, std::string_view contour,
                   double humanize, const json& seed,
                   const std::optional<std::string>& progression) {
    const auto& contours = melody_contours();
    if (std::find(contours.begin(), contours.end(), contour) == contours.end()) {
        throw InvalidArgumentError("unknown contour " + quote_text(contour) + "; available: " + join_names(contours));
    }
    const int root_pc = parse_key(key);
    const std::vector<int>& scale_iv = get_scale(scale);
    Rng rng = make_rng(seed);
    const int n = static_cast<int>(scale_iv.size());
    const int center = 12 * (octave + 1) + root_pc;
    const std::vector<ChordSegment> segments = chord_segments(progression, key, scale, bars);
    const std::vector<Cell>& cells = rhythm_cells(density);
    const Cell& motif = rng.choice(cells);
    const double total = static_cast<double>(bars) * 4.0;
    const auto half = static_cast<int>(std::max<std::int64_t>(3, floor_div(range_semitones, std::int64_t{2})));

    std::vector<NoteEvent> notes;
    int degree = 0;
    for (std::int64_t b = 0; b < bars; ++b) {
        const Cell* rhythm = &motif;
        if (b % 2 == 1 && rng.uniform() >= 0.5) rhythm = &rng.choice(cells);
        double t = static_cast<double>(b) * 4.0;
        for (double dur : *rhythm) {
            const double target = contour_offset(contour, t / total);
            degree += rng.choice(STEP_CHOICES);
            if (degree < target - 1) {
                degree += 1;
            } else if (degree > target + 1) {
                degree -= 1;
            }
            int pitch = scale_pitch(root_pc, scale_iv, degree, octave);
            while (pitch > center + half) {
                pitch -= 12;
                degree -= n;
            }
            while (pitch < center - half) {
                pitch += 12;
                degree += n;
            }
            if (!segments.empty() && std::fmod(t, 2.0) < 0.000001) pitch = nudge_to_chord(segments, t, pitch);
            const bool downbeat = std::fmod(t, 4.0) < 0.000001;
            double velocity = 102;
            bool sounds = true;
            if (!downbeat) {
                velocity = static_cast<double>(86 + rng.integer(-6, 6));
                sounds = !(rng.uniform() > 0.55 + density * 0.45);
            }
            const double gate = dur >= 1.0 ? 0.9 : 0.85;
            if (sounds) notes.push_back(make_note(pitch, t, dur * gate, velocity));
            t += dur;
        }
    }
    if (!notes.empty()) end_on_tonic(notes.back(), root_pc, scale_iv);
    merge_doubled_notes(notes);
    humanize_notes(notes, humanize, rng, 0.0);
    sort_notes(notes);
    notes = clamp_notes_to_length(notes, total);

    json meta = json::object();
    meta["key"] = std::string(key);
    meta["scale"] = std::string(scale);
    meta["bars"] = bars;
    meta["contour"] = std::string(contour);
    meta["length_beats"] = total;
    meta["density"] = density;
    meta["follows_progression"] = progression.has_value() && !progression->empty();
    meta["note_count"] = notes.size();
    return {std::move(notes), std::move(meta)};
}

}  // namespace melody
}  // namespace kestrelune::music
