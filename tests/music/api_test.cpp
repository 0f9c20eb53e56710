/*
 * Exercises the JSON-facing music functions: the style lists, the reference tables and the four
 * generators. Loosely typed arguments are converted and range-checked first, then reach a
 * generator, which returns notes together with a `meta` object that reports the settings used.
 * Refusals are tested by running a lambda and comparing the whole error message, so rewording a
 * message breaks these tests. The tests share no state and pass fixed seeds, so a failure can be
 * repeated. The widest test tries large grids of settings to look for doubled notes.
 */
#include "music/api.hpp"

#include <set>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "music/bass.hpp"
#include "music/harmony.hpp"
#include "music/melody.hpp"
#include "music/theory.hpp"
#include "music_test_util.hpp"

namespace kestrelune::music {
namespace {

using testing::failure_of;
using testing::invalid_argument_of;

// The json type keeps keys in the order they were inserted, so comparing this list pins the order
// in which callers see them.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& [k, _] : object.items()) out.push_back(k);
    return out;
}

TEST(ListStyles, CatalogueOrder) {
    const json styles = list_styles();
    EXPECT_EQ(keys_of(styles), (std::vector<std::string>{"drums", "bass", "chord_rhythms", "melody_contours",
                                                         "progressions", "scales"}));
    EXPECT_EQ(styles["drums"].front(), "ambient_perc");
    EXPECT_EQ(styles["bass"], json::parse(R"(["rolling","offbeat","sub","acid","walking","synth_pop"])"));
    EXPECT_EQ(styles["chord_rhythms"], json::parse(R"(["sustained","stabs","offbeat","arpeggio","pulse"])"));
    EXPECT_EQ(styles["melody_contours"], json::parse(R"(["arch","rise","fall","wave","static"])"));
    // Alphabetical here, while reference() lists the same presets as pop, sad, epic, jazz,
    // tension. The two orders are pinned separately, so neither can simply be built from the
    // other.
    EXPECT_EQ(styles["progressions"], json::parse(R"(["epic","jazz","pop","sad","tension"])"));
    EXPECT_EQ(styles["scales"].size(), 13u);
    EXPECT_EQ(styles["scales"].front(), "blues");
}

TEST(Reference, TopicsSelectKeys) {
    const json all = reference();
    // Leaving the topic out means "all".
    EXPECT_EQ(all, reference("all"));
    EXPECT_EQ(keys_of(all), (std::vector<std::string>{"scales", "drum_styles", "bass_styles", "chord_rhythms",
                                                      "melody_contours", "progression_presets",
                                                      "progression_syntax", "general_midi_drum_map",
                                                      "drum_rack_role_keywords"}));
    EXPECT_EQ(keys_of(reference("drum_map")),
              (std::vector<std::string>{"general_midi_drum_map", "drum_rack_role_keywords"}));
    EXPECT_EQ(keys_of(reference("styles")),
              (std::vector<std::string>{"drum_styles", "bass_styles", "chord_rhythms", "melody_contours"}));
    // Topics are matched exactly. A different case, a leading blank, an unknown word or a value
    // that is not text gives an empty object and no error. Null belongs to this group too and does
    // not stand for "all".
    for (const json& topic : {json("SCALES"), json(" scales"), json("chords"), json(3), json(nullptr)})
        EXPECT_EQ(reference(topic), json::object()) << topic;
    EXPECT_EQ(keys_of(all["scales"]).front(), "blues");
    EXPECT_EQ(all["scales"]["minor"], json::parse("[0,2,3,5,7,8,10]"));
    EXPECT_EQ(keys_of(all["progression_presets"]), (std::vector<std::string>{"pop", "sad", "epic", "jazz", "tension"}));
    EXPECT_EQ(all["progression_presets"]["tension"], "i-bII-i-vii\u00b0");
    EXPECT_EQ(all["drum_styles"]["trap"], "Trap: sparse 808 kicks, snare on 3, rolling hats");
    EXPECT_EQ(keys_of(all["general_midi_drum_map"]).front(), "kick");
    EXPECT_EQ(all["general_midi_drum_map"]["perc"], 63);
    EXPECT_EQ(keys_of(all["drum_rack_role_keywords"])[4], "oh");
    EXPECT_EQ(all["drum_rack_role_keywords"]["snare"], json::parse(R"(["snare","sd","sn "])"));
    EXPECT_EQ(all["progression_syntax"],
              "Roman numerals joined by '-': upper=major (I, IV), lower=minor (i, vi), \u00b0 or dim=diminished, "
              "+=augmented, leading b/# borrows (bVII), suffixes: 7, maj7, sus2, sus4. Example: i-VI-III-VII");
}

TEST(Facade, ConvertsCountsAndAmounts) {
    // A bar count of 2.9 becomes 2: it is cut off, not rounded. The integer swing 0 is reported as
    // a floating-point number, so the type in `meta` does not depend on how the caller wrote it.
    const Generated d = generate_drum_pattern("techno", 2.9, std::nullopt, 1, 0, 0, 0.3, nullptr);
    EXPECT_EQ(d.meta["bars"], 2);
    EXPECT_TRUE(d.meta["swing"].is_number_float());
    const Generated c = generate_chord_progression("C", "minor", "i", 1, "close", 4.0, "sustained", 99.7, 0, 1);
    // Velocity is cut off as well: 99.7 gives 99, not 100.
    EXPECT_EQ(c.notes.front().velocity, 99);
    const Generated m = generate_melody("C", "minor", 1, 5, 1, 12.0, "static", 0, 1, nullptr);
    EXPECT_TRUE(m.meta["density"].is_number_float());
    // With a null progression the bass stays on the key, and `meta` says so.
    const Generated b = generate_bassline("C", "minor", "sub", 1, 2, 0.5, 0, 0, 1, nullptr);
    EXPECT_FALSE(b.meta["follows_progression"].get<bool>());
}

TEST(Facade, RefusesValuesThatDoNotConvertBeforeGenerating) {
    // "polka" is not a drum style either, yet the message is about the bars: conversion comes
    // before the style is looked up. The melody case works the same way, with "x" reported ahead
    // of the contour "nope".
    EXPECT_EQ(invalid_argument_of([] { generate_drum_pattern("polka", "two", std::nullopt, 1, 0, 0, 0.5, nullptr); }),
              "bars must be a number, got 'two'");
    EXPECT_EQ(invalid_argument_of([] { generate_melody("C", "minor", 1, 5, "x", 12, "nope", 0, 1, nullptr); }),
              "density must be a number, got 'x'");
    // A number that converts can still be refused for its size.
    EXPECT_EQ(invalid_argument_of([] { generate_bassline("C", "minor", "sub", 1, 5000000, 0.5, 0, 0, 1, nullptr); }),
              "octave is out of range: 5000000");
    // Unlike the bar count, fill_every is not cut to an integer, because only an integer or null
    // is accepted.
    EXPECT_EQ(invalid_argument_of([] { generate_drum_pattern("techno", 1, std::nullopt, 1, 0, 0, 0.5, 1.5); }),
              "fill_every must be an integer or null, got 1.5");
    // The number is refused, not turned into the text "7".
    EXPECT_EQ(invalid_argument_of([] { generate_bassline("C", "minor", 7, 1, 2, 0.5, 0, 0, 1, nullptr); }),
              "style must be a text, got 7");
}

TEST(Facade, BarsPerChordHasAnUpperBound) {
    const auto chords = [](const json& bars_per_chord) {
        return generate_chord_progression("C", "minor", "sad", bars_per_chord, "close", 4, "arpeggio", 90, 0, 1);
    };
    // The bound itself is allowed: 4 chords of 64 bars with 16 arpeggio notes to the bar make 4096
    // notes.
    EXPECT_EQ(chords(64).notes.size(), 4u * 64 * 16);
    // 64.5 is refused, so the value is compared before any cutting, which would have brought it
    // down to 64.
    for (const json& refused : {json(64.5), json(10000), json(1e8)})
        EXPECT_EQ(invalid_argument_of([&] { chords(refused); }),
                  "bars_per_chord is out of range: " + quoted_form(refused) + " (at most 64)");
    // The range check is the facade's: it comes before the generator's own.
    EXPECT_EQ(invalid_argument_of([] {
                  generate_chord_progression("C", "minor", "sad", 100, "close", 4, "Stabs", 90, 0, 1);
              }),
              "bars_per_chord is out of range: 100 (at most 64)");
    // Zero gets a message of its own, without the upper bound.
    EXPECT_EQ(invalid_argument_of([&] { chords(0); }), "bars_per_chord must be > 0");
}

TEST(Facade, ALongProgressionStopsOnceItsNotesCannotFitOneWrite) {
    // 64 arpeggiated bars are 1024 notes a chord: 625 chords stay within
    // the bound, 626 pass it.
    const auto chords = [](int count) {
        // Starts with one chord and appends count - 1 more, so `count` must be at least 1.
        std::string progression = "i";
        for (int i = 1; i < count; ++i) progression += "-i";
        return generate_chord_progression("C", "minor", progression, 64, "close", 4, "arpeggio", 90, 0, 1);
    };
    // 625 * 1024 is exactly 640000, so the bound is inclusive; one more chord makes 641024.
    EXPECT_EQ(chords(625).notes.size(), 640000u);
    // The message names the chords of the whole progression, not the chord at which the count went
    // over. In full, 4096 chords would be 4194304 notes.
    for (int refused : {626, 4096})
        EXPECT_EQ(failure_of<OversizeError>([&] { chords(refused); }),
                  "too many notes: the progression's " + std::to_string(refused) +
                      " chords make more than 640000, more than one add_notes request carries");
}

// Notes of one pitch that start together, as "pitch@start" texts.
std::vector<std::string> doubles_in(const std::vector<NoteEvent>& notes) {
    std::set<std::pair<int, double>> seen;
    std::vector<std::string> out;
    for (const auto& n : notes)
        if (!seen.insert({n.pitch, n.start_time}).second)
            out.push_back(std::to_string(n.pitch) + "@" + format_g(n.start_time));
    return out;
}

// Without jitter every note sits on its step, so two notes of one pitch on
// one step would show as equal starts.
TEST(Facade, NoGeneratorDoublesANoteOnAStep) {
    // The second and third racks lack pads for most roles or have them under unusual notes.
    // Different roles then end up on one pitch, which is where a drum pattern could double a note.
    const std::optional<DrumPads> racks[] = {
        std::nullopt,
        DrumPads{{39, "Kick"}},                     // clap falls back onto the kick's pad
        DrumPads{{42, "Snare"}, {36, "Hat"}},       // hats on the kick's note, snare on the hats'
    };
    // Comes to 1728 patterns for each style: 3 racks, 6 complexities, 4 fills, 4 lengths, 2 swings
    // and 3 seeds.
    for (const auto& style : list_drum_styles())
        for (const auto& pads : racks)
            for (const double complexity : {0.0, 0.3, 0.4, 0.5, 0.75, 1.0})
                for (const json& fill : {json(nullptr), json(1), json(2), json(4)})
                    for (const int bars : {1, 2, 4, 8})
                        for (const double swing : {0.0, 1.0})
                            for (int seed = 0; seed < 3; ++seed) {
                                // The literal 0 after the seed switches jitter off. With jitter,
                                // two notes on one step would start at slightly different times
                                // and escape the check.
                                const Generated g =
                                    generate_drum_pattern(style, bars, pads, seed, 0, swing, complexity, fill);
                                // ASSERT stops at the first doubled note, so a fault does not
                                // print thousands of failures, and the streamed settings tell
                                // which combination it was.
                                ASSERT_EQ(doubles_in(g.notes), std::vector<std::string>{})
                                    << style << " bars " << bars << " complexity " << complexity << " fill " << fill;
                            }
    for (const char* progression : {"sad", "jazz", "tension", "I-I", "i-i-i-V7"})
        for (const auto& rhythm : chord_rhythms())
            for (const char* voicing : {"close", "open", "spread", "drop2"})
                for (const int octave : {-1, 1, 4, 7, 9})
                    for (const double bars_per_chord : {0.0000001, 0.25, 0.3, 1.0, 1.5})
                        ASSERT_EQ(doubles_in(generate_chord_progression("B", "major", progression, bars_per_chord,
                                                                        voicing, octave, rhythm, 90, 0, 1)
                                                 .notes),
                                  std::vector<std::string>{})
                            << progression << " " << rhythm << " " << voicing << " " << octave << " "
                            << bars_per_chord;
    // Repeated chords bring the same bass note back at each change, and seven chords over at most
    // four bars put several changes into one bar. Zero bars is included as the smallest length.
    for (const auto& style : bass_styles())
        for (const json& progression : {json(nullptr), json("I-I"), json("sad"), json("i-i-i-i-i-i-i")})
            for (const int bars : {0, 1, 2, 4})
                for (const double complexity : {0.0, 0.3, 0.6, 1.0})
                    for (const double swing : {0.0, 1.0})
                        for (int seed = 0; seed < 3; ++seed)
                            ASSERT_EQ(doubles_in(generate_bassline("A", "locrian", style, bars, 0, complexity, swing,
                                                                   0, seed, progression)
                                                     .notes),
                                      std::vector<std::string>{})
                                << style << " " << progression << " bars " << bars << " complexity " << complexity;
    // Octave 9 puts the melody near the top of the MIDI range, and the progression has nine equal
    // chords for eight bars, so chord changes do not line up with bar lines.
    for (const auto& contour : melody_contours())
        for (const double density : {0.0, 0.5, 1.0})
            for (const json& progression : {json(nullptr), json("I-I-I-I-I-I-I-I-I")})
                for (int seed = 0; seed < 10; ++seed)
                    ASSERT_EQ(doubles_in(generate_melody("C", "blues", 8, 9, density, 5, contour, 0, seed,
                                                         progression)
                                             .notes),
                              std::vector<std::string>{})
                        << contour << " " << density << " " << seed;
}

// Swing, jitter and a high complexity are all in use, so the random choices matter. Both runs
// happen in one process, which means a generator that carried random state from one call to the
// next would fail here.
TEST(Facade, SameIntegerSeedSameResult) {
    const auto run = [] {
        return generate_bassline("D", "dorian", "acid", 4, 2, 0.8, 0.2, 0.3, 99, "ii-V");
    };
    const Generated a = run(), b = run();
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.meta, b.meta);
}

}  // namespace
}  // namespace kestrelune::music
