// The real binary served over pipes, talking to the simulated Live program.
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "main.hpp"
#include "spec_loader.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

using testing::ChildProcess;
using testing::CommandScript;
using testing::FakeLive;
using testing::FakeLiveProcess;
using testing::result_text;
using testing::TempDir;
using testing::write_file;

// Runs the real binary as a child process and speaks JSON-RPC to it over pipes, while Live is a
// simulated process, an in-process fake that can stop reading, or absent. start_server() launches
// the binary for the fixtures, which differ in what stands behind the port. Tests of cancelling
// and stalled writes depend on order: a reply to a later MCP ping proves that the server has
// handled the lines sent before it. The last tests cover start-up failures and input that simply
// ends. The variables listed here are cleared for each child, so the caller's shell cannot alter a
// result.
const std::vector<std::string> kUnsetEnv = {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG",
                                             "KESTRELUNE_PORT"};

// Expected values are read from the spec in the source tree, so the listing test follows the spec
// when commands are added or reworded.
json shipped_spec() { return load_spec_file(std::string(KESTRELUNE_SOURCE_DIR) + "/spec/commands.json"); }

int count_of(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // The search resumes one character on, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

std::unique_ptr<ChildProcess> start_server(int port, std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing entry alone, so a test can pass its own KESTRELUNE_PORT, as the
    // bad_port case does with "nine".
    env.emplace("KESTRELUNE_PORT", std::to_string(port));
    return std::make_unique<ChildProcess>(std::vector<std::string>{KESTRELUNE_BINARY, "serve"}, env, kUnsetEnv);
}

class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // get_notes never answers, which gives the cancel and shutdown tests a call that is sure
        // to be still running. The sweep takes three short steps, enough to report progress
        // without slowing the test.
        write_file(script_, R"({"commands": {"get_notes": {"never_answer": true}},
                                "jobs": {"sweep_parameter": {"steps": 3, "step_interval": 0.05}}})");
        // The script file must exist before this process starts, and Live must be up before its
        // port can be handed to the server.
        live_ = std::make_unique<FakeLiveProcess>(std::vector<std::string>{"--script", script_.string()});
        server_ = start_server(live_->port());
        init_ = server_->mcp().initialize();
    }

    // Declared first because script_ is built from it, and destroyed last, after the server and
    // Live are gone.
    TempDir dir_;
    std::filesystem::path script_ = dir_ / "script.json";
    std::unique_ptr<FakeLiveProcess> live_;
    std::unique_ptr<ChildProcess> server_;
    json init_;
};

TEST_F(ServeTest, InitializesAndListsSpecCommandsInFileOrderThenLocalTools) {
    EXPECT_EQ(init_["result"]["serverInfo"]["name"], "kestrelune");
    EXPECT_EQ(init_["result"]["protocolVersion"], "2025-06-18");

    json tools = server_->mcp().request(1, "tools/list")["result"]["tools"];
    json commands = shipped_spec()["commands"];
    // Guards the indexing below and requires at least one local tool after the spec's commands.
    ASSERT_GT(tools.size(), commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const json& entry = commands[i];
        const json& tool = tools[i];
        EXPECT_EQ(tool["name"], entry["name"]);
        std::string expected = entry["description"].get<std::string>();
        // When both flags are set the destructive suffix comes before the job suffix, so the order
        // of these two lines matters.
        if (entry.value("destructive", false)) expected += DESTRUCTIVE_SUFFIX;
        if (entry.value("job", false)) expected += JOB_SUFFIX;
        EXPECT_EQ(tool["description"], expected);
        EXPECT_EQ(tool["inputSchema"], entry["params"]);
        // Name, description and inputSchema, and nothing else: flags such as "destructive" must
        // not leak into the listing.
        EXPECT_EQ(tool.size(), 3u) << tool.dump();
    }
    EXPECT_EQ(tools[commands.size()]["name"], "connection_status");
}

TEST_F(ServeTest, PlainCallsReachLiveAndComeBackAsIndentedJson) {
    json r = server_->mcp().call(1, "get_playback_state");
    ASSERT_FALSE(r["isError"].get<bool>()) << r.dump();
    json state = json::parse(result_text(r));
    EXPECT_TRUE(state.contains("is_playing"));
    // A line break followed by two spaces and a quote shows that the result is indented, which
    // parsing alone would not reveal.
    EXPECT_NE(result_text(r).find("\n  \""), std::string::npos);

    // The call above has already reached Live, so the status has a live connection and its hello
    // to report.
    json status = json::parse(result_text(server_->mcp().call(2, "connection_status")));
    EXPECT_EQ(status["connected"], true);
    EXPECT_TRUE(status["hello"].is_object()) << status.dump();
}

TEST_F(ServeTest, ValidationErrorsAndUnknownToolsAreErrorResults) {
    json bad = server_->mcp().call(1, "set_tempo", json{{"tempo", "fast"}});
    EXPECT_TRUE(bad["isError"].get<bool>());
    EXPECT_EQ(result_text(bad).rfind("Input validation error: ", 0), 0u) << result_text(bad);

    // An unknown tool is a normal result flagged isError, not a JSON-RPC error, so call() can read
    // it like any other.
    json unknown = server_->mcp().call(2, "no_such_tool");
    EXPECT_TRUE(unknown["isError"].get<bool>());
    EXPECT_EQ(result_text(unknown), "[UNKNOWN_COMMAND] no tool named 'no_such_tool'");
}

TEST_F(ServeTest, JobProgressGoesToTheRequestThatAskedForIt) {
    auto& mcp = server_->mcp();
    // Builds the same job each time. Only the id and the token vary, and a null token leaves _meta
    // out altogether.
    auto job_call = [](const json& id, const json& token) {
        json params = {{"name", "sweep_parameter"},
                       {"arguments", {{"track", 0}, {"device", 0}, {"parameter", 0}, {"end_value", 1.0}}}};
        if (!token.is_null()) params["_meta"] = {{"progressToken", token}};
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
    };
    mcp.send(job_call("a", "token-a"));
    mcp.send(job_call("b", 42));
    mcp.send(job_call("c", nullptr));
    std::map<std::string, json> answers;
    std::map<std::string, int> progress;  // token text -> notifications
    // The three jobs may finish in any order with their progress mixed, so messages are sorted as
    // they come until each job has answered.
    while (answers.size() < 3) {
        auto message = mcp.read_message(60.0);
        ASSERT_TRUE(message) << server_->stderr_text();
        if (message->value("method", "") == "notifications/progress") {
            const json& p = (*message)["params"];
            // The token's type tells which request it belongs to: the string is a's, the number
            // b's. Once that request has its answer, further progress for it is a failure.
            ASSERT_FALSE(answers.count(p["progressToken"].is_string() ? "a" : "b")) << "progress after the answer";
            EXPECT_EQ(p["total"], 1.0);
            // dump() keeps the quotes of a string token, so "token-a" and 42 are stored under
            // different forms, and a number sent back as a string would show up as a third key.
            progress[p["progressToken"].dump()]++;
        } else {
            answers[(*message)["id"].get<std::string>()] = (*message)["result"];
        }
    }
    for (const auto& [id, result] : answers) EXPECT_FALSE(result["isError"].get<bool>()) << id << result.dump();
    EXPECT_GE(progress["\"token-a\""], 1);
    EXPECT_GE(progress["42"], 1);
    // Two tokens only: request c asked for no progress and must cause none.
    EXPECT_EQ(progress.size(), 2u);
}

TEST_F(ServeTest, ACancelledRequestGetsNoAnswerAndServingGoesOn) {
    auto& mcp = server_->mcp();
    mcp.send(json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/call"},
                  {"params", {{"name", "get_notes"}, {"arguments", {{"track", 0}, {"scene", 0}}}}}});
    mcp.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 5}}}});
    std::vector<json> others;
    // Messages that are not the answer to this call are gathered in `others`, where an answer to
    // the cancelled request 5 would turn up.
    json after = mcp.call(6, "get_playback_state", json::object(), &others);
    EXPECT_FALSE(after["isError"].get<bool>());
    // One more round trip gives a late answer time to appear before the list is checked.
    mcp.request(7, "ping", json::object(), &others);
    EXPECT_TRUE(others.empty()) << others.size();
}

TEST_F(ServeTest, InputEndCancelsWhatRunsAndExitsZero) {
    auto& mcp = server_->mcp();
    mcp.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", "get_notes"}, {"arguments", {{"track", 0}, {"scene", 0}}}}}});
    // The reply shows that the get_notes line was read, so closing the input meets a call in
    // progress rather than one not yet seen.
    mcp.request(2, "ping");
    mcp.close_input();
    // get_notes never answers by itself, so the output can end in time only if the running call is
    // dropped.
    EXPECT_TRUE(mcp.wait_eof(30.0));
    EXPECT_EQ(server_->wait(30.0), 0);
}

TEST_F(ServeTest, BadInputNeverEndsServing) {
    auto& mcp = server_->mcp();
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is an ordinary "(" and cannot continue
    // it.
    std::string invalid_utf8 = std::string(R"({"jsonrpc":"2.0","id":"u","method":"tools/call","params":{"name":"no_)") +
                               "\xc3\x28" + R"("}})";
    std::string huge = R"({"jsonrpc":"2.0","id":"h","method":"tools/call","params":{"name":"connection_status","arguments":{"pad":")" +
                       std::string(10 * 1024 * 1024, 'x') + "\"}}}";
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"not json", "parse error"},
        {invalid_utf8, "invalid UTF-8"},
        {huge, "10 MB line"},
        {R"({"jsonrpc":"2.0","id":"m","method":"no/such/method"})", "unknown method"},
        {R"({"jsonrpc":"2.0","id":"n","method":"tools/call","params":{"name":"connection_status"}})", "no arguments"},
    };
    int n = 0;
    for (const auto& [line, what] : lines) {
        mcp.send_line(line);
        auto reply = mcp.read_message(60.0);
        ASSERT_TRUE(reply) << what;
        // Either kind of reply will do; what counts is that each bad line gets one and is not
        // silently swallowed.
        EXPECT_TRUE(reply->contains("error") || reply->contains("result")) << what;
        // The pings use number ids and the lines above string ids, so a reply cannot be taken for
        // the wrong one.
        json pong = mcp.request(n++, "ping");
        EXPECT_TRUE(pong.contains("result")) << what;
    }
}

// ------------------------------------------------------------ a stuck or absent Live

json tool_request(const json& id, const std::string& tool, json args) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", json{{"name", tool}, {"arguments", std::move(args)}}}};
}

// Reads until every id in `ids` has its result; fails the test when one
// does not come within `seconds`.
std::map<json, json> results_of(testing::McpPipe& mcp, const std::set<json>& ids, double seconds) {
    std::map<json, json> results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (results.size() < ids.size()) {
        // The wait shrinks with each message, so `seconds` limits the whole collection, not the
        // gap between two messages.
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        auto m = left > 0 ? mcp.read_message(left) : std::nullopt;
        if (!m) break;
        // Notifications and answers to other ids are dropped here. A test that must prove that no
        // stray answer came has to collect it through call() or request() instead.
        if (m->contains("id") && ids.count((*m)["id"])) results[(*m)["id"]] = (*m)["result"];
    }
    // Does not stop the test, so a caller can get a partial map back and should check its size
    // before relying on an entry.
    EXPECT_EQ(results.size(), ids.size()) << "calls left without an answer";
    return results;
}

// The real binary in front of the simulated Live, whose streams carry
// little: once Live stops reading, a frame of a few hundred kB fills the
// server's socket.
class ServeAgainstAStuckLive : public ::testing::Test {
protected:
    void start(std::map<std::string, std::string> env = {}) {
        // Only the first ping Live receives triggers the stall. Later pings are answered normally,
        // so tests can use them as ordinary calls after it.
        live_.script("ping", CommandScript{.stop_reading = true, .times = 1});
        server_ = start_server(live_.port(), std::move(env));
        mcp().initialize();
    }
    testing::McpPipe& mcp() { return server_->mcp(); }
    // After this call Live reads nothing more on the stream, until
    // resume_reading().
    void stop_reading() { ASSERT_FALSE(mcp().call("stop", "ping")["isError"].get<bool>()); }
    // Sends a rename far larger than the socket buffers take and waits
    // until Live holds part of it.
    void send_big_rename(const json& id) {
        // 512 << 10 is 524288 bytes of name, too much for the small buffers chosen below.
        mcp().send(tool_request(id, "set_track_name", json{{"track", 0}, {"name", std::string(512 << 10, 'n')}}));
        // Unread bytes on Live's side prove that the server has begun writing the frame. Without
        // this wait a cancel could arrive while nothing had gone out, which is a different case.
        ASSERT_TRUE(testing::eventually([&] { return live_.unread_bytes() > 0; })) << server_->stderr_text();
    }
    // Returns once the server has handled every line sent before.
    void sync(const std::string& id) { ASSERT_TRUE(mcp().request(id, "ping").contains("result")); }
    // A notification has no id and gets no reply, so a test that needs it handled must follow it
    // with sync().
    static json cancel(const json& id) {
        return json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
    }
    // The stream number of each arrival of `cmd`, in order. A frame that Live never read in full
    // is not among them.
    std::vector<int> streams_of(const std::string& cmd) const {
        std::vector<int> out;
        for (const auto& a : live_.arrivals())
            if (a.cmd == cmd) out.push_back(a.connection);
        return out;
    }

    // Declared before the server so that it outlives it.
    FakeLive live_{FakeLive::Options{.small_socket_buffers = true}};
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(ServeAgainstAStuckLive, AStalledWriteTimesOutAndTheCallsBehindItGoOnANewStream) {
    TempDir dir;
    json spec = shipped_spec();
    // The short timeout makes the stalled rename fail after 2 seconds; the other commands keep
    // theirs and must not fail with it.
    for (auto& entry : spec["commands"])
        if (entry["name"] == "set_track_name") entry["timeout"] = 2;
    write_file(dir / "commands.json", spec.dump());
    start({{"KESTRELUNE_SPEC", (dir / "commands.json").string()}});
    // Has to be taken before Live stops reading, since a snapshot asked for afterwards would be
    // stuck as well.
    const json before = json::parse(result_text(mcp().call(1, "get_session_snapshot")));
    stop_reading();

    send_big_rename("big");
    mcp().send(tool_request("queued", "create_midi_track", json{{"name", "Queued"}}));
    mcp().send(tool_request("ping", "ping", json::object()));
    auto results = results_of(mcp(), {"big", "queued", "ping"}, 60.0);
    ASSERT_EQ(results.size(), 3u) << server_->stderr_text();
    EXPECT_EQ(result_text(results["big"]),
              "[TIMEOUT] no response for 'set_track_name' within 2s \u2014 Live may be busy (loading, rendering, modal "
              "dialog). The command may still complete \u2014 verify state with get_session_snapshot before retrying a "
              "mutating command.");
    EXPECT_FALSE(results["queued"]["isError"].get<bool>()) << results["queued"].dump();
    EXPECT_FALSE(results["ping"]["isError"].get<bool>()) << results["ping"].dump();

    // The half-written rename never took effect and was not sent again; the
    // queued track was made once.
    const json after = json::parse(result_text(mcp().call(3, "get_session_snapshot")));
    // Exactly one more track: none would mean the queued call was lost, two that it was sent on
    // both streams.
    ASSERT_EQ(after["tracks"].size(), before["tracks"].size() + 1);
    EXPECT_EQ(after["tracks"][0]["name"], before["tracks"][0]["name"]);
    EXPECT_EQ(after["tracks"].back()["name"], "Queued");
}

TEST_F(ServeAgainstAStuckLive, ACancelledCallOfWhichNothingWentOutNeverReachesLive) {
    start();
    const json tempo = live_.session()["tempo"];
    stop_reading();
    send_big_rename("big");
    mcp().send(tool_request("tempo", "set_tempo", json{{"tempo", 99}}));
    sync("queued");  // the tempo waits behind the rename
    mcp().send(cancel("tempo"));
    // The cancel must be handled before Live reads again, or the tempo could still go out once the
    // rename is through. sync() pings the server itself, not Live, so it returns even while Live
    // is stuck.
    sync("cancelled");

    // Live reads again: the rename comes whole and is answered, the tempo
    // never comes, and a call after them is answered on the same stream.
    live_.resume_reading();
    auto results = results_of(mcp(), {"big"}, 60.0);
    EXPECT_FALSE(results["big"]["isError"].get<bool>()) << server_->stderr_text();
    std::vector<json> others;
    EXPECT_FALSE(mcp().call("after", "ping", json::object(), &others)["isError"].get<bool>());
    EXPECT_TRUE(others.empty()) << others.front().dump();  // the cancelled call answers nothing
    EXPECT_EQ(live_.count("set_tempo"), 0);
    EXPECT_EQ(live_.session()["tempo"], tempo);
    // Still the first connection: dropping a call of which nothing was written does not cost the
    // stream.
    EXPECT_EQ(live_.connections_accepted(), 1);
}

TEST_F(ServeAgainstAStuckLive, ACancelledCallWithHalfItsFrameOutClosesTheStreamAndTheCallsBehindItGoOn) {
    start();
    stop_reading();
    send_big_rename("big");
    mcp().send(tool_request("ping", "ping", json::object()));
    sync("queued");  // the ping waits behind the half-written rename
    // Part of this frame is already on the stream, and it can be neither taken back nor left
    // unfinished in front of the next one, so the stream has to be given up.
    mcp().send(cancel("big"));
    auto results = results_of(mcp(), {"ping"}, 60.0);
    EXPECT_FALSE(results["ping"]["isError"].get<bool>()) << result_text(results["ping"]);
    // Sent once, on a new stream, while the torn rename never reached Live.
    EXPECT_EQ(streams_of("ping"), (std::vector<int>{1, 2}));
    EXPECT_EQ(live_.count("set_track_name"), 0);
    EXPECT_NE(server_->stderr_text().find("WARNING stream closed: a cancelled request was only partly written"),
              std::string::npos)
        << server_->stderr_text();
}

TEST(ServeAgainstADownLive, CallsWaitingOnOneConnectSequenceShareItsFailure) {
    const auto port = testing::unused_port();
    auto server = start_server(port);
    auto& mcp = server->mcp();
    mcp.initialize();
    std::set<json> ids;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 10; ++n) {
        // Odd ids play and even ids ping, so the shared failure is shown for two different
        // commands.
        mcp.send(tool_request(n, n % 2 ? "start_playback" : "ping", json::object()));
        ids.insert(n);
    }
    auto results = results_of(mcp, ids, 60.0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(results.size(), ids.size());
    // One sequence takes about 3.8 s; ten run one after another would take
    // about 38 s.
    EXPECT_LT(elapsed, 15.0);
    const std::string first = result_text(results[0]);
    EXPECT_EQ(first.rfind("[NOT_CONNECTED] cannot reach Ableton on 127.0.0.1:" + std::to_string(port) + " (", 0), 0u)
        << first;
    // The whole text must match, including the reason in parentheses, which the prefix check above
    // leaves open.
    for (const auto& [id, result] : results) EXPECT_EQ(result_text(result), first) << id.dump();

    // A call after the failed sequence starts a new one.
    FakeLiveProcess live(std::vector<std::string>{"--port", std::to_string(port)});
    EXPECT_FALSE(mcp.call("after", "ping")["isError"].get<bool>());
}

// Servers on a spec of our own, without Live.
class ServeSpecTest : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(const json& spec, std::map<std::string, std::string> env = {}) {
        write_file(dir_ / "commands.json", spec.dump());
        // Set after the caller's values, so the spec written here replaces one passed in `env`.
        env["KESTRELUNE_SPEC"] = (dir_ / "commands.json").string();
        return start_server(testing_port(), env);
    }
    static int testing_port() { return 1; }  // nothing listens there; no call here reaches Live

    TempDir dir_;
};

TEST_F(ServeSpecTest, AnUnexpectedFailureIsInternalWithOneLoggedStack) {
    // The extra braces make "commands" a list holding one object. The null timeout does not stop
    // the server from starting; it fails only when the tool is called.
    auto server = start(json{{"commands", {{{"name", "broken"}, {"description", "d"}, {"timeout", nullptr}}}}});
    server->mcp().initialize();
    json r = server->mcp().call(1, "broken");
    EXPECT_TRUE(r["isError"].get<bool>());
    EXPECT_EQ(result_text(r).rfind("[INTERNAL] InvalidArgumentError: ", 0), 0u) << result_text(r);
    server->mcp().close_input();
    // The log is read after the process has ended, so that the count below covers everything it
    // wrote.
    EXPECT_EQ(server->wait(), 0);
    std::string err = server->stderr_text();
    // The line break in the search text means nothing may follow "failed" on that line.
    EXPECT_EQ(count_of(err, " kestrelune ERROR tool broken failed\n"), 1) << err;
    EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
}

TEST_F(ServeSpecTest, ListingFollowsTheFlagsAndKeepsRepeatedNames) {
    // Flags go by truthiness: 1 and "yes" switch a suffix on, 0 does not, and a null flag does no
    // harm.
    auto server = start(json{{"commands",
                              {{{"name", "both"}, {"description", "B."}, {"destructive", 1}, {"job", "yes"}},
                               {{"name", "twice"}, {"description", "first"}, {"mutating", nullptr}},
                               {{"name", "twice"}, {"description", "second"}, {"destructive", 0}}}}});
    json tools = server->mcp().request(1, "tools/list")["result"]["tools"];
    ASSERT_GE(tools.size(), 3u);
    EXPECT_EQ(tools[0]["description"], std::string("B.") + DESTRUCTIVE_SUFFIX + JOB_SUFFIX);
    // An entry without params is listed with an empty object schema.
    EXPECT_EQ(tools[0]["inputSchema"], (json{{"type", "object"}, {"properties", json::object()}}));
    EXPECT_EQ(tools[1]["description"], "first");
    EXPECT_EQ(tools[2]["description"], "second");
}

TEST_F(ServeSpecTest, ABrokenEntryFailsTheListingAsAJsonRpcError) {
    // The description is a number. The server still starts with it, and the fault appears only
    // when the tools are listed.
    auto server = start(json{{"commands", {{{"name", "x"}, {"description", 5}}}}});
    json r = server->mcp().request(1, "tools/list");
    // Unlike a failed tool call, a failed listing is a JSON-RPC error, here with code 0, and the
    // ping after it must still be answered.
    EXPECT_EQ(r["error"]["code"], 0) << r.dump();
    EXPECT_TRUE(server->mcp().request(2, "ping").contains("result"));
}

struct StartFailure {
    // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
    const char* name;
    json spec;
    std::map<std::string, std::string> env;
    std::string message;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of StartFailure.
// Failures then show the case's name instead of the contents of the struct.
void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

// Takes start() and the temporary spec from ServeSpecTest; the second base supplies GetParam().
class ServeStartFailureTest : public ServeSpecTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ServeStartFailureTest, EndsBeforeReadingAnythingWithStatusOne) {
    const auto& f = GetParam();
    auto server = start(f.spec, f.env);
    // Nothing is sent to the server, not even initialize, so it must give up by itself.
    EXPECT_EQ(server->wait(30.0), 1);
    EXPECT_FALSE(server->mcp().read_line(1.0));  // nothing on standard output
    std::string err = server->stderr_text();
    // The fixed German headline, "unexpected error", is common to the cases; f.message is the part
    // that tells them apart.
    EXPECT_NE(err.find("Unerwarteter Fehler ("), std::string::npos) << err;
    EXPECT_NE(err.find(f.message), std::string::npos) << err;
}

// The first three cases break the spec: a name already taken by a local tool, an entry without a
// name, and a list where an object is expected. The last two have a valid, empty command list and
// a bad environment value; "debug" is refused because level names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeStartFailureTest,
    ::testing::Values(
        StartFailure{"collision",
                     json{{"commands", {{{"name", "connection_status"}, {"description", "d"}}}}},
                     {},
                     "tool name collision between spec and local tools: {'connection_status'}"},
        StartFailure{"nameless", json{{"commands", {{{"description", "d"}}}}}, {}, "no name"},
        StartFailure{"no_commands", json::array(), {}, "commands"},
        StartFailure{"bad_port", json{{"commands", json::array()}}, {{"KESTRELUNE_PORT", "nine"}}, "KESTRELUNE_PORT"},
        StartFailure{"lower_case_level", json{{"commands", json::array()}}, {{"KESTRELUNE_LOG", "debug"}}, "debug"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServeFromAFile, AnswersEveryLineAndExitsZeroAtItsEnd) {
    TempDir dir;
    // The second line has no line break at its end, so the test also covers a last line closed
    // only by the end of the file.
    write_file(dir / "in.jsonl", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                 "\n"
                                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})");
    ProcessOptions opts;
    opts.timeout_seconds = 60;
    opts.env = {{"KESTRELUNE_PORT", "1"}};
    // The shell is there only to redirect the input. $0 is the binary and $1 the file, and exec
    // replaces the shell, so the exit status is the server's own.
    auto r = run_process({"/bin/sh", "-c", "exec \"$0\" serve < \"$1\"", KESTRELUNE_BINARY, (dir / "in.jsonl").string()},
                         opts);
    EXPECT_TRUE(r.ok()) << r.err;
    // Compares whole output bytes: compact JSON, one reply a line, in request order, and nothing
    // else. Both requests are answered although no initialize came first.
    EXPECT_EQ(r.out,
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"[UNKNOWN_COMMAND] no tool "
              "named 'nope'\"}],\"isError\":true}}\n");

    // Input that ends at once is a normal end: status zero and no output.
    auto empty = run_process({KESTRELUNE_BINARY, "serve"}, opts);  // standard input is /dev/null
    EXPECT_TRUE(empty.ok()) << empty.err;
    EXPECT_EQ(empty.out, "");
}

TEST(ServeWithoutSpec, EndsWithTheLoadersMessage) {
    TempDir dir;
    // Built directly, because start_server() would add a port and this failure needs none.
    ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_SPEC", (dir / "missing.json").string()}},
                        kUnsetEnv);
    EXPECT_EQ(server.wait(30.0), 1);
    EXPECT_NE(server.stderr_text().find("missing.json"), std::string::npos) << server.stderr_text();
}

}  // namespace
}  // namespace kestrelune
