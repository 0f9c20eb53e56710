// The recipe tools against the simulated Live.
#include <filesystem>
#include <regex>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "recipes/engine.hpp"
#include "recipes/recipe_fixture.hpp"
#include "support/fake_live.hpp"
#include "support/run_async.hpp"

namespace kestrelune {
namespace {

using testing::FakeLive;

// Calls the tool handlers directly, without a server process: each handler runs on io_ and reaches
// the simulated Live through conn_. The recipe folders and the user() helper that fills them come
// from the base class. A test writes a recipe, calls a tool, then checks the answer and which
// commands live_ received.
class RecipeTools : public testing::RecipeFolders {
protected:
    // The destructor body runs before the members are destroyed, so the connection closes while
    // io_ and live_ still exist.
    ~RecipeTools() override { conn_.close(); }

    // Waits for the handler to finish, so a test sees either its plain result or its exception.
    json call(const LocalTool& tool, json args) {
        return testing::run_async(io_, tool.handler(std::move(args)));
    }
    // Catches WireError only; another exception type leaves the function and fails the test. If
    // nothing is thrown, the failure is recorded and a placeholder error returned, since the
    // function must return something.
    WireError call_fails(const LocalTool& tool, json args) {
        try {
            call(tool, std::move(args));
        } catch (const WireError& e) {
            return e;
        }
        ADD_FAILURE() << "expected a WireError";
        return WireError("NONE", "");
    }

    // The list tool gets no connection, unlike the other two. The tools are built anew at each
    // use, so a test can change folders_ first.
    LocalTool list_tool() { return make_list_recipes_tool(folders_); }
    LocalTool plan_tool() { return make_plan_recipe_tool(conn_, folders_); }
    LocalTool run_tool() { return make_run_recipe_tool(conn_, folders_); }

    // A recipe that names every MIDI track after its index and fires scene 0.
    void write_namer() {
        // With two MIDI tracks this plans three steps, two from the foreach and the fire_scene. A
        // value that is just "{{item.index}}" stays a number, while one mixed with text becomes a
        // string: track 1 gives {"track": 1, "name": "Synth 1"}.
        user("namer.json", R"({
            "description": "Names MIDI tracks",
            "params": {"prefix": {"default": "Synth"}},
            "warnings": ["renames tracks"],
            "steps": [
                {"foreach": "midi_tracks", "steps": [
                    {"cmd": "set_track_name", "params": {"track": "{{item.index}}", "name": "{{prefix}} {{item.index}}"}}]},
                {"cmd": "fire_scene", "params": {"scene": 0}}
            ]})");
    }

    FakeLive live_;
    asio::io_context io_;
    // Needs the executor of io_ and the port of live_, so both must be declared before it.
    kestreluneConnection conn_{io_.get_executor(), "127.0.0.1", live_.port()};
};

TEST_F(RecipeTools, ListAnswersWithoutLive) {
    live_.stop();
    EXPECT_EQ(call(list_tool(), json::object()), json({{"recipes", json::array()}}));
    write_namer();
    const json listed = call(list_tool(), json{{"ignored", 1}});
    ASSERT_EQ(listed["recipes"].size(), 1u);
    EXPECT_EQ(listed["recipes"][0]["name"], "namer");
    EXPECT_EQ(listed["recipes"][0]["source"], "user");
    // Counts the steps as written in the file, where a foreach is one step, so 2 here and not the
    // 3 of the expanded plan.
    EXPECT_EQ(listed["recipes"][0]["steps"], 2);
}

TEST_F(RecipeTools, PlanAsksForTheSnapshotOnly) {
    write_namer();
    // Null stands for leaving "params" out. Both forms must fall back to the default prefix
    // "Synth".
    for (const json& params : {json(nullptr), json::object()}) {
        json args = {{"recipe", "namer"}};
        if (!params.is_null()) args["params"] = params;
        const json plan = call(plan_tool(), args);
        EXPECT_EQ(plan["recipe"], "namer");
        EXPECT_EQ(plan["params"], json({{"prefix", "Synth"}}));
        EXPECT_EQ(plan["step_count"], 3);  // two MIDI tracks and the scene
        EXPECT_EQ(plan["steps"][1]["params"], json({{"track", 1}, {"name", "Synth 1"}}));
        EXPECT_TRUE(plan["blocking_warnings"].empty());
    }
    const auto snapshots = live_.params_of("get_session_snapshot");
    // One snapshot for each of the two plans above.
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].dump(), R"({"include_devices":true,"include_clips":true})");
    EXPECT_EQ(live_.count("run_batch"), 0);
    EXPECT_EQ(live_.count("set_track_name"), 0);
}

TEST_F(RecipeTools, PlanReturnsBlockingWarnings) {
    // "bars" has no default, which makes it required, and the session has fewer than 50 scenes, so
    // both checks fail at once.
    user("needs.json", R"({"params": {"bars": {}},
                          "preconditions": [{"type": "min_scenes", "value": 50}],
                          "steps": [{"cmd": "stop_playback"}]})");
    const json plan = call(plan_tool(), json{{"recipe", "needs"}});
    // Planning answers normally and reports every problem, missing parameters before
    // preconditions, but expands no steps.
    EXPECT_EQ(plan["blocking_warnings"],
              json({"missing required recipe parameter 'bars'",
                    "precondition failed: min_scenes >= 50 (session does not satisfy it)"}));
    EXPECT_EQ(plan["steps"], json::array());
}

TEST_F(RecipeTools, RunSendsThePlanAsOneBatch) {
    write_namer();
    // Planned with the same parameters as the run, so that its steps can be compared with the
    // batch that is sent.
    const json plan = call(plan_tool(), json{{"recipe", "namer"}, {"params", {{"prefix", "Lead"}}}});
    const json result =
        call(run_tool(), json{{"recipe", "namer"}, {"params", {{"prefix", "Lead"}}}});

    ASSERT_EQ(live_.count("run_batch"), 1);
    const json batch = live_.params_of("run_batch")[0];
    // Compared as text, so the key order counts as well. "atomic" is false because the call did
    // not give it.
    EXPECT_EQ(batch.dump(), json({{"steps", plan["steps"]},
                                  {"atomic", false},
                                  {"stop_on_error", true},
                                  {"label", "Recipe: namer"}})
                                .dump());
    // The steps were not sent one by one: only the batch ran them.
    EXPECT_EQ(live_.count("set_track_name"), 0);
    EXPECT_EQ(live_.session()["tracks"][1]["name"], "Lead 1");

    // Makes sure that the iterator two places on, used below, still points at an entry.
    ASSERT_GE(result.size(), 3u);
    EXPECT_EQ(result.begin().key(), "recipe");
    EXPECT_EQ(result["recipe"], "namer");
    EXPECT_EQ(result["plan_warnings"], json({"renames tracks"}));
    EXPECT_EQ(std::next(result.begin(), 2).key(), "label");  // then the reply's own fields
    EXPECT_EQ(result["errors"], json::array());
}

TEST_F(RecipeTools, RunOptions) {
    write_namer();
    call(run_tool(), json{{"recipe", "namer"}, {"atomic", true}});
    EXPECT_EQ(live_.params_of("run_batch").back()["atomic"], true);
    // "atomic" does not replace stop_on_error, which stays on.
    EXPECT_EQ(live_.params_of("run_batch").back()["stop_on_error"], true);

    // The reply comes after 3 seconds, well past the 0.5 second timeout of the next run.
    live_.script("run_batch", {.delay = 3.0});
    const WireError late = call_fails(run_tool(), json{{"recipe", "namer"}, {"timeout_seconds", 0.5}});
    EXPECT_EQ(late.code(), codes::TIMEOUT);
    // A batch is never sent twice.
    EXPECT_EQ(live_.count("run_batch"), 2);
}

TEST_F(RecipeTools, RunRefusesBlockedPlans) {
    user("blocked.json", R"({"params": {"n": {}},
                            "preconditions": [{"type": "max_tracks", "value": 1}],
                            "steps": [{"cmd": "stop_playback"}]})");
    const WireError e = call_fails(run_tool(), json{{"recipe", "blocked"}});
    EXPECT_EQ(e.code(), codes::INVALID_PARAMS);
    // All blocking warnings are joined with "; " into one message, in the order the plan gives
    // them.
    EXPECT_EQ(e.message(),
              "recipe preconditions failed: missing required recipe parameter 'n'; "
              "precondition failed: max_tracks <= 1 (session does not satisfy it)");
    EXPECT_EQ(e.hint(), "run plan_recipe to inspect, or fix the session first");
    EXPECT_EQ(live_.count("run_batch"), 0);
}

TEST_F(RecipeTools, UnknownRecipeFailsAfterTheSnapshot) {
    write_namer();
    // An unknown name raises RecipeError, so call_fails does not fit here. The second call is
    // written out to check the text too.
    EXPECT_THROW(call(plan_tool(), json{{"recipe", "nope"}}), RecipeError);
    try {
        call(run_tool(), json{{"recipe", "nope"}});
        FAIL() << "expected a RecipeError";
    } catch (const RecipeError& e) {
        EXPECT_EQ(std::string(e.what()), "unknown recipe 'nope'; available: namer");
    }
    // Each failing call still took one snapshot, which shows that the recipe is looked up after
    // it.
    EXPECT_EQ(live_.count("get_session_snapshot"), 2);
    EXPECT_EQ(live_.count("run_batch"), 0);
}

TEST_F(RecipeTools, BatchReplyIsMergedBehindRecipeAndWarnings) {
    write_namer();
    const json args = {{"recipe", "namer"}};
    // The reply's fields are merged over the tool's own: "recipe" takes Live's value but keeps its
    // first place, and "ok" goes to the end.
    live_.script("run_batch", {.data = json{{"ok", 1}, {"recipe", "from live"}}});
    EXPECT_EQ(call(run_tool(), args).dump(),
              R"({"recipe":"from live","plan_warnings":["renames tracks"],"ok":1})");
    live_.script("run_batch", {.data = json::object()});
    EXPECT_EQ(call(run_tool(), args).dump(), R"({"recipe":"namer","plan_warnings":["renames tracks"]})");
    // An array has no fields to merge, so the run fails instead of dropping the reply.
    live_.script("run_batch", {.data = json::array({1})});
    EXPECT_THROW(call(run_tool(), args), InvalidArgumentError);
}

TEST_F(RecipeTools, LiveNotRunning) {
    write_namer();
    live_.stop();
    // The name is unknown as well, but the connection error wins because the snapshot is asked for
    // first.
    EXPECT_EQ(call_fails(plan_tool(), json{{"recipe", "nope"}}).code(), codes::NOT_CONNECTED);
}

// Every recipe that ships with the program plans cleanly against the
// simulated Live's session and runs there without a failed step.
TEST_F(RecipeTools, BuiltinRecipesRunOnTheDefaultSession) {
    folders_.builtin = std::filesystem::path(KESTRELUNE_SOURCE_DIR) / "src/recipes/builtin";
    const json listed = call(list_tool(), json::object())["recipes"];
    // Guards against a wrong folder, where the loop would have nothing to check.
    ASSERT_GE(listed.size(), 4u);
    for (const json& recipe : listed) {
        SCOPED_TRACE(recipe["name"].get<std::string>());
        EXPECT_FALSE(recipe.contains("error"));
        EXPECT_FALSE(recipe["description"].get<std::string>().empty());
        // The recipe before this one changed the session. Without the reset, the outcome would
        // depend on the order of the list.
        live_.set_session(FakeLive::default_session());
        // No "params" are given, so each recipe must work with its defaults alone.
        const json args = {{"recipe", recipe["name"]}};
        const json plan = call(plan_tool(), args);
        EXPECT_EQ(plan["blocking_warnings"], json::array());
        EXPECT_GT(plan["step_count"], 0);
        const json run = call(run_tool(), args);
        EXPECT_EQ(run["errors"], json::array());
        EXPECT_EQ(run["steps_run"], plan["step_count"]);
    }
}

// A step refers to an earlier step's result as "$N.field", counting steps
// from 0 as the batch command does: every reference of the shipped recipes
// names an earlier step whose result has that field, and a clip named
// through one lands on the track that the referenced step created.
TEST_F(RecipeTools, BuiltinRecipeReferencesCountStepsFromZero) {
    folders_.builtin = std::filesystem::path(KESTRELUNE_SOURCE_DIR) / "src/recipes/builtin";
    // Matches a whole value only: "$3.index" gives step "3" and field "index".
    const std::regex reference(R"(\$(\d+)\.(\w+))");
    int references = 0;
    const json listed = call(list_tool(), json::object())["recipes"];
    for (const json& recipe : listed) {
        SCOPED_TRACE(recipe["name"].get<std::string>());
        live_.set_session(FakeLive::default_session());
        const json args = {{"recipe", recipe["name"]}};
        // Planned before the run, on the same session the run will plan from, so a step's position
        // here is also its position in the run's results.
        const json steps = call(plan_tool(), args)["steps"];
        const json run = call(run_tool(), args);
        ASSERT_EQ(run["errors"], json::array());
        const json tracks = live_.session()["tracks"];
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // A named copy, since the loop below iterates over it and needs it to stay alive.
            const json params = steps[i].value("params", json::object());
            for (const auto& [key, value] : params.items()) {
                const std::string text = value.is_string() ? value.get<std::string>() : "";
                std::smatch m;
                if (!std::regex_match(text, m, reference)) continue;
                ++references;
                const std::size_t n = std::stoul(m[1].str());
                // Step 3 may refer to steps 0 to 2. This also keeps the lookup in the results
                // below within range.
                ASSERT_LT(n, i) << text;
                EXPECT_TRUE(run["results"][n].contains(m[2].str())) << text << " in step " << i;
                // The rest applies only to a clip whose track comes from the reference.
                if (steps[i]["cmd"] != "set_clip_name" || key != "track") continue;
                // Tracks are added at the end, so the index stays valid.
                const json& track = tracks.at(run["results"][n]["index"].get<std::size_t>());
                // Step n must be the one that created this track: its "name" parameter is the name
                // the track now has. Counting from 1 would lead to another step.
                EXPECT_EQ(track["name"], steps[n]["params"]["name"]);
                const json& clip = track["clip_slots"].at(params["scene"].get<std::size_t>());
                // An empty slot is not an object, and would have no name to compare.
                ASSERT_TRUE(clip.is_object()) << text;
                EXPECT_EQ(clip["name"], params["name"]);
            }
        }
    }
    // Fails if no reference was found at all, in which case the checks above never ran.
    EXPECT_GT(references, 0);
}

}  // namespace
}  // namespace kestrelune
