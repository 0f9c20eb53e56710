#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/pipe.hpp"
#include "common/platform.hpp"

extern char** environ;

namespace kestrelune {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool is_executable_file(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

class Pipe {
public:
    Pipe() {
        if (make_cloexec_pipe(fds_) != 0) throw OSError(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() { close_both(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_write() { close_fd(fds_[1]); }
    void close_read() { close_fd(fds_[0]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void close_both() {
        close_fd(fds_[0]);
        close_fd(fds_[1]);
    }
    int fds_[2] = {-1, -1};
};

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A descriptor to hand to a child as PASSED_FD. The child's actions first
// replace descriptors 0 to 2, and a descriptor duplicated onto its own number
// would keep its close-on-exec flag, so one numbered PASSED_FD or below is
// handed over through a duplicate above that; the duplicate is closed again
// once the child has started. The source is thus always above PASSED_FD, and
// the child keeps only the copy made onto PASSED_FD.
class PassedDescriptor {
public:
    explicit PassedDescriptor(std::optional<int> fd) {
        if (!fd) return;
        source_ = *fd;
        if (source_ > PASSED_FD) return;
        source_ = owned_ = ::fcntl(*fd, F_DUPFD_CLOEXEC, PASSED_FD + 1);
        if (owned_ < 0) throw OSError(std::string("cannot pass a descriptor: ") + std::strerror(errno));
    }
    ~PassedDescriptor() {
        if (owned_ >= 0) ::close(owned_);
    }
    PassedDescriptor(const PassedDescriptor&) = delete;
    PassedDescriptor& operator=(const PassedDescriptor&) = delete;
    int source() const { return source_; }

private:
    int source_ = -1;
    int owned_ = -1;
};

// The child keeps descriptors 0 to 2 and the passed one and no other of
// ours, close-on-exec or not: a socket or pipe that another thread or a
// library opened without the flag, or opened between pipe() and fcntl(),
// never reaches it. `first_other` is the lowest descriptor not meant for it.
void close_all_others([[maybe_unused]] posix_spawn_file_actions_t& actions, [[maybe_unused]] short& flags,
                      [[maybe_unused]] int first_other) {
#if defined(__APPLE__)
    // Every descriptor that the file actions do not name is closed.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, first_other);
#endif
}

// ---------------------------------------------------------------------------
// The process groups of the children still running, so that the server can
// end them all when it ends. A group is forgotten only once its leader has
// exited and before it is reaped: until then its id cannot name anyone else.

class ChildGroups {
public:
    // Starts a child through `spawn` (which gives its process id or throws)
    // and records its group under the same lock, so the ending either comes
    // first and the child is refused, or finds it recorded.
    template <class Spawn>
    pid_t start(Spawn&& spawn) {
        const std::lock_guard lock(mutex_);
        if (ending_) throw OSError("no program is started while the server ends");
        const pid_t pid = spawn();
        groups_.insert(pid);
        return pid;
    }

    // Blocks until the child has exited, leaving it to be reaped. What it
    // left in its group is ended with it, while its id, not yet reaped,
    // still holds the group.
    void exited(pid_t pid) {
        siginfo_t info{};
        int rc = 0;
        while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
        }
        const std::lock_guard lock(mutex_);
        // Not recorded any more: the ending has reaped it, and its id may
        // already be someone else's.
        if (groups_.erase(pid) && rc == 0) ::kill(-pid, SIGKILL);
    }

    void end_all() {
        const std::lock_guard lock(mutex_);
        ending_ = true;
        for (const pid_t pid : groups_) ::kill(-pid, SIGKILL);
        // Reaped here, within a moment, since the process is about to end and
        // whoever inherits them may never reap them; a worker still waiting
        // for its child then finds it gone.
        const auto deadline = Clock::now() + END_REAP_WAIT;
        while (!groups_.empty() && Clock::now() < deadline) {
            for (auto it = groups_.begin(); it != groups_.end();) {
                int status = 0;
                const pid_t got = ::waitpid(*it, &status, WNOHANG);
                it = got == 0 ? std::next(it) : groups_.erase(it);
            }
            if (!groups_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    static constexpr auto END_REAP_WAIT = std::chrono::milliseconds(500);
    std::mutex mutex_;
    std::set<pid_t> groups_;
    bool ending_ = false;
};

// Never destroyed: worker threads may still use it while the process exits.
ChildGroups& child_groups() {
    static ChildGroups& groups = *new ChildGroups;
    return groups;
}

// The signal mask the program started with. Children start with it, whatever
// the thread that starts them blocks for itself (while serving, every thread
// but one blocks the signals that end the server).
sigset_t mask_at_start() {
    sigset_t mask;
    sigemptyset(&mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}
const sigset_t MASK_AT_START = mask_at_start();

// What a child is started with, released however its start ends.
struct SpawnSetup {
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

pid_t spawn_child(const fs::path& program, std::vector<std::string> argv, const ProcessOptions& opts, Pipe& out, Pipe& err) {
    const PassedDescriptor passed(opts.pass_fd);
    SpawnSetup setup;
    posix_spawn_file_actions_t& actions = setup.actions;
    if (!opts.inherit_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#ifdef __APPLE__
    // Kept like every descriptor the actions name (see close_all_others).
    if (opts.inherit_stdin) posix_spawn_file_actions_addinherit_np(&actions, 0);
#endif
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
    if (passed.source() >= 0) posix_spawn_file_actions_adddup2(&actions, passed.source(), PASSED_FD);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd->c_str());
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    close_all_others(actions, flags, passed.source() >= 0 ? PASSED_FD + 1 : PASSED_FD);

    posix_spawnattr_t& attr = setup.attr;
    // Own process group, so a time-out can end the child and everything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &MASK_AT_START);
    posix_spawnattr_setflags(&attr, flags);

    auto env = child_environment(opts.env);
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);
    return child_groups().start([&] {
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_argv.data(), c_env.data());
        if (rc != 0) throw OSError("cannot start " + program.string() + ": " + std::strerror(rc));
        return pid;
    });
}

constexpr auto STREAM_PAUSE = std::chrono::microseconds(1000);

// The least a pipe holds where the system cannot be asked (macOS: 16 KB,
// growing to 64 KB under a writer of large pieces).
constexpr std::size_t SMALLEST_PIPE = 16 * 1024;

std::size_t pipe_capacity([[maybe_unused]] int fd) {
#ifdef F_GETPIPE_SZ
    if (const int size = ::fcntl(fd, F_GETPIPE_SZ); size > 0) return static_cast<std::size_t>(size);
#endif
    return SMALLEST_PIPE;
}

// Whether a streamed read was so small that waiting briefly would gather
// more: measured against what the pipe can hold, since a full small pipe
// stops the child until we read, and a pause then only stops us both.
bool worth_a_pause(std::size_t got, std::size_t buffer, int fd) {
    return got < buffer / 4 && got < pipe_capacity(fd) / 4;
}

// Reads both pipes until they close or the deadline passes; returns false on
// time-out. Standard output goes to `on_output` when it is set.
bool drain(Pipe& out, Pipe& err, ProcessResult& result, std::optional<Clock::time_point> deadline,
           const std::function<void(std::string_view)>& on_output) {
    pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    std::vector<char> buf(on_output ? 1 << 20 : 1 << 16);
    while (open > 0) {
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
        }
        int n = ::poll(fds, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("poll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got > 0) {
                if (i == 0 && on_output) {
                    on_output(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                    // A child that writes many small pieces would wake us for
                    // each one; a short pause lets them gather in the pipe.
                    if (worth_a_pause(static_cast<std::size_t>(got), buf.size(), fds[i].fd))
                        std::this_thread::sleep_for(STREAM_PAUSE);
                } else {
                    sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

void wait_child(pid_t pid, ProcessResult& result) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// The folders of PATH in order; an empty entry is the current folder.
std::vector<fs::path> search_path() {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<fs::path> out;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        out.push_back(dir.empty() ? fs::path(".") : fs::path(dir));
        start = end + 1;
    }
    return out;
}

// Where Mac users' own programs live when PATH does not name them: a client
// started from the Dock gets launchd's PATH, which holds neither Homebrew's
// folders (Apple silicon, then Intel) nor uv's.
std::vector<fs::path> fallback_dirs() {
    if (system_name() != "Darwin") return {};
    return {"/opt/homebrew/bin", "/usr/local/bin", home_dir() / ".local" / "bin"};
}

void reap(pid_t pid, ProcessResult& result) {
    child_groups().exited(pid);
    wait_child(pid, result);
}

}  // namespace

void end_all_children() { child_groups().end_all(); }

std::optional<fs::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return fs::path(name);
        return std::nullopt;
    }
    for (const auto& dirs : {search_path(), fallback_dirs()}) {
        for (const auto& dir : dirs) {
            fs::path candidate = dir / name;
            if (is_executable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    if (argv.empty()) throw InvalidArgumentError("run_process needs a program");
    auto program = find_program(argv[0]);
    if (!program) throw FileNotFoundError("No such file or directory: " + argv[0]);

    Pipe out, err;
    std::optional<Clock::time_point> deadline;
    if (opts.timeout_seconds) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*opts.timeout_seconds));
    }
#ifdef F_SETPIPE_SZ
    // A streamed output is usually large: a bigger pipe lets the child write
    // on while we take what it wrote, with far fewer switches between the two.
    if (opts.on_output) ::fcntl(out.read_end(), F_SETPIPE_SZ, 1 << 20);
#endif
    pid_t pid = spawn_child(*program, argv, opts, out, err);
    out.close_write();
    err.close_write();

    ProcessResult result;
    // Reads what is left once the child's group is killed; a descendant that
    // left the group may hold the pipes open, so this is bounded too.
    // Streamed output is dropped from then on.
    auto kill_and_collect = [&] {
        ::kill(-pid, SIGKILL);
        const std::function<void(std::string_view)> drop = [](std::string_view) {};
        drain(out, err, result, Clock::now() + std::chrono::seconds(2), opts.on_output ? drop : nullptr);
    };
    bool in_time = false;
    try {
        in_time = drain(out, err, result, deadline, opts.on_output);
    } catch (...) {
        // The receiver of the output failed.
        kill_and_collect();
        reap(pid, result);
        throw;
    }
    if (!in_time) {
        result.timed_out = true;
        kill_and_collect();
    }
    reap(pid, result);
    return result;
}

}  // namespace kestrelune
