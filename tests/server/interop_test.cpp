// Interoperability with a client nobody here wrote: the official MCP
// TypeScript SDK, installed from the npm registry at test time.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;

// Pinned, so every run talks to the same client; installed without running
// any package's install scripts.
constexpr const char* SDK_PACKAGE = "@modelcontextprotocol/sdk@1.32.2";

// Installs the SDK once per build folder; returns why it could not.
std::optional<std::string> install_sdk(const fs::path& dir) {
    // The SDK's own package.json marks a finished install, so later runs in the same build folder
    // return here without looking for npm.
    if (fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) return std::nullopt;
    auto npm = find_program("npm");
    if (!npm) return "npm is not installed";
    fs::create_directories(dir);
    // Giving the folder its own package.json makes it the project root for npm, which would
    // otherwise look for one in the parent folders and could install there.
    testing::write_file(dir / "package.json", R"({"name": "kestrelune-mcp-interop", "private": true, "type": "module"})");
    ProcessOptions opts;
    opts.timeout_seconds = 600;
    opts.cwd = dir;
    auto r = run_process({npm->string(), "install", "--no-audit", "--no-fund", "--ignore-scripts", "--save-exact",
                          SDK_PACKAGE},
                         opts);
    // The text becomes part of the skip message, so npm's error output is cut to its first 2000
    // characters.
    if (!r.ok()) return "npm install " + std::string(SDK_PACKAGE) + " failed: " + r.err.substr(0, 2000);
    return std::nullopt;
}

TEST(McpInterop, TheOfficialTypeScriptClientConnectsListsCallsAndGetsProgress) {
    auto node = find_program("node");
    if (!node) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh --test installs it)";
    const fs::path dir = fs::path(KESTRELUNE_BUILD_DIR) / "mcp-interop";
    // A value here means failure and holds the reason; nullopt means the SDK is in place. Without
    // the SDK the test is skipped, not failed.
    if (auto why = install_sdk(dir)) GTEST_SKIP() << "MCP SDK not available, interop not checked: " << *why;
    // Node looks up packages starting from the importing file's folder, so the client has to sit
    // beside node_modules. Overwriting lets an edited client replace the copy from an earlier run.
    fs::copy_file(fs::path(KESTRELUNE_SOURCE_DIR) / "tests/server/interop/client.mjs", dir / "client.mjs",
                  fs::copy_options::overwrite_existing);

    testing::TempDir tmp;
    testing::write_file(tmp / "script.json", R"({"jobs": {"sweep_parameter": {"steps": 3, "step_interval": 0.05}}})");
    testing::FakeLiveProcess live({"--script", (tmp / "script.json").string()});
    ProcessOptions opts;
    opts.timeout_seconds = 180;
    opts.cwd = dir;
    opts.env = {{"KESTRELUNE_SPEC", ""}, {"KESTRELUNE_LOG", "INFO"}};
    auto r = run_process({node->string(), (dir / "client.mjs").string(), KESTRELUNE_BINARY,
                          std::to_string(live.port())},
                         opts);
    // Stops before the parse, which takes the whole of stdout as one JSON document and would throw
    // on anything else the client printed there.
    ASSERT_TRUE(r.ok()) << "exit " << r.exit_code << "\n" << r.err;
    json out = json::parse(r.out);

    EXPECT_EQ(out["serverVersion"]["name"], "kestrelune");
    EXPECT_TRUE(out["capabilities"].contains("tools"));
    const json& names = out["toolNames"];
    EXPECT_EQ(names[0], "ping");
    EXPECT_NE(std::find(names.begin(), names.end(), "connection_status"), names.end());

    EXPECT_FALSE(out["specCall"]["isError"].get<bool>()) << out["specCall"].dump();
    // Parsed a second time because a tool's answer is JSON carried as a string inside the client's
    // own JSON report.
    EXPECT_TRUE(json::parse(out["specCall"]["content"][0]["text"].get<std::string>()).contains("is_playing"));
    json status = json::parse(out["localCall"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(status["connected"], true);

    EXPECT_FALSE(out["jobCall"]["isError"].get<bool>()) << out["jobCall"].dump();
    // Stops here because the next line reads element 0. A report with no "progress" key also fails
    // cleanly: the lookup yields null, whose size is 0.
    ASSERT_GE(out["progress"].size(), 1u) << out.dump();
    EXPECT_EQ(out["progress"][0]["total"], 1.0);
}

}  // namespace
}  // namespace kestrelune
