// The recipe tools through the real program, talking to the simulated Live
// program, with the built-in recipes and a user recipe folder.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

using testing::ChildProcess;
using testing::FakeLiveProcess;
using testing::result_text;
using testing::TempDir;
using testing::write_file;

// Runs the built program as a child process in "serve" mode, with a temporary home folder and the
// port of a simulated Live. A test's requests travel over the MCP pipe to the program, which talks
// to live_. The server is declared after home_ and live_, so it is destroyed before both.
class RecipeToolsServe : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(recipes_);
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTRELUNE_BINARY, "serve"},
            std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                               {"KESTRELUNE_PORT", std::to_string(live_.port())}},
            std::vector<std::string>{"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"});
        // MCP requires this handshake before other requests, so no test has to do it itself.
        server_->mcp().initialize();
    }

    // Each request takes a fresh id from the shared counter, because JSON-RPC pairs an answer with
    // its request by id.
    json call(const std::string& tool, json args = json::object()) {
        return server_->mcp().call(++id_, tool, std::move(args));
    }
    // The JSON answer of a successful call.
    json answer(const std::string& tool, json args = json::object()) {
        const json result = call(tool, std::move(args));
        // ASSERT cannot be used in a function that returns a value. After a reported error the
        // parse still runs, and throws on text such as "[INTERNAL] ...", which is not JSON.
        EXPECT_FALSE(result["isError"].get<bool>()) << result.dump() << server_->stderr_text();
        return json::parse(result_text(result));
    }

    TempDir home_;
    // The initializer reads home_, so this must stay declared after it.
    std::filesystem::path recipes_ = home_.path() / ".kestrelune" / "recipes";
    FakeLiveProcess live_;
    std::unique_ptr<ChildProcess> server_;
    int id_ = 0;
};

TEST_F(RecipeToolsServe, ToolsAreListedWithTheirSchemas) {
    const json tools = server_->mcp().request(++id_, "tools/list")["result"]["tools"];
    std::map<std::string, json> by_name;
    for (const json& t : tools) by_name[t["name"]] = t;
    // operator[] on the map would insert a null for a missing tool, so stop here if one is absent.
    ASSERT_TRUE(by_name.count("list_recipes") && by_name.count("plan_recipe") && by_name.count("run_recipe"));
    // Comparing the dumped text also pins the order of the keys, not just their values.
    EXPECT_EQ(by_name["list_recipes"]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
    EXPECT_EQ(by_name["plan_recipe"]["inputSchema"].dump(),
              R"({"type":"object","properties":{"recipe":{"type":"string"},"params":{"type":"object"}},)"
              R"("required":["recipe"]})");
    EXPECT_EQ(by_name["run_recipe"]["inputSchema"].dump(),
              R"({"type":"object","properties":{"recipe":{"type":"string"},"params":{"type":"object"},)"
              R"("atomic":{"type":"boolean","default":false},"timeout_seconds":{"type":"number","default":300}},)"
              R"("required":["recipe"]})");
}

TEST_F(RecipeToolsServe, UserRecipesJoinTheBuiltinOnesWhileServing) {
    const json before = answer("list_recipes")["recipes"];
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(before.empty());
    for (const json& r : before) EXPECT_EQ(r["source"], "builtin") << r.dump();

    // Added after the start: read at the next call.
    write_file(recipes_ / "mixing_template.json", R"({"description": "my own", "steps": [{"cmd": "stop_playback"}]})");
    write_file(recipes_ / "broken.json", "{");
    const json after = answer("list_recipes")["recipes"];
    // Two files were written but only one entry is added: the user's mixing_template takes the
    // place of the built-in one, and broken is listed with its error.
    EXPECT_EQ(after.size(), before.size() + 1);
    for (const json& r : after) {
        if (r["name"] == "mixing_template") {
            EXPECT_EQ(r["source"], "user");
        }
        if (r["name"] == "broken") {
            EXPECT_TRUE(r.contains("error"));
        }
    }
    // Planning by name must find the user's version too, not only the listing.
    EXPECT_EQ(answer("plan_recipe", {{"recipe", "mixing_template"}})["description"], "my own");
}

TEST_F(RecipeToolsServe, PlanThenRunABuiltinRecipe) {
    const json plan = answer("plan_recipe", {{"recipe", "arrangement_scenes"}, {"params", {{"prefix", "A "}}}});
    // run_recipe refuses a plan with blocking warnings, so stop here and show the plan.
    ASSERT_TRUE(plan["blocking_warnings"].empty()) << plan.dump();
    const json run = answer("run_recipe", {{"recipe", "arrangement_scenes"}, {"params", {{"prefix", "A "}}}});
    EXPECT_EQ(run["recipe"], "arrangement_scenes");
    EXPECT_EQ(run["label"], "Recipe: arrangement_scenes");
    EXPECT_EQ(run["steps_run"], plan["step_count"]);
    EXPECT_EQ(run["errors"], json::array());

    // The scenes now exist in Live, so a fresh plan sees them.
    write_file(recipes_ / "scene_names.json",
               R"({"steps": [{"foreach": "scenes", "steps": [{"cmd": "x", "params": {"n": "{{item.name}}"}}]}]})");
    const json names = answer("plan_recipe", {{"recipe", "scene_names"}});
    // The foreach gives one step per scene, so the last step carries the last scene's name, with
    // the prefix "A " passed above.
    EXPECT_EQ(names["steps"].back()["params"]["n"], "A Outro");
}

TEST_F(RecipeToolsServe, FailuresReachTheClient) {
    write_file(recipes_ / "needs_many.json",
               R"({"preconditions": [{"type": "min_tracks", "value": 99}], "steps": [{"cmd": "stop_playback"}]})");
    const json refused = call("run_recipe", {{"recipe", "needs_many"}});
    EXPECT_TRUE(refused["isError"].get<bool>());
    // The client gets one line made of the code in brackets, the message and, after the dash, the
    // hint.
    EXPECT_EQ(result_text(refused),
              "[INVALID_PARAMS] recipe preconditions failed: precondition failed: min_tracks >= 99 "
              "(session does not satisfy it) \u2014 run plan_recipe to inspect, or fix the session first");

    const json unknown = call("plan_recipe", {{"recipe", "nope"}});
    EXPECT_TRUE(unknown["isError"].get<bool>());
    // rfind with position 0 matches only at the start, which leaves the list of available recipes
    // open.
    EXPECT_EQ(result_text(unknown).rfind("[INTERNAL] RecipeError: unknown recipe 'nope'; available: ", 0), 0u)
        << result_text(unknown);
}

}  // namespace
}  // namespace kestrelune
