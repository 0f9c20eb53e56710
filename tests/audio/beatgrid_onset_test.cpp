// Mono mixing, box-average resampling and the onset tables.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/beatgrid.hpp"
#include "common/errors.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace bg = kestrelune::beatgrid;

namespace {

// Neighbouring samples differ by 0.001, so a box that starts one sample off changes the result.
// The values wrap to 0 every 1000 samples and stay below 1.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i % 1000) / 1000.0;
    return v;
}

struct ResampleCase {
    int rate;
    std::size_t len;
    std::size_t n_out;
    // Expected output sample j from input x.
    double (*expect)(const std::vector<double>& x, std::size_t j);
};

TEST(BeatgridMono, ResamplesByBoxAverage) {
    // The output count is the input length divided by rate / 16000, rounded down: 3001 samples at
    // 48000 Hz give 3001 / 3 = 1000.33, so 1000 outputs, and the last input sample is dropped. At
    // 8000 Hz each input sample is used twice.
    const ResampleCase cases[] = {
        {16000, 1000, 1000, [](const std::vector<double>& x, std::size_t j) { return x[j]; }},
        {48000, 3001, 1000,
         [](const std::vector<double>& x, std::size_t j) { return (x[3 * j] + x[3 * j + 1] + x[3 * j + 2]) / 3.0; }},
        {44100, 44101, 16000,
         [](const std::vector<double>& x, std::size_t j) {
             // Boxes start at the rounded-down multiple of 44100 / 16000 = 2.75625 but average
             // only two samples. Output 1 uses x[2] and x[3], output 2 starts at 5.51 and uses
             // x[5] and x[6], so x[4] is in neither.
             const auto s = static_cast<std::size_t>(2.75625 * static_cast<double>(j));
             return (x[s] + x[s + 1]) / 2.0;
         }},
        {22050, 2205, 1600,
         [](const std::vector<double>& x, std::size_t j) {
             // A step of 1.378125 leaves one sample per box, so nothing is averaged: outputs 2 and
             // 3 take x[2] and x[4], and x[3] is passed over.
             return x[static_cast<std::size_t>(1.378125 * static_cast<double>(j))];
         }},
        {8000, 500, 1000, [](const std::vector<double>& x, std::size_t j) { return x[j / 2]; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto x = ramp(c.len);
        const auto mono = bg::_mono_from({x}, c.rate);
        ASSERT_EQ(mono.y.size(), c.n_out);
        // The duration follows from the output count, not from the input length and rate.
        EXPECT_DOUBLE_EQ(mono.duration, static_cast<double>(c.n_out) / 16000.0);
        for (std::size_t j = 0; j < c.n_out; ++j)
            ASSERT_FLOAT_EQ(mono.y[j], static_cast<float>(c.expect(x, j))) << "sample " << j;
    }
}

TEST(BeatgridMono, LastBoxIsCutAtTheEnd) {
    // 44101 samples give 16000 outputs and exactly one second.
    const auto mono = bg::_mono_from({ramp(44101)}, 44100);
    // 44101 / 2.75625 is 16000.36; the fraction yields no further output.
    EXPECT_EQ(mono.y.size(), 16000u);
    EXPECT_DOUBLE_EQ(mono.duration, 1.0);
}

TEST(BeatgridMono, MixesTheFirstTwoChannels) {
    // The third channel is far louder than the others, so any share of it in the mix would show at
    // once.
    const std::vector<double> a{0.5, 0.25, -1.0}, b{0.1, 0.25, 1.0}, c{9.0, 9.0, 9.0};
    for (const auto& chans : {std::vector<std::vector<double>>{a, b}, {a, b, c}}) {
        const auto mono = bg::_mono_from(chans, 16000);
        ASSERT_EQ(mono.y.size(), 3u);
        EXPECT_FLOAT_EQ(mono.y[0], 0.3f);
        EXPECT_FLOAT_EQ(mono.y[1], 0.25f);
        EXPECT_FLOAT_EQ(mono.y[2], 0.0f);
    }
}

// Decoded samples arrive in pieces; the resampler gives exactly the result
// of the whole signal, also where a box or the last output straddles pieces.
TEST(BeatgridMono, PiecesOfAnySizeGiveTheWholeSignalsResult) {
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> sample(-1.0, 1.0);
    for (int rate : {16000, 48000, 44100, 22050, 8000, 96000, 32000, 44056}) {
        // Lengths 0 to 3 cover signals that are empty or shorter than a single box at the higher
        // rates.
        for (std::size_t len : {0, 1, 2, 3, 44101, 20011}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(len) + " frames");
            std::vector<double> left(len), right(len);
            std::vector<float> frames;
            for (std::size_t i = 0; i < len; ++i) {
                // Rounding to float here gives both paths identical input. With full doubles in
                // the whole-signal call, the exact comparison below could fail on rounding alone.
                left[i] = static_cast<float>(sample(gen));
                right[i] = static_cast<float>(sample(gen));
                frames.push_back(static_cast<float>(left[i]));
                frames.push_back(static_cast<float>(right[i]));
            }
            const auto whole = bg::_mono_from({left, right}, rate);
            for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(4099)}) {
                // The last field of the format is the frame count, or 0 when it is not declared;
                // the result must not depend on it.
                for (bool declared : {false, true}) {
                    bg::MonoResampler r;
                    r.begin({2, rate, false, declared ? len : 0});
                    // Positions and counts are in frames, while the buffer interleaves two floats
                    // per frame, hence 2 * at. The last piece is cut to what remains, and with a
                    // length of 0 take() is never called before finish().
                    for (std::size_t at = 0; at < len; at += piece) r.take(frames.data() + 2 * at, std::min(piece, len - at));
                    const auto mono = std::move(r).finish();
                    ASSERT_EQ(mono.y, whole.y) << "pieces of " << piece;
                    EXPECT_EQ(mono.duration, whole.duration);
                }
            }
        }
    }
}

TEST(BeatgridMono, RefusesARateOfZero) {
    EXPECT_THROW(bg::_mono_from({{0.0, 0.0}}, 0), kestrelune::AudioError);
}

TEST(BeatgridMono, DecodesTheFileFirst) {
    const kestrelune::testing::TempDir dir;
    const auto path = dir.path() / "stereo.wav";
    std::vector<double> left = ramp(4410), right(4410, -0.25);
    kestrelune::testing::write_wav(path, {left, right}, 44100);
    const auto mono = bg::_mono(path.string());
    // The 16-bit file holds the samples to within half a step.
    const auto expect = bg::_mono_from({left, right}, 44100);
    ASSERT_EQ(mono.y.size(), expect.y.size());
    // Half a 16-bit step is about 0.000015, and averaging cannot enlarge it, so 1e-4 leaves room.
    for (std::size_t j = 0; j < mono.y.size(); ++j) EXPECT_NEAR(mono.y[j], expect.y[j], 1e-4);

    // The message is checked as well as the type, so the call sits in a try block; ADD_FAILURE
    // reports the case where nothing is thrown.
    try {
        bg::_mono((dir.path() / "missing.wav").string());
        ADD_FAILURE() << "a missing file was decoded";
    } catch (const kestrelune::AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "file not found: " + (dir.path() / "missing.wav").string());
    }
}

TEST(BeatgridSpectral, FrameCountAroundTheMinimum) {
    // Frames are 1024 samples long and 128 apart: (4992 - 1024) / 128 + 1 = 32. Up to 5119 samples
    // the next frame is incomplete, and 5120 completes the 33rd.
    EXPECT_EQ(bg::_spectral(bg::Signal(4992, 0.0f)).energy.size(), 32u);
    EXPECT_EQ(bg::_spectral(bg::Signal(5119, 0.0f)).energy.size(), 32u);
    EXPECT_EQ(bg::_spectral(bg::Signal(5120, 0.0f)).energy.size(), 33u);
    // 4991 samples would give only 31 frames, one below the minimum.
    for (std::size_t len : {0, 1000, 4991}) {
        try {
            bg::_spectral(bg::Signal(len, 0.1f));
            ADD_FAILURE() << len << " samples were accepted";
        } catch (const kestrelune::AudioError& e) {
            EXPECT_STREQ(e.what(), "file too short for beat analysis");
        }
    }
}

TEST(BeatgridSpectral, BandEdges) {
    const auto bins = bg::_band_bins();
    // Each band's second number is the next band's first, so moving an edge means changing both
    // neighbours.
    const std::pair<int, int> expected[] = {{2, 10}, {10, 26}, {26, 96}, {96, 384}, {384, 512}};
    for (int b = 0; b < bg::N_BANDS; ++b) EXPECT_EQ(bins[b], expected[b]) << "band " << b;
}

TEST(BeatgridSpectral, OnsetTableOfSilenceAndOfAHit) {
    const auto silent = bg::_spectral(bg::Signal(16000, 0.0f));
    for (std::size_t i = 0; i < silent.energy.size(); ++i)
        for (int b = 0; b < bg::N_BANDS; ++b) {
            ASSERT_EQ(silent.energy[i][b], 0.0f);
            ASSERT_EQ(silent.onset[i][b], 0.0f);
        }

    // A burst of a 100 Hz tone starting at 0.5 s: the kick band rises there.
    bg::Signal y(16000, 0.0f);
    // The tone starts and stops at a zero crossing (50 and 75 whole periods), so no jump in the
    // signal adds energy to other bands.
    for (int i = 8000; i < 12000; ++i) y[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 100.0 * i / 16000.0));
    const auto sp = bg::_spectral(y);
    for (int b = 0; b < bg::N_BANDS; ++b) EXPECT_EQ(sp.onset[0][b], 0.0f);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < sp.onset.size(); ++i) {
        // The burst ends at sample 12000, inside the signal, so this also checks that falling
        // energy gives no negative onset.
        for (int b = 0; b < bg::N_BANDS; ++b) ASSERT_GE(sp.onset[i][b], 0.0f);
        // The strict comparison keeps the earliest of equal peaks.
        if (sp.onset[i][bg::KICK] > sp.onset[peak][bg::KICK]) peak = i;
    }
    // The first frame that reaches into the burst is 55 (55 * 128 + 1023 >= 8000).
    EXPECT_GE(peak, 55u);
    // Frame 62 starts at sample 7936 and is the last to begin before the burst, so the peak must
    // lie in a frame that spans its start.
    EXPECT_LE(peak, 62u);
    EXPECT_GT(sp.onset[peak][bg::KICK], 1.0f);
}

}  // namespace
