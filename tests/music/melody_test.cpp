#include "music/melody.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <set>

#include <gtest/gtest.h>

#include "music/theory.hpp"
#include "music_test_util.hpp"

namespace kestrelune::music {
namespace {

using testing::invalid_argument_of;
using testing::NoteTuple;
using testing::tuples_of;

Generated melody_of(std::int64_t bars = 4, double density = 0.5, const json& seed = 1,
                    std::optional<std::string> progression = std::nullopt,
                    const std::string& contour = "arch", double humanize = 0.0,
                    const std::string& key = "C", const std::string& scale = "minor", int octave = 5,
                    std::int64_t range = 12) {
    return melody::generate(key, scale, bars, octave, density, range, contour, humanize, seed, progression);
}

TEST(ContourOffset, SampleValues) {
    const double ps[] = {0.0, 0.25, 0.5, 0.75};
    const double arch[] = {-1, 2, 5, 2}, rise[] = {0, 1.25, 2.5, 3.75}, fall[] = {0, -1.25, -2.5, -3.75},
                 wave[] = {0, 3.0, 0.000008, -3.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(melody::contour_offset("arch", ps[i]), arch[i]);
        EXPECT_DOUBLE_EQ(melody::contour_offset("rise", ps[i]), rise[i]);
        EXPECT_DOUBLE_EQ(melody::contour_offset("fall", ps[i]), fall[i]);
        EXPECT_NEAR(melody::contour_offset("wave", ps[i]), wave[i], 1e-6);
        EXPECT_EQ(melody::contour_offset("static", ps[i]), 0.0);
    }
}

// Every phrase position the generator reaches through the tool (1 to 32 bars,
// slots on sixteenths): t / total for t = 0, 0.25, ... below bars * 4.
template <class Visit>
void for_each_slot_position(Visit visit) {
    for (int bars = 1; bars <= 32; ++bars) {
        const double total = bars * 4.0;
        for (int j = 0; j < 16 * bars; ++j) visit(j * 0.25 / total);
    }
}

// The wave is the rounded sine, not whatever the maths library gives: these
// are the correctly rounded values (glibc's sin is one unit in the last
// place off at the first three), and every reachable value is pinned by a
// hash of its bits.
TEST(ContourOffset, WaveIsTheSameOnEveryPlatform) {
    const struct {
        double p, wave;
    } cases[] = {
        {0.0, 0.0},
        {0x1.47ae147ae147bp-5, 0x1.7dfcc30695678p-1},
        {0x1.93b13b13b13b1p-4, 0x1.bdc5088e5a06ap+0},
        {0x1.0d89d89d89d8ap-1, -0x1.fc08e1f72873ep-2},
        {0.25, 0x1.7ffffffffe8c6p+1},
        {0.5, 0x1.0b1e7cffb399cp-17},
        {0.75, -0x1.7ffffffff2ef5p+1},
    };
    for (const auto& c : cases) EXPECT_EQ(melody::contour_offset("wave", c.p), c.wave) << std::hexfloat << c.p;

    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the values' bits
    for_each_slot_position([&](double p) {
        const auto bits = std::bit_cast<std::uint64_t>(melody::contour_offset("wave", p));
        for (int i = 0; i < 8; ++i) hash = (hash ^ ((bits >> (8 * i)) & 0xff)) * 1099511628211ULL;
    });
    EXPECT_EQ(hash, 0xe60361f1ba7f58e0ULL);
}

#ifdef __GLIBC__
// The walk compares its integer degree with target - 1 and target + 1 only,
// so its notes depend on ceil(target - 1) and floor(target + 1); at every
// reachable position those are the ones glibc's sin gave, so every melody
// is the one it was.
TEST(ContourOffset, WavePullsAsWithGlibcSin) {
    int checked = 0;
    for_each_slot_position([&](double p) {
        const double ours = melody::contour_offset("wave", p);
        const double glibc = 3.0 * std::sin(p * 6.28318);
        ASSERT_EQ(std::ceil(ours - 1), std::ceil(glibc - 1)) << std::hexfloat << p;
        ASSERT_EQ(std::floor(ours + 1), std::floor(glibc + 1)) << std::hexfloat << p;
        ++checked;
    });
    EXPECT_EQ(checked, 8448);
}
#endif

// The onsets within each bar, as the rhythm cells lay them out.
std::set<double> onsets_in_bar(const Generated& g) {
    std::set<double> out;
    for (const auto& n : g.notes) out.insert(n.start_time - 4.0 * std::floor(n.start_time / 4.0));
    return out;
}

TEST(MelodyGenerate, DensityPicksTheCellClass) {
    // Density 1 silences nothing, so every onset of the chosen cells shows.
    const std::set<double> sparse = {0, 1, 2, 3}, medium = {0, 0.5, 1, 1.5, 2, 3, 3.5};
    for (std::int64_t seed = 0; seed < 5; ++seed) {
        for (double d : {0.0, 0.3399}) {
            for (double t : onsets_in_bar(melody_of(8, d, seed, std::nullopt, "arch", 0, "C", "minor", 5, 12)))
                EXPECT_TRUE(sparse.count(t)) << t;
        }
        for (double t : onsets_in_bar(melody_of(8, 0.34, seed))) EXPECT_TRUE(medium.count(t)) << t;
    }
    // Busy cells hold 8 or 9 slots, and density 1 silences none of them.
    EXPECT_GE(melody_of(4, 1.0, 3).notes.size(), 32u);
}

TEST(MelodyGenerate, DownbeatsSoundAtFullVelocityAndOthersAround86) {
    const Generated g = melody_of(8, 0.0, 9);
    for (std::int64_t b = 0; b < 8; ++b) {
        const auto first = testing::at_time(g.notes, 4.0 * b);
        ASSERT_EQ(first.size(), 1u) << b;
        EXPECT_EQ(first[0].velocity, 102);
    }
    for (const auto& n : g.notes) {
        if (std::fmod(n.start_time, 4.0) == 0.0) continue;
        EXPECT_GE(n.velocity, 80);
        EXPECT_LE(n.velocity, 92);
    }
}

TEST(MelodyGenerate, StaysInTheWindowAndEndsOnAStableTone) {
    for (std::int64_t seed = 0; seed < 30; ++seed) {
        const Generated g = melody_of(4, 0.6, seed, std::nullopt, "wave");
        ASSERT_FALSE(g.notes.empty());
        for (const auto& n : g.notes) {
            // The ending may reach the tonic six semitones below the window.
            EXPECT_GE(n.pitch, &n == &g.notes.back() ? 60 : 72 - 6);
            EXPECT_LE(n.pitch, 72 + 6);
            EXPECT_LE(n.start_time + n.duration, 16.0 + 1e-9);
        }
        const int last_pc = g.notes.back().pitch % 12;
        EXPECT_TRUE(last_pc == 0 || last_pc == 7) << seed;
        EXPECT_EQ(g.meta["note_count"], g.notes.size());
    }
}

TEST(MelodyGenerate, ChordTonesOnBeatsOneAndThree) {
    for (std::int64_t seed = 0; seed < 10; ++seed) {
        const Generated g = melody_of(4, 0.8, seed, "i-iv-v");
        const auto chords = parse_progression("i-iv-v", "C", "minor");
        for (const auto& n : g.notes) {
            if (std::fmod(n.start_time, 2.0) != 0.0 || &n == &g.notes.back()) continue;
            const std::size_t ci = n.start_time < 16.0 / 3 ? 0 : n.start_time < 32.0 / 3 ? 1 : 2;
            std::set<int> pcs;
            for (int iv : chords[ci].intervals) pcs.insert((chords[ci].root_pc + iv) % 12);
            EXPECT_TRUE(pcs.count(n.pitch % 12)) << "seed " << seed << " at " << n.start_time;
        }
        EXPECT_TRUE(g.meta["follows_progression"].get<bool>());
    }
    EXPECT_FALSE(melody_of(4, 0.5, 1, "").meta["follows_progression"].get<bool>());
}

TEST(MelodyGenerate, MetaAndEmptyPhrase) {
    const Generated g = melody_of(0, 0.5, 1, std::nullopt, "static", 0, " c ", "Minor");
    EXPECT_TRUE(g.notes.empty());
    EXPECT_EQ(dump_message(g.meta),
              R"({"key":" c ","scale":"Minor","bars":0,"contour":"static","length_beats":0.0,"density":0.5,"follows_progression":false,"note_count":0})");
}

TEST(MelodyGenerate, HighOctaveTonicIsClamped) {
    for (std::int64_t seed = 0; seed < 10; ++seed)
        for (const auto& n : melody_of(2, 0.5, seed, std::nullopt, "rise", 0, "B", "major", 9).notes)
            EXPECT_LE(n.pitch, 127);
}

TEST(MelodyGenerate, ErrorsInOrder) {
    EXPECT_EQ(invalid_argument_of([] { melody_of(4, 0.5, 1, std::nullopt, "Arch", 0, "H"); }),
              "unknown contour 'Arch'; available: arch, rise, fall, wave, static");
    EXPECT_EQ(invalid_argument_of([] { melody_of(4, 0.5, 1, std::nullopt, "arch", 0, "H", "nope"); }).rfind("unknown key", 0), 0u);
    EXPECT_EQ(invalid_argument_of([] { melody_of(4, 0.5, 1, "X", "arch", 0, "C", "nope"); }).rfind("unknown scale", 0), 0u);
    EXPECT_EQ(invalid_argument_of([] { melody_of(4, 0.5, 1, "  "); }), "empty progression '  '");
}

// Pinned output: a change of draw order or arithmetic shows here.
const std::vector<NoteTuple> GOLDEN_MELODY = {
    {80, 0, 0.2125, 100},
    {76, 0.247105, 0.2125, 83},
    {79, 0.994294, 0.425, 82},
    {78, 1.500113, 0.425, 90},
    {80, 2.00127, 0.2125, 81},
    {78, 2.253134, 0.2125, 86},
    {79, 2.495105, 0.425, 83},
    {79, 2.994419, 0.9, 91},
    {78, 4.001266, 0.2125, 101},
    {81, 4.255884, 0.2125, 92},
    {79, 4.499801, 0.425, 84},
    {81, 5.000634, 0.425, 89},
};

TEST(MelodyGenerate, SameSeedSameNotesAndPinnedDrawOrder) {
    const Generated a = melody_of(4, 0.7, 4242, "pop", "wave", 0.25, "E", "dorian", 5, 14);
    const Generated b = melody_of(4, 0.7, 4242, "pop", "wave", 0.25, "E", "dorian", 5, 14);
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.meta, b.meta);
    EXPECT_EQ(tuples_of(a.notes, 12), GOLDEN_MELODY);
    EXPECT_EQ(a.notes.size(), 30u);
}

}  // namespace
}  // namespace kestrelune::music
