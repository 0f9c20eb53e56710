// The end of the real binary, however it comes: the outside programs it
// started (stand-ins that outlast every grace period) and their temporary
// folders go with it.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

bool group_gone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// A server whose ffmpeg and uvx write their process id and then sleep.
class ServerWithSleepingChildren {
public:
    ServerWithSleepingChildren() {
        for (const char* name : {"ffmpeg", "uvx"})
            write_script(dir_ / "bin", name, "echo $$ > '" + pid_file(name).string() + "'\nexec sleep 60\n");
        fs::create_directory(tmp_);
        write_file(dir_ / "song.mp3", std::string(4096, '\x55'));
        testing::write_wav(dir_ / "take.wav", {std::vector<double>(4410, 0.25)}, 44100);
        const std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTRELUNE_BINARY, "serve"},
            std::map<std::string, std::string>{{"PATH", path}, {"TMPDIR", tmp_.string()}},
            std::vector<std::string>{"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG", "KESTRELUNE_PORT"});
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

struct Ending {
    const char* name;
    int signal;  // 0: the client closes the server's input
    int status;  // as ChildProcess::wait gives it
};

class ServerEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ServerEnding, EndsTheChildrensGroupsAndRemovesTheirFolders) {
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

    if (GetParam().signal)
        ::kill(s.server().pid(), GetParam().signal);
    else
        s.server().mcp().close_input();
    EXPECT_EQ(s.server().wait(30.0), GetParam().status) << s.server().stderr_text();

    EXPECT_TRUE(eventually([&] { return group_gone(ffmpeg); }, 5.0));
    EXPECT_TRUE(eventually([&] { return group_gone(uvx); }, 5.0));
    EXPECT_TRUE(s.folders_left().empty()) << s.folders_left().front();
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerEnding,
                         ::testing::Values(Ending{"input_end", 0, 0}, Ending{"sigterm", SIGTERM, 128 + SIGTERM},
                                           Ending{"sigint", SIGINT, 1}, Ending{"sighup", SIGHUP, 128 + SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace kestrelune
