/*
 * Pins down how JSON text is read and written, down to the single character. Numbers come first,
 * with format_float and float_from_chars on their own, because the parser and the dump functions
 * depend on exact number text. The parser tests then cover key order, number types, escapes and
 * refusals. The last tests set the three layouts apart: compact with blanks, indented, and
 * messages without blanks.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "common/errors.hpp"

namespace kestrelune {
namespace {

// The text is the shortest that reads back as the same double, with ".0" added to whole numbers.
// Plain notation holds from 0.0001 up to just below 1e16: 9999999999999998.0 stays plain, while
// 1e16 and 1e-5 take an exponent of at least two digits.
TEST(FormatFloat, MatchesTheShortestRoundTripLayout) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {120.0, "120.0"}, {1e-5, "1e-05"}, {1.5e16, "1.5e+16"}, {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
        {1e15, "1000000000000000.0"}, {123.456, "123.456"}, {-2.5, "-2.5"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::infinity(), "inf"}, {0.0, "0.0"}, {0.1, "0.1"},
        {123456789012345680.0, "1.2345678901234568e+17"}, {9999999999999998.0, "9999999999999998.0"},
        {9007199254740992.0, "9007199254740992.0"}, {299792458.0, "299792458.0"},
        {1e21, "1e+21"}, {1e22, "1e+22"}, {1e23, "1e+23"}, {1e100, "1e+100"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},  // smallest normal
        {2.225073858507201e-308, "2.225073858507201e-308"},    // largest subnormal
        {4.9406564584124654e-323, "5e-323"},
        {5e-5, "5e-05"}, {0.00012, "0.00012"}, {9.999999999999999e-5, "9.999999999999999e-05"},
        {1.2e-7, "1.2e-07"}, {-1e-7, "-1e-07"},
        {1.0 / 3, "0.3333333333333333"}, {4.35, "4.35"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

// What is read, how much of the text, and when the value is out of range,
// exactly as std::from_chars reads a double in the general format.
TEST(FloatFromChars, ReadsAsStdFromCharsDoes) {
    // A value that no row expects as a result, so a write on a refused or out-of-range text is
    // noticed.
    const double untouched = 7.0;
    struct Case { const char* text; std::size_t used; std::errc ec; double value; };
    const double inf = std::numeric_limits<double>::infinity();
    // The range is judged after rounding. 3e-324 is nearer to the smallest double, 5e-324, than to
    // zero and is read as such; 2e-324 would round to zero and is out of range. At the top,
    // ...158e308 still rounds down to the greatest double, but ...159e308 does not. A zero is in
    // range with any exponent. In "1e+" and "0x10" reading stops after the first digit.
    const Case cases[] = {
        {"1.5", 3, std::errc(), 1.5}, {"-0", 2, std::errc(), -0.0}, {".5", 2, std::errc(), 0.5},
        {"5.", 2, std::errc(), 5.0}, {"1 ", 1, std::errc(), 1.0}, {"1e", 1, std::errc(), 1.0},
        {"1e+", 1, std::errc(), 1.0}, {"0x10", 1, std::errc(), 0.0}, {"1_0", 1, std::errc(), 1.0},
        {"inf", 3, std::errc(), inf}, {"-Infinity", 9, std::errc(), -inf},
        {"5e-324", 6, std::errc(), 5e-324}, {"3e-324", 6, std::errc(), 5e-324},
        {"0e999", 5, std::errc(), 0.0}, {"0.0e-999", 8, std::errc(), 0.0},
        {"1.7976931348623158e308", 22, std::errc(), 1.7976931348623157e308},
        // Refused: nothing is read and the value stays as it was.
        {"+1", 0, std::errc::invalid_argument, untouched}, {" 1", 0, std::errc::invalid_argument, untouched},
        {"-", 0, std::errc::invalid_argument, untouched}, {"", 0, std::errc::invalid_argument, untouched},
        // Beyond the double's range, in either direction.
        {"1e400", 5, std::errc::result_out_of_range, untouched},
        {"-1e400", 6, std::errc::result_out_of_range, untouched},
        {"1.7976931348623159e308", 22, std::errc::result_out_of_range, untouched},
        {"1e-400", 6, std::errc::result_out_of_range, untouched},
        {"-1e-400", 7, std::errc::result_out_of_range, untouched},
        {"2e-324", 6, std::errc::result_out_of_range, untouched},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        double value = untouched;
        auto r = float_from_chars(text.data(), text.data() + text.size(), value);
        EXPECT_EQ(static_cast<std::size_t>(r.ptr - text.data()), c.used) << text;
        EXPECT_EQ(r.ec, c.ec) << text;
        EXPECT_EQ(value, c.value) << text;
        // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << text;
    }
    // NaN is not equal to itself, so it cannot be a row in the table above.
    double value = 0;
    const std::string nan_text = "nan(abc)";
    auto r = float_from_chars(nan_text.data(), nan_text.data() + nan_text.size(), value);
    EXPECT_EQ(r.ec, std::errc());
    EXPECT_EQ(r.ptr, nan_text.data() + nan_text.size());
    EXPECT_TRUE(std::isnan(value));
}

// The repeated key keeps its first place, before "a", and takes the later value.
TEST(ParseJson, KeepsKeyOrderAndTakesTheLastValueOfARepeatedKey) {
    json v = parse_json(R"({"b": 1, "a": 2, "b": 3})");
    EXPECT_EQ(dump_compact(v), R"({"b": 3, "a": 2})");
}

// A fraction or an exponent makes a float, even for 1.0 and 1e2. Whole numbers stay integers up to
// 18446744073709551615, the greatest unsigned 64-bit value; beyond that they become floats and
// lose digits.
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

// float_from_chars reports these as out of range and leaves the value alone, so the parser must
// choose the result itself, sign included. dump_indented is used because dump_compact throws on
// infinity.
TEST(ParseJson, ReadsNumbersBeyondTheDoubleRangeAsInfinityOrZero) {
    json v = parse_json("[1e400, -1e400, 1e-400, -2e-324]");
    EXPECT_EQ(dump_indented(v), "[\n  Infinity,\n  -Infinity,\n  0.0,\n  -0.0\n]");
}

// "1." must fail here although float_from_chars reads "5." in full, so the number's form has to be
// checked apart from its conversion.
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

// The pair d83c, dfb5 joins to U+1F3B5, four bytes in UTF-8. Half a pair on its own is no error
// but becomes U+FFFD, unlike raw bytes that are not UTF-8, which are refused.
TEST(ParseJson, DecodesEscapesAndSurrogatePairs) {
    json v = parse_json(R"(["\u00e9\ud83c\udfb5", "a\/b\n", "\ud800"])");
    EXPECT_EQ(v[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x8E\xB5");
    EXPECT_EQ(v[1].get<std::string>(), "a/b\n");
    EXPECT_EQ(v[2].get<std::string>(), "\xEF\xBF\xBD");
}

// A parser that calls itself for each bracket without a limit could use up the stack here, which
// would end the whole test program instead of throwing.
TEST(ParseJson, RefusesDeepNestingInsteadOfOverflowingTheStack) {
    std::string deep(100000, '[');
    EXPECT_THROW(parse_json(deep), JsonError);
}

// Text beyond ASCII is written as it is; quotes and control characters are escaped.
TEST(DumpCompact, UsesBlankSeparatorsAndKeepsNonAscii) {
    json v = json::object();
    v["id"] = 1;
    v["cmd"] = "ping";
    v["params"] = json::object();
    EXPECT_EQ(dump_compact(v), R"({"id": 1, "cmd": "ping", "params": {}})");
    EXPECT_EQ(dump_compact(json("caf\xC3\xA9 \"q\" \x01")), "\"caf\xC3\xA9 \\\"q\\\" \\u0001\"");
}

// JSON has no form for infinity, so the compact dump throws instead of writing text that strict
// parsers refuse.
TEST(DumpCompact, RefusesNonFiniteNumbers) {
    EXPECT_THROW(dump_compact(json::array({1.0, std::numeric_limits<double>::infinity()})), InvalidArgumentError);
}

// Empty objects and arrays stay on one line, and no newline follows the last brace.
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
