// Installing the remote script into a temporary home folder.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "deploy.hpp"
#include "spec_loader.hpp"
#include "support/test_env.hpp"

namespace kestrelune::deploy {
namespace {

namespace fs = std::filesystem;
using kestrelune::testing::file_time_ns;
using kestrelune::testing::read_file;
using kestrelune::testing::ScopedEnv;
using kestrelune::testing::TempDir;
using kestrelune::testing::write_file;

// Runs install_remote_script against a temporary folder tree that stands in for the home folder,
// the applications folder and the app bundle, then compares the files left behind and the text
// printed. InstallTest builds the payload and points the environment at the tree; a test that
// wants a place to install into creates user_library itself. RefusedInstallTest starts from a
// finished install and compares the folder names around it again after each test. The German
// messages are compared word for word, so a new wording in the deploy code needs the same change
// here.
const char* const COPY_NEXT_STEP =
    "Nächster Schritt: Schreibrechte prüfen (Systemeinstellungen → Datenschutz & Sicherheit → Dateien und "
    "Ordner).";

class InstallTest : public ::testing::Test {
protected:
    // Must stay the first member: the initialisers below read it. Members are destroyed in reverse
    // order, so the environment objects go before the folder does.
    TempDir root;
    fs::path home = root / "home";
    fs::path apps = root / "Applications";
    ScopedEnv home_env{"HOME", (root / "home").string()};
    ScopedEnv apps_env{APPLICATIONS_DIR_ENV, (root / "Applications").string()};
    // Given no value, so that a KESTRELUNE_SPEC from the shell running the tests cannot decide
    // which spec is found. Tests that need one open their own ScopedEnv.
    ScopedEnv spec_env{"KESTRELUNE_SPEC", std::nullopt};
    // The app layout: <bundle>/Resources/commands.json, <bundle>/Resources/payload/kestrelune.
    fs::path resources = root / "App" / "Resources";
    fs::path payload = root / "App" / "Resources" / "payload" / "kestrelune";
    // SetUp leaves this folder out on purpose: whether it exists decides between a normal install,
    // the preferences folders and the "not found" error.
    fs::path user_library = root / "home" / "Music" / "Ableton" / "User Library";
    fs::path dest = root / "home" / "Music" / "Ableton" / "User Library" / "Remote Scripts" / "kestrelune";

    // Creates only home and apps itself; the payload folders come into being through write_file,
    // which has to make missing parents.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(apps);
        write_file(payload / "__init__.py", "from .core import create_instance\n");
        write_file(payload / "core.py", "def create_instance(c):\n    return c\n");
        write_file(payload / "handlers" / "clips.py", "# clips\n");
        // Bytecode caches at two depths, so that the copy can be shown to leave them out below the
        // top level too.
        write_file(payload / "__pycache__" / "core.cpython-311.pyc", "bytecode");
        write_file(payload / "handlers" / "__pycache__" / "clips.cpython-311.pyc", "bytecode");
        write_file(resources / "commands.json", "{\"commands\": []}\n");
    }

    std::vector<fs::path> install(int port = DEFAULT_PORT) {
        return install_remote_script(payload.string(), port);
    }

    // The DeployError message of an install that must fail.
    std::string failure(const std::string& payload_text) {
        try {
            install_remote_script(payload_text, DEFAULT_PORT);
        } catch (const DeployError& e) {
            return e.what();
        }
        // ADD_FAILURE records the failure without returning, which a function with a return value
        // needs; the fatal gtest macros only work in void functions.
        ADD_FAILURE() << "no DeployError";
        return "";
    }
};

// Lists files and folders below the given folder as relative names, for example both "handlers"
// and "handlers/clips.py". Contents are not looked at, so two equal trees may still hold different
// text.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(fs::relative(it->path(), folder).string());
    // Directory iteration has no fixed order; without sorting, the comparisons would depend on the
    // file system.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(InstallTest, CopiesPayloadSpecAndConfigIntoTheUserLibrary) {
    fs::create_directories(user_library);  // "Remote Scripts" itself is created
    ::testing::internal::CaptureStdout();
    std::vector<fs::path> installed = install();
    std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(installed, std::vector<fs::path>{dest});
    EXPECT_EQ(out, "  ✓ Remote Script installiert: " + dest.string() + "\n");
    // Neither __pycache__ folder arrives, while commands.json and config.json are added although
    // this payload has neither.
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"__init__.py", "commands.json", "config.json", "core.py",
                                                     "handlers", "handlers/clips.py"}));
    EXPECT_EQ(read_file(dest / "commands.json"), "{\"commands\": []}\n");
    EXPECT_EQ(read_file(dest / "config.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 9878\n}");
    EXPECT_EQ(read_file(dest / "core.py"), read_file(payload / "core.py"));
}

TEST_F(InstallTest, KeepsModificationTimesAndPermissionBits) {
    fs::create_directories(user_library);
    // Thirty days back, so a copy stamped with the current time cannot pass by accident.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(payload / "core.py", old_time);
    fs::last_write_time(resources / "commands.json", old_time);
    fs::permissions(payload / "core.py", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    install();
    EXPECT_EQ(file_time_ns(fs::last_write_time(dest / "core.py")), file_time_ns(old_time));
    EXPECT_EQ(file_time_ns(fs::last_write_time(dest / "commands.json")), file_time_ns(old_time));
    EXPECT_EQ(fs::status(dest / "core.py").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

TEST_F(InstallTest, WritesThePortUncheckedIntoConfig) {
    fs::create_directories(user_library);
    // 70000 is above 65535, the highest TCP port, and still reaches the file as given: the
    // installer does no range check.
    install(70000);
    EXPECT_EQ(read_file(dest / "config.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 70000\n}");
}

TEST_F(InstallTest, ReplacesAnEarlierInstallCompletely) {
    fs::create_directories(user_library);
    install();
    // A file the payload does not have must vanish, which shows that the folder is replaced as a
    // whole and not merged.
    write_file(dest / "added_by_hand.py", "x");
    // The payload's own config.json loses to the generated one (port 9000, not 1), whereas its own
    // commands.json wins over the one in Resources.
    write_file(payload / "config.json", "{\"port\": 1}");
    write_file(payload / "commands.json", "{\"commands\": [1]}");
    install(9000);
    EXPECT_FALSE(fs::exists(dest / "added_by_hand.py"));
    EXPECT_EQ(read_file(dest / "commands.json"), "{\"commands\": [1]}");
    EXPECT_EQ(read_file(dest / "config.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 9000\n}");
    // No staging or retired copies stay beside the install.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dest.parent_path()))
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"kestrelune"});
}

TEST_F(InstallTest, ExpandsTildeInThePayloadPath) {
    fs::create_directories(user_library);
    fs::create_directories(home / "dl");
    // Moves the whole Resources folder, so commands.json still lies two levels above the payload.
    // The fixture's payload and resources paths no longer exist after this.
    fs::rename(payload.parent_path().parent_path(), home / "dl" / "Resources");
    ::testing::internal::CaptureStdout();
    install_remote_script("~/dl/Resources/payload/kestrelune");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(dest / "__init__.py"));
    EXPECT_TRUE(fs::exists(dest / "commands.json"));
}

TEST_F(InstallTest, ListsTheInstalledLiveApplicationsFirst) {
    fs::create_directories(user_library);
    // Two of the four count: "Logic Pro.app" has the wrong name and "Ableton Live 10" lacks the
    // .app ending. They are created with 12 before 11, yet expected sorted and without the ending.
    for (const char* name : {"Ableton Live 12 Suite.app", "Ableton Live 11 Lite.app", "Logic Pro.app",
                             "Ableton Live 10"})
        fs::create_directories(apps / name);
    EXPECT_EQ(detect_live_versions(), (std::vector<std::string>{"Ableton Live 11 Lite", "Ableton Live 12 Suite"}));
    ::testing::internal::CaptureStdout();
    install();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "  ✓ Gefundene Ableton-Installationen: Ableton Live 11 Lite, Ableton Live 12 Suite\n"
                   "  ✓ Remote Script installiert: " + dest.string() + "\n");
}

TEST_F(InstallTest, UsesTheFirstLivePreferencesFolderWithoutAUserLibrary) {
    const fs::path prefs = home / "Library" / "Preferences" / "Ableton";
    fs::create_directories(prefs / "Live 11.3.4" / "User Remote Scripts");
    fs::create_directories(prefs / "Live 12.1" / "User Remote Scripts");
    fs::create_directories(prefs / "Live 12.2");  // no remote-script folder: not a candidate
    fs::create_directories(prefs / "Other" / "User Remote Scripts");
    std::vector<fs::path> dirs = remote_script_dirs();
    // Fatal on a mismatch, because front() and back() below need both entries. Live 11.3.4 and
    // 12.1 qualify; "Other" has the right subfolder but is no Live folder.
    ASSERT_EQ(dirs.size(), 2u);
    for (const auto& d : dirs) EXPECT_EQ(d.filename(), "User Remote Scripts");

    ::testing::internal::CaptureStdout();
    std::vector<fs::path> installed = install();
    ::testing::internal::GetCapturedStdout();
    // Compared with whatever remote_script_dirs puts first, so the test does not fix which Live
    // version that is, only that a single folder receives the install.
    ASSERT_EQ(installed, std::vector<fs::path>{dirs.front() / "kestrelune"});
    EXPECT_FALSE(fs::exists(dirs.back() / "kestrelune"));

    // Once the User Library exists, it comes first.
    fs::create_directories(user_library);
    // Only the User Library exists at this point; its "Remote Scripts" folder is listed before
    // anything has created it.
    EXPECT_EQ(remote_script_dirs().front(), dest.parent_path());
}

TEST_F(InstallTest, CommandSpecBesideThePayloadWinsInOrder) {
    // Candidates are added from weaker to stronger, then removed again: the payload folder beats
    // its parent, and the parent beats Resources, whose file is there from SetUp on.
    write_file(payload.parent_path() / "commands.json", "parent");
    EXPECT_EQ(find_commands_json(payload), payload.parent_path() / "commands.json");
    write_file(payload / "commands.json", "own");
    EXPECT_EQ(find_commands_json(payload), payload / "commands.json");
    fs::remove(payload / "commands.json");
    fs::remove(payload.parent_path() / "commands.json");
    EXPECT_EQ(find_commands_json(payload), resources / "commands.json");
}

TEST_F(InstallTest, FallsBackToWhereTheServerLoadsItsSpec) {
    fs::remove(resources / "commands.json");
    {
        // This path does not exist and is returned all the same: finding the spec and checking
        // that it is there are separate steps.
        ScopedEnv spec{"KESTRELUNE_SPEC", "/somewhere/commands.json"};
        EXPECT_EQ(find_commands_json(payload), fs::path("/somewhere/commands.json"));
    }
    EXPECT_EQ(find_commands_json(payload), spec_path());
}

// Every refused install leaves an earlier one exactly as it was.
class RefusedInstallTest : public InstallTest {
protected:
    // gtest calls only the most derived SetUp, so the base version has to be called by hand, and
    // first, since install() needs its payload.
    void SetUp() override {
        InstallTest::SetUp();
        fs::create_directories(user_library);
        ::testing::internal::CaptureStdout();
        install();
        ::testing::internal::GetCapturedStdout();
        write_file(dest / "added_by_hand.py", "kept");
        // Taken from the parent folder, so a staging folder left beside the install would show up
        // as well.
        before = tree(dest.parent_path());
    }
    // Runs after the test body, even when a fatal assertion ended it. It compares names only; a
    // test that cares about contents has to read them itself.
    void TearDown() override { EXPECT_EQ(tree(dest.parent_path()), before); }
    std::vector<std::string> before;
};

TEST_F(RefusedInstallTest, MissingPayload) {
    const fs::path missing = root / "nowhere" / "kestrelune";
    EXPECT_EQ(failure(missing.string()),
              "Payload-Ordner nicht gefunden: " + missing.string() +
                  "\nErwartet wird das kompilierte Remote Script (Ordner 'kestrelune', in der App unter "
                  "Contents/Resources/payload/kestrelune).");
}

TEST_F(RefusedInstallTest, PayloadThatIsAFile) {
    // 31 is the length of the expected prefix including its final space. A file in the payload's
    // place gets the same refusal as a missing folder.
    EXPECT_EQ(failure((payload / "core.py").string()).substr(0, 31), "Payload-Ordner nicht gefunden: ");
}

TEST_F(RefusedInstallTest, PayloadWithoutPackageMarker) {
    const fs::path empty = root / "empty";
    fs::create_directories(empty);
    EXPECT_EQ(failure(empty.string()),
              empty.string() +
                  " enthält kein importierbares Paket (kein __init__.*) — das ist kein gültiger kestrelune-Payload."
                  "\nNächster Schritt: kestrelune.app neu installieren.");
}

TEST_F(RefusedInstallTest, SpecFromEnvironmentThatDoesNotExist) {
    // With the Resources file gone, the search falls through to the environment variable, whose
    // path is then reported as missing.
    fs::remove(resources / "commands.json");
    const fs::path missing = root / "missing" / "commands.json";
    ScopedEnv spec{"KESTRELUNE_SPEC", missing.string()};
    EXPECT_EQ(failure(payload.string()),
              "commands.json nicht gefunden: " + missing.string() +
                  "\nNächster Schritt: KESTRELUNE_SPEC prüfen oder kestrelune.app neu installieren (die "
                  "Installation ist unvollständig).");
}

TEST_F(RefusedInstallTest, FailedCopyKeepsTheOldInstall) {
    // A named pipe cannot be copied as a file.
    ASSERT_EQ(::mkfifo((payload / "handlers" / "pipe").c_str(), 0600), 0);
    std::string message = failure(payload.string());
    const std::string head = "Kopieren nach " + dest.string() + " fehlgeschlagen: ";
    EXPECT_EQ(message.substr(0, head.size()), head);
    EXPECT_NE(message.find("pipe"), std::string::npos);
    // Takes everything after the first line break. Were there none, npos + 1 would wrap to 0 and
    // the whole message would be compared, so the test would fail.
    EXPECT_EQ(message.substr(message.find('\n') + 1), COPY_NEXT_STEP);
    EXPECT_EQ(read_file(dest / "added_by_hand.py"), "kept");
}

TEST_F(InstallTest, AcceptsAFolderAsPackageMarker) {
    fs::create_directories(user_library);
    const fs::path odd = root / "odd" / "kestrelune";
    // A folder, and without a dot after "__init__": the marker check accepts both.
    fs::create_directories(odd / "__init__dir");
    // Gives this payload its own spec, since no commands.json lies in the folders above it.
    write_file(odd / "commands.json", "{}");
    ::testing::internal::CaptureStdout();
    install_remote_script(odd.string());
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_directory(dest / "__init__dir"));
}

TEST_F(InstallTest, NoRemoteScriptFolderNamesThePayload) {
    // Stays empty if nothing is thrown, which then fails the comparison below.
    std::string message;
    try {
        install();
    } catch (const DeployError& e) {
        message = e.what();
    }
    EXPECT_EQ(message,
              "Abletons 'Remote Scripts'-Ordner wurde nicht gefunden.\n"
              "Nächster Schritt: Ableton Live einmal starten (legt die User Library an) und den Befehl erneut "
              "ausführen — oder manuell kopieren: " +
                  payload.string() + " -> Ableton User Library/Remote Scripts/kestrelune");
    // A refused install must not create the missing Ableton folders as a side effect.
    EXPECT_FALSE(fs::exists(home / "Music"));
}

}  // namespace
}  // namespace kestrelune::deploy
