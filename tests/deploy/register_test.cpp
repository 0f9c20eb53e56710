// Registering with Claude Desktop and Claude Code in a temporary home folder.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "deploy.hpp"
#include "support/test_env.hpp"

namespace kestrelune::deploy {
namespace {

namespace fs = std::filesystem;
using kestrelune::testing::file_time_ns;
using kestrelune::testing::read_file;
using kestrelune::testing::ScopedEnv;
using kestrelune::testing::TempDir;
using kestrelune::testing::write_file;
using kestrelune::testing::write_script;

// Checks how the server is entered into and removed from the settings of Claude Desktop and Claude
// Code, with HOME and PATH pointing into a temporary folder. The json built here goes to
// connect_claude_desktop or connect_claude_code; the tests capture what is printed and then read
// the settings file back. For Claude Code, a fake claude script on PATH decides whether the
// command or the file is used. The text comparisons rely on json keeping its members in the order
// they were added: command, args, env.
json entry(const std::string& command, const std::string& port) {
    json spec = json::object();
    spec["command"] = command;
    spec["args"] = json::array({"serve"});
    spec["env"] = json::object({{"KESTRELUNE_PORT", port}});
    return spec;
}

// Each test chooses its starting state by what it creates: no Claude folder means Claude Desktop
// is not installed, and no script in bin means there is no claude command.
class RegisterTest : public ::testing::Test {
protected:
    // First member, because the paths and environment values below are built from it.
    TempDir root;
    fs::path home = root / "home";
    fs::path bin = root / "bin";
    ScopedEnv home_env{"HOME", (root / "home").string()};
    // Only our own folder on PATH: no real claude can be found.
    ScopedEnv path_env{"PATH", (root / "bin").string()};
    // Not created by SetUp; the tests for a missing Claude Desktop depend on that.
    fs::path claude_folder = root / "home" / "Library" / "Application Support" / "Claude";
    fs::path desktop_file = claude_folder / "claude_desktop_config.json";
    fs::path code_file = root / "home" / ".claude.json";
    // The path need not exist on the test machine: the connect functions are expected to write the
    // spec they are given, without looking for the program.
    json spec = entry("/Applications/kestrelune.app/Contents/MacOS/kestrelune-server", "9878");

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(bin);
    }

    // Runs f with standard output captured; returns what it printed.
    template <class F>
    std::string printed(F f) {
        ::testing::internal::CaptureStdout();
        // The capture has to end before an exception leaves, because gtest allows one stdout
        // capture at a time and the next CaptureStdout would abort the program.
        try {
            f();
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            // Passed on unchanged, so that EXPECT_THROW around printed() sees the original
            // exception.
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // A fake claude that records its arguments (NUL-separated) and exits
    // with the given status.
    fs::path fake_claude(int status) {
        // The script body uses only shell builtins (printf, exit), so it runs although PATH holds
        // nothing but bin. The status picks the branch under test: 0 for success, anything else
        // for a failed command.
        return write_script(bin, "claude",
                            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + (root / "claude.args").string() +
                                "\"\nexit " + std::to_string(status) + "\n");
    }

    // Cuts the recorded bytes at each NUL. For "mcp\0add-json\0" the first NUL is at 3, giving
    // "mcp" and start 4; the next is at 12, giving "add-json" and start 13, where the search ends.
    // NUL works as a separator because no argument can contain one, while the JSON argument has
    // spaces and quotes.
    std::vector<std::string> claude_args() {
        std::vector<std::string> args;
        std::string raw = read_file(root / "claude.args");
        std::size_t start = 0;
        for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
            args.push_back(raw.substr(start, nul - start));
        return args;
    }
};

TEST(ServerSpecTest, PointsAtThisExecutableWithThePortAsText) {
    json spec = server_spec(9878);
    // Fatal, because the next lines step through the first two members.
    ASSERT_EQ(spec.size(), 3u);
    // The position is checked as well as the presence, since the order shows in the written files.
    EXPECT_EQ(spec.begin().key(), "command");
    EXPECT_EQ(std::next(spec.begin()).key(), "args");
    fs::path command = spec["command"].get<std::string>();
    EXPECT_TRUE(command.is_absolute());
    EXPECT_TRUE(fs::is_regular_file(command));
    // This test program, where the build puts it.
    EXPECT_EQ(fs::canonical(command), fs::canonical(fs::path(KESTRELUNE_BUILD_DIR) / "tests" / "test_deploy"));
    EXPECT_EQ(spec["args"], json::array({"serve"}));
    EXPECT_EQ(dump_compact(spec["env"]), "{\"KESTRELUNE_PORT\": \"9878\"}");
    // The port is turned into text without a range check, as in the install.
    EXPECT_EQ(server_spec(70000)["env"]["KESTRELUNE_PORT"], "70000");
}

// The first word of the command line names the registered file when it
// names one (made absolute, links resolved); otherwise the executable the
// process reports is registered.
TEST(ServerSpecTest, TakesTheFileTheCommandLineNames) {
    TempDir dir;
    const fs::path file = write_script(dir.path(), "kestrelune-server", "exit 0\n");
    const fs::path link = dir / "link";
    fs::create_symlink(file, link);
    const fs::path self = fs::canonical(fs::path(KESTRELUNE_BUILD_DIR) / "tests" / "test_deploy");
    // Resolved like the expected result, because the path of the temporary folder may itself run
    // through links.
    const fs::path resolved = fs::canonical(file);
    // One row per way of starting the program. The bare name gives self, not the script, because
    // the script lies in the temporary folder and not in the working folder. The relative row is
    // computed from the current folder, so it holds wherever the tests are started.
    const struct {
        const char* name;
        std::optional<fs::path> started_as;
        fs::path command;
    } cases[] = {
        {"absolute", file, resolved},
        {"relative", fs::relative(file, fs::current_path()), resolved},
        {"link", link, resolved},
        {"bare name", fs::path("kestrelune-server"), self},
        {"missing file", dir / "gone", self},
        {"a folder", dir.path(), self},
        {"empty", fs::path(), self},
        {"none", std::nullopt, self},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_spec(9878, c.started_as)["command"], c.command.string()) << c.name;
    }
}

TEST(ClaudeArgumentTest, EscapesEverythingOutsideAscii) {
    json spec = entry("/Users/zoë/Apps/\"K\\n\"/🎵/kestrelune-server", "9878");
    EXPECT_EQ(claude_json_argument(spec),
              "{\"command\": \"/Users/zo\\u00eb/Apps/\\\"K\\\\n\\\"/\\ud83c\\udfb5/kestrelune-server\", "
              "\"args\": [\"serve\"], \"env\": {\"KESTRELUNE_PORT\": \"9878\"}}");
}

// ---------------------------------------------------------------------------
// Claude Desktop

TEST_F(RegisterTest, DesktopMissingFolderWhenAdding) {
    // Starts as the opposite of the expected result, here and in the other tests, so a call that
    // never delivers its answer cannot pass.
    bool done = true;
    std::string out = printed([&] { done = connect_claude_desktop(spec); });
    EXPECT_FALSE(done);
    EXPECT_EQ(out,
              "  ✗ Claude Desktop wurde nicht gefunden (Konfig-Ordner fehlt).\n"
              "    Nächster Schritt: Claude Desktop installieren (https://claude.ai/download) und den Befehl "
              "erneut ausführen.\n");
    // The refusal must not create the folder, or a second run would take Claude Desktop for
    // installed.
    EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(RegisterTest, DesktopMissingFolderWhenRemovingIsSilent) {
    // Removing where nothing is installed is no error for the user: the result is false, but no
    // message appears.
    bool done = true;
    EXPECT_EQ(printed([&] { done = connect_claude_desktop(spec, true); }), "");
    EXPECT_FALSE(done);
}

TEST_F(RegisterTest, DesktopCreatesAMissingFileWithoutBackup) {
    fs::create_directories(claude_folder);
    bool done = false;
    std::string out = printed([&] { done = connect_claude_desktop(spec); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "  ✓ registriert in " + desktop_file.string() + "\n");
    // Fixes the layout byte for byte: two spaces per level, one array element per line and a line
    // break at the end.
    EXPECT_EQ(read_file(desktop_file),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"kestrelune\": {\n"
              "      \"command\": \"/Applications/kestrelune.app/Contents/MacOS/kestrelune-server\",\n"
              "      \"args\": [\n"
              "        \"serve\"\n"
              "      ],\n"
              "      \"env\": {\n"
              "        \"KESTRELUNE_PORT\": \"9878\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}\n");
    // There was no earlier file, so there is nothing to back up.
    EXPECT_FALSE(fs::exists(desktop_file.string() + ".bak"));
}

TEST_F(RegisterTest, DesktopReplacesTheEntryInPlaceAndKeepsEverythingElse) {
    fs::create_directories(claude_folder);
    // The old entry sits between two others and has an extra member, so a changed position or a
    // merge instead of a replacement would show.
    const std::string before =
        "{\"theme\": \"dunkel\", \"mcpServers\": {\"a\": {\"command\": \"a\"}, \"kestrelune\": "
        "{\"command\": \"old\", \"args\": [\"serve\"], \"env\": {\"KESTRELUNE_PORT\": \"1\"}, \"extra\": 1}, "
        "\"z\": {}}, \"läuft\": true}";
    write_file(desktop_file, before);
    bool done = false;
    printed([&] { done = connect_claude_desktop(spec); });
    EXPECT_TRUE(done);
    json after = parse_json(read_file(desktop_file));
    json expected = parse_json(before);
    // Assigning to an existing key keeps its place, so expected still lists a, kestrelune, z. The
    // whole value is replaced, which drops "extra".
    expected["mcpServers"]["kestrelune"] = spec;
    EXPECT_EQ(dump_compact(after), dump_compact(expected));  // same members in the same order
    EXPECT_NE(read_file(desktop_file).find("\"läuft\""), std::string::npos);  // non-ASCII kept
    // The backup holds the old text as it was, not a reformatted version.
    EXPECT_EQ(read_file(desktop_file.string() + ".bak"), before);
}

TEST_F(RegisterTest, DesktopEqualEntryInOtherKeyOrderIsUpToDate) {
    fs::create_directories(claude_folder);
    const std::string before =
        "{\"mcpServers\": {\"kestrelune\": {\"env\": {\"KESTRELUNE_PORT\": \"9878\"}, \"args\": [\"serve\"], "
        "\"command\": \"/Applications/kestrelune.app/Contents/MacOS/kestrelune-server\"}}}";
    write_file(desktop_file, before);
    // Kept to show that the file is not written at all; comparing the text alone would miss a
    // rewrite with the same bytes.
    const auto stamp = fs::last_write_time(desktop_file);
    bool done = false;
    std::string out = printed([&] { done = connect_claude_desktop(spec); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "  ✓ claude_desktop_config.json: bereits aktuell\n");
    EXPECT_EQ(read_file(desktop_file), before);
    EXPECT_EQ(file_time_ns(fs::last_write_time(desktop_file)), file_time_ns(stamp));
    EXPECT_FALSE(fs::exists(desktop_file.string() + ".bak"));
}

TEST_F(RegisterTest, DesktopRemovesTheEntryAndKeepsAnEmptyServerList) {
    fs::create_directories(claude_folder);
    write_file(desktop_file, "{\"mcpServers\": {\"kestrelune\": {\"command\": \"x\"}}, \"b\": 2}");
    bool done = false;
    std::string out = printed([&] { done = connect_claude_desktop(spec, true); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "  ✓ entfernt aus " + desktop_file.string() + "\n");
    // The emptied mcpServers object stays, and the other members survive, though the file is laid
    // out anew.
    EXPECT_EQ(read_file(desktop_file), "{\n  \"mcpServers\": {},\n  \"b\": 2\n}\n");

    // Nothing left to remove: false, silent, untouched.
    const std::string now = read_file(desktop_file);
    out = printed([&] { done = connect_claude_desktop(spec, true); });
    EXPECT_FALSE(done);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(desktop_file), now);
}

// The content is a std::string because some cases hold bytes that are not valid UTF-8; name labels
// the case in the test output.
struct BrokenConfig {
    const char* name;
    std::string bytes;
};

// gtest finds this function by its name and signature; without it, a failing case would be shown
// as a dump of the object's raw bytes.
void PrintTo(const BrokenConfig& c, std::ostream* os) { *os << c.name; }

class BrokenConfigTest : public RegisterTest, public ::testing::WithParamInterface<BrokenConfig> {};

TEST_P(BrokenConfigTest, IsSkippedAndLeftUntouched) {
    fs::create_directories(claude_folder);
    write_file(desktop_file, GetParam().bytes);
    // Adding and removing run on the same file, which works because the first pass has to leave it
    // unchanged.
    for (bool remove : {false, true}) {
        bool done = true;
        std::string out = printed([&] { done = connect_claude_desktop(spec, remove); });
        EXPECT_FALSE(done);
        EXPECT_EQ(out, "  ✗ " + desktop_file.string() + " ist kein gültiges JSON — übersprungen (bitte prüfen)\n");
        EXPECT_EQ(read_file(desktop_file), GetParam().bytes);
        EXPECT_FALSE(fs::exists(desktop_file.string() + ".bak"));
    }
}

// The text behind the byte order mark is valid JSON, so that case shows that the mark alone leads
// to refusal. The lambda turns the names into test names, which may not contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Configs, BrokenConfigTest,
    ::testing::Values(BrokenConfig{"SyntaxError", "{\"mcpServers\": {,}"},
                      BrokenConfig{"TrailingComma", "{\"mcpServers\": {},}"},
                      BrokenConfig{"InvalidUtf8", "{\"name\": \"\xff\xfe\"}"},
                      BrokenConfig{"ByteOrderMark", "\xEF\xBB\xBF{\"mcpServers\": {}}"},
                      BrokenConfig{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegisterTest, ServerListThatIsNoObjectIsNeverRewritten) {
    fs::create_directories(claude_folder);
    write_file(desktop_file, "{\"mcpServers\": [1, 2]}");
    // Adding cannot go on without an object to put the entry into, so it throws; removing finds no
    // entry in the list and just returns false.
    EXPECT_THROW(printed([&] { connect_claude_desktop(spec); }), Error);
    bool done = true;
    printed([&] { done = connect_claude_desktop(spec, true); });
    EXPECT_FALSE(done);
    EXPECT_EQ(read_file(desktop_file), "{\"mcpServers\": [1, 2]}");
}

// A write that fails half-way (here: the file-size limit) must leave the old
// configuration whole.
TEST_F(RegisterTest, FailedWriteLeavesTheOldFileWhole) {
    fs::create_directories(claude_folder);
    const std::string before = "{\"mcpServers\": {}}";
    write_file(desktop_file, before);
    // The 4000-character command pushes the new file past the 2048-byte limit set below, while the
    // backup of the 18-byte original fits under it.
    const json long_spec = entry("/" + std::string(4000, 'x'), "9878");
    // A child process takes the limit, because lowering it here would affect the tests that
    // follow.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
        // child, so the code under test gets to handle it.
        struct rlimit limit {2048, 2048};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 3;
        // The exit status carries the outcome to the parent: 0 if nothing was thrown, 1 for an
        // exception.
        try {
            connect_claude_desktop(long_spec);
            code = 0;
        } catch (const std::exception&) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False if a signal ended the child, in which case WEXITSTATUS would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(desktop_file), before);
    // The backup is already complete when the write of the new file fails.
    EXPECT_EQ(read_file(desktop_file.string() + ".bak"), before);
    std::vector<std::string> names;
    // Lists the folder to show that no half-written temporary file remains beside the two expected
    // ones.
    for (const auto& e : fs::directory_iterator(claude_folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"claude_desktop_config.json", "claude_desktop_config.json.bak"}));
}

TEST_F(RegisterTest, OperatingSystemFailuresReachTheCaller) {
    // The path exists but cannot be read as a file, which is a system failure and not broken JSON,
    // so it is thrown rather than reported and skipped.
    fs::create_directories(claude_folder / "claude_desktop_config.json");  // a folder in the file's place
    EXPECT_THROW(printed([&] { connect_claude_desktop(spec); }), std::exception);
    EXPECT_TRUE(fs::is_directory(desktop_file));
}

// ---------------------------------------------------------------------------
// Claude Code

TEST_F(RegisterTest, CodeRegistersThroughTheClaudeCommand) {
    fake_claude(0);
    bool done = false;
    std::string out = printed([&] { done = connect_claude_code(spec); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "  ✓ Claude Code: registriert (claude mcp add-json)\n");
    // The spec travels as one argument, in the same escaped form that claude_json_argument gives.
    EXPECT_EQ(claude_args(), (std::vector<std::string>{"mcp", "add-json", "-s", "user", "kestrelune",
                                                       claude_json_argument(spec)}));
    // When the command succeeds, the settings file is left to it. The fake writes none, so any
    // file here would come from the code under test.
    EXPECT_FALSE(fs::exists(code_file));
}

TEST_F(RegisterTest, CodeFallsBackToItsFileWhenTheCommandFails) {
    fake_claude(1);
    bool done = false;
    std::string out = printed([&] { done = connect_claude_code(spec); });
    EXPECT_TRUE(done);
    // The failed command is not mentioned: the user sees only the registration that worked.
    EXPECT_EQ(out, "  ✓ registriert in " + code_file.string() + "\n");
    EXPECT_EQ(parse_json(read_file(code_file)), json::object({{"mcpServers", {{"kestrelune", spec}}}}));
}

TEST_F(RegisterTest, CodeRemovalThroughTheCommand) {
    write_file(code_file, "{\"mcpServers\": {\"kestrelune\": {}}}");
    fake_claude(0);
    bool done = false;
    std::string out = printed([&] { done = connect_claude_code(spec, true); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "  ✓ Claude Code: Registrierung entfernt\n");
    EXPECT_EQ(claude_args(), (std::vector<std::string>{"mcp", "remove", "-s", "user", "kestrelune"}));
    // The entry is still there because the fake command removes nothing, which proves that the
    // file is not edited in addition.
    EXPECT_EQ(read_file(code_file), "{\"mcpServers\": {\"kestrelune\": {}}}");
}

TEST_F(RegisterTest, CodeFailedRemovalIsAFailure) {
    // Unlike adding, a failed removal does not fall back to the file: it returns false and reports
    // the exit status.
    fake_claude(1);
    bool done = true;
    std::string out = printed([&] { done = connect_claude_code(spec, true); });
    EXPECT_FALSE(done);
    EXPECT_EQ(out, "  ✗ Claude Code: Entfernen fehlgeschlagen (claude mcp remove, Exit-Status 1)\n");
}

TEST_F(RegisterTest, CodeWithoutCommandEditsItsFile) {
    // No script is in bin, so these three steps all go through the file: remove without a file,
    // add, remove again.
    bool done = true;
    EXPECT_EQ(printed([&] { done = connect_claude_code(spec, true); }), "");
    EXPECT_FALSE(done);  // nothing to remove, no file

    std::string out = printed([&] { done = connect_claude_code(spec); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "  ✓ registriert in " + code_file.string() + "\n");

    out = printed([&] { done = connect_claude_code(spec, true); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "  ✓ entfernt aus " + code_file.string() + "\n");
    EXPECT_EQ(read_file(code_file), "{\n  \"mcpServers\": {}\n}\n");
}

TEST_F(RegisterTest, ClaudeOnPathThatIsNotExecutableIsNotUsed) {
    // Written without the execute permission, so the search has to pass over it and the
    // registration lands in the file.
    write_file(bin / "claude", "not a program");
    bool done = false;
    printed([&] { done = connect_claude_code(spec); });
    EXPECT_TRUE(done);
    EXPECT_TRUE(fs::exists(code_file));
}

}  // namespace
}  // namespace kestrelune::deploy
