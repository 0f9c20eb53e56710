/*
 * Builds a bassline by splitting the clip into chord segments, letting one style function write
 * notes over them, and then tidying the result. generate() resolves the style, scale and harmony
 * first, so an unknown name throws before a note is written. The style functions share a Ctx that
 * holds the segments, the random source and the note list they append to. One Rng serves both the
 * style and the humanizing, so the order and number of its draws decide what a seed produces.
 */
#include "music/bass.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "music/theory.hpp"

namespace kestrelune::music {

const std::vector<std::string>& bass_styles() {
    static const std::vector<std::string> table = {"rolling", "offbeat", "sub",
                                                   "acid",    "walking", "synth_pop"};
    return table;
}

namespace bass {

namespace {

// Loops stop this far before the end, so a position that rounds to just under the total does not
// start an extra note.
constexpr double GUARD = 0.000001;

// The harmony of one stretch of the clip.
struct Segment {
    double start_beat;
    int root_pitch;
    std::vector<int> chord_intervals;
};

// Without a progression the whole clip is one segment on the tonic; otherwise the chords share the
// clip equally. With 8 bars and four chords each lasts 8 * 4 / 4 = 8 beats, so they start at 0, 8,
// 16 and 24.
std::vector<Segment> chord_roots(std::string_view key, std::string_view scale,
                                 const std::optional<std::string>& progression,
                                 std::int64_t bars, int octave) {
    const int root_pc = parse_key(key);
    // Octave 2 gives 36, so a root of pitch class 9 becomes pitch 45.
    const int octave_base = 12 * (octave + 1);
    if (!progression || progression->empty()) {
        // The third is picked by the scale's name, not its notes. The walking style does not use
        // this triad; it reads walking_triad instead.
        const bool minor = to_lower(trim_space(scale)).find("minor") != std::string::npos;
        return {{0.0, octave_base + root_pc, minor ? std::vector<int>{0, 3, 7} : std::vector<int>{0, 4, 7}}};
    }
    std::vector<ParsedChord> chords = parse_progression(*progression, key, scale);
    const double chord_len = static_cast<double>(bars) * 4.0 / static_cast<double>(chords.size());
    std::vector<Segment> segments;
    for (std::size_t i = 0; i < chords.size(); ++i)
        segments.push_back({static_cast<double>(i) * chord_len, octave_base + chords[i].root_pc,
                            std::move(chords[i].intervals)});
    return segments;
}

// Gives the last segment that starts at or before t, and the final one for times past the end. The
// list must be non-empty and ascending, since the scan stops at the first later start. The small
// tolerance lets a start that rounds a hair above t still count.
const Segment& segment_for(const std::vector<Segment>& segments, double t) {
    const Segment* current = &segments.front();
    for (const auto& seg : segments) {
        if (seg.start_beat > t + 0.000000001) break;
        current = &seg;
    }
    return *current;
}

// Wraps past the end: in 0, 3, 7 index 2 gives 7 and index 3 gives 0. The list must not be empty.
int interval_at(const std::vector<int>& intervals, std::size_t i) { return intervals[i % intervals.size()]; }

// Rounding keeps a slightly low position on its own step: 3.4999 on a grid of 0.5 gives 7, where
// truncation would give 6.
std::int64_t grid_index(double t, double grid) { return round_half_even(t / grid); }

// Holds references to locals of generate(), so it must not outlive that call.
struct Ctx {
    const std::vector<Segment>& segments;
    double total;
    double complexity;
    Rng& rng;
    std::vector<NoteEvent>& notes;
    // Without a progression the walk takes its third and fifth from the scale.
    std::optional<std::vector<int>> walking_triad = std::nullopt;

    void add(double pitch, double start, double duration, double velocity) {
        notes.push_back(make_note(pitch, start, duration, velocity));
    }
};

void sub(Ctx& c) {
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        const Segment& seg = c.segments[i];
        const double end = i + 1 < c.segments.size() ? c.segments[i + 1].start_beat : c.total;
        // The note ends 5% short of the next segment: an 8-beat chord sounds for 7.6 beats.
        c.add(seg.root_pitch, seg.start_beat, 0.95 * (end - seg.start_beat), 100);
    }
}

void offbeat(Ctx& c) {
    for (double t = 0.5; t < c.total - GUARD; t += 1.0) {
        const int root = segment_for(c.segments, t).root_pitch;
        c.add(root, t, 0.4, 104);
        // Halves are exact in binary, so the == comparison holds. The draw is tested last and is
        // spent only on the final offbeat of a bar; the octave echo then lands at beat 3.75.
        if (c.complexity >= 0.6 && std::fmod(t, 4.0) == 3.5 && c.rng.uniform() < 0.6)
            c.add(root + 12, t + 0.25, 0.2, 88);
    }
}

void rolling(Ctx& c) {
    for (double t = 0.0; t < c.total - GUARD; t += SIXTEENTH) {
        const int root = segment_for(c.segments, t).root_pitch;
        const double len = SIXTEENTH * 0.8;
        switch (floor_mod(grid_index(t, SIXTEENTH), std::int64_t{4})) {
            case 0:
                // Below 0.15 the first sixteenth of each beat stays silent.
                if (c.complexity >= 0.15) c.add(root, t, len, 112);
                break;
            case 2:
                c.add(c.complexity >= 0.3 ? root + 12 : root, t, len, 88);
                break;
            default:
                c.add(root, t, len, 88);
        }
    }
}

// Each step draws in a fixed order: pitch, accent, length, then whether the note is written. A
// note that is dropped has already used its earlier draws, so reordering them changes the rest of
// the line for a given seed.
void acid(Ctx& c) {
    static const std::vector<int> choices = {0, 0, 0, 12, 7, 10};
    for (double t = 0.0; t < c.total - GUARD; t += SIXTEENTH) {
        const int root = segment_for(c.segments, t).root_pitch;
        const std::int64_t step16 = grid_index(t, SIXTEENTH);
        int interval = 0;
        // Steps on the beat keep the root. Elsewhere complexity is the chance of a pick, and three
        // of the six entries are 0, so at 0.5 about a quarter of those steps leave the root.
        if (floor_mod(step16, std::int64_t{4}) != 0 && c.rng.uniform() < c.complexity) interval = c.rng.choice(choices);
        const bool accented = c.rng.uniform() < 0.3;
        const double velocity = accented ? 118 : 84;
        double duration = SIXTEENTH * 0.55;
        if (!accented && c.rng.uniform() < 0.2) duration = SIXTEENTH * 1.3;
        // Even steps are written without a draw. An odd step has a chance of 0.5 + 0.5 *
        // complexity, for example 0.7 at 0.4.
        const bool written = floor_mod(step16, std::int64_t{2}) == 0 || c.rng.uniform() < 0.5 + 0.5 * c.complexity;
        if (written) c.add(root + interval, t, duration, velocity);
    }
}

void walking(Ctx& c) {
    for (double t = 0.0; t < c.total - GUARD; t += 1.0) {
        const Segment& seg = segment_for(c.segments, t);
        const int root = seg.root_pitch;
        const std::vector<int>& intervals = c.walking_triad ? *c.walking_triad : seg.chord_intervals;
        // Beats count from the chord's start, not the bar's, so a new chord opens on its root.
        const auto beat_in_chord = floor_mod(static_cast<std::int64_t>(t - seg.start_beat), std::int64_t{4});
        int pitch = root;
        double velocity = 96;
        if (beat_in_chord == 0) {
            velocity = 104;
        } else if (beat_in_chord == 1) {
            pitch = root + interval_at(intervals, 1);
        } else if (beat_in_chord == 2) {
            pitch = root + interval_at(intervals, 2);
        } else {
            const int nxt = segment_for(c.segments, t + 1).root_pitch;
            // Leads into the next root by a semitone: from 45 to 41 it plays 42, from 45 to 48 it
            // plays 47, and an unchanged root of 45 gives 44.
            pitch = nxt < root ? nxt + 1 : nxt - 1;
        }
        c.add(pitch, t, 0.9, velocity);
    }
}

void synth_pop(Ctx& c) {
    for (double t = 0.0; t < c.total - GUARD; t += 0.5) {
        const Segment& seg = segment_for(c.segments, t);
        const int root = seg.root_pitch;
        // The chord's third note, which is 7 in a major or minor triad and 6 in a diminished one.
        const int fifth = interval_at(seg.chord_intervals, 2);
        const std::int64_t eighth = grid_index(t, 0.5);
        int pitch = root;
        switch (floor_mod(eighth, std::int64_t{8})) {
            case 2: case 3: case 6: pitch = root + fifth; break;
            case 7: pitch = c.complexity >= 0.5 ? root + 12 : root + fifth; break;
            default: break;
        }
        c.add(pitch, t, 0.42, floor_mod(eighth, std::int64_t{2}) == 0 ? 106 : 92);
    }
}

using StyleFn = void (*)(Ctx&);

// Matches exactly, so the caller trims and lower-cases first. A name added to bass_styles() also
// needs a branch here, or it is rejected by an error that lists it as available.
StyleFn style_fn(const std::string& style) {
    if (style == "rolling") return rolling;
    if (style == "offbeat") return offbeat;
    if (style == "sub") return sub;
    if (style == "acid") return acid;
    if (style == "walking") return walking;
    if (style == "synth_pop") return synth_pop;
    std::string names;
    for (const auto& name : bass_styles()) names += (names.empty() ? "" : ", ") + name;
    throw InvalidArgumentError("unknown bass style " + quote_text(style) + "; available: " + join_names(bass_styles()));
}

// The tonic triad as the scale spells it: its major third when it has one,
// else its minor third; its perfect fifth when it has one, else its
// diminished fifth (locrian). Minor scales give 0, 3, 7 and major ones
// 0, 4, 7, as the name rule of the tonic segment does.
std::vector<int> scale_triad(const std::vector<int>& scale) {
    const auto has = [&](int interval) { return std::find(scale.begin(), scale.end(), interval) != scale.end(); };
    // A scale of 0, 1, 3, 5, 6, 8, 10 has neither 4 nor 7 and gives 0, 3, 6.
    return {0, has(4) ? 4 : 3, has(7) ? 7 : 6};
}

// Keeps the line in the register of the requested octave.
void fold_register(std::vector<NoteEvent>& notes, int octave) {
    // Octave 2 gives 55, so 59 drops to 47. The floor of 12 is applied second and wins when a very
    // low octave puts this limit beneath it.
    const int upper = 12 * (octave + 2) + 7;
    for (auto& n : notes) {
        while (n.pitch > upper) n.pitch -= 12;
        while (n.pitch < 12) n.pitch += 12;
    }
}

}  // namespace

Generated generate(std::string_view key, std::string_view scale, std::string_view style,
                   std::int64_t bars, int octave, double complexity, double swing,
                   double humanize, const json& seed,
                   const std::optional<std::string>& progression) {
    const std::string name = to_lower(trim_space(style));
    const StyleFn play = style_fn(name);
    const std::vector<int>& scale_intervals = get_scale(scale);
    Rng rng = make_rng(seed);
    const double total = static_cast<double>(bars) * 4.0;
    const std::vector<Segment> segments = chord_roots(key, scale, progression, bars, octave);

    const bool follows_progression = progression.has_value() && !progression->empty();

    std::vector<NoteEvent> notes;
    Ctx ctx{segments, total, complexity, rng, notes};
    if (!follows_progression) ctx.walking_triad = scale_triad(scale_intervals);
    play(ctx);
    // Folding changes pitches and can bring two notes together, so it runs before the merge, and
    // the merge runs before humanizing alters the notes.
    fold_register(notes, octave);
    merge_doubled_notes(notes);  // chords of a zero-length clip all start at 0
    humanize_notes(notes, humanize, rng, swing);
    sort_notes(notes);

    json meta = json::object();
    // The style is reported trimmed and in lower case, while key and scale are given back as
    // passed.
    meta["style"] = name;
    meta["key"] = std::string(key);
    meta["scale"] = std::string(scale);
    meta["bars"] = bars;
    meta["octave"] = octave;
    meta["follows_progression"] = follows_progression;
    meta["scale_intervals"] = scale_intervals;
    return {std::move(notes), std::move(meta)};
}

}  // namespace bass
}  // namespace kestrelune::music
