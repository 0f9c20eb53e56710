// save_project with a stand-in osascript first on PATH.
#include <chrono>

#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "local_tools.hpp"
#include "support/test_env.hpp"
#include "tool_calls.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;

// The save test compares this text in full with what the tool passes to osascript, so a change to
// the tool's script, even to its indentation, must be made here as well. Adjacent literals join
// into one string, and there is no newline after "end tell".
constexpr const char* SCRIPT =
    "tell application \"System Events\"\n"
    "  set liveApps to (name of every application process whose name contains \"Live\")\n"
    "  if (count of liveApps) = 0 then error \"Ableton Live is not running\"\n"
    "  set frontmost of application process (item 1 of liveApps) to true\n"
    "  delay 0.3\n"
    "  keystroke \"s\" using command down\n"
    "end tell";

class SaveProject : public ::testing::Test {
protected:
    // Must stay above `record`, whose initialiser uses it: members are built in the order they are
    // declared.
    testing::TempDir dir;
    fs::path record = dir / "argv";
    // Makes the tool see "Darwin", so the macOS path is tested on other hosts too.
    testing::ScopedEnv system_env{SYSTEM_NAME_ENV, "Darwin"};
    LocalTool tool = make_save_project_tool();
    asio::io_context io;

    // An osascript that records its arguments (NUL-separated), then runs `then`.
    void fake_osascript(const std::string& then) {
        // The AppleScript argument holds newlines, so a line-based record could not tell where one
        // argument ends. printf repeats its format for each argument and puts a NUL after it.
        // Recording comes before `then`, so a script that goes on to fail still leaves its record.
        testing::write_script(dir / "bin", "osascript",
                              "printf '%s\\0' \"$@\" > '" + record.string() + "'\n" + then);
    }
    std::vector<std::string> recorded() {
        std::string raw = testing::read_file(record);
        std::vector<std::string> args;
        // Each argument counts only once its closing NUL is found. With "-e", NUL, "abc", NUL the
        // ends are at 2 and 6, the next search from 7 finds nothing, and the result is {"-e",
        // "abc"}. An empty argument is kept as an empty string.
        for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
            args.push_back(raw.substr(start, end - start));
        }
        return args;
    }
};

TEST_F(SaveProject, SendsTheKeystrokeScriptAndReportsItUnverified) {
    fake_osascript("exit 0");
    testing::PathPrepend path(dir / "bin");
    // The unknown key must neither fail the call nor show up among the recorded arguments.
    json result = testing::call_tool(io, tool, json{{"ignored", 1}});
    EXPECT_EQ(recorded(), (std::vector<std::string>{"-e", SCRIPT}));
    // Comparing the dumped texts pins the key order along with the values. `saved` is null, not
    // false, because the outcome is unknown.
    EXPECT_EQ(result.dump(),
              json({{"keystroke_sent", true},
                    {"saved", nullptr},
                    {"note", "Cmd+S was sent to Ableton Live. Whether the set is on disk is NOT verified: an unsaved "
                             "set opens a Save dialog that needs manual input, and Live's API exposes no save "
                             "state. Check Live's title bar."}})
                  .dump());
}

TEST_F(SaveProject, ScriptFailureIsALiveError) {
    const std::string hint =
        "grant your terminal/assistant Accessibility permission in System Settings \u2192 Privacy & Security "
        "\u2192 Accessibility";
    // The first script prints its error with leading blanks, which the expected message no longer
    // has. The second prints nothing, so the message ends right after the colon and space. Exit
    // codes 1 and 3 give the same error code.
    for (auto [then, message] :
         {std::pair<std::string, std::string>{"echo '  execution error: Ableton Live is not running (-2700)' >&2\nexit 1",
                                              "save keystroke failed: execution error: Ableton Live is not running (-2700)"},
          {"exit 3", "save keystroke failed: "}}) {
        fake_osascript(then);
        testing::PathPrepend path(dir / "bin");
        WireError e = testing::wire_error_of([&] { testing::call_tool(io, tool); });
        EXPECT_EQ(e.code(), "LIVE_ERROR");
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.hint(), std::optional<std::string>(hint));
    }
}

TEST_F(SaveProject, OtherSystemsAreRefusedWithoutRunningAnything) {
    fake_osascript("exit 0");
    testing::PathPrepend path(dir / "bin");
    // The fixture built the tool while the name was "Darwin", so this refusal also shows that the
    // system is looked up during the call, not when the tool is made.
    testing::ScopedEnv linux_env(SYSTEM_NAME_ENV, "Linux");
    WireError e = testing::wire_error_of([&] { testing::call_tool(io, tool); });
    EXPECT_EQ(e.code(), "UNSUPPORTED");
    EXPECT_EQ(e.message(), "save_project is macOS-only for now");
    EXPECT_EQ(e.hint(), std::optional<std::string>("save manually with Ctrl+S"));
    // The fake writes its record before anything else, so a missing file means it was not started.
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(SaveProject, MissingOsascriptIsAnUnexpectedFailure) {
    fs::create_directories(dir / "empty");
    // Replaces PATH instead of prepending to it, otherwise a real osascript on a macOS host would
    // be found.
    testing::ScopedEnv path("PATH", (dir / "empty").string());
    // A program that cannot be found ends in a different exception type from a script that ran and
    // failed, which gives a WireError.
    EXPECT_THROW(testing::call_tool(io, tool), FileNotFoundError);
}

TEST_F(SaveProject, LoopKeepsServingWhileTheScriptRuns) {
    fake_osascript("sleep 1\nexit 0");
    testing::PathPrepend path(dir / "bin");
    auto save = testing::spawn_async(io, tool.handler(json::object()));
    bool ticked = false;
    // Starts as the failing value, so the check below passes only if the timer really saw an
    // unfinished save.
    bool save_done_at_tick = true;
    // The timer shares the save's event loop. At 50 ms it falls well inside the script's
    // one-second sleep, so a handler that blocked the loop until the script ended would delay the
    // tick.
    asio::steady_timer tick(io, std::chrono::milliseconds(50));
    tick.async_wait([&](std::error_code) {
        ticked = true;
        save_done_at_tick = save->done;
    });
    ASSERT_TRUE(testing::run_until(io, [&] { return save->done && ticked; }));
    EXPECT_FALSE(save_done_at_tick);
    EXPECT_EQ(save->get()["keystroke_sent"], true);
}

}  // namespace
}  // namespace kestrelune
