/*
 * Runs real children, mostly one-line sh scripts, through run_process and compares what comes
 * back: the captured streams, exit code, terminating signal and time-out flag. To show that a
 * grandchild died, a test waits past the moment it would have created a marker file and then
 * checks that there is none. Descriptors are probed from inside the child through /dev/fd. The
 * later tests look up programs against folders and environment variables set for one test, and the
 * refusal after end_all_children is tried in a process of its own.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/errors.hpp"
#include "common/platform.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

using testing::TempDir;

TEST(RunProcess, CapturesOutputErrorAndStatus) {
    auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());
}

TEST(RunProcess, PassesArgumentsWithoutAShell) {
    // printf reuses its format for each further argument, so three arguments give three pieces
    // ending in a bar. A shell in between would have split "a b", expanded $HOME and taken the
    // semicolon as the end of the command.
    auto r = run_process({"printf", "%s|", "a b", "$HOME", ";rm -rf /"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "a b|$HOME|;rm -rf /|");
}

TEST(RunProcess, GivesTheChildAnEmptyStandardInput) {
    // cat ends only when its input ends, so this call returns because the child meets an immediate
    // end of file; an inherited terminal would leave it waiting.
    auto r = run_process({"cat"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "");
}

// One descriptor of ours is handed to the child as PASSED_FD; no other one
// reaches it.
TEST(RunProcess, HandsOverOneDescriptorAndNoOther) {
    TempDir dir;
    testing::write_file(dir / "passed", "passed bytes");
    testing::write_file(dir / "kept", "kept bytes");
    const int passed = ::open((dir / "passed").c_str(), O_RDONLY | O_CLOEXEC);
    const int kept = ::open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 0);
    ASSERT_GE(kept, 0);
    // The script first copies PASSED_FD, then probes the number that `kept` has in this process. A
    // leak would add its word to the same output that is compared below, so one comparison covers
    // both halves.
    const std::string script = "cat <&" + std::to_string(PASSED_FD) + "; [ -e /dev/fd/" + std::to_string(kept) +
                               " ] && echo ' leaked'; exit 0";
    ProcessOptions with;
    with.pass_fd = passed;
    EXPECT_EQ(run_process({"sh", "-c", script}, with).out, "passed bytes");
    const auto without = run_process({"sh", "-c", script});
    EXPECT_EQ(without.out, "");
    EXPECT_NE(without.err, "");  // no descriptor PASSED_FD to read
    ::close(passed);
    ::close(kept);
}

// The descriptors from 3 to `last` that a child holds, as "3 5 ".
std::string descriptors_of_a_child(int last, const ProcessOptions& opts) {
    const std::string script = "n=3; while [ $n -le " + std::to_string(last) +
                               " ]; do [ -e /dev/fd/$n ] && printf '%s ' $n; n=$((n+1)); done; exit 0";
    const auto r = run_process({"sh", "-c", script}, opts);
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
}

// A descriptor opened without close-on-exec (as a library's socket is, or a
// pipe between pipe() and fcntl()) reaches no child, even with two children
// started at once.
TEST(RunProcess, AChildHoldsOnlyTheDescriptorsMeantForIt) {
    TempDir dir;
    testing::write_file(dir / "passed", "");
    int stray[2];
    ASSERT_EQ(::pipe(stray), 0);
    const int passed = ::open((dir / "passed").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 0);
    // The scan goes 8 beyond the highest descriptor opened here, to reach ones that a start going
    // on in the other thread may have open. With 3, 4 and 5 taken it runs from 3 to 13.
    const int last = std::max({stray[0], stray[1], passed}) + 8;
    ProcessOptions with_passed;
    with_passed.pass_fd = passed;
    std::string plain, handed;
    std::thread first([&] { plain = descriptors_of_a_child(last, {}); });
    std::thread second([&] { handed = descriptors_of_a_child(last, with_passed); });
    first.join();
    second.join();
    EXPECT_EQ(plain, "");
    EXPECT_EQ(handed, std::to_string(PASSED_FD) + " ");
    ::close(stray[0]);
    ::close(stray[1]);
    ::close(passed);
}

TEST(RunProcess, KillsTheWholeProcessGroupOnTimeOut) {
    TempDir dir;
    auto marker = dir / "survivor";
    // The grandchild would write the marker if it outlived the time-out.
    auto r = run_process({"sh", "-c", "(sleep 3; touch " + marker.string() + ") & sleep 30"}, {.timeout_seconds = 0.3});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    // One second longer than the grandchild's sleep of 3, so a missing marker means it was killed
    // and not merely late.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, ReportsTheTerminatingSignal) {
    auto r = run_process({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(RunProcess, ReadsLargeOutputOnBothStreams) {
    // Far more than a pipe holds, on both streams. A parent that read either one to its end before
    // the other would hang, with the child blocked on the full pipe that nobody drains.
    auto r = run_process({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"});
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(RunProcess, StreamsOutputInOrderAndStillCapturesErrors) {
    std::string streamed;
    std::size_t pieces = 0;
    ProcessOptions opts;
    opts.on_output = [&](std::string_view bytes) {
        streamed.append(bytes);
        ++pieces;
    };
    auto r = run_process({"sh", "-c", "seq 1 300000; echo err >&2; exit 4"}, opts);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, "err\n");
    EXPECT_TRUE(r.out.empty());
    // The numbers and their line ends come to 1988895 bytes, so they are expected in several
    // pieces; appended in order they must equal the unstreamed run below.
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(streamed, run_process({"seq", "1", "300000"}).out);
}

TEST(RunProcess, AFailingReceiverEndsTheWholeProcessGroup) {
    TempDir dir;
    auto marker = dir / "survivor";
    ProcessOptions opts;
    // Set far above the 10 seconds checked below, so that an early end can only be due to the
    // throwing receiver and not to the time limit.
    opts.timeout_seconds = 60.0;
    opts.on_output = [](std::string_view) { throw std::runtime_error("receiver failed"); };
    const auto start = std::chrono::steady_clock::now();
    try {
        run_process({"sh", "-c", "echo go; (sleep 3; touch " + marker.string() + ") & sleep 30"}, opts);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "receiver failed");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, StreamingKeepsTheTimeLimit) {
    std::size_t bytes = 0;
    ProcessOptions opts;
    opts.timeout_seconds = 0.3;
    opts.on_output = [&](std::string_view b) { bytes += b.size(); };
    auto r = run_process({"sh", "-c", "echo started; sleep 30"}, opts);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    // "started" and its line end are 8 bytes: what came before the kill was still delivered.
    EXPECT_EQ(bytes, 8u);
}

TEST(RunProcess, SetsEnvironmentAndFolder) {
    TempDir dir;
    auto r = run_process({"sh", "-c", "echo $KESTRELUNE_X; pwd"}, {.cwd = dir.path(), .env = {{"KESTRELUNE_X", "42"}}});
    // canonical() because the temporary folder's path may lead through a symbolic link, while pwd
    // prints the resolved one.
    EXPECT_EQ(r.out, "42\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

// A child starts with the signal mask the program started with, not with
// the signals that the thread starting it blocks for itself.
TEST(RunProcess, AChildStartsWithTheSignalsTheProgramStartedWith) {
    ProcessResult r;
    // The mask belongs to the thread, so blocking SIGTERM in a short-lived one leaves the test's
    // own thread as it was. Had the child inherited the block, the signal would stay pending and
    // the script would go on to exit 7.
    std::thread([&r] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        r = run_process({"sh", "-c", "kill -TERM $$; exit 7"});
    }).join();
    EXPECT_EQ(r.signal, SIGTERM);
}

// Once the ending has begun, a child is refused rather than started where
// the ending may not see it.
TEST(EndAllChildren, RefusesEveryLaterChild) {
    // Done in a process of its own, because later tests here still start children. Exit code 3
    // means refused with OSError, 0 means that the child was started.
    EXPECT_EXIT(
        {
            end_all_children();
            try {
                run_process({"true"});
            } catch (const OSError& e) {
                std::fputs(e.what(), stderr);
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "no program is started while the server ends");
}

TEST(FindProgram, LooksOnPathAndFailsCleanly) {
    TempDir dir;
    testing::write_script(dir.path(), "kestrelune-fake-tool", "echo fake\n");
    testing::PathPrepend path(dir.path());
    ASSERT_TRUE(find_program("kestrelune-fake-tool"));
    EXPECT_EQ(run_process({"kestrelune-fake-tool"}).out, "fake\n");
    EXPECT_FALSE(find_program("kestrelune-no-such-program"));
    EXPECT_THROW(run_process({"kestrelune-no-such-program"}), FileNotFoundError);
}

// On macOS a program missing from PATH is looked for where Homebrew and uv
// put theirs; PATH still wins, and other systems look on PATH alone.
struct FallbackCase {
    const char* name;
    const char* system;
    bool also_on_path;
    const char* found_in;  // "path", "home" or "" for not found
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class FindProgramFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FindProgramFallback, LooksBesidePathOnMacOnly) {
    const FallbackCase& c = GetParam();
    TempDir dir;
    const std::string name = "kestrelune-fallback-tool";
    const auto in_home = testing::write_script(dir / "home" / ".local" / "bin", name, "echo home\n");
    const auto on_path = dir / "path" / name;
    std::filesystem::create_directories(on_path.parent_path());
    if (c.also_on_path) testing::write_script(on_path.parent_path(), name, "echo path\n");
    testing::ScopedEnv home("HOME", (dir / "home").string());
    testing::ScopedEnv path("PATH", on_path.parent_path().string());
    // Sets the system that find_program goes by, which lets the Darwin and Linux cases run on one
    // machine.
    testing::ScopedEnv system(SYSTEM_NAME_ENV, c.system);
    const auto found = find_program(name);
    const std::string where = c.found_in;
    if (where.empty()) {
        EXPECT_FALSE(found);
        EXPECT_THROW(run_process({name}), FileNotFoundError);
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, where == "home" ? in_home : on_path);
    // Each script prints the folder it stands in, so this shows that run_process picks the same
    // file as find_program. With a script in both folders on Darwin the output is "path", not
    // "home".
    EXPECT_EQ(run_process({name}).out, where + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindProgramFallback,
    ::testing::Values(FallbackCase{"MacFindsUvFolder", "Darwin", false, "home"},
                      FallbackCase{"MacPathWins", "Darwin", true, "path"},
                      FallbackCase{"LinuxPathOnly", "Linux", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelune
