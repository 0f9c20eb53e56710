// Beat offset measurement and grid locking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/beatgrid.hpp"
#include "support/beat_synth.hpp"

namespace bg = kestrelune::beatgrid;
using namespace kestrelune::testing;

namespace {

bg::OnsetEnvelope envelope_with(std::size_t frames, std::vector<std::pair<std::size_t, float>> values) {
    bg::OnsetEnvelope env(frames, 0.0f);
    for (auto [i, v] : values) env[i] = v;
    return env;
}

TEST(BeatgridOffsets, SearchWindowIsFiveFramesEachSide) {
    // Grid beat 0 at frame 100 (0.8 s).
    struct Case {
        std::size_t peak;
        bool found;
    };
    for (const Case c : {Case{105, true}, Case{95, true}, Case{106, false}, Case{94, false}}) {
        const auto env = envelope_with(400, {{c.peak, 3.0f}});
        const auto m = bg::_offsets(env, 0.8, 1.0, 1);
        EXPECT_EQ(m.strength[0] == 3.0, c.found) << c.peak;
        if (c.found) {
            EXPECT_NEAR(m.off[0], (static_cast<double>(c.peak) - 100.0) / bg::FPS, 1e-12);
        }
    }
}

TEST(BeatgridOffsets, ParabolicVertexAndItsClamp) {
    // A flat stretch: the first maximum (the window's first frame, 95) with
    // equal neighbours, so no vertex shift.
    bg::OnsetEnvelope flat(400, 0.0f);
    std::fill(flat.begin() + 90, flat.begin() + 110, 2.0f);
    auto m = bg::_offsets(flat, 0.8, 1.0, 1);
    EXPECT_DOUBLE_EQ(m.off[0], 95.0 / bg::FPS - 0.8);
    // A right neighbour almost as high pulls the vertex towards it.
    m = bg::_offsets(envelope_with(400, {{99, 1.0f}, {100, 4.0f}, {101, 3.0f}}), 0.8, 1.0, 1);
    const double delta = 0.5 * (1.0 - 3.0) / (1.0 - 8.0 + 3.0);
    EXPECT_NEAR(m.off[0], (100.0 + delta) / bg::FPS - 0.8, 1e-9);
    EXPECT_EQ(m.strength[0], 4.0);
    // A vertex beyond half a frame is clamped to +0.5 frame.
    m = bg::_offsets(envelope_with(400, {{100, 4.0f}, {101, 4.0f}, {102, 1.0f}, {99, 0.0f}}), 0.8, 1.0, 1);
    EXPECT_NEAR(m.off[0], 100.5 / bg::FPS - 0.8, 1e-9);
}

TEST(BeatgridOffsets, StopsAtTheEndButSkipsBeatsBeforeTheStart) {
    std::vector<std::pair<std::size_t, float>> peaks;
    for (std::size_t i = 25; i < 300; i += 50) peaks.push_back({i, 3.0f});
    const auto env = envelope_with(300, peaks);
    // Grid from -0.2 s (frame -25) every 0.4 s (50 frames): beat 0 lies before
    // the signal, beats 1 to 6 on the peaks, later beats past the end.
    const auto m = bg::_offsets(env, -0.2, 0.4, 9);
    EXPECT_EQ(m.strength[0], 0.0);
    for (int k = 1; k <= 6; ++k) {
        EXPECT_EQ(m.strength[k], 3.0) << k;
        EXPECT_NEAR(m.off[k], 0.0, 1e-9) << k;
    }
    for (int k = 7; k < 9; ++k) EXPECT_EQ(m.strength[k], 0.0) << k;
}

TEST(BeatgridOffsets, UsableNeedsStrengthAndClosenessFromTwentyOneBeats) {
    std::vector<double> off(22, 0.0), strength(22, 2.0);
    off[0] = 0.03;  // exactly 30 ms from the median: not close enough
    off[1] = 0.029;
    strength[2] = 1.2;  // not strong
    auto ok = bg::_usable(off, strength);
    EXPECT_FALSE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_FALSE(ok[2]);
    // 20 strong beats (of 21): no closeness test.
    off.pop_back();
    strength.pop_back();
    ok = bg::_usable(off, strength);
    EXPECT_TRUE(ok[0]);
    EXPECT_FALSE(ok[2]);
}

TEST(BeatgridOffsets, RunningMedianWindowAndFill) {
    std::vector<double> values(300, 0.0);
    std::vector<bool> ok(300, false);
    // Too few usable points: zeros.
    for (int k : {1, 2, 3, 4}) {
        values[k] = 1.0;
        ok[k] = true;
    }
    EXPECT_EQ(bg::_running_median(values, ok, 24, 5), std::vector<double>(300, 0.0));

    // Usable beats 100..200 with value k: beats before hold the first
    // defined value, beats after the last, and the window is [k-24, k+24).
    std::fill(ok.begin(), ok.end(), false);
    for (int k = 100; k <= 200; ++k) {
        values[k] = k;
        ok[k] = true;
    }
    const auto out = bg::_running_median(values, ok, 24, 5);
    // Beat 81 is the first whose window (57..104) holds 5 usable beats.
    EXPECT_DOUBLE_EQ(out[81], 102.0);
    EXPECT_DOUBLE_EQ(out[0], 102.0);
    EXPECT_DOUBLE_EQ(out[150], 149.5);  // 126..173: even count
    // Beat 220 is the last with 5 usable beats (196..200) in its window.
    EXPECT_DOUBLE_EQ(out[220], 198.0);
    EXPECT_DOUBLE_EQ(out[221], 198.0);
    EXPECT_DOUBLE_EQ(out[299], 198.0);
}

TEST(BeatgridOffsets, WaveformNeedsASecondAndEightBeats) {
    const std::vector<double> beats8{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    EXPECT_EQ(bg::_waveform_offsets(bg::Signal(15999, 0.1f), beats8, 0.1), std::vector<double>(8, 0.0));
    const std::vector<double> beats7(beats8.begin(), beats8.end() - 1);
    EXPECT_EQ(bg::_waveform_offsets(bg::Signal(32000, 0.1f), beats7, 0.1), std::vector<double>(7, 0.0));
}

TEST(BeatgridOffsets, WaveformFindsTheRiseOfEachHit) {
    // Hits 20 ms after every given beat time: the correction is +20 ms.
    const auto hits = steady_beats(120.0, 1.0, 40);
    BeatSynth s(bg::RATE, 22.0, 4);
    for (double t : hits) s.kick(t);
    const auto mono = bg::_mono_from({s.samples()}, bg::RATE);
    std::vector<double> grid(hits);
    for (double& t : grid) t -= 0.02;
    const auto shift = bg::_waveform_offsets(mono.y, grid, 0.5);
    for (double v : shift) EXPECT_NEAR(v, 0.02, 0.0015);
}

TEST(BeatgridLock, NothingMeasuredGivesAStraightGrid) {
    const bg::OnsetEnvelope zeros(125 * 20, 0.0f);
    const auto lock = bg::_lock_grid(zeros, 120.0, 0.1, 20.0);
    EXPECT_EQ(lock.bpm, 120.0);
    EXPECT_EQ(lock.step, 16);
    ASSERT_EQ(lock.beat_times.size(), 37u);  // int(19.9 / 0.5) - 2
    for (std::size_t k = 0; k < lock.beat_times.size(); ++k) EXPECT_DOUBLE_EQ(lock.beat_times[k], 0.1 + 0.5 * k);
    const auto q = lock.quality.to_json();
    EXPECT_EQ(q.dump(), R"({"head_ms":null,"mid_ms":null,"tail_ms":null,"residual_ms":0.0,"drift_ms":0.0,"beats_measured":0})");

    // With a signal shorter than a second both absolute figures are 0.0.
    const bg::Signal short_y(8000, 0.0f);
    const auto with_y = bg::_lock_grid(zeros, 120.0, 0.1, 20.0, &short_y).quality.to_json();
    EXPECT_EQ(with_y.size(), 8u);
    EXPECT_EQ(with_y["absolute_shift_ms"], 0.0);
    EXPECT_EQ(with_y["absolute_spread_ms"], 0.0);
}

TEST(BeatgridLock, ShortSpanStillGivesFourBeats) {
    const bg::OnsetEnvelope zeros(1000, 0.0f);
    EXPECT_EQ(bg::_lock_grid(zeros, 120.0, 0.0, 1.25).beat_times.size(), 4u);
}

// Renders a groove on `beats`, locks it and compares each locked beat that
// falls inside the rendered beats with the nearest true beat, after removing
// the constant difference.
struct LockReport {
    bg::GridLock lock;
    double constant = 0.0;
    double worst = 0.0;
};

LockReport lock_groove(const std::vector<double>& beats, double seconds) {
    BeatSynth s(bg::RATE, seconds, 9);
    Groove g;
    g.bpm = 60.0 / (beats[1] - beats[0]);
    render_groove(s, beats, g);
    const auto mono = bg::_mono_from({s.samples()}, bg::RATE);
    const auto kick = bg::onset_column(bg::_spectral(mono.y).onset, bg::KICK);
    const auto fit = bg::_fit_tempo(kick);
    LockReport r{bg::_lock_grid(kick, fit.bpm, fit.first_beat, mono.duration, &mono.y)};
    std::vector<double> diff;
    for (double t : r.lock.beat_times) {
        if (t > beats.back() + 0.1) break;
        const auto near = std::min_element(beats.begin(), beats.end(),
                                           [&](double a, double b) { return std::fabs(a - t) < std::fabs(b - t); });
        diff.push_back(t - *near);
    }
    r.constant = bg::_median(diff);
    for (double d : diff) r.worst = std::max(r.worst, std::fabs(d - r.constant));
    return r;
}

TEST(BeatgridLock, JitterOfThreeMillisecondsIsAbsorbed) {
    const auto straight = steady_beats(125.0, 0.3, 230);
    const auto r = lock_groove(jitter_beats(straight, 0.003, 5), 112.0);
    EXPECT_NEAR(r.lock.bpm, 125.0, 0.02);
    EXPECT_EQ(r.lock.step, 16);
    // The grid lands on the hits themselves (the waveform correction removes
    // the early bias of the onset frames) and strays no further than the jitter.
    EXPECT_LT(std::fabs(r.constant), 0.003);
    EXPECT_LT(r.worst, 0.0055);
    EXPECT_LE(r.lock.quality.residual_ms, 3.0);
}

TEST(BeatgridLock, SlowTempoDriftIsFollowed) {
    // 125 to 125.1 BPM over 640 beats: the straight grid misses by up to
    // about 30 ms in the middle; slope and local correction follow it.
    const auto beats = drifting_beats(125.0, 125.1, 0.3, 640);
    const auto r = lock_groove(beats, 310.0);
    EXPECT_LT(std::fabs(r.constant), 0.003);
    EXPECT_LT(r.worst, 0.003);
    EXPECT_GT(r.lock.quality.drift_ms, 5.0);
    EXPECT_EQ(r.lock.quality.beats_measured, 640);
}

TEST(BeatgridLock, LooseGridHalvesTheMarkerSpacing) {
    const auto straight = steady_beats(125.0, 0.3, 230);
    const auto r = lock_groove(jitter_beats(straight, 0.02, 5), 112.0);
    EXPECT_EQ(r.lock.step, 8);
    EXPECT_GT(r.lock.quality.residual_ms, 8.0);
}

}  // namespace
