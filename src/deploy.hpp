#pragma once
// Setup: installs the remote script into Ableton Live's user remote-script
// folder and registers this executable as an MCP server with Claude Desktop
// and Claude Code.
//
// Everything works on the macOS folder layout under the user's home folder
// (home_dir(), read at every call) and below the applications folder. The
// applications folder can be pointed elsewhere with the environment variable
// named by APPLICATIONS_DIR_ENV: a test seam, since the folder is only read
// to list the installed Live versions.
//
// Progress goes to standard output as "  ✓ " / "  ✗ " lines. The install half
// raises DeployError with a complete German message; the registration half
// never does and reports a failed or skipped step with a "  ✗ " line and a
// false result. Operating-system failures of the registration half reach the
// caller as OSError / std::filesystem::filesystem_error.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kestrelune::deploy {

// The remote script's default TCP port.
inline constexpr int DEFAULT_PORT = 9878;
// Name of the installed remote-script folder.
inline constexpr const char* SCRIPT_NAME = "kestrelune";
// Name of our entry under "mcpServers" and for the claude command.
inline constexpr const char* SERVER_NAME = "kestrelune";
// Test seam: when set and not empty, used instead of "/Applications".
inline constexpr const char* APPLICATIONS_DIR_ENV = "KESTRELUNE_TEST_APPLICATIONS_DIR";

// Progress lines on standard output: the text itself, "  ✓ " + text,
// "  ✗ " + text.
void say(const std::string& msg);
void ok(const std::string& msg);
void fail(const std::string& msg);

// The folders in which Ableton Live looks for user remote scripts and that
// exist or can be created, first the User Library's, then those of the Live
// preference folders; possibly empty.
std::vector<std::filesystem::path> remote_script_dirs();

// Names of the "Ableton Live*.app" applications, without ".app", sorted.
std::vector<std::string> detect_live_versions();

// The command spec to install with the payload: commands.json in the payload,
// its parent or its grandparent, else where the server would load it from.
// Throws DeployError when there is none.
std::filesystem::path find_commands_json(const std::filesystem::path& payload);

// Installs the payload folder (a leading "~" is expanded) as the folder
// SCRIPT_NAME in the first remote-script folder, with commands.json and a
// config.json holding host and port. Links in the payload are installed as
// what they lead to; a link that leads out of the payload, dangles or loops
// refuses the install before anything changes. Returns the installed folder
// (always exactly one). Throws DeployError for every failure; an existing
// install stays as it was until the new copy is complete. A folder of ours
// that cannot be removed afterwards is named in a "  ✗ " line.
std::vector<std::filesystem::path> install_remote_script(const std::string& payload,
                                                         int port = DEFAULT_PORT);

// The server entry for the running executable:
// {"command": <absolute path>, "args": ["serve"], "env": {"KESTRELUNE_PORT": "<port>"}}.
// `started_as` is the first word of the command line that started us
// (main's argv[0]); the command is the file it names, else the executable
// the process reports.
json server_spec(int port = DEFAULT_PORT, const std::optional<std::filesystem::path>& started_as = std::nullopt);

// The entry as the one-line JSON argument of "claude mcp add-json": ", " and
// ": " separators, every character outside ASCII as a lowercase \u escape.
std::string claude_json_argument(const json& spec);

// Registers with (or, with remove, takes out of) Claude Desktop's
// configuration. True when the file now holds what was asked for.
bool connect_claude_desktop(const json& spec, bool remove = false);

// Registers with (or removes from) Claude Code: through the claude command
// when it is on PATH, else (or when adding through it fails) by editing
// ~/.claude.json.
bool connect_claude_code(const json& spec, bool remove = false);

}  // namespace kestrelune::deploy
