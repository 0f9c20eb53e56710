// Key detection for harmonic mixing.
#include <gtest/gtest.h>

#include "audio/beatgrid.hpp"
#include "support/beat_synth.hpp"

namespace bg = kestrelune::beatgrid;
using namespace kestrelune::testing;

namespace {

// Chords as MIDI notes, played 1 s each over three loops, each chord over its
// root two octaves down.
bg::Signal progression(const std::vector<std::vector<int>>& chords) {
    const double seconds = 3.0 * static_cast<double>(chords.size());
    BeatSynth s(bg::RATE, seconds + 0.5, 2);
    double t = 0.0;
    for (int loop = 0; loop < 3; ++loop)
        for (const auto& chord : chords) {
            for (int note : chord) s.tone(t, 1.0, midi_hz(note), 0.08);
            s.tone(t, 1.0, midi_hz(chord[0] - 24), 0.15);
            t += 1.0;
        }
    return bg::_mono_from({s.samples()}, bg::RATE).y;
}

// Triads from a root (MIDI) and a quality.
std::vector<int> maj(int root) { return {root, root + 4, root + 7}; }
std::vector<int> min(int root) { return {root, root + 3, root + 7}; }

struct KeyCase {
    std::vector<std::vector<int>> chords;
    std::string key;
    std::string camelot;
};

TEST(BeatgridKey, CleanProgressions) {
    const KeyCase cases[] = {
        {{maj(60), maj(65), maj(67), maj(60)}, "C", "8B"},     // I IV V I
        {{min(57), min(62), min(64), min(57)}, "Am", "8A"},    // i iv v i
        {{maj(63), maj(68), maj(70), maj(63)}, "Eb", "5B"},
        {{min(66), min(71), maj(61), min(66)}, "Gbm", "11A"},  // i iv V i
        {{maj(67), maj(72), maj(67), maj(74)}, "G", "9B"},     // I IV I V
        {{min(62), maj(58), maj(60), min(62)}, "Dm", "7A"},    // i VI VII i
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto rep = bg::_key(progression(c.chords));
        ASSERT_TRUE(rep.has_value());
        EXPECT_EQ(rep->key, c.key);
        EXPECT_EQ(rep->camelot, c.camelot);
        EXPECT_TRUE(rep->mode_certain);
        EXPECT_EQ(rep->thirds, std::vector<std::string>(3, c.camelot));
        EXPECT_EQ(rep->stability, 1.0);
        EXPECT_TRUE(rep->trustworthy);
        EXPECT_GT(rep->correlation, 0.5);
    }
}

TEST(BeatgridKey, ChromaRowsAndBassRoots) {
    const auto y = progression({maj(60), maj(65), maj(67), maj(60)});
    const auto chroma = bg::_chroma_frames(y);
    ASSERT_TRUE(chroma);
    // Every frame has peak energy; each row sums to 1 with C, E, G strongest
    // over the whole file.
    EXPECT_EQ(chroma->size(), (y.size() - bg::KEY_NFFT) / bg::KEY_HOP + 1);
    for (const auto& row : *chroma) {
        double sum = 0.0;
        for (double v : row) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-9);
    }
    const auto bass = bg::_bass_histogram(y);
    ASSERT_TRUE(bass);
    // C is the root of two of four chords; frames across a chord change
    // blur the shares a little.
    EXPECT_NEAR((*bass)[0], 0.5, 0.1);
    EXPECT_NEAR((*bass)[5], 0.25, 0.1);
    EXPECT_NEAR((*bass)[7], 0.25, 0.1);
    EXPECT_GT((*bass)[0] + (*bass)[5] + (*bass)[7], 0.9);
}

TEST(BeatgridKey, TooShortOrSilentGivesNone) {
    EXPECT_FALSE(bg::_key(bg::Signal(22527, 0.1f)).has_value());
    EXPECT_FALSE(bg::_key(bg::Signal(16000 * 5, 0.0f)).has_value());
    // 22528 samples are 8 frames: enough for an estimate.
    BeatSynth s(bg::RATE, 1.408, 1);
    for (int n : maj(60)) s.tone(0.0, 1.408, midi_hz(n), 0.1);
    auto y = bg::_mono_from({s.samples()}, bg::RATE).y;
    y.resize(22528);
    EXPECT_TRUE(bg::_key(y).has_value());
}

TEST(BeatgridKey, FlatProfileIsCWithoutCertainty) {
    const bg::ChromaFrames rows(8, bg::Chroma{1.0 / 12, 1.0 / 12, 1.0 / 12, 1.0 / 12, 1.0 / 12, 1.0 / 12,
                                              1.0 / 12, 1.0 / 12, 1.0 / 12, 1.0 / 12, 1.0 / 12, 1.0 / 12});
    const auto rep = bg::_key_from_chroma(&rows);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->to_json().dump(), R"({"key":"C","camelot":"8B","mode_certain":false,"correlation":0.0,"margin":0.0})");
    const bg::ChromaFrames seven(rows.begin(), rows.begin() + 7);
    EXPECT_FALSE(bg::_key_from_chroma(&seven));
    EXPECT_FALSE(bg::_key_from_chroma(nullptr));
}

TEST(BeatgridKey, BassRootDecidesBetweenRelatives) {
    // A C major profile; the bass shares of C (here) and A (there) decide.
    bg::Chroma c_major{};
    for (int pc : {0, 4, 7}) c_major[pc] = 0.25;
    for (int pc : {2, 5, 9, 11}) c_major[pc] = 0.0625;
    const bg::ChromaFrames rows(8, c_major);
    struct Case {
        double here, there;
        std::string key;
        bool certain;
    };
    const Case cases[] = {{0.10, 0.20, "Am", true},
                          {0.20, 0.10, "C", true},
                          {0.30, 0.25, "C", false},
                          {0.08, 0.0, "C", false}};
    for (const auto& c : cases) {
        bg::Chroma bass{};
        bass[0] = c.here;
        bass[9] = c.there;
        const auto rep = bg::_key_from_chroma(&rows, &bass);
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->key, c.key) << c.here << "/" << c.there;
        EXPECT_EQ(rep->mode_certain, c.certain) << c.here << "/" << c.there;
        if (c.key == "Am") {
            EXPECT_LE(rep->margin, 0.0);
        }
    }
}

TEST(BeatgridKey, CompatibleKeysOnTheWheel) {
    EXPECT_EQ(bg::compatible_keys("12A"), (std::vector<std::string>{"12A", "1A", "11A", "12B"}));
    EXPECT_EQ(bg::compatible_keys("1B"), (std::vector<std::string>{"1B", "2B", "12B", "1A"}));
    EXPECT_EQ(bg::compatible_keys("8B"), (std::vector<std::string>{"8B", "9B", "7B", "8A"}));
}

}  // namespace
