/*
 * Speaks line-based JSON-RPC to a server over two descriptors, and starts real programs whose
 * standard input and output are connected to such a client. Outgoing messages end in one
 * full-write loop. Incoming bytes collect in a buffer that read_line cuts into lines; replies,
 * requests and the end-of-output check build on it and share its end-of-file flag. Read timeouts
 * become steady-clock deadlines, so retries and skipped messages use up a single budget. A child
 * is reaped once, by wait or kill_now, and the reaped flag keeps kill_now from signalling a pid
 * the system may have reused.
 */
#include "support/mcp_pipe.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/peak_memory.hpp"
#include "common/pipe.hpp"

// Not declared by every system's headers (macOS's among them).
extern char** environ;

namespace kestrelune::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One write may take only part of the data, so the loop resumes at the offset reached: with 60 of
// 100 bytes taken, the next call sends the last 40.
void write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write to server failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

McpPipe::McpPipe(int to_server, int from_server) : to_server_(to_server), from_server_(from_server) {}

McpPipe::~McpPipe() {
    if (to_server_ >= 0) ::close(to_server_);
    if (from_server_ >= 0) ::close(from_server_);
}

McpPipe::Pair McpPipe::make() {
    int a[2], b[2];
    if (make_cloexec_pipe(a) != 0 || make_cloexec_pipe(b) != 0) throw std::runtime_error("pipe failed");
    // a: client -> server, b: server -> client
    return Pair{std::make_unique<McpPipe>(a[1], b[0]), a[0], b[1]};
}

void McpPipe::send_line(const std::string& line) { write_all(to_server_, line + "\n"); }

void McpPipe::send_raw(std::string_view bytes) { write_all(to_server_, bytes); }

void McpPipe::send(const json& message) { send_line(message.dump()); }

void McpPipe::close_input() {
    // A socket may be open elsewhere too (one socket for both directions):
    // only a shutdown ends the server's input then.
    if (to_server_ >= 0) ::shutdown(to_server_, SHUT_WR);
    // On a pipe the shutdown fails without effect, and this close ends the input.
    if (to_server_ >= 0) ::close(to_server_);
    // Keeps a second call and the destructor from closing a number that may by then belong to
    // another file.
    to_server_ = -1;
}

std::optional<std::string> McpPipe::read_line(double timeout) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        // Buffered lines are served before end of file or the deadline is looked at. From "a\nbc"
        // this returns "a" and keeps "bc" until the rest of that line arrives.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (eof_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{from_server_, POLLIN, 0};
        // Waits in slices of at most a second, which also keeps the value within int; after an
        // empty slice the loop checks the deadline again.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(from_server_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Read errors other than an interruption count as the end too. An unfinished last line
            // stays in the buffer and is not returned.
            eof_ = true;
            continue;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<json> McpPipe::read_message(double timeout) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    return json::parse(*line);
}

json McpPipe::request(const json& id, const std::string& method, json params, std::vector<json>* others,
                      double timeout) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null `params` leaves the key out; the default empty object is sent.
    if (!params.is_null()) message["params"] = std::move(params);
    send(message);
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        // Skipped messages do not renew the limit: after 20 of 60 seconds spent on notifications,
        // the next read gets at most 40.
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        auto reply = left > 0 ? read_message(left) : std::nullopt;
        if (!reply) throw std::runtime_error("no answer to " + method + " (id " + id.dump() + ")");
        // A request from the server may carry the same id, so anything with a "method" is not
        // taken as the answer. Error answers do match and are returned.
        if (reply->contains("id") && (*reply)["id"] == id && !reply->contains("method")) return *reply;
        if (others) others->push_back(*reply);
    }
}

json McpPipe::initialize(const std::string& protocol_version) {
    json answer = request("init", "initialize",
                          json{{"protocolVersion", protocol_version},
                               {"capabilities", json::object()},
                               {"clientInfo", json{{"name", "test"}, {"version", "1"}}}});
    // Sent only once the answer is in, since request throws without one.
    send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return answer;
}

json McpPipe::call(const json& id, const std::string& tool, json arguments, std::vector<json>* others,
                   double timeout) {
    json reply = request(id, "tools/call", json{{"name", tool}, {"arguments", std::move(arguments)}}, others, timeout);
    if (!reply.contains("result")) throw std::runtime_error("tools/call failed: " + reply.dump());
    return reply["result"];
}

std::string result_text(const json& result) { return result["content"][0]["text"].get<std::string>(); }

bool McpPipe::wait_eof(double timeout) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    while (!eof_) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // An empty result may be the end or a timeout; the loop conditions tell which.
        if (read_line(left)) return false;  // an unexpected message
    }
    // A leftover piece without a line end also counts as unexpected output.
    return buffer_.empty();
}

std::size_t McpPipe::unread_bytes() const {
    int pending = 0;
    // Adds what still waits in the kernel to what read_line has already buffered; a failed query
    // counts as 0.
    if (::ioctl(from_server_, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
    return buffer_.size() + static_cast<std::size_t>(pending);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& unset_env, const std::vector<int>& ignored_signals) {
    char tmpl[] = "/tmp/kestrelune-child-stderr-XXXXXX";
    int err_fd = ::mkstemp(tmpl);
    if (err_fd < 0) throw std::runtime_error("mkstemp failed");
    err_path_ = tmpl;
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Overridden names are dropped here and appended below, so each appears once. A name in
        // both `env` and `unset_env` ends up set.
        bool drop = env.count(name) > 0;
        for (const auto& u : unset_env) drop = drop || u == name;
        if (!drop) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // These pointers refer into env_strings, which must not change from here on.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    auto pair = McpPipe::make();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Between fork and execve the child only makes system calls on prepared data: another thread's
    // lock, such as the allocator's, could stay held forever in the copy. Status 127 reports that
    // the program could not be started.
    if (pid_ == 0) {
        ::dup2(pair.server_in, 0);
        ::dup2(pair.server_out, 1);
        ::dup2(err_fd, 2);
        ::setpgid(0, 0);
        // Ignored signals stay ignored across execve, whereas handlers would be reset.
        for (const int sig : ignored_signals) ::signal(sig, SIG_IGN);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_fd);
    ::close(pair.server_in);
    ::close(pair.server_out);
    // The parent's copies of the server ends are closed by now; an open write end here would keep
    // the client from ever seeing end of file.
    pipe_ = std::move(pair.client);
}

ChildProcess::~ChildProcess() {
    if (!reaped_) kill_now();
    pipe_.reset();
    ::unlink(err_path_.c_str());
}

std::string ChildProcess::stderr_text() const {
    std::ifstream in(err_path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int ChildProcess::wait(double timeout) {
    if (reaped_) return status_;
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        int st = 0;
        rusage usage{};
        pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
        if (r == pid_) {
            reaped_ = true;
            peak_rss_ = peak_rss_bytes(usage);
            // Exit code 3 gives 3; death by SIGTERM (15) gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // Checked after wait4, so a child that has already ended is reported even with a timeout
        // of 0.
        if (Clock::now() >= deadline) {
            kill_now();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The negative pid reaches the whole process group the child made with setpgid, its own children
// included; the second kill covers a child that has not got that far.
void ChildProcess::kill_now() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    status_ = -1;
}

FakeLiveProcess::FakeLiveProcess(const std::vector<std::string>& extra_args) {
#ifndef KESTRELUNE_FAKE_LIVE
    (void)extra_args;
    throw std::runtime_error("the fake-live program is not built here");
#else
    std::vector<std::string> argv = {KESTRELUNE_FAKE_LIVE};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ = std::make_unique<ChildProcess>(argv);
    // The program's first output line must be its port number, so the constructor returns only
    // once the port is known.
    auto line = child_->mcp().read_line(30.0);
    if (!line) throw std::runtime_error("fake-live did not report its port: " + child_->stderr_text());
    port_ = std::stoi(*line);
#endif
}

// SIGTERM lets the program end by itself; wait kills it if it is still running after 10 seconds.
FakeLiveProcess::~FakeLiveProcess() {
    ::kill(child_->pid(), SIGTERM);
    if (child_->wait(10.0) < 0) child_->kill_now();
}

}  // namespace kestrelune::testing
