// The real binary: its local tools in tools/list, and a Live-file tool
// called over MCP against the simulated Live.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "spec_loader.hpp"
#include "support/fake_live.hpp"
#include "support/live_file_reader.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kUnsetEnv = {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"};

std::unique_ptr<testing::ChildProcess> serve(int port, std::map<std::string, std::string> env = {}) {
    env.emplace("KESTRELUNE_PORT", std::to_string(port));
    auto server = std::make_unique<testing::ChildProcess>(std::vector<std::string>{KESTRELUNE_BINARY, "serve"}, env,
                                                          kUnsetEnv);
    server->mcp().initialize();
    return server;
}

TEST(ServeLiveFiles, SavesASessionClipIntoTheLibraryOfItsHome) {
    testing::TempDir home;
    fs::create_directories(home / "Music/Ableton/User Library");
    testing::FakeLiveProcess live;
    auto server = serve(live.port(), {{"HOME", home.path().string()}, {SYSTEM_NAME_ENV, "Darwin"}});

    json result = server->mcp().call(1, "save_clip_to_library", json{{"track", 1}, {"scene", 0}});
    ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
    json report = parse_json(result["content"][0]["text"].get<std::string>());
    const fs::path written = home / "Music/Ableton/User Library/kestrelune/Clips/Bassline.alc";
    EXPECT_EQ(report["path"], written.string());
    EXPECT_EQ(report["notes_saved"], 2);
    auto content = testing::read_live_file(written);
    EXPECT_EQ(testing::xml_find_all(content.root, "MidiNoteEvent").size(), 2u);

    json refused = server->mcp().call(2, "customize_rack", json{{"source", (home / "none.adg").string()},
                                                                 {"macro_names", {{"0", "x"}}}});
    EXPECT_TRUE(refused["isError"].get<bool>());
    EXPECT_EQ(refused["content"][0]["text"], "[INVALID_PARAMS] file not found: " + (home / "none.adg").string());
}

}  // namespace
}  // namespace kestrelune
