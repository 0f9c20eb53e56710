/*
 * Tests the chord generator: how a progression becomes voiced chords, how a rhythm pattern spreads
 * each chord over time, and which inputs are refused. All calls go through chords_of, which fixes
 * the key to C minor and the octave to 4. Pattern tests then use first_voice to reduce the block
 * chords to a single line of starts, durations and velocities. The last test pins the first notes
 * of a jittered run.
 */
#include "music/harmony.hpp"

#include <map>

#include <gtest/gtest.h>

#include "music_test_util.hpp"

namespace kestrelune::music {
namespace {

using testing::invalid_argument_of;
using testing::NoteTuple;
using testing::tuples_of;

Generated chords_of(const std::string& rhythm, double bars_per_chord = 1.0,
                    const std::string& progression = "sad", std::int64_t velocity = 90,
                    double humanize = 0.0, const json& seed = 1, const std::string& voicing = "close") {
    return harmony::generate("C", "minor", progression, bars_per_chord, voicing, 4, rhythm, velocity,
                             humanize, seed);
}

// Notes of the first pitch of the first chord, as (start, duration, velocity).
std::vector<std::tuple<double, double, int>> first_voice(const Generated& g, double before = 4.0) {
    // The limit on start times is needed because later chords can share the pitch. In "sad" the
    // second chord is 60, 63, 68, so without the cut at 4.0 its 60 would be mixed in with the
    // first chord's.
    const int pitch = g.meta["chords"][0]["pitches"][0].get<int>();
    std::vector<std::tuple<double, double, int>> out;
    for (const auto& n : g.notes)
        if (n.pitch == pitch && n.start_time < before) out.emplace_back(n.start_time, n.duration, n.velocity);
    return out;
}

TEST(ChordGenerate, SustainedSadProgression) {
    const Generated g = chords_of("sustained");
    ASSERT_EQ(g.notes.size(), 12u);
    std::map<double, int> per_start;
    for (const auto& n : g.notes) {
        ++per_start[n.start_time];
        // A held chord lasts 98% of its span: 4 x 0.98 = 3.92.
        EXPECT_EQ(n.duration, 3.92);
        EXPECT_EQ(n.velocity, 90);
    }
    EXPECT_EQ(per_start, (std::map<double, int>{{0.0, 3}, {4.0, 3}, {8.0, 3}, {12.0, 3}}));
    EXPECT_EQ(g.meta["progression"], "sad");
    EXPECT_EQ(g.meta["length_beats"], 16.0);
    // JSON numbers compare by value, so the line above would accept an integer 16 too. This one
    // makes sure the length is stored as a float.
    EXPECT_TRUE(g.meta["length_beats"].is_number_float());
    std::vector<std::string> keys;
    // The metadata keeps its keys in the order they were added, and that order is checked here.
    for (const auto& [k, _] : g.meta.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"progression", "key", "scale", "voicing", "rhythm",
                                              "chords", "length_beats"}));
}

// For the second chord, 60, 63, 68 has the mean 63.67, only 0.33 from the previous 63.33. The
// inversion 56, 60, 63 has 59.67 and loses.
TEST(ChordGenerate, ChordsInMetaAreTheVoiceLedPitchesOfTheNotes) {
    const Generated g = chords_of("sustained");
    EXPECT_EQ(g.meta["chords"][0], json::parse(R"({"symbol":"i","pitches":[60,63,67]})"));
    // VI (Ab) led from C minor: the inversion nearest to the mean 63.33.
    EXPECT_EQ(g.meta["chords"][1]["pitches"], json::parse("[60,63,68]"));
    for (std::size_t ci = 0; ci < 4; ++ci) {
        std::vector<int> sounding;
        for (const auto& n : testing::at_time(g.notes, 4.0 * ci)) sounding.push_back(n.pitch);
        // This also needs the notes of a chord to be listed in the same order as in the metadata,
        // from low to high.
        EXPECT_EQ(json(sounding), g.meta["chords"][ci]["pitches"]);
    }
}

TEST(ChordGenerate, RhythmPatterns) {
    using V = std::vector<std::tuple<double, double, int>>;
    EXPECT_EQ(first_voice(chords_of("stabs")),
              (V{{0.0, 0.4, 90}, {0.75, 0.2, 72}, {1.5, 0.4, 81}, {2.5, 0.2, 68}, {3.0, 0.4, 86}, {3.75, 0.2, 63}}));
    // Half a bar is 2 beats, so the pattern is cut after the hit at 1.5; the hits at 2.5, 3.0 and
    // 3.75 fall outside the chord.
    EXPECT_EQ(first_voice(chords_of("stabs", 0.5), 2.0), (V{{0.0, 0.4, 90}, {0.75, 0.2, 72}, {1.5, 0.4, 81}}));
    const auto long_stabs = first_voice(chords_of("stabs", 1.5, "i"), 6.0);
    // The pattern repeats each 4 beats. A 6-beat chord gets all six hits and then the first three
    // again at 4.0, 4.75 and 5.5, nine in total.
    ASSERT_EQ(long_stabs.size(), 9u);
    EXPECT_EQ(std::get<0>(long_stabs[6]), 4.0);
    EXPECT_EQ(std::get<0>(long_stabs[8]), 5.5);
    EXPECT_EQ(first_voice(chords_of("offbeat")), (V{{0.5, 0.35, 90}, {1.5, 0.35, 81}, {2.5, 0.35, 90}, {3.5, 0.35, 81}}));
    // An eighth of a bar is 0.5 beats. The first offbeat would start exactly where the chord ends,
    // so nothing is played.
    EXPECT_TRUE(chords_of("offbeat", 0.125).notes.empty());
    const auto pulse = first_voice(chords_of("pulse"));
    ASSERT_EQ(pulse.size(), 8u);
    EXPECT_EQ(pulse[0], (std::tuple<double, double, int>{0.0, 0.45, 90}));
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(std::get<2>(pulse[i]), 74);
}

TEST(ChordGenerate, ArpeggioCyclesThroughTheChord) {
    const Generated g = chords_of("arpeggio", 1.0, "i");
    ASSERT_EQ(g.notes.size(), 16u);
    const int expected_pitch[3] = {60, 63, 67};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(g.notes[i].pitch, expected_pitch[i % 3]);
        EXPECT_EQ(g.notes[i].start_time, i * 0.25);
        EXPECT_EQ(g.notes[i].duration, 0.22);
        // The accent marks each return to the chord's lowest note and not the beat, so with three
        // notes it falls on steps 0, 3, 6 and so on.
        EXPECT_EQ(g.notes[i].velocity, i % 3 == 0 ? 90 : 76);
    }
    const Generated seventh = chords_of("arpeggio", 1.0, "i7");
    // With four chord tones the cycle is four long: step 4 is accented and step 3, which a triad
    // would accent, is not.
    EXPECT_EQ(seventh.notes[4].velocity, 90);
    EXPECT_EQ(seventh.notes[3].velocity, 76);
}

TEST(ChordGenerate, AccentsCountFromEachChordStart) {
    const Generated g = chords_of("pulse", 1.5, "i-iv");
    std::vector<double> accented;
    for (const auto& n : g.notes)
        if (n.start_time >= 6.0 && n.velocity == 90 && n.pitch == g.meta["chords"][1]["pitches"][0].get<int>()) accented.push_back(n.start_time);
    // The second chord starts at 6.0, and its next accent comes 4 beats later, at 10.0. Counting
    // from the start of the clip would give 8.0 instead. The pitch filter above keeps one voice,
    // so each accent is listed once.
    EXPECT_EQ(accented, (std::vector<double>{6.0, 10.0}));
}

TEST(ChordGenerate, BaseVelocityIsClampedAfterTruncation) {
    // Out-of-range velocities are not refused: they are brought to the nearest of 1 and 127.
    EXPECT_EQ(chords_of("sustained", 1, "i", 200).notes[0].velocity, 127);
    EXPECT_EQ(chords_of("sustained", 1, "i", 0).notes[0].velocity, 1);
}

TEST(ChordGenerate, Errors) {
    // Rhythm names are matched exactly, capitals included, unlike the style names of the bass and
    // drum generators.
    EXPECT_EQ(invalid_argument_of([] { chords_of("Stabs"); }),
              "unknown rhythm 'Stabs'; available: sustained, stabs, offbeat, arpeggio, pulse");
    EXPECT_EQ(invalid_argument_of([] { chords_of("sustained", 0); }), "bars_per_chord must be > 0");
    EXPECT_EQ(invalid_argument_of([] { chords_of("sustained", -1); }), "bars_per_chord must be > 0");
    // Both arguments are bad here, which shows that the rhythm is checked before the length.
    EXPECT_EQ(invalid_argument_of([] { chords_of("x", 0); }).rfind("unknown rhythm", 0), 0u);
    EXPECT_EQ(invalid_argument_of([] { chords_of("sustained", 1, "Q"); }), "cannot parse Roman numeral 'Q'");
    // The chord generator cannot work without a progression, so "" is an error here, while the
    // bass generator takes it to mean none.
    EXPECT_EQ(invalid_argument_of([] { chords_of("sustained", 1, ""); }), "empty progression ''");
}

// Pinned output: a change of draw order or arithmetic shows here.
const std::vector<NoteTuple> GOLDEN_CHORDS = {
    {62, 0, 0.4, 101},
    {65, 0, 0.4, 97},
    {69, 0.00926, 0.4, 99},
    {72, 0.014642, 0.4, 94},
    {62, 0.742581, 0.2, 78},
    {65, 0.753263, 0.2, 78},
    {69, 0.753674, 0.2, 85},
    {72, 0.756665, 0.2, 82},
    {62, 1.48989, 0.4, 80},
    {65, 1.496445, 0.4, 86},
};

TEST(ChordGenerate, SameSeedSameNotesAndPinnedDrawOrder) {
    const Generated a = chords_of("stabs", 1, "jazz", 100, 0.5, 77);
    EXPECT_EQ(a.notes, chords_of("stabs", 1, "jazz", 100, 0.5, 77).notes);
    // Each chord here has four notes, so ten tuples cover two whole stabs and half of the third.
    // Every note has its own shift and velocity change.
    EXPECT_EQ(tuples_of(a.notes, 10), GOLDEN_CHORDS);
}

}  // namespace
}  // namespace kestrelune::music
