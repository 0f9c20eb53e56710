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

}  // namespace

double contour_offset(std::string_view contour, double p) {
    if (contour == "rise") return p * 5.0;
    if (contour == "fall") return (1.0 - p) * 5.0 - 5.0;
    if (contour == "arch") return 6.0 * (1.0 - std::fabs(2.0 * p - 1.0)) - 1.0;
    if (contour == "wave") return 3.0 * std::sin(p * 6.28318);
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
