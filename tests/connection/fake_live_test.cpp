// The simulated Live itself: its session answers, its coverage of the
// command spec and its use as a program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "connection.hpp"
#include "support/fake_live.hpp"
#include "support/run_async.hpp"

namespace kestrelune {
namespace {

using testing::FakeLive;
using testing::run_async;

// Drives the simulated server over a real local connection and checks what it answers and what
// state it keeps. Most tests send commands through the fixture, which runs the io context until
// the reply is in, then read the result back by another command or straight from the server's
// session. Each test gets a new fixture, so tracks or clips made in one are not seen in the next.
// One test walks the JSON command spec with made-up parameters, and the last starts the
// stand-alone program as a child process and reaches it on the port it prints.
class FakeLiveSession : public ::testing::Test {
protected:
    FakeLive live;
    asio::io_context io;
    // Must stay below live and io: members are built in declaration order, and this one takes the
    // executor of the first and the port of the other.
    kestreluneConnection conn{io.get_executor(), "127.0.0.1", live.port()};

    json call(const std::string& cmd, json params = json::object()) {
        return run_async(io, conn.call(cmd, std::move(params)));
    }
    // Gives "none" on success, so a missing error shows up as a plain mismatch. Exceptions other
    // than WireError pass through and fail the test.
    std::string error_code_of(const std::string& cmd, json params) {
        try {
            call(cmd, std::move(params));
        } catch (const WireError& e) {
            return e.code();
        }
        return "none";
    }
};

TEST_F(FakeLiveSession, ClipWriteRoundTrip) {
    const json slot{{"track", 0}, {"scene", 1}};
    EXPECT_EQ(error_code_of("get_clip_details", slot), "NO_CLIP");
    call("create_clip", json{{"track", 0}, {"scene", 1}, {"length", 8.0}});
    json notes = json::array({json{{"pitch", 36}, {"start_time", 0.0}, {"duration", 0.25}, {"velocity", 100}},
                              json{{"pitch", 38}, {"start_time", 1.0}, {"duration", 0.25}, {"velocity", 90}}});
    call("add_notes", json{{"track", 0}, {"scene", 1}, {"notes", notes}, {"replace", "all"}});
    EXPECT_EQ(call("get_clip_details", slot)["length"], 8.0);
    EXPECT_EQ(call("get_notes", slot)["notes"], notes);
    // The notes start at 0.0 and 1.0, so a window from 0.5 leaves only the second.
    EXPECT_EQ(call("get_notes", json{{"track", 0}, {"scene", 1}, {"start_time", 0.5}})["notes"].size(), 1u);
    // Both ends of the pitch range are included: 38 to 38 removes the one note at 38 and keeps the
    // one at 36.
    call("remove_notes", json{{"track", 0}, {"scene", 1}, {"pitch_from", 38}, {"pitch_to", 38}});
    EXPECT_EQ(call("get_notes", slot)["notes"].size(), 1u);
    // Pitch 200 lies above the MIDI maximum of 127.
    EXPECT_EQ(error_code_of("add_notes", json{{"track", 0}, {"scene", 1}, {"notes", json::array({json{{"pitch", 200}}})}}),
              "INVALID_PARAMS");
}

TEST_F(FakeLiveSession, SnapshotShowsTracksScenesAndTempo) {
    call("set_tempo", json{{"tempo", 128.0}});
    call("create_audio_track", json{{"name", "Vox"}});
    const json snap = call("get_session_snapshot", json{{"include_devices", true}, {"include_clips", true}});
    EXPECT_EQ(snap["song"]["tempo"], 128.0);
    // Three tracks of the default session plus the new one, which is appended at index 3.
    ASSERT_EQ(snap["tracks"].size(), 4u);
    EXPECT_EQ(snap["tracks"][3]["type"], "audio");
    EXPECT_EQ(snap["tracks"][0]["devices"][0]["class_name"], "DrumGroupDevice");
    EXPECT_EQ(snap["return_tracks"].size(), 2u);
    EXPECT_EQ(snap["scenes"].size(), 4u);
    // Pads are keyed by pitch as text, since JSON object keys are strings.
    EXPECT_EQ(call("get_drum_pads", json{{"track", 0}})["pads"]["36"], "Kick");
}

TEST_F(FakeLiveSession, BatchResolvesReferencesAndRollsBackWhenAtomic) {
    // "$0.index" is replaced by the index field from the reply of step 0. With three default
    // tracks the new one gets index 3, which is where the volume is looked up below.
    json steps = json::array({json{{"cmd", "create_midi_track"}, {"params", json{{"name", "Lead"}}}},
                              json{{"cmd", "set_track_volume"}, {"params", json{{"track", "$0.index"}, {"volume", 0.5}}}}});
    json reply = call("run_batch", json{{"steps", steps}, {"atomic", false}, {"stop_on_error", true}, {"label", "x"}});
    EXPECT_EQ(reply["steps_run"], 2);
    EXPECT_EQ(live.session()["tracks"][3]["volume"], 0.5);

    // The first batch stays applied, so this run begins with four tracks. It adds a fifth, then
    // fails on track 99, and the rollback must return to four, not three.
    steps.push_back(json{{"cmd", "delete_track"}, {"params", json{{"track", 99}}}});
    reply = call("run_batch", json{{"steps", steps}, {"atomic", true}, {"stop_on_error", true}, {"label", "y"}});
    // A failed step is reported in an ordinary reply; a WireError would leave call() as an
    // exception and end the test here.
    EXPECT_TRUE(reply["rolled_back"].get<bool>());
    EXPECT_EQ(live.session()["tracks"].size(), 4u);
}

TEST_F(FakeLiveSession, PlaybackMovesTheSongPosition) {
    call("start_playback");
    // The position moves with elapsed time, so only a lower bound is checked afterwards.
    testing::run_for(io, 0.2);
    const json state = call("get_playback_state");
    EXPECT_TRUE(state["is_playing"].get<bool>());
    EXPECT_GT(state["current_song_time"].get<double>(), 0.0);
    call("stop_playback");
    EXPECT_FALSE(call("get_playback_state")["is_playing"].get<bool>());
}

TEST_F(FakeLiveSession, JobCanBeCancelled) {
    // With "running" as its final state the job never finishes by itself, so the cancel cannot
    // come too late.
    live.script_job("sweep_parameter", testing::JobScript{.final_state = "running"});
    const json submitted = call("sweep_parameter", json{{"track", 1}, {"device", 0}, {"parameter", 1}, {"end_value", 0.2}});
    const json job{{"job_id", submitted["job_id"]}};
    EXPECT_EQ(call("job_status", job)["state"], "running");
    EXPECT_EQ(call("cancel_job", job)["state"], "cancelled");
    // Asks again to show that the cancelled state is stored and not just echoed in the cancel
    // reply.
    EXPECT_EQ(call("job_status", job)["state"], "cancelled");
}

// Returns a null value if the spec file does not exist, which the caller takes as the sign to
// skip.
json command_spec() {
    const std::filesystem::path spec = std::filesystem::path(KESTRELUNE_SOURCE_DIR) / "spec" / "commands.json";
    if (!std::filesystem::exists(spec)) return json();
    std::ifstream in(spec);
    std::stringstream text;
    text << in.rdbuf();
    return parse_json(text.str());
}

// A plausible value for a required parameter of the command spec.
json sample_value(const std::string& cmd, const std::string& name, const json& schema, const json& job_id) {
    // Kept as json because the type may be one string or an array of them. The first matching rule
    // below wins, so rules by name come before the general ones by type.
    const json type = schema.value("type", json("string"));
    if (name == "track") return cmd.find("warp") != std::string::npos ? 2 : 1;
    if (name == "job_id") return job_id;
    if (name == "scene") return cmd == "create_clip" ? 1 : 0;  // an empty slot there
    if (name == "notes") return json::array({json{{"pitch", 60}, {"start_time", 0.0}, {"duration", 1.0}, {"velocity", 100}}});
    if (name == "markers") {
        return json::array({json{{"beat_time", 0.0}, {"sample_time", 0.0}}, json{{"beat_time", 4.0}, {"sample_time", 2.0}}});
    }
    // "steps" is a list in one place and a count in another: an array gets an empty list, an
    // integer falls through to the integer rule and gets 10.
    if (name == "steps" && type == "array") return json::array();
    if (name == "tempo") return 100.0;
    if (name == "parameter") return 1;
    // Of a type list only the first entry is looked at, so ["integer", "null"] gives a number and
    // ["null", "integer"] ends as "x".
    if (type == "integer" || (type.is_array() && type[0] == "integer")) return name == "steps" ? 10 : 0;
    if (type == "number") return 0.5;
    if (type == "boolean") return true;
    return "x";
}

TEST_F(FakeLiveSession, AnswersEveryCommandOfTheCommandSpec) {
    const json doc = command_spec();
    if (doc.is_null()) GTEST_SKIP() << "no command spec yet";
    // Submitted before the loop so that commands requiring a job_id can be given one that exists.
    const json job = call("sweep_parameter", json{{"track", 1}, {"device", 0}, {"parameter", 1}, {"end_value", 0.2}});
    for (const auto& entry : doc["commands"]) {
        const std::string cmd = entry["name"];
        const json schema = entry.value("params", json::object());
        json params = json::object();
        for (const auto& name : schema.value("required", json::array())) {
            const std::string key = name;
            params[key] = sample_value(cmd, key, schema["properties"].value(key, json::object()), job["job_id"]);
        }
        // Starts each command from the default session, so a delete in one cannot make the next
        // fail.
        live.set_session(FakeLive::default_session());
        try {
            call(cmd, params);
        } catch (const WireError& e) {
            // Does not end the test, so one run lists every command that was refused.
            ADD_FAILURE() << cmd << " " << params.dump() << ": " << e.what();
        }
    }
}

// The program: prints its port, serves, ends on SIGTERM.
TEST(FakeLiveProgram, ServesOnThePortItPrints) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's standard output becomes the write end of the pipe; the two original
        // descriptors are then no longer needed.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // Returns only on failure. _exit then leaves without running the exit handlers and buffer
        // flushes inherited from the test process.
        execl(KESTRELUNE_FAKE_LIVE, KESTRELUNE_FAKE_LIVE, "--boot-id", "prog-1", static_cast<char*>(nullptr));
        _exit(127);
    }
    // While the parent held this end open, the read below would never see end of file if the child
    // died silently, and would hang.
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    // Gives 0 for text that is not a number, which the next check rejects.
    const int port = std::atoi(line);
    ASSERT_GT(port, 0);

    asio::io_context io;
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", port);
    EXPECT_TRUE(run_async(io, conn.call("ping")).contains("pong"));
    EXPECT_EQ(conn.hello()["boot_id"], "prog-1");
    conn.close();

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(stream);
    // True only for a normal exit, so the program has to handle SIGTERM and return 0; being killed
    // by the signal fails here.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrelune
