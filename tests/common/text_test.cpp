/*
 * Checks the text helpers against small tables of input and expected output: quoting, the text
 * form of JSON values, rounding, floor arithmetic, printf-style formatting, truth of JSON values
 * and UTF-8 repair. One test instead compares round_to with the printf route over 20000 generated
 * values. The tests share no state and can run in any order.
 */
#include "common/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kestrelune {
namespace {

TEST(Quoted, ChoosesQuotesAndEscapesLikeTheUserExpects) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"techno", "'techno'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"\xC2\xA0", "'\\xa0'"},             // no-break space is not printable
        {"\xE2\x80\x8B", "'\\u200b'"},       // zero-width space (format)
        {"\xF3\xA0\x80\x81", "'\\U000e0001'"},  // language tag (format)
        {"\xF0\x9F\x8E\xB5", "'\xF0\x9F\x8E\xB5'"},
        {"", "''"},
    };
    // Single quotes are the default; double ones are taken only when the text has a single quote
    // and no double one. With both, single quotes stay and the inner ones are escaped.
    for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(TextForm, WritesEveryJsonValue) {
    struct Case { const char* json_text; const char* text; };
    const Case cases[] = {
        {"\"plain\"", "plain"}, {"3", "3"}, {"2.0", "2.0"}, {"1e-05", "1e-05"}, {"true", "True"},
        {"false", "False"}, {"null", "None"}, {R"([1, "a", null, 2.5])", "[1, 'a', None, 2.5]"},
        {R"({"k": "it's", "n": [true]})", R"({'k': "it's", 'n': [True]})"}, {"[]", "[]"}, {"{}", "{}"},
    };
    // A string standing alone is written bare, but inside a list or object it gets quotes;
    // quoted_form below quotes it even when alone.
    for (const auto& c : cases) EXPECT_EQ(text_form(parse_json(c.json_text)), c.text) << c.json_text;
    EXPECT_EQ(quoted_form(json("x")), "'x'");
    EXPECT_EQ(quoted_form(json(7)), "7");
}

TEST(Rounding, HalvesGoToEvenOnTheExactValue) {
    struct Case { double v; int n; double out; };
    const Case cases[] = {
        {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1.0005, 3, 1.0},  // 1.0005 is below the tie
        {-0.125, 2, -0.12}, {123.456789, 4, 123.4568}, {2.5, 0, 2.0}, {3.5, 0, 4.0},
    };
    // 2.675 is stored slightly below the tie and so goes down to 2.67, while 0.125 and 0.375 are
    // exact ties and go to the even digit: 0.12 and 0.38.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_to(c.v, c.n), c.out) << c.v << " " << c.n;
    EXPECT_EQ(round_half_even(86.5), 86);
    EXPECT_EQ(round_half_even(87.5), 88);
    EXPECT_EQ(round_half_even(-0.5), 0);
    EXPECT_EQ(round_half_even(-1.5), -2);
}

TEST(Rounding, AgreesWithPrintfOverManyValues) {
    // round_to takes a shortcut for small decimal counts; it must give the
    // very digits printf gives for the exact binary value.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 20000; ++i) {
        const double scale = std::ldexp(1.0, static_cast<int>(next() % 80) - 40);
        double v = (static_cast<double>(next() >> 11) * 0x1.0p-53 - 0.5) * scale;
        // Multiples of 1/8192 are exact in binary, so real ties occur: 1024/8192 is 0.125, a tie
        // at two decimals. The scaled random values would rarely hit one.
        if (i % 4 == 0) v = static_cast<double>(static_cast<std::int64_t>(next() % 2000000) - 1000000) / 8192.0;
        const int n = static_cast<int>(next() % 10);
        const double want = std::strtod(format_fixed(v, n).c_str(), nullptr);
        ASSERT_EQ(round_to(v, n), want) << format_fixed(v, 30) << " to " << n;
        // -0.0 compares equal to 0.0, so the sign needs a check of its own: -0.3 to no decimals
        // must give -0.0.
        ASSERT_EQ(std::signbit(round_to(v, n)), std::signbit(want)) << v << " to " << n;
    }
}

TEST(FloorArithmetic, FollowsTheFloorNotTruncation) {
    // -2.5 goes down to -3, where C++ division gives -2.
    EXPECT_EQ(floor_div(-5, 2), -3);
    EXPECT_EQ(floor_div(5, 2), 2);
    EXPECT_EQ(floor_mod(-1, 4), 3);
    EXPECT_EQ(floor_mod(-13, 12), 11);
    EXPECT_EQ(floor_mod(13, 12), 1);
    EXPECT_DOUBLE_EQ(floor_mod(-0.5, 4.0), 3.5);
}

TEST(Printf, FormatsLikeC) {
    EXPECT_EQ(format_g(16.0), "16");
    EXPECT_EQ(format_g(0.0001), "0.0001");
    EXPECT_EQ(format_g(1234567.0), "1.23457e+06");
    EXPECT_EQ(format_fixed(2.5, 0), "2");
    EXPECT_EQ(printf_format("%d notes, %s", 3, "ok"), "3 notes, ok");
}

TEST(IsSet, OnlyEmptyAndFalseValuesAreUnset) {
    for (const char* unset : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(is_set(parse_json(unset))) << unset;
    // A list or object counts as set by having members, whatever they hold.
    for (const char* set : {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"a\": null}"}) EXPECT_TRUE(is_set(parse_json(set))) << set;
}

TEST(Utf8, ReplacesInvalidSequences) {
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    // The literal is split because the b would otherwise be read as a further digit of the hex
    // escape.
    EXPECT_EQ(utf8_replace_invalid("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_replace_invalid("a\xE2\x82"), "a\xEF\xBF\xBD");  // one mark for a cut sequence
}

}  // namespace
}  // namespace kestrelune
