/*
 * Tests how a beat grid is built from markers and set against the beats an outside tracker finds.
 * Markers become parallel lists of beats and times; the comparison and the downbeat check each
 * hold that grid against a JSON reference, and a last step turns their two results into one
 * sentence. The early tests use hand-made references. The later ones run a shell script named in
 * an environment variable, which must be set before the call, and check what is passed to it and
 * how its output or failure is reported.
 */
#include "audio/gridcheck.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune::audio {
namespace {

using Markers = std::vector<std::pair<double, double>>;

json reference(std::vector<double> beats, std::vector<double> downbeats = {}) {
    return json{{"beats", beats}, {"downbeats", downbeats}, {"engine", "beat-this/final0"}};
}

// A grid of n beats from beat 0 at `period` seconds, starting at t0.
Grid even_grid(int n, double period, double t0 = 0.0) {
    // Two markers fix the whole line: even_grid(8, 0.5, 1.0) puts beat 0 at 1.0 s and beat 7 at
    // 1.0 + 0.5 * 7 = 4.5 s. n must be at least 2, or both markers fall on beat 0.
    return grid_times_from_markers({{0.0, t0}, {static_cast<double>(n - 1), t0 + period * (n - 1)}}, 0, n - 1);
}

TEST(GridTimesFromMarkers, InterpolatesBetweenSortedMarkersAndHoldsTheEnds) {
    // The markers arrive in falling beat order, so they have to be sorted first. Eight beats take
    // 4 s, so beat 4 falls at 1.0 + 4 * 0.5 = 3.0 s; index i holds beat i - 2.
    Markers m = {{8.0, 5.0}, {0.0, 1.0}};
    Grid g = grid_times_from_markers(m, -2, 9);
    ASSERT_EQ(g.beats.size(), 12u);
    EXPECT_DOUBLE_EQ(g.beats.front(), -2.0);
    EXPECT_DOUBLE_EQ(g.times[0], 1.0);   // beat -2 held at the first marker
    EXPECT_DOUBLE_EQ(g.times[1], 1.0);   // beat -1
    EXPECT_DOUBLE_EQ(g.times[6], 3.0);   // beat 4
    EXPECT_DOUBLE_EQ(g.times[11], 5.0);  // beat 9 held at the last marker
    Grid same = grid_times_from_markers({{0.0, 1.0}, {8.0, 5.0}}, -2, 9);
    EXPECT_EQ(same.times, g.times);
}

TEST(GridTimesFromMarkers, TakesWholeBeatsInsideTheRange) {
    Markers m = {{0, 0}, {16, 8}};
    // Fractional bounds round inwards: 0.5 becomes 1 and 7.5 becomes 7. A range without a whole
    // beat is a valid empty grid, but a single marker throws, as it gives no slope.
    Grid g = grid_times_from_markers(m, 0.5, 7.5);
    EXPECT_EQ(g.beats, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(grid_times_from_markers(m, 3.2, 3.8).beats.empty());
    EXPECT_THROW(grid_times_from_markers({{0, 0}}, 0, 4), AudioError);
}

TEST(GridTimesFromMarkers, MarkersSharingABeatGiveItTheMeanOfTheirTimes) {
    // Interpolating between the two markers on beat 4 would divide by a span of zero beats.
    // Merged, they are one point at (2.0 + 2.2) / 2 = 2.1 s, and beat 2 lies halfway to it at 1.05
    // s.
    Grid g = grid_times_from_markers({{0, 0.0}, {4, 2.0}, {4, 2.2}, {8, 4.2}}, 0, 8);
    EXPECT_DOUBLE_EQ(g.times[4], 2.1);
    EXPECT_DOUBLE_EQ(g.times[2], 1.05);
    EXPECT_TRUE(std::all_of(g.times.begin(), g.times.end(), [](double t) { return std::isfinite(t); }));
}

TEST(Compare, NeedsFourGridTimesBeforeLookingAtTheReference) {
    // A short grid throws, while a short reference returns a note. The empty object would fail the
    // second check too, so the throw shows that the grid is looked at first.
    Grid three = even_grid(3, 0.5);
    EXPECT_THROW(compare(three.beats, three.times, json::object()), AudioError);
    Grid four = even_grid(4, 0.5);
    EXPECT_EQ(compare(four.beats, four.times, json::object())["note"],
              "the reference found fewer than 4 beats — nothing to compare (silence, or material without a pulse)");
    EXPECT_THROW(compare(four.beats, four.times, json::object(), 0), InvalidArgumentError);
    EXPECT_THROW(compare(four.beats, {0, 1, 2}, json::object()), InvalidArgumentError);
}

TEST(Compare, CountsOnlyReferenceBeatsInsideTheGridSpan) {
    Grid g = even_grid(8, 0.5, 1.0);  // 1.0 .. 4.5 s
    // Ten reference beats pass the minimum of four, but just 1.0, 2.0 and 4.5 lie within the span,
    // both ends included. Three are too few.
    json three_inside = reference({0.0, 0.2, 0.5, 1.0, 2.0, 4.5, 6.0, 7.0, 8.0, 9.0});
    EXPECT_EQ(compare(g.beats, g.times, three_inside)["note"], "grid and reference barely overlap in time");
    json four_inside = reference({0.0, 0.2, 0.5, 1.0, 2.0, 3.0, 4.5, 7.0, 8.0, 9.0});
    json r = compare(g.beats, g.times, four_inside);
    EXPECT_EQ(r["available"], true);
    EXPECT_EQ(r["reference_beats_in_range"], 4);
    EXPECT_EQ(r["match_rate"], 1.0);
}

TEST(Compare, AConstantOffsetListsNoBar) {
    Grid g = even_grid(32, 0.5, 1.0);
    std::vector<double> beats;
    for (double t : g.times) beats.push_back(t - 0.030);  // grid 30 ms late everywhere
    json r = compare(g.beats, g.times, reference(beats));
    EXPECT_EQ(r["median_signed_ms"], -30.0);
    // Scatter is what remains once the systematic offset is taken away, and bars are judged by it.
    // Errors are reference minus grid, so a late grid reads negative.
    EXPECT_EQ(r["systematic_offset_ms"], -30.0);
    EXPECT_EQ(r["scatter_median_ms"], 0.0);
    EXPECT_EQ(r["grid_bpm"], 120.0);
    EXPECT_EQ(r["suspicious_bar_count"], 0);
    EXPECT_TRUE(r["suspicious_bars"].empty());
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "match_rate", "reference_beats_in_range", "median_abs_ms",
                                              "p90_abs_ms", "median_signed_ms", "grid_bpm", "scatter_median_ms",
                                              "scatter_p90_ms", "systematic_offset_ms", "suspicious_bars",
                                              "suspicious_bar_count"}));
}

TEST(Compare, MatchesOnTheWindowBoundAndHalfwayToTheEarlierBeat) {
    Grid g = even_grid(8, 0.5);
    // 0.125 s is exactly the window (a quarter of 0.5 s); 0.75 lies halfway.
    json r = compare(g.beats, g.times, reference({0.0, 0.625, 1.0, 1.5, 2.25}));
    EXPECT_EQ(r["reference_beats_in_range"], 5);
    EXPECT_EQ(r["match_rate"], 0.8);  // the halfway beat is 0.25 s from both: not matched
    // These all lie 0.2 s from the nearest grid time, outside the window. With no match,
    // median_abs_ms is null but the scatter and offset keys are absent.
    json none = compare(g.beats, g.times, reference({0.2, 0.7, 1.2, 1.7}));
    EXPECT_EQ(none["match_rate"], 0.0);
    EXPECT_TRUE(none["median_abs_ms"].is_null());
    EXPECT_FALSE(none.contains("scatter_median_ms"));
    EXPECT_FALSE(none.contains("systematic_offset_ms"));
    EXPECT_EQ(none["suspicious_bar_count"], 0);
}

TEST(Compare, ListsTheWorstBarsFirstAndCutsAtSixty) {
    // In every second bar all four beats are 40 ms off or more, alternating
    // sides, the later bars worse.
    const int bars = 122;
    Grid g = even_grid(bars * 4, 0.5);
    std::vector<double> beats;
    for (int k = 0; k < bars * 4; ++k) {
        int bar = k / 4;
        double size = 0.040 + 0.0001 * bar;
        // Bars with an odd index are shifted, 61 of 122. The last is worst at 0.040 + 0.0121 =
        // 0.0521 s, still inside the 0.125 s window, so its beats match. Early and late shifts
        // balance, which keeps the median error at zero and stops them passing for a systematic
        // offset.
        double off = bar % 2 == 1 ? (k % 2 == 0 ? size : -size) : 0.0;
        beats.push_back(g.times[k] + off);
    }
    json r = compare(g.beats, g.times, reference(beats));
    EXPECT_EQ(r["suspicious_bar_count"], 61);
    EXPECT_EQ(r["truncated_to"], 60);
    ASSERT_EQ(r["suspicious_bars"].size(), 60u);
    const json& worst = r["suspicious_bars"][0];
    // Bars are numbered from 1 and beats from 0: index 121 is reported as bar 122, starting at
    // beat 121 * 4 = 484.
    EXPECT_EQ(worst["bar"], 122);
    EXPECT_EQ(worst["beat"], 484.0);
    EXPECT_EQ(worst["beats_compared"], 4);
    for (std::size_t i = 1; i < 60; ++i)
        EXPECT_GE(r["suspicious_bars"][i - 1]["median_abs_ms"].get<double>(), r["suspicious_bars"][i]["median_abs_ms"].get<double>());
}

TEST(Compare, EqualTimesGiveNoTempoAndMatchOnlyExactly) {
    // With an interval of zero a tempo would need a division by zero, so it is null. The match
    // window shrinks to zero as well, and a distance of exactly 0 still counts.
    std::vector<double> beats = {0, 1, 2, 3}, times = {2.0, 2.0, 2.0, 2.0};
    json r = compare(beats, times, reference({2.0, 2.0, 2.0, 2.0, 2.0}));
    EXPECT_TRUE(r["grid_bpm"].is_null());
    EXPECT_EQ(r["match_rate"], 1.0);
}

TEST(Compare, FallingGridTimesStillPickANeighbourInsideTheGrid) {
    // The step back from 1.0 to 0.9 breaks the ascending order a nearest-time search relies on.
    // Wherever such a search ends, the neighbour it takes must be a valid index.
    std::vector<double> beats = {0, 1, 2, 3, 4}, times = {0.0, 0.5, 1.0, 0.9, 2.0};
    json r = compare(beats, times, reference({0.0, 0.5, 0.9, 2.0}));
    EXPECT_EQ(r["match_rate"], 1.0);
}

TEST(DownbeatPhase, FindsTheBeatOfTheBarTheReferenceCallsOne) {
    Grid g = even_grid(32, 0.5);
    // on_beats are the grid beats where the reference has a downbeat. They vote by beat number
    // modulo 4; the most frequent remainder wins, and its share is the agreement.
    struct Case { std::vector<int> on_beats; int best; double agreement; bool aligned; const char* note; };
    // {1, 5, 9, 13} all leave 1, so rotating by 4 - 1 = 3 lines them up. {0, 4, 2, 6} ties 0 with
    // 2: the lower is taken, but a share of 0.5 is too weak to count as aligned. {0, 4, 8, 1, 2}
    // gives 0 three votes of five, and 0.6 is enough.
    const Case cases[] = {
        {{0, 4, 8, 12}, 0, 1.0, true, "grid bar lines and reference downbeats agree"},
        {{1, 5, 9, 13}, 1, 1.0, false, "the reference puts the '1' on the grid's beat 1 of the bar; rotating the clip by 3 beat(s) would line the phrases up"},
        {{0, 4, 2, 6}, 0, 0.5, false, "bar lines match the reference's most common downbeat, but it only agrees with itself on 50 % of bars — the phrasing is ambiguous here, decide by ear"},
        {{0, 4, 8, 1, 2}, 0, 0.6, true, "grid bar lines and reference downbeats agree"},
    };
    for (const auto& c : cases) {
        std::vector<double> downbeats;
        for (int b : c.on_beats) downbeats.push_back(g.times[b]);
        json r = downbeat_phase(g.beats, g.times, reference({}, downbeats));
        EXPECT_EQ(r["reference_downbeat_on_grid_beat"], c.best);
        EXPECT_EQ(r["agreement"], c.agreement);
        EXPECT_EQ(r["aligned"], c.aligned);
        EXPECT_EQ(r["note"], c.note);
        EXPECT_EQ(r["downbeats_compared"], c.on_beats.size());
    }
}

TEST(DownbeatPhase, NeedsTwoDownbeatsInsideTheGrid) {
    Grid g = even_grid(8, 0.5, 1.0);
    EXPECT_EQ(downbeat_phase(g.beats, g.times, reference({}, {1.0}))["note"], "no usable downbeats in the reference");
    Grid three = even_grid(3, 0.5);
    EXPECT_EQ(downbeat_phase(three.beats, three.times, reference({}, {0.0, 0.5}))["note"], "no usable downbeats in the reference");
    // Of these only 3.0 lies inside the grid, and one is too few: two downbeats must fall within
    // the span, not just in the reference.
    EXPECT_EQ(downbeat_phase(g.beats, g.times, reference({}, {0.0, 3.0, 9.0}))["note"], "no reference downbeat inside the grid");
    EXPECT_EQ(downbeat_phase(g.beats, g.times, reference({}, {1.0, 3.0}))["available"], true);
    // Halfway between beats 0 and 1 counts for beat 0.
    EXPECT_EQ(downbeat_phase(g.beats, g.times, reference({}, {1.25, 3.0}))["reference_downbeat_on_grid_beat"], 0);
}

TEST(Verdict, SumsUpBothChecks) {
    auto stats = [](double scatter, double rate, int bars, double offset) {
        return json{{"available", true}, {"match_rate", rate}, {"scatter_median_ms", scatter},
                    {"systematic_offset_ms", offset}, {"suspicious_bar_count", bars}};
    };
    json aligned = {{"available", true}, {"aligned", true}, {"note", "grid bar lines and reference downbeats agree"}};
    json rotated = {{"available", true}, {"aligned", false}, {"note", "rotate"}};
    struct Case { json stats; json phase; std::string text; };
    // Neighbouring cases bracket the limits: one suspicious bar weakens the wording, 25 ms of
    // scatter means disagreement even at 99 % matched, and an offset of -17 ms is mentioned while
    // 14.9 is not. A phase that is not aligned adds its note, except when the comparison is
    // unavailable or matched nothing.
    const Case cases[] = {
        {stats(10.0, 0.95, 0, 0.0), aligned, "both methods agree to within 10 ms over 95 % of beats — nothing here suggests a grid problem"},
        {stats(10.0, 0.95, 1, 0.0), aligned, "mostly in agreement (10 ms scatter, 95 % of beats), with 1 bar(s) worth a look"},
        {stats(25.0, 0.99, 0, 0.0), json::object(), "the two methods DISAGREE (25 ms scatter, only 99 % of beats matched) — this grid needs human ears, and which of the two is right is not decidable from here"},
        {stats(5.0, 1.0, 0, -17.0), rotated, "both methods agree to within 5 ms over 100 % of beats — nothing here suggests a grid problem; both sit a constant -17 ms apart, which is usually the two methods marking the same transient differently rather than a grid error; rotate"},
        {stats(5.0, 1.0, 0, 14.9), aligned, "both methods agree to within 5 ms over 100 % of beats — nothing here suggests a grid problem"},
        {json{{"available", false}, {"note", "grid and reference barely overlap in time"}}, rotated, "grid and reference barely overlap in time"},
        {json{{"available", false}}, rotated, "not comparable"},
        {json{{"available", true}, {"scatter_median_ms", nullptr}}, rotated, "no beats matched — the grid and the reference disagree completely"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.stats, c.phase), c.text);
}

// Points beat_reference at a script through an environment variable. Member order matters: wav_ is
// built from dir_, and seam_, declared last, is destroyed first.
class BeatReference : public ::testing::Test {
protected:
    BeatReference() { testing::write_wav(wav_, {{0.5, -0.5}}, 44100); }
    // May be called again within a test: the script is rewritten under the same name, and emplace
    // destroys the earlier override before making the next.
    void use_stub(const std::string& body) {
        auto stub = testing::write_script(dir_.path(), "reference-stub", body);
        seam_.emplace("KESTRELUNE_BEAT_REFERENCE", stub.string());
    }
    testing::TempDir dir_;
    std::string wav_ = (dir_.path() / "x.wav").string();
    std::optional<testing::ScopedEnv> seam_;
};

TEST_F(BeatReference, ReadsTheTrackersTimesAsFloats) {
    // Exits with 9 unless the first four arguments are these. The -- keeps a file name that starts
    // with a dash from being read as an option.
    use_stub("[ \"$1\" = --checkpoint ] && [ \"$2\" = final0 ] && [ \"$3\" = -- ] && [ \"$4\" = '-odd name.wav' ] || exit 9\n"
             "echo '[[0.5, 1, 1.5], [0.5]]'\n");
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    // The dash must come first in the path, so the name has to be relative. The working directory
    // belongs to the whole process and is put back after the call.
    std::filesystem::current_path(dir_.path());
    std::filesystem::copy_file(wav_, "-odd name.wav");
    json r = beat_reference("-odd name.wav");
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(dump_compact(r), R"({"beats": [0.5, 1.0, 1.5], "downbeats": [0.5], "engine": "beat-this/final0"})");
    // Two empty lists are a valid answer. The second argument picks the checkpoint and so the
    // engine's name.
    use_stub("echo '[[], []]'\n");
    EXPECT_EQ(beat_reference(wav_, "small0")["engine"], "beat-this/small0");
}

TEST_F(BeatReference, ReportsAMissingTrackerWithTheInstallMessage) {
    use_stub("echo \"ModuleNotFoundError: No module named 'beat_this'\" >&2; exit 3\n");
    try {
        beat_reference(wav_);
        FAIL();
    } catch (const AudioError& e) {
        std::string text = e.what();
        EXPECT_EQ(text.rfind("beat-this is not installed.", 0), 0u) << text;
        EXPECT_NE(text.find("MIT"), std::string::npos);
    }
}

TEST_F(BeatReference, ReportsAFailedOrMalformedRun) {
    struct Case { std::string body; std::string text; };
    // The first body fails by exit status, and its stderr text becomes the reason. The others exit
    // normally but print three lists or one instead of two, and the output is quoted.
    const Case cases[] = {
        {"echo 'RuntimeError: bad audio' >&2; exit 1\n", "RuntimeError: bad audio"},
        {"echo '[[1], [2], [3]]'\n", "expected two sequences (beats, downbeats), got [[1], [2], [3]]"},
        {"echo '[[1]]'\n", "expected two sequences (beats, downbeats), got [[1]]"},
    };
    for (const auto& c : cases) {
        use_stub(c.body);
        try {
            beat_reference(wav_);
            FAIL() << c.body;
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()), "beat-this failed on " + wav_ + ": " + c.text);
        }
    }
    use_stub("echo '[[1, \"x\"], []]'\n");
    EXPECT_THROW(beat_reference(wav_), InvalidArgumentError);
}

// The tracker opens the path itself: only a file that passes the decoder's
// checks reaches it. Not what is missing or no regular file (a pipe would
// hold it, a device feed it without end), nor a name holding a NUL, nor a
// playlist that its loaders would follow.
TEST_F(BeatReference, NeverHandsAPipeDeviceFolderOrPlaylistToTheTracker) {
    // The stub leaves this file behind when it runs and prints a valid answer, so a path wrongly
    // passed on shows both as a missing exception and as a file.
    const auto ran = dir_.path() / "ran";
    use_stub("touch '" + ran.string() + "'\necho '[[0.5], [0.5]]'\n");
    const auto pipe = dir_.path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto missing = dir_.path() / "missing.wav";
    // C functions would cut the name with the NUL to wav_, an existing good file, so it must be
    // refused by its full length. The message, built with c_str(), shows the part before the NUL.
    for (const std::string& path : {pipe.string(), std::string("/dev/zero"), std::string("/dev/null"),
                                   dir_.path().string(), wav_ + std::string(1, '\0') + "x", missing.string()}) {
        try {
            beat_reference(path);
            ADD_FAILURE() << path << " was handed to the tracker";
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()), "file not found: " + std::string(path.c_str())) << path;
        }
        EXPECT_FALSE(std::filesystem::exists(ran)) << path;
    }
    const auto playlist = dir_.path() / "song.mp3";
    // The playlist carries an audio extension and names x.wav, which exists in this folder, so a
    // loader going by content could follow it.
    testing::write_file(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nx.wav\n#EXT-X-ENDLIST\n");
    EXPECT_THROW(beat_reference(playlist.string()), AudioError);
    EXPECT_FALSE(std::filesystem::exists(ran));
    // The control: given a plain WAV, the same stub does run and leave its file, so the checks
    // above were able to fail.
    EXPECT_EQ(beat_reference(wav_)["beats"], json::array({0.5}));
    EXPECT_TRUE(std::filesystem::exists(ran));
}

TEST_F(BeatReference, ShippedScriptSaysTheTrackerIsMissing) {
    // The real helper on this machine, where beat-this is not installed.
    testing::ScopedEnv no_seam("KESTRELUNE_BEAT_REFERENCE", std::nullopt);
    try {
        beat_reference(wav_);
        FAIL();
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("beat-this is not installed.", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace kestrelune::audio
