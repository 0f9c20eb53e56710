// The end of the real binary, however it comes: the outside programs it
// started (stand-ins that outlast every grace period) and their temporary
// folders go with it. Also the signals as the parent left them.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::eventually;
using testing::McpPipe;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

bool group_gone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }
bool alive(int pid) { return ::kill(pid, 0) == 0; }

const std::vector<std::string> SERVER_SETTINGS = {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG",
                                                  "KESTRELUNE_PORT"};

// How the server of a test is started, beside its stand-ins.
struct ServerStart {
    std::map<std::string, std::string> env;  // beside PATH and TMPDIR
    std::vector<int> ignored_signals;
    // What the stand-in ffmpeg does once it has written its process id.
    std::string ffmpeg_then = "exec sleep 60\n";
};

// A server whose ffmpeg and uvx write their process id and then sleep.
class ServerWithSleepingChildren {
public:
    explicit ServerWithSleepingChildren(ServerStart start = {}) {
        write_script(dir_ / "bin", "ffmpeg", "echo $$ > '" + pid_file("ffmpeg").string() + "'\n" + start.ffmpeg_then);
        write_script(dir_ / "bin", "uvx", "echo $$ > '" + pid_file("uvx").string() + "'\nexec sleep 60\n");
        fs::create_directory(tmp_);
        write_file(dir_ / "song.mp3", std::string(4096, '\x55'));
        testing::write_wav(dir_ / "take.wav", {std::vector<double>(4410, 0.25)}, 44100);
        start.env["PATH"] = (dir_ / "bin").string() + ":" + std::getenv("PATH");
        start.env["TMPDIR"] = tmp_.string();
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{KESTRELUNE_BINARY, "serve"}, start.env,
                                                 SERVER_SETTINGS, start.ignored_signals);
        server_->mcp().initialize();
    }

    ChildProcess& server() { return *server_; }

    // Starts a call without waiting for its answer.
    void start_call(int id, const std::string& tool, json arguments) {
        server_->mcp().send(json{{"jsonrpc", "2.0"},
                                 {"id", id},
                                 {"method", "tools/call"},
                                 {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}});
    }
    void start_decoding(int id) { start_call(id, "analyze_audio", {{"file", (dir_ / "song.mp3").string()}}); }
    json decode(int id) { return server_->mcp().call(id, "analyze_audio", {{"file", (dir_ / "song.mp3").string()}}); }
    void start_transcribing(int id) {
        start_call(id, "transcribe_audio_to_clip",
                   {{"file", (dir_ / "take.wav").string()}, {"track", 0}, {"scene", 0}, {"bpm", 120}});
    }

    // The process id the stand-in wrote once it runs; its group's id too.
    int child_pid(const std::string& name) {
        const fs::path file = pid_file(name);
        const bool started = eventually([&] { return fs::exists(file) && read_file(file).find('\n') != std::string::npos; }, 30.0);
        if (!started) return -1;
        return std::stoi(read_file(file));
    }

    std::vector<std::string> folders_left() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
        return names;
    }

private:
    fs::path pid_file(const std::string& name) const { return dir_ / (name + ".pid"); }

    TempDir dir_;
    fs::path tmp_ = dir_ / "tmp";
    std::unique_ptr<ChildProcess> server_;
};

// Whether the server's output stalls: some of its answers wait unread and
// no byte more comes for a while, as when its pipe is full.
bool output_stalls(const McpPipe& mcp) {
    std::size_t seen = 0;
    int unchanged = 0;
    return eventually(
        [&] {
            const std::size_t now = mcp.unread_bytes();
            unchanged = now > 0 && now == seen ? unchanged + 1 : 0;
            seen = now;
            return unchanged >= 10;
        },
        30.0);
}

enum class Way {
    close_input,
    signal,
    // A client that stopped reading (its answers fill the pipe), then the signal.
    signal_with_output_blocked,
    // A client that closes the input and kills the server soon after.
    kill_soon_after_input_end,
};

struct Ending {
    const char* name;
    Way way;
    int signal;
    int status;  // as ChildProcess::wait gives it
};

class ServerEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ServerEnding, EndsTheChildrensGroupsAndRemovesTheirFolders) {
    const Ending& c = GetParam();
    ServerWithSleepingChildren s;
    s.start_decoding(1);
    s.start_transcribing(2);
    const int ffmpeg = s.child_pid("ffmpeg");
    const int uvx = s.child_pid("uvx");
    ASSERT_GT(ffmpeg, 0) << s.server().stderr_text();
    ASSERT_GT(uvx, 0) << s.server().stderr_text();
    std::vector<std::string> folders = s.folders_left();
    ASSERT_EQ(folders.size(), 2u);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders[0].rfind("kestrelune-decode-", 0), 0u);
    EXPECT_EQ(folders[1].rfind("kestrelune-transcribe-", 0), 0u);

    McpPipe& client = s.server().mcp();
    switch (c.way) {
        case Way::close_input: client.close_input(); break;
        case Way::signal: ::kill(s.server().pid(), c.signal); break;
        case Way::signal_with_output_blocked:
            for (int id = 3; id < 203; ++id) client.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}});
            ASSERT_TRUE(output_stalls(client));
            ::kill(s.server().pid(), c.signal);
            break;
        case Way::kill_soon_after_input_end:
            client.close_input();
            // As soon as the children and folders are gone, or when they do
            // not go, still well within the server's wait for its calls.
            eventually([&] { return group_gone(ffmpeg) && group_gone(uvx) && s.folders_left().empty(); }, 1.5);
            ::kill(s.server().pid(), SIGKILL);
            break;
    }
    const int status = s.server().wait(30.0);
    if (c.way == Way::kill_soon_after_input_end)
        EXPECT_THAT(status, ::testing::AnyOf(c.status, 128 + SIGKILL)) << s.server().stderr_text();
    else
        EXPECT_EQ(status, c.status) << s.server().stderr_text();

    EXPECT_TRUE(eventually([&] { return group_gone(ffmpeg); }, 5.0));
    EXPECT_TRUE(eventually([&] { return group_gone(uvx); }, 5.0));
    EXPECT_TRUE(s.folders_left().empty()) << s.folders_left().front();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ServerEnding,
    ::testing::Values(Ending{"input_end", Way::close_input, 0, 0},
                      Ending{"sigterm", Way::signal, SIGTERM, 128 + SIGTERM},
                      Ending{"sigint", Way::signal, SIGINT, 1},
                      Ending{"sighup", Way::signal, SIGHUP, 128 + SIGHUP},
                      Ending{"sigterm_output_blocked", Way::signal_with_output_blocked, SIGTERM, 128 + SIGTERM},
                      Ending{"sigint_output_blocked", Way::signal_with_output_blocked, SIGINT, 1},
                      Ending{"sighup_output_blocked", Way::signal_with_output_blocked, SIGHUP, 128 + SIGHUP},
                      // It may end by itself before the kill comes.
                      Ending{"kill_soon_after_input_end", Way::kill_soon_after_input_end, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A child whose start the ending meets halfway (its start pauses in a
// preloaded library) is ended with the others.
struct LateStart {
    const char* name;
    int signal;    // 0: the client closes the server's input
    int pause_ms;  // beyond the server's wait for its calls at the end of input
    int status;
};

class ServerEndingWhileAChildStarts : public ::testing::TestWithParam<LateStart> {};

TEST_P(ServerEndingWhileAChildStarts, EndsThatChildToo) {
#ifndef KESTRELUNE_SPAWN_PAUSE_SHIM
    GTEST_SKIP() << "needs a library preloaded through LD_PRELOAD: built on Linux, not under the address sanitizer";
#else
    const LateStart& c = GetParam();
    ServerWithSleepingChildren s({.env = {{"LD_PRELOAD", KESTRELUNE_SPAWN_PAUSE_SHIM},
                                          {"KESTRELUNE_SPAWN_PAUSE_MS", std::to_string(c.pause_ms)}}});
    s.start_decoding(1);
    // The stand-in runs while its start still pauses in the server.
    const int ffmpeg = s.child_pid("ffmpeg");
    ASSERT_GT(ffmpeg, 0) << s.server().stderr_text();
    if (c.signal)
        ::kill(s.server().pid(), c.signal);
    else
        s.server().mcp().close_input();
    EXPECT_EQ(s.server().wait(30.0), c.status) << s.server().stderr_text();
    EXPECT_TRUE(eventually([&] { return group_gone(ffmpeg); }, 5.0));
    EXPECT_TRUE(s.folders_left().empty());
#endif
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerEndingWhileAChildStarts,
                         ::testing::Values(LateStart{"sigterm", SIGTERM, 300, 128 + SIGTERM},
                                           LateStart{"input_end", 0, 2500, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// When a child exits, what it left running in its process group goes with
// it, long before the server ends.
TEST(ServerChildren, WhatAChildLeavesInItsGroupEndsWithIt) {
    ServerWithSleepingChildren s({.ffmpeg_then = "sleep 60 >/dev/null 2>&1 &\nexit 1\n"});
    const json answer = s.decode(1);
    EXPECT_TRUE(answer.value("isError", false)) << answer.dump();
    const int ffmpeg = s.child_pid("ffmpeg");
    ASSERT_GT(ffmpeg, 0);
    EXPECT_TRUE(eventually([&] { return group_gone(ffmpeg); }, 5.0));
}

// A client's cancel ends the call, not the work under it: the outside
// program runs on and keeps its folder until the server ends.
TEST(ServerCancel, LeavesTheChildRunningUntilTheServerEnds) {
    ServerWithSleepingChildren s;
    s.start_decoding(1);
    const int ffmpeg = s.child_pid("ffmpeg");
    ASSERT_GT(ffmpeg, 0) << s.server().stderr_text();
    s.server().mcp().send(
        json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
    std::vector<json> others;
    s.server().mcp().request(2, "ping", json::object(), &others);
    EXPECT_TRUE(others.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(alive(ffmpeg));
    EXPECT_EQ(s.folders_left().size(), 1u);

    ::kill(s.server().pid(), SIGTERM);
    EXPECT_EQ(s.server().wait(30.0), 128 + SIGTERM);
    EXPECT_TRUE(eventually([&] { return group_gone(ffmpeg); }, 5.0));
    EXPECT_TRUE(s.folders_left().empty());
}

// A signal that the parent ignores stays ignored while serving (SIGINT in
// a background job of a non-interactive shell, SIGHUP under nohup); the
// others still end the server.
struct IgnoredAtStart {
    const char* name;
    int ignored;
    int ending;
    int status;
};

class ServerSignalIgnoredAtStart : public ::testing::TestWithParam<IgnoredAtStart> {};

TEST_P(ServerSignalIgnoredAtStart, StaysIgnored) {
    const IgnoredAtStart& c = GetParam();
    ServerWithSleepingChildren s({.ignored_signals = {c.ignored}});
    s.start_decoding(1);
    const int ffmpeg = s.child_pid("ffmpeg");
    ASSERT_GT(ffmpeg, 0) << s.server().stderr_text();

    ::kill(s.server().pid(), c.ignored);
    EXPECT_NO_THROW(s.server().mcp().request(2, "ping", json::object(), nullptr, 10.0));
    EXPECT_TRUE(alive(ffmpeg));

    ::kill(s.server().pid(), c.ending);
    EXPECT_EQ(s.server().wait(30.0), c.status) << s.server().stderr_text();
    EXPECT_TRUE(eventually([&] { return group_gone(ffmpeg); }, 5.0));
    EXPECT_TRUE(s.folders_left().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerSignalIgnoredAtStart,
                         ::testing::Values(IgnoredAtStart{"sigint", SIGINT, SIGTERM, 128 + SIGTERM},
                                           IgnoredAtStart{"sigterm", SIGTERM, SIGINT, 1},
                                           IgnoredAtStart{"sighup", SIGHUP, SIGTERM, 128 + SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A parent that ignores SIGCHLD would have the system reap the server's
// children before their statuses are read: every outside program would
// look failed.
TEST(ServerSignalIgnoredAtStart, ChildrensStatusesAreReadThoughTheParentIgnoresSigchld) {
    TempDir dir;
    const fs::path wav = dir / "tone.wav";
    const fs::path mp3 = dir / "tone.mp3";
    testing::write_wav(wav, {std::vector<double>(22050, 0.25)}, 44100);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + wav.string() + "' '" + mp3.string() + "'").c_str()), 0);

    ChildProcess server({KESTRELUNE_BINARY, "serve"}, {}, SERVER_SETTINGS, {SIGCHLD});
    server.mcp().initialize();
    const json answer = server.mcp().call(1, "analyze_audio", {{"file", mp3.string()}, {"kind", "loudness"}});
    EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
}

}  // namespace
}  // namespace kestrelune
