// Per-beat features, change score, kick presence, downbeat vote, phrase
// offset and sections.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/beatgrid.hpp"

namespace bg = kestrelune::beatgrid;

namespace {

bg::FeatureTable kick_column(const std::vector<double>& kick) {
    bg::FeatureTable t(kick.size(), bg::FeatureRow{});
    for (std::size_t k = 0; k < kick.size(); ++k) t[k][bg::KICK] = kick[k];
    return t;
}

TEST(BeatgridFeatures, WindowsAroundEachBeat) {
    // 200 frames; energy of frame i in every band is i, onset is i / 10.
    bg::BandEnergies energy(200);
    bg::OnsetMatrix onset(200);
    for (std::size_t i = 0; i < 200; ++i) {
        energy[i].fill(static_cast<float>(i));
        onset[i].fill(static_cast<float>(i) / 10.0f);
    }
    // Beats at frames 0 (a negative time), 40, 40 (same frame), 100 and the
    // last frame.
    const std::vector<double> beats{-0.01, 40 / bg::FPS, 40.5 / bg::FPS, 100 / bg::FPS, 199 / bg::FPS};
    const auto f = bg::_beat_features(energy, onset, beats);
    // Hits: max of frames a-9 .. a+3 (clipped).
    EXPECT_FLOAT_EQ(f.hits[0][0], 0.3f);
    EXPECT_FLOAT_EQ(f.hits[1][0], 4.3f);
    EXPECT_FLOAT_EQ(f.hits[3][0], 10.3f);
    EXPECT_FLOAT_EQ(f.hits[4][0], 19.9f);  // a = 198 (clipped to F - 2), frames 189 .. 199
    // Energy windows: frames 0..31, 40 alone (the next beat starts on the
    // same frame), 40..91, 100..189 and 198 alone (the last beat's 125 frames
    // are cut at the end, less the spill, but keep their first frame).
    const double raw[] = {15.5, 40.0, 65.5, 144.5, 198.0};
    double mean = 0.0, sq = 0.0;
    for (double v : raw) mean += std::log(1.0 + v);
    mean /= 5.0;
    for (double v : raw) sq += (std::log(1.0 + v) - mean) * (std::log(1.0 + v) - mean);
    const double sd = std::sqrt(sq / 5.0);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(f.feats[k][0], (std::log(1.0 + raw[k]) - mean) / (sd + 1e-9), 1e-6) << k;
    // Every column is standardised.
    for (int b = 0; b < bg::N_BANDS; ++b) {
        double col_mean = 0.0, col_sq = 0.0;
        for (const auto& row : f.feats) col_mean += row[b];
        col_mean /= 5.0;
        for (const auto& row : f.feats) col_sq += (row[b] - col_mean) * (row[b] - col_mean);
        EXPECT_NEAR(col_mean, 0.0, 1e-9);
        EXPECT_NEAR(std::sqrt(col_sq / 5.0), 1.0, 1e-6);
    }
}

TEST(BeatgridFeatures, ChangeScoreIsATriangleAtAStep) {
    // Rows 0..29 all A, rows 30..59 all B; width 8.
    bg::FeatureTable rows(60, bg::FeatureRow{});
    for (std::size_t k = 30; k < 60; ++k) rows[k] = {3.0, 4.0, 0.0, 0.0, 0.0};
    const auto score = bg::_change_points(rows);
    EXPECT_DOUBLE_EQ(score[30], 5.0);
    for (int j = 1; j < 8; ++j) {
        EXPECT_NEAR(score[30 - j], (1.0 - j / 8.0) * 5.0, 1e-12);
        EXPECT_NEAR(score[30 + j], (1.0 - j / 8.0) * 5.0, 1e-12);
    }
    for (int k = 0; k < 8; ++k) EXPECT_EQ(score[k], 0.0);
    // 16 rows score nothing; 17 score only position 8.
    EXPECT_EQ(bg::_change_points(bg::FeatureTable(16, bg::FeatureRow{1.0})), std::vector<double>(16, 0.0));
    bg::FeatureTable seventeen(17, bg::FeatureRow{});
    for (std::size_t k = 8; k < 17; ++k) seventeen[k][0] = 2.0;
    const auto s17 = bg::_change_points(seventeen);
    EXPECT_DOUBLE_EQ(s17[8], 2.0);
    EXPECT_EQ(s17[7], 0.0);
    EXPECT_EQ(s17[9], 0.0);
}

TEST(BeatgridFeatures, KickPresenceHysteresisAndSmoothing) {
    // All equal: every beat carries the kick.
    const bg::FeatureTable none;
    EXPECT_EQ(bg::_kick_presence(kick_column(std::vector<double>(6, 0.7)), none), std::vector<int>(6, 1));

    std::vector<double> kick{0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1};
    // A lone kick is on in the raw flags and off after smoothing; a lone
    // gap inside kicks is filled.
    EXPECT_EQ(bg::_kick_presence(kick_column(kick), none, true),
              (std::vector<int>{0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1}));
    EXPECT_EQ(bg::_kick_presence(kick_column(kick), none),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));

    // A value inside the guard band keeps the previous state.
    kick = {0, 0, 1, 1, 0.5, 0.5, 0, 0, 0.5, 1, 1, 1};
    EXPECT_EQ(bg::_kick_presence(kick_column(kick), none, true),
              (std::vector<int>{0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
}

TEST(BeatgridDownbeat, SilentCuesGivePhaseZero) {
    const bg::FeatureTable flat(64, bg::FeatureRow{}), hits(64, bg::FeatureRow{});
    const auto d = bg::_downbeat(flat, hits);
    EXPECT_EQ(d.phase, 0);
    EXPECT_EQ(d.confidence, 0.0);
    EXPECT_TRUE(d.peaks.empty());
    EXPECT_EQ(d.cues.dump(),
              R"({"per_phase":{"0":{"kick_entries":0.0,"section_starts":0.0,"backbeat":0.0},)"
              R"("1":{"kick_entries":0.0,"section_starts":0.0,"backbeat":0.0},)"
              R"("2":{"kick_entries":0.0,"section_starts":0.0,"backbeat":0.0},)"
              R"("3":{"kick_entries":0.0,"section_starts":0.0,"backbeat":0.0}},"n_kick_entries":0,"n_section_peaks":0})");
}

TEST(BeatgridDownbeat, KickEntriesOnOnePhaseDecide) {
    // Kick off for 8 beats of every 32, coming back on beats k % 32 == 1.
    const int n = 128;
    bg::FeatureTable feats(n, bg::FeatureRow{}), hits(n, bg::FeatureRow{});
    for (int k = 0; k < n; ++k) feats[k][bg::KICK] = ((k - 1) % 32 + 32) % 32 >= 24 ? -1.0 : 1.0;
    const auto d = bg::_downbeat(feats, hits);
    EXPECT_EQ(d.phase, 1);
    EXPECT_EQ(d.cues["n_kick_entries"], 3);  // at 33, 65 and 97; beat 1 is too early
    EXPECT_EQ(d.cues["per_phase"]["1"]["kick_entries"], 1.0);
    EXPECT_EQ(d.cues["per_phase"]["0"]["kick_entries"], 0.0);
    EXPECT_NEAR(d.confidence, 1.0, 1e-6);
}

TEST(BeatgridDownbeat, BackbeatSeparatesThePairs) {
    const int n = 64;
    bg::FeatureTable feats(n, bg::FeatureRow{}), hits(n, bg::FeatureRow{});
    for (int k = 0; k < n; ++k) hits[k][bg::CLAP] = k % 2 == 1 ? 3.0 : 1.0;
    const auto d = bg::_downbeat(feats, hits);
    // Claps on odd beats: phases 0 and 2 tie, the lower wins with no lead.
    EXPECT_EQ(d.phase, 0);
    EXPECT_EQ(d.confidence, 0.0);
    EXPECT_EQ(d.cues["per_phase"]["0"]["backbeat"], 0.5);
    EXPECT_EQ(d.cues["per_phase"]["1"]["backbeat"], -0.5);
}

TEST(BeatgridPhrase, OffsetByWeightedPeaks) {
    struct Case {
        std::vector<bg::SectionPeak> peaks;
        int phase;
        int expect;
    };
    const Case cases[] = {
        {{}, 2, 2},
        {{{40, 5.0}, {56, 4.0}}, 0, 8},
        {{{8, 1.0}, {24, 1.0}}, 0, 8},
        {{{36, 4.0}}, 0, 4},
        {{{37, 4.0}}, 1, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(bg::_phrase_offset(c.peaks, c.phase), c.expect);
}

// Per-beat arrays of `bars` bars whose kick is on in the given bars.
struct Bars {
    bg::FeatureTable feats;
    std::vector<int> present;
};
Bars bars_with_kick(int bars, const std::vector<bool>& kick_on) {
    Bars b{bg::FeatureTable(static_cast<std::size_t>(bars) * 4, bg::FeatureRow{}),
           std::vector<int>(static_cast<std::size_t>(bars) * 4, 0)};
    for (int bar = 0; bar < bars; ++bar)
        for (int j = 0; j < 4; ++j) {
            const std::size_t k = static_cast<std::size_t>(bar) * 4 + j;
            b.present[k] = kick_on[static_cast<std::size_t>(bar)] ? 1 : 0;
            b.feats[k][bg::KICK] = kick_on[static_cast<std::size_t>(bar)] ? 1.0 : -1.0;
        }
    return b;
}

TEST(BeatgridSections, KickChangesSnapToThePhraseLattice) {
    struct Case {
        int kick_from;         // bar where the kick comes in
        std::vector<int> bars;  // reported section bars
    };
    const Case cases[] = {{13, {16}}, {12, {}}, {5, {8}}, {4, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kick_from);
        std::vector<bool> on(24, false);
        for (int b = c.kick_from; b < 24; ++b) on[b] = true;
        const auto b = bars_with_kick(24, on);
        const auto s = bg::_sections(b.feats, b.present, 0, 24, 0);
        std::vector<int> got;
        for (const auto& e : s.entries) {
            got.push_back(e.bar);
            EXPECT_EQ(e.kind, "kick");
            EXPECT_EQ(e.weight, 3.0);
            EXPECT_TRUE(e.kick_after);
            EXPECT_GT(e.d_kick, 0.0);
        }
        EXPECT_EQ(got, c.bars);
        EXPECT_EQ(s.kick.size(), 24u);
    }
}

TEST(BeatgridSections, KickAfterIsReadAtTheLatticeBar) {
    for (int drop : {15, 17}) {
        std::vector<bool> on(32, true);
        for (int b = drop; b < 32; ++b) on[b] = false;
        const auto b = bars_with_kick(32, on);
        const auto s = bg::_sections(b.feats, b.present, 0, 32, 0);
        ASSERT_EQ(s.entries.size(), 1u) << drop;
        EXPECT_EQ(s.entries[0].bar, 16);
        EXPECT_EQ(s.entries[0].kind, "break");
        EXPECT_EQ(s.entries[0].kick_after, drop == 17);
    }
}

TEST(BeatgridSections, BarsCountFromBar0AndShortGridsHaveNone) {
    // Beats before bar0 take no part; 9 bars give no section.
    std::vector<bool> on(12, false);
    for (int b = 5; b < 12; ++b) on[b] = true;
    auto b = bars_with_kick(12, on);
    auto s = bg::_sections(b.feats, b.present, 4, 9, 0);  // bar 0 of the call is bar 1 here
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(s.kick, (std::vector<bool>{false, false, false, false, true, true, true, true, true}));
}

}  // namespace
