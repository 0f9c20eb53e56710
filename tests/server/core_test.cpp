// The server core in-process: dispatch, time-outs, retries, jobs and result
// texts, against the simulated Live, through the MCP layer on pipes.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "main.hpp"
#include "spec_loader.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"

namespace kestrelune {
namespace {

using namespace std::chrono_literals;
using testing::CommandScript;
using testing::FakeLive;
using testing::JobScript;
using testing::McpPipe;
using testing::result_text;

// The keys of extra are written after the defaults, so a key of the same name replaces one. For
// example, entry("ping", {{"timeout", 0}}) yields name, description "d" and timeout 0.
json entry(const std::string& name, json extra = json::object()) {
    json e = {{"name", name}, {"description", "d"}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

// Wraps a plain function as a coroutine tool. The coroutine reads body out of the lambda object,
// so the tool must outlive a running call; an exception from body passes to whoever awaits the
// handler.
LocalTool stand_in(const std::string& name, std::function<json(const json&)> body) {
    return LocalTool{name, "stand-in " + name, json{{"type", "object"}, {"properties", json::object()}},
                     [body](json args) -> asio::awaitable<json> { co_return body(args); }};
}

// Runs a real ServerCore on a loop thread while the test thread plays the client over pipes. The
// two sides meet through the pipes and done_, and core_ is destroyed only after the loop thread
// has been joined.
class CoreTest : public ::testing::Test {
protected:
    // Call this once per test: assigning to loop_ while it still runs a thread would end the
    // process. Port 0 selects the simulated Live's port, and an empty factory becomes one that
    // offers no local tools.
    void start(json commands, LocalToolFactory tools = {}, int port = 0) {
        if (!tools) tools = [](kestreluneConnection&) { return LocalToolTable{}; };
        core_ = std::make_unique<ServerCore>(io_.get_executor(), json{{"commands", std::move(commands)}},
                                             "127.0.0.1", port ? port : live_.port(), tools);
        auto pair = McpPipe::make();
        client_ = std::move(pair.client);
        in_ = pair.server_in;
        out_ = pair.server_out;
        // Serving is queued before the loop thread starts, so io_.run() finds work and does not
        // return at once.
        asio::co_spawn(io_, core_->mcp().run(in_, out_), [this](std::exception_ptr) {
            done_ = true;  // before the close that the client sees as the end
            ::close(out_);
            // This end is closed on the loop thread, which is why TearDown closes only in_.
            out_ = -1;
        });
        loop_ = std::thread([this] { io_.run(); });
    }

    // Ending the client's input lets serving finish by itself. The order matters: wait, stop the
    // loop, join, and only then destroy the core, so no handler can still be using it.
    void TearDown() override {
        // A test that never got as far as creating the client has no thread to join and no
        // descriptor to close.
        if (!client_) return;
        client_->close_input();
        // Waits at most 3000 times 10 ms, about 30 seconds. After that the loop is stopped anyway,
        // so a server that does not finish cannot hold up the test here.
        for (int i = 0; i < 3000 && !done_; ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        loop_.join();
        core_.reset();
        ::close(in_);
    }

    // Returns the result member, so a reply without one, such as a protocol error, throws from
    // at(). Messages that arrive before the reply are collected in others, and a null meta leaves
    // _meta out of the request.
    json call(const std::string& tool, json args = json::object(), std::vector<json>* others = nullptr,
              json meta = nullptr) {
        json params = {{"name", tool}, {"arguments", std::move(args)}};
        if (!meta.is_null()) params["_meta"] = meta;
        json reply = client_->request(++id_, "tools/call", params, others);
        return reply.at("result");
    }

    // Members are destroyed in reverse order, so the simulated Live and the io_context outlive the
    // core that uses them.
    FakeLive live_;
    asio::io_context io_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<McpPipe> client_;
    int in_ = -1, out_ = -1;
    int id_ = 0;
    std::thread loop_;
    std::atomic<bool> done_{false};
};

TEST_F(CoreTest, ResultTextsOfLocalTools) {
    start(json::array(), [](kestreluneConnection&) {
        return LocalToolTable{
            stand_in("text", [](const json&) { return json("plain \"text\"\n"); }),
            stand_in("object", [](const json&) { return json{{"b", 1}, {"a", {1, 2.5}}, {"u", "é"}, {"e", json::object()}}; }),
            stand_in("nothing", [](const json&) { return json(nullptr); }),
        };
    });
    EXPECT_EQ(result_text(call("text")), "plain \"text\"\n");
    // Objects are indented by two spaces, keys stay in insertion order (b before a), and é is not
    // escaped. Strings, by contrast, pass through without quotes, as the check above shows.
    EXPECT_EQ(result_text(call("object")), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"u\": \"é\",\n  \"e\": {}\n}");
    EXPECT_EQ(result_text(call("nothing")), "null");
}

TEST_F(CoreTest, FailuresOfLocalTools) {
    start(json::array(), [](kestreluneConnection&) {
        return LocalToolTable{
            stand_in("audio", [](const json&) -> json { throw AudioError("cannot decode"); }),
            stand_in("wire", [](const json&) -> json { throw WireError("NO_CLIP", "slot is empty", "create one"); }),
        };
    });
    configure_logging(LogLevel::INFO);
    ::testing::internal::CaptureStderr();
    json audio = call("audio");
    json wire = call("wire");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(audio["isError"].get<bool>());
    // An exception without a wire code is reported as INTERNAL with its type name, while a
    // WireError supplies its own code and has its hint appended after a dash.
    EXPECT_EQ(result_text(audio), "[INTERNAL] AudioError: cannot decode");
    EXPECT_EQ(result_text(wire), "[NO_CLIP] slot is empty — create one");
    EXPECT_NE(err.find(" kestrelune ERROR tool audio failed\n"), std::string::npos) << err;
    // A WireError is an expected outcome for the caller, so it must not appear in the log as a
    // failed tool.
    EXPECT_EQ(err.find("tool wire failed"), std::string::npos) << err;
}

TEST_F(CoreTest, ArgumentsReachTheWireUnchangedAndEmptyWhenAbsent) {
    start(json::array({entry("get_playback_state", {{"mutating", false}}),
                       entry("set_tempo", {{"params", {{"type", "object"}, {"properties", {{"tempo", {{"type", "number"}, {"default", 120}}}}}}}})}));
    EXPECT_FALSE(call("get_playback_state")["isError"].get<bool>());
    EXPECT_EQ(live_.params_of("get_playback_state").back(), json::object());
    call("set_tempo", json{{"tempo", 99}, {"undeclared", "kept"}});
    // The declared properties do not act as a filter: a key missing from the schema still reaches
    // Live.
    EXPECT_EQ(live_.params_of("set_tempo").back(), (json{{"tempo", 99}, {"undeclared", "kept"}}));
}

TEST_F(CoreTest, ATimeoutOfZeroIsKeptAndATextTimeoutIsRead) {
    // The answer takes 0.3 seconds, so the call fails only if the zero is honoured. Were zero
    // taken as "not set", any default above 0.3 seconds would let it succeed.
    live_.script("get_playback_state", CommandScript{.delay = 0.3});
    start(json::array({entry("get_playback_state", {{"timeout", 0}}), entry("ping", {{"timeout", " 2.5 "}})}));
    EXPECT_EQ(result_text(call("get_playback_state")).rfind("[TIMEOUT] no response for 'get_playback_state' within 0s", 0),
              0u);
    EXPECT_FALSE(call("ping")["isError"].get<bool>());
}

TEST_F(CoreTest, OnlyCommandsMarkedNotMutatingAreSentAgainAfterALoss) {
    live_.script("get_playback_state", CommandScript{.close_connection = true, .times = 1});
    live_.script("start_playback", CommandScript{.close_connection = true, .times = 1});
    // A null mutating counts as not mutating, whereas an entry without the key counts as mutating.
    // The first command may therefore be repeated after a lost connection and the second may not.
    start(json::array({entry("get_playback_state", {{"mutating", nullptr}}), entry("start_playback")}));
    EXPECT_FALSE(call("get_playback_state")["isError"].get<bool>());
    // One arrival is the request whose connection was closed, the other is the repeat; times = 1
    // lets that repeat be answered.
    EXPECT_EQ(live_.count("get_playback_state"), 2);
    json lost = call("start_playback");
    EXPECT_EQ(result_text(lost).rfind("[NOT_CONNECTED]", 0), 0u) << result_text(lost);
    EXPECT_EQ(live_.count("start_playback"), 1);
}

TEST_F(CoreTest, JobProgressCarriesTheTokenAndTotalOne) {
    live_.script_job("sweep_parameter", JobScript{.steps = 3, .step_interval = 0.02});
    start(json::array({entry("sweep_parameter", {{"job", true}})}));
    std::vector<json> seen;
    const json sweep = {{"track", 0}, {"device", 0}, {"parameter", 0}, {"end_value", 1.0}};
    json r = call("sweep_parameter", sweep, &seen, json{{"progressToken", 7}});
    EXPECT_FALSE(r["isError"].get<bool>()) << r.dump();
    ASSERT_FALSE(seen.empty());
    for (const auto& n : seen) {
        EXPECT_EQ(n["method"], "notifications/progress");
        EXPECT_EQ(n["params"]["progressToken"], 7);
        EXPECT_EQ(n["params"]["total"], 1.0);
        EXPECT_TRUE(n["params"]["progress"].is_number());
        if (n["params"].contains("message")) {
            EXPECT_NE(n["params"]["message"], "");
        }
    }
    // Without meta there is no progress token, so the same job must run without sending any
    // notification.
    seen.clear();
    EXPECT_FALSE(call("sweep_parameter", sweep, &seen)["isError"].get<bool>());
    EXPECT_TRUE(seen.empty());
}

TEST_F(CoreTest, AProgressThatCannotBeSentIsLoggedAtDebugLevelAndTheJobGoesOn) {
    live_.script_job("sweep_parameter", JobScript{.steps = 2, .step_interval = 0.05, .push_events = false});
    // The null progress is what cannot be sent on. It is given once only, so later polls get the
    // simulated job's own state and the job can finish.
    live_.script("job_status", CommandScript{.data = json{{"state", "running"}, {"progress", nullptr}, {"message", ""}},
                                             .times = 1});
    start(json::array({entry("sweep_parameter", {{"job", true}})}));
    configure_logging(LogLevel::DEBUG);
    ::testing::internal::CaptureStderr();
    std::vector<json> seen;
    json r = call("sweep_parameter", json{{"track", 0}, {"device", 0}, {"parameter", 0}, {"end_value", 1.0}}, &seen,
                  json{{"progressToken", "p"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    // The log level is shared by the whole process, so it is put back for the tests that follow.
    configure_logging(LogLevel::WARNING);
    EXPECT_FALSE(r["isError"].get<bool>()) << r.dump();
    EXPECT_NE(err.find(" kestrelune DEBUG progress notification failed\n"), std::string::npos) << err;
    for (const auto& n : seen) EXPECT_FALSE(n["params"].contains("message") && n["params"]["message"] == "");
}

TEST_F(CoreTest, SweepOverallLimitComesFromItsDuration) {
    // The job still reports running after its last step, so only the overall limit can end the
    // call.
    live_.script_job("sweep_parameter", JobScript{.steps = 1000, .step_interval = 0.05, .final_state = "running"});
    start(json::array({entry("sweep_parameter", {{"job", 1}, {"timeout", 900}})}));
    // -29 + 30 seconds: one second instead of the 900 of the entry.
    json r = call("sweep_parameter", json{{"track", 0}, {"device", 0}, {"parameter", 0}, {"end_value", 1.0},
                                          {"duration_seconds", -29}});
    EXPECT_NE(result_text(r).find(") exceeded 1s"), std::string::npos) << result_text(r);
    // A null duration cannot be used to work out the limit, and the call reports an internal error
    // instead of falling back to a default.
    json bad = call("sweep_parameter", json{{"duration_seconds", nullptr}});
    EXPECT_EQ(result_text(bad).rfind("[INTERNAL] ", 0), 0u) << result_text(bad);
}

class ConnectionStatusTest : public CoreTest {
protected:
    void SetUp() override {}
    json status() {
        json r = call("connection_status");
        EXPECT_FALSE(r["isError"].get<bool>()) << r.dump();
        return json::parse(result_text(r));
    }
};

TEST_F(ConnectionStatusTest, ReportsHelloAndThePingFieldsInOrder) {
    live_.script("ping", CommandScript{.data = json{{"live_version", "12.1"}, {"hello", "replaced"}, {"tracks", 4}}});
    start(json::array(), build_local_tools);
    json s = status();
    // The reply starts with connected and hello, and the ping fields are then merged over it. A
    // ping field called hello replaces the value but keeps its second place.
    EXPECT_EQ(s, (json{{"connected", true}, {"hello", "replaced"}, {"live_version", "12.1"}, {"tracks", 4}}));
    live_.clear_script("ping");
    json again = status();
    EXPECT_EQ(again["hello"]["boot_id"], "boot-1") << again.dump();
    EXPECT_EQ(again.begin().key(), "connected");
}

TEST_F(ConnectionStatusTest, AFailedCheckIsAReportNotAnError) {
    live_.script("ping", CommandScript{.data = json{{"connected", false}}});
    start(json::array(), build_local_tools);
    EXPECT_EQ(status()["connected"], false);
    live_.script("ping", CommandScript{.error = json{{"code", "BUSY"}, {"message", "modal dialog"}, {"hint", "close it"}}});
    EXPECT_EQ(status(), (json{{"connected", false}, {"error", "[BUSY] modal dialog — close it"}}));
    // Failed pings are turned into a report, but a reply that is not an object has no fields to
    // merge and becomes a tool error.
    live_.script("ping", CommandScript{.data = json::array({1})});
    json r = call("connection_status");
    EXPECT_EQ(result_text(r).rfind("[INTERNAL] JsonError: ping reply is not an object", 0), 0u) << result_text(r);
}

TEST_F(ConnectionStatusTest, NothingListeningGivesNotConnected) {
    start(json::array(), build_local_tools, testing::unused_port());
    json s = status();
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["error"].get<std::string>().rfind("[NOT_CONNECTED]", 0), 0u) << s.dump();
    EXPECT_FALSE(s.contains("code"));
}

TEST(CoreStart, RefusesANameCollisionAndEntriesWithoutNames) {
    asio::io_context io;
    // The local tool shares its name with the first spec entry. The constructor itself must throw,
    // since the io_context is never run here.
    auto tools = [](kestreluneConnection&) { return LocalToolTable{stand_in("wait_for", [](const json&) { return json(); })}; };
    try {
        ServerCore core(io.get_executor(), json{{"commands", {entry("wait_for"), entry("x")}}}, "127.0.0.1", 1, tools);
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tool name collision between spec and local tools: {'wait_for'}");
    }
    // The four bad specs are an entry without a name, a name that is an array, commands given as
    // text, and a top level that is an array.
    for (const json& bad : {json{{"commands", {json{{"description", "d"}}}}}, json{{"commands", {json{{"name", {1}}}}}},
                            json{{"commands", "x"}}, json::array()})
        EXPECT_ANY_THROW(ServerCore(io.get_executor(), bad, "127.0.0.1", 1, tools)) << bad.dump();
}

TEST(CoreListing, RepeatedNamesAreAllListedAndTheLastOneDispatched) {
    asio::io_context io;
    json spec = {{"commands",
                  {entry("twice", {{"params", {{"type", "object"}, {"properties", json::object()}}}}),
                   entry("twice", {{"destructive", true}})}}};
    ServerCore core(io.get_executor(), spec, "127.0.0.1", 1, build_local_tools);
    auto tools = core.list_tools();
    ASSERT_GE(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "twice");
    EXPECT_EQ(tools[1].description, std::string("d") + DESTRUCTIVE_SUFFIX);
    // The second entry declares no params, so it is listed with an empty object schema. Spec
    // entries come first in their own order, followed by the local tools.
    EXPECT_EQ(tools[1].input_schema, (json{{"type", "object"}, {"properties", json::object()}}));
    EXPECT_EQ(tools[2].name, "connection_status");
}

TEST(ShippedSpec, EveryCommandIsAnsweredByTheSimulatedLiveAndNoneIsALocalTool) {
    json spec = load_spec_file(std::string(KESTRELUNE_SOURCE_DIR) + "/spec/commands.json");
    auto known = FakeLive::known_commands();
    asio::io_context io;
    // The connection is needed only to build the local tool table; the loop never runs, so nothing
    // is sent to port 1.
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", 1);
    LocalToolTable local = build_local_tools(conn);
    for (const auto& e : spec["commands"]) {
        std::string name = e["name"];
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
        EXPECT_EQ(find_local_tool(local, name), nullptr) << name;
    }
}

}  // namespace
}  // namespace kestrelune
