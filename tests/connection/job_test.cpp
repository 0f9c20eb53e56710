// Following background jobs through push events and job_status polls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.hpp"
#include "support/fake_live.hpp"
#include "support/run_async.hpp"

namespace kestrelune {
namespace {

using testing::FakeLive;
using testing::JobScript;
using testing::run_async;

// Checks how call_job takes a background job from submit to its end, and what the caller gets
// back: the result, or a WireError for a job that failed, was cancelled or ran too long. Tests
// script the job on the simulated server first, then run the call, which learns of progress from
// push events or from job_status polls. The recorded progress and the server's count of received
// commands show which of the two was used. Several error tests finish by sending a probe event
// through a new subscription.
const json SWEEP{{"track", 1}, {"device", 0}, {"parameter", "Filter 1 Freq"}, {"end_value", 0.9},
                 {"duration_seconds", 1}};

class JobTest : public ::testing::Test {
protected:
    FakeLive live;
    asio::io_context io;
    kestreluneConnection conn{io.get_executor(), "127.0.0.1", live.port()};
    std::vector<json> progress;

    // The callback keeps a pointer to the fixture, so it must not be used after the test. Statuses
    // are stored in the order reported: front() is the first and back() the last.
    kestreluneConnection::ProgressCallback recorder() {
        return [this](const json& status) -> asio::awaitable<void> {
            progress.push_back(status);
            co_return;
        };
    }

    // Both limits are in seconds: overall bounds the whole follow, poll is the quiet time before
    // job_status is asked.
    json sweep(double overall = 30.0, double poll = 0.1) {
        return run_async(io, conn.call_job("sweep_parameter", SWEEP, 10.0, overall, recorder(), poll));
    }

    // Whether a pushed event still reaches a job listener: after the call
    // the subscriber list must be back to what it was.
    void expect_no_listener_left() {
        // Only the probe counts: the job's own step events may still arrive.
        int heard = 0;
        auto id = conn.subscribe([&](const std::string&, const json& data) { heard += data.contains("probe"); });
        live.push_event("job_progress", json{{"job_id", "job-1"}, {"state", "running"}, {"probe", true}});
        // Events are delivered only while io runs, so it is driven until the probe has arrived.
        ASSERT_TRUE(testing::run_until(io, [&] { return heard == 1; }));
        conn.unsubscribe(id);
    }
};

TEST_F(JobTest, FollowedThroughPushEventsWithoutPolling) {
    // A quiet spell long enough to poll never comes, even on a loaded machine.
    const json result = sweep(30.0, 20.0);
    EXPECT_EQ(result["final_value"], 0.9);
    // No poll was sent, so every status recorded came from a push event.
    EXPECT_EQ(live.count("job_status"), 0);
    ASSERT_GE(progress.size(), 4u);  // three steps and the end
    EXPECT_EQ(progress.back()["state"], "done");
    EXPECT_EQ(progress.front()["job_id"], "job-1");
    // The job also changed the session: the parameter was addressed by name in SWEEP and is found
    // here at index 1.
    EXPECT_EQ(live.session()["tracks"][1]["devices"][0]["parameters"][1]["value"], 0.9);
}

TEST_F(JobTest, FollowedThroughPollsWhenNoEventsCome) {
    // Two steps of 0.1 s make the job last about 0.2 s, several times the 0.05 s poll interval
    // used below. Without events, a poll is the only way to learn of its end.
    live.script_job("sweep_parameter", JobScript{.steps = 2, .step_interval = 0.1, .push_events = false});
    const json result = sweep(30.0, 0.05);
    EXPECT_EQ(result["final_value"], 0.9);
    const int polls = live.count("job_status");
    EXPECT_GE(polls, 1);
    EXPECT_EQ(static_cast<int>(progress.size()), polls);  // one progress call per poll
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    for (const auto& p : live.params_of("job_status")) EXPECT_EQ(p, (json{{"job_id", "job-1"}}));
}

// One way a job can end, with the error expected from it. An empty hint means the error must carry
// none at all.
struct JobEnd {
    const char* name;
    JobScript script;
    const char* code;
    const char* message;
    std::optional<std::string> hint;
};

// Found by GoogleTest when it prints a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const JobEnd& c, std::ostream* os) { *os << c.name; }

class JobEnds : public JobTest, public ::testing::WithParamInterface<JobEnd> {};

TEST_P(JobEnds, BecomeTheRightError) {
    const auto& c = GetParam();
    // Has to come before the sweep, since the job takes its script when it is submitted.
    live.script_job("sweep_parameter", c.script);
    try {
        sweep();
        FAIL() << "job succeeded";
    } catch (const WireError& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.hint(), c.hint);
    }
    // The last status is passed to the progress callback before the error is raised, so the end of
    // the job is on record even when the call throws.
    EXPECT_EQ(progress.back()["state"], c.script.final_state);
    expect_no_listener_left();
}

// Missing parts of the job's error are filled in separately. With only the code "X" the code is
// kept and the message becomes "job failed"; with an empty object the code becomes LIVE_ERROR as
// well. A cancelled job gets a message of its own that names the job id.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobEnds,
    ::testing::Values(
        JobEnd{"failed_with_error",
               {.final_state = "failed", .error = json{{"code", "DEVICE_GONE"}, {"message", "device deleted"}, {"hint", "re-add it"}}},
               "DEVICE_GONE", "device deleted", "re-add it"},
        JobEnd{"failed_without_error", {.final_state = "failed", .error = json::object()}, "LIVE_ERROR", "job failed",
               std::nullopt},
        JobEnd{"failed_with_code_only", {.final_state = "failed", .error = json{{"code", "X"}}}, "X", "job failed",
               std::nullopt},
        JobEnd{"cancelled", {.final_state = "cancelled"}, "LIVE_ERROR", "job job-1 was cancelled", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobTest, OverallLimitEndsTheFollowWithTimeout) {
    // The job stays running for good, so nothing but the overall limit can end the call.
    live.script_job("sweep_parameter", JobScript{.final_state = "running"});
    try {
        sweep(0.6, 0.1);
        FAIL() << "job succeeded";
    } catch (const WireError& e) {
        EXPECT_EQ(e.code(), "TIMEOUT");
        // The limit is shown in whole seconds, so 0.6 reads as 1s.
        EXPECT_EQ(e.message(), "job job-1 (sweep_parameter) exceeded 1s");
        EXPECT_EQ(e.hint().value_or(""), "it may still be running \u2014 check job_status or cancel_job job-1");
    }
    expect_no_listener_left();
}

// The submit still goes out, as the job id in the message shows. The limit has passed by then, so
// the call ends before any status is reported or polled.
TEST_F(JobTest, ZeroOverallLimitFailsRightAfterTheSubmit) {
    try {
        sweep(0.0);
        FAIL() << "job succeeded";
    } catch (const WireError& e) {
        EXPECT_EQ(e.message(), "job job-1 (sweep_parameter) exceeded 0s");
    }
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(live.count("job_status"), 0);
    expect_no_listener_left();
}

TEST_F(JobTest, SubmitReplyWithoutJobIdIsReturnedUnchanged) {
    // In these replies job_id is absent or holds a value that names no job, such as null or 0. The
    // reply then counts as the final result and nothing is followed.
    for (const json& reply : {json{{"done", true}}, json{{"job_id", nullptr}}, json{{"job_id", ""}}, json{{"job_id", 0}}}) {
        live.script("render", {.data = reply});
        EXPECT_EQ(run_async(io, conn.call_job("render", json::object(), 10.0, 30.0, recorder())), reply);
    }
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(live.count("job_status"), 0);
}

TEST_F(JobTest, EventsOfOtherJobsAreIgnored) {
    // A job whose id is a number never matches the text "job-1" and vice versa.
    live.script_job("sweep_parameter", JobScript{.steps = 1, .step_interval = 0.3, .push_events = true});
    // Started without waiting, so the test can push events while the call is in progress. The 5 s
    // poll interval is far longer than the single 0.3 s step, which leaves the end to be learned
    // from events.
    auto out = testing::spawn_async(io, conn.call_job("sweep_parameter", SWEEP, 10.0, 30.0, recorder(), 5.0));
    // The foreign events must not go out before the submit has reached the server.
    ASSERT_TRUE(testing::run_until(io, [&] { return live.count("sweep_parameter") == 1; }));
    // Both foreign events claim to be done. Had either been accepted, the call would have returned
    // 1 or 2 and the check for final_value would fail.
    live.push_event("job_progress", json{{"job_id", "job-2"}, {"state", "done"}, {"result", 1}});
    live.push_event("job_progress", json{{"job_id", 1}, {"state", "done"}, {"result", 2}});
    ASSERT_TRUE(testing::run_until(io, [&] { return out->done; }));
    EXPECT_EQ(out->get()["final_value"], 0.9);
    for (const auto& p : progress) EXPECT_EQ(p["job_id"], "job-1");
}

TEST_F(JobTest, FailingProgressCallbackIsLoggedAndTheJobGoesOn) {
    // The co_return is never reached, but it makes the lambda a coroutine: the exception is then
    // raised when the callback is awaited, not when it is called.
    auto failing = [](const json&) -> asio::awaitable<void> {
        throw std::runtime_error("cannot notify");
        co_return;
    };
    ::testing::internal::CaptureStderr();
    const json result = run_async(io, conn.call_job("sweep_parameter", SWEEP, 10.0, 30.0, failing, 0.1));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result["final_value"], 0.9);
    EXPECT_NE(logged.find("progress callback failed"), std::string::npos);
}

TEST_F(JobTest, SubmitErrorPassesThroughWithoutFollowing) {
    // Track 99 does not exist, so the submit itself is refused and there is no job to follow.
    EXPECT_THROW(run_async(io, conn.call_job("sweep_parameter", json{{"track", 99}}, 10.0, 30.0, recorder())), WireError);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(live.count("job_status"), 0);
}

}  // namespace
}  // namespace kestrelune
