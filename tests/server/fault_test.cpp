// Faults and load of the simulated Live, seen through the MCP layer: the
// server core runs in-process on its own loop thread and is driven over
// pipes, so its insides (pending wire requests, requests being served, open
// descriptors) can be checked once serving has ended.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.hpp"
#include "local_tools.hpp"
#include "main.hpp"
#include "protocol.hpp"
#include "spec_loader.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

using namespace std::chrono_literals;
using testing::CommandScript;
using testing::FakeLive;
using testing::eventually;
using testing::McpPipe;

const std::string LOST =
    "[NOT_CONNECTED] connection to Ableton lost \u2014 Ableton may have been closed or the set reloaded";
const std::string TIMEOUT_HINT =
    " \u2014 Live may be busy (loading, rendering, modal dialog). The command may still complete \u2014 verify state "
    "with get_session_snapshot before retrying a mutating command.";

std::string timeout_text(const std::string& cmd, int seconds) {
    return "[TIMEOUT] no response for '" + cmd + "' within " + std::to_string(seconds) + "s" + TIMEOUT_HINT;
}

bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// Open descriptors of this process (the listing's own included). macOS's
// /dev/fd lists every one of them, as /proc/self/fd does on Linux.
int open_descriptors() {
#ifdef __linux__
    const char* listing = "/proc/self/fd";
#else
    const char* listing = "/dev/fd";
#endif
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(listing)) ++n;
    return n;
}

int count_of(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

// Captures standard error (the log) from construction on; a test that
// stops early still ends the capture, so later output stays visible.
class LogCapture {
public:
    explicit LogCapture(LogLevel level) {
        configure_logging(level);
        ::testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken_) ::testing::internal::GetCapturedStderr();
    }
    std::string take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

// A handler of the simulated Live that answers with what it was asked, so
// every answer shows which request it belongs to.
std::function<json(const json&)> echo(const std::string& cmd) {
    return [cmd](const json& params) { return json{{"cmd", cmd}, {"echo", params}}; };
}

class FaultTest : public ::testing::Test {
protected:
    // Serves the shipped command spec (with some `timeout`s replaced) and
    // the real local tools, against the simulated Live.
    void start(const std::map<std::string, double>& timeouts = {}) {
        json spec = load_spec_file(std::string(KESTRELUNE_SOURCE_DIR) + "/spec/commands.json");
        for (auto& entry : spec["commands"]) {
            if (auto t = timeouts.find(entry["name"].get<std::string>()); t != timeouts.end())
                entry["timeout"] = t->second;
        }
        core_ = std::make_unique<ServerCore>(io_.get_executor(), spec, "127.0.0.1", live_.port(), build_local_tools);
        if (one_socket_) {
            // Both directions over one socket, as some clients connect a
            // server: its input and output share one open file.
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            for (int fd : sv) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            client_ = std::make_unique<McpPipe>(::dup(sv[0]), sv[0]);
            in_ = sv[1];
            out_ = ::dup(sv[1]);
        } else {
            auto pair = McpPipe::make();
            client_ = std::move(pair.client);
            in_ = pair.server_in;
            out_ = pair.server_out;
        }
        asio::co_spawn(io_, core_->mcp().run(in_, out_), [this](std::exception_ptr) { served_ = true; });
        loop_ = std::thread([this] { io_.run(); });
        client_->initialize();
    }

    // Ends the client's input and waits until serving has ended and the
    // loop has stopped; afterwards the core may be read from this thread.
    void stop_serving() {
        if (!loop_.joinable()) return;
        client_->close_input();
        EXPECT_TRUE(eventually([&] { return served_.load(); }, 60.0)) << "serving did not end";
        io_.stop();
        loop_.join();
    }

    void TearDown() override {
        stop_serving();
        configure_logging(LogLevel::WARNING);
        core_.reset();
        for (int fd : {in_, out_})
            if (fd >= 0) ::close(fd);
    }

    json call(const std::string& tool, json args = json::object()) {
        return client_->call(++id_, tool, std::move(args), nullptr, 120.0);
    }
    static std::string text(const json& result) { return result.at("content").at(0).at("text").get<std::string>(); }
    static json data(const json& result) {
        EXPECT_FALSE(result.value("isError", true)) << result.dump();
        return json::parse(text(result));
    }
    // The `hello` of the connection, as the connection_status tool reports it.
    json hello() { return data(call("connection_status")).value("hello", json()); }

    // Sends requests without waiting, then reads until all of them have
    // their answers; fails the test on a second answer to one id.
    std::map<json, json> answers_of(const std::vector<json>& requests, double timeout = 120.0) {
        std::map<json, json> answers;
        std::set<json> expected;
        for (const auto& r : requests) expected.insert(r["id"]);
        std::string lines;
        for (const auto& r : requests) lines += (lines.empty() ? "" : "\n") + r.dump();
        // Written at once, from a thread of its own: the server answers
        // before it has read everything, and both pipes must keep moving.
        std::thread writer([this, &lines] { client_->send_line(lines); });
        struct Joiner {
            std::thread& t;
            ~Joiner() { t.join(); }
        } join_writer{writer};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (answers.size() < expected.size()) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            auto line = left > 0 ? client_->read_line(left) : std::nullopt;
            if (!line) break;
            std::optional<json> message;
            try {
                message = json::parse(*line);
            } catch (const std::exception&) {
                ADD_FAILURE() << "a broken line of " << line->size() << " bytes: " << line->substr(0, 100);
                continue;
            }
            if (message->contains("method")) continue;  // a notification
            const json id = message->value("id", json());
            EXPECT_TRUE(expected.count(id)) << "answer to an id never sent: " << message->dump();
            EXPECT_FALSE(answers.count(id)) << "second answer to " << id.dump() << ": " << message->dump();
            answers[id] = *message;
        }
        EXPECT_EQ(answers.size(), expected.size()) << "requests left without an answer";
        return answers;
    }

    static json request(const json& id, const std::string& tool, json args) {
        return json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", json{{"name", tool}, {"arguments", std::move(args)}}}};
    }

    FakeLive live_;
    asio::io_context io_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<McpPipe> client_;
    int in_ = -1, out_ = -1;
    bool one_socket_ = false;
    int id_ = 0;
    std::thread loop_;
    std::atomic<bool> served_{false};
};

// ------------------------------------------------------------ peer closes mid-call

struct CloseCase {
    const char* name;
    const char* tool;  // a read-only command is sent once more after a loss
    int closes;        // arrivals answered by closing the stream
    bool answered;
    int arrivals;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class PeerClosesMidCall : public FaultTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PeerClosesMidCall, TheCallGetsTheLossAndTheNextCallReconnects) {
    const auto& c = GetParam();
    live_.script(c.tool, CommandScript{.close_connection = true, .times = c.closes});
    start();
    json r = call(c.tool);
    if (c.answered) {
        EXPECT_FALSE(r["isError"].get<bool>()) << text(r);
    } else {
        EXPECT_TRUE(r["isError"].get<bool>());
        EXPECT_EQ(text(r), LOST);
    }
    EXPECT_EQ(live_.count(c.tool), c.arrivals);
    // The loss left no trace: the next call opens a new stream and is answered.
    json next = call(c.tool);
    EXPECT_FALSE(next["isError"].get<bool>()) << text(next);
    EXPECT_EQ(live_.count(c.tool), c.arrivals + 1);
    EXPECT_EQ(live_.connections_accepted(), c.closes + 1);
    stop_serving();
    EXPECT_EQ(core_->connection().pending_count(), 0u);
    EXPECT_EQ(core_->mcp().in_flight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerClosesMidCall,
                         ::testing::Values(CloseCase{"mutating_is_not_sent_again", "start_playback", 1, false, 1},
                                           CloseCase{"read_is_sent_again_and_answered", "get_playback_state", 1, true, 2},
                                           CloseCase{"read_lost_twice_reports_the_loss", "get_playback_state", 2, false,
                                                     2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ late answers

TEST_F(FaultTest, AnAnswerAfterTheTimeOutIsDroppedAndTheNextRequestGetsItsOwn) {
    // The same command with the same parameters twice: the first answer
    // comes after the time-out, while the second request waits.
    int arrival = 0;
    live_.script_each("get_notes", [arrival](const json&) mutable -> std::optional<CommandScript> {
        ++arrival;
        return CommandScript{.delay = arrival == 1 ? 4.0 : 2.0, .data = json{{"arrival", arrival}}};
    });
    start({{"get_notes", 3}});
    const json args = {{"track", 1}, {"scene", 0}};
    LogCapture log(LogLevel::DEBUG);
    json first = call("get_notes", args);
    json second = call("get_notes", args);
    EXPECT_TRUE(eventually([&] { return live_.count("get_notes") == 2; }));
    std::this_thread::sleep_for(100ms);  // let a stray answer arrive, if any
    stop_serving();
    const std::string logged = log.take();

    EXPECT_EQ(text(first), timeout_text("get_notes", 3));
    EXPECT_EQ(data(second), (json{{"arrival", 2}}));
    auto arrivals = live_.arrivals();
    std::vector<json> ids;
    for (const auto& a : arrivals)
        if (a.cmd == "get_notes") ids.push_back(a.id);
    ASSERT_EQ(ids.size(), 2u);  // a time-out is never sent again, read-only or not
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(logged.find("late/unknown response for id " + ids[0].dump() + " ignored"), std::string::npos)
        << logged;
    EXPECT_EQ(core_->connection().pending_count(), 0u);
    EXPECT_EQ(live_.connections_accepted(), 1);
}

// ------------------------------------------------------------ Live restarts

TEST_F(FaultTest, LiveRestartingBetweenAndDuringCalls) {
    start();
    LogCapture log(LogLevel::INFO);
    EXPECT_EQ(hello()["boot_id"], "boot-1");

    live_.restart("boot-2");  // between calls
    EXPECT_EQ(hello()["boot_id"], "boot-2");

    // During calls: a read-only and a mutating call wait when Live restarts.
    live_.script("get_notes", CommandScript{.delay = 30.0, .times = 1});
    live_.script("set_track_name", CommandScript{.never_answer = true, .times = 1});
    client_->send(request("read", "get_notes", json{{"track", 1}, {"scene", 0}}));
    client_->send(request("write", "set_track_name", json{{"track", 0}, {"name", "Kick"}}));
    ASSERT_TRUE(live_.wait_for_count("get_notes", 1, 30.0));
    ASSERT_TRUE(live_.wait_for_count("set_track_name", 1, 30.0));
    live_.restart("boot-3");
    std::map<json, json> answers;
    while (answers.size() < 2) {
        auto m = client_->read_message(60.0);
        ASSERT_TRUE(m) << "no answer after the restart";
        answers[(*m)["id"]] = (*m)["result"];
    }
    EXPECT_FALSE(answers["read"]["isError"].get<bool>()) << answers["read"].dump();
    EXPECT_EQ(data(answers["read"])["notes"].size(), 2u);
    EXPECT_EQ(text(answers["write"]), LOST);
    EXPECT_EQ(live_.count("set_track_name"), 1);
    std::vector<int> streams;
    for (const auto& a : live_.arrivals())
        if (a.cmd == "get_notes") streams.push_back(a.connection);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NE(streams[0], streams[1]);  // sent again on the new stream

    EXPECT_EQ(hello()["boot_id"], "boot-3");
    const std::string logged = log.take();
    EXPECT_EQ(count_of(logged, "Ableton was restarted (new boot_id)"), 2) << logged;
    stop_serving();
    EXPECT_EQ(core_->connection().pending_count(), 0u);
    EXPECT_EQ(core_->mcp().in_flight(), 0u);
}

TEST_F(FaultTest, AJobIsFollowedToItsEndAcrossARestartOfLive) {
    live_.script_job("sweep_parameter", testing::JobScript{.steps = 20, .step_interval = 0.1});
    start();
    const json sweep = {{"track", 0}, {"device", 0}, {"parameter", 0}, {"end_value", 1.0}};
    client_->send(json{{"jsonrpc", "2.0"},
                       {"id", "job"},
                       {"method", "tools/call"},
                       {"params", {{"name", "sweep_parameter"}, {"arguments", sweep}, {"_meta", {{"progressToken", 7}}}}}});
    auto first = client_->read_message(60.0);
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["method"], "notifications/progress") << first->dump();
    live_.restart("boot-2");  // the job's events stop coming on the old stream
    std::vector<json> after;
    json answer;
    while (!answer.contains("result")) {
        auto m = client_->read_message(60.0);
        ASSERT_TRUE(m) << "the job was not followed to its end";
        if (m->contains("method")) after.push_back(*m);
        answer = *m;
    }
    EXPECT_EQ(answer["id"], "job");
    EXPECT_EQ(data(answer["result"])["final_value"], 1.0);
    EXPECT_FALSE(after.empty());  // progress went on after the restart
    for (const auto& n : after) EXPECT_EQ(n["params"]["progressToken"], 7);
    EXPECT_EQ(live_.count("sweep_parameter"), 1);  // submitted once
    EXPECT_EQ(hello()["boot_id"], "boot-2");
    stop_serving();
    EXPECT_EQ(core_->connection().pending_count(), 0u);
    EXPECT_EQ(core_->mcp().in_flight(), 0u);
}

// ------------------------------------------------------------ bad bytes from Live

struct BadBytesCase {
    const char* name;
    std::string bytes;
    const char* logged;  // part of the reader's warning
};

void PrintTo(const BadBytesCase& c, std::ostream* os) { *os << c.name; }

class BadBytesFromLive : public FaultTest, public ::testing::WithParamInterface<BadBytesCase> {};

TEST_P(BadBytesFromLive, DropTheStreamAndServingGoesOn) {
    const auto& c = GetParam();
    start();
    EXPECT_FALSE(call("ping")["isError"].get<bool>());
    ASSERT_TRUE(eventually([&] { return live_.open_connections() == 1; }));
    const int descriptors = open_descriptors();  // with the one stream open
    LogCapture log(LogLevel::WARNING);

    // As the answer to a call in flight: the call gets the loss.
    live_.script("start_playback", CommandScript{.raw = c.bytes, .times = 1});
    EXPECT_EQ(text(call("start_playback")), LOST);
    EXPECT_FALSE(call("start_playback")["isError"].get<bool>());
    EXPECT_EQ(live_.count("start_playback"), 2);

    // Unasked, between calls: the stream is dropped, the next call reconnects.
    ASSERT_TRUE(eventually([&] { return live_.open_connections() == 1; }));
    const int accepted = live_.connections_accepted();
    live_.send_raw(c.bytes);
    ASSERT_TRUE(eventually([&] { return live_.open_connections() == 0; }));
    EXPECT_FALSE(call("ping")["isError"].get<bool>());
    EXPECT_EQ(live_.connections_accepted(), accepted + 1);

    const std::string logged = log.take();
    EXPECT_EQ(count_of(logged, "reader loop error: "), 2) << logged;
    EXPECT_EQ(count_of(logged, c.logged), 2) << logged;
    // Every dropped stream was closed on both ends.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; })) << open_descriptors();
    stop_serving();
    EXPECT_EQ(core_->connection().pending_count(), 0u);
    EXPECT_EQ(core_->mcp().in_flight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBytesFromLive,
    ::testing::Values(BadBytesCase{"one_byte_over_the_limit", std::string("\x02\x00\x00\x01", 4),
                                   "incoming frame too large: 33554433 bytes"},
                      BadBytesCase{"largest_prefix", std::string("\xff\xff\xff\xff", 4),
                                   "incoming frame too large: 4294967295 bytes"},
                      // Text where a prefix belongs reads as a huge length.
                      BadBytesCase{"garbage_text", "garbage, not a frame\r\n", "incoming frame too large: "},
                      BadBytesCase{"payload_not_json", std::string("\x00\x00\x00\x05{oops", 9), "reader loop error: "},
                      BadBytesCase{"payload_not_utf8", std::string("\x00\x00\x00\x03\"\xff\"", 7),
                                   "reader loop error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ load

// What the simulated Live does with one request, chosen by its number.
enum class Fate { Read, Write, SlowWrite, RemoteError, ReadError, TimeOut, CloseRead, CloseWrite };

struct LoadRequest {
    json id;
    Fate fate;
    std::string tool;
    json args;
};

Fate fate_of(int n) {
    switch (n % 20) {
        case 14: return Fate::SlowWrite;
        case 15: return Fate::RemoteError;
        case 16: return Fate::ReadError;
        case 17: return Fate::TimeOut;
        case 18: return Fate::CloseRead;
        case 19: return Fate::CloseWrite;
        default: return n % 20 < 8 ? Fate::Read : Fate::Write;
    }
}

LoadRequest load_request(int n) {
    // Integer and text ids alike.
    const json id = n % 3 == 0 ? json("req-" + std::to_string(n)) : json(n);
    const Fate fate = fate_of(n);
    switch (fate) {
        case Fate::Read: return {id, fate, "get_track_devices", json{{"track", n}}};
        case Fate::Write:
        case Fate::SlowWrite: return {id, fate, "set_track_name", json{{"track", n}, {"name", "w" + std::to_string(n)}}};
        case Fate::RemoteError:
            return {id, fate, "set_clip_name", json{{"track", n}, {"scene", 0}, {"name", "e" + std::to_string(n)}}};
        case Fate::ReadError: return {id, fate, "get_drum_pads", json{{"track", n}}};
        case Fate::TimeOut: return {id, fate, "get_notes", json{{"track", n}, {"scene", 0}}};
        case Fate::CloseRead: return {id, fate, "get_clip_details", json{{"track", n}, {"scene", 0}}};
        case Fate::CloseWrite: return {id, fate, "fire_clip", json{{"track", n}, {"scene", 0}}};
    }
    return {};
}

// Random small delays, so the answers come back in random order.
class Jitter {
public:
    explicit Jitter(unsigned seed) : rng_(seed) {}
    double operator()(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }

private:
    std::mt19937 rng_;
};

// Answers are spread over 1.5 seconds; the late answers of the requests
// that time out (after 1 second) arrive while many others still wait, and
// the stream is closed under what is left after 2 seconds.
// What Live answers in the load: the request echoed, and for some reads a
// large answer that spans many reads of the stream between small ones.
json load_answer(const std::string& cmd, const json& args) {
    json answer = {{"cmd", cmd}, {"echo", args}};
    if (cmd == "get_track_devices" && args["track"].get<int>() % 50 == 0)
        answer["padding"] = std::string(300000, static_cast<char>('a' + args["track"].get<int>() % 26));
    return answer;
}

void script_load(FakeLive& live) {
    for (const char* cmd : {"get_track_devices", "set_track_name", "get_clip_details", "get_notes"})
        live.set_handler(cmd, [cmd = std::string(cmd)](const json& params) { return load_answer(cmd, params); });
    live.script_each("get_track_devices", [j = Jitter(1)](const json&) mutable -> std::optional<CommandScript> {
        return CommandScript{.delay = j(0.0, 1.5)};
    });
    live.script_each("set_track_name", [j = Jitter(2)](const json& p) mutable -> std::optional<CommandScript> {
        const bool slow = fate_of(p["track"].get<int>()) == Fate::SlowWrite;
        return CommandScript{.delay = slow ? j(1.5, 3.0) : j(0.0, 1.5)};
    });
    live.script_each("set_clip_name", [j = Jitter(3)](const json& p) mutable -> std::optional<CommandScript> {
        const std::string name = p["name"];
        return CommandScript{.delay = j(0.0, 1.5),
                             .error = json{{"code", "NO_CLIP"}, {"message", "no clip for " + name}, {"hint", "create it"}}};
    });
    live.script_each("get_drum_pads", [j = Jitter(4)](const json& p) mutable -> std::optional<CommandScript> {
        return CommandScript{.delay = j(0.0, 1.5),
                             .error = json{{"code", "NOT_A_DRUM_RACK"}, {"message", "track " + p["track"].dump()}}};
    });
    // Half never answer, half answer well after the time-out (a loop slowed
    // by a sanitizer may otherwise read the answer before its timer fires).
    live.script_each("get_notes", [j = Jitter(5)](const json& p) mutable -> std::optional<CommandScript> {
        if (p["track"].get<int>() % 40 == 17) return CommandScript{.never_answer = true};
        return CommandScript{.delay = j(1.6, 1.9)};
    });
    // The stream is closed under everything still in flight; read-only
    // requests are answered when they come again.
    live.script_each("get_clip_details",
                     [j = Jitter(6), seen = std::set<int>()](const json& p) mutable -> std::optional<CommandScript> {
                         if (!seen.insert(p["track"].get<int>()).second) return CommandScript{.delay = j(0.0, 0.5)};
                         return CommandScript{.delay = j(2.0, 2.5), .close_connection = true};
                     });
    live.script_each("fire_clip", [j = Jitter(7)](const json&) mutable -> std::optional<CommandScript> {
        return CommandScript{.delay = j(2.0, 2.5), .close_connection = true};
    });
}

TEST_F(FaultTest, AThousandConcurrentCallsEachGetTheirOwnAnswerExactlyOnce) {
    constexpr int N = 1000;
    script_load(live_);
    start({{"get_track_devices", 120}, {"set_track_name", 120}, {"set_clip_name", 120}, {"get_drum_pads", 120},
           {"get_clip_details", 120}, {"fire_clip", 120}, {"get_notes", 1}});
    EXPECT_FALSE(call("ping")["isError"].get<bool>());
    ASSERT_TRUE(eventually([&] { return live_.open_connections() == 1; }));
    const int descriptors = open_descriptors();  // with the one stream open
    live_.clear_arrivals();

    std::vector<LoadRequest> load;
    std::vector<json> requests;
    for (int n = 0; n < N; ++n) {
        load.push_back(load_request(n));
        requests.push_back(request(load.back().id, load.back().tool, load.back().args));
    }
    auto answers = answers_of(requests);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(N));

    // The streams on which each request reached Live, by its tool and arguments.
    std::map<std::string, std::vector<int>> arrived;
    for (const auto& a : live_.arrivals()) arrived[a.cmd + a.params.dump()].push_back(a.connection);

    std::map<Fate, int> answered;  // answered as Live meant, not lost
    for (const auto& r : load) {
        SCOPED_TRACE(r.id.dump() + " " + r.tool + " " + r.args.dump());
        const json& answer = answers[r.id];
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        const json& result = answer["result"];
        const std::string t = text(result);
        const bool is_error = result["isError"].get<bool>();
        const auto& streams = arrived[r.tool + r.args.dump()];
        const int times = static_cast<int>(streams.size());
        const bool read_only = r.fate == Fate::Read || r.fate == Fate::ReadError || r.fate == Fate::TimeOut ||
                               r.fate == Fate::CloseRead;
        // Sent at most once, a read-only request at most twice.
        EXPECT_LE(times, read_only ? 2 : 1);
        // ... and sent again only after its stream was lost.
        if (times == 2) {
            EXPECT_NE(streams[0], streams[1]);
        }
        if (is_error && starts_with(t, "[NOT_CONNECTED] ")) continue;  // lost under a closed stream
        ++answered[r.fate];
        EXPECT_GE(times, 1);
        switch (r.fate) {
            case Fate::Read:
            case Fate::Write:
            case Fate::SlowWrite:
            case Fate::CloseRead:
                ASSERT_FALSE(is_error) << t;
                EXPECT_TRUE(json::parse(t) == load_answer(r.tool, r.args)) << t.substr(0, 200);
                break;
            case Fate::RemoteError:
                EXPECT_EQ(t, "[NO_CLIP] no clip for " + r.args["name"].get<std::string>() + " \u2014 create it");
                EXPECT_EQ(times, 1);
                break;
            case Fate::ReadError:
                EXPECT_EQ(t, "[NOT_A_DRUM_RACK] track " + r.args["track"].dump());
                break;
            case Fate::TimeOut:
                // On a busy loop an answer can be in before the time-out is
                // handled; then it is the request's own.
                if (t != timeout_text("get_notes", 1)) {
                    EXPECT_NE(r.args["track"].get<int>() % 40, 17) << "answered although Live never did: " << t;
                    EXPECT_EQ(json::parse(t), load_answer(r.tool, r.args));
                }
                break;
            case Fate::CloseWrite: ADD_FAILURE() << "answered although Live closed the stream: " << t; break;
        }
    }
    // The load was what it claims: requests answered, streams closed under
    // it. (The slow writes may all be lost on a slow machine, where more of
    // the stream-closing requests go out later.)
    for (Fate f : {Fate::Read, Fate::Write, Fate::RemoteError, Fate::ReadError, Fate::TimeOut})
        EXPECT_GT(answered[f], 0) << static_cast<int>(f);
    EXPECT_GE(live_.connections_accepted(), 2);

    // Serving goes on, no second answer turns up, and nothing is left
    // behind but the one open stream.
    std::vector<json> stray;
    json pong = client_->request("after", "tools/call", json{{"name", "ping"}, {"arguments", json::object()}}, &stray);
    EXPECT_FALSE(pong["result"]["isError"].get<bool>()) << pong.dump();
    EXPECT_TRUE(stray.empty()) << stray.front().dump();
    EXPECT_TRUE(eventually([&] { return live_.open_connections() == 1 && open_descriptors() == descriptors; }))
        << open_descriptors() << " descriptors open, " << descriptors << " before";
    EXPECT_FALSE(served_.load());
    stop_serving();
    EXPECT_EQ(core_->connection().pending_count(), 0u);
    EXPECT_EQ(core_->mcp().in_flight(), 0u);
}

TEST_F(FaultTest, InputEndingUnderAThousandWaitingCallsCancelsThemAndLeavesNothingBehind) {
    constexpr int N = 1000;
    for (const char* cmd : {"get_track_devices", "set_track_name"}) {
        live_.set_handler(cmd, echo(cmd));
        live_.script_each(cmd, [j = Jitter(8)](const json&) mutable -> std::optional<CommandScript> {
            return CommandScript{.delay = j(0.0, 3.0)};
        });
    }
    start({{"get_track_devices", 120}, {"set_track_name", 120}});
    std::string lines;
    for (int n = 0; n < N; ++n) {
        const bool read = n % 2 == 0;
        const json args = read ? json{{"track", n}} : json{{"track", n}, {"name", "w" + std::to_string(n)}};
        lines += (lines.empty() ? "" : "\n") + request(n, read ? "get_track_devices" : "set_track_name", args).dump();
    }
    std::thread writer([&] { client_->send_line(lines); });
    // Answers come back meanwhile; the input ends with most calls waiting.
    std::map<json, int> answered;
    while (answered.size() < N / 10) {
        auto m = client_->read_message(60.0);
        ASSERT_TRUE(m) << "no answers";
        ++answered[(*m)["id"]];
    }
    writer.join();
    stop_serving();
    EXPECT_EQ(core_->connection().pending_count(), 0u);
    EXPECT_EQ(core_->mcp().in_flight(), 0u);
    while (auto m = client_->read_message(0.5)) ++answered[(*m)["id"]];
    EXPECT_LT(answered.size(), static_cast<std::size_t>(N));  // the cancelled ones answer nothing
    for (const auto& [id, times] : answered) EXPECT_EQ(times, 1) << id.dump();
    std::map<std::string, int> arrived;
    for (const auto& a : live_.arrivals()) ++arrived[a.cmd + a.params.dump()];
    for (const auto& [key, times] : arrived) EXPECT_EQ(times, 1) << key;  // nothing was sent twice
}

TEST_F(FaultTest, LargeAnswersAreWrittenWholeWhenInputAndOutputShareOneSocket) {
    one_socket_ = true;
    live_.set_handler("get_track_devices", [](const json& p) { return load_answer("get_track_devices", p); });
    start({{"get_track_devices", 120}});
    std::vector<json> requests;
    for (int n = 0; n < 10; ++n) requests.push_back(request(n, "get_track_devices", json{{"track", 50 * n}}));
    // The answers (300 kB each) are read only after all requests are
    // written, so the server meets a full socket.
    auto answers = answers_of(requests);
    for (const auto& [id, answer] : answers)
        EXPECT_TRUE(data(answer["result"]) == load_answer("get_track_devices", json{{"track", 50 * id.get<int>()}}));
}

}  // namespace
}  // namespace kestrelune
