#pragma once
// Recipe engine: loads declarative recipe files (built-in and the user's) and
// resolves one recipe against a Live session snapshot into a flat plan of wire
// steps. It runs nothing and sends nothing; every call reads the recipe
// folders anew, so files added or edited while the server runs count at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace kestrelune::recipes {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Instrumented fuzzing builds run a hundred times slower; a tenth of the
// loop caps keeps one input within the fuzzer's time limit.
inline constexpr std::size_t PLAN_CAP_DIVISOR = 10;
#else
inline constexpr std::size_t PLAN_CAP_DIVISOR = 1;
#endif
// A plan may not expand to more wire steps than this: nested loops over large
// counts would otherwise fill memory on the event loop. Real recipes stay far
// below it.
inline constexpr std::size_t MAX_PLAN_STEPS = 10000;
// Loop bodies expanded per plan, counted across all loops; it stops loops
// whose bodies add no steps (all conditions false) from spinning for ever.
inline constexpr std::size_t MAX_LOOP_ITERATIONS = 1000000 / PLAN_CAP_DIVISOR;
// Step entries examined per plan, those skipped by their condition and loops
// that match nothing included: a long loop over many such entries adds no
// steps, yet would otherwise hold the event loop for minutes and pile up a
// warning per empty loop until memory runs out. Twice the loop cap, so a loop
// whose body is one idle entry still stops at the loop cap. Loops that match
// nothing are also capped: past MAX_PLAN_STEPS of them planning stops.
inline constexpr std::size_t MAX_STEP_VISITS = 2000000 / PLAN_CAP_DIVISOR;

// The two recipe folders. Recipes of the user folder replace built-in ones of
// the same name.
struct Folders {
    std::filesystem::path builtin;
    std::filesystem::path user;
};

// The program's folders: package_dir()/"recipes" (links resolved) and
// ~/.kestrelune/recipes, fixed at the first call.
const Folders& default_folders();

// Recipe name -> catalogue entry: a recipe document with "name" and "_source"
// set, or for an unreadable file {"name", "_broken", "_source"}.
using Catalogue = std::map<std::string, json>;

// The *.json files of one folder (sub-folders not searched), tagged source.
Catalogue load_dir(const std::filesystem::path& directory, const std::string& source);
// Built-in folder, then the user folder over it.
Catalogue all_recipes(const Folders& folders = default_folders());
// One summary per catalogue entry, in name order.
json list_recipes(const Folders& folders = default_folders());

// Resolves the recipe `name` with the caller's `params` against `snapshot`.
// Throws RecipeError only for a name that is unknown or unreadable; every other
// problem ends up in the plan's "blocking_warnings" or "warnings".
json plan(const std::string& name, const json& params, const json& snapshot,
          const Folders& folders = default_folders());

// ---- the building blocks of planning (exposed for tests) ----

// Names that placeholders and step conditions look up. A scope refers to
// values owned elsewhere (parameters, the snapshot, loop items) and never
// copies them; an inner scope adds one name in front of its enclosing scope,
// which must outlive it.
class Scope {
public:
    // Every member of an object under its own name.
    explicit Scope(const json& names);
    // The enclosing scope with name bound to value, hiding an outer binding.
    Scope(const Scope& outer, std::string name, const json& value);
    const json* find(const std::string& name) const;

private:
    const json* names_ = nullptr;
    const Scope* outer_ = nullptr;
    std::string name_;
    const json* value_ = nullptr;
};

struct ResolvedParams {
    json values = json::object();       // declared parameters, declaration order
    std::vector<std::string> blocking;  // missing and undeclared parameters
};
ResolvedParams resolve_params(const json& recipe, const json& given);

// Looks a dotted name up; throws RecipeError
// "unknown template variable '{{path}}'" when it names nothing.
const json& lookup(const std::string& path, const Scope& scope);
// The same lookup, nullptr when the name names nothing.
const json* find_path(const std::string& path, const Scope& scope);

// A copy of value with every {{ name }} placeholder filled; a string that is
// one whole placeholder becomes the looked-up value itself.
json substitute(const json& value, const Scope& scope);

// The items a loop runs over: snapshot entries (by reference) or a count.
struct LoopItems {
    std::vector<const json*> entries;
    bool is_range = false;
    std::int64_t count = 0;  // number of range items (0 when negative)
    std::size_t size() const {
        return is_range ? static_cast<std::size_t>(count) : entries.size();
    }
};
LoopItems foreach_items(const json& source, const Scope& scope, const json& snapshot);

// Failure texts of the recipe's preconditions, in their order.
std::vector<std::string> check_preconditions(const json& recipe, const json& snapshot);

// Appends the expanded steps to out (array of {"cmd", "params"}) and the
// warnings of loops that matched nothing to warnings; throws RecipeError at
// the first expansion error.
void expand_steps(const json& steps, const Scope& scope, const json& snapshot, json& out,
                  json& warnings);

// Static step count shown by the listing: each loop body counted once.
std::int64_t count_steps(const json& steps);

// Unicode white space as the placeholder pattern and trimming know it
// (general category Zs, or bidirectional class WS, B or S).
bool is_template_space(char32_t c);
// text without the leading and trailing white space of that kind.
std::string_view trim_spaces(std::string_view text);

}  // namespace kestrelune::recipes
