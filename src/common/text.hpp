#pragma once
// Number and text rules shared by every module: the quoted form of a text,
// the text form of a JSON value, printf-style %g, rounding half to even,
// floor division and the "is set" test of a flag.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kestrelune {

// Quoted form of a text: single quotes unless the text holds ' and no ";
// backslash and the enclosing quote escaped; \t \n \r; other non-printable
// characters as \xNN, \uNNNN or \UNNNNNNNN. Invalid UTF-8 bytes are shown as
// \xNN.
// (Not named `quoted`: std::quoted would win by argument lookup.)
std::string quote_text(std::string_view text);

// Text form of a JSON value inside a longer text: a string as itself, integers
// as digits, floats by format_float, true/false/null as True/False/None,
// arrays and objects from the quoted forms of their items
// ("[1, 'a', None]", "{'k': 2.0}").
std::string text_form(const json& value);

// Quoted form of a JSON value: strings quoted, everything else as text_form.
std::string quoted_form(const json& value);

// printf("%g") and printf("%.0f"), and a general printf-style formatter.
std::string format_g(double value);
std::string format_fixed(double value, int decimals);
std::string printf_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Round to n decimals: the decimal with n places nearest to the exact value of
// the double, exact ties to even (2.675 -> 2.67, 0.125 -> 0.12), returned as
// the nearest double. n may be 0.
double round_to(double value, int decimals);
// Round to an integer, ties to even (86.5 -> 86, 87.5 -> 88).
std::int64_t round_half_even(double value);

// Floor division and a modulo whose result has the divisor's sign
// (never negative for a positive divisor): floor_div(-5, 2) == -3,
// floor_mod(-1, 4) == 3.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
inline int floor_div(int a, int b) { return static_cast<int>(floor_div(std::int64_t{a}, std::int64_t{b})); }
inline int floor_mod(int a, int b) { return static_cast<int>(floor_mod(std::int64_t{a}, std::int64_t{b})); }
double floor_mod(double a, double b);

// A flag or argument counts as set unless it is false, null, 0, 0.0, "",
// [] or {}.
bool is_set(const json& value);

// `text` with every occurrence of `from` (not empty) replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// UTF-8 helpers.
bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace kestrelune
