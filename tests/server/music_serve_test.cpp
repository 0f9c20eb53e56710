// The music tools over MCP: the real binary against the simulated Live.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

TEST(ServeMusicTools, GenerateWriteValidateAndReportEngineErrors) {
    testing::FakeLiveProcess live;
    testing::ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_PORT", std::to_string(live.port())}},
                                 {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"});
    server.mcp().initialize();

    json drums = server.mcp().call(1, "generate_drum_pattern", json{{"track", 0}, {"scene", 1}, {"seed", 7}});
    ASSERT_FALSE(drums["isError"].get<bool>()) << drums.dump();
    const std::string text = drums["content"][0]["text"].get<std::string>();
    EXPECT_EQ(text.rfind("{\n  \"notes_written\": ", 0), 0u) << text;
    const json report = parse_json(text);
    EXPECT_EQ(report["clip_created"], true);
    EXPECT_EQ(report["clip_length"], 8.0);
    EXPECT_EQ(report["mapping"].get<std::string>().rfind("drum_rack (5 roles matched", 0), 0u);

    json reference = server.mcp().call(2, "music_reference", json{{"topic", "scales"}});
    EXPECT_EQ(parse_json(reference["content"][0]["text"].get<std::string>())["scales"]["blues"],
              json::parse("[0,3,5,6,7,10]"));

    json too_long = server.mcp().call(3, "generate_bassline", json{{"track", 0}, {"scene", 2}, {"bars", 65}});
    EXPECT_TRUE(too_long["isError"].get<bool>());
    EXPECT_EQ(too_long["content"][0]["text"].get<std::string>().rfind("Input validation error: ", 0), 0u);

    json polka = server.mcp().call(4, "generate_bassline", json{{"track", 0}, {"scene", 2}, {"style", "Polka"}});
    EXPECT_TRUE(polka["isError"].get<bool>());
    EXPECT_EQ(polka["content"][0]["text"],
              "[INTERNAL] InvalidArgumentError: unknown bass style 'polka'; available: rolling, offbeat, sub, "
              "acid, walking, synth_pop");
}

}  // namespace
}  // namespace kestrelune
