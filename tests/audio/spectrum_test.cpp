/*
 * Tests the band energies, centroid, rolloff and tilt taken from averaged segments, and the stereo
 * width and correlation. Most inputs are sines or noise whose answer follows from theory. Where
 * samples must be ignored, the test changes them and expects an identical result, which shows
 * exactly how much of a signal is read.
 */
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "audio/analyze.hpp"
#include "audio/audio_test_util.hpp"

namespace kestrelune::audio {
namespace {

using namespace kestrelune::testing;

double band(const json& s, const char* name) { return s["band_energy_db_rel"][name].get<double>(); }

TEST(Spectrum, TooShortBelow256Samples) {
    EXPECT_EQ(spectrum({std::vector<double>(255, 0.1)}, 48000),
              (json{{"available", false}, {"note", "file too short for spectrum"}}));
    EXPECT_TRUE(spectrum({std::vector<double>(256, 0.1)}, 48000)["available"].get<bool>());
}

TEST(Spectrum, KeysAndBandOrder) {
    const json s = spectrum({sine(1000.0, 0.5, 1.0, 48000)}, 48000);
    std::vector<std::string> keys, bands;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    for (auto& [k, v] : s["band_energy_db_rel"].items()) bands.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "band_energy_db_rel", "centroid_hz", "rolloff85_hz",
                                              "low_vs_high_tilt_db"}));
    EXPECT_EQ(bands, (std::vector<std::string>{"sub", "bass", "lowmid", "mid", "highmid", "high", "air"}));
    // A sine inside one band holds nearly all the energy, so that band reads about 0 dB.
    EXPECT_NEAR(band(s, "mid"), 0.0, 0.05);
    // Bins are 48000 / 8192 = 5.9 Hz apart, so the tolerances allow about two of them.
    EXPECT_NEAR(s["centroid_hz"].get<double>(), 1000.0, 10.0);
    EXPECT_NEAR(s["rolloff85_hz"].get<double>(), 1000.0, 12.0);
}

TEST(Spectrum, SilenceReadsFloorEverywhere) {
    const json s = spectrum({std::vector<double>(48000, 0.0), std::vector<double>(48000, 0.0)}, 48000);
    for (const Band& b : BANDS) EXPECT_EQ(band(s, b.name), -120.0) << b.name;
    // Without energy the centroid would be 0 / 0; it is given as 0 instead. Tilt is the difference
    // of two equal floors.
    EXPECT_EQ(s["centroid_hz"], 0.0);
    EXPECT_EQ(s["rolloff85_hz"], 0.0);
    EXPECT_EQ(s["low_vs_high_tilt_db"], 0.0);
}

TEST(Spectrum, BinOnABandEdgeBelongsAbove) {
    // 6000 Hz lies exactly on bin 1024 of 8192 at 48 kHz.
    const json s = spectrum({sine(6000.0, 0.5, 1.0, 48000)}, 48000);
    EXPECT_GT(band(s, "high"), band(s, "highmid"));
    EXPECT_NEAR(band(s, "high"), 0.0, 1.0);  // the window leaks a little into the bin below
}

TEST(Spectrum, AirIsEmptyAt22050) {
    const json s = spectrum({pink_noise(1.0, 22050, 0.5, 9)}, 22050);
    // At this rate the spectrum ends at 11025 Hz, and a band that gets no energy reads the same
    // floor as silence.
    EXPECT_EQ(band(s, "air"), -120.0);
}

TEST(Spectrum, OnlyTheFirst400SegmentsCount) {
    auto x = pink_noise(60.0, 48000, 0.5, 11);
    // 400 segments of 8192 samples, each 4096 after the last, end at sample 1642496, about 34 s of
    // the 60. Index `used` is therefore the first sample not read.
    const std::size_t used = 8192 + 399 * 4096;
    std::vector<double> head(x.begin(), x.begin() + used);
    EXPECT_EQ(spectrum({x}, 48000), spectrum({head}, 48000));
    x[used] = 1e6;  // outside the read part: no effect
    EXPECT_EQ(spectrum({x}, 48000), spectrum({head}, 48000));
}

TEST(Spectrum, ShortFilesUseSmallerSegmentsAndOnlyTwoChannels) {
    // 8191 samples: segments of 2048 (hop 1024) never read the last 1023 samples.
    auto x = sine(440.0, 0.5, 8191.0 / 48000, 48000);
    auto y = x;
    // The six segments that fit end at 5 * 1024 + 2048 = 7168, so changes from there on must not
    // show. One sample more would allow the 8192 size.
    for (std::size_t i = 7168; i < y.size(); ++i) y[i] = 0.9;
    EXPECT_EQ(spectrum({x}, 48000), spectrum({y}, 48000));
    const auto a = pink_noise(1.0, 48000, 0.5, 1), b = pink_noise(1.0, 48000, 0.5, 2);
    EXPECT_EQ(spectrum({a, b}, 48000), spectrum({a, b, sine(50.0, 1.0, 1.0, 48000)}, 48000));
}

TEST(Spectrum, TiltSignFollowsTheLowRange) {
    // Tilt is low minus high, so a 100 Hz sine is positive and a 5 kHz one negative.
    EXPECT_GT(spectrum({sine(100.0, 0.5, 1.0, 48000)}, 48000)["low_vs_high_tilt_db"].get<double>(), 12.0);
    EXPECT_LT(spectrum({sine(5000.0, 0.5, 1.0, 48000)}, 48000)["low_vs_high_tilt_db"].get<double>(), -6.0);
}

struct StereoCase {
    const char* name;
    Channels channels;
    json expect;
};

class Stereo : public ::testing::TestWithParam<StereoCase> {};

TEST_P(Stereo, Measures) { EXPECT_EQ(stereo(GetParam().channels), GetParam().expect); }

const auto L = sine(440.0, 0.5, 0.5, 48000);
std::vector<double> negated(std::vector<double> v) {
    for (double& x : v) x = -x;
    return v;
}

// Two cases need a rule for dividing by zero. Inverted channels leave no mid signal, and the width
// is then 0.0, not infinite. A silent channel has no defined correlation, and 1.0 is reported;
// with right at zero, mid and side are equally strong, so the width is 1.0. Empty channels get
// both defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stereo,
    ::testing::Values(
        StereoCase{"mono", {L}, {{"channels", 1}, {"note", "mono file — no stereo analysis"}}},
        StereoCase{"identical", {L, L},
                   {{"channels", 2}, {"width_side_to_mid", 0.0}, {"lr_correlation", 1.0},
                    {"mono_compatibility", "mono-kompatibel"}}},
        StereoCase{"inverted", {L, negated(L)},
                   {{"channels", 2}, {"width_side_to_mid", 0.0}, {"lr_correlation", -1.0},
                    {"mono_compatibility", "Phasenprobleme — Mono-Summe löscht Signalanteile aus"}}},
        StereoCase{"right_silent", {L, std::vector<double>(L.size(), 0.0)},
                   {{"channels", 2}, {"width_side_to_mid", 1.0}, {"lr_correlation", 1.0},
                    {"mono_compatibility", "mono-kompatibel"}}},
        StereoCase{"no_samples", {{}, {}},
                   {{"channels", 2}, {"width_side_to_mid", 0.0}, {"lr_correlation", 1.0},
                    {"mono_compatibility", "mono-kompatibel"}}},
        // Third channel ignored; the longer channel cut to the shorter.
        StereoCase{"three_channels_unequal",
                   {L, std::vector<double>(L.begin(), L.begin() + 1000), negated(L)},
                   {{"channels", 2}, {"width_side_to_mid", 0.0}, {"lr_correlation", 1.0},
                    {"mono_compatibility", "mono-kompatibel"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stereo, SlightlyNegativeCorrelationIsAPhaseProblem) {
    // Right = left minus a tiny amount of itself plus independent noise,
    // tuned so the correlation lands just below zero.
    std::mt19937 gen(5);
    std::normal_distribution<double> n(0.0, 0.3);
    std::vector<double> l(20000), r(20000);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = n(gen);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = n(gen);
    // Remove the chance correlation, then add a trace of anti-correlation.
    double lr = 0, ll = 0;
    for (std::size_t i = 0; i < l.size(); ++i) lr += l[i] * r[i], ll += l[i] * l[i];
    // Subtracting lr / ll makes the channels uncorrelated whatever noise was drawn. The extra
    // 0.0004 leaves a correlation of about -0.0004, as both channels have nearly the same power.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= (lr / ll + 0.0004) * l[i];
    const json s = stereo({l, r});
    // The reported value rounds to zero, yet the text below still names a phase problem, so the
    // decision must use the unrounded correlation. Comparing with -0.0 does not check the sign.
    EXPECT_EQ(s["lr_correlation"], -0.0);
    EXPECT_EQ(s["mono_compatibility"], "Phasenprobleme — Mono-Summe löscht Signalanteile aus");
    EXPECT_NEAR(s["width_side_to_mid"].get<double>(), 1.0, 0.05);
}

}  // namespace
}  // namespace kestrelune::audio
