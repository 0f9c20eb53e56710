#pragma once
// The one JSON value type of the program and its readers and writers.
//
// Key order is kept everywhere (results are compared by humans and by
// clients that show them as written). Integers and floats stay distinct.
#include <charconv>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelune {

using json = nlohmann::ordered_json;

struct ParseOptions {
    // Accept the bare literals NaN, Infinity and -Infinity as numbers (the
    // wire reader does; MCP input and files do not).
    bool allow_nan_literals = false;
};

// Strict reader: the text must be valid UTF-8 and exactly one JSON value
// (white space around it allowed). A byte-order mark is an error. A key that
// repeats keeps its first position and takes its last value. Integers that fit
// in 64 bits stay integers; larger ones become floats.
// Throws JsonError (see errors.hpp) with a readable message.
json parse_json(std::string_view text, ParseOptions opts = {});

// Compact form with ", " and ": " separators, non-ASCII kept as UTF-8.
// Used for wire frames and for one-line JSON arguments of outside programs.
// Refuses NaN and infinities (throws InvalidArgumentError).
std::string dump_compact(const json& value);

// Two-space indented form of tool results and files; non-ASCII kept;
// NaN and infinities written as NaN, Infinity, -Infinity.
std::string dump_indented(const json& value);

// Compact form without blanks, for MCP messages on standard output.
std::string dump_message(const json& value);

// std::from_chars for a double in the general format, which not every
// standard library offers: an optional '-' (never '+'), digits with an
// optional fraction and exponent, or inf, infinity, nan, nan(chars) in any
// case; no blanks. A value beyond the double's range gives
// errc::result_out_of_range; `value` is only written on success.
std::from_chars_result float_from_chars(const char* first, const char* last, double& value);

// Shortest round-trip text of a double, laid out like 120.0, 1e-05, 1.5e+16,
// -0.0, 0.30000000000000004, nan, inf, -inf.
std::string format_float(double value);

}  // namespace kestrelune
