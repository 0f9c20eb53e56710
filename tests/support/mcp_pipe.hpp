#pragma once
// The client side of an MCP conversation over pipes, for tests:
//
//   McpPipe in-process:   auto [client, server_in, server_out] = McpPipe::make();
//   Real binary:          ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_PORT", ...}});
//                         json r = server.mcp().request(1, "tools/list");
//   Simulated Live:       FakeLiveProcess live;  // live.port()
//
// Every read is bounded by a time limit, so a silent server fails the test
// instead of hanging it.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kestrelune::testing {

class McpPipe {
public:
    // Takes ownership of both descriptors: `to_server` is written, `from_server` read.
    McpPipe(int to_server, int from_server);
    ~McpPipe();
    McpPipe(const McpPipe&) = delete;
    McpPipe& operator=(const McpPipe&) = delete;

    // A client pipe pair plus the two server-side descriptors (caller owns
    // them: the server reads `server_in` and writes `server_out`).
    struct Pair {
        std::unique_ptr<McpPipe> client;
        int server_in;
        int server_out;
    };
    static Pair make();

    void send_line(const std::string& line);
    // Writes bytes as they stand (no line end added).
    void send_raw(std::string_view bytes);
    void send(const json& message);
    // Ends the server's input.
    void close_input();

    // The next line from the server (without its line end), or nothing when
    // the time runs out or the server closed its end.
    std::optional<std::string> read_line(double timeout = 30.0);
    std::optional<json> read_message(double timeout = 30.0);

    // Sends a request and reads until the answer with the same id arrives;
    // every other message seen on the way is appended to `others`.
    // Throws std::runtime_error when no answer comes in time.
    json request(const json& id, const std::string& method, json params = json::object(),
                 std::vector<json>* others = nullptr, double timeout = 60.0);
    // Sends "initialize" and "notifications/initialized".
    json initialize(const std::string& protocol_version = "2025-06-18");
    // tools/call; returns the call's result object.
    json call(const json& id, const std::string& tool, json arguments = json::object(),
              std::vector<json>* others = nullptr, double timeout = 60.0);

    // True when the server closed its end within `timeout` (no more lines).
    bool wait_eof(double timeout = 30.0);

    // How many bytes the server has written that the client has not read.
    std::size_t unread_bytes() const;

private:
    int to_server_;
    int from_server_;
    std::string buffer_;
    bool eof_ = false;
};

// The text of a tools/call result's first content item.
std::string result_text(const json& result);

// A child program with its standard input and output as an McpPipe and its
// standard error collected in a temporary file. It starts with the signals
// of `ignored_signals` ignored, as a parent that ignores them leaves them.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                 const std::vector<std::string>& unset_env = {}, const std::vector<int>& ignored_signals = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    McpPipe& mcp() { return *pipe_; }
    int pid() const { return pid_; }
    // Everything written to standard error so far.
    std::string stderr_text() const;
    // Waits for the exit; the exit status, or -1 when it did not end in time
    // (the child is then killed). A child killed by a signal gives 128 + signal.
    int wait(double timeout = 30.0);
    void kill_now();
    // Peak resident memory in bytes over the child's whole life (with the
    // children it waited for), known once wait() has seen it end; else 0.
    std::size_t peak_rss() const { return peak_rss_; }

private:
    int pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::size_t peak_rss_ = 0;
    std::string err_path_;
    std::unique_ptr<McpPipe> pipe_;
};

// The simulated Live as its own process (KESTRELUNE_FAKE_LIVE), for tests of
// the real binary.
class FakeLiveProcess {
public:
    explicit FakeLiveProcess(const std::vector<std::string>& extra_args = {});
    ~FakeLiveProcess();
    int port() const { return port_; }

private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

}  // namespace kestrelune::testing
