#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.hpp"

namespace kestrelune {
namespace {

TEST(FormatFloat, MatchesTheShortestRoundTripLayout) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {120.0, "120.0"}, {1e-5, "1e-05"}, {1.5e16, "1.5e+16"}, {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
        {1e15, "1000000000000000.0"}, {123.456, "123.456"}, {-2.5, "-2.5"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(ParseJson, KeepsKeyOrderAndTakesTheLastValueOfARepeatedKey) {
    json v = parse_json(R"({"b": 1, "a": 2, "b": 3})");
    EXPECT_EQ(dump_compact(v), R"({"b": 3, "a": 2})");
}

TEST(ParseJson, KeepsIntegersAndFloatsApart) {
    json v = parse_json("[1, 1.0, -7, 1e2, 18446744073709551615, 99999999999999999999]");
    EXPECT_TRUE(v[0].is_number_integer());
    EXPECT_TRUE(v[1].is_number_float());
    EXPECT_TRUE(v[2].is_number_integer());
    EXPECT_TRUE(v[3].is_number_float());
    EXPECT_TRUE(v[4].is_number_unsigned());
    EXPECT_TRUE(v[5].is_number_float());
    EXPECT_EQ(dump_compact(v), "[1, 1.0, -7, 100.0, 18446744073709551615, 1e+20]");
}

TEST(ParseJson, RefusesWhatIsNotOneStrictJsonText) {
    const char* bad[] = {
        "\xEF\xBB\xBF{}",           // byte-order mark
        "{\"a\": \"\xC3\x28\"}",    // invalid UTF-8
        "",                          // nothing
        "{} {}",                     // two values
        "[1,]",                      // trailing comma
        "{'a': 1}",                  // single quotes
        "\"tab\there\"",             // raw control character
        "NaN",                       // literals only on request
        "01",
        "1.",
        "[",
    };
    for (const char* text : bad) EXPECT_THROW(parse_json(text), JsonError) << text;
}

TEST(ParseJson, AcceptsNanLiteralsOnlyWhenAsked) {
    json v = parse_json("[NaN, Infinity, -Infinity]", {.allow_nan_literals = true});
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[2].get<double>(), -std::numeric_limits<double>::infinity());
}

TEST(ParseJson, DecodesEscapesAndSurrogatePairs) {
    json v = parse_json(R"(["\u00e9\ud83c\udfb5", "a\/b\n", "\ud800"])");
    EXPECT_EQ(v[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x8E\xB5");
    EXPECT_EQ(v[1].get<std::string>(), "a/b\n");
    EXPECT_EQ(v[2].get<std::string>(), "\xEF\xBF\xBD");
}

TEST(ParseJson, RefusesDeepNestingInsteadOfOverflowingTheStack) {
    std::string deep(100000, '[');
    EXPECT_THROW(parse_json(deep), JsonError);
}

TEST(DumpCompact, UsesBlankSeparatorsAndKeepsNonAscii) {
    json v = json::object();
    v["id"] = 1;
    v["cmd"] = "ping";
    v["params"] = json::object();
    EXPECT_EQ(dump_compact(v), R"({"id": 1, "cmd": "ping", "params": {}})");
    EXPECT_EQ(dump_compact(json("caf\xC3\xA9 \"q\" \x01")), "\"caf\xC3\xA9 \\\"q\\\" \\u0001\"");
}

TEST(DumpCompact, RefusesNonFiniteNumbers) {
    EXPECT_THROW(dump_compact(json::array({1.0, std::numeric_limits<double>::infinity()})), InvalidArgumentError);
}

TEST(DumpIndented, WritesTwoSpaceIndentAndNonFiniteLiterals) {
    json v = parse_json(R"({"a": [1, 2.5], "b": {}, "c": [], "d": "\u00fc"})");
    v["e"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(dump_indented(v),
              "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": \"\xC3\xBC\",\n  \"e\": NaN\n}");
}

TEST(DumpMessage, IsCompactWithoutBlanks) {
    json v = parse_json(R"({"jsonrpc": "2.0", "id": 3, "result": {"x": [1, 2]}})");
    EXPECT_EQ(dump_message(v), R"({"jsonrpc":"2.0","id":3,"result":{"x":[1,2]}})");
}

}  // namespace
}  // namespace kestrelune
