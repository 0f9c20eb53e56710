// Parameter resolution, dotted-name lookup and placeholder substitution.
#include <gtest/gtest.h>

#include "recipes/engine.hpp"
#include "recipes/recipe_fixture.hpp"

namespace kestrelune::recipes {
namespace {

using testing::error_text;

// ---- parameters ----

struct ParamCase {
    // Becomes part of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char* label;
    // JSON text of the recipe's "params" object; its key order matters to the result.
    const char* declared;
    // JSON text of the values the caller passes in.
    const char* given;
    // JSON text of the expected values, with keys in the expected order.
    const char* resolved;
    // The expected blocking messages, in order.
    std::vector<std::string> blocking;
};

class ResolveParams : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ResolveParams, Resolves) {
    const ParamCase& c = GetParam();
    const json recipe = {{"params", json::parse(c.declared)}};
    const ResolvedParams r = resolve_params(recipe, json::parse(c.given));
    // Both sides are dumped so that key order counts. Parsing the expected text first removes
    // differences in spacing.
    EXPECT_EQ(r.values.dump(), json::parse(c.resolved).dump());
    EXPECT_EQ(r.blocking, c.blocking);
}

// Resolved values follow the order of declaration, not the order given: b, B, a in the last case.
// Missing parameters are reported in declaration order and unknown ones in the order given, while
// the declared names inside a message are sorted. A null counts as a value, whether given or as a
// default, so it does not make a parameter missing. Unknown parameters are reported but not added
// to the values.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveParams,
    ::testing::Values(
        ParamCase{"default_given_and_unknown", R"({"a": {"default": 1}, "b": {}})",
                  R"({"b": 2, "c": 3})", R"({"a": 1, "b": 2})",
                  {"unknown recipe parameter 'c' (declared: a, b)"}},
        ParamCase{"missing_in_declaration_order", R"({"b": {"type": "int"}, "a": {}})", "{}",
                  "{}",
                  {"missing required recipe parameter 'b'",
                   "missing required recipe parameter 'a'"}},
        ParamCase{"none_declared", "{}", R"({"z": 1, "y": 2})", "{}",
                  {"unknown recipe parameter 'z' (declared: none)",
                   "unknown recipe parameter 'y' (declared: none)"}},
        ParamCase{"nulls_count_as_values", R"({"a": {"default": null}, "b": {}})",
                  R"({"b": null})", R"({"a": null, "b": null})", {}},
        ParamCase{"declared_names_sorted_by_code_point", R"({"b": {}, "B": {}, "a": {}})",
                  R"({"a": 1, "b": 2, "B": 3, "x": 4})", R"({"b": 2, "B": 3, "a": 1})",
                  {"unknown recipe parameter 'x' (declared: B, a, b)"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResolveParamsDocument, RecipeWithoutParams) {
    // A recipe with no "params" key at all behaves like one that declares none.
    const ResolvedParams r = resolve_params(json::object(), json::object());
    EXPECT_EQ(r.values, json::object());
    EXPECT_TRUE(r.blocking.empty());
}

// ---- substitution ----

const json& scope_values() {
    // "tpl" holds placeholder text itself, to show whether inserted text is filled again. "gain2",
    // "big" and "tiny" exercise the way floats are written.
    static const json values = json::parse(R"({
        "bpm": 120, "gain": 0.5, "gain2": 2.0, "on": true, "nothing": null, "x": 5,
        "name": "Lead", "tpl": "{{bpm}}", "list": [1, "a", null], "obj": {"k": 2.0},
        "session": {"scenes": [{"name": "Intro"}], "song": {"tempo": 128.0}},
        "big": 1e20, "tiny": 1e-05
    })");
    return values;
}

struct SubstCase {
    const char* label;
    const char* input;  // JSON text of the value to fill
    const char* expected;
};

class Substitute : public ::testing::TestWithParam<SubstCase> {};

TEST_P(Substitute, Fills) {
    const Scope scope(scope_values());
    const json out = substitute(json::parse(GetParam().input), scope);
    // The dumped text tells the number 120 from the string "120", and 2.0 from 2.
    EXPECT_EQ(out.dump(), json::parse(GetParam().expected).dump());
    EXPECT_EQ(out.type(), json::parse(GetParam().expected).type());
}

// A string that is one placeholder, apart from spaces around it, becomes the value itself with its
// type. In any other string the value is written as text, so "{{bpm}}{{x}}" joins 120 and 5 to
// "1205". In text, true and null appear as True and None. Braces around something that is not a
// valid name are left alone and are no error. Filling makes a single pass, so "{{tpl}}" stops at
// "{{bpm}}". Object keys are not filled, only values.
INSTANTIATE_TEST_SUITE_P(
    Cases, Substitute,
    ::testing::Values(
        SubstCase{"whole_keeps_integer", R"("{{bpm}}")", "120"},
        SubstCase{"whole_with_inner_spaces", R"("{{ bpm }}")", "120"},
        SubstCase{"whole_with_outer_spaces", R"("  {{ bpm }}\n")", "120"},
        SubstCase{"whole_with_unicode_spaces", "\"\xC2\xA0{{\xE2\x80\x83" "bpm\\u001c}}\\t\"", "120"},
        SubstCase{"whole_keeps_array", R"("{{list}}")", R"([1, "a", null])"},
        SubstCase{"whole_keeps_object", R"("{{session.song}}")", R"({"tempo": 128.0})"},
        SubstCase{"whole_keeps_null", R"("{{nothing}}")", "null"},
        SubstCase{"text_with_integer", R"("{{bpm}} BPM")", R"("120 BPM")"},
        SubstCase{"text_with_float", R"("{{gain}}dB")", R"("0.5dB")"},
        SubstCase{"integral_float_keeps_point", R"("{{gain2}}dB")", R"("2.0dB")"},
        SubstCase{"float_exponents", R"("{{big}}|{{tiny}}")", R"("1e+20|1e-05")"},
        SubstCase{"true_and_none", R"("on={{on}} off={{nothing}}")", R"("on=True off=None")"},
        SubstCase{"containers_as_text", R"("l={{list}} o={{obj}}")",
                  R"("l=[1, 'a', None] o={'k': 2.0}")"},
        SubstCase{"two_placeholders_make_text", R"("{{bpm}}{{x}}")", R"("1205")"},
        SubstCase{"triple_braces", R"("{{{x}}}")", R"("{5}")"},
        SubstCase{"digit_first_name_left_alone", R"("{{ 2x }}")", R"("{{ 2x }}")"},
        SubstCase{"empty_braces_left_alone", R"("{{}}")", R"("{{}}")"},
        SubstCase{"dash_in_name_left_alone", R"("{{ a-b }}")", R"("{{ a-b }}")"},
        SubstCase{"zero_width_space_is_no_space", "\"{{\xE2\x80\x8B" "bpm}}\"",
                  "\"{{\xE2\x80\x8B" "bpm}}\""},
        SubstCase{"reference_kept", R"("$0.track_index")", R"("$0.track_index")"},
        SubstCase{"reference_beside_placeholder", R"("$1.id/{{name}}")", R"("$1.id/Lead")"},
        SubstCase{"inserted_text_not_filled_again", R"("[{{tpl}}]")", R"("[{{bpm}}]")"},
        SubstCase{"whole_inserted_text_not_filled_again", R"("{{tpl}}")", R"("{{bpm}}")"},
        SubstCase{"keys_kept_values_filled", R"({"{{bpm}}": "{{x}}", "n": [{"v": "{{name}}"}]})",
                  R"({"{{bpm}}": 5, "n": [{"v": "Lead"}]})"},
        SubstCase{"non_strings_unchanged", R"([1, 2.5, true, null])", R"([1, 2.5, true, null])"},
        SubstCase{"plain_text_unchanged", R"("no {braces} here {{")", R"("no {braces} here {{")"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SubstituteErrors, UnknownNamesFailWithTheBareDottedName) {
    const Scope scope(scope_values());
    // "gain" exists but is a number, so there is nothing below it to look up. The message shows
    // the name without the spaces from the braces.
    EXPECT_EQ(error_text([&] { substitute(json("{{ gain.db }}"), scope); }),
              "unknown template variable '{{gain.db}}'");
    EXPECT_EQ(error_text([&] { substitute(json("x {{missing}} y"), scope); }),
              "unknown template variable '{{missing}}'");
    // List elements cannot be addressed.
    EXPECT_EQ(error_text([&] { substitute(json("{{ session.scenes.0 }}"), scope); }),
              "unknown template variable '{{session.scenes.0}}'");
    // The first failure ends the whole value.
    EXPECT_EQ(error_text([&] { substitute(json::parse(R"({"a": "{{bpm}}", "b": ["{{nope}}"]})"), scope); }),
              "unknown template variable '{{nope}}'");
}

TEST(Lookup, DottedNames) {
    // The key "" under "a" is what a doubled dot refers to.
    const json values = json::parse(R"({"a": {"b": {"c": 1}, "": {"d": 2}}, "s": "text"})");
    const Scope scope(values);
    EXPECT_EQ(lookup("a.b.c", scope), 1);
    EXPECT_EQ(lookup("a..d", scope), 2);  // a doubled dot names the empty key
    // A trailing dot asks for an empty key below a.b, which has only "c", so the lookup fails and
    // the dot is not ignored.
    EXPECT_EQ(error_text([&] { lookup("a.b.", scope); }), "unknown template variable '{{a.b.}}'");
    // Text has no members, not even a length.
    EXPECT_EQ(error_text([&] { lookup("s.length", scope); }),
              "unknown template variable '{{s.length}}'");
    // The empty name is looked up as the empty key, which the top level does not have.
    EXPECT_EQ(error_text([&] { lookup("", scope); }), "unknown template variable '{{}}'");
}

TEST(ScopeBinding, InnerBindingHidesOuterOne) {
    const json params = {{"session", "mine"}, {"item", 1}};
    const json snapshot = {{"tracks", json::array()}};
    const json item = {{"value", 7}};
    // Three levels are chained: the parameters, then "session" on top of them, then "item". A
    // lookup uses the innermost level that has the first part of the name.
    const Scope outer(params);
    const Scope scope(outer, "session", snapshot);
    const Scope inner(scope, "item", item);
    EXPECT_EQ(lookup("session", scope), snapshot);
    // The binding made for "inner" does not reach back: seen from "scope", the item is still the
    // parameter.
    EXPECT_EQ(lookup("item", scope), 1);
    EXPECT_EQ(lookup("item.value", inner), 7);
    // A name the innermost level lacks is found further out, and there the snapshot still comes
    // before the parameter "mine".
    EXPECT_EQ(lookup("session", inner), snapshot);
}

TEST(TemplateSpace, UnicodeWhiteSpaceClasses) {
    // Spaces go beyond ASCII: the control characters 0x1c and 0x1f, the next-line character 0x85,
    // the no-break space and wide or separator characters all count.
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\x1c', U'\x1f', U'\x85',
                       U'\xa0', U'\u2003', U'\u3000', U'\u2029'}) {
        EXPECT_TRUE(is_template_space(c)) << static_cast<unsigned>(c);
    }
    // 0x1b lies just below the accepted control characters. The zero-width space and the byte
    // order mark are invisible but do not count as space.
    for (char32_t c : {U'a', U'_', U'\u200b', U'\ufeff', U'\x1b'}) {
        EXPECT_FALSE(is_template_space(c)) << static_cast<unsigned>(c);
    }
    // Trimming works on whole characters and not bytes: the two-byte no-break space and the
    // three-byte ideographic space at the ends go, and the inner space stays.
    EXPECT_EQ(trim_spaces("\xC2\xA0 x y\xE3\x80\x80"), "x y");
}

}  // namespace
}  // namespace kestrelune::recipes
