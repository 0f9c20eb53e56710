// The command line, run as the real program in a temporary home folder.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;
using kestrelune::testing::file_time_ns;
using kestrelune::testing::read_file;
using kestrelune::testing::TempDir;
using kestrelune::testing::write_file;
using kestrelune::testing::write_script;

// The closing line of an unexpected error. The serve test joins it to the error text and compares
// both with the end of standard error.
const char* const UNEXPECTED_NEXT_STEP =
    "Nächster Schritt: 'kestrelune-server version' prüfen und ggf. kestrelune.app neu installieren.\n";

// A copy of the program with no command spec beside it.
fs::path lonely_copy(const fs::path& root) {
    // The bin level matters: the source-tree lookup goes to the parent of the executable's folder,
    // here root/lonely, and no test puts a spec there.
    const fs::path lonely = root / "lonely" / "bin" / "kestrelune-server";
    fs::create_directories(lonely.parent_path());
    // copy_file without options throws when the target exists, so this works once per root folder.
    fs::copy_file(KESTRELUNE_BINARY, lonely);
    return lonely;
}

// Gives a test its own root folder, which plays home, PATH and applications folder for the program
// that run starts. GoogleTest builds a new fixture object for each test. Members are initialised
// in the order they are declared, so root has to stay ahead of home and bin, which are formed from
// it.
class CliTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path home = root / "home";
    fs::path bin = root / "bin";
    // Links are resolved here because the connect tests compare this string with the command found
    // in the written config.
    fs::path binary = fs::canonical(KESTRELUNE_BINARY);

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(bin);
    }

    // Runs the program and returns its exit code and both output streams. args comes without the
    // program's name, which is put in front here. program may be a path, a bare name that is
    // looked up on PATH, or a shell that starts the real binary itself.
    ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      const fs::path& program = KESTRELUNE_BINARY) {
        args.insert(args.begin(), program.string());
        ProcessOptions opts;
        opts.timeout_seconds = 120;
        // PATH names bin alone. It starts out empty, so a claude command is found there just when
        // a test has written one, and that decides which way connect claude-code takes.
        opts.env = {{"HOME", home.string()},
                    {"PATH", bin.string()},
                    {"KESTRELUNE_TEST_APPLICATIONS_DIR", (root / "Applications").string()}};
        // Laid over the base values: a key that is already there, such as PATH, is replaced, and a
        // new one is added.
        for (auto& [k, v] : env) opts.env[k] = v;
        return run_process(args, opts);
    }

    // Every file below the home folder: a usage error must not write any.
    std::vector<std::string> home_contents() {
        // Folders are listed too, so a newly made empty folder also changes the result. The order
        // is whatever the file system gives; comparing two lists relies on an untouched tree being
        // walked the same way twice.
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
            names.push_back(it->path().string());
        return names;
    }
};

// The whole text is compared, so key order, indentation and the final newline are fixed along with
// the values.
TEST_F(CliTest, VersionPrintsExactlyTheJsonObject) {
    ProcessResult r = run({"version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\n  \"kestrelune_server\": \"1.4.0\",\n  \"compiled\": true\n}\n");
    EXPECT_EQ(r.err, "");
}

// One wrong command line and what its message must mention. name becomes the last part of the
// test's name, so GoogleTest needs it to be unique and made of letters, digits or underscores.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* in_message;  // a piece of the parser's message
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrorTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageErrorTest, EndsWithStatusTwoBeforeAnythingRuns) {
    // These are folders that the install and connect commands write into. With them in place, a
    // command that ran in spite of its bad arguments could leave a trace in home; without them it
    // might stop early and the comparison below would prove little.
    fs::create_directories(home / "Music" / "Ableton" / "User Library");
    fs::create_directories(home / "Library" / "Application Support" / "Claude");
    const auto before = home_contents();
    ProcessResult r = run(GetParam().args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match at the start only, so this means "begins with". The usage
    // line has to come first, while the two pieces searched for below may stand anywhere.
    EXPECT_EQ(r.err.rfind("Aufruf: kestrelune-server", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": Fehler: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().in_message), std::string::npos) << r.err;
    EXPECT_EQ(home_contents(), before);
}

// The port cases lie on both sides of the range 1 to 65535: 0 and 65536 are the nearest wrong
// values, -1 and 70000 lie further out. "--port=65536" also shows that the form with an equals
// sign reaches the same range check. In "--port -1" and "--timeout -2" the second word must be
// taken as the value of the option and not as another option, since the message has to name the
// range or the value. "9878.0" is refused although it is a whole number.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageErrorTest,
    ::testing::Values(
        UsageCase{"NoSubcommand", {}, "Unterbefehl"},
        UsageCase{"UnknownSubcommand", {"deploy"}, "'deploy'"},
        UsageCase{"TopLevelOption", {"--port", "1", "status"}, "--port"},
        UsageCase{"PayloadMissing", {"install-remote-script", "--port", "9000"}, "--payload"},
        UsageCase{"PayloadWithoutValue", {"install-remote-script", "--payload"}, "--payload"},
        UsageCase{"PortNotInteger", {"install-remote-script", "--payload", "/p", "--port", "98x"}, "'98x'"},
        UsageCase{"PortFloat", {"status", "--port", "9878.0"}, "'9878.0'"},
        UsageCase{"InstallPortZero", {"install-remote-script", "--payload", "/p", "--port", "0"}, "1 bis 65535"},
        UsageCase{"InstallPortTooHigh", {"install-remote-script", "--payload=/p", "--port=65536"}, "1 bis 65535"},
        UsageCase{"ConnectPortNegative", {"connect", "claude-desktop", "--port", "-1"}, "1 bis 65535"},
        UsageCase{"StatusPortTooHigh", {"status", "--port", "70000"}, "1 bis 65535"},
        UsageCase{"UnknownTarget", {"connect", "claude-web"}, "'claude-web'"},
        UsageCase{"TargetMissing", {"connect", "--remove"}, "target"},
        UsageCase{"TwoTargets", {"connect", "claude-code", "claude-desktop"}, "'claude-desktop'"},
        UsageCase{"OptionOfAnotherSubcommand", {"connect", "claude-code", "--timeout", "2"}, "--timeout"},
        UsageCase{"FlagWithValue", {"connect", "claude-code", "--remove=yes"}, "--remove"},
        UsageCase{"TimeoutNotANumber", {"status", "--timeout", "fünf"}, "'fünf'"},
        UsageCase{"TimeoutNegative", {"status", "--timeout", "-2"}, "'-2'"},
        UsageCase{"TimeoutInfinite", {"status", "--timeout", "inf"}, "'inf'"},
        UsageCase{"ArgumentToServe", {"serve", "now"}, "'now'"},
        UsageCase{"OptionToVersion", {"version", "--json"}, "--json"}),
    [](const auto& info) { return std::string(info.param.name); });

// Help that was asked for is a success: status 0 and nothing on standard error. The usage errors
// above use status 2 and leave standard output empty.
TEST_F(CliTest, HelpGoesToStandardOutput) {
    ProcessResult top = run({"--help"});
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_EQ(top.err, "");
    // Pieces are searched for one by one, so the layout around them may change, but a line break
    // inside one of them would fail the test.
    for (const char* text : {"kestrelune — MCP-Server-Binary und Setup-Werkzeuge.", "MCP-Server starten (stdio)",
                             "kompiliertes Remote Script in Abletons User Library installieren",
                             "diese Binary bei einem KI-Assistenten als MCP-Server registrieren",
                             "Verbindung zu Ableton Live prüfen (TCP-Ping, JSON-Ausgabe)", "Version ausgeben"})
        EXPECT_NE(top.out.find(text), std::string::npos) << text;

    ProcessResult connect = run({"connect", "-h"});
    EXPECT_EQ(connect.exit_code, 0);
    for (const char* text : {"{claude-code,claude-desktop}", "Registrierung entfernen statt anlegen",
                             "Port, mit dem das Remote Script erreichbar ist (Default: 9878)"})
        EXPECT_NE(connect.out.find(text), std::string::npos) << text;

    ProcessResult install = run({"install-remote-script", "--help"});
    EXPECT_EQ(install.exit_code, 0);
    for (const char* text : {"Pfad zum kompilierten Remote-Script-Ordner 'kestrelune' (in der App: "
                             "Contents/Resources/payload/kestrelune)",
                             "TCP-Port für das Remote Script (Default: 9878)"})
        EXPECT_NE(install.out.find(text), std::string::npos) << text;

    ProcessResult status = run({"status", "-h"});
    EXPECT_NE(status.out.find("Timeout in Sekunden (Default: 5.0)"), std::string::npos);
    // Help wins over a missing required argument.
    EXPECT_EQ(run({"install-remote-script", "-h"}).exit_code, 0);
}

// ---------------------------------------------------------------------------
// install-remote-script

class InstallCliTest : public CliTest {
protected:
    // The layout of the app: the payload lies two levels below Resources, and SetUp puts the
    // command spec into Resources itself.
    fs::path payload = root / "App" / "Resources" / "payload" / "kestrelune";
    // SetUp goes no further than User Library. "Remote Scripts" is left for the program to create,
    // so a test can take its absence as proof that nothing was installed.
    fs::path dest = home / "Music" / "Ableton" / "User Library" / "Remote Scripts" / "kestrelune";

    void SetUp() override {
        // GoogleTest calls the most derived SetUp alone, so the base class's folders have to be
        // asked for here.
        CliTest::SetUp();
        write_file(payload / "__init__.py", "");
        // An empty command list is enough for an install. Tests about the search for the spec
        // remove this file again.
        write_file(root / "App" / "Resources" / "commands.json", "{\"commands\": []}");
        fs::create_directories(home / "Music" / "Ableton" / "User Library");
    }
};

TEST_F(InstallCliTest, InstallsAndPrintsTheNextSteps) {
    // run points KESTRELUNE_TEST_APPLICATIONS_DIR at this Applications folder. The first output
    // line shows the name with ".app" taken off.
    fs::create_directories(root / "Applications" / "Ableton Live 12 Suite.app");
    ProcessResult r = run({"install-remote-script", "--payload", payload.string(), "--port", "9100"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "  ✓ Gefundene Ableton-Installationen: Ableton Live 12 Suite\n"
              "  ✓ Remote Script installiert: " + dest.string() + "\n"
              "Installiert: " + dest.string() + "\n"
              "\n"
              "Nächster Schritt in Ableton Live:\n"
              "  Einstellungen -> Link, Tempo & MIDI -> Control Surface: 'kestrelune'\n"
              "  (Input und Output: None), danach Ableton neu starten.\n");
    EXPECT_EQ(r.err, "");
    // The port is a JSON number here, and no newline follows the closing brace.
    EXPECT_EQ(read_file(dest / "config.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 9100\n}");
}

TEST_F(InstallCliTest, DeployErrorIsPrintedWithBothLines) {
    const fs::path missing = root / "nowhere";
    ProcessResult r = run({"install-remote-script", "--payload", missing.string()});
    // Status 1 marks a command that started and failed, as against 2 for a command line that was
    // refused. Both lines of the message go to standard error.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Fehler: Payload-Ordner nicht gefunden: " + missing.string() +
                         "\nErwartet wird das kompilierte Remote Script (Ordner 'kestrelune', in der App unter "
                         "Contents/Resources/payload/kestrelune).\n");
}

// 1234 from the environment must not turn up in config.json: without --port the written port is
// 9878.
TEST_F(InstallCliTest, EnvironmentPortDoesNotChangeTheDefault) {
    ProcessResult r = run({"install-remote-script", "--payload", payload.string()}, {{"KESTRELUNE_PORT", "1234"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest / "config.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 9878\n}");
}

// Links in the payload. What a folder holds, name by name: file contents,
// link targets and sub-folders, so that "unchanged" means byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> items;
    // The iterator does not enter linked folders by default, so a link that forms a loop cannot
    // keep this walk going forever.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), folder).string();
        // The link test has to come first. is_directory follows links, so a link to a folder would
        // otherwise be recorded as a plain "folder", and a change of its target would go unseen.
        if (it->is_symlink()) items[name] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) items[name] = "folder";
        else items[name] = "file " + read_file(it->path());
    }
    return items;
}

class PayloadLinkTest : public InstallCliTest {
protected:
    void SetUp() override {
        InstallCliTest::SetUp();
        write_file(payload / "core.py", "def create_instance(c):\n    return c\n");
        write_file(payload / "handlers" / "clips.py", "# clips\n");
        // Four levels above the payload: from a link directly inside it, "../../../../outside.py"
        // climbs out of kestrelune, payload, Resources and App and arrives in root.
        write_file(root / "outside.py", "# not ours\n");
        // This path begins with the same characters as the payload's own path. A check that
        // compares the two as plain strings would take x.py for a file inside the payload.
        write_file(payload.parent_path() / "kestrelune-evil" / "x.py", "# a sibling, not the payload\n");
    }

    // The tests with good and with bad links share this call, so their runs differ in the links
    // alone.
    ProcessResult install() { return run({"install-remote-script", "--payload", payload.string()}); }
};

TEST_F(PayloadLinkTest, LinksInsideThePayloadAreInstalledAsWhatTheyLeadTo) {
    // Thirty days back, so a file stamped with the time of the install cannot pass the time
    // comparison below by chance.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(payload / "core.py", old_time);
    fs::create_symlink("core.py", payload / "alias.py");
    // Two hops, chain.py to alias.py to core.py, and the copy must hold what the last one
    // contains.
    fs::create_symlink("alias.py", payload / "chain.py");
    fs::create_symlink(payload / "core.py", payload / "absolute.py");
    fs::create_symlink("../core.py", payload / "handlers" / "up.py");
    // The text of this target leaves the payload and comes back in. It is accepted because the
    // place it ends at lies inside.
    fs::create_symlink("../kestrelune/core.py", payload / "out_and_back.py");
    // Through lib the contents of handlers are installed a second time, including up.py, which is
    // itself a link and is checked as lib/up.py.
    fs::create_directory_symlink("handlers", payload / "lib");
    // An absolute link that reaches the payload through an alias of the app folder.
    fs::create_directory_symlink(root / "App", root / "AppAlias");
    fs::create_symlink(root / "AppAlias" / "Resources" / "payload" / "kestrelune" / "core.py",
                       payload / "through_alias.py");
    // Left out like every __pycache__, so never followed.
    fs::create_directory_symlink("/", payload / "handlers" / "__pycache__");

    ProcessResult r = install();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // This test makes no Applications folder, so the line about found Ableton versions is missing
    // and the install line comes first.
    EXPECT_EQ(r.out.rfind("  ✓ Remote Script installiert: " + dest.string() + "\nInstalliert: ", 0), 0u) << r.out;

    const std::string core = read_file(payload / "core.py");
    for (const char* name : {"alias.py", "chain.py", "absolute.py", "handlers/up.py", "out_and_back.py",
                             "through_alias.py", "lib/up.py"}) {
        EXPECT_FALSE(fs::is_symlink(dest / name)) << name;
        EXPECT_EQ(read_file(dest / name), core) << name;
        EXPECT_EQ(file_time_ns(fs::last_write_time(dest / name)), file_time_ns(old_time)) << name;
    }
    EXPECT_FALSE(fs::is_symlink(dest / "lib"));
    EXPECT_EQ(read_file(dest / "lib" / "clips.py"), "# clips\n");
    // symlink_status looks at the entry itself. Plain exists would follow a link and report a
    // dangling one as absent, so a link copied by mistake could be missed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "handlers" / "__pycache__")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "lib" / "__pycache__")));
}

// One payload that must be refused. A place in named must also stand in links, because the test
// takes the target for the message from there. The reverse is not needed: in GoodAndBadTogether
// alias.py is a good link and is not named.
struct BadLinkCase {
    const char* name;
    // Links to make: place in the payload, target ("@" stands for the test's root folder).
    std::vector<std::pair<std::string, std::string>> links;
    // What the message names, in order: place in the payload, reason.
    std::vector<std::pair<std::string, std::string>> named;
};

void PrintTo(const BadLinkCase& c, std::ostream* os) { *os << c.name; }

class BadPayloadLinkTest : public PayloadLinkTest, public ::testing::WithParamInterface<BadLinkCase> {
protected:
    std::string with_root(std::string text) {
        // The cases are built before a root folder exists, so they cannot hold its path.
        // "@/outside.py" becomes the root's path followed by "/outside.py"; an "@" further along
        // is left alone.
        if (!text.empty() && text[0] == '@') text = root.path().string() + text.substr(1);
        return text;
    }
};

TEST_P(BadPayloadLinkTest, RefusesTheWholeInstallAndNamesTheLink) {
    // A working install comes first, so that the refused one has something it could damage.
    ASSERT_EQ(install().exit_code, 0);
    // No install writes this file. A refused run that still rebuilt the folder would lose it, even
    // if all else came out the same.
    write_file(dest / "added_by_hand.py", "kept");
    // Taken one level above dest, so a work folder left beside the install would show up as well.
    const auto before = snapshot(dest.parent_path());

    std::map<std::string, std::string> targets;
    for (const auto& [place, target] : GetParam().links) {
        fs::create_directories((payload / place).parent_path());
        fs::create_symlink(with_root(target), payload / place);
        // The message is expected to quote the target as it is written in the link, for example
        // "../x", and not the place it resolves to.
        targets[place] = with_root(target);
    }
    ProcessResult r = install();

    std::string items;
    // For FileLoop this gives "a.py -> b.py (bildet eine Schleife); b.py -> a.py (bildet eine
    // Schleife)", with the payload's path before each place. The order of named has to match the
    // order in which the program reports.
    for (const auto& [place, reason] : GetParam().named)
        items += (items.empty() ? "" : "; ") + (payload / place).string() + " -> " + targets[place] + " (" +
                 reason + ")";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Fehler: Ungültige Links im Payload " + payload.string() + ": " + items +
                         "\nNächster Schritt: kestrelune.app neu installieren — oder die genannten Links so "
                         "ändern, dass sie auf Dateien oder Ordner innerhalb des Payloads zeigen.\n");
    EXPECT_EQ(snapshot(dest.parent_path()), before);
}

// The folder loops differ in length. handlers/here leads to its own folder, and handlers/up leads
// to the payload, which holds handlers again. In FoldersIntoEachOther x leads to handlers and
// handlers/back leads through x to handlers once more, so x/back/back would never end; the link
// that closes the circle is the one named. The target of Dangling is looked up from the link's own
// folder, as handlers/missing.py, which no setup step writes.
INSTANTIATE_TEST_SUITE_P(
    Links, BadPayloadLinkTest,
    ::testing::Values(
        BadLinkCase{"RelativeOutside", {{"escape.py", "../../../../outside.py"}},
                    {{"escape.py", "führt aus dem Payload heraus"}}},
        BadLinkCase{"AbsoluteOutside", {{"handlers/abs.py", "@/outside.py"}},
                    {{"handlers/abs.py", "führt aus dem Payload heraus"}}},
        BadLinkCase{"SiblingWithTheSamePrefix", {{"evil.py", "@/App/Resources/payload/kestrelune-evil/x.py"}},
                    {{"evil.py", "führt aus dem Payload heraus"}}},
        BadLinkCase{"RootFolder", {{"root", "/"}}, {{"root", "führt aus dem Payload heraus"}}},
        BadLinkCase{"Dangling", {{"handlers/gone.py", "missing.py"}}, {{"handlers/gone.py", "Ziel fehlt"}}},
        BadLinkCase{"FileLoop", {{"a.py", "b.py"}, {"b.py", "a.py"}},
                    {{"a.py", "bildet eine Schleife"}, {"b.py", "bildet eine Schleife"}}},
        BadLinkCase{"FolderToItsParent", {{"handlers/up", ".."}}, {{"handlers/up", "bildet eine Schleife"}}},
        BadLinkCase{"FolderToItself", {{"handlers/here", "."}}, {{"handlers/here", "bildet eine Schleife"}}},
        BadLinkCase{"FoldersIntoEachOther", {{"x", "handlers"}, {"handlers/back", "../x"}},
                    {{"handlers/back", "bildet eine Schleife"}}},
        BadLinkCase{"GoodAndBadTogether", {{"alias.py", "core.py"}, {"z.py", "@/outside.py"}},
                    {{"z.py", "führt aus dem Payload heraus"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A tree deeper than the descriptors the process may open: the old install
// is moved aside, but it cannot be removed afterwards (even by root).
void make_deep_tree(const fs::path& top, int depth) {
    // The path is put together first and created in one call, which makes every missing level on
    // the way.
    fs::path p = top;
    for (int i = 0; i < depth; ++i) p /= "d";
    fs::create_directories(p);
}

TEST_F(InstallCliTest, OldInstallThatCannotBeRemovedIsNamed) {
    // This install becomes the old one. The deep tree is then added inside it, so it has to be
    // moved aside together with it.
    ASSERT_EQ(run({"install-remote-script", "--payload", payload.string()}).exit_code, 0);
    make_deep_tree(dest / "deep", 300);
    const fs::path scripts = dest.parent_path();

    // The shell lowers its own limit and then replaces itself through exec, so the program
    // inherits the 64 descriptors. The word after the script becomes $0, here the binary, and the
    // rest become "$@", which keeps paths with spaces in one piece.
    ProcessResult r = run({"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", binary.string(), "install-remote-script",
                           "--payload", payload.string(), "--port", "9100"},
                          {}, "/bin/sh");
    // Leftovers are a warning and not a failure: the status stays 0 and the notice is part of
    // standard output.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(scripts))
        if (entry.path() != dest) beside.push_back(entry.path());
    // Exactly one entry beside dest means that no other work folder stayed behind. ASSERT ends the
    // test here, since beside[0] is read below.
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(beside[0].filename().string().rfind(".kestrelune-old-", 0), 0u) << beside[0];
    // The reason inside the brackets is not fixed by this test, so the expected text is split
    // around it: head must open the output, and next is searched for after that.
    const std::string head = "  ✓ Remote Script installiert: " + dest.string() +
                             "\n  ✗ Reste einer früheren Installation konnten nicht entfernt werden: " +
                             beside[0].string() + " (";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    const std::string next = ")\n    Nächster Schritt: diesen Ordner von Hand löschen (das neue Remote Script ist "
                             "vollständig installiert).\nInstalliert: " + dest.string() + "\n";
    EXPECT_NE(r.out.find(next), std::string::npos) << r.out;
    // The new install is complete and in place.
    EXPECT_EQ(read_file(dest / "config.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 9100\n}");
    // The deep tree left with the old folder. Finding it here would mean that the new files had
    // been copied over the old install.
    EXPECT_FALSE(fs::exists(dest / "deep"));

    // The next install, without the limit, clears the leftover quietly.
    ProcessResult again = run({"install-remote-script", "--payload", payload.string()});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out.find("✗"), std::string::npos) << again.out;
    EXPECT_FALSE(fs::exists(beside[0]));
}

// ---------------------------------------------------------------------------
// connect

TEST_F(CliTest, ConnectDesktopRemoveWithNothingRegisteredFails) {
    ProcessResult r = run({"connect", "claude-desktop", "--remove"});
    EXPECT_EQ(r.exit_code, 1);
    // home is still empty, so there is no config to remove an entry from. That counts as a
    // failure, and the explanation goes to standard error alone.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Fehler: Entfernen bei 'claude-desktop' ist fehlgeschlagen oder wurde übersprungen (siehe Meldungen "
              "oben).\n"
              "Nächster Schritt: den Client (Claude Desktop/Code) installiert lassen und den Befehl erneut "
              "ausführen.\n");
}

TEST_F(CliTest, ConnectDesktopWithoutClaudeFolderFails) {
    ProcessResult r = run({"connect", "claude-desktop"});
    EXPECT_EQ(r.exit_code, 1);
    // The detail is printed as a step on standard output, and the summary with the target's name
    // follows on standard error.
    EXPECT_EQ(r.out.rfind("  ✗ Claude Desktop wurde nicht gefunden (Konfig-Ordner fehlt).\n", 0), 0u);
    EXPECT_EQ(r.err.rfind("Fehler: Registrieren bei 'claude-desktop' ist fehlgeschlagen", 0), 0u);
}

TEST_F(CliTest, ConnectDesktopRegistersThisExecutable) {
    const fs::path folder = home / "Library" / "Application Support" / "Claude";
    fs::create_directories(folder);
    ProcessResult r = run({"connect", "claude-desktop", "--port", "9100"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "  ✓ registriert in " + (folder / "claude_desktop_config.json").string() + "\n");
    json config = parse_json(read_file(folder / "claude_desktop_config.json"));
    EXPECT_EQ(config["mcpServers"]["kestrelune"]["command"], binary.string());
    // The port is text here, as values of environment variables are. The config.json of an install
    // holds it as a number.
    EXPECT_EQ(config["mcpServers"]["kestrelune"]["env"]["KESTRELUNE_PORT"], "9100");

    // This run reads the file left by the first one. Port and executable are the same, so the
    // entry already fits, and that is a success too.
    ProcessResult again = run({"connect", "claude-desktop", "--port", "9100"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "  ✓ claude_desktop_config.json: bereits aktuell\n");
}

TEST_F(CliTest, ConnectStartedByBareNameRegistersTheResolvedExecutable) {
    testing::ScopedEnv path{"PATH", binary.parent_path().string()};  // where the lookup happens
    // The program's first word is a bare name, and the PATH that run hands it names bin, where no
    // such file lies. Searching that PATH could not give the path expected below.
    ProcessResult r = run({"connect", "claude-code"}, {}, "kestrelune-server");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No claude command lies in bin, so the entry is written to this file directly.
    json config = parse_json(read_file(home / ".claude.json"));
    EXPECT_EQ(config["mcpServers"]["kestrelune"]["command"], binary.string());
}

// However the program is started, through a link in a folder without a
// command spec beside it, it registers the executable the link leads to and
// finds its command spec beside that.
enum class StartedBy { RelativePath, BareNameOnPath, SymbolicLink };

class StartTest : public InstallCliTest, public ::testing::WithParamInterface<StartedBy> {};

TEST_P(StartTest, RegistersAndFindsItsDataBesideTheResolvedExecutable) {
    const fs::path link = root / "linked" / "bin" / "kestrelune-server";
    fs::create_directories(link.parent_path());
    fs::create_symlink(binary, link);
    // SymbolicLink keeps this value, the absolute path of the link. The two other ways replace it.
    fs::path program = link;
    // Declared outside the if so that the changed PATH lasts through both runs below and is put
    // back when the test ends. It stays empty for the ways that need no lookup.
    std::optional<testing::ScopedEnv> path;
    if (GetParam() == StartedBy::RelativePath) program = fs::relative(link, fs::current_path());
    if (GetParam() == StartedBy::BareNameOnPath) {
        program = link.filename();
        path.emplace("PATH", link.parent_path().string());  // where the lookup happens
    }
    const fs::path folder = home / "Library" / "Application Support" / "Claude";
    fs::create_directories(folder);
    ProcessResult r = run({"connect", "claude-desktop"}, {}, program);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json config = parse_json(read_file(folder / "claude_desktop_config.json"));
    EXPECT_EQ(config["mcpServers"]["kestrelune"]["command"], binary.string());

    // Without the spec in Resources the install has to find one by way of the executable.
    fs::remove(root / "App" / "Resources" / "commands.json");
    ProcessResult install = run({"install-remote-script", "--payload", payload.string()}, {{"KESTRELUNE_SPEC", ""}},
                                program);
    EXPECT_EQ(install.exit_code, 0) << install.err;
    // The folder of the link has no spec either, so this copy shows that the search began at the
    // link's target.
    EXPECT_TRUE(fs::is_regular_file(dest / "commands.json"));
}

std::string start_name(const ::testing::TestParamInfo<StartedBy>& info) {
    // Indexed by the enumerator's value, so the order must be that of StartedBy: BareNameOnPath is
    // 1 and gives names[1]. A new enumerator needs a name here as well, or the index runs past the
    // array.
    const char* names[] = {"RelativePath", "BareNameOnPath", "SymbolicLink"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, StartTest,
                         ::testing::Values(StartedBy::RelativePath, StartedBy::BareNameOnPath, StartedBy::SymbolicLink),
                         start_name);

// The registered command comes from the program's own command line: a
// first word that names a file wins over the file being run.
TEST_F(CliTest, ConnectRegistersTheFileItsCommandLineNames) {
    const fs::path copy = lonely_copy(root.path());
    const fs::path folder = home / "Library" / "Application Support" / "Claude";
    fs::create_directories(folder);
    // "exec -a" runs $1, the built binary, but gives it $0, the path of the copy, as its first
    // word. The running file and the command line then name two different files. bash is used
    // because a plain sh need not know the -a option.
    ProcessResult r = run({"-c", "exec -a \"$0\" \"$1\" connect claude-desktop", copy.string(), binary.string()}, {},
                          "bash");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json config = parse_json(read_file(folder / "claude_desktop_config.json"));
    // The temporary folder may itself be reached through a link, as /tmp is on macOS, so the
    // copy's path is resolved before comparing.
    EXPECT_EQ(config["mcpServers"]["kestrelune"]["command"], fs::canonical(copy).string());
}

TEST_F(CliTest, ConnectCodeHandsTheEntryToClaudeByteForByte) {
    // A fake claude that stores its sixth argument, the JSON entry. printf '%s' adds no newline,
    // so the file holds exactly the bytes that were passed.
    write_script(bin, "claude",
                 "printf '%s' \"$6\" > \"" + (root / "arg").string() + "\"\nexit 0\n");
    ProcessResult r = run({"connect", "claude-code"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "  ✓ Claude Code: registriert (claude mcp add-json)\n");
    // Compared as text and not as parsed JSON, so the spaces and the key order count. No --port
    // was given, hence 9878.
    EXPECT_EQ(read_file(root / "arg"), "{\"command\": \"" + binary.string() +
                                           "\", \"args\": [\"serve\"], \"env\": {\"KESTRELUNE_PORT\": \"9878\"}}");
}

TEST_F(CliTest, ConnectCodeFailedRemovalEndsWithStatusOne) {
    write_script(bin, "claude", "exit 1\n");
    ProcessResult r = run({"connect", "claude-code", "--remove"});
    EXPECT_EQ(r.exit_code, 1);
    // The number in the brackets is the exit status of the fake claude written above.
    EXPECT_EQ(r.out, "  ✗ Claude Code: Entfernen fehlgeschlagen (claude mcp remove, Exit-Status 1)\n");
    EXPECT_EQ(r.err.rfind("Fehler: Entfernen bei 'claude-code' ist fehlgeschlagen", 0), 0u);
}

TEST_F(CliTest, ConnectOperatingSystemFailureIsReported) {
    fs::create_directories(home / ".claude.json");  // a folder where the file belongs
    ProcessResult r = run({"connect", "claude-code"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // What follows the colon comes from the failure itself and is left open. The start of the
    // message and the line with the next step are what is fixed.
    EXPECT_EQ(r.err.rfind("Fehler: Registrierung fehlgeschlagen: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nNächster Schritt: Schreibrechte der Konfigurationsdatei prüfen und erneut versuchen.\n"),
              std::string::npos);
}

TEST_F(InstallCliTest, NoCommandSpecAnywhereChangesNothing) {
    // Together with the lonely copy as program this leaves no spec beside the payload and none
    // beside the executable.
    fs::remove(root / "App" / "Resources" / "commands.json");
    ProcessResult r = run({"install-remote-script", "--payload", payload.string()}, {{"KESTRELUNE_SPEC", ""}},
                          lonely_copy(root.path()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Fehler: commands.json nicht gefunden — weder neben dem Payload noch im Serverpaket.\n"
              "Nächster Schritt: kestrelune.app neu installieren (die Installation ist unvollständig).\n");
    // SetUp did not create "Remote Scripts", so its absence shows that the run failed before it
    // made any folder for the install.
    EXPECT_FALSE(fs::exists(dest.parent_path()));
}

// ---------------------------------------------------------------------------
// serve

TEST_F(CliTest, ServeWithoutCommandSpecIsAnUnexpectedError) {
    ProcessResult r = run({"serve"}, {{"KESTRELUNE_SPEC", ""}}, lonely_copy(root.path()));
    EXPECT_EQ(r.exit_code, 1);
    // In stdio mode standard output carries the MCP messages, so error text printed there would
    // reach the client as protocol data.
    EXPECT_EQ(r.out, "");
    // Put together from the error's type, the text of SPEC_NOT_FOUND_MESSAGE and the closing line.
    // It is compared with the end of the output, so other lines may come before it.
    const std::string tail = std::string("Unerwarteter Fehler (FileNotFoundError): commands.json not found — set "
                                         "KESTRELUNE_SPEC or run from the repo\n") +
                             UNEXPECTED_NEXT_STEP;
    // With a shorter output the subtraction below would wrap around to a huge position, and substr
    // would throw instead of showing the text.
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

}  // namespace
}  // namespace kestrelune
