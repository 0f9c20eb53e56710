// Planning: preconditions, loop sources and the expansion of a recipe's steps
// into a flat list of wire steps.
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "recipes/engine.hpp"

namespace kestrelune::recipes {

namespace {

// Turns a recipe name, the caller's parameters and a session snapshot into a flat plan. plan loads
// the catalogue, resolves the parameters and checks the preconditions, and expands the steps only
// if nothing blocks. expand walks the entries and hands loops to run_loop, which calls expand
// again for the body with one more scope in front. Loop items and scopes point into the snapshot
// and the resolved parameters, so both must stay alive and unchanged until expansion ends. One
// Expansion object carries the output and the counters through the whole recursion.
const json& empty_array() {
    static const json value = json::array();
    return value;
}

// A static object because member_or returns its fallback by reference; a temporary passed there
// would be gone before the caller could use the result.
const json& empty_text() {
    static const json value = "";
    return value;
}

const json& empty_object() {
    static const json value = json::object();
    return value;
}

// A member of an object, or fallback when it is absent (or the holder is no
// object at all).
const json& member_or(const json& holder, const char* key, const json& fallback) {
    // A member that is present but null is returned as null, not as the fallback. Callers that
    // want null to mean "absent" test for it themselves, as snapshot_list and check_preconditions
    // do.
    if (!holder.is_object()) return fallback;
    auto it = holder.find(key);
    return it == holder.end() ? fallback : *it;
}

// One of the snapshot's lists; absent counts as empty.
const json& snapshot_list(const json& snapshot, const char* key) {
    const json& list = member_or(snapshot, key, empty_array());
    // An explicit null is treated like a missing list; other values that are not lists are an
    // error, so that a malformed snapshot is not mistaken for an empty session.
    if (list.is_null()) return empty_array();
    if (!list.is_array()) {
        throw InvalidArgumentError(std::string("session snapshot '") + key + "' is not a list");
    }
    return list;
}

// Booleans count as 1 and 0. Null and text are refused, so a bound written as "120" in quotes
// throws instead of being converted. The text in what names the value in the message.
double as_number(const json& value, const std::string& what) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    throw InvalidArgumentError(what + " must be a number, got " + quoted_form(value));
}

// ---- preconditions ----

struct CountCheck {
    const char* type;
    const char* list;
    // Gives the direction of the comparison: true makes the limit a minimum, false a maximum.
    bool at_least;
};

// A further count check needs only a row here: the precondition type, the snapshot list it
// measures and the direction.
constexpr CountCheck COUNT_CHECKS[] = {
    {"min_tracks", "tracks", true},
    {"max_tracks", "tracks", false},
    {"min_scenes", "scenes", true},
    {"has_return_tracks", "return_tracks", true},
};

const CountCheck* find_count_check(const json& type) {
    // A type that is missing or no text yields nullptr, which check_preconditions reports as an
    // unknown type instead of throwing.
    if (!type.is_string()) return nullptr;
    for (const CountCheck& check : COUNT_CHECKS) {
        if (type.get_ref<const std::string&>() == check.type) return &check;
    }
    return nullptr;
}

// Returns the failure text, or nullopt when the tempo fits. A missing tempo counts as 0, so a
// "min" of 60 then fails; a missing "min" or "max" leaves the range at 0 or 999 on that side.
std::optional<std::string> check_tempo(const json& entry, const json& snapshot) {
    static const json zero = 0;
    static const json tempo_ceiling = 999;
    const json& song = member_or(snapshot, "song", empty_object());
    const json& tempo = member_or(song, "tempo", zero);
    const json& low = member_or(entry, "min", zero);
    const json& high = member_or(entry, "max", tempo_ceiling);
    const double t = as_number(tempo, "session tempo");
    // Both ends belong to the range: with 90 and 120, a tempo of exactly 120 passes.
    if (as_number(low, "tempo_between 'min'") <= t && t <= as_number(high, "tempo_between 'max'")) {
        return std::nullopt;
    }
    return "tempo " + text_form(tempo) + " outside required range " + text_form(low) + ".." +
           text_form(high);
}

std::optional<std::string> check_count(const CountCheck& check, const json& entry,
                                       const json& snapshot) {
    static const json zero = 0;
    const json& bound = member_or(entry, "value", zero);
    const double limit = as_number(bound, std::string(check.type) + " 'value'");
    const auto count = static_cast<double>(snapshot_list(snapshot, check.list).size());
    // The limit itself passes in both directions: with a value of 4, four tracks satisfy
    // min_tracks as well as max_tracks.
    if (check.at_least ? count >= limit : count <= limit) return std::nullopt;
    return "precondition failed: " + std::string(check.type) + (check.at_least ? " >= " : " <= ") +
           text_form(bound) + " (session does not satisfy it)";
}

// ---- loop sources ----

RecipeError bad_range(const json& source, const std::string& reason) {
    return RecipeError("bad foreach range " + quoted_form(source) + ": " + reason);
}

// Converting a double outside the 64-bit range is undefined in C++, so large values saturate
// first. The limit lies a little below 2^63 (about 9.223e18), so 9.21e18 already becomes the
// maximum. The caller must have ruled out NaN, which would pass both comparisons.
std::int64_t clamp_to_int64(double value) {
    constexpr double limit = 9.2e18;
    return value >= limit ? std::numeric_limits<std::int64_t>::max()
           : value <= -limit ? std::numeric_limits<std::int64_t>::min()
                             : static_cast<std::int64_t>(value);
}

// A whole decimal number, optionally signed and surrounded by white space.
// Counts beyond 64 bits saturate; the plan's limits stop them anyway.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    std::string_view digits = trim_spaces(text);
    bool negative = false;
    // Only one sign is taken, and digits must follow at once: "-5" is read, while "--5", "- 5" and
    // a lone "+" give nullopt.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before multiplying. With value 922337203685477580, a digit of 7 gives
        // exactly the 64-bit maximum, while 8 lowers the bound to 922337203685477579 and
        // saturates. Once at the maximum, the value stays there for further digits, yet the loop
        // goes on so that a later non-digit is still refused.
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    // Negating is always in range, because value is at most the maximum and the minimum lies one
    // further from zero.
    return negative ? -value : value;
}

// Works out the count from the text after "range:"; source serves only for the error messages. The
// result may be negative, which foreach_items raises to 0.
std::int64_t range_count(const json& source, const std::string& rest, const Scope& scope) {
    json count;
    try {
        count = substitute(json(rest), scope);
    } catch (const RecipeError& e) {
        throw bad_range(source, e.what());
    }
    if (count.is_string()) {
        const std::string& text = count.get_ref<const std::string&>();
        if (auto n = parse_whole_number(text)) return *n;
        throw bad_range(source, quote_text(text) + " is not a whole number");
    }
    // Must come before the signed test, since is_number_integer is true for unsigned values as
    // well and a count above the signed maximum would then turn negative.
    if (count.is_number_unsigned()) {
        const auto n = count.get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(n);
    }
    if (count.is_number_integer()) return count.get<std::int64_t>();
    if (count.is_number_float()) {
        const double d = count.get<double>();
        // Infinity and NaN have no whole part; this check also meets the precondition of
        // clamp_to_int64.
        if (!std::isfinite(d)) throw bad_range(source, text_form(count) + " is not a whole number");
        // Cuts the fraction off towards zero: 2.9 gives 2 and -0.5 gives 0.
        return clamp_to_int64(std::trunc(d));
    }
    if (count.is_boolean()) return count.get<bool>() ? 1 : 0;
    throw InvalidArgumentError("foreach range count must be a number, got " + quoted_form(count));
}

LoopItems tracks_of_kind(const json& tracks, const char* kind) {
    LoopItems items;
    for (const json& track : tracks) {
        if (!track.is_object()) {
            throw InvalidArgumentError("session snapshot track is not an object: " +
                                       quoted_form(track));
        }
        auto type = track.find("type");
        // A track without a "type" is left out silently, unlike a track that is no object. The
        // stored pointer refers to the element inside the snapshot, so no track is copied.
        if (type != track.end() && *type == kind) items.entries.push_back(&track);
    }
    return items;
}

LoopItems all_of(const json& list) {
    LoopItems items;
    for (const json& entry : list) items.entries.push_back(&entry);
    return items;
}

// ---- expansion ----

struct Expansion {
    const json& snapshot;
    json& out;
    json& warnings;
    // These counters start at zero for each expand_steps call and are shared by all loops in it,
    // nested ones included, so the limits bound the plan as a whole. An outer loop of 100 around
    // an inner loop of 100 uses 100 + 100 * 100 = 10100 iterations.
    std::size_t iterations = 0;
    std::size_t visits = 0;
    std::size_t empty_loops = 0;
};

// Declared ahead because run_loop and expand call each other.
void expand(const json& steps, const Scope& scope, Expansion& x);

// Loop items that are no objects (range counts, stray numbers) are bound as
// {"value", "index", "number"}. One object serves the whole loop and is
// refilled per item: bodies only read it while they are expanded.
void wrap_item(const json& value, json& wrapped) {
    // For the first item of a range, "value" and "index" are 0 and "number" is 1, so texts can
    // count from one while commands use the zero-based index.
    wrapped["value"] = value;
    wrapped["index"] = value;
    wrapped["number"] = value.is_number_float()      ? json(value.get<double>() + 1.0)
                        : value.is_number_unsigned() ? json(value.get<std::uint64_t>() + 1)
                                                     : json(value.get<std::int64_t>() + 1);
}

void run_loop(const json& entry, const Scope& scope, Expansion& x) {
    // The key must exist, as operator[] on a const object cannot add it; expand checks this before
    // calling.
    const json& source = entry["foreach"];
    // Resolved once, in the enclosing scope, so the source of an inner loop may use the outer
    // loop's "item" but not its own.
    const LoopItems items = foreach_items(source, scope, x.snapshot);
    if (items.size() == 0) {
        // One warning per loop that ran empty: inside a long loop they would
        // pile up by the million.
        if (++x.empty_loops > MAX_PLAN_STEPS) {
            throw RecipeError("recipe loops match nothing more than " + std::to_string(MAX_PLAN_STEPS) +
                              " times \u2014 planning stopped");
        }
        // Shows the source as the recipe writes it, with its placeholders unfilled. No return is
        // needed: with no items the loop below does not run.
        x.warnings.push_back("foreach '" + text_form(source) + "' matched nothing \u2014 skipped");
    }
    const json& body = member_or(entry, "steps", empty_array());
    // Lives outside the loop because the inner scope holds its address. Refilling it is possible
    // since substitute copies values into the output, so finished steps keep no reference to it. A
    // nested loop has its own object.
    json wrapped = json::object();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Checked per item rather than from items.size(), because a range can claim any 64-bit
        // count. Ranges store no entries, so even a huge one costs no memory before this stops it.
        if (++x.iterations > MAX_LOOP_ITERATIONS) {
            throw RecipeError("recipe loops run more than " + std::to_string(MAX_LOOP_ITERATIONS) +
                              " times \u2014 planning stopped");
        }
        const json* item = items.is_range ? nullptr : items.entries[i];
        if (item == nullptr) {
            wrap_item(json(static_cast<std::int64_t>(i)), wrapped);
            item = &wrapped;
        } else if (item->is_number()) {
            wrap_item(*item, wrapped);
            item = &wrapped;
        } else if (!item->is_object()) {
            throw InvalidArgumentError("foreach item is neither an object nor a number: " +
                                       quoted_form(*item));
        }
        // "item" hides the outer loop's "item" while the body is expanded; the outer binding is
        // visible again once this scope ends.
        const Scope inner(scope, "item", *item);
        expand(body, inner, x);
    }
}

bool condition_holds(const json& entry, const Scope& scope) {
    auto when = entry.find("when");
    if (when == entry.end()) return true;
    if (!when->is_string()) {
        throw InvalidArgumentError("step condition 'when' must be a text, got " +
                                   quoted_form(*when));
    }
    // The condition is a bare dotted name such as session.song.tempo, without braces or operators.
    // A name that leads nowhere makes the condition false, whereas the same name in a placeholder
    // is an error.
    const json* value = find_path(when->get_ref<const std::string&>(), scope);
    return value != nullptr && is_set(*value);
}

void expand(const json& steps, const Scope& scope, Expansion& x) {
    if (!steps.is_array()) {
        throw InvalidArgumentError("recipe 'steps' must be a list, got " + quoted_form(steps));
    }
    for (const json& entry : steps) {
        // Counted before the condition is tested, so skipped entries use up the limit too.
        if (++x.visits > MAX_STEP_VISITS) {
            throw RecipeError("recipe expansion examines more than " + std::to_string(MAX_STEP_VISITS) +
                              " steps \u2014 planning stopped");
        }
        // The condition comes before the loop source: a skipped loop neither resolves its source
        // nor adds a "matched nothing" warning, and its "when" cannot see the loop's own item.
        if (entry.is_object() && !condition_holds(entry, scope)) continue;
        if (entry.is_object() && entry.contains("foreach")) {
            run_loop(entry, scope, x);
            continue;
        }
        if (!entry.is_object() || !entry.contains("cmd")) {
            throw RecipeError("step without 'cmd' or 'foreach': " + text_form(entry));
        }
        // Tested before appending, so a plan of exactly MAX_PLAN_STEPS steps is accepted and the
        // next step throws.
        if (x.out.size() >= MAX_PLAN_STEPS) {
            throw RecipeError("recipe expands to more than " + std::to_string(MAX_PLAN_STEPS) +
                              " steps \u2014 planning stopped");
        }
        auto params = entry.find("params");
        // "cmd" is copied as written; placeholders are filled only in "params".
        x.out.push_back(json{
            {"cmd", entry["cmd"]},
            {"params", params == entry.end() ? json::object() : substitute(*params, scope)},
        });
    }
}

std::string available_names(const Catalogue& catalogue) {
    std::string names;
    for (const auto& [name, entry] : catalogue) {
        if (entry.contains("_broken")) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

}  // namespace

// Collects all failures instead of stopping at the first, so the caller sees them together.
// Malformed entries throw, while an unknown type is a failure text and thus blocks the plan.
std::vector<std::string> check_preconditions(const json& recipe, const json& snapshot) {
    std::vector<std::string> failures;
    const json& entries = member_or(recipe, "preconditions", empty_array());
    if (entries.is_null()) return failures;
    if (!entries.is_array()) throw InvalidArgumentError("recipe 'preconditions' must be a list");
    static const json no_type = nullptr;
    for (const json& entry : entries) {
        if (!entry.is_object()) {
            throw InvalidArgumentError("precondition is not an object: " + quoted_form(entry));
        }
        const json& type = member_or(entry, "type", no_type);
        std::optional<std::string> failure;
        if (type == "tempo_between") {
            failure = check_tempo(entry, snapshot);
        } else if (const CountCheck* check = find_count_check(type)) {
            failure = check_count(*check, entry, snapshot);
        } else {
            failure = "unknown precondition type " + quoted_form(type);
        }
        if (failure) failures.push_back(std::move(*failure));
    }
    return failures;
}

LoopItems foreach_items(const json& source, const Scope& scope, const json& snapshot) {
    // A source that is one whole placeholder may resolve to something other than text. A list is
    // then refused below, as only the named sources and ranges can be looped over.
    const json resolved = source.is_string() ? substitute(source, scope) : source;
    if (resolved.is_string()) {
        const std::string& name = resolved.get_ref<const std::string&>();
        const json& tracks = snapshot_list(snapshot, "tracks");
        if (name == "tracks") return all_of(tracks);
        if (name == "midi_tracks") return tracks_of_kind(tracks, "midi");
        if (name == "audio_tracks") return tracks_of_kind(tracks, "audio");
        if (name == "return_tracks") return all_of(snapshot_list(snapshot, "return_tracks"));
        if (name == "scenes") return all_of(snapshot_list(snapshot, "scenes"));
        if (name.rfind("range:", 0) == 0) {
            LoopItems items;
            items.is_range = true;
            // "range:4" leaves "4" after the six characters of the prefix and gives four items. A
            // negative count becomes 0, which makes size() safe to convert to an unsigned type and
            // the loop an empty one.
            items.count = std::max<std::int64_t>(0, range_count(resolved, name.substr(6), scope));
            return items;
        }
    }
    throw RecipeError("unknown foreach source " + quoted_form(resolved));
}

void expand_steps(const json& steps, const Scope& scope, const json& snapshot, json& out,
                  json& warnings) {
    Expansion x{snapshot, out, warnings};
    expand(steps, scope, x);
}

std::int64_t count_steps(const json& steps) {
    if (!steps.is_array()) return 0;
    std::int64_t count = 0;
    for (const json& entry : steps) {
        if (entry.is_object() && entry.contains("foreach")) {
            // The loop entry itself adds nothing and conditions are ignored: one plain step
            // followed by a loop with two steps in its body counts as 3, however often the loop
            // will run.
            count += count_steps(member_or(entry, "steps", empty_array()));
        } else {
            ++count;
        }
    }
    return count;
}

json plan(const std::string& name, const json& params, const json& snapshot,
          const Folders& folders) {
    // Kept in a local variable for the whole call, since recipe below refers to an entry inside
    // it.
    const Catalogue catalogue = all_recipes(folders);
    auto found = catalogue.find(name);
    if (found == catalogue.end() || found->second.contains("_broken")) {
        throw RecipeError("unknown recipe " + quote_text(name) +
                          "; available: " + available_names(catalogue));
    }
    const json& recipe = found->second;

    const json given = is_set(params) ? params : json::object();
    ResolvedParams resolved = resolve_params(recipe, given);

    const json& own_warnings = member_or(recipe, "warnings", empty_array());
    if (!own_warnings.is_array() && !own_warnings.is_null()) {
        throw InvalidArgumentError("recipe 'warnings' must be a list");
    }
    // The recipe's own warnings come first; expansion appends those of empty loops after them.
    json warnings = own_warnings.is_array() ? own_warnings : json::array();
    json blocking = json::array();
    for (auto& text : resolved.blocking) blocking.push_back(std::move(text));
    for (auto& text : check_preconditions(recipe, snapshot)) blocking.push_back(std::move(text));

    json steps = json::array();
    // Parameters and preconditions are both checked by now, so the caller gets their problems in
    // one answer. With one of them present the plan has no steps.
    if (blocking.empty()) {
        const Scope parameters(resolved.values);
        // "session" is placed in front of the parameters, so a parameter of the same name is
        // hidden by the snapshot.
        const Scope scope(parameters, "session", snapshot);
        try {
            expand_steps(member_or(recipe, "steps", empty_array()), scope, snapshot, steps,
                         warnings);
        } catch (const RecipeError& e) {
            // Steps expanded before the error stay in the plan beside this text; a caller must
            // look at "blocking_warnings" before using "steps".
            blocking.push_back(e.what());
        }
    }

    // Read before the result is built, because steps is moved into it ahead of "step_count" and
    // would no longer hold its size.
    const std::size_t step_count = steps.size();
    return json{
        {"recipe", name},
        {"description", member_or(recipe, "description", empty_text())},
        {"params", std::move(resolved.values)},
        {"steps", std::move(steps)},
        {"step_count", step_count},
        {"warnings", std::move(warnings)},
        {"blocking_warnings", std::move(blocking)},
    };
}

}  // namespace kestrelune::recipes
