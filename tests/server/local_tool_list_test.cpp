// The real binary: its local tools in tools/list, and a Live-file tool
// called over MCP against the simulated Live.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "spec_loader.hpp"
#include "support/fake_live.hpp"
#include "support/live_file_reader.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;

// Handed to each server that serve() starts. KESTRELUNE_PORT is not in the list because serve()
// sets it itself.
const std::vector<std::string> kUnsetEnv = {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"};

// Starts the binary and completes the MCP handshake before returning, so a test can send requests
// at once. The caller owns the process through the returned pointer.
std::unique_ptr<testing::ChildProcess> serve(int port, std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing entry alone, so a KESTRELUNE_PORT passed in env wins over the
    // port argument.
    env.emplace("KESTRELUNE_PORT", std::to_string(port));
    auto server = std::make_unique<testing::ChildProcess>(std::vector<std::string>{KESTRELUNE_BINARY, "serve"}, env,
                                                          kUnsetEnv);
    server->mcp().initialize();
    return server;
}

TEST(ServeLocalTools, AllNineteenInTheirFixedOrderAfterTheSpecCommands) {
    const std::vector<std::string> expected{
        "connection_status", "generate_drum_pattern", "generate_chords", "generate_bassline", "generate_melody",
        "music_reference", "list_recipes", "plan_recipe", "run_recipe", "analyze_audio", "transcribe_audio_to_clip",
        "check_warp_grid", "save_clip_to_library", "customize_rack", "analyze_beatgrid", "detect_sections",
        "align_tracks", "save_project", "wait_for"};
    // No simulated Live is started in this test, so the listing has to work without one.
    auto server = serve(testing::unused_port());
    json tools = server->mcp().request(1, "tools/list")["result"]["tools"];
    // Counted from the spec file, so a new spec command needs no change here. The count is also
    // the offset of the first local tool: with 100 commands, the 19 local tools would sit at
    // indexes 100 to 118.
    const std::size_t commands = load_spec_file(std::string(KESTRELUNE_SOURCE_DIR) + "/spec/commands.json")["commands"].size();
    ASSERT_EQ(tools.size(), commands + expected.size());

    asio::io_context io;
    // Needed just to build the table for comparison; io is never run, so no asynchronous work on
    // it proceeds.
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", 1);
    LocalToolTable local = build_local_tools(conn);
    ASSERT_EQ(local.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& listed = tools[commands + i];
        EXPECT_EQ(listed["name"], expected[i]);
        EXPECT_EQ(local[i].name, expected[i]);
        EXPECT_EQ(listed["description"], local[i].description) << expected[i];
        // Comparing the dumped text is stricter than comparing the values: 1 and 1.0 are equal as
        // JSON numbers but print differently.
        EXPECT_EQ(listed["inputSchema"].dump(), local[i].schema.dump()) << expected[i];
    }
}

TEST(ServeLiveFiles, SavesASessionClipIntoTheLibraryOfItsHome) {
    // A temporary home keeps the test out of the real user's library.
    testing::TempDir home;
    fs::create_directories(home / "Music/Ableton/User Library");
    testing::FakeLiveProcess live;
    // Darwin is the system name of macOS, which matches the Music/Ableton path expected below
    // whatever system runs the test.
    auto server = serve(live.port(), {{"HOME", home.path().string()}, {SYSTEM_NAME_ENV, "Darwin"}});

    json result = server->mcp().call(1, "save_clip_to_library", json{{"track", 1}, {"scene", 0}});
    ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
    json report = parse_json(result["content"][0]["text"].get<std::string>());
    const fs::path written = home / "Music/Ableton/User Library/kestrelune/Clips/Bassline.alc";
    EXPECT_EQ(report["path"], written.string());
    EXPECT_EQ(report["notes_saved"], 2);
    auto content = testing::read_live_file(written);
    // The file is read back and its notes counted, so a report that claims 2 notes without writing
    // them would still fail.
    EXPECT_EQ(testing::xml_find_all(content.root, "MidiNoteEvent").size(), 2u);

    // The nested braces build the object {"0": "x"} for macro_names. No none.adg was created in
    // the temporary home, so the call must come back as a tool result with isError set and the
    // path in its text.
    json refused = server->mcp().call(2, "customize_rack", json{{"source", (home / "none.adg").string()},
                                                                 {"macro_names", {{"0", "x"}}}});
    EXPECT_TRUE(refused["isError"].get<bool>());
    EXPECT_EQ(refused["content"][0]["text"], "[INVALID_PARAMS] file not found: " + (home / "none.adg").string());
}

}  // namespace
}  // namespace kestrelune
