#pragma once
// The one way the program runs outside programs (ffmpeg, the transcriber,
// osascript, claude, helper scripts): an argument vector, never a shell.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelune {

// The descriptor number under which a child finds the descriptor handed to
// it with ProcessOptions::pass_fd.
inline constexpr int PASSED_FD = 3;

struct ProcessOptions {
    // Kill the child and its whole process group after this many seconds.
    std::optional<double> timeout_seconds;
    // Standard input comes from /dev/null unless this is set, so the MCP
    // stream never reaches a child by accident.
    bool inherit_stdin = false;
    std::optional<std::filesystem::path> cwd;
    // Extra environment variables for the child (added to / overriding ours).
    std::map<std::string, std::string> env;
    // When set, standard output is handed over piece by piece as it arrives
    // instead of being collected in ProcessResult::out, so a large output is
    // never held whole. An exception thrown here ends the child's whole
    // process group; it is rethrown once the child has been reaped.
    std::function<void(std::string_view)> on_output;
    // When set, this open descriptor of ours is the child's descriptor
    // PASSED_FD, kept open across its start. Apart from it and 0 to 2 the
    // child inherits no descriptor of ours, close-on-exec or not.
    std::optional<int> pass_fd;
};

struct ProcessResult {
    int exit_code = -1;         // exit status when the child exited
    int signal = 0;             // terminating signal, 0 when it exited
    bool timed_out = false;     // killed because of timeout_seconds
    std::string out;            // captured standard output (raw bytes), unless streamed
    std::string err;            // captured standard error (raw bytes)
    bool ok() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// Looks a program up on PATH (a name containing '/' is taken as a path);
// on macOS (by system_name()) then in /opt/homebrew/bin, /usr/local/bin and
// ~/.local/bin, where Homebrew and uv put theirs. Returns nothing when it is
// not found or not executable.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs argv[0] (looked up on PATH) in a process group of its own; when it
// exits, whatever it left in that group is killed. Throws FileNotFoundError
// when the program cannot be found and OSError when it cannot be started
// (also once end_all_children has run).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// For the end of the server: kills the process group of every child that
// run_process started and that has not exited, reaps what it can within a
// moment, and from then on refuses to start any child. Safe to call from
// any thread, more than once.
void end_all_children();

}  // namespace kestrelune
