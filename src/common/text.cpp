/*
 * Turns text, JSON values and numbers into their written forms, and does the rounding and floor
 * arithmetic that go with them. The UTF-8 functions share one strict decoder that reports a bad
 * sequence as length 0, and each caller decides whether to escape, replace or refuse it. text_form
 * and quoted_form call each other to walk nested arrays and objects, so only a string at the top
 * stays unquoted. Rounding tries exact integer arithmetic first and falls back to printf and
 * strtod.
 */
#include "common/text.hpp"

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <vector>

#include <unicode/uchar.h>

namespace kestrelune {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { cp = c; return 1; }
    std::size_t len;
    std::uint32_t min;
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so they end in
    // the 0 below, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // E2 82 AC, for example, goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. By now cp has been
    // written, so callers must look at the length before using it.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// How many bytes at s[i] form the longest prefix of a valid sequence
// (at least 1): one replacement character stands for all of them.
std::size_t invalid_run(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        unsigned char n = b(i + k);
        unsigned char lo = 0x80, hi = 0xBF;
        // Only the second byte has a narrower range: it rules out overlong forms (E0, F0),
        // surrogates (ED) and values above U+10FFFF (F4). So E2 82 41 gives a run of 2, while ED
        // A0 80 gives 1 at each byte.
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (n < lo || n > hi) break;
    }
    return k;
}

// Of the space separators only the plain space counts as printable, so U+00A0 is later shown as
// \xa0. Characters that the linked ICU does not know yet are unassigned and get escaped.
bool is_printable(std::uint32_t cp) {
    if (cp == ' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_escape(std::string& out, std::uint32_t cp) {
    char buf[16];
    if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02x", cp);
    else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    else std::snprintf(buf, sizeof buf, "\\U%08x", cp);
    out += buf;
}

// Formats twice, first to measure and then to write. The first pass needs its own copy, since
// vsnprintf uses up the va_list it is given. A formatting error gives an empty string.
std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string quote_text(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            // Bad bytes are escaped one by one so that each stays visible, unlike in
            // utf8_replace_invalid, which merges a run.
            append_escape(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (cp == static_cast<unsigned char>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x80 ? (cp < 0x20 || cp == 0x7F) : !is_printable(cp)) {
            // ASCII is judged by range alone; only other characters need the ICU lookup.
            append_escape(out, cp);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out += quote;
    return out;
}

std::string text_form(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "None";
        case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        // Kept apart from the signed case so that values above the signed 64-bit maximum keep
        // their digits.
        case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case json::value_t::number_float: return format_float(value.get<double>());
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += quoted_form(item);
            }
            return out + "]";
        }
        case json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += quote_text(it.key()) + ": " + quoted_form(it.value());
            }
            return out + "}";
        }
        default: return "";
    }
}

std::string quoted_form(const json& value) {
    if (value.is_string()) return quote_text(value.get_ref<const std::string&>());
    return text_form(value);
}

std::string format_g(double value) { return printf_format("%g", value); }

// A negative precision would make printf use its default of six decimals; round_to handles
// negative decimals before it gets here.
std::string format_fixed(double value, int decimals) { return printf_format("%.*f", decimals, value); }

std::string printf_format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

namespace {

// round_to without text for the common case (few decimals, a result below
// 2^53 units): value = m * 2^e exactly, so value * 10^n = m * 5^n * 2^(e+n)
// is an exact 128-bit integer shifted by e+n bits; rounding that shift half
// to even gives the same digits printf does, and dividing the integer by
// 10^n (both exact doubles) is correctly rounded. Empty when out of reach.
std::optional<double> round_to_exact_fast(double value, int decimals) {
    static constexpr std::uint64_t POW5[] = {1ULL, 5ULL, 25ULL, 125ULL, 625ULL, 3125ULL, 15625ULL,
                                             78125ULL, 390625ULL, 1953125ULL, 9765625ULL, 48828125ULL,
                                             244140625ULL, 1220703125ULL, 6103515625ULL, 30517578125ULL,
                                             152587890625ULL, 762939453125ULL, 3814697265625ULL,
                                             19073486328125ULL, 95367431640625ULL, 476837158203125ULL,
                                             2384185791015625ULL};
    static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // 10^22 is the largest power of ten that a double holds exactly. The tables have no entry for
    // negative decimals, which round_to deals with before calling.
    if (decimals > 22) return std::nullopt;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased == 0) return std::nullopt;  // zero and subnormals: leave to printf
    const std::uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    const int e = biased - 1075;  // |value| = m * 2^e
    // Cannot overflow: m is below 2^53 and 5^22 below 2^52, so the product stays under 2^105.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * POW5[decimals];
    const int shift = -(e + decimals);
    // Stays 0 for a shift of 120 or more, where the value is far less than half a unit.
    unsigned __int128 q = 0;
    if (shift <= 0) {
        if (shift < -10 || (scaled >> 53) != 0) return std::nullopt;
        q = scaled << -shift;
    } else if (shift < 120) {
        q = scaled >> shift;
        const unsigned __int128 rest = scaled - (q << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        // With two decimals, 0.125 has shift 53, q 12 and a rest of exactly half; 12 is even, so
        // the result is 0.12. For 0.375 the shift is 52 and q is 37, which is odd, so it becomes
        // 38 and the result 0.38.
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }
    // Below 2^53 the conversion to double is exact, which leaves the division as the only rounding
    // step.
    if ((q >> 53) != 0) return std::nullopt;
    const double result = static_cast<double>(static_cast<std::uint64_t>(q)) / POW10[decimals];
    // The work above used the magnitude only. With the sign put back, -0.001 at two decimals gives
    // -0.0, as the printf route does.
    return std::copysign(result, value);
}

}  // namespace

double round_to(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    if (decimals < 0) {
        // Negative decimals round to tens, hundreds and so on: 1250 with -2 becomes 12.5, then 12,
        // then 1200.
        double scale = std::pow(10.0, -decimals);
        return static_cast<double>(round_half_even(value / scale)) * scale;
    }
    // Doubles are never closer together than about 5e-324, so with this many places the decimal
    // would read back as the same value.
    if (decimals > 340) return value;
    // Zero, subnormals, more than 22 decimals and results of 2^53 units or more go on to the
    // slower text route.
    if (auto fast = round_to_exact_fast(value, decimals)) return *fast;
    // printf rounds the exact binary value, ties to even.
    std::string s = format_fixed(value, decimals);
    return std::strtod(s.c_str(), nullptr);
}

// nearbyint follows the current rounding mode, which is ties to even by default. The rounded value
// must fit in 64 bits, since the cast is undefined otherwise.
std::int64_t round_half_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// C++ division truncates towards zero, so an inexact quotient of operands with different signs is
// one too high: -5 / 2 gives -2 and is lowered to -3. The divisor must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Adds the divisor when the remainder has the other sign: 7 and -4 leave 3, which becomes -1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// A zero result takes the divisor's sign too, so -4.0 and 2.0 give 0.0 rather than fmod's -0.0. A
// zero divisor gives NaN.
double floor_mod(double a, double b) {
    double r = std::fmod(a, b);
    if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
    else if (r == 0.0) r = std::copysign(0.0, b);
    return r;
}

bool is_set(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        // NaN counts as set, -0.0 does not.
        case json::value_t::number_float: return value.get<double>() != 0.0;
        case json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !value.empty();
        default: return true;
    }
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t cp;
        std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // The search goes on behind each hit in the original text, so inserted text is never searched
    // again: "aaa" with "aa" replaced by "b" gives "ba". An empty `from` would match at the same
    // place forever.
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

std::string utf8_replace_invalid(std::string_view bytes) {
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of the replacement
    // character.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t cp;
        std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // The run is at least 1, so the loop always moves on. E2 82 41 becomes one replacement
            // character followed by A.
            i += invalid_run(bytes, i);
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace kestrelune
