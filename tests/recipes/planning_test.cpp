// Loop sources, preconditions and planning a recipe into wire steps.
#include <functional>

#include <gtest/gtest.h>

#include "recipes/engine.hpp"
#include "recipes/recipe_fixture.hpp"

namespace kestrelune::recipes {
namespace {

using testing::error_text;

// The snapshot shared by the loop and planning tests. It is built once and the reference stays
// valid for the whole run, which the pointer comparison in SessionSources needs. The track "Odd"
// has its type in capitals, so that type filters can be seen to respect case.
const json& session() {
    static const json snapshot = json::parse(R"({
        "song": {"tempo": 124.0},
        "tracks": [
            {"index": 0, "name": "Drums", "type": "midi"},
            {"index": 1, "name": "Vox", "type": "audio"},
            {"index": 2, "name": "Keys", "type": "midi"},
            {"index": 3, "name": "Odd", "type": "MIDI"}
        ],
        "return_tracks": [{"index": 0, "name": "A-Reverb"}],
        "scenes": [{"index": 0, "name": "Intro"}, {"index": 1, "name": "Drop"}]
    })");
    return snapshot;
}

// Reads the names through the entry pointers, so the snapshot behind them must still be alive.
// Each entry needs a string "name".
std::vector<std::string> names_of(const LoopItems& items) {
    std::vector<std::string> names;
    for (const json* e : items.entries) names.push_back((*e)["name"]);
    return names;
}

// ---- loop sources ----

TEST(ForeachItems, SessionSources) {
    const json params = {{"which", "scenes"}, {"list", session()["scenes"]}};
    Scope scope(params);
    using V = std::vector<std::string>;
    EXPECT_EQ(names_of(foreach_items("tracks", scope, session())), (V{"Drums", "Vox", "Keys", "Odd"}));
    // "Odd" with type "MIDI" is missing here and from audio_tracks as well, because the type must
    // match exactly. The plain "tracks" source above includes it.
    EXPECT_EQ(names_of(foreach_items("midi_tracks", scope, session())), (V{"Drums", "Keys"}));
    EXPECT_EQ(names_of(foreach_items("audio_tracks", scope, session())), (V{"Vox"}));
    EXPECT_EQ(names_of(foreach_items("return_tracks", scope, session())), (V{"A-Reverb"}));
    EXPECT_EQ(names_of(foreach_items("scenes", scope, session())), (V{"Intro", "Drop"}));
    // The placeholder is filled first: "which" gives "scenes", and that text is then looked up as
    // a source name.
    EXPECT_EQ(names_of(foreach_items("{{ which }}", scope, session())), (V{"Intro", "Drop"}));
    // Items are the snapshot's own objects, not copies.
    EXPECT_EQ(foreach_items("scenes", scope, session()).entries[0], &session()["scenes"][0]);
    // A list the snapshot lacks counts as empty and is no error. Only an unrecognised source name
    // fails.
    EXPECT_EQ(foreach_items("scenes", scope, json::object()).size(), 0u);
    EXPECT_EQ(foreach_items("tracks", scope, json::object()).size(), 0u);
}

TEST(ForeachItems, UnknownSources) {
    const json params = {{"list", json::array({1, "a"})}};
    Scope scope(params);
    // Source names are compared exactly: case matters, surrounding spaces are not trimmed, and a
    // range needs its colon.
    EXPECT_EQ(error_text([&] { foreach_items("Tracks", scope, session()); }),
              "unknown foreach source 'Tracks'");
    EXPECT_EQ(error_text([&] { foreach_items(" tracks", scope, session()); }),
              "unknown foreach source ' tracks'");
    EXPECT_EQ(error_text([&] { foreach_items("range3", scope, session()); }),
              "unknown foreach source 'range3'");
    // A placeholder may yield a value that is not text. An array from a parameter is no loop
    // source, and the message shows the filled value, not the placeholder.
    EXPECT_EQ(error_text([&] { foreach_items("{{list}}", scope, session()); }),
              "unknown foreach source [1, 'a']");
    // A source that is a number in the recipe itself is reported the same way, without quotes.
    EXPECT_EQ(error_text([&] { foreach_items(json(7), scope, session()); }),
              "unknown foreach source 7");
    // A failed lookup keeps its own message and is not reworded as an unknown source.
    EXPECT_EQ(error_text([&] { foreach_items("{{nope}}", scope, session()); }),
              "unknown template variable '{{nope}}'");
}

struct RangeCase {
    // The loop source as a recipe would write it, with placeholders not yet filled.
    const char* source;
    std::int64_t count;  // -1: bad range
};

class RangeSource : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeSource, Counts) {
    // Values for the placeholders in the cases: "text" has spaces around its digit, "fbars" is a
    // whole number stored as a float, and "inner" is itself a range with a placeholder.
    const json params = json::parse(
        R"({"bars": 4, "fbars": 4.0, "neg": -2, "text": " 3 ", "flag": true, "inner": "range:{{bars}}", "half": 2.9})");
    Scope scope(params);
    const RangeCase& c = GetParam();
    // For bad ranges only the start of the message is checked, since the rest differs by case.
    // RangeMessages compares whole texts. The return keeps the size check from running on a source
    // that throws.
    if (c.count < 0) {
        EXPECT_EQ(error_text([&] { foreach_items(c.source, scope, session()); }).rfind("bad foreach range ", 0), 0u)
            << c.source;
        return;
    }
    const LoopItems items = foreach_items(c.source, scope, session());
    // The flag tells counted loops from loops over session entries. It must be set even when the
    // count is 0.
    EXPECT_TRUE(items.is_range);
    EXPECT_EQ(items.size(), static_cast<std::size_t>(c.count)) << c.source;
}

// The count is read as text and must be a whole number, with an optional sign and surrounding
// spaces. "range:-2" is valid and runs zero times. "{{inner}}" is filled twice: first to
// "range:{{bars}}", then to a count of 4. "{{fbars}}" fails because 4.0 is inserted as "4.0",
// which is rejected just like a literal "range:4.0".
INSTANTIATE_TEST_SUITE_P(Cases, RangeSource,
                         ::testing::Values(RangeCase{"range:3", 3}, RangeCase{"range:0", 0},
                                           RangeCase{"range:-2", 0}, RangeCase{"range: 3", 3},
                                           RangeCase{"range:+2", 2}, RangeCase{"range:{{bars}}", 4},
                                           RangeCase{"range:{{ neg }}", 0},
                                           RangeCase{"range:{{text}}", 3},
                                           RangeCase{"{{inner}}", 4}, RangeCase{"range:3.5", -1},
                                           RangeCase{"range:", -1}, RangeCase{"range:three", -1},
                                           RangeCase{"range:4.0", -1},
                                           RangeCase{"range:{{fbars}}", -1},
                                           RangeCase{"range:3 bars", -1}));

TEST(ForeachItems, RangeMessages) {
    const json params = {{"fbars", 4.0}, {"inner", "range:{{missing}}"}};
    Scope scope(params);
    // The message quotes the source after filling, then the part that could not be read as a
    // count.
    EXPECT_EQ(error_text([&] { foreach_items("range:{{fbars}}", scope, session()); }),
              "bad foreach range 'range:4.0': '4.0' is not a whole number");
    // A placeholder that names nothing is the plain lookup failure...
    EXPECT_EQ(error_text([&] { foreach_items("range:{{missing}}", scope, session()); }),
              "unknown template variable '{{missing}}'");
    // ...unless it only appears in the second filling of the count.
    EXPECT_EQ(error_text([&] { foreach_items("{{inner}}", scope, session()); }),
              "bad foreach range 'range:{{missing}}': unknown template variable '{{missing}}'");
}

// ---- preconditions ----

struct PreconditionCase {
    // Becomes part of the test name, so it must be unique within the suite and use only letters,
    // digits and underscores.
    const char* label;
    // JSON text of the list stored under "preconditions".
    const char* preconditions;
    // JSON text of the session that the list is checked against.
    const char* snapshot;
    // The expected messages in the order of the preconditions; empty when all of them hold.
    std::vector<std::string> failures;
};

class Preconditions : public ::testing::TestWithParam<PreconditionCase> {};

TEST_P(Preconditions, Texts) {
    const PreconditionCase& c = GetParam();
    const json recipe = {{"preconditions", json::parse(c.preconditions)}};
    // Comparing whole vectors also catches extra messages and a changed order.
    EXPECT_EQ(check_preconditions(recipe, json::parse(c.snapshot)), c.failures);
}

// The scenes and tracks are empty objects because these checks depend only on how many there are.
const char* four_scenes = R"({"scenes": [{}, {}, {}, {}]})";
const char* five_tracks = R"({"tracks": [{}, {}, {}, {}, {}]})";

// Both tempo bounds are inclusive, so 60 and 128 pass for 60..128. Missing data does not stop a
// check: a session without a song has tempo 0, and an absent list has length 0. Omitted bounds
// have defaults, such as 999 for the upper tempo and 0 for a track count. Numbers appear in
// messages as they were written (140.0, 4.5), and a missing type is shown as None. One failing or
// unknown entry does not hide those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preconditions,
    ::testing::Values(
        PreconditionCase{"tempo_outside", R"([{"type": "tempo_between", "min": 60, "max": 128}])",
                         R"({"song": {"tempo": 140.0}})",
                         {"tempo 140.0 outside required range 60..128"}},
        PreconditionCase{"tempo_bounds_inclusive",
                         R"([{"type": "tempo_between", "min": 60, "max": 128}])",
                         R"({"song": {"tempo": 128}})", {}},
        PreconditionCase{"tempo_lower_bound", R"([{"type": "tempo_between", "min": 60, "max": 128}])",
                         R"({"song": {"tempo": 60}})", {}},
        PreconditionCase{"tempo_defaults", R"([{"type": "tempo_between"}])", "{}", {}},
        PreconditionCase{"tempo_missing_song_reads_zero", R"([{"type": "tempo_between", "min": 1}])",
                         "{}", {"tempo 0 outside required range 1..999"}},
        PreconditionCase{"max_tracks_passes", R"([{"type": "max_tracks", "value": 5}])",
                         five_tracks, {}},
        PreconditionCase{"max_tracks_fails", R"([{"type": "max_tracks", "value": 4}])",
                         five_tracks,
                         {"precondition failed: max_tracks <= 4 (session does not satisfy it)"}},
        PreconditionCase{"max_tracks_default_zero", R"([{"type": "max_tracks"}])",
                         R"({"tracks": [{}]})",
                         {"precondition failed: max_tracks <= 0 (session does not satisfy it)"}},
        PreconditionCase{"min_tracks", R"([{"type": "min_tracks", "value": 6}])", five_tracks,
                         {"precondition failed: min_tracks >= 6 (session does not satisfy it)"}},
        PreconditionCase{"returns_default_passes", R"([{"type": "has_return_tracks"}])", "{}", {}},
        PreconditionCase{"returns_needed", R"([{"type": "has_return_tracks", "value": 1}])", "{}",
                         {"precondition failed: has_return_tracks >= 1 (session does not "
                          "satisfy it)"}},
        PreconditionCase{"missing_scenes", R"([{"type": "min_scenes", "value": 1}])", "{}",
                         {"precondition failed: min_scenes >= 1 (session does not satisfy it)"}},
        PreconditionCase{"float_bound_text", R"([{"type": "min_scenes", "value": 4.5}])",
                         four_scenes,
                         {"precondition failed: min_scenes >= 4.5 (session does not satisfy it)"}},
        PreconditionCase{"every_entry_reported",
                         R"([{"type": "min_clips"}, {}, {"type": "min_scenes", "value": 8}])",
                         four_scenes,
                         {"unknown precondition type 'min_clips'", "unknown precondition type None",
                          "precondition failed: min_scenes >= 8 (session does not satisfy it)"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- planning ----

using Planning = testing::RecipeFolders;

TEST_F(Planning, UnknownRecipeNamesTheReadableOnes) {
    // The files are written out of order to show that the message sorts the names.
    builtin("b.json", "{}");
    builtin("a.json", "{}");
    builtin("c.json", "{broken");
    EXPECT_EQ(error_text([&] { plan("zz", {}, session(), folders_); }),
              "unknown recipe 'zz'; available: a, b");
    // A broken recipe is treated as unknown when asked for by name, and it is also left out of the
    // available names, although the catalogue lists it.
    EXPECT_EQ(error_text([&] { plan("c", {}, session(), folders_); }),
              "unknown recipe 'c'; available: a, b");
    // Recipe names respect case, so "A" does not find "a".
    EXPECT_EQ(error_text([&] { plan("A", {}, session(), folders_); }),
              "unknown recipe 'A'; available: a, b");
}

TEST_F(Planning, NoRecipesAtAll) {
    // With nothing to offer, the text ends right after the colon and its space.
    EXPECT_EQ(error_text([&] { plan("x", {}, session(), folders_); }),
              "unknown recipe 'x'; available: ");
}

TEST_F(Planning, PlanHasItsKeysInOrder) {
    builtin("r.json", R"({"description": "Demo", "params": {"n": {"default": 2}},
                          "warnings": ["check levels"],
                          "steps": [{"cmd": "set_tempo", "params": {"tempo": "{{n}}"}},
                                    {"cmd": "stop_playback"}]})");
    // Null stands for no parameters given, so n takes its default of 2.
    const json p = plan("r", nullptr, session(), folders_);
    // The dump fixes the key order. The tempo is the number 2 and not the text "2", because the
    // placeholder is the entire string. A step without params still gets an empty object, so every
    // planned step has both keys.
    EXPECT_EQ(p.dump(),
              R"({"recipe":"r","description":"Demo","params":{"n":2},)"
              R"("steps":[{"cmd":"set_tempo","params":{"tempo":2}},{"cmd":"stop_playback","params":{}}],)"
              R"("step_count":2,"warnings":["check levels"],"blocking_warnings":[]})");
}

TEST_F(Planning, BlockedPlansExpandNothing) {
    // The loop source is invalid on purpose: if the steps were expanded, its error would show up
    // among the blocking warnings.
    builtin("r.json", R"({"params": {"track": {}},
                          "preconditions": [{"type": "min_scenes", "value": 9}],
                          "warnings": ["own"],
                          "steps": [{"cmd": "x"}, {"foreach": "nothing_like_this"}]})");
    const json p = plan("r", json{{"bogus", 1}}, session(), folders_);
    // Problems are collected, not cut off at the first. Parameter problems come before
    // preconditions, and missing parameters before unknown ones.
    EXPECT_EQ(p["blocking_warnings"],
              json({"missing required recipe parameter 'track'",
                    "unknown recipe parameter 'bogus' (declared: track)",
                    "precondition failed: min_scenes >= 9 (session does not satisfy it)"}));
    EXPECT_EQ(p["steps"], json::array());
    EXPECT_EQ(p["step_count"], 0);
    // The recipe's own warnings are reported even when the plan is blocked.
    EXPECT_EQ(p["warnings"], json({"own"}));
}

TEST_F(Planning, Conditions) {
    // A condition is a bare dotted name whose value is tested for being non-empty or non-zero. The
    // text "false" is not empty and so holds, as does the array [0]. Zero and an empty object do
    // not hold. An undeclared name or one written in braces counts as false and raises no error.
    builtin("r.json", R"({"params": {"on": {"default": "false"}, "off": {"default": 0},
                                     "empty": {"default": {}}, "deep": {"default": {"x": [0]}}},
        "steps": [
            {"cmd": "declared_string_false", "when": "on"},
            {"cmd": "zero", "when": "off"},
            {"cmd": "empty_object", "when": "empty"},
            {"cmd": "nested_true", "when": "deep.x"},
            {"cmd": "undeclared", "when": "nope"},
            {"cmd": "braces", "when": "{{on}}"},
            {"cmd": "session_field", "when": "session.song.tempo"},
            {"foreach": "not_a_source", "when": "off", "steps": [{"cmd": "never"}]}
        ]})");
    const json p = plan("r", {}, session(), folders_);
    std::vector<std::string> cmds;
    for (const json& s : p["steps"]) cmds.push_back(s["cmd"]);
    // The last entry names an invalid source but adds no error, so its condition is tested before
    // the source is resolved.
    EXPECT_EQ(cmds, (std::vector<std::string>{"declared_string_false", "nested_true", "session_field"}));
    // Steps skipped by their condition leave no warning, unlike loops that match nothing.
    EXPECT_TRUE(p["warnings"].empty());
    EXPECT_TRUE(p["blocking_warnings"].empty());
}

TEST_F(Planning, LoopsThatMatchNothingWarnWithTheSourceAsWritten) {
    builtin("r.json", R"({"params": {"count": {"default": 0}}, "steps": [
        {"foreach": "midi_tracks", "steps": [{"cmd": "a"}]},
        {"foreach": "range:{{count}}", "steps": [{"cmd": "b"}]}
    ]})");
    // One audio track: the track list is not empty, but the midi filter leaves nothing of it.
    const json no_midi = {{"tracks", json::array({{{"type", "audio"}}})}};
    const json p = plan("r", {}, no_midi, folders_);
    // The second warning shows "range:{{count}}" and not the filled "range:0", so the author of a
    // recipe can find the loop in the file.
    EXPECT_EQ(p["warnings"], json({"foreach 'midi_tracks' matched nothing \u2014 skipped",
                                   "foreach 'range:{{count}}' matched nothing \u2014 skipped"}));
    EXPECT_EQ(p["step_count"], 0);
    // An empty loop is only a notice and does not block the plan.
    EXPECT_TRUE(p["blocking_warnings"].empty());
}

TEST_F(Planning, LoopItemsAndNesting) {
    // The outer loop also has a "cmd", which is not planned because "foreach" takes precedence.
    // The parameter named "item" is there to be hidden by the loop variable.
    builtin("r.json", R"json({"params": {"item": {"default": "hidden"}}, "steps": [
        {"foreach": "midi_tracks", "cmd": "ignored", "params": {"x": 1}, "steps": [
            {"foreach": "range:2", "steps": [
                {"cmd": "set_clip_name", "params": {"name": "{{item.number}}/{{item.value}}",
                                                    "index": "{{item.index}}"}}]},
            {"cmd": "set_track_name", "params": {"track": "{{item.index}}",
                                                 "name": "{{item.name}} ({{session.song.tempo}})"}}
        ]}
    ]})json");
    const json p = plan("r", {}, session(), folders_);
    // Two midi tracks, each giving two steps from the inner range and one set_track_name, make
    // six.
    ASSERT_EQ(p["step_count"], 6);
    // A range item has a number counted from 1 and a value and index counted from 0. In the inner
    // loop "item" means the range item, not the track.
    EXPECT_EQ(p["steps"][0]["params"].dump(), R"({"name":"1/0","index":0})");
    EXPECT_EQ(p["steps"][1]["params"].dump(), R"({"name":"2/1","index":1})");
    // After the inner loop ends, "item" is the track again. The tempo is part of a longer text and
    // keeps its decimal point there.
    EXPECT_EQ(p["steps"][2].dump(),
              R"j({"cmd":"set_track_name","params":{"track":0,"name":"Drums (124.0)"}})j");
    // Index 5 is the last step of the second pass. "Vox" and "Odd" are not midi tracks, so that
    // pass is for "Keys".
    EXPECT_EQ(p["steps"][5]["params"]["name"], "Keys (124.0)");
    // Hiding the parameter inside loops does not change the parameters the plan reports.
    EXPECT_EQ(p["params"], json({{"item", "hidden"}}));
}

TEST_F(Planning, EntryWithoutCommandStopsExpansion) {
    builtin("r.json", R"({"steps": [{"cmd": "first"}, {"params": {"a": 1}}, {"cmd": "third"}]})");
    const json p = plan("r", {}, session(), folders_);
    // Steps planned before the bad entry are kept, and "third" after it is not reached.
    EXPECT_EQ(p["steps"], json::parse(R"([{"cmd": "first", "params": {}}])"));
    EXPECT_EQ(p["step_count"], 1);
    // The whole entry is quoted in the message, since it has no command to identify it by.
    EXPECT_EQ(p["blocking_warnings"], json({"step without 'cmd' or 'foreach': {'params': {'a': 1}}"}));
}

TEST_F(Planning, ExpansionErrorsBecomeOneBlockingWarning) {
    builtin("r.json", R"({"steps": [
        {"cmd": "kept"},
        {"foreach": "scenes", "steps": [{"cmd": "fire", "params": {"v": "{{item.nope}}"}}]},
        {"foreach": "bogus"}
    ]})");
    const json p = plan("r", {}, session(), folders_);
    EXPECT_EQ(p["step_count"], 1);
    // The first scene already fails, which ends the expansion. The second scene would repeat the
    // message and the loop over "bogus" would add another, but only the first error is reported.
    EXPECT_EQ(p["blocking_warnings"], json({"unknown template variable '{{item.nope}}'"}));
}

TEST_F(Planning, SessionParameterIsHiddenFromTemplates) {
    builtin("r.json", R"({"params": {"session": {"default": "mine"}},
                          "steps": [{"cmd": "c", "params": {"t": "{{session.song.tempo}}",
                                                           "ref": "$0.track_index"}}]})");
    const json p = plan("r", {}, session(), folders_);
    EXPECT_EQ(p["params"], json({{"session", "mine"}}));
    // In templates "session" means the snapshot, so the tempo is found, while the plan's params
    // still report "mine". The "$0" reference has no braces and passes through unchanged.
    EXPECT_EQ(p["steps"][0]["params"].dump(), R"({"t":124.0,"ref":"$0.track_index"})");
}

TEST_F(Planning, RunawayExpansionIsCappedAsBlockingWarning) {
    builtin("r.json", R"({"params": {"n": {}}, "steps": [
        {"foreach": "range:{{n}}", "steps": [
            {"foreach": "range:{{n}}", "steps": [{"cmd": "create_clip", "params": {"i": "{{item.index}}"}}]}
        ]}
    ]})");
    // Two nested loops of a thousand million passes each would ask for 10^18 steps, so the cap has
    // to act during expansion and not after it.
    const json p = plan("r", {{"n", 1000000000}}, session(), folders_);
    // The steps planned up to the cap stay in the plan, and the blocking warning marks it as
    // incomplete.
    EXPECT_EQ(p["step_count"], MAX_PLAN_STEPS);
    EXPECT_EQ(p["steps"].size(), MAX_PLAN_STEPS);
    EXPECT_EQ(p["blocking_warnings"],
              json({"recipe expands to more than 10000 steps \u2014 planning stopped"}));

    // Just below the cap plans normally.
    const json ok = plan("r", {{"n", 100}}, session(), folders_);
    // 100 times 100 is exactly 10000, which is still allowed. It takes one step more to set off
    // the warning.
    EXPECT_EQ(ok["step_count"], 10000);
    EXPECT_TRUE(ok["blocking_warnings"].empty());
}

TEST_F(Planning, LoopsWithoutStepsAreCappedToo) {
    builtin("r.json", R"({"steps": [
        {"foreach": "range:99999999999999999999999", "steps": [{"cmd": "never", "when": "nope"}]}
    ]})");
    const json p = plan("r", {}, session(), folders_);
    EXPECT_EQ(p["step_count"], 0);
    EXPECT_EQ(p["blocking_warnings"],
              json({"recipe loops run more than 1000000 times \u2014 planning stopped"}));
}

// Long loops over entries that add nothing (conditions that fail, loops that
// match nothing) stop at a cap instead of running for minutes and piling up
// a warning per empty loop.
struct IdleLoopCase {
    // Used as the test name, so it must be unique within the suite.
    const char* name;
    int false_steps;  // entries whose condition fails, per body
    int empty_loops;  // loops over nothing, per body
    // The one blocking warning expected, which shows which of the caps was reached first.
    const char* stop;
};

// RecipeFolders already derives from the GoogleTest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring that base in a second time. Plain testing:: here
// is the project's namespace, hence the leading colons for GoogleTest.
class IdleLoops : public testing::RecipeFolders, public ::testing::WithParamInterface<IdleLoopCase> {};

TEST_P(IdleLoops, StopAtACap) {
    json body = json::array();
    for (int i = 0; i < GetParam().false_steps; ++i) body.push_back({{"cmd", "never"}, {"when", "off"}});
    for (int i = 0; i < GetParam().empty_loops; ++i) body.push_back({{"foreach", "range:0"}});
    // The outer range is far beyond every cap, so the expansion can only end by reaching one of
    // them.
    const json recipe = {{"params", {{"off", {{"default", false}}}}},
                         {"steps", json::array({{{"foreach", "range:1000000000"}, {"steps", body}}})}};
    builtin("r.json", recipe.dump());
    const json p = plan("r", {}, session(), folders_);
    EXPECT_EQ(p["steps"], json::array());
    EXPECT_EQ(p["blocking_warnings"], json({GetParam().stop}));
    // Each empty loop leaves a warning, so this bound keeps the list from growing with the number
    // of passes.
    EXPECT_LE(p["warnings"].size(), MAX_PLAN_STEPS);
}

// The numbers decide which cap comes first. With 100 failing conditions per pass, 2000000 examined
// entries are reached after about 20000 passes, well before the limit of 1000000 passes. With 98
// conditions and 2 empty loops, 10000 empty loops are reached after about 5000 passes, when only
// some 500000 entries have been examined.
INSTANTIATE_TEST_SUITE_P(
    Recipes, IdleLoops,
    ::testing::Values(
        IdleLoopCase{"false_conditions", 100, 0,
                     "recipe expansion examines more than 2000000 steps \u2014 planning stopped"},
        IdleLoopCase{"empty_loops", 0, 1, "recipe loops match nothing more than 10000 times \u2014 planning stopped"},
        IdleLoopCase{"empty_loops_among_false_conditions", 98, 2,
                     "recipe loops match nothing more than 10000 times \u2014 planning stopped"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelune::recipes
