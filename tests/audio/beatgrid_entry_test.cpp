// The beat-grid analysis of a whole file, its section report and the
// alignment of two tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "audio/beatgrid.hpp"
#include "common/errors.hpp"
#include "support/beat_synth.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace bg = kestrelune::beatgrid;
using kestrelune::json;
using namespace kestrelune::testing;

namespace {

// A 125 BPM groove from 0.3 s whose bars start on beats k % 4 == phase, in
// 8-bar phrases from beat `phase`: the kick drops out for the last 2 bars of
// every phrase and the hats play in every second phrase. An optional C major
// progression plays over it.
struct Arranged {
    // Beat times in seconds, the truth that the estimated downbeat and warp markers are measured
    // against.
    std::vector<double> beats;
    std::vector<double> samples;
};

Arranged arranged(int phase, int n_beats = 256, bool chords = false, int rate = bg::RATE) {
    const double bpm = 125.0;
    Arranged a{steady_beats(bpm, 0.3, n_beats), {}};
    // At 125 BPM a beat lasts 60 / 125 = 0.48 s. The default 256 beats thus need 0.3 + 122.88 s,
    // and one more second leaves room for the last sounds to fade.
    BeatSynth s(rate, 0.3 + n_beats * 0.48 + 1.0, static_cast<std::uint32_t>(20 + phase));
    Groove g;
    g.bpm = bpm;
    g.phase = phase;
    g.no_kick.resize(a.beats.size());
    g.no_hat.resize(a.beats.size());
    for (std::size_t k = 0; k < a.beats.size(); ++k) {
        const int from_start = static_cast<int>(k) - phase;
        // The remainder of a negative number is negative in C++, hence the second step. With phase
        // 1, beat 0 gives -1, then 31, and has no kick, like the end of a phrase. The kick
        // therefore first comes in on beat `phase`.
        g.no_kick[k] = (from_start % 32 + 32) % 32 >= 24;
        // Beats before the phrase start need their own test: -1 / 32 is 0, so the division alone
        // would count them as part of the first phrase and give them hats.
        g.no_hat[k] = from_start < 0 || (from_start / 32) % 2 == 1;
    }
    render_groove(s, a.beats, g);
    if (chords) {
        // MIDI notes of the roots C, F, G and C, one per bar. Adding 4 and 7 semitones makes major
        // triads, and the bass lies two octaves below the root. Bars are counted from beat 0, so
        // the chords line up with the groove only for phase 0.
        const int roots[] = {60, 65, 67, 60};
        for (std::size_t bar = 0; bar * 4 < a.beats.size(); ++bar) {
            const int root = roots[bar % 4];
            for (int n : {root, root + 4, root + 7}) s.tone(a.beats[bar * 4], 1.9, midi_hz(n), 0.05);
            s.tone(a.beats[bar * 4], 1.9, midi_hz(root - 24), 0.1);
        }
    }
    a.samples = s.samples();
    return a;
}

// Wraps the samples as the only channel. The rate must be the one they were rendered at, or tempo
// and beat times come out scaled.
bg::MonoSignal mono_of(const std::vector<double>& samples, int rate = bg::RATE) {
    return bg::_mono_from({samples}, rate);
}

std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The three lists give the order of the keys in the result: these first, then the key block, then
// the sections. Inserting a field anywhere else breaks the order test.
const std::vector<std::string> BASE_KEYS{"file", "duration", "bpm", "downbeat_sec", "downbeat_confidence",
                                         "beat_phase", "bars", "warp_markers", "marker_every_beats",
                                         "grid_quality", "downbeat_cues", "note"};
const std::vector<std::string> KEY_KEYS{"key", "camelot", "key_stability", "key_trustworthy", "key_detail",
                                        "mixes_with"};
const std::vector<std::string> SECTION_KEYS{"sections", "kick_map", "energy_map"};

TEST(BeatgridAnalysis, DownbeatAndSectionsOfArrangedGrooves) {
    for (int phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        const auto a = arranged(phase);
        const json r = bg::analyze_signal("groove.wav", mono_of(a.samples));
        EXPECT_NEAR(r["bpm"].get<double>(), 125.0, 0.02);
        EXPECT_EQ(r["beat_phase"], phase);
        EXPECT_GT(r["downbeat_confidence"].get<double>(), 0.5);
        // The phrase starts with the kick's return on beat `phase`.
        EXPECT_NEAR(r["downbeat_sec"].get<double>(), a.beats[phase], 0.004);
        // 256 beats are 64 bars. A few may be lost before the downbeat and at the end, but not
        // more than four.
        const int bars = r["bars"];
        EXPECT_GE(bars, 60);

        std::string expect_kick;
        // The kick is missing from beat 24 of each 32 on, which is bars 6 and 7 of each 8. Counted
        // from the downbeat the map reads 11111100 over and over; a downbeat off by one bar would
        // shift it.
        for (int b = 0; b < bars; ++b) expect_kick += b % 8 >= 6 ? '0' : '1';
        EXPECT_EQ(r["kick_map"], expect_kick);
        const std::string energy = r["energy_map"];
        ASSERT_EQ(energy.size(), static_cast<std::size_t>(bars));
        // The loudest bars must reach the digit 8, and 9 must not appear.
        EXPECT_NE(energy.find('8'), std::string::npos);
        EXPECT_EQ(energy.find('9'), std::string::npos);

        ASSERT_FALSE(r["sections"].empty());
        for (const auto& s : r["sections"]) {
            // Sections lie on the 8-bar lattice counted from the downbeat. Bar 0 is the start of
            // the grid and not a change, so it is not reported.
            EXPECT_EQ(s["bar"].get<int>() % 8, 0) << s.dump();
            EXPECT_GT(s["bar"].get<int>(), 0);
            // Four beats last 240 / bpm seconds, 1.92 s at 125 BPM, so bar 8 lies 15.36 s after
            // the downbeat.
            const double at_tempo = r["downbeat_sec"].get<double>() + s["bar"].get<int>() * 240.0 / r["bpm"].get<double>();
            EXPECT_NEAR(s["time_sec"].get<double>(), at_tempo, 0.002);
        }

        // Markers every 16 beats from the downbeat, rising.
        const auto& markers = r["warp_markers"];
        ASSERT_FALSE(markers.empty());
        EXPECT_NEAR(markers[0][0].get<double>(), r["downbeat_sec"].get<double>(), 6e-6);
        for (std::size_t i = 0; i < markers.size(); ++i) {
            EXPECT_EQ(markers[i][1], static_cast<int>(16 * i));
            // The marker numbers count from the downbeat, while the rendered beats count from the
            // start of the signal, so `phase` is added to get the matching beat.
            EXPECT_NEAR(markers[i][0].get<double>(), a.beats[phase + 16 * i], 0.004);
        }
    }
}

TEST(BeatgridAnalysis, ForcedPhaseKeepsTheEstimateInTheCues) {
    const auto mono = mono_of(arranged(1, 160).samples);
    // The run without a given phase supplies the estimate that the forced runs must still report.
    // The false leaves the sections out.
    const json free = bg::analyze_signal("g.wav", mono, std::nullopt, false);
    struct Case {
        double given;
        int phase;
    };
    // The given beat is cut to a whole number and taken modulo 4 without a negative result: 5
    // gives 1, -1 gives 3 and 2.7 gives 2. Zero counts as given too, since the confidence is null
    // in that case as well.
    for (const Case c : {Case{5, 1}, Case{-1, 3}, Case{2.7, 2}, Case{0, 0}}) {
        SCOPED_TRACE(c.given);
        const json r = bg::analyze_signal("g.wav", mono, std::nullopt, false, c.given);
        EXPECT_EQ(r["beat_phase"], c.phase);
        EXPECT_TRUE(r["downbeat_confidence"].is_null());
        const json& cues = r["downbeat_cues"];
        EXPECT_EQ(keys_of(cues), (std::vector<std::string>{"per_phase", "n_kick_entries", "n_section_peaks",
                                                           "estimated_phase", "estimated_confidence"}));
        EXPECT_EQ(cues["estimated_phase"], free["beat_phase"]);
        EXPECT_EQ(cues["estimated_confidence"], free["downbeat_confidence"]);
        EXPECT_EQ(cues["per_phase"], free["downbeat_cues"]["per_phase"]);
    }
}

TEST(BeatgridAnalysis, KeyOrderOfTheResult) {
    // The chords are needed here so that the key block has a definite answer, C major.
    const auto mono = mono_of(arranged(0, 160, true).samples);
    const json with = bg::analyze_signal("song.wav", mono);
    std::vector<std::string> all = BASE_KEYS;
    all.insert(all.end(), KEY_KEYS.begin(), KEY_KEYS.end());
    const std::vector<std::string> base_and_key = all;
    all.insert(all.end(), SECTION_KEYS.begin(), SECTION_KEYS.end());
    EXPECT_EQ(keys_of(with), all);
    EXPECT_EQ(with["key"], "C");
    EXPECT_EQ(with["camelot"], "8B");
    // The order counts: the key itself, its two neighbours on the Camelot wheel, then the relative
    // minor.
    EXPECT_EQ(with["mixes_with"], json({"8B", "9B", "7B", "8A"}));
    EXPECT_EQ(keys_of(with["key_detail"]), (std::vector<std::string>{"correlation", "margin", "thirds"}));
    EXPECT_EQ(keys_of(with["grid_quality"]),
              (std::vector<std::string>{"head_ms", "mid_ms", "tail_ms", "residual_ms", "drift_ms", "beats_measured",
                                        "absolute_shift_ms", "absolute_spread_ms"}));
    EXPECT_EQ(with["note"],
              "warp_markers are (seconds, beat) pairs with beat 0 on the downbeat; feed them to a clip's warp grid "
              "unchanged");
    for (const auto& s : with["sections"])
        EXPECT_EQ(keys_of(s), (std::vector<std::string>{"bar", "kind", "weight", "d_energy", "d_kick", "d_highs",
                                                        "kick_after", "time_sec"}));

    // Switching the sections off removes the last three keys only; the key block stays.
    const json without = bg::analyze_signal("song.wav", mono, std::nullopt, false);
    EXPECT_EQ(keys_of(without), base_and_key);
}

TEST(BeatgridAnalysis, SilenceHasNoGrid) {
    try {
        bg::analyze_signal("silence.wav", mono_of(std::vector<double>(16000 * 30, 0.0)));
        ADD_FAILURE() << "silence gave a grid";
    } catch (const kestrelune::AudioError& e) {
        // Silence must end in this AudioError and not in an empty or invented grid. An exception
        // of another type is not caught here and fails the test.
        EXPECT_STREQ(e.what(), "could not establish a stable beat grid");
    }
}

TEST(BeatgridAnalysis, WarpMarkersRiseStrictly) {
    const std::vector<double> beats{1.0, 1.5, 1.2, 1.4, 2.0, 2.5};
    // Step 1 from beat 0: 1.2 falls below 1.5 and 1.4 below 1.5 too, although
    // it rises above its unfiltered neighbour.
    EXPECT_EQ(bg::_warp_markers(beats, 0, 1), json::parse("[[1.0,0],[1.5,1],[2.0,4],[2.5,5]]"));
    // From bar0 = 2 every 2 beats; the beat numbers count from bar0.
    EXPECT_EQ(bg::_warp_markers(beats, 2, 2), json::parse("[[1.2,0],[2.0,2]]"));
    // Times are rounded to six decimals. The beat at 0.6 is not a multiple of 16 from the start,
    // so a single marker remains.
    EXPECT_EQ(bg::_warp_markers({0.1234567891, 0.6}, 0, 16), json::parse("[[0.123457,0]]"));
}

TEST(BeatgridAnalysis, FileEntryPointsAndSectionReport) {
    const TempDir dir;
    const auto path = (dir.path() / "groove.wav").string();
    const auto a = arranged(2, 160, false, 44100);
    // The same signal goes into both channels at 44100 Hz, so the entry points have to read a
    // stereo file and reduce it to mono first.
    write_wav(path, {a.samples, a.samples}, 44100);
    const json full = bg::analyze_beatgrid(path, 125.0);
    EXPECT_EQ(full["file"], path);
    EXPECT_NEAR(full["bpm"].get<double>(), 125.0, 0.02);
    EXPECT_EQ(full["beat_phase"], 2);
    const json report = bg::detect_sections(path, 125.0);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"file", "bpm", "downbeat_sec", "bars", "sections", "kick_map"}));
    // The section report may hold fewer fields than the full analysis, but each one it holds must
    // have the same value. Going through its own keys covers them without naming them.
    for (const auto& key : keys_of(report)) EXPECT_EQ(report[key], full[key]) << key;

    try {
        bg::analyze_beatgrid((dir.path() / "none.wav").string());
        ADD_FAILURE();
    } catch (const kestrelune::AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "file not found: " + (dir.path() / "none.wav").string());
    }
}

TEST(BeatgridAnalysis, TempoHintsOutsideLivesRangeAreRefused) {
    // A missing hint and both zeros mean that there is none. The limits 20 and 999 themselves are
    // allowed.
    for (const std::optional<double> fine :
         {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-0.0), std::optional<double>(20.0),
          std::optional<double>(124.5), std::optional<double>(999.0)})
        EXPECT_EQ(bg::bpm_hint_refusal(fine), std::nullopt) << fine.value_or(-1.0);
    // NaN is in the list because it fails every comparison: a check that asks only whether the
    // hint is below 20 or above 999 would let it through.
    for (const double hint : {19.99, 999.01, 1e7, 1e9, -5.0, 0.5, double(NAN), double(INFINITY), -double(INFINITY)})
        EXPECT_NE(bg::bpm_hint_refusal(hint), std::nullopt) << hint;
    EXPECT_EQ(bg::bpm_hint_refusal(1e7), "bpm_hint must be a tempo from 20 to 999 BPM, or 0 for none; got 1e+07");

    // Every entry refuses before it reads or analyses anything: the missing
    // file is never looked at, the silence never searched.
    const std::string none = "/nonexistent/none.wav";
    const bg::MonoSignal silence = mono_of(std::vector<double>(bg::RATE * 5, 0.0));
    const std::pair<const char*, std::function<void()>> entries[] = {
        {"analyze_beatgrid", [&] { bg::analyze_beatgrid(none, 1e7); }},
        {"detect_sections", [&] { bg::detect_sections(none, 1e9); }},
        {"_bar_profile", [&] { bg::_bar_profile(none, -1.0); }},
        {"analyze_signal", [&] { bg::analyze_signal("s.wav", silence, 1e7); }},
        {"_bar_profile_signal", [&] { bg::_bar_profile_signal(silence, 1e7); }},
    };
    // The exception type shows the order of the steps. A look at the missing file would raise
    // AudioError, and so would a search for beats in silence; InvalidArgumentError means that the
    // hint was refused first.
    for (const auto& [name, run] : entries) EXPECT_THROW(run(), kestrelune::InvalidArgumentError) << name;
}

TEST(BeatgridAlign, SameTrackAndOneBeatLater) {
    const auto a = arranged(0, 160);
    // One profile serves as both tracks in the first comparison, so the best rotation has to be 0
    // with a high score.
    const auto pa = bg::_bar_profile_signal(mono_of(a.samples));
    EXPECT_NEAR(pa.bpm, 125.0, 0.02);
    const json same = bg::_alignment("a.wav", "a.wav", pa, pa);
    EXPECT_EQ(same["rotate_b_by_beats"], 0);
    EXPECT_GT(same["scores"][0].get<double>(), 4.0);
    EXPECT_LE(same["scores"][0].get<double>(), 5.3);

    // B starts one beat later: its grid beat i is A's beat i - 1.
    std::vector<double> later(static_cast<std::size_t>(0.48 * bg::RATE), 0.0);
    // One beat of silence, 0.48 s, goes in front of the same music, so only the position in the
    // bar differs between the two tracks.
    later.insert(later.end(), a.samples.begin(), a.samples.end());
    const auto pb = bg::_bar_profile_signal(mono_of(later));
    const json r = bg::_alignment("a.wav", "b.wav", pa, pb);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"file_a", "file_b", "bpm_a", "bpm_b", "rotate_b_by_beats", "scores",
                                                    "margin", "backbeat_margin", "note"}));
    // Rotations are counted from 0 to 3. One beat back is the same as three forward, since -1
    // modulo 4 is 3.
    EXPECT_EQ(r["rotate_b_by_beats"], 3);
    EXPECT_GT(r["margin"].get<double>(), 0.3);
    EXPECT_EQ(r["note"],
              "rotate B's bar grid by this many beats; a margin below ~0.3 means the two patterns lock equally well "
              "either way");
}

TEST(BeatgridAlign, FlatProfilesScoreZero) {
    bg::BarProfile flat;
    flat.bpm = 120.0;
    const json r = bg::_alignment("a", "b", flat, flat);
    // With no pattern in either profile the four rotations tie at 0.0. The tie goes to rotation 0,
    // and the margin of 0.0 says that the choice means nothing.
    EXPECT_EQ(r["scores"], json({0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(r["rotate_b_by_beats"], 0);
    EXPECT_EQ(r["margin"], 0.0);
}

TEST(BeatgridAlign, FilesAreAnalysedInOrder) {
    const TempDir dir;
    const auto a = (dir.path() / "a.wav").string(), b = (dir.path() / "b.wav").string();
    try {
        bg::align_tracks(a, b);
        ADD_FAILURE();
    } catch (const kestrelune::AudioError& e) {
        // Neither file exists, and the message names A. So A is read before B, and its failure
        // ends the comparison.
        EXPECT_EQ(std::string(e.what()), "file not found: " + a);
    }
}

}  // namespace
