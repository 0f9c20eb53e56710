/*
 * Turns a chord progression into timed, voiced notes. generate looks up a player function for the
 * rhythm, parses the progression, then gives the player one ChordSlot per chord and a shared note
 * list to append to. From the second chord on, voicing receives the previous chord's pitches, so
 * chords must be handled in order. The finished list is merged, jittered and sorted, in that
 * order, and returned with a JSON description.
 */
#include "music/harmony.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "music/theory.hpp"

namespace kestrelune::music {

const std::vector<std::string>& chord_rhythms() {
    static const std::vector<std::string> table = {"sustained", "stabs", "offbeat", "arpeggio",
                                                   "pulse"};
    return table;
}

namespace harmony {

namespace {

// Tolerance in beats: a chord_len that rounding left a hair above a multiple of the step would
// otherwise get one more hit at its very end, where the next chord begins.
constexpr double GUARD = 0.000001;

struct Stab {
    double offset;
    double gate;
    double accent;
};
// Offsets and gates are in beats within one 4-beat bar. Offsets must stay ascending, because stabs
// stops at the first one past the chord's end.
constexpr Stab STAB_PATTERN[] = {{0.0, 0.4, 1.0},  {0.75, 0.2, 0.8}, {1.5, 0.4, 0.9},
                                 {2.5, 0.2, 0.75}, {3.0, 0.4, 0.95}, {3.75, 0.2, 0.7}};

struct ChordSlot {
    // A reference, so the vector must outlive the slot; generate's temporary slot lasts only for
    // one player call.
    const std::vector<int>& pitches;
    double start;
    double chord_len;
    double base;  // base velocity
};

void sustained(std::vector<NoteEvent>& out, const ChordSlot& c) {
    for (int p : c.pitches) out.push_back(make_note(p, c.start, c.chord_len * 0.98, c.base));
}

// Restarts the pattern every 4 beats and cuts it at the chord's end: 6 beats take the whole bar,
// then 4.0, 4.75 and 5.5, while 6.5 is out.
void stabs(std::vector<NoteEvent>& out, const ChordSlot& c) {
    for (double t = 0.0; t < c.chord_len - GUARD; t += 4.0) {
        for (const Stab& s : STAB_PATTERN) {
            if (t + s.offset >= c.chord_len) break;
            for (int p : c.pitches)
                out.push_back(make_note(p, c.start + t + s.offset, s.gate, c.base * s.accent));
        }
    }
}

void offbeat(std::vector<NoteEvent>& out, const ChordSlot& c) {
    for (double t = 0.5; t < c.chord_len - GUARD; t += 1.0) {
        // The exact comparison works because 0.5 plus whole steps has no rounding error in binary.
        const double accent = std::fmod(t, 2.0) == 0.5 ? 1.0 : 0.9;
        for (int p : c.pitches) out.push_back(make_note(p, c.start + t, 0.35, c.base * accent));
    }
}

void pulse(std::vector<NoteEvent>& out, const ChordSlot& c) {
    for (double t = 0.0; t < c.chord_len - GUARD; t += 0.5) {
        const double accent = std::fmod(t, 4.0) == 0.0 ? 1.0 : 0.82;
        for (int p : c.pitches) out.push_back(make_note(p, c.start + t, 0.45, c.base * accent));
    }
}

void arpeggio(std::vector<NoteEvent>& out, const ChordSlot& c) {
    const std::size_t n = c.pitches.size();
    // i % n below would divide by zero.
    if (n == 0) return;
    std::size_t i = 0;
    for (double t = 0.0; t < c.chord_len - GUARD; t += 0.25, ++i) {
        // Each return to the first pitch is accented; three pitches put accents at 0, 0.75 and
        // 1.5.
        const double accent = i % n == 0 ? 1.0 : 0.85;
        out.push_back(make_note(c.pitches[i % n], c.start + t, 0.22, c.base * accent));
    }
}

using RhythmFn = void (*)(std::vector<NoteEvent>&, const ChordSlot&);

// Keep the branches in step with chord_rhythms, which supplies the names listed in the error.
RhythmFn rhythm_fn(std::string_view rhythm) {
    if (rhythm == "sustained") return sustained;
    if (rhythm == "stabs") return stabs;
    if (rhythm == "offbeat") return offbeat;
    if (rhythm == "arpeggio") return arpeggio;
    if (rhythm == "pulse") return pulse;
    std::string names;
    for (const auto& name : chord_rhythms()) names += (names.empty() ? "" : ", ") + name;
    throw InvalidArgumentError("unknown rhythm " + quote_text(rhythm) + "; available: " + join_names(chord_rhythms()));
}

}  // namespace

Generated generate(std::string_view key, std::string_view scale, std::string_view progression,
                   double bars_per_chord, std::string_view voicing, int octave,
                   std::string_view rhythm, std::int64_t velocity, double humanize,
                   const json& seed) {
    const RhythmFn play = rhythm_fn(rhythm);
    if (bars_per_chord <= 0) throw InvalidArgumentError("bars_per_chord must be > 0");
    const std::vector<ParsedChord> chords = parse_progression(progression, key, scale);
    Rng rng = make_rng(seed);

    const double chord_len = bars_per_chord * 4.0;
    // Clamped before the accents apply: 200 becomes 127, and an accent of 0.75 then gives 95.
    // Unclamped, 150 would end at 127 and the accent would be lost.
    const double base = static_cast<double>(std::clamp<std::int64_t>(velocity, 1, 127));

    std::vector<NoteEvent> notes;
    json chord_list = json::array();
    std::vector<int> previous;
    for (std::size_t ci = 0; ci < chords.size(); ++ci) {
        const ParsedChord& chord = chords[ci];
        std::vector<int> pitches = voice_chord(chord.root_pc, chord.intervals, octave, voicing,
                                               ci == 0 ? nullptr : &previous);
        previous = pitches;
        chord_list.push_back({{"symbol", chord.symbol}, {"pitches", pitches}});
        // The start is multiplied out, not summed, so rounding error does not build up along the
        // progression.
        play(notes, {pitches, static_cast<double>(ci) * chord_len, chord_len, base});
        // A chord holds at most bars_per_chord's bound of notes, so a long
        // progression is stopped before it fills memory.
        if (notes.size() > MAX_NOTES_PER_CALL)
            throw OversizeError("too many notes: the progression's " + std::to_string(chords.size()) +
                                " chords make more than " + std::to_string(MAX_NOTES_PER_CALL) +
                                ", more than one add_notes request carries");
    }

    // Chords too short to part on the 6-decimal grid start together.
    merge_doubled_notes(notes);
    humanize_notes(notes, humanize, rng);
    sort_notes(notes);

    json meta = json::object();
    meta["progression"] = std::string(progression);
    meta["key"] = std::string(key);
    meta["scale"] = std::string(scale);
    meta["voicing"] = std::string(voicing);
    meta["rhythm"] = std::string(rhythm);
    meta["chords"] = std::move(chord_list);
    meta["length_beats"] = static_cast<double>(chords.size()) * chord_len;
    return {std::move(notes), std::move(meta)};
}

}  // namespace harmony
}  // namespace kestrelune::music
