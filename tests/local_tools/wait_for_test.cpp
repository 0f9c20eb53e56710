// wait_for against the simulated Live: playback, song position and jobs.
#include <gtest/gtest.h>

#include "connection.hpp"
#include "local_tools.hpp"
#include "support/fake_live.hpp"
#include "tool_calls.hpp"

namespace kestrelune {
namespace {

// The tool polls the simulated Live through `conn`, and everything runs on the one loop `io`.
// Nothing moves unless a test drives that loop, through `wait` for a whole call or through `start`
// followed by run_until for a call that stays open.
class WaitFor : public ::testing::Test {
protected:
    testing::FakeLive live;
    asio::io_context io;
    kestreluneConnection conn{io.get_executor(), "127.0.0.1", live.port()};
    LocalTool tool = make_wait_for_tool(conn);

    json wait(json args) { return testing::call_tool(io, tool, std::move(args)); }
    // Leaves the wait pending, so the test can change Live or make other calls before it ends.
    std::shared_ptr<testing::AsyncOutcome<json>> start(json args) {
        return testing::spawn_async(io, tool.handler(std::move(args)));
    }
    // Lets the wait poll a few times, then changes Live and waits for the end.
    json finish_after(std::shared_ptr<testing::AsyncOutcome<json>> waiting, const std::function<void(json&)>& change) {
        // Two polls prove that the wait saw the old state and went on. The count carries over from
        // earlier waits, so a test that calls this again clears the arrivals first; otherwise old
        // polls would satisfy the condition at once.
        EXPECT_TRUE(testing::run_until(io, [&] { return live.count("get_playback_state") >= 2; }));
        EXPECT_FALSE(waiting->done);
        live.with_session(change);
        EXPECT_TRUE(testing::run_until(io, [&] { return waiting->done; }));
        return waiting->get();
    }
    // Submits the job through the connection, so the returned id is one that Live itself handed
    // out and knows in later job_status calls.
    std::string job(const std::string& final_state) {
        live.script_job("bounce_clip", testing::JobScript{.steps = 3, .step_interval = 0.1, .final_state = final_state});
        json submitted = testing::run_async(io, conn.call("bounce_clip", json::object()));
        return submitted["job_id"].get<std::string>();
    }
};

TEST_F(WaitFor, PlaybackChangesDuringTheWait) {
    json playing = finish_after(start({{"condition", "playing"}}), [](json& s) { s["is_playing"] = true; });
    EXPECT_EQ(playing["met"], true);
    EXPECT_EQ(playing["state"]["is_playing"], true);
    // A wait that is met has no timed_out_after key.
    EXPECT_EQ(testing::keys_of(playing), (std::vector<std::string>{"met", "state"}));

    live.clear_arrivals();
    json stopped = finish_after(start({{"condition", "stopped"}}), [](json& s) { s["is_playing"] = false; });
    EXPECT_EQ(stopped["met"], true);
    EXPECT_EQ(stopped["state"]["is_playing"], false);

    live.clear_arrivals();
    // The song time is set to exactly 32.0, so reaching the target is enough and passing it is not
    // needed.
    json reached = finish_after(start({{"condition", "time_reached"}, {"time", 32}}),
                                [](json& s) { s["current_song_time"] = 32.0; });
    EXPECT_EQ(reached["met"], true);
    EXPECT_EQ(reached["state"]["current_song_time"], 32.0);
    for (const json& params : live.params_of("get_playback_state")) EXPECT_EQ(params, json::object());
}

TEST_F(WaitFor, MetOnTheFirstPoll) {
    live.with_session([](json& s) { s["is_playing"] = true; });
    EXPECT_EQ(wait({{"condition", "playing"}})["met"], true);
    // A condition that already holds needs a single poll.
    EXPECT_EQ(live.count("get_playback_state"), 1);

    // The reply has no is_playing field. That counts as not playing, so "stopped" is met, and the
    // reply is still handed back unchanged as `state`.
    live.set_handler("get_playback_state", [](const json&) { return json{{"tempo", 120}}; });
    json stopped = wait({{"condition", "stopped"}});
    EXPECT_EQ(stopped["met"], true);
    EXPECT_EQ(stopped["state"], json({{"tempo", 120}}));
    EXPECT_EQ(live.count("get_playback_state"), 2);
}

TEST_F(WaitFor, TimeLimitShapes) {
    // Without a `time` the wait runs into its limit and raises no error. The integer 1 comes back
    // as 1.0, which the dumped text makes visible.
    json timed_out = wait({{"condition", "time_reached"}, {"timeout_seconds", 1}});
    EXPECT_EQ(timed_out.dump(), R"({"met":false,"timed_out_after":1.0})");
    // The exact number of polls depends on timing, so the test asks for at least two.
    EXPECT_GE(live.count("get_playback_state"), 2);

    live.clear_arrivals();
    // A limit of zero or less ends the call before anything else is checked or sent. The missing
    // job_id and the unknown condition, which are errors under the default limit, give a plain
    // time-out here, and -1.5 is reported back as it is.
    for (json args : {json{{"condition", "playing"}, {"timeout_seconds", 0}},
                      json{{"condition", "job_done"}, {"timeout_seconds", 0}},
                      json{{"condition", "bogus"}, {"timeout_seconds", -1.5}}}) {
        json result = wait(args);
        EXPECT_EQ(result["met"], false);
        EXPECT_TRUE(result["timed_out_after"].is_number_float());
        EXPECT_EQ(result["timed_out_after"], args["timeout_seconds"].get<double>());
    }
    EXPECT_TRUE(live.arrivals().empty());
}

// `met` says that the job has ended, not that it succeeded: failed and cancelled jobs meet the
// condition too, and the caller has to read job.state.
TEST_F(WaitFor, JobsThatEndInAnyWay) {
    for (const char* final_state : {"done", "failed", "cancelled"}) {
        std::string id = job(final_state);
        json result = wait({{"condition", "job_done"}, {"job_id", id}});
        EXPECT_EQ(result["met"], true);
        EXPECT_EQ(result["job"]["state"], final_state);
        EXPECT_EQ(result["job"]["job_id"], id);
        EXPECT_EQ(testing::keys_of(result), (std::vector<std::string>{"met", "job"}));
        // The requests add up over the rounds, so the last one belongs to the current job.
        EXPECT_EQ(live.params_of("job_status").back(), json({{"job_id", id}}));
    }
}

TEST_F(WaitFor, LiveGoneEndsTheWaitWithItsError) {
    live.stop();
    WireError e = testing::wire_error_of([&] { wait({{"condition", "playing"}}); });
    EXPECT_EQ(e.code(), "NOT_CONNECTED");
}

TEST_F(WaitFor, BadRequestsAndLiveErrorsEndTheWait) {
    // An empty job_id is treated like a missing one.
    for (json args : {json{{"condition", "job_done"}}, json{{"condition", "job_done"}, {"job_id", ""}}}) {
        WireError e = testing::wire_error_of([&] { wait(args); });
        EXPECT_EQ(e.code(), "INVALID_PARAMS");
        EXPECT_EQ(e.message(), "job_done needs job_id");
        EXPECT_EQ(e.hint(), std::nullopt);
    }
    WireError unknown = testing::wire_error_of([&] { wait({{"condition", "bogus"}}); });
    EXPECT_EQ(unknown.code(), "INVALID_PARAMS");
    EXPECT_EQ(unknown.message(), "unknown condition 'bogus'");
    // The refusals above must not reach Live. This has to be checked before the next call, which
    // does send a request.
    EXPECT_TRUE(live.arrivals().empty());

    // Live does not know the job: its own error ends the wait.
    WireError no_job = testing::wire_error_of([&] { wait({{"condition", "job_done"}, {"job_id", "job-77"}}); });
    EXPECT_EQ(no_job.code(), "INVALID_PARAMS");
    EXPECT_EQ(no_job.message(), "unknown job \"job-77\"");
    // One request means that an error from Live ends the wait at once and the poll is not
    // repeated.
    EXPECT_EQ(live.count("job_status"), 1);
}

TEST_F(WaitFor, OtherCallsAreAnsweredWhileItWaits) {
    // Its three-second limit outlasts the ping and the half-second wait below, which share its
    // connection and loop. If a wait held the connection between polls, those two could not finish
    // first.
    auto waiting = start({{"condition", "time_reached"}, {"timeout_seconds", 3}});
    ASSERT_TRUE(testing::run_until(io, [&] { return live.count("get_playback_state") >= 1; }));
    auto other = testing::spawn_async(io, conn.call("ping"));
    auto second_wait = start({{"condition", "playing"}, {"timeout_seconds", 0.5}});
    ASSERT_TRUE(testing::run_until(io, [&] { return other->done && second_wait->done; }));
    EXPECT_FALSE(waiting->done);
    EXPECT_EQ(second_wait->get()["met"], false);
    other->get();
    // Runs the long wait to its end, so no poll is left open when the fixture is taken down.
    ASSERT_TRUE(testing::run_until(io, [&] { return waiting->done; }));
    EXPECT_EQ(waiting->get()["timed_out_after"], 3.0);
}

}  // namespace
}  // namespace kestrelune
