// Where a refused argument sits, as the client reads it after "Input
// validation error: ": one "[key]" or "[index]" per level, the same whether
// the validator writes an object key bare ([tempo]) or quoted (["tempo"]).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "mcp.hpp"

namespace kestrelune {
namespace {

constexpr const char* WRONG_TYPE = "Value type not permitted by 'type' constraint.";

struct ContextCase {
    const char* name;
    const char* instance;
    std::vector<std::string> context;  // as the validator gives it
    const char* where;                 // after the description; empty for none
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class ValidationErrorText : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ValidationErrorText, TellsThePlaceTheSameForEitherKeyForm) {
    const auto& c = GetParam();
    EXPECT_EQ(mcp::validation_error_text(WRONG_TYPE, c.context, parse_json(c.instance)),
              std::string(WRONG_TYPE) + c.where);
}

constexpr const char* BATCH = R"({"steps": [{"cmd": "set_tempo"}, {"cmd": 5}]})";
constexpr const char* ODD_KEYS = R"({"a]b[": 1, "\"x\"": 2, "a\"b": 3, "0": 4})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidationErrorText,
    ::testing::Values(
        ContextCase{"whole_arguments", R"({"tempo": "fast"})", {"<root>"}, ""},
        ContextCase{"key_bare", R"({"tempo": "fast"})", {"<root>", "[tempo]"}, " (at [tempo])"},
        ContextCase{"key_quoted", R"({"tempo": "fast"})", {"<root>", "[\"tempo\"]"}, " (at [tempo])"},
        ContextCase{"nested_bare", BATCH, {"<root>", "[steps]", "[1]", "[cmd]"}, " (at [steps][1][cmd])"},
        ContextCase{"nested_quoted", BATCH, {"<root>", "[\"steps\"]", "[1]", "[\"cmd\"]"}, " (at [steps][1][cmd])"},
        ContextCase{"item_of_top_level_array", R"({"notes": [60, "x"]})", {"<root>", "[\"notes\"]", "[1]"},
                    " (at [notes][1])"},
        ContextCase{"key_with_brackets_bare", ODD_KEYS, {"<root>", "[a]b[]"}, " (at [a]b[])"},
        ContextCase{"key_with_brackets_quoted", ODD_KEYS, {"<root>", "[\"a]b[\"]"}, " (at [a]b[])"},
        // A key that is itself in quotes keeps them.
        ContextCase{"quoted_key_bare", ODD_KEYS, {"<root>", "[\"x\"]"}, " (at [\"x\"])"},
        ContextCase{"quoted_key_quoted", ODD_KEYS, {"<root>", "[\"\"x\"\"]"}, " (at [\"x\"])"},
        ContextCase{"key_with_a_quote_bare", ODD_KEYS, {"<root>", "[a\"b]"}, " (at [a\"b])"},
        ContextCase{"key_with_a_quote_quoted", ODD_KEYS, {"<root>", "[\"a\"b\"]"}, " (at [a\"b])"},
        ContextCase{"key_with_a_quote_escaped", ODD_KEYS, {"<root>", "[\"a\\\"b\"]"}, " (at [a\"b])"},
        ContextCase{"digit_key_bare", ODD_KEYS, {"<root>", "[0]"}, " (at [0])"},
        ContextCase{"digit_key_quoted", ODD_KEYS, {"<root>", "[\"0\"]"}, " (at [0])"},
        // What cannot be followed in the arguments is written as given.
        ContextCase{"step_not_in_the_arguments", R"({"tempo": 1})", {"<root>", "[gone]", "[0]"}, " (at [gone][0])"},
        ContextCase{"index_past_the_end", R"({"notes": [1]})", {"<root>", "[\"notes\"]", "[3]"},
                    " (at [notes][3])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same text from the validator this program is built with, for keys
// that hold brackets and quotes and for a path through items.
struct ValidatedCase {
    const char* name;
    const char* schema;
    const char* instance;
    const char* where;
};

void PrintTo(const ValidatedCase& c, std::ostream* os) { *os << c.name; }

class ValidatedPlace : public ::testing::TestWithParam<ValidatedCase> {};

TEST_P(ValidatedPlace, EndsTheValidatorsMessage) {
    const auto& c = GetParam();
    const mcp::CompiledSchema schema(parse_json(c.schema));
    ASSERT_FALSE(schema.schema_fault()) << *schema.schema_fault();
    const auto problem = schema.validate(parse_json(c.instance));
    ASSERT_TRUE(problem);
    const std::string where = c.where;
    ASSERT_GE(problem->size(), where.size()) << *problem;
    EXPECT_EQ(problem->substr(problem->size() - where.size()), where) << *problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidatedPlace,
    ::testing::Values(
        ValidatedCase{"property", R"({"properties": {"tempo": {"type": "number"}}})", R"({"tempo": "fast"})",
                      " (at [tempo])"},
        ValidatedCase{"through_items",
                      R"({"properties": {"steps": {"type": "array", "items": {"type": "object",
                          "properties": {"cmd": {"type": "string"}}}}}})",
                      BATCH, " (at [steps][1][cmd])"},
        ValidatedCase{"key_with_brackets_and_quotes",
                      R"({"properties": {"[\"a]\"": {"type": "string"}}})", R"({"[\"a]\"": 1})",
                      " (at [[\"a]\"])"},
        ValidatedCase{"additional_property", R"({"additionalProperties": {"type": "string"}})",
                      R"({"\"x\"": 1})", " (at [\"x\"])"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelune
