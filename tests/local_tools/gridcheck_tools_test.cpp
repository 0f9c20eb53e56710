// check_warp_grid against the simulated Live and a stand-in beat tracker.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "audio/beatgrid.hpp"
#include "common/errors.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "support/beat_synth.hpp"
#include "support/fake_live.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

using namespace kestrelune::testing;

// Runs the check_warp_grid tool in process against a simulated Live and a shell script that prints
// the beats a tracker would have found. A test edits the loop clip in the session, installs the
// script through an environment variable, then calls the tool and checks the report or the
// WireError. Since the test chooses both the markers and the reference beats, the expected match
// rates and bar phases can be worked out by hand. Counting get_warp_markers requests and looking
// for the mark the script leaves shows whether a refusal came before any work was done.
constexpr int LOOP_TRACK = 2;  // the audio track of the default session

// Gives count times as a JSON array, so (0.5, 0.0, 9) runs from 0 to 4 seconds. Each time is
// computed from k and not by repeated adding, which keeps rounding errors from piling up.
std::string beats_json(double period, double start, int count) {
    std::string out = "[";
    for (int k = 0; k < count; ++k) out += (k ? ", " : "") + format_float(start + k * period);
    return out + "]";
}

class CheckWarpGrid : public ::testing::Test {
protected:
    // conn needs the port of live and the executor of io, and tool is made from conn, so the
    // members must stay declared in that order.
    CheckWarpGrid() : conn(io.get_executor(), "127.0.0.1", live.port()), tool(make_check_warp_grid_tool(conn)) {
        audio_file = (dir / "loop.wav").string();
        write_wav(audio_file, {{0.5, -0.5}}, 44100);  // checked, then not read by the stand-in tracker
    }
    // Closes the connection while io and live still exist, since the members are destroyed only
    // after this body.
    ~CheckWarpGrid() override { conn.close(); }

    // The tracker prints these beats and downbeats and leaves a mark that it ran.
    void tracker_answers(const std::string& beats, const std::string& downbeats) {
        // The output is one array holding both lists, such as [[0.0, 0.5], [0.0]]. The single
        // quotes keep the shell from treating the brackets as a pattern.
        set_tracker("touch " + (dir / "ran").string() + "\necho '[" + beats + ", " + downbeats + "]'\n");
    }
    // Calling this again within a test is fine: emplace first destroys the previous ScopedEnv and
    // then sets the variable anew. A body passed here directly leaves no mark, so tracker_ran
    // tells something only after tracker_answers.
    void set_tracker(const std::string& body) {
        auto stub = write_script(dir.path(), "tracker", body);
        seam.emplace("KESTRELUNE_BEAT_REFERENCE", stub.string());
    }
    bool tracker_ran() const { return std::filesystem::exists(dir / "ran"); }

    // The path is filled in before edit runs, so edit sees a clip with audio and may still change
    // that. Without a path the tool refuses the clip.
    void set_loop_clip(const std::function<void(json&)>& edit) {
        live.with_session([&](json& s) {
            json& clip = s["tracks"][LOOP_TRACK]["clip_slots"][0];
            clip["file_path"] = audio_file;
            edit(clip);
        });
    }
    json call(json args) { return run_async(io, tool.handler(std::move(args))); }
    // Success and exceptions of another type are both recorded as test failures. The blank
    // WireError returned then lets the caller's comparisons go on and fail without a crash.
    WireError call_fails(json args) {
        try {
            call(std::move(args));
        } catch (const WireError& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a WireError: " << describe(e);
            return WireError("", "");
        }
        ADD_FAILURE() << "no WireError";
        return WireError("", "");
    }

    TempDir dir;
    FakeLive live;
    asio::io_context io;
    kestreluneConnection conn;
    LocalTool tool;
    std::string audio_file;
    // Empty until a test installs a tracker, then keeps the variable set for the rest of that
    // test.
    std::optional<ScopedEnv> seam;
};

TEST_F(CheckWarpGrid, ChecksAClipsRealMarkers) {
    set_loop_clip([](json&) {});  // markers 0 -> 0 s and 8 -> 4 s
    // Eight beats over 4 seconds make 120 BPM, so these half-second beats fall exactly on the
    // grid, and downbeats 2 seconds apart fall on every fourth beat.
    tracker_answers(beats_json(0.5, 0.0, 9), "[0.0, 2.0, 4.0]");
    json r = call({{"track", LOOP_TRACK}, {"scene", 0}});
    EXPECT_EQ(live.params_of("get_warp_markers").at(0), (json{{"track", LOOP_TRACK}, {"scene", 0}}));
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // The vector comparison checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"checked", "file", "grid_source", "clip", "reference_engine", "agreement",
                                              "downbeat_phase", "verdict", "note"}));
    EXPECT_EQ(r["file"], audio_file);
    EXPECT_EQ(r["grid_source"], "live_clip");
    EXPECT_EQ(r["clip"], "Drum Loop");
    EXPECT_EQ(r["reference_engine"], "beat-this/final0");
    EXPECT_EQ(r["agreement"]["match_rate"], 1.0);
    EXPECT_EQ(r["agreement"]["grid_bpm"], 120.0);
    EXPECT_EQ(r["downbeat_phase"]["aligned"], true);
    EXPECT_EQ(r["verdict"], "both methods agree to within 0 ms over 100 % of beats — nothing here suggests a grid problem");
}

TEST_F(CheckWarpGrid, NarrowsTheRangeToTheClipsStartAndEnd) {
    // The markers are listed last beat first, so the tool can't rely on getting them sorted. 64
    // beats over 32 seconds again make 120 BPM.
    set_loop_clip([](json& clip) {
        clip["warp_markers"] = json::array({json{{"beat_time", 64.0}, {"sample_time", 32.0}},
                                            json{{"beat_time", 0.0}, {"sample_time", 0.0}}});
        clip["loop_start"] = 4.0;
        clip["loop_end"] = 32.0;
    });
    // The reference covers all 65 beats from 0 to 64, so the count of 29 below can only come from
    // narrowing to the loop: 32 - 4 + 1, both ends included.
    tracker_answers(beats_json(0.5, 0.0, 65), "[]");
    json r = call({{"track", LOOP_TRACK}, {"scene", 0}, {"beats_per_bar", 0}});
    EXPECT_EQ(r["agreement"]["reference_beats_in_range"], 29);  // beats 4 .. 32
    EXPECT_EQ(r["downbeat_phase"]["note"], "no usable downbeats in the reference");
}

TEST_F(CheckWarpGrid, RefusesWhatCannotBeChecked) {
    tracker_answers(beats_json(0.5, 0.0, 9), "[]");
    WireError neither = call_fails(json::object());
    EXPECT_EQ(neither.code(), "INVALID_PARAMS");
    EXPECT_EQ(neither.message(), "pass 'file' (audio on disk) or 'track' plus 'scene'/'arrangement_index' (a clip in Live)");
    EXPECT_EQ(live.count("get_warp_markers"), 0);

    // The clip has neither a path nor warping here, so the error shows which test comes first.
    live.with_session([](json& s) { s["tracks"][LOOP_TRACK]["clip_slots"][0]["warping"] = false; });
    WireError no_path = call_fails({{"track", LOOP_TRACK}, {"scene", 0}});  // the path test comes first
    EXPECT_EQ(no_path.code(), "UNSUPPORTED");
    EXPECT_EQ(no_path.message(), "Live did not report a file path for this clip, so the audio cannot be analysed independently");

    set_loop_clip([](json& clip) { clip["warp_markers"] = json::array({json{{"beat_time", 0.0}, {"sample_time", 0.0}}}); });
    // Warping is still off from the step above. Left that way, the tool would report an unwarped
    // clip and never get to counting markers.
    live.with_session([](json& s) { s["tracks"][LOOP_TRACK]["clip_slots"][0]["warping"] = true; });
    WireError one_marker = call_fails({{"track", LOOP_TRACK}, {"scene", 0}});
    EXPECT_EQ(one_marker.code(), "UNSUPPORTED");
    EXPECT_EQ(one_marker.message(), "clip has fewer than 2 warp markers");
}

TEST_F(CheckWarpGrid, AHintOutsideTheRangeIsRefusedBeforeAnythingRuns) {
    set_loop_clip([](json&) {});
    tracker_answers(beats_json(0.5, 0.0, 9), "[]");
    // Tries both ways of naming the audio, since the hint has to be refused for a file and for a
    // clip alike.
    for (const json& args : {json{{"file", audio_file}, {"bpm_hint", 1e7}},
                             json{{"track", LOOP_TRACK}, {"scene", 0}, {"bpm_hint", 1e9}}}) {
        WireError e = call_fails(args);
        EXPECT_EQ(e.code(), "INVALID_PARAMS");
        // The expected text comes from the same function in beatgrid, so a change of wording there
        // needs no change here. Both hints must be ones it refuses, or there is nothing to
        // dereference.
        EXPECT_EQ(e.message(), *beatgrid::bpm_hint_refusal(args["bpm_hint"].get<double>()));
    }
    EXPECT_FALSE(tracker_ran());
    EXPECT_EQ(live.count("get_warp_markers"), 0);
}

TEST_F(CheckWarpGrid, ABarOutOfRangeIsRefusedBeforeAnythingRuns) {
    set_loop_clip([](json&) {});
    tracker_answers(beats_json(0.5, 0.0, 9), "[]");
    struct Case {
        const char* what;
        json value;
        std::string shown;
    };
    // 4294967300 is 2^32 + 4 and 18446744073709551615 is 2^64 - 1, so a narrowing or signed
    // conversion before the range check would alter them. The message must show the value as it
    // was passed. "4" and true are refused for their type, and are shown as '4' and True.
    const Case cases[] = {
        {"below one beat", -1, "-1"},
        {"one past the longest bar", 100, "100"},
        {"the bar that took minutes and gigabytes", 10000000000000000, "10000000000000000"},
        {"4 once cut to 32 bits", 4294967300, "4294967300"},
        {"-1 once read as a signed number", 18446744073709551615u, "18446744073709551615"},
        {"a fraction", 2.5, "2.5"},
        {"a whole number past 64 bits", 1e300, "1e+300"},
        {"a text", "4", "'4'"},
        {"a truth value", true, "True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The empty object names no audio at all, yet the bar is what gets refused, so that check
        // comes before the one for a missing target.
        for (json args : {json{{"track", LOOP_TRACK}, {"scene", 0}}, json{{"file", audio_file}}, json::object()}) {
            args["beats_per_bar"] = c.value;
            WireError e = call_fails(args);
            EXPECT_EQ(e.code(), "INVALID_PARAMS");
            EXPECT_EQ(e.message(), "beats_per_bar must be a whole number from 1 to 99, got " + c.shown);
            EXPECT_EQ(e.hint(), "beats_per_bar counts the grid's beats in one bar: 4 for 4/4, 3 for 3/4; leave it out for 4/4");
        }
    }
    EXPECT_FALSE(tracker_ran());
    EXPECT_EQ(live.count("get_warp_markers"), 0);
}

TEST_F(CheckWarpGrid, EveryBarInRangeIsCheckedAsGiven) {
    set_loop_clip([](json&) {});  // grid beats 0 .. 8, half a second apart
    // Downbeats on grid beats 1, 4 and 7.
    tracker_answers(beats_json(0.5, 0.0, 9), "[0.5, 2.0, 3.5]");
    // With four beats to a bar, grid beats 1, 4 and 7 fall on beats 1, 0 and 3. That is a
    // three-way tie with a third of the bars each, and the lowest position, 0, is reported.
    const std::string four = "bar lines match the reference's most common downbeat, but it only agrees with itself on "
                             "33 % of bars — the phrasing is ambiguous here, decide by ear";
    // The number of beats is the bar length less the downbeat's position. Beat 1 is fixed in the
    // text because both cases that use it have their downbeat there.
    auto rotate = [](int beats) {
        return "the reference puts the '1' on the grid's beat 1 of the bar; rotating the clip by " +
               std::to_string(beats) + " beat(s) would line the phrases up";
    };
    struct Case {
        const char* what;
        std::optional<json> value;
        int downbeat_on;
        double agreement;
        std::string note;
    };
    // Absent, null and zero all mean four. Three beats to a bar put 1, 4 and 7 all on beat 1,
    // hence full agreement and a rotation of 3 - 1 = 2. Seven gives 1, 4 and 0, a tie that goes to
    // 0. Ninety-nine leaves 1, 4 and 7 as they are, so the tie goes to 1 and the rotation is 98.
    const Case cases[] = {
        {"absent", std::nullopt, 0, 0.333, four},
        {"null", nullptr, 0, 0.333, four},
        {"zero", 0, 0, 0.333, four},
        {"four", 4, 0, 0.333, four},
        {"four as a float", 4.0, 0, 0.333, four},
        {"one", 1, 0, 1.0, "grid bar lines and reference downbeats agree"},
        {"three", 3, 1, 1.0, rotate(2)},
        {"seven", 7, 0, 0.333, four},
        {"the longest bar", 99, 1, 0.333, rotate(98)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json args{{"track", LOOP_TRACK}, {"scene", 0}};
        // Keeps a missing argument apart from an explicit null, which are separate cases in the
        // table.
        if (c.value) args["beats_per_bar"] = *c.value;
        const json phase = call(args)["downbeat_phase"];
        EXPECT_EQ(phase["reference_downbeat_on_grid_beat"], c.downbeat_on);
        // An exact comparison with 0.333 works because the report rounds a third to three places.
        EXPECT_EQ(phase["agreement"], c.agreement);
        EXPECT_EQ(phase["downbeats_compared"], 3);
        EXPECT_EQ(phase["note"], c.note);
    }
}

TEST_F(CheckWarpGrid, AnUnwarpedClipIsReportedWithoutATrackerRun) {
    set_loop_clip([](json& clip) { clip["warping"] = false; });
    tracker_answers(beats_json(0.5, 0.0, 9), "[]");
    // An unwarped clip is an ordinary answer and not an error. The null arrangement_index counts
    // as not given and is left out of the request checked below.
    json r = call({{"track", LOOP_TRACK}, {"scene", 0}, {"arrangement_index", nullptr}});
    EXPECT_EQ(r, (json{{"checked", false}, {"reason", "this clip is not warped — there is no grid to check"}, {"clip", "Drum Loop"}}));
    EXPECT_FALSE(tracker_ran());
    EXPECT_EQ(live.params_of("get_warp_markers").at(0), (json{{"track", LOOP_TRACK}, {"scene", 0}}));
}

TEST_F(CheckWarpGrid, TrackerFailuresBecomeUnsupported) {
    set_loop_clip([](json&) {});
    // A missing module gets the message about installing, while the other failure below has its
    // stderr text carried into the message along with the audio path.
    set_tracker("echo \"ModuleNotFoundError: No module named 'beat_this'\" >&2\nexit 3\n");
    WireError missing = call_fails({{"track", LOOP_TRACK}, {"scene", 0}});
    EXPECT_EQ(missing.code(), "UNSUPPORTED");
    EXPECT_EQ(missing.message().rfind("beat-this is not installed.", 0), 0u);
    EXPECT_FALSE(missing.hint());

    set_tracker("echo 'RuntimeError: out of memory' >&2\nexit 1\n");
    EXPECT_EQ(call_fails({{"track", LOOP_TRACK}, {"scene", 0}}).message(),
              "beat-this failed on " + audio_file + ": RuntimeError: out of memory");
}

TEST_F(CheckWarpGrid, ChecksOurOwnGridOfAFile) {
    // 30 s of a 120 BPM groove starting at 0.25 s.
    BeatSynth synth(44100, 30.0, 7);
    Groove groove;
    // The last beat falls at 0.25 + 58 * 0.5 = 29.25 seconds, inside the 30 seconds of audio.
    std::vector<double> beats = steady_beats(120.0, 0.25, 59);
    render_groove(synth, beats, groove);
    std::string file = (dir / "groove.wav").string();
    write_wav(file, {synth.samples()}, 44100);
    tracker_answers(beats_json(0.5, 0.25, 59), beats_json(2.0, 0.25, 15));

    json r = call({{"file", file}, {"track", LOOP_TRACK}, {"bpm_hint", 120}});  // the file wins
    EXPECT_EQ(live.count("get_warp_markers"), 0);
    EXPECT_EQ(r["grid_source"], "kestrelune_analysis");
    EXPECT_TRUE(r["clip"].is_null());
    EXPECT_EQ(r["file"], file);
    // The grid is estimated from the audio here and not read from markers, so a small mismatch and
    // offset are allowed.
    EXPECT_GE(r["agreement"]["match_rate"].get<double>(), 0.95);
    EXPECT_LE(std::abs(r["agreement"]["systematic_offset_ms"].get<double>()), 15.0);
    // A steady groove gives our downbeat estimate little to go on; only the
    // wiring is checked here.
    EXPECT_EQ(r["downbeat_phase"]["available"], true);
    EXPECT_GT(r["downbeat_phase"]["downbeats_compared"].get<int>(), 2);
}

TEST_F(CheckWarpGrid, AFileOurGridCannotUseIsUnsupported) {
    tracker_answers(beats_json(0.5, 0.0, 9), "[]");
    // The script answers whatever path it is given, so this error has to come from the tool's own
    // handling of the file.
    WireError e = call_fails({{"file", (dir / "missing.wav").string()}});
    EXPECT_EQ(e.code(), "UNSUPPORTED");
    EXPECT_EQ(e.message(), "file not found: " + (dir / "missing.wav").string());
}

}  // namespace
}  // namespace kestrelune
