// The recipe tools: list the recipes, plan one against the current session,
// and run a plan inside Live as one batch (one undo step).
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "recipes/engine.hpp"

namespace kestrelune {

namespace {

constexpr double SNAPSHOT_TIMEOUT = 20.0;
constexpr double DEFAULT_RUN_TIMEOUT = 300.0;

// The call's arguments are accepted and ignored. The folders come by value so that the coroutine's
// frame owns them.
asio::awaitable<json> list_recipes(recipes::Folders folders, json) {
    co_return json{{"recipes", recipes::list_recipes(folders)}};
}

// Fetches the session and plans the recipe named by the call's arguments.
asio::awaitable<json> plan_from_session(kestreluneConnection& conn,
                                        const recipes::Folders& folders, const json& args) {
    json request = json::object();
    // Devices and clips are requested explicitly so that the plan is made against them too.
    request["include_devices"] = true;
    request["include_clips"] = true;
    json snapshot =
        co_await conn.call("get_session_snapshot", std::move(request), SNAPSHOT_TIMEOUT, false);
    // The contains test must come first: on a const object, brackets with a missing key are
    // undefined. Missing, null or empty params all become an empty object.
    const json params =
        args.contains("params") && is_set(args["params"]) ? args["params"] : json::object();
    co_return recipes::plan(args.at("recipe").get<std::string>(), params, snapshot, folders);
}

// Only reads from Live, and returns the plan with its blocking warnings in it instead of failing
// on them, which is what makes it fit for inspecting a refused recipe.
asio::awaitable<json> plan_recipe(kestreluneConnection& conn, recipes::Folders folders,
                                  json args) {
    co_return co_await plan_from_session(conn, folders, args);
}

// Entries ["a", "b"] with "; " give "a; b". An empty list gives an empty text.
std::string joined(const json& texts, const char* separator) {
    std::string out;
    for (const json& text : texts) {
        if (!out.empty()) out += separator;
        out += text_form(text);
    }
    return out;
}

// The tool's answer: the recipe and the plan's warnings first, then whatever
// run_batch reported (a reply field of the same name replaces the value in
// place).
json run_result(const json& args, const json& plan, const json& reply) {
    json result = {{"recipe", args["recipe"]}, {"plan_warnings", plan["warnings"]}};
    // An empty or null reply is accepted and leaves just the recipe and its warnings; any other
    // reply that is not an object is an error.
    if (!is_set(reply)) return result;
    if (!reply.is_object()) {
        throw InvalidArgumentError("run_batch answered with something other than an object: " +
                                   quoted_form(reply));
    }
    for (auto it = reply.begin(); it != reply.end(); ++it) result[it.key()] = it.value();
    return result;
}

// Plans afresh on each call, so a plan returned earlier by plan_recipe is not reused. The steps
// sent to Live come from the session as it is now.
asio::awaitable<json> run_recipe(kestreluneConnection& conn, recipes::Folders folders,
                                 json args) {
    const json plan = co_await plan_from_session(conn, folders, args);
    // Checked before the batch is sent, so a recipe with unmet preconditions changes nothing.
    // Ordinary warnings do not stop the run; run_result hands them back as plan_warnings.
    if (!plan["blocking_warnings"].empty()) {
        throw WireError(codes::INVALID_PARAMS,
                        "recipe preconditions failed: " + joined(plan["blocking_warnings"], "; "),
                        "run plan_recipe to inspect, or fix the session first");
    }
    const bool atomic = args.contains("atomic") && is_set(args["atomic"]);
    // Only a missing timeout_seconds gives the default of 300; a value that is present has to be a
    // number.
    const double timeout = args.contains("timeout_seconds")
                               ? args["timeout_seconds"].get<double>()
                               : DEFAULT_RUN_TIMEOUT;
    json batch = {
        {"steps", plan["steps"]},
        {"atomic", atomic},
        {"stop_on_error", true},
        {"label", "Recipe: " + text_form(args["recipe"])},
    };
    // Mutating: a batch is never sent twice, even after a lost connection.
    const json reply = co_await conn.call("run_batch", std::move(batch), timeout, true);
    co_return run_result(args, plan, reply);
}

// The run options are offered only to run_recipe, since a dry run executes nothing. The 300 here
// repeats DEFAULT_RUN_TIMEOUT by hand, so the two must be changed together.
json recipe_call_schema(bool with_run_options) {
    json properties = {{"recipe", {{"type", "string"}}}, {"params", {{"type", "object"}}}};
    if (with_run_options) {
        properties["atomic"] = {{"type", "boolean"}, {"default", false}};
        properties["timeout_seconds"] = {{"type", "number"}, {"default", 300}};
    }
    return json{{"type", "object"}, {"properties", properties}, {"required", json::array({"recipe"})}};
}

}  // namespace

LocalTool make_list_recipes_tool(const recipes::Folders& folders) {
    return LocalTool{
        "list_recipes",
        "List available automation recipes (multi-step task templates like 'mixing_template', "
        "'sound_logo_session') with their parameters.",
        json{{"type", "object"}, {"properties", json::object()}},
        [folders](json args) { return list_recipes(folders, std::move(args)); }};
}

// The handler owns a copy of the folders, so the caller's object may go away after this returns.
// The connection is only referenced and must outlive the tool.
LocalTool make_plan_recipe_tool(kestreluneConnection& conn, const recipes::Folders& folders) {
    return LocalTool{
        "plan_recipe",
        "Dry-run a recipe: resolve it against the current session and return the exact steps it "
        "WOULD execute, plus warnings \u2014 without changing anything.",
        recipe_call_schema(false),
        [&conn, folders](json args) { return plan_recipe(conn, folders, std::move(args)); }};
}

// Differs from the planning tool in its schema and in sending the steps. Atomic is off unless the
// client sets it, so by default the steps done before a failure are not asked to be rolled back.
LocalTool make_run_recipe_tool(kestreluneConnection& conn, const recipes::Folders& folders) {
    return LocalTool{
        "run_recipe",
        "Execute a recipe as ONE undo step with per-step results. Set atomic=true to roll "
        "everything back if any step fails.",
        recipe_call_schema(true),
        [&conn, folders](json args) { return run_recipe(conn, folders, std::move(args)); }};
}

// The program's own recipe folders are fixed when the tools are built, at
// server start; their contents are read again on every call.

LocalTool make_list_recipes_tool() { return make_list_recipes_tool(recipes::default_folders()); }

// Meant for the server's own setup; the overload with explicit folders serves callers that bring
// their own.
LocalTool make_plan_recipe_tool(kestreluneConnection& conn) {
    return make_plan_recipe_tool(conn, recipes::default_folders());
}

LocalTool make_run_recipe_tool(kestreluneConnection& conn) {
    return make_run_recipe_tool(conn, recipes::default_folders());
}

}  // namespace kestrelune
