/*
 * Tests chord detection from its parts up to the finished result: the list of chord states and
 * their templates, the chromagram, the Viterbi path over per-frame scores, the key estimate, and
 * last detect_chords, which returns a JSON timeline. The signals are synthesized, so the expected
 * pitch classes, frame counts and times can be worked out by hand. Pitch classes count semitones
 * up from C = 0, which makes A 9. Times are multiples of the hop, 4096 samples at 44100 and 48000
 * Hz and 2048 at 8000 Hz.
 */
#include <cmath>
#include <numbers>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "audio/chords.hpp"
#include "audio/audio_test_util.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {
namespace {

using namespace kestrelune::testing;

// Equal temperament around MIDI note 69 at 440 Hz: twelve steps double the frequency, so 57 gives
// 220 Hz.
double midi_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// Adds a chord of harmonic tones (four partials, falling 1/k) to x from
// sample `from` for `len` samples.
void add_chord(std::vector<double>& x, std::size_t from, std::size_t len, std::initializer_list<int> notes,
               int rate, double amp = 0.1) {
    // Everything is added to what x already holds, without a bounds check, so x must reach at
    // least from + len. One note sums to at most 0.1 * (1 + 1/2 + 1/3 + 1/4), about 0.208, which
    // keeps a four-note chord below 0.84.
    for (int note : notes)
        for (int k = 1; k <= 4; ++k) {
            const double f = midi_hz(note) * k;
            for (std::size_t i = 0; i < len; ++i)
                x[from + i] += amp / k * std::sin(2.0 * std::numbers::pi * f * double(from + i) / rate);
        }
}

// A chord's index is 1 + 12 * quality + root, behind state 0 for no chord, hence 97 = 1 + 12 * 8.
// State 58 is 1 + 12 * 4 + 9: the fifth quality, min7, on A.
TEST(ChordStates, OrderAndLabels) {
    const auto s = build_states();
    ASSERT_EQ(s.size(), 97u);
    EXPECT_EQ(s[0].label, "N");
    EXPECT_FALSE(s[0].root.has_value());
    const std::pair<std::size_t, const char*> labels[] = {{1, "C"},     {2, "C#"},   {12, "B"},     {13, "Cm"},
                                                          {14, "C#m"},  {32, "G7"},  {42, "Fmaj7"}, {58, "Am7"},
                                                          {72, "Bdim"}, {75, "Dsus2"}, {89, "Esus4"}};
    for (auto [i, label] : labels) EXPECT_EQ(s[i].label, label) << i;
    EXPECT_EQ(*s[58].quality, "min7");
    EXPECT_EQ(*s[58].root, 9);
}

// The root weighs 1.3 and the other chord notes 1, divided by the row's norm: sqrt(1.69 + 2) for a
// triad, sqrt(1.69 + 3) for a seventh chord. State 0 keeps an all-zero row.
TEST(ChordStates, TemplatesAreWeightedAndUnitNorm) {
    const auto s = build_states();
    const auto t = template_matrix(s);
    for (double v : t[0]) EXPECT_EQ(v, 0.0);
    const double triad_root = 1.3 / std::sqrt(3.69), triad_other = 1.0 / std::sqrt(3.69);
    EXPECT_NEAR(t[1][0], triad_root, 1e-15);
    EXPECT_NEAR(t[1][4], triad_other, 1e-15);
    EXPECT_NEAR(t[1][7], triad_other, 1e-15);
    EXPECT_EQ(t[1][2], 0.0);
    EXPECT_NEAR(t[58][9], 1.3 / std::sqrt(4.69), 1e-15);
    for (int pc : {0, 4, 7}) EXPECT_NEAR(t[58][pc], 1.0 / std::sqrt(4.69), 1e-15);
}

TEST(Chromagram, FrameCounts) {
    // The count is 1 + (samples - window) / hop, rounded down, and 1 for input shorter than a
    // window. The window is 8192 from 32000 Hz up and 4096 below, so 6144 samples give 1 + 2048 /
    // 2048 = 2 frames at 31999 Hz but one at 32000 Hz.
    struct {
        std::size_t samples;
        int rate;
        std::size_t frames;
    } cases[] = {{1000, 44100, 1}, {8192, 44100, 1}, {8192 + 4095, 44100, 1}, {8192 + 4096, 44100, 2},
                 {4096 + 2048, 31999, 2}, {4096 + 2048, 32000, 1}};
    for (const auto& c : cases) {
        const Chromagram g = chromagram(sine(440.0, 0.5, double(c.samples) / c.rate, c.rate), c.rate);
        EXPECT_EQ(g.chroma.size(), c.frames) << c.samples << " @ " << c.rate;
    }
    EXPECT_DOUBLE_EQ(chromagram(std::vector<double>(300, 0.0), 48000).hop_seconds, 4096.0 / 48000);
}

TEST(Chromagram, SineOf440HzIsPitchClassA) {
    const Chromagram g = chromagram(sine(440.0, 0.5, 2.0, 44100), 44100);
    for (const Profile& row : g.chroma) {
        EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), 9);
        double norm = 0;
        for (double v : row) norm += v * v;
        EXPECT_NEAR(norm, 1.0, 1e-12);
    }
}

// A silent row has norm zero, and dividing by it would give NaN, so it has to stay zero.
TEST(Chromagram, SilenceStaysZero) {
    const Chromagram g = chromagram(std::vector<double>(20000, 0.0), 44100);
    for (double e : g.energy) EXPECT_EQ(e, 0.0);
    for (const Profile& row : g.chroma)
        for (double v : row) EXPECT_EQ(v, 0.0);
}

// In the excursion, staying scores 0.9 + 0.8 + 0.9 = 2.6 against 2.7 less two switches; the
// lasting change scores 2.7 less one switch against 1.8 for state 2 throughout. The expected paths
// fit a switch cost above 0.05 and below 0.9.
TEST(Viterbi, TiesStayAndChangesComeFromTheLowestBest) {
    constexpr std::size_t S = CHORD_STATES;
    auto table = [](std::vector<std::vector<std::pair<int, double>>> frames) {
        std::vector<double> t(frames.size() * S, 0.0);
        for (std::size_t f = 0; f < frames.size(); ++f)
            for (auto [i, v] : frames[f]) t[f * S + i] = v;
        return t;
    };
    // Single frame: the lowest index of the largest score.
    EXPECT_EQ(viterbi(table({{{3, 0.5}, {5, 0.5}}}), 1), std::vector<int>{3});
    // A short excursion that does not pay the two switches is ignored.
    EXPECT_EQ(viterbi(table({{{1, 0.9}}, {{2, 0.9}, {1, 0.8}}, {{1, 0.9}}}), 3), (std::vector<int>{1, 1, 1}));
    // A lasting change does pay.
    EXPECT_EQ(viterbi(table({{{1, 0.9}}, {{2, 0.9}}, {{2, 0.9}}}), 3), (std::vector<int>{1, 2, 2}));
    // All equal: state 0 throughout.
    EXPECT_EQ(viterbi(std::vector<double>(3 * S, 0.2), 3), (std::vector<int>{0, 0, 0}));
}

TEST(KeyEstimate, TriadProfileAndFlatProfile) {
    Profile ceg{};
    ceg[0] = ceg[4] = ceg[7] = 1.0;
    const auto key = estimate_key(ceg);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, (json{{"key", "C"}, {"mode", "major"}, {"confidence", 0.834}}));
    Profile flat;
    flat.fill(0.3);
    EXPECT_FALSE(estimate_key(flat).has_value());
}

// The timeline must hold "chords", which a result with "available" false does not, so check that
// first. Equal neighbouring labels are not merged.
std::vector<std::string> labels_of(const json& timeline, double min_seconds) {
    std::vector<std::string> out;
    for (const json& seg : timeline["chords"])
        if (seg["end_seconds"].get<double>() - seg["start_seconds"].get<double>() >= min_seconds &&
            seg["chord"] != "N")
            out.push_back(seg["chord"]);
    return out;
}

TEST(DetectChords, TracksAProgressionAndItsKey) {
    const int rate = 44100;
    const std::size_t bar = 2 * rate;
    std::vector<double> x(4 * bar, 0.0);
    add_chord(x, 0 * bar, bar, {48, 60, 64, 67}, rate);  // C
    add_chord(x, 1 * bar, bar, {45, 57, 60, 64}, rate);  // Am
    add_chord(x, 2 * bar, bar, {41, 57, 60, 65}, rate);  // F
    add_chord(x, 3 * bar, bar, {43, 59, 62, 67}, rate);  // G
    const json t = detect_chords({x, x}, rate);
    ASSERT_TRUE(t["available"].get<bool>()) << t;
    EXPECT_EQ(labels_of(t, 0.5), (std::vector<std::string>{"C", "Am", "F", "G"})) << t["chords"].dump();
    const std::string key = t["key_estimate"]["key"].get<std::string>() + " " +
                            t["key_estimate"]["mode"].get<std::string>();
    EXPECT_TRUE(key == "C major" || key == "A minor") << key;
    EXPECT_EQ(t["engine"], "chroma-template-v1");
    EXPECT_EQ(t["frame_seconds"], 0.0929);
    for (const auto& d : t["distinct_chords"]) EXPECT_NE(d, "N");
}

TEST(DetectChords, SilenceIsOneNoChordSegment) {
    const json t = detect_chords({std::vector<double>(100000, 0.0)}, 48000);
    ASSERT_EQ(t["chords"].size(), 1u);
    // 100000 samples give 1 + (100000 - 8192) / 4096 = 23 frames, and the segment ends 23 hops in,
    // at 1.963 s, not at the signal's own end of 2.083 s.
    EXPECT_EQ(t["chords"][0], (json{{"start_seconds", 0.0},
                                    {"end_seconds", round_to(23 * 4096.0 / 48000, 3)},
                                    {"chord", "N"},
                                    {"confidence", 0.55}}));
    EXPECT_EQ(t["distinct_chords"], json::array());
    EXPECT_TRUE(t["key_estimate"].is_null());
    std::vector<std::string> keys;
    for (auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "engine", "frame_seconds", "chords", "distinct_chords",
                                              "key_estimate", "note"}));
}

// 256 samples are the shortest input analysed. Their one frame ends a full hop in, at 4096 / 44100
// = 0.093 s, though the samples last under 6 ms.
TEST(DetectChords, ShortInputs) {
    EXPECT_EQ(detect_chords({std::vector<double>(255, 0.1)}, 44100),
              (json{{"available", false}, {"note", "file too short for chord analysis"}}));
    const json t = detect_chords({std::vector<double>(256, 0.1)}, 44100);
    ASSERT_EQ(t["chords"].size(), 1u);
    EXPECT_EQ(t["chords"][0]["end_seconds"], 0.093);
    EXPECT_THROW(detect_chords({std::vector<double>(300), std::vector<double>(299)}, 44100), AudioError);
}

TEST(DetectChords, TempoAddsBeatPositions) {
    const int rate = 44100;
    // 45056 is 11 hops. Frame 9 ends at sample 45055 and is silent, frame 10 is the first to reach
    // the chord, so C starts at 10 * 4096 / 44100 = 0.929 s, which is 1.86 beats at 120 per
    // minute.
    std::vector<double> x(45056 + 4 * rate, 0.0);
    add_chord(x, 45056, 4 * rate, {60, 64, 67}, rate);  // silent frames 0..9, then C
    const json t = detect_chords({x}, rate, 120.0);
    ASSERT_GE(t["chords"].size(), 2u);
    EXPECT_EQ(t["chords"][0]["chord"], "N");
    EXPECT_EQ(t["chords"][0]["confidence"], 1.0);
    const json& c = t["chords"][1];
    EXPECT_EQ(c["chord"], "C");
    EXPECT_EQ(c["root"], "C");
    EXPECT_EQ(c["quality"], "maj");
    EXPECT_EQ(c["start_seconds"], 0.929);
    EXPECT_EQ(c["start_beats"], 1.86);
    EXPECT_EQ(t["tempo_bpm"], 120.0);
    // JSON numbers compare by value, so an integer 120 would pass the line above; this one pins
    // the type.
    EXPECT_TRUE(t["tempo_bpm"].is_number_float());

    const json plain = detect_chords({x}, rate, 0.0);
    EXPECT_FALSE(plain.contains("tempo_bpm"));
    EXPECT_FALSE(plain["chords"][1].contains("start_beats"));
}

TEST(DetectChords, LongTimelinesAreCutTo500Segments) {
    const int rate = 8000;
    const std::size_t block = 4 * 2048;  // four hops: three clean frames each
    // More blocks than the limit of 500 segments. The two alternating chords share no pitch class,
    // which keeps neighbouring blocks apart.
    const std::size_t blocks = 520;
    std::vector<double> x(blocks * block, 0.0);
    for (std::size_t b = 0; b < blocks; ++b)
        add_chord(x, b * block, block, b % 2 ? std::initializer_list<int>{66, 70, 73} : std::initializer_list<int>{60, 64, 67},
                  rate);
    const json t = detect_chords({x}, rate);
    EXPECT_EQ(t["chords"].size(), 500u);
    EXPECT_EQ(t["truncated_to"], 500);
    // Only labels of the kept segments, sorted, without "N".
    std::set<std::string> kept;
    for (const json& seg : t["chords"])
        if (seg["chord"] != "N") kept.insert(seg["chord"]);
    EXPECT_EQ(t["distinct_chords"], json(std::vector<std::string>(kept.begin(), kept.end())));
    EXPECT_TRUE(kept.count("C") && kept.count("F#"));
    std::vector<std::string> keys;
    for (auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys.back(), "truncated_to");
}

}  // namespace
}  // namespace kestrelune::audio
