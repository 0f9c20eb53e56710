// Tempo candidates, the grid score and the tempo fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/beatgrid.hpp"
#include "support/beat_synth.hpp"

namespace bg = kestrelune::beatgrid;
using namespace kestrelune::testing;

namespace {

// An envelope of `frames` zeros with a value of 4 every `period` frames.
bg::OnsetEnvelope pulses(std::size_t frames, std::size_t period, std::size_t first = 0) {
    bg::OnsetEnvelope env(frames, 0.0f);
    for (std::size_t i = first; i < frames; i += period) env[i] = 4.0f;
    return env;
}

// Broad Gaussian bumps (sigma 4 frames) at k * period_f: phase 0 lies on
// every phase grid, and a small tempo error costs little score.
bg::OnsetEnvelope bumps(std::size_t frames, double bpm) {
    bg::OnsetEnvelope env(frames, 0.0f);
    const double period_f = 60.0 * bg::FPS / bpm;
    for (std::size_t i = 0; i < frames; ++i) {
        const double pos = static_cast<double>(i);
        const double k = std::round(pos / period_f);
        const double d = pos - k * period_f;
        env[i] = static_cast<float>(3.0 * std::exp(-d * d / 32.0));
    }
    return env;
}

bg::OnsetEnvelope kick_onsets(const std::vector<double>& samples, int rate) {
    const auto mono = bg::_mono_from({samples}, rate);
    return bg::onset_column(bg::_spectral(mono.y).onset, bg::KICK);
}

// Where a hit's onset peak lies relative to the hit: the sample offset of a
// hit whose peak falls exactly on a frame.
double hit_lead_seconds(bool click) {
    BeatSynth probe(bg::RATE, 3.0, 3);
    probe.amp_jitter = 0.0;
    const double t = 1.0;
    click ? probe.click(t) : probe.kick(t);
    const auto env = kick_onsets(probe.samples(), bg::RATE);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < env.size(); ++i)
        if (env[i] > env[peak]) peak = i;
    return t - static_cast<double>(peak) / bg::FPS;
}

// A 16 kHz fixture whose hits put their onset peaks on a whole multiple of
// the beat period in frames, so that a whole-frame tempo is found exactly.
std::vector<double> fixture(double bpm, bool click, double seconds, bool aligned) {
    BeatSynth s(bg::RATE, seconds, 11);
    const double period = 60.0 / bpm;
    const double start = aligned ? period + hit_lead_seconds(click) : 0.3;
    const auto beats = steady_beats(bpm, start, static_cast<int>((seconds - start - 0.3) / period));
    if (click) {
        for (double t : beats) s.click(t);
    } else {
        Groove g;
        g.bpm = bpm;
        render_groove(s, beats, g);
    }
    return s.samples();
}

TEST(BeatgridTempo, CandidatesOfAPulseTrain) {
    const auto c = bg::_tempo_candidates(pulses(3000, 50));
    EXPECT_EQ(c, (std::vector<double>{150.0, 112.5, 100.0, 133.33}));
}

TEST(BeatgridTempo, CandidatesFoldOutOfRangeOctaves) {
    // A lone peak at lag 125 (60 BPM) gives 120, 180 and 160; lag 79 (94.94
    // BPM) folds to between 90 and 100 and keeps only its other ratios.
    EXPECT_EQ(bg::_tempo_candidates(pulses(3000, 125)), (std::vector<double>{120.0, 180.0, 160.0}));
}

TEST(BeatgridTempo, SilenceFallsBackTo124) {
    const bg::OnsetEnvelope zeros(2000, 0.0f);
    EXPECT_EQ(bg::_tempo_candidates(zeros), std::vector<double>{124.0});
    const auto fit = bg::_fit_tempo(zeros);
    EXPECT_DOUBLE_EQ(fit.bpm, 124.0 - 1.2);
    EXPECT_EQ(fit.first_beat, 0.0);
}

TEST(BeatgridTempo, ScoreNeedsSixteenPositions) {
    const auto env = pulses(1000, 50);
    // (1000 - 0 - 2) / 62.5 = 15.97 positions: too few.
    EXPECT_EQ(bg::_comb(env, 62.5, 0.0), -1.0);
    EXPECT_EQ(bg::_coverage(env, 62.5, 0.0), 0.0);
    EXPECT_EQ(bg::_score(env, 120.0, 0.0), 0.0);
    // On the pulses every position is covered and the comb is their value.
    EXPECT_DOUBLE_EQ(bg::_comb(env, 50.0, 0.0), 4.0);
    EXPECT_DOUBLE_EQ(bg::_coverage(env, 50.0, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(bg::_score(env, 150.0, 0.0), 4.0);
    // A grid at twice the period covers every second pulse only through the
    // interpolation of the comb; its coverage counts the misses.
    EXPECT_DOUBLE_EQ(bg::_coverage(env, 25.0, 0.0), 20.0 / 39.0);
}

TEST(BeatgridTempo, EarliestPhaseWinsATie) {
    const auto env = pulses(4000, 50, 20);
    const auto [score, phase] = bg::_best_phase(env, 150.0, 10);  // phases 0, 5, ..., 45
    EXPECT_DOUBLE_EQ(score, 4.0);
    EXPECT_DOUBLE_EQ(phase, 20.0);
}

TEST(BeatgridTempo, WholeFrameTempiAreExact) {
    for (double bpm : {100.0, 125.0, 150.0})
        for (bool click : {true, false}) {
            SCOPED_TRACE(testing::Message() << bpm << (click ? " clicks" : " groove"));
            const auto fit = bg::_fit_tempo(kick_onsets(fixture(bpm, click, 60.0, true), bg::RATE));
            EXPECT_EQ(fit.bpm, bpm);
            EXPECT_GE(fit.first_beat, 0.0);
            EXPECT_LT(fit.first_beat, 60.0 / bpm);
        }
}

TEST(BeatgridTempo, OtherTempiWithinAHundredthOfABpm) {
    for (double bpm : {120.0, 128.0})
        for (bool click : {true, false}) {
            SCOPED_TRACE(testing::Message() << bpm << (click ? " clicks" : " groove"));
            const auto fit = bg::_fit_tempo(kick_onsets(fixture(bpm, click, 120.0, false), bg::RATE));
            EXPECT_NEAR(fit.bpm, bpm, 0.01);
        }
}

TEST(BeatgridTempo, HintOutsideTheCandidateRange) {
    // 90 BPM folds to 180 or 135 among the candidates; the hint is searched
    // as it is and wins.
    const auto env = kick_onsets(fixture(90.0, false, 60.0, false), bg::RATE);
    for (double c : bg::_tempo_candidates(env)) EXPECT_GE(c, bg::TEMPO_MIN);
    EXPECT_NEAR(bg::_fit_tempo(env, 90.0).bpm, 90.0, 0.01);
}

TEST(BeatgridTempo, HintOfZeroOrBelowIsNeverEvaluated) {
    const auto env = kick_onsets(fixture(125.0, false, 30.0, true), bg::RATE);
    const double plain = bg::_fit_tempo(env).bpm;
    EXPECT_EQ(bg::_fit_tempo(env, 0.0).bpm, plain);
    for (double hint : {-50.0, 0.5, 1.0}) {
        const auto fit = bg::_fit_tempo(env, hint);
        EXPECT_TRUE(std::isfinite(fit.bpm)) << hint;
        EXPECT_GT(fit.bpm, 0.0) << hint;
    }
    EXPECT_EQ(bg::_best_phase(env, 0.0).first, -1.0);
    EXPECT_EQ(bg::_score(env, 0.0, 0.0), 0.0);
}

struct SnapCase {
    double true_bpm;
    double expect;  // NaN: must stay unsnapped, near true_bpm
};

TEST(BeatgridTempo, SnapsToWholeAndHalfBpm) {
    const SnapCase cases[] = {{127.97, 128.0}, {127.5, 127.5}, {122.52, 122.5}, {127.93, NAN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.true_bpm);
        const auto fit = bg::_fit_tempo(bumps(125 * 20, c.true_bpm));
        if (std::isnan(c.expect)) {
            EXPECT_NEAR(fit.bpm, c.true_bpm, 0.05);
            EXPECT_NE(fit.bpm, std::round(fit.bpm * 2) / 2);
        } else {
            EXPECT_EQ(fit.bpm, c.expect);
        }
    }
}

}  // namespace
