/*
 * Exercises the bass generator style by style, checking the notes and the metadata it returns.
 * Tests go through bass_of, which fills in the arguments a test leaves alone, and then compare
 * either tuples of pitch, start, duration and velocity or the pitches alone. Swing and jitter are
 * off by default, so starts and lengths can be compared exactly. The last test turns both on and
 * pins the result for one seed.
 */
#include "music/bass.hpp"

#include <gtest/gtest.h>

#include "music_test_util.hpp"

namespace kestrelune::music {
namespace {

using testing::invalid_argument_of;
using testing::NoteTuple;
using testing::tuples_of;

// The parameter order differs from bass::generate, which takes key and scale before the style and
// the progression last. Calls pass arguments by position, so a parameter inserted in the middle
// would shift the numbers in existing calls without a compile error.
Generated bass_of(const std::string& style, std::int64_t bars = 1, double complexity = 0.5,
                  const std::string& key = "C", const std::string& scale = "minor", int octave = 2,
                  std::optional<std::string> progression = std::nullopt, double swing = 0.0,
                  double humanize = 0.0, const json& seed = 1) {
    return bass::generate(key, scale, style, bars, octave, complexity, swing, humanize, seed, progression);
}

std::vector<int> pitches(const Generated& g) {
    std::vector<int> out;
    for (const auto& n : g.notes) out.push_back(n.pitch);
    return out;
}

TEST(BassGenerate, SubHoldsTheTonic) {
    const Generated g = bass_of("sub", 2);
    // One note fills 95% of the clip: 2 bars are 8 beats, and 8 x 0.95 = 7.6. C in octave 2 is 12
    // x (2 + 1) = 36.
    EXPECT_EQ(tuples_of(g.notes), (std::vector<NoteTuple>{{36, 0.0, 7.6, 100}}));
    EXPECT_EQ(dump_message(g.meta),
              R"({"style":"sub","key":"C","scale":"minor","bars":2,"octave":2,"follows_progression":false,"scale_intervals":[0,2,3,5,7,8,10]})");
}

TEST(BassGenerate, WalkingTakesItsThirdAndFifthFromTheScale) {
    // After root, third and fifth, beat 3.0 takes the note a semitone below the root, 36 - 1 = 35.
    // The downbeat is the loudest.
    EXPECT_EQ(tuples_of(bass_of("walking").notes),
              (std::vector<NoteTuple>{{36, 0.0, 0.9, 104}, {39, 1.0, 0.9, 96}, {43, 2.0, 0.9, 96}, {35, 3.0, 0.9, 96}}));
    struct Case { const char* key; const char* scale; std::vector<int> want; };
    // The five- and six-note scales show that a third cannot be picked by its position in the
    // scale: the third entry of minor pentatonic is a fourth, yet 39 is wanted. Locrian has a
    // diminished fifth, 36 + 6 = 42, where the other rows have a perfect one.
    const Case cases[] = {
        {"C", "major", {36, 40, 43, 35}},          {"C", "minor", {36, 39, 43, 35}},
        {"C", "harmonic_minor", {36, 39, 43, 35}}, {"C", "lydian", {36, 40, 43, 35}},
        {"C", "mixolydian", {36, 40, 43, 35}},     {"C", "major_pentatonic", {36, 40, 43, 35}},
        {"C", "minor_pentatonic", {36, 39, 43, 35}},
        {"C", "dorian", {36, 39, 43, 35}},         {"D", "dorian", {38, 41, 45, 37}},
        {"C", "phrygian", {36, 39, 43, 35}},       {"C", "locrian", {36, 39, 42, 35}},
        {"C", "blues", {36, 39, 43, 35}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pitches(bass_of("walking", 1, 0.5, c.key, c.scale)), c.want) << c.key << " " << c.scale;
    // A progression still gives each chord's own third and fifth.
    EXPECT_EQ(pitches(bass_of("walking", 1, 0.5, "C", "dorian", 2, "I")), (std::vector<int>{36, 40, 43, 35}));
    // In octave 0 the root is 12, and the semitone below it would be 11. The expected 23 is that
    // note lifted an octave.
    EXPECT_EQ(pitches(bass_of("walking", 1, 0.5, "C", "minor", 0)), (std::vector<int>{12, 15, 19, 23}));
    const Generated spaced = bass_of(" Walking ", 1, 0.5, "C", " Minor ");
    // The metadata holds the normalised style name but the scale exactly as the caller wrote it,
    // although both lookups ignore case and outer spaces.
    EXPECT_EQ(spaced.meta["style"], "walking");
    EXPECT_EQ(spaced.meta["scale"], " Minor ");
    EXPECT_EQ(pitches(spaced), (std::vector<int>{36, 39, 43, 35}));
}

TEST(BassGenerate, RollingByComplexity) {
    const Generated g = bass_of("rolling", 1, 0.5);
    ASSERT_EQ(g.notes.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        const int pitch = i % 4 == 2 ? 48 : 36;
        const int velocity = i % 4 == 0 ? 112 : 88;
        EXPECT_EQ(testing::tuple_of(g.notes[i]), (NoteTuple{pitch, i * 0.25, 0.2, velocity})) << i;
    }
    // Comparing with sixteen copies of 36 checks two things at once: no step is dropped at 0.2,
    // and the octave jump on the third sixteenth of each beat is gone.
    EXPECT_EQ(pitches(bass_of("rolling", 1, 0.2)), std::vector<int>(16, 36));
    EXPECT_EQ(bass_of("rolling", 1, 0.1).notes.size(), 12u);
    EXPECT_EQ(pitches(bass_of("rolling", 1, 0.5, "A")), std::vector<int>(16, 45));  // jumps fold back
}

TEST(BassGenerate, OffbeatGhostNotes) {
    // 0.59 lies just under the 0.6 used below, so no ghost note may appear: 2 bars with four
    // offbeats each give exactly 8 notes.
    const Generated plain = bass_of("offbeat", 2, 0.59);
    EXPECT_EQ(tuples_of(plain.notes, 2), (std::vector<NoteTuple>{{36, 0.5, 0.4, 104}, {36, 1.5, 0.4, 104}}));
    EXPECT_EQ(plain.notes.size(), 8u);
    int ghosts = 0;
    // The ghost note depends on a random draw, so no single seed proves much. Over twenty seeds it
    // must turn up at least once and be absent at least once. When present it starts at 3.75,
    // after the last offbeat at 3.5, and is therefore notes[4].
    for (std::int64_t seed = 0; seed < 20; ++seed) {
        const Generated g = bass_of("offbeat", 1, 0.6, "C", "minor", 2, std::nullopt, 0, 0, seed);
        if (g.notes.size() == 5) {
            ++ghosts;
            EXPECT_EQ(testing::tuple_of(g.notes[4]), (NoteTuple{48, 3.75, 0.2, 88}));
        }
    }
    EXPECT_GT(ghosts, 0);
    EXPECT_LT(ghosts, 20);
}

TEST(BassGenerate, SynthPopEighths) {
    const Generated g = bass_of("synth_pop", 1, 0.5);
    // Eighths go in pairs of root and fifth. At complexity 0.5 the last one becomes the root an
    // octave up, 48; at 0.4 it stays on the fifth, 43.
    EXPECT_EQ(pitches(g), (std::vector<int>{36, 36, 43, 43, 36, 36, 43, 48}));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(g.notes[i].velocity, i % 2 == 0 ? 106 : 92);
        EXPECT_EQ(g.notes[i].duration, 0.42);
    }
    EXPECT_EQ(pitches(bass_of("synth_pop", 1, 0.4)).back(), 43);
}

TEST(BassGenerate, AcidDensityAndPitches) {
    EXPECT_EQ(bass_of("acid", 2, 1.0).notes.size(), 32u);
    // At complexity 0 the pitch never leaves the root, but odd sixteenths still come and go by
    // chance. Four bars hold 64 steps, so the count lies between the 32 even ones and just under
    // 64. The longer duration, 0.325, outlasts a 0.25 step and runs into the next.
    const Generated low = bass_of("acid", 4, 0.0, "C", "minor", 2, std::nullopt, 0, 0, 5);
    for (const auto& n : low.notes) {
        EXPECT_EQ(n.pitch, 36);
        const double d = n.duration;
        EXPECT_TRUE(d == 0.1375 || d == 0.325) << d;
    }
    EXPECT_GE(low.notes.size(), 32u);  // every even sixteenth
    EXPECT_LT(low.notes.size(), 64u);
}

TEST(BassGenerate, ProgressionSpreadsOverTheClip) {
    const Generated sub2 = bass_of("sub", 2, 0.5, "C", "minor", 2, "sad");
    // Four chords share 8 beats, 2 beats each, and every note again lasts 95% of its span: 2 x
    // 0.95 = 1.9.
    EXPECT_EQ(tuples_of(sub2.notes), (std::vector<NoteTuple>{{36, 0.0, 1.9, 100}, {44, 2.0, 1.9, 100},
                                                             {39, 4.0, 1.9, 100}, {46, 6.0, 1.9, 100}}));
    EXPECT_TRUE(sub2.meta["follows_progression"].get<bool>());
    const Generated sub4 = bass_of("sub", 4, 0.5, "C", "minor", 2, "sad");
    EXPECT_EQ(sub4.notes[3].start_time, 12.0);
    EXPECT_EQ(sub4.notes[3].duration, 3.8);
    // Three chords over 2 bars: the second starts at 2.666..., so beat 3 is its root.
    const Generated walk = bass_of("walking", 2, 0.5, "C", "major", 2, "I-IV-V");
    // The walk restarts at each chord's first whole beat instead of at the bar line. Beats 3, 4
    // and 5 are root, third and fifth of IV (41, 45, 48), and beats 6 and 7 begin V (43, 47), so
    // the last beat is a third and not an approach note.
    EXPECT_EQ(pitches(walk), (std::vector<int>{36, 40, 43, 41, 45, 48, 43, 47}));
    // An empty string counts as no progression at all, while " - " in the error test below is
    // refused.
    EXPECT_FALSE(bass_of("sub", 1, 0.5, "C", "minor", 2, "").meta["follows_progression"].get<bool>());
}

TEST(BassGenerate, EdgeLengthsAndSwing) {
    EXPECT_TRUE(bass_of("rolling", 0).notes.empty());
    // A sub note is still written for a clip of no bars, with its zero length raised to the 0.001
    // minimum.
    EXPECT_EQ(tuples_of(bass_of("sub", 0).notes), (std::vector<NoteTuple>{{36, 0.0, 0.001, 100}}));
    const Generated swung = bass_of("rolling", 1, 0.5, "C", "minor", 2, std::nullopt, 1.0);
    // Full swing delays the second sixteenth by a third of a step: 0.25 + 0.25 / 3, stored to six
    // decimals.
    EXPECT_NEAR(swung.notes[1].start_time, 0.333333, 1e-9);
    EXPECT_EQ(swung.notes[2].start_time, 0.5);
    // Eighth notes fall on even sixteenths, so swing leaves them where they are.
    EXPECT_EQ(bass_of("synth_pop", 1, 0.5, "C", "minor", 2, std::nullopt, 1.0).notes[1].start_time, 0.5);
}

TEST(BassGenerate, ErrorsInOrder) {
    // Calls with two bad arguments fix the order of the checks: style, then scale, then key.
    // rfind(text, 0) == 0 tests that the message starts with the text.
    const char* styles = "; available: rolling, offbeat, sub, acid, walking, synth_pop";
    EXPECT_EQ(invalid_argument_of([] { bass_of(" Polka "); }), std::string("unknown bass style 'polka'") + styles);
    EXPECT_EQ(invalid_argument_of([] { bass_of("polka", 1, 0.5, "C", "nope"); }).rfind("unknown bass style", 0), 0u);
    EXPECT_EQ(invalid_argument_of([] { bass_of("sub", 1, 0.5, "H", "nope"); }).rfind("unknown scale 'nope'", 0), 0u);
    EXPECT_EQ(invalid_argument_of([] { bass_of("sub", 1, 0.5, "H"); }).rfind("unknown key 'H'", 0), 0u);
    EXPECT_EQ(invalid_argument_of([] { bass_of("sub", 1, 0.5, "C", "minor", 2, " - "); }), "empty progression ' - '");
}

// Pinned output: a change of draw order or arithmetic shows here.
const std::vector<NoteTuple> GOLDEN_BASS = {
    {41, 0.001106, 0.1375, 78},
    {48, 0.271255, 0.325, 84},
    {48, 0.497194, 0.1375, 78},
    {41, 0.762218, 0.1375, 82},
    {41, 1.006, 0.1375, 85},
    {53, 1.264753, 0.1375, 81},
    {53, 1.502044, 0.1375, 113},
    {41, 1.772189, 0.1375, 87},
    {41, 1.998421, 0.1375, 124},
    {41, 2.265776, 0.1375, 118},
};

TEST(BassGenerate, SameSeedSameNotesAndPinnedDrawOrder) {
    // Swing 0.2 puts an odd step at 0.25 + 0.2 x 0.25 / 3 = 0.266667 before jitter; the pinned
    // second note, at 0.271255, is that plus its random shift.
    const Generated a = bass_of("acid", 2, 0.7, "F", "phrygian", 2, "i-bII", 0.2, 0.25, 31337);
    EXPECT_EQ(a.notes, bass_of("acid", 2, 0.7, "F", "phrygian", 2, "i-bII", 0.2, 0.25, 31337).notes);
    EXPECT_EQ(tuples_of(a.notes, 10), GOLDEN_BASS);
    // Two bars hold 32 sixteenths, so one rests. The count also guards the notes beyond the ten
    // pinned ones.
    EXPECT_EQ(a.notes.size(), 31u);
}

}  // namespace
}  // namespace kestrelune::music
