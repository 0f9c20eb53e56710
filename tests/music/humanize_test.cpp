/*
 * Covers the steps the generators share: building a valid note, swinging and jittering starts,
 * trimming notes at the end of a phrase, merging doubled hits, and the seeded random source behind
 * them. Most tests run a table of inputs with the results worked out beforehand. Humanizing and
 * merging change the given list in place, so those tests look at the same list afterwards. The
 * random source is held to exact values, because pinned note lists depend on the order and
 * arithmetic of its draws.
 */
#include "music/humanize.hpp"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "music_test_util.hpp"

namespace kestrelune::music {
namespace {

using testing::invalid_argument_of;

// The first five fields are the raw arguments, velocity and pitch included as doubles so that
// rounding can be tested; the want_ fields are the finished note.
struct MakeNoteCase {
    double pitch, start, duration, velocity, probability;
    int want_pitch;
    double want_start, want_duration;
    int want_velocity;
    std::optional<double> want_probability;
};

TEST(MakeNote, RoundsClampsAndAddsProbabilityOnlyBelowOne) {
    // Pitch is cut to a whole number and clamped (127.9 gives 127), while velocity is rounded with
    // halves going to the even number: 86.5 gives 86 and 87.5 gives 88. A negative start passes
    // through unchanged. Probability is compared with 1 before it is rounded to four places, so
    // 0.99999 is kept and stored as 1.0, but 1.2 is left out.
    const MakeNoteCase cases[] = {
        {60.7, 1.23456789, 0.0, 86.5, 1.0, 60, 1.234568, 0.001, 86, std::nullopt},
        {130, -0.5, 1, 200, 1.0, 127, -0.5, 1.0, 127, std::nullopt},
        {-3, 0, 0.0004, 0.4, 1.0, 0, 0.0, 0.001, 1, std::nullopt},
        {127.9, 0, 1, 64, 1.0, 127, 0.0, 1.0, 64, std::nullopt},
        {60, 0, 1, 87.5, 0.5, 60, 0.0, 1.0, 88, 0.5},
        {60, 0, 1, 90, 0.123456, 60, 0.0, 1.0, 90, 0.1235},
        {60, 0, 1, 90, 0.99999, 60, 0.0, 1.0, 90, 1.0},
        {60, 0, 1, 90, 1.2, 60, 0.0, 1.0, 90, std::nullopt},
    };
    for (const auto& c : cases) {
        const NoteEvent n = make_note(c.pitch, c.start, c.duration, c.velocity, c.probability);
        EXPECT_EQ(n.pitch, c.want_pitch) << c.pitch;
        EXPECT_EQ(n.start_time, c.want_start) << c.start;
        EXPECT_EQ(n.duration, c.want_duration) << c.duration;
        EXPECT_EQ(n.velocity, c.want_velocity) << c.velocity;
        EXPECT_EQ(n.probability, c.want_probability) << c.probability;
        EXPECT_FALSE(n.mute.has_value());
    }
}

TEST(MakeNote, SerialisesRequiredKeysFirstInOrder) {
    EXPECT_EQ(dump_message(to_json(make_note(60, 0, 1, 87.5))),
              R"({"pitch":60,"start_time":0.0,"duration":1.0,"velocity":88})");
    NoteEvent n = make_note(60, 0.5, 1, 90, 0.5);
    // make_note never sets mute, so it is set by hand here to check that it is written last.
    n.mute = true;
    EXPECT_EQ(dump_message(to_json(n)),
              R"({"pitch":60,"start_time":0.5,"duration":1.0,"velocity":90,"probability":0.5,"mute":true})");
}

TEST(ApplySwing, DelaysOnlyOnGridOddSixteenths) {
    struct Case { double t, swing, want; };
    // The delay is swing x 0.25 / 3, so full swing moves 0.25 to a third of a beat. Starts a hair
    // off the grid, such as 0.2500005, still count as on it, but 0.125 is no sixteenth and stays.
    // Negative swing does nothing.
    const Case cases[] = {
        {0.25, 1.0, 0.25 + 0.25 / 3.0},
        {0.75, 1.0, 0.75 + 0.25 / 3.0},
        {0.5, 1.0, 0.5},
        {0.125, 1.0, 0.125},
        {0.2500005, 1.0, 0.2500005 + 0.25 / 3.0},
        {0.25, 0.5, 0.25 + 0.5 * 0.25 / 3.0},
        {0.25, 0.0, 0.25},
        {0.25, -1.0, 0.25},
        {0.0, 1.0, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(apply_swing(c.t, c.swing), c.want) << c.t << " " << c.swing;
    EXPECT_NEAR(apply_swing(0.25, 0.5), 0.291666, 1e-6);
}

TEST(HumanizeNotes, ZeroAmountDrawsNothingAndKeepsNotes) {
    std::vector<NoteEvent> notes = {make_note(60, 0, 1, 100), make_note(62, 0.25, 1, 90)};
    const auto before = notes;
    // Two generators with the same seed: if their next draws still agree after the call,
    // humanize_notes used none. A stray draw here would change all the notes generated after it.
    Rng rng(7), fresh(7);
    humanize_notes(notes, 0.0, rng);
    EXPECT_EQ(notes, before);
    EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

TEST(HumanizeNotes, SwingWithoutJitterRoundsTheSwungStart) {
    std::vector<NoteEvent> notes = {make_note(60, 0.25, 1, 100), make_note(60, 0.5, 1, 100)};
    Rng rng(1);
    humanize_notes(notes, 0.0, rng, 0.5);
    // 0.25 + 0.5 x 0.25 / 3 is 0.2916666..., stored as 0.291667, so rounding takes place even when
    // nothing is drawn.
    EXPECT_EQ(notes[0].start_time, 0.291667);
    EXPECT_EQ(notes[1].start_time, 0.5);
}

TEST(HumanizeNotes, JitterStaysWithinThreeSigmaAndTheValidRanges) {
    std::vector<NoteEvent> notes;
    // The pairs sit at the limits on purpose: velocity 127 can only overflow upwards and 1 only
    // downwards, and a start at 0 has no room to move earlier.
    for (int i = 0; i < 400; ++i) {
        notes.push_back(make_note(60, 0.0, 1, 127));
        notes.push_back(make_note(60, 2.0, 1, 1));
    }
    Rng rng(99);
    humanize_notes(notes, 1.0, rng);
    std::set<double> starts;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // Telling the two kinds apart by index works only because humanize_notes leaves the order
        // of the list alone.
        const double home = i % 2 == 0 ? 0.0 : 2.0;
        EXPECT_GE(notes[i].start_time, 0.0);
        EXPECT_LE(std::fabs(notes[i].start_time - home), 0.045 + 1e-9);
        EXPECT_GE(notes[i].velocity, 1);
        EXPECT_LE(notes[i].velocity, 127);
        starts.insert(notes[i].start_time);
    }
    // Starts are rounded to six decimals and some coincide at 0, so the test asks for many
    // different values and not for 800.
    EXPECT_GT(starts.size(), 100u);                      // the jitter really moves notes
    EXPECT_TRUE(starts.count(0.0));                     // negative shifts of a note at 0 stop at 0
}

TEST(ClampNotesToLength, TrimsAndDropsAtThePhraseEnd) {
    std::vector<NoteEvent> notes = {make_note(60, 15.9999995, 1, 90), make_note(61, 15.5, 1, 90),
                                    make_note(62, 15.9995, 1, 90), make_note(63, 15.999, 1, 90),
                                    make_note(64, 12, 0.5, 90)};
    notes[0].start_time = 15.9999995;  // finer than make_note keeps
    // Notes are cut at beat 16, and those left shorter than 0.001 are dropped: pitch 62 has just
    // 0.0005 to go, while 63 has 0.001 and stays. Pitch 64 ends well before the limit and is
    // untouched.
    const auto kept = clamp_notes_to_length(notes, 16);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].pitch, 61);
    EXPECT_EQ(kept[0].duration, 0.5);
    EXPECT_EQ(kept[1].pitch, 63);
    // 16 - 15.999 is not exactly 0.001 in binary floating point, so this comparison holds only if
    // the trimmed length is rounded.
    EXPECT_EQ(kept[1].duration, 0.001);
    EXPECT_EQ(kept[2].pitch, 64);
    EXPECT_EQ(kept[2].duration, 0.5);
    // The shortened list is the return value. A caller that goes on using its own list would still
    // have the dropped notes in it.
    EXPECT_EQ(notes.size(), 5u);           // the input list keeps its length
    EXPECT_EQ(notes[2].duration, 0.0005);  // but its records are trimmed in place
}

TEST(MergeDoubledNotes, KeepsTheLouderInTheFirstPlace) {
    using testing::NoteTuple;
    struct Case {
        const char* label;
        std::vector<NoteEvent> notes;
        std::vector<NoteTuple> want;
    };
    const Case cases[] = {
        {"no doubles: pitch or start differ",
         {make_note(42, 3.75, 0.125, 48), make_note(42, 3.875, 0.1, 60), make_note(36, 3.75, 0.225, 100)},
         {{42, 3.75, 0.125, 48}, {42, 3.875, 0.1, 60}, {36, 3.75, 0.225, 100}}},
        {"the louder later note takes the first place",
         {make_note(42, 3.75, 0.125, 48), make_note(36, 0, 0.225, 118), make_note(42, 3.75, 0.225, 70),
          make_note(42, 3.75, 0.1, 50)},
         {{42, 3.75, 0.225, 70}, {36, 0, 0.225, 118}}},
        {"equal velocity keeps the first",
         {make_note(60, 1, 2.0, 90), make_note(60, 1, 0.5, 90)},
         {{60, 1, 2.0, 90}}},
        {"a note that merely overlaps stays",
         {make_note(36, 0, 0.325, 84), make_note(36, 0.25, 0.1375, 84)},
         {{36, 0, 0.325, 84}, {36, 0.25, 0.1375, 84}}},
    };
    // Each case is copied because merge_doubled_notes edits the list it is given and the table is
    // const. In the second case the hat of velocity 70 moves into the first hat's place with its
    // own length of 0.225, and both quieter hats go.
    for (auto c : cases) {
        merge_doubled_notes(c.notes);
        EXPECT_EQ(testing::tuples_of(c.notes), c.want) << c.label;
    }
}

TEST(Rng, DrawsAreReproducibleAndPinnedAcrossPlatforms) {
    Rng a(42), b(42);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
    // A change of algorithm or of draw arithmetic shows here.
    Rng r(12345);
    // The four expectations share one generator, so each value depends on the draws before it;
    // swapping or adding a line changes all that follow.
    EXPECT_EQ(r.next_u64(), 13720838825685603483ULL);
    EXPECT_EQ(r.uniform(), 0.13004553462783452);
    EXPECT_EQ(r.integer(-4, 4), 3);
    EXPECT_EQ(r.normal(1.0), -0.60953619624279243);
}

TEST(Rng, IntegerRangeIsInclusiveAndUniformIsHalfOpen) {
    Rng r(3);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const auto v = r.integer(-4, 4);
        ASSERT_GE(v, -4);
        ASSERT_LE(v, 4);
        seen.insert(v);
        const double u = r.uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
    // From -4 to 4 there are nine integers. Seeing all nine in 2000 draws shows that both ends can
    // come up.
    EXPECT_EQ(seen.size(), 9u);
    // A range with a single value is allowed and returns that value.
    EXPECT_EQ(r.integer(5, 5), 5);
}

TEST(Rng, NormalHasTheRequestedSpread) {
    Rng r(11);
    double sum = 0, sq = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double z = r.normal(2.0);
        sum += z;
        sq += z * z;
    }
    const double mean = sum / n;
    // With 20000 draws of spread 2 the mean has a standard error of 2 / sqrt(20000), about 0.014,
    // so 0.06 leaves roughly four of those. The fixed seed makes the outcome repeatable.
    EXPECT_NEAR(mean, 0.0, 0.06);
    EXPECT_NEAR(std::sqrt(sq / n - mean * mean), 2.0, 0.06);
}

TEST(MakeRng, SeedsAreTakenModulo2To64) {
    auto first = [](const json& seed) { return make_rng(seed).next_u64(); };
    // -1 and 2^64 - 1 leave the same remainder, so they are the same seed.
    EXPECT_EQ(first(json(-1)), first(json(std::uint64_t{18446744073709551615ULL})));
    EXPECT_EQ(first(json(5)), Rng(5).next_u64());
    // A float is accepted as long as it is a whole number.
    EXPECT_EQ(first(json(5.0)), Rng(5).next_u64());
    // 2^64 + 2^12 arrives as a float; its exact value modulo 2^64 is 4096.
    EXPECT_EQ(first(json(18446744073709555712.0)), Rng(4096).next_u64());
    // The negative float wraps to 2^64 - 4096, written here as an unsigned subtraction from 0.
    EXPECT_EQ(first(json(-18446744073709555712.0)), Rng(0 - std::uint64_t{4096}).next_u64());
    // A null seed asks for a fresh random start on each call, so two such generators should
    // differ.
    EXPECT_NE(first(json(nullptr)), first(json(nullptr)));
}

TEST(MakeRng, RefusesNonIntegerSeeds) {
    EXPECT_EQ(invalid_argument_of([] { make_rng(json(1.5)); }), "seed must be an integer or null, got 1.5");
    // Text is refused even when it spells a number; the message quotes it, which tells it apart
    // from a bare 7.
    EXPECT_EQ(invalid_argument_of([] { make_rng(json("7")); }), "seed must be an integer or null, got '7'");
}

}  // namespace
}  // namespace kestrelune::music
