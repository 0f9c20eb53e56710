/*
 * Checks the loudness, level and stereo measurements in three ways: against figures known from
 * theory, against themselves when samples arrive in pieces, and against libebur128 and the sox
 * command. The filter coefficients and the filter step are tested first, since loudness rests on
 * them. Table cases hold functions that make their signals, which run when the test does. Results
 * are compared as whole JSON objects in most table tests, so an extra key or a missing note fails
 * too. The sox test needs that program on the path.
 */
#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "audio/analyze.hpp"
#include "audio/audio_test_util.hpp"
#include "common/text.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune::audio {
namespace {

using namespace kestrelune::testing;

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(KWeighting, MatchesThePublishedCoefficientsAt48k) {
    const KWeighting k = k_weighting_coeffs(48000);
    // Shelf values and the recursive terms are calculated for the rate, hence the tolerance. The
    // high-pass numerator 1, -2, 1 is compared exactly.
    EXPECT_NEAR(k.shelf.b0, 1.53512485958697, 1e-14);
    EXPECT_NEAR(k.shelf.b1, -2.69169618940638, 1e-14);
    EXPECT_NEAR(k.shelf.b2, 1.19839281085285, 1e-14);
    EXPECT_NEAR(k.shelf.a1, -1.69065929318241, 1e-14);
    EXPECT_NEAR(k.shelf.a2, 0.73248077421585, 1e-14);
    EXPECT_EQ(k.highpass.b0, 1.0);
    EXPECT_EQ(k.highpass.b1, -2.0);
    EXPECT_EQ(k.highpass.b2, 1.0);
    EXPECT_NEAR(k.highpass.a1, -1.99004745483398, 1e-14);
    EXPECT_NEAR(k.highpass.a2, 0.99007225036621, 1e-14);
}

TEST(Biquad, StartsFromRestAndLeavesItsInput) {
    // Ordered b0, b1, b2, a1, a2, with a1 and a2 subtracted. All are powers of two, so the results
    // are exact in binary and EXPECT_EQ is fitting.
    const Biquad f{0.5, 0.25, 0.125, -0.5, 0.25};
    const std::vector<double> x = {1.0, 0.0, 0.0, 2.0};
    const auto y = biquad(x, f);
    // y0 = 0.5; y1 = 0.25 + 0.5*0.5 = 0.5; y2 = 0.125 + 0.5*0.5 - 0.25*0.5 = 0.25
    EXPECT_EQ(y[0], 0.5);
    EXPECT_EQ(y[1], 0.5);
    EXPECT_EQ(y[2], 0.25);
    EXPECT_EQ(x, (std::vector<double>{1.0, 0.0, 0.0, 2.0}));
    EXPECT_TRUE(biquad({}, f).empty());
}

// The signals of the case tables are made when a case runs: every test runs
// in a process of its own, which would otherwise make all of them first.
using MakeChannels = std::function<Channels()>;

// One row of the table: a signal maker and the complete JSON expected from loudness and
// basic_levels. A null levels field skips the second check.
struct LoudCase {
    const char* name;
    MakeChannels channels;
    int rate;
    json loudness;
    json levels;
};

class Measures : public ::testing::TestWithParam<LoudCase> {};

TEST_P(Measures, GiveTheKnownFigures) {
    const Channels channels = GetParam().channels();
    const Channels before = channels;
    EXPECT_EQ(loudness(channels, GetParam().rate), GetParam().loudness);
    if (!GetParam().levels.is_null()) {
        EXPECT_EQ(basic_levels(channels), GetParam().levels);
    }
    EXPECT_EQ(channels, before);
}

std::vector<double> sine997() { return sine(997.0, 1.0, 10.0, 48000); }
// The quiet half is 40 dB down: above the absolute gate of -70 LUFS but removed by the relative
// one. Blocks of 400 ms start every 100 ms, so 47 are fully loud and three straddle the change
// with 75, 50 and 25 % of the power. 10 * log10(48.5 / 50) = -0.13 takes -3.01 to the expected
// -3.14.
std::vector<double> loud_quiet() {
    return concat(sine(1000.0, 1.0, 5.0, 48000), sine(1000.0, 0.01, 5.0, 48000));
}
// The channels `make` gives, as a case's maker.
template <class... Make>
MakeChannels of(Make... make) {
    // Copies the makers and calls them on use, one channel for each. The result is built anew at
    // every call.
    return [=] { return Channels{make()...}; };
}
MakeChannels fixed(Channels channels) {
    return [channels] { return channels; };
}

// A second equal channel doubles the power, so -3.01 becomes 0.0. 19199 samples are one short of
// the 0.4 * 48000 = 19200 a block needs. In crest_from_rounded_levels the peak is -0.004 dB and
// the RMS -2.827 dB; their difference would round to 2.82, but subtracting the rounded -0.0 and
// -2.83 gives 2.83. Without any signal level the crest factor is left out.
INSTANTIATE_TEST_SUITE_P(
    Figures, Measures,
    ::testing::Values(
        LoudCase{"sine997_mono", of(sine997), 48000, {{"integrated_lufs_approx", -3.01}}, nullptr},
        LoudCase{"sine997_stereo", of(sine997, sine997), 48000, {{"integrated_lufs_approx", 0.0}}, nullptr},
        LoudCase{"sine1k_tenth", of([] { return sine(1000.0, 0.1, 5.0, 48000); }), 48000,
                 {{"integrated_lufs_approx", -23.0}},
                 {{"sample_peak_dbfs", -20.0}, {"rms_dbfs", -23.01}, {"crest_factor_db", 3.01}}},
        LoudCase{"loud_then_quiet", of(loud_quiet), 48000, {{"integrated_lufs_approx", -3.14}}, nullptr},
        // A 12 kHz sine at 48 kHz hits 0, 1, 0, -1 exactly.
        LoudCase{"full_scale_levels", of([] { return sine(12000.0, 1.0, 1.0, 48000); }), 48000,
                 {{"integrated_lufs_approx", 0.34}},
                 {{"sample_peak_dbfs", 0.0}, {"rms_dbfs", -3.01}, {"crest_factor_db", 3.01}}},
        LoudCase{"shorter_than_a_block", fixed({std::vector<double>(19199, 0.5)}), 48000,
                 {{"integrated_lufs_approx", nullptr}, {"note", "file shorter than one 400ms gating block"}},
                 nullptr},
        LoudCase{"silence", fixed({std::vector<double>(48000, 0.0)}), 48000,
                 {{"integrated_lufs_approx", nullptr}, {"note", "signal below -70 LUFS"}},
                 {{"sample_peak_dbfs", nullptr}, {"rms_dbfs", nullptr}}},
        LoudCase{"no_samples", fixed({{}, {}}), 44100,
                 {{"integrated_lufs_approx", nullptr}, {"note", "file shorter than one 400ms gating block"}},
                 {{"sample_peak_dbfs", nullptr}, {"rms_dbfs", nullptr}}},
        // The K-weighting shelf (1682 Hz) must lie below the Nyquist
        // frequency; at lower rates the filter is unstable.
        LoudCase{"rate_too_low_for_k_weighting", of([] { return sine(300.0, 1.0, 2.0, 1000); }), 1000,
                 {{"integrated_lufs_approx", nullptr},
                  {"note", "sample rate 1000 Hz is too low for K-weighting (its shelf filter needs at least 3364 Hz)"}},
                 nullptr},
        LoudCase{"highest_rate_too_low", of([] { return sine(300.0, 1.0, 2.0, 3363); }), 3363,
                 {{"integrated_lufs_approx", nullptr},
                  {"note", "sample rate 3363 Hz is too low for K-weighting (its shelf filter needs at least 3364 Hz)"}},
                 nullptr},
        LoudCase{"crest_from_rounded_levels", fixed({{0.9995, -0.21}}), 48000,
                 {{"integrated_lufs_approx", nullptr}, {"note", "file shorter than one 400ms gating block"}},
                 {{"sample_peak_dbfs", -0.0}, {"rms_dbfs", -2.83}, {"crest_factor_db", 2.83}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Measures, LowestWeightedRateGivesAFiniteLoudness) {
    const json l = loudness(Channels{sine(300.0, 0.5, 2.0, 3364)}, 3364);
    ASSERT_TRUE(l["integrated_lufs_approx"].is_number()) << l;
    EXPECT_TRUE(std::isfinite(l["integrated_lufs_approx"].get<double>())) << l;
}

TEST(Measures, NearlyFullPeakIsNegativeZero) {
    // -0.0 equals 0.0 in a JSON comparison, so the table case above cannot see the sign; signbit
    // can.
    const json levels = basic_levels({{0.9995, -0.21}});
    EXPECT_TRUE(std::signbit(levels["sample_peak_dbfs"].get<double>()));
}

TEST(Measures, OneBlockExactly) {
    // 19200 samples at 48 kHz: one block; a constant-level sine well above the gate.
    const json l = loudness({sine(1000.0, 0.5, 0.4, 48000)}, 48000);
    ASSERT_TRUE(l["integrated_lufs_approx"].is_number());
    // A size of one means the figure stands alone, without the note that a missing block would
    // add.
    EXPECT_EQ(l.size(), 1u);
}

TEST(Measures, UnequalChannelsUseTheShortestForLoudnessAndAllSamplesForLevels) {
    Channels ch = {sine(1000.0, 0.5, 1.0, 48000), sine(1000.0, 0.5, 0.5, 48000)};
    // The second channel has 24000 samples, so loudness must read the first as if it ended there
    // too.
    Channels cut = {std::vector<double>(ch[0].begin(), ch[0].begin() + 24000), ch[1]};
    EXPECT_EQ(loudness(ch, 48000), loudness(cut, 48000));
    ch[0][30000] = 0.9;  // beyond the shorter channel: still counts for the peak
    EXPECT_EQ(basic_levels(ch)["sample_peak_dbfs"], round_to(20.0 * std::log10(0.9), 2));
}

// Samples from the outside decoder are measured as they arrive, in pieces of
// any size; the figures are exactly those of the whole channels, also where
// the length's last gating block or a group of four straddles pieces.
TEST(Measures, PiecesOfAnySizeGiveTheWholeChannelsFigures) {
    // At 11025 Hz a hop is 1102.5 samples and is cut to 1102, which the other rates don't test.
    // The lengths lie around one block, then at four blocks with 17 samples left over.
    for (int rate : {48000, 44100, 11025, 8000}) {
        const auto block = static_cast<std::size_t>(2.0 * rate / 5.0), hop = static_cast<std::size_t>(rate / 10.0);
        for (std::size_t len : {block - 1, block, block + 1, block + 3 * hop + 17, std::size_t(3 * rate + 5)}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(len) + " samples");
            std::vector<float> left(len), right(len);
            // One second longer than needed, so that noise[i] exists for every i below len.
            const auto noise = pink_noise(double(len) / rate + 1.0, rate, 0.5, 11);
            for (std::size_t i = 0; i < len; ++i) {
                left[i] = static_cast<float>(noise[i]);
                right[i] = static_cast<float>(0.5 * noise[i] + 0.1 * std::sin(0.01 * double(i)));
            }
            // Widened from the same floats the pieces are read from; measuring the original
            // doubles would give slightly different figures.
            const Channels whole = {{left.begin(), left.end()}, {right.begin(), right.end()}};
            const json expect_loud = loudness(whole, rate), expect_levels = basic_levels(whole),
                       expect_stereo = stereo(whole);
            // 1, 3, hop - 1 and 4099 keep piece ends drifting against the hops and groups of four,
            // while len hands over everything at once.
            for (std::size_t piece : {std::size_t(1), std::size_t(3), hop - 1, std::size_t(4099), len}) {
                // A zero step would never advance the loop below.
                if (piece == 0) continue;
                LoudnessMeter loud(rate, 2);
                LevelsMeter levels(2);
                StereoMeter image;
                const WideChannel<float> l(left.data(), len), r(right.data(), len);
                for (std::size_t at = 0; at < len; at += piece) {
                    // Ranges are half-open and follow on from each other without a gap; the last
                    // is cut to the length. The meters keep their state between calls, so they are
                    // made anew for each piece size.
                    const std::size_t to = std::min(len, at + piece);
                    for (std::size_t c = 0; c < 2; ++c) {
                        loud.take(c, c == 0 ? l : r, at, to);
                        levels.take(c, c == 0 ? l : r, at, to);
                    }
                    image.take(l, r, at, to);
                }
                EXPECT_EQ(loud.finish(), expect_loud) << "pieces of " << piece;
                EXPECT_EQ(levels.finish(), expect_levels) << "pieces of " << piece;
                // Unlike the other two, this meter is also given the complete channels when it
                // finishes.
                EXPECT_EQ(image.finish(whole), expect_stereo) << "pieces of " << piece;
            }
        }
    }
}

TEST(Measures, SixChannelsAllCountWithWeightOne) {
    const auto s = sine(1000.0, 0.1, 2.0, 48000);
    const double one = loudness({s}, 48000)["integrated_lufs_approx"].get<double>();
    const double six = loudness(Channels(6, s), 48000)["integrated_lufs_approx"].get<double>();
    // Six equal channels add 10 * log10(6) = 7.78 dB. A surround weighting, with its 1.41 for the
    // rear channels and no LFE, would give another sum. Both figures are rounded to 0.01, so their
    // difference can be off by 0.01.
    EXPECT_NEAR(six - one, 10.0 * std::log10(6.0), 0.011);
}

// --- outside references --------------------------------------------------

double ebur128_integrated(const Channels& ch, int rate) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(ch.size()), static_cast<unsigned long>(rate), EBUR128_MODE_I);
    // libebur128 takes interleaved frames: sample i of channel c goes to i * channels + c. The
    // channels must be as long as the first.
    std::vector<double> frames(ch[0].size() * ch.size());
    for (std::size_t i = 0; i < ch[0].size(); ++i)
        for (std::size_t c = 0; c < ch.size(); ++c) frames[i * ch.size() + c] = ch[c][i];
    // Every channel counts with weight one, whatever its position.
    for (unsigned c = 0; c < ch.size(); ++c) ebur128_set_channel(st, c, EBUR128_LEFT);
    // The count is in frames, not in single samples.
    ebur128_add_frames_double(st, frames.data(), ch[0].size());
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

struct RefCase {
    const char* name;
    MakeChannels channels;
    int rate;
};

class AgainstLibebur128 : public ::testing::TestWithParam<RefCase> {};

TEST_P(AgainstLibebur128, AgreesWithinTwoHundredthsOfALU) {
    const auto& p = GetParam();
    const Channels channels = p.channels();
    const json ours = loudness(channels, p.rate);
    ASSERT_TRUE(ours["integrated_lufs_approx"].is_number()) << ours;
    // Our figure is rounded to two decimals, which uses up part of the 0.02 allowed.
    EXPECT_NEAR(ours["integrated_lufs_approx"].get<double>(), ebur128_integrated(channels, p.rate), 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, AgainstLibebur128,
    ::testing::Values(
        RefCase{"sine_mono_48k", of([] { return sine(440.0, 0.3, 6.0, 48000); }), 48000},
        RefCase{"sine_stereo_44k",
                of([] { return sine(220.0, 0.5, 6.0, 44100); }, [] { return sine(3000.0, 0.2, 6.0, 44100); }),
                44100},
        RefCase{"pink_mono_44k", of([] { return pink_noise(8.0, 44100, 0.5, 1); }), 44100},
        RefCase{"pink_stereo_48k",
                of([] { return pink_noise(8.0, 48000, 0.5, 2); }, [] { return pink_noise(8.0, 48000, 0.3, 3); }),
                48000},
        RefCase{"loud_then_quiet_mono", of(loud_quiet), 48000},
        RefCase{"loud_then_quiet_stereo",
                of([] { return concat(pink_noise(4.0, 44100, 0.8, 4), pink_noise(6.0, 44100, 0.02, 5)); },
                   [] { return concat(sine(500.0, 0.7, 4.0, 44100), sine(500.0, 0.01, 6.0, 44100)); }),
                44100}),
    [](const auto& info) { return std::string(info.param.name); });

// `sox FILE -n stats`: the overall "Pk lev dB" and "RMS lev dB".
std::pair<double, double> sox_levels(const std::string& path) {
    // sox prints its statistics to stderr, so that is merged into the pipe. The path stands in
    // single quotes and must not contain one.
    std::string cmd = "sox '" + path + "' -n stats 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    // Takes the first number after the label, which is the overall column; the columns for single
    // channels come after it. If sox is missing or prints no number, the exception carries its
    // output into the test report.
    auto first_number = [&](const std::string& label) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(label + R"(\s+(-?[0-9.]+))")))
            throw std::runtime_error("no " + label + " in: " + out);
        return std::stod(m[1]);
    };
    return {first_number("Pk lev dB"), first_number("RMS lev dB")};
}

TEST(AgainstSox, PeakAndRmsAgreeWithinOneHundredthDb) {
    TempDir dir;
    const Channels cases[] = {
        {sine(440.0, 0.7, 3.0, 44100)},
        {pink_noise(3.0, 48000, 0.6, 7), sine(1000.0, 0.25, 3.0, 48000)},
        {concat(sine(100.0, 0.9, 1.0, 44100), sine(100.0, 0.05, 2.0, 44100))},
    };
    int i = 0;
    for (const Channels& ch : cases) {
        const std::string path = tmp_path(dir, "levels" + std::to_string(i++) + ".wav");
        // The rate is told from the length: 3 s are 132300 samples at 44100 Hz and 144000 at 48000
        // Hz.
        write_wav(path, ch, ch[0].size() == 132300 ? 44100 : 48000, 24);
        // Reading the file back lets both sides measure the same 24-bit samples. The decoded
        // channels are a variant, hence the visit.
        const DecodedAudio a = decode(path);
        const json ours = std::visit([](const auto& ch) { return basic_levels(ch); }, a.channels);
        const auto [pk, rms] = sox_levels(path);
        EXPECT_NEAR(ours["sample_peak_dbfs"].get<double>(), pk, 0.01) << path;
        EXPECT_NEAR(ours["rms_dbfs"].get<double>(), rms, 0.01) << path;
    }
}

}  // namespace
}  // namespace kestrelune::audio
