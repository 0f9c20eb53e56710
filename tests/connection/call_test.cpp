// Request calls and the connection's life against the simulated Live over
// loopback. Retry behaviour is asserted with the stand-in's arrival counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "connection.hpp"
#include "protocol.hpp"
#include "support/fake_live.hpp"
#include "support/run_async.hpp"

namespace kestrelune {
namespace {

using testing::CommandScript;
using testing::FakeLive;
using testing::run_async;
using testing::run_until;
using testing::spawn_async;

// what() joins code, message and hint as "[CODE] message — hint"; the tests compare it whole, so a
// change of wording in any part shows.
const char* const LOST = "[NOT_CONNECTED] connection to Ableton lost \u2014 Ableton may have been closed or the set reloaded";

class ConnectionTest : public ::testing::Test {
protected:
    explicit ConnectionTest(FakeLive::Options options = {}) : live(std::move(options)) {}

    // Declared in the order of need: conn takes the port of live and the executor of io, and is
    // destroyed before both.
    FakeLive live;
    asio::io_context io;
    std::unique_ptr<kestreluneConnection> conn =
        std::make_unique<kestreluneConnection>(io.get_executor(), "127.0.0.1", live.port());

    // Runs the loop until the answer or failure is there and rethrows the failure to the test.
    // Calls count as mutating unless told otherwise, which matters wherever a loss decides about
    // sending again.
    json call(const std::string& cmd, json params = json::object(), double timeout = 10.0, bool mutating = true) {
        return run_async(io, conn->call(cmd, std::move(params), timeout, mutating));
    }

    // The failure of a call as a WireError.
    WireError call_error(const std::string& cmd, double timeout = 10.0, bool mutating = true) {
        try {
            call(cmd, json::object(), timeout, mutating);
        } catch (const WireError& e) {
            return e;
        }
        ADD_FAILURE() << cmd << " did not fail with a WireError";
        return WireError("NONE", "none");
    }

    void wait_until_lost() {
        // The loop runs only inside helpers like this one, so a dropped stream goes unnoticed by
        // conn until it is given time here.
        ASSERT_TRUE(run_until(io, [&] { return !conn->connected(); }, 30));
    }
};

TEST_F(ConnectionTest, AnswersOutOfOrderReachTheirCallers) {
    // The first call is held back 0.3 seconds, so the second is answered before it and only the id
    // can pair the answers with their callers.
    live.script("get_notes", {.delay = 0.3});
    auto slow = spawn_async(io, conn->call("get_notes", json{{"track", 1}, {"scene", 0}}));
    auto fast = spawn_async(io, conn->call("get_playback_state"));
    ASSERT_TRUE(run_until(io, [&] { return slow->done && fast->done; }));
    EXPECT_EQ(slow->get()["notes"].size(), 2u);
    EXPECT_TRUE(fast->get().contains("is_playing"));

    auto arrivals = live.arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].id, 1);
    EXPECT_EQ(arrivals[1].id, 2);
    // Two calls on a fresh connection share one connect sequence.
    EXPECT_EQ(live.connections_accepted(), 1);
}

TEST_F(ConnectionTest, IdsKeepCountingAcrossReconnectAndClose) {
    call("ping");
    call("ping");
    live.drop_connections();
    // Without this the next ping could go out on the dead stream. As a mutating call it would then
    // fail with the loss instead of reconnecting.
    wait_until_lost();
    call("ping");
    conn->close();
    call("ping");
    auto arrivals = live.arrivals();
    ASSERT_EQ(arrivals.size(), 4u);
    // The ids 1 to 4 run on over three streams: two calls on the first, one after the drop and one
    // after the close.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(arrivals[i].id, i + 1);
    EXPECT_EQ(arrivals[2].connection, 2);
    EXPECT_EQ(arrivals[3].connection, 3);
}

TEST_F(ConnectionTest, ParamsAbsentOrNullTravelAsEmptyObject) {
    // One call with an explicit null, the next with the argument left out; both must reach Live as
    // {}.
    call("ping", json(nullptr));
    run_async(io, conn->call("ping"));
    for (const auto& p : live.params_of("ping")) EXPECT_EQ(p, json::object());
}

// --------------------------------------------------------------- retry rule

struct RetryCase {
    const char* name;
    CommandScript first;  // how the first arrival is treated
    bool mutating;
    double timeout;
    int expected_arrivals;
    const char* expected_error;  // nullptr: the second attempt answers
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryRule : public ConnectionTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryRule, SendsTheCommandTheExpectedNumberOfTimes) {
    const auto& c = GetParam();
    CommandScript first = c.first;
    // Only the first arrival is treated specially. A second one gets the simulated Live's ordinary
    // answer, which is how a case without an expected error succeeds.
    first.times = 1;
    live.script("get_playback_state", first);
    try {
        json r = call("get_playback_state", json::object(), c.timeout, c.mutating);
        EXPECT_EQ(c.expected_error, nullptr) << "answered: " << r.dump();
        EXPECT_TRUE(r.contains("is_playing"));
    } catch (const WireError& e) {
        ASSERT_NE(c.expected_error, nullptr) << e.what();
        EXPECT_STREQ(e.what(), c.expected_error);
    }
    // Anything sent again would have arrived by now.
    testing::run_for(io, 0.2);
    EXPECT_EQ(live.count("get_playback_state"), c.expected_arrivals);
}

// The case waits 0.5 seconds, and the message rounds halves to the even number, hence 0s.
const char* const TIMEOUT_TEXT =
    "[TIMEOUT] no response for 'get_playback_state' within 0s \u2014 Live may be busy (loading, rendering, modal "
    "dialog). The command may still complete \u2014 verify state with get_session_snapshot before retrying a "
    "mutating command.";

// Only a read is sent again, and only after its stream was lost or Live itself answered
// NOT_CONNECTED. A time-out or another remote error is final even for a read. A mutating command
// goes out once, since the first copy may have taken effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryRule,
    ::testing::Values(
        RetryCase{"read_lost_midcall_is_sent_again", {.close_connection = true}, false, 10.0, 2, nullptr},
        RetryCase{"mutating_lost_midcall_is_sent_once", {.close_connection = true}, true, 10.0, 1, LOST},
        RetryCase{"read_timeout_is_never_sent_again", {.never_answer = true}, false, 0.5, 1, TIMEOUT_TEXT},
        RetryCase{"remote_not_connected_is_sent_again",
                  {.error = json{{"code", "NOT_CONNECTED"}, {"message", "song not ready"}}}, false, 10.0, 2, nullptr},
        RetryCase{"mutating_remote_not_connected_is_sent_once",
                  {.error = json{{"code", "NOT_CONNECTED"}, {"message", "song not ready"}}}, true, 10.0, 1,
                  "[NOT_CONNECTED] song not ready"},
        RetryCase{"remote_error_is_never_sent_again",
                  {.error = json{{"code", "NO_CLIP"}, {"message", "slot empty"}, {"hint", "create one"}}}, false, 10.0,
                  1, "[NO_CLIP] slot empty \u2014 create one"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ReadLosingBothAttemptsReportsTheSecondLoss) {
    // No limit on times, so the second attempt is closed as well. The read then gives up after two
    // arrivals, and the second frame carries a new id.
    live.script("get_notes", {.close_connection = true});
    try {
        call("get_notes", json{{"track", 1}, {"scene", 0}}, 10.0, false);
        FAIL() << "no error";
    } catch (const WireError& e) {
        EXPECT_STREQ(e.what(), LOST);
    }
    EXPECT_EQ(live.count("get_notes"), 2);
    auto arrivals = live.arrivals();
    EXPECT_NE(arrivals[0].id, arrivals[1].id);
}

TEST_F(ConnectionTest, ReadWhoseReconnectFailsReportsTheConnectError) {
    // The simulated Live stops itself while handling the first arrival: the stream is lost, which
    // allows a second attempt, and the reconnect for it finds nobody listening.
    live.set_handler("get_playback_state", [this](const json&) {
        live.stop();
        return json::object();
    });
    try {
        call("get_playback_state", json::object(), 10.0, false);
        FAIL() << "no error";
    } catch (const WireError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        EXPECT_EQ(e.message().rfind("cannot reach Ableton on 127.0.0.1:", 0), 0u) << e.message();
    }
    EXPECT_EQ(live.count("get_playback_state"), 1);
}

TEST(ConnectionRefused, ThreeAttemptsWithPausesThenNotConnected) {
    asio::io_context io;
    const auto port = testing::unused_port();
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", port);
    const auto start = std::chrono::steady_clock::now();
    try {
        run_async(io, conn.call("ping", json::object(), 10.0, false));
        FAIL() << "no error";
    } catch (const WireError& e) {
        // The pauses add up to 3.8 seconds; the bound of 3.7 leaves a little room for timer
        // inaccuracy.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The pauses 0.3 + 1.0 + 2.5 all come before the error.
        EXPECT_GE(elapsed, 3.7);
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        // The reason between the parentheses is left open, as its wording may differ between
        // systems; the text before it and the closing one are fixed.
        const std::string head = "cannot reach Ableton on 127.0.0.1:" + std::to_string(port) + " (";
        EXPECT_EQ(e.message().rfind(head, 0), 0u) << e.message();
        EXPECT_EQ(e.message().back(), ')');
        EXPECT_EQ(e.hint().value_or(""),
                  "Is Ableton Live running with the 'kestrelune' control surface selected under Settings \u2192 "
                  "Link, Tempo & MIDI?");
    }
}

// The text of the WireError a finished call failed with.
std::string failure_text(testing::AsyncOutcome<json>& out) {
    // Lets outcomes be compared as text. A call that succeeded yields "answered", so a wrongly
    // successful one shows up in the comparison; errors of another type pass through.
    try {
        out.get();
    } catch (const WireError& e) {
        return e.what();
    }
    return "answered";
}

TEST(ConnectionRefused, CallersWaitingOnOneConnectSequenceShareItsFailure) {
    asio::io_context io;
    const auto port = testing::unused_port();
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", port);
    std::vector<std::shared_ptr<testing::AsyncOutcome<json>>> calls;
    // Reads and mutating calls in turn: for both, nothing has been sent while the connect is still
    // failing, so they are treated alike.
    for (int n = 0; n < 10; ++n) calls.push_back(spawn_async(io, conn.call("ping", json::object(), 10.0, n % 2 == 0)));
    // A caller that stops waiting does not end the sequence for the others.
    auto leaving = spawn_async(io, conn.call("ping"));
    // Long enough for the first attempt to be refused, and well inside the first pause of 0.3
    // seconds, so the cancel comes in the middle of the sequence.
    testing::run_for(io, 0.1);
    leaving->cancel.emit(asio::cancellation_type::terminal);

    ASSERT_TRUE(run_until(io, [&] { return calls.front()->done; }, 30));
    io.poll();  // no further connect attempt or pause: everything ready runs
    const std::string first = failure_text(*calls.front());
    EXPECT_EQ(first.rfind("[NOT_CONNECTED] cannot reach Ableton on 127.0.0.1:" + std::to_string(port) + " (", 0), 0u)
        << first;
    EXPECT_NE(first.find(") \u2014 Is Ableton Live running"), std::string::npos) << first;
    for (auto& out : calls) {
        ASSERT_TRUE(out->done) << "a caller ran a connect sequence of its own";
        // The same text for all, taken from one sequence. A caller that started another would
        // still be in its pauses and not done.
        EXPECT_EQ(failure_text(*out), first);
    }
    ASSERT_TRUE(leaving->done);
    // A cancelled caller gets a system_error, not the WireError of the others.
    EXPECT_THROW(leaving->get(), std::system_error);

    // A call after the failed sequence starts a new one.
    FakeLive live(FakeLive::Options{.port = port});
    // The failure is not remembered: with Live now on the same port, the next call connects.
    EXPECT_TRUE(run_async(io, conn.call("ping")).contains("pong"));
}

TEST(ConnectionRefused, ACallerThatCameAfterTheLastAttemptBeganGetsAnAttemptOfItsOwn) {
    asio::io_context io;
    const auto port = testing::unused_port();
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", port);
    int attempts = 0;
    // Short first pauses and a longer last one: after the third refusal 0.2 seconds are left for
    // bringing Live up and adding the second caller.
    conn.set_connect_timing({.limit = 1.0, .backoff = {0.01, 0.01, 0.2}, .on_attempt = [&] { ++attempts; }});
    auto early = spawn_async(io, conn.call("ping"));
    // The sequence's last attempt is refused (on loopback within the
    // connect call itself); then Live comes up and a second caller comes,
    // during the pause that ends the sequence.
    ASSERT_TRUE(run_until(io, [&] { return attempts == 3; }));
    FakeLive live(FakeLive::Options{.port = port});
    auto late = spawn_async(io, conn.call("ping"));
    ASSERT_TRUE(run_until(io, [&] { return early->done && late->done; }));

    // The early caller still gets the refusal although Live is up by now; its sequence had used
    // its last attempt.
    const std::string refused = failure_text(*early);
    EXPECT_EQ(refused.rfind("[NOT_CONNECTED] cannot reach Ableton on 127.0.0.1:", 0), 0u) << refused;
    EXPECT_TRUE(late->get().contains("pong")) << failure_text(*late);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(live.connections_accepted(), 1);
}

TEST(ConnectAtItsTimeLimit, AConnectThatLandsInTheSameTurnAsTheLimitIsKept) {
    FakeLive live;
    asio::io_context io;
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", live.port());
    bool handed = false;
    // Lets the test stop turning the loop as soon as the attempt is under way. The sleep of 200 ms
    // that follows is four times the limit of 50 ms.
    conn.set_connect_timing({.limit = 0.05, .on_attempt = [&] { handed = true; }});
    auto out = spawn_async(io, conn.call("ping"));
    ASSERT_TRUE(run_until(io, [&] { return handed; }));
    // The loop is held (as by a long parse) while the connect completes and
    // the limit runs out: both are due in the same turn, the connect first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    EXPECT_TRUE(out->get().contains("pong"));
    // The attempt that landed was used, not closed by its expired limit.
    EXPECT_EQ(live.connections_accepted(), 1);
}

// --------------------------------------------------------------- a peer that stops reading

class StalledPeer : public ConnectionTest {
protected:
    // Small buffers make a big frame get stuck partway once Live stops reading.
    StalledPeer() : ConnectionTest(FakeLive::Options{.small_socket_buffers = true}) {}

    // Stream 1 is open and Live reads nothing more from it.
    void SetUp() override {
        // The ping is still answered, then nothing more is read from this stream. With times = 1 a
        // ping on the next stream is treated normally. This first ping shows up in
        // streams_of("ping") as the one on stream 1.
        live.script("ping", {.stop_reading = true, .times = 1});
        call("ping");
    }
    // Far more than the socket buffers of both ends take.
    static json big_name() { return json{{"track", 0}, {"name", std::string(512 << 10, 'n')}}; }

    // Runs until the stuck Live holds part of a frame and `calls` wait.
    void wait_until_partly_written(std::size_t calls) {
        // Unread bytes at Live prove that part of the frame is out. The pending count makes sure
        // that the calls behind it have been made too.
        ASSERT_TRUE(run_until(io, [&] { return live.unread_bytes() > 0 && conn->pending_count() == calls; }));
    }

    static std::string timeout_text(const std::string& cmd, int seconds) {
        return "[TIMEOUT] no response for '" + cmd + "' within " + std::to_string(seconds) +
               "s \u2014 Live may be busy (loading, rendering, modal dialog). The command may still complete \u2014 "
               "verify state with get_session_snapshot before retrying a mutating command.";
    }
    // The streams, counted from 1, on which whole frames of `cmd` arrived, in order. Empty means
    // that Live never read one whole.
    std::vector<int> streams_of(const std::string& cmd) const {
        std::vector<int> out;
        for (const auto& a : live.arrivals())
            if (a.cmd == cmd) out.push_back(a.connection);
        return out;
    }
};

TEST_F(StalledPeer, AHalfWrittenFrameTimesOutAndTheCallsQueuedBehindItGoOnANewStream) {
    // The order of these four calls is the order in the queue: the big frame fills the buffers and
    // the other three wait behind it with nothing written.
    auto stalled = spawn_async(io, conn->call("set_track_name", big_name(), 1.0));
    auto queued_write = spawn_async(io, conn->call("create_midi_track", json{{"name", "Queued"}}));
    auto queued_read = spawn_async(io, conn->call("get_playback_state", json::object(), 10.0, false));
    auto impatient = spawn_async(io, conn->call("get_notes", json{{"track", 1}, {"scene", 0}}, 0.4, false));
    ASSERT_TRUE(run_until(io, [&] { return stalled->done && queued_write->done && queued_read->done && impatient->done; },
                          120));

    EXPECT_EQ(failure_text(*stalled), timeout_text("set_track_name", 1));
    EXPECT_EQ(failure_text(*impatient), timeout_text("get_notes", 0));
    // A mutating call too may go on the new stream here, because not a byte of it had left on the
    // old one; the rule of sending once is kept.
    EXPECT_EQ(queued_write->get()["name"], "Queued");
    EXPECT_TRUE(queued_read->get().contains("is_playing"));
    // The torn frame never reached Live whole and is not sent again; the
    // queued ones arrive once, on the new stream; the impatient one was
    // taken back unsent.
    testing::run_for(io, 0.2);
    EXPECT_TRUE(streams_of("set_track_name").empty());
    EXPECT_EQ(streams_of("create_midi_track"), std::vector<int>{2});
    EXPECT_EQ(streams_of("get_playback_state"), std::vector<int>{2});
    EXPECT_TRUE(streams_of("get_notes").empty());
    EXPECT_EQ(live.connections_accepted(), 2);
    EXPECT_EQ(conn->pending_count(), 0u);
    EXPECT_TRUE(call("ping").contains("pong"));
    EXPECT_EQ(live.connections_accepted(), 2);
}

TEST_F(StalledPeer, CallsAlreadyWrittenAreLostWithTheStream) {
    // Written whole before the big frame (small enough for the buffers),
    // but the stuck Live never reads them. Their time-outs are long: only
    // the stream's loss may end them.
    auto read = spawn_async(io, conn->call("get_playback_state", json::object(), 600.0, false));
    // Mutating by default, unlike the read before it. Both frames are lost the same way, but just
    // the read may be sent again, so this one ends with LOST.
    auto write = spawn_async(io, conn->call("start_playback", json::object(), 600.0));
    auto stalled = spawn_async(io, conn->call("set_track_name", big_name(), 1.0));
    ASSERT_TRUE(run_until(io, [&] { return stalled->done && read->done && write->done; }, 120));
    EXPECT_EQ(failure_text(*stalled), timeout_text("set_track_name", 1));
    EXPECT_EQ(failure_text(*write), LOST);
    EXPECT_TRUE(read->get().contains("is_playing"));  // sent once more, on the new stream
    // Empty because the stuck Live never read the frame; the caller cannot tell that and gets the
    // loss all the same.
    EXPECT_TRUE(streams_of("start_playback").empty());
    EXPECT_EQ(streams_of("get_playback_state"), std::vector<int>{2});
}

TEST_F(StalledPeer, ACancelledCallWithHalfItsFrameOutClosesTheStreamAtOnceAndTheCallsBehindItGoOn) {
    auto abandoned = spawn_async(io, conn->call("set_track_name", big_name(), 600.0));
    auto queued = spawn_async(io, conn->call("ping", json::object(), 10.0));
    // Makes sure the cancel hits a frame of which some bytes are out. Such a frame cannot be taken
    // back, and anything written after it would be read as its remainder, so the stream has to go.
    wait_until_partly_written(2);
    ::testing::internal::CaptureStderr();
    abandoned->cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return abandoned->done && queued->done; }));
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_THROW(abandoned->get(), std::system_error);
    EXPECT_TRUE(queued->get().contains("pong")) << failure_text(*queued);
    EXPECT_NE(logged.find("stream closed: a cancelled request was only partly written"), std::string::npos) << logged;
    // The queued ping went out once, on the new stream; the torn frame
    // never reached Live whole.
    EXPECT_EQ(streams_of("ping"), (std::vector<int>{1, 2}));
    EXPECT_TRUE(streams_of("set_track_name").empty());
    EXPECT_EQ(conn->pending_count(), 0u);
}

TEST_F(StalledPeer, ACancelledCallOfWhichNothingWentOutIsNeverSent) {
    const json tempo = live.session()["tempo"];
    auto big = spawn_async(io, conn->call("set_track_name", big_name(), 600.0));
    auto cancelled = spawn_async(io, conn->call("set_tempo", json{{"tempo", 99}}));
    wait_until_partly_written(2);
    // Nothing of set_tempo is out yet, so it can be taken out of the queue and the stream stays,
    // unlike in the test above.
    cancelled->cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return cancelled->done; }));
    EXPECT_THROW(cancelled->get(), std::system_error);

    // Live reads again: the big frame arrives whole and is answered; the
    // ping after it comes back only once Live has read all before it.
    live.resume_reading();
    ASSERT_TRUE(run_until(io, [&] { return big->done; }));
    // 512 << 10 is 524288 characters: the frame that was stuck earlier was completed on the same
    // stream without damage.
    EXPECT_EQ(big->get()["name"].get<std::string>().size(), std::size_t(512 << 10));
    EXPECT_TRUE(call("ping").contains("pong"));
    EXPECT_EQ(live.count("set_tempo"), 0);
    EXPECT_EQ(live.session()["tempo"], tempo);
    EXPECT_EQ(live.connections_accepted(), 1);
}

// --------------------------------------------------------------- lifecycle

TEST_F(ConnectionTest, LossFailsEveryWaitingCallAndTheNextCallReconnects) {
    live.script("get_notes", {.never_answer = true});
    auto a = spawn_async(io, conn->call("get_notes", json{{"track", 1}, {"scene", 0}}));
    auto b = spawn_async(io, conn->call("get_notes", json{{"track", 1}, {"scene", 0}}));
    // Both calls must have arrived before the drop, otherwise one of them might just reconnect and
    // be sent.
    ASSERT_TRUE(run_until(io, [&] { return live.count("get_notes") == 2; }));
    ::testing::internal::CaptureStderr();
    live.drop_connections();
    ASSERT_TRUE(run_until(io, [&] { return a->done && b->done; }));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    for (auto* out : {a.get(), b.get()}) {
        try {
            out->get();
            ADD_FAILURE() << "answered";
        } catch (const WireError& e) {
            EXPECT_STREQ(e.what(), LOST);
        }
    }
    // An ordinary loss is told to the callers and leaves no warning; bad frames, further down, do
    // log one.
    EXPECT_EQ(logged, "");
    EXPECT_FALSE(conn->connected());
    EXPECT_EQ(conn->pending_count(), 0u);
    call("ping");
    EXPECT_EQ(live.connections_accepted(), 2);
}

TEST_F(ConnectionTest, CloseFailsWaitingCallsAndStaysUsable) {
    live.script("get_notes", {.never_answer = true});
    auto a = spawn_async(io, conn->call("get_notes", json{{"track", 1}, {"scene", 0}}));
    ASSERT_TRUE(run_until(io, [&] { return live.count("get_notes") == 1; }));
    conn->close();
    conn->close();
    ASSERT_TRUE(run_until(io, [&] { return a->done; }));
    try {
        a->get();
        ADD_FAILURE() << "answered";
    } catch (const WireError& e) {
        // A close on purpose has its own text and no hint, so it can be told from a lost stream.
        EXPECT_STREQ(e.what(), "[NOT_CONNECTED] connection closed");
        EXPECT_FALSE(e.hint().has_value());
    }
    EXPECT_TRUE(call("ping").contains("pong"));
    EXPECT_EQ(live.open_connections(), 1);
}

TEST_F(ConnectionTest, RestartWithNewBootIdIsLoggedOnce) {
    // The level is lowered so that lines at INFO are captured as well; it is put back to WARNING
    // before the checks on the log.
    configure_logging(LogLevel::INFO);
    ::testing::internal::CaptureStderr();
    call("ping");
    EXPECT_EQ(conn->hello()["boot_id"], "boot-1");
    live.drop_connections();  // same Live, new stream: same boot_id
    wait_until_lost();
    call("ping");
    live.restart("boot-2");
    wait_until_lost();
    EXPECT_EQ(conn->hello()["boot_id"], "boot-1");  // kept across the loss
    call("ping");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    configure_logging(LogLevel::WARNING);
    EXPECT_EQ(conn->hello()["boot_id"], "boot-2");
    std::size_t restarts = 0;
    // Counts the occurrences by searching on from one past the last hit. Of the three greetings
    // only the third brings a different boot_id, so 1 is expected.
    for (auto pos = logged.find("Ableton was restarted (new boot_id)"); pos != std::string::npos;
         pos = logged.find("Ableton was restarted (new boot_id)", pos + 1)) {
        ++restarts;
    }
    EXPECT_EQ(restarts, 1u) << logged;
    EXPECT_NE(logged.find("connected to 127.0.0.1:" + std::to_string(live.port())), std::string::npos);
}

// Null rather than an empty object, so that a caller can tell that no greeting has come yet.
TEST_F(ConnectionTest, HelloIsNullBeforeTheFirstGreeting) { EXPECT_TRUE(conn->hello().is_null()); }

struct ResponseCase {
    const char* name;
    json response;
    json expected_data;          // when it succeeds
    const char* expected_error;  // when it fails
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseShapes : public ConnectionTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseShapes, AreReadWithTheirDefaults) {
    live.script("ping", {.response = GetParam().response});
    try {
        EXPECT_EQ(call("ping"), GetParam().expected_data);
        EXPECT_EQ(GetParam().expected_error, nullptr);
    } catch (const WireError& e) {
        ASSERT_NE(GetParam().expected_error, nullptr) << e.what();
        EXPECT_STREQ(e.what(), GetParam().expected_error);
    }
}

// Without data a successful answer yields {}. A missing ok counts as a failure even with data
// present. Code and message fall back separately, to INTERNAL and "unknown error": the last case
// keeps its NO_CLIP and gets just the default message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseShapes,
    ::testing::Values(ResponseCase{"ok_without_data", json{{"ok", true}}, json::object(), nullptr},
                      ResponseCase{"ok_with_array", json{{"ok", true}, {"data", json::array({1, 2})}},
                                   json::array({1, 2}), nullptr},
                      ResponseCase{"failed_without_error", json{{"ok", false}}, json(), "[INTERNAL] unknown error"},
                      ResponseCase{"without_ok", json{{"data", 1}}, json(), "[INTERNAL] unknown error"},
                      ResponseCase{"error_with_code_only", json{{"ok", false}, {"error", json{{"code", "NO_CLIP"}}}},
                                   json(), "[NO_CLIP] unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, EventWithAnIdIsAnEventAndTheCallKeepsWaiting) {
    std::vector<std::pair<std::string, json>> seen;
    // Subscribed before the first call opens the stream, which is why the greeting is the first
    // event seen.
    conn->subscribe([&](const std::string& name, const json& data) { seen.emplace_back(name, data); });
    live.script("get_notes", {.response = json{{"event", "noise"}}, .times = 1});
    auto notes = spawn_async(io, conn->call("get_notes", json{{"track", 1}, {"scene", 0}}, 2.0));
    ASSERT_TRUE(run_until(io, [&] { return notes->done; }));
    EXPECT_THROW(notes->get(), WireError);  // its "answer" was an event
    ASSERT_EQ(seen.size(), 2u);              // hello, then the event
    EXPECT_EQ(seen[0].first, "hello");
    EXPECT_EQ(seen[1].first, "noise");
    // The event had no data, so the subscriber gets {} instead of null.
    EXPECT_EQ(seen[1].second, json::object());
}

TEST_F(ConnectionTest, FailingSubscriberIsLoggedAndTheOthersStillHearTheEvent) {
    int second = 0;
    auto first = conn->subscribe([](const std::string&, const json&) { throw std::runtime_error("boom"); });
    // Adds 1 for a tick and 0 for another event, so the greeting does not count.
    conn->subscribe([&](const std::string& name, const json&) { second += name == "tick"; });
    // Gets the greeting over with: the failing subscriber throws on that as well, and its log line
    // must not be the one captured below.
    call("ping");
    ::testing::internal::CaptureStderr();
    live.push_event("tick", json{{"n", 1}});
    ASSERT_TRUE(run_until(io, [&] { return second == 1; }));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("event subscriber failed"), std::string::npos);
    conn->unsubscribe(first);
    live.push_event("tick", json::object());
    ASSERT_TRUE(run_until(io, [&] { return second == 2; }));
    EXPECT_TRUE(conn->connected());
}

// --------------------------------------------------------------- bad frames

TEST_F(ConnectionTest, OversizedFrameEndsTheStreamWithAWarning) {
    // A length of 33554433, high byte first: 2 * 16777216 + 1, one more than 32 MiB. The string is
    // given its size because it holds zero bytes. No body follows, so the length alone must lead
    // to the refusal.
    live.script("get_notes", {.raw = std::string("\x02\x00\x00\x01", 4)});
    ::testing::internal::CaptureStderr();
    try {
        call("get_notes", json{{"track", 1}, {"scene", 0}});
        FAIL() << "answered";
    } catch (const WireError& e) {
        EXPECT_STREQ(e.what(), LOST);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("reader loop error: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("incoming frame too large: 33554433 bytes"), std::string::npos) << logged;
    EXPECT_TRUE(call("ping").contains("pong"));
}

TEST_F(ConnectionTest, AnswerBeforeAMalformedFrameInTheSameReadIsDelivered) {
    call("ping");  // id 1: the stream is up and greeted
    // The id has to be that of the next call: the ping took 1, so get_notes gets 2.
    json answer{{"id", 2}, {"ok", true}, {"data", json{{"kept", true}}}};
    // A correct header for 3 bytes, followed by 3 bytes that are no JSON. It goes out in one piece
    // with the answer, which must be handled before the stream is given up.
    std::string bytes = encode_frame(answer) + std::string("\x00\x00\x00\x03{{{", 7);
    live.script("get_notes", {.raw = bytes});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("get_notes", json{{"track", 1}, {"scene", 0}}), (json{{"kept", true}}));
    ASSERT_TRUE(run_until(io, [&] { return !conn->connected(); }, 30));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("reader loop error: "), std::string::npos);
}

TEST_F(ConnectionTest, FrameThatIsNoObjectEndsTheStream) {
    live.script("get_notes", {.raw = encode_frame(json::array({1}))});
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(call("get_notes", json{{"track", 1}, {"scene", 0}}), WireError);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("reader loop error: "), std::string::npos);
}

// --------------------------------------------------------------- time-outs, encoding, cancellation

TEST_F(ConnectionTest, LateAnswerAfterTimeoutIsIgnored) {
    live.script("get_notes", {.delay = 2.0, .times = 1});
    try {
        call("get_notes", json{{"track", 1}, {"scene", 0}}, 0.2, false);
        FAIL() << "answered";
    } catch (const WireError& e) {
        EXPECT_EQ(e.code(), "TIMEOUT");
        EXPECT_EQ(e.message(), "no response for 'get_notes' within 0s");
    }
    EXPECT_EQ(conn->pending_count(), 0u);
    // The answer is due 2 seconds after arrival and 0.2 are gone, so 2.5 is enough for it to come
    // in. Its id has no entry any more.
    testing::run_for(io, 2.5);  // the late answer arrives and is dropped
    EXPECT_TRUE(call("ping").contains("pong"));
    EXPECT_EQ(live.count("get_notes"), 1);
}

TEST_F(ConnectionTest, TimeoutMessageRoundsHalfToEven) {
    live.script("ping", {.never_answer = true});
    // 2.5 is a tie and goes to the even 2, not 3; 0.4 rounds down to 0.
    for (auto [timeout, text] : std::vector<std::pair<double, std::string>>{{2.5, "2s"}, {0.4, "0s"}}) {
        auto out = spawn_async(io, conn->call("ping", json::object(), timeout));
        ASSERT_TRUE(run_until(io, [&] { return out->done; }));
        try {
            out->get();
        } catch (const WireError& e) {
            EXPECT_EQ(e.message(), "no response for 'ping' within " + text);
        }
    }
}

TEST_F(ConnectionTest, ZeroTimeoutGivesUpAtOnceButTheFrameIsSent) {
    live.script("ping", {.delay = 1.0});  // so the answer cannot be there already
    EXPECT_THROW(call("ping", json::object(), 0.0), WireError);
    // The loop is not run while waiting here, so the frame must have been handed to the socket
    // before the call gave up.
    EXPECT_TRUE(live.wait_for_count("ping", 1));
    EXPECT_EQ(conn->pending_count(), 0u);
}

TEST_F(ConnectionTest, ZeroTimeoutBehindALongQueueIsSentAllTheSame) {
    call("ping");
    // Far more frames than one write gathers wait ahead of it; the socket
    // refuses none of them.
    std::vector<std::shared_ptr<testing::AsyncOutcome<json>>> ahead;
    for (int n = 0; n < 200; ++n) ahead.push_back(spawn_async(io, conn->call("ping")));
    // Stands behind 200 other frames, and again the loop is not run during the wait below. So all
    // of those and its own must be written before the call fails.
    auto impatient = spawn_async(io, conn->call("get_playback_state", json::object(), 0.0));
    ASSERT_TRUE(run_until(io, [&] { return impatient->done; }));
    EXPECT_THROW(impatient->get(), WireError);
    EXPECT_TRUE(live.wait_for_count("get_playback_state", 1));
    ASSERT_TRUE(run_until(io, [&] { return std::all_of(ahead.begin(), ahead.end(), [](auto& a) { return a->done; }); }));
}

TEST_F(ConnectionTest, UnencodableParamsSendNothingAndLeaveNoEntry) {
    // Opens the stream first, so the failure below comes from encoding NaN, which JSON has no
    // number for, and not from connecting.
    call("ping");
    EXPECT_ANY_THROW(call("set_tempo", json{{"tempo", std::numeric_limits<double>::quiet_NaN()}}));
    EXPECT_EQ(conn->pending_count(), 0u);
    // Time for a frame sent by mistake to reach Live before the count is read.
    testing::run_for(io, 0.1);
    EXPECT_EQ(live.count("set_tempo"), 0);
}

TEST_F(ConnectionTest, CancelledCallerRemovesItsEntry) {
    live.script("get_notes", {.never_answer = true});
    auto out = spawn_async(io, conn->call("get_notes", json{{"track", 1}, {"scene", 0}}));
    // Waits until the frame has arrived and its entry exists, so the cancel hits a call that only
    // awaits its answer.
    ASSERT_TRUE(run_until(io, [&] { return live.count("get_notes") == 1 && conn->pending_count() == 1; }));
    out->cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    EXPECT_THROW(out->get(), std::system_error);
    EXPECT_EQ(conn->pending_count(), 0u);
    // The frame was written whole, so unlike with a half-written one the stream can go on being
    // used.
    EXPECT_TRUE(call("ping").contains("pong"));
}

}  // namespace
}  // namespace kestrelune
