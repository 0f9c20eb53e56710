// The connection check of "status" against peers on the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appcli.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/fake_live.hpp"

// POSIX leaves the declaration of environ to the program. The interrupt test passes it to
// posix_spawn so that the child runs with the same environment as the test.
extern char** environ;

namespace kestrelune {
namespace {

// A listening socket on 127.0.0.1 whose accept queue can be filled: then it
// stands for an address that never answers a connection attempt.
class Listener {
public:
    explicit Listener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays zero, so bind lets the kernel choose a free port and test runs side by
        // side do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0)
            ADD_FAILURE() << "cannot listen";
        // Reads back the port the kernel chose. It arrives in network byte order, hence the ntohs
        // before it is stored.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() {
        for (int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    int port() const { return port_; }

    // Fills the accept queue so that further connection attempts hang.
    void fill_queue() {
        // Four attempts are more than a queue with backlog 0 takes. The sockets are non-blocking
        // because the attempts that find the queue full would otherwise hang the test itself.
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(fd);
        }
        // The non-blocking connects return before their handshakes are through. The pause lets the
        // queue fill up before the check under test makes its own attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

int refused_port() { return testing::unused_port(); }

// Takes the arguments by value because the program path and the subcommand are put in front of
// them. The limit of 120 s lies far above the --timeout of 1 used below, so the program's own
// time-out comes first.
ProcessResult status(std::vector<std::string> args) {
    args.insert(args.begin(), {KESTRELUNE_BINARY, "status"});
    ProcessOptions opts;
    opts.timeout_seconds = 120;
    return run_process(args, opts);
}

using testing::CommandScript;
using testing::FakeLive;

// Waits (generously) until the fake has no open stream left.
bool all_closed(const FakeLive& live) {
    // 200 rounds of 25 ms give at most about 5 s, and the loop ends early once the count is zero.
    // Polling is needed because the fake sees the client's close only some time after the call has
    // returned.
    for (int i = 0; i < 200 && live.open_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return live.open_connections() == 0;
}

TEST(StatusTest, ConnectedReportHasHelloThenTheReplyInOrder) {
    FakeLive live;
    // The reply brings its own "hello". Its value replaces the greeting, but the key keeps its
    // place directly after "connected", which is why the dumped text is compared and not single
    // values.
    live.script("ping", {.data = parse_json(R"({"pong": true, "live_version": "12.1.5", "hello": "from reply"})")});
    json report = check_connection("127.0.0.1", live.port(), 5.0);
    EXPECT_EQ(dump_compact(report),
              R"({"connected": true, "hello": "from reply", "pong": true, "live_version": "12.1.5"})");
    EXPECT_EQ(live.count("ping"), 1);
    EXPECT_TRUE(all_closed(live));
}

TEST(StatusTest, HelloIsNullWithoutGreeting) {
    FakeLive::Options options;
    options.send_hello = false;
    FakeLive live(options);
    live.script("ping", {.data = json::object({{"pong", true}})});
    json report = check_connection("127.0.0.1", live.port(), 5.0);
    // Without a greeting the key is still present and holds null, so readers of the report can
    // rely on it.
    EXPECT_EQ(dump_compact(report), R"({"connected": true, "hello": null, "pong": true})");
}

TEST(StatusTest, ReplySayingNotConnectedFails) {
    FakeLive live;
    // The fields of the reply overwrite those already in the report, so a "connected" of false
    // wins although the call itself succeeded. The exit code follows the merged value, and the
    // greeting stays because the reply has no "hello".
    live.script("ping", {.data = json::object({{"connected", false}, {"reason", "no song"}})});
    ProcessResult r = status({"--port", std::to_string(live.port())});
    EXPECT_EQ(r.exit_code, 1);
    json report = parse_json(r.out);
    EXPECT_EQ(report["connected"], false);
    EXPECT_EQ(report["hello"]["boot_id"], "boot-1");
}

TEST(StatusTest, ProgramPrintsTheIndentedReport) {
    FakeLive::Options options;
    options.send_hello = false;
    FakeLive live(options);
    live.script("ping", {.data = json::object({{"pong", true}})});
    ProcessResult r = status({"--port", std::to_string(live.port())});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n  \"connected\": true,\n  \"hello\": null,\n  \"pong\": true\n}\n");
}

TEST(StatusTest, RemoteErrorBecomesTheReport) {
    FakeLive live;
    live.script("ping", {.error = parse_json(R"({"code": "BUSY", "message": "busy", "hint": "later"})")});
    json report = check_connection("127.0.0.1", live.port(), 5.0);
    // The error text is put together as "[code] message — hint", and the code is repeated as a
    // field of its own. The report has no "hello" here.
    EXPECT_EQ(dump_compact(report), R"({"connected": false, "error": "[BUSY] busy — later", "code": "BUSY"})");
    EXPECT_TRUE(all_closed(live));
}

TEST(StatusTest, ReplyThatIsNoObjectPassesThroughAfterClosing) {
    FakeLive live;
    // An array has no keys to merge into the report, so the JsonError leaves check_connection. The
    // stream must be closed on that path too, which is checked before the program opens a second
    // one.
    live.script("ping", {.data = json::array({1, 2})});
    EXPECT_THROW(check_connection("127.0.0.1", live.port(), 5.0), JsonError);
    EXPECT_TRUE(all_closed(live));

    ProcessResult r = status({"--port", std::to_string(live.port())});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.err.rfind("Unerwarteter Fehler (JsonError): ", 0), 0u) << r.err;
}

TEST(StatusTest, SilentPeerGivesTheConnectionsOwnTimeout) {
    FakeLive live;
    live.script("ping", {.never_answer = true});
    ProcessResult r = status({"--port", std::to_string(live.port()), "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 1);
    json report = parse_json(r.out);
    EXPECT_EQ(report["connected"], false);
    EXPECT_EQ(report["code"], "TIMEOUT");
    // The bracketed prefix tells the connection's own time-out from the outer limit, whose German
    // text has no such prefix. The outer limit is one second longer, here 2 s, so it must not fire
    // first.
    EXPECT_EQ(report["error"].get<std::string>().rfind("[TIMEOUT] ", 0), 0u) << r.out;
    EXPECT_EQ(live.count("ping"), 1);  // a time-out is never sent again
}

TEST(StatusTest, RefusedConnectionIsNotConnected) {
    const int port = refused_port();
    ProcessResult r = status({"--port", std::to_string(port)});
    EXPECT_EQ(r.exit_code, 1);
    json report = parse_json(r.out);
    // The entries are connected, error and code. This is an ASSERT because the lines below read
    // the first entry, which an empty report would not have.
    ASSERT_EQ(report.size(), 3u) << r.out;
    EXPECT_EQ(report.begin().key(), "connected");
    EXPECT_EQ(report["connected"], false);
    EXPECT_EQ(report["code"], "NOT_CONNECTED");
    EXPECT_EQ(report["error"].get<std::string>().rfind("[NOT_CONNECTED] ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(StatusTest, OuterLimitGivesTheGermanTextWithRoundedSeconds) {
    // Refused attempts pause 0.3 + 1.0 + 2.5 s; the outer limit of 3.5 s
    // runs out first.
    const int port = refused_port();
    json report = check_connection("127.0.0.1", port, 2.5);
    // The text names the time-out that was passed in, not the outer limit: 2.5 becomes 2s, as a
    // half is rounded to the even number. Rounding 3.5 would have given 4s.
    EXPECT_EQ(report, parse_json(R"({"connected": false, "error": "keine Antwort von 127.0.0.1:)" +
                                  std::to_string(port) + R"( innerhalb von 2s", "code": "TIMEOUT"})"));
}

TEST(StatusTest, AddressThatNeverAnswersGivesTheGermanText) {
    Listener l(0);
    l.fill_queue();
    // The attempt is neither accepted nor refused, so it hangs until the outer limit. 3.5 rounds
    // to 4s and 2.5 above to 2s; only rounding halves to even satisfies both.
    json report = check_connection("127.0.0.1", l.port(), 3.5);
    EXPECT_EQ(report["connected"], false);
    EXPECT_EQ(report["code"], "TIMEOUT");
    EXPECT_EQ(report["error"], "keine Antwort von 127.0.0.1:" + std::to_string(l.port()) + " innerhalb von 4s");
}

TEST(StatusTest, InterruptEndsWithStatusOneAndNoMessage) {
    FakeLive live;
    live.script("ping", {.never_answer = true});
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ASSERT_EQ(::pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go into the pipes. The parent has to close its own write ends
    // after the spawn, or the reads at the end would wait for ever instead of seeing the end of
    // the stream.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const std::string port = std::to_string(live.port());
    std::vector<std::string> args{KESTRELUNE_BINARY, "status", "--port", port, "--timeout", "60"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged and alive until the spawn.
    // The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, KESTRELUNE_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Once the ping has arrived the check is running.
    EXPECT_TRUE(live.wait_for_count("ping", 1, 60.0));
    ::kill(pid, SIGINT);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // SIGINT's default action would kill the child and make WIFEXITED false. The program therefore
    // has to catch the signal and exit by itself with status 1.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    char buf[256];
    // A read of 0 bytes is the end of the stream: the child has exited and wrote nothing, neither
    // a report nor an error message.
    EXPECT_EQ(::read(out_pipe[0], buf, sizeof buf), 0);
    EXPECT_EQ(::read(err_pipe[0], buf, sizeof buf), 0);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
}

}  // namespace
}  // namespace kestrelune
