/*
 * Turns JSON text into the program's ordered value type and back, and holds the number conversions
 * both directions share. Reading is a single recursive descent over one cursor that moves forward
 * through the text; the first problem throws, so no partial value gets out. Writing appends to one
 * string, and a small style record decides separators, indentation and the treatment of NaN and
 * infinities, so the three public layouts differ only in that record. Floats are written in a form
 * that always shows a fraction or an exponent, which is how the reader tells them from integers
 * again.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <double-conversion/double-to-string.h>
#include <fast_float/fast_float.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace kestrelune {
namespace {

// Bounds the recursion of parse_value, and so the stack it uses. The outermost value has depth 0:
// a value inside 1000 containers still passes, one inside 1001 fails.
constexpr int kMaxDepth = 1000;

// Holds a view of the text, not a copy, so the text must outlive the reader. One reader serves one
// document, because the cursor is not reset. Throughout, pos_ stays at or below s_.size(), which
// the substr calls rely on: substr throws when its start lies beyond the end.
class Reader {
public:
    Reader(std::string_view text, ParseOptions opts) : s_(text), opts_(opts) {}

    json parse_document() {
        if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
            static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF) {
            // A byte-order mark is itself valid UTF-8, so the check below would let it through and
            // the error would be a vague "expecting value".
            fail("unexpected UTF-8 byte-order mark");
        }
        // Checking the whole text once lets parse_string copy bytes without looking at multi-byte
        // sequences.
        if (!is_valid_utf8(s_)) throw JsonError("invalid UTF-8 in JSON text");
        skip_ws();
        json v = parse_value(0);
        skip_ws();
        // Catches a second value or stray text, such as the "1" left over after the "0" of "01".
        if (pos_ != s_.size()) fail("extra data");
        return v;
    }

private:
    // The offset counts bytes from 0, not characters. For "[1,]" the cursor stands on the closing
    // bracket, so the message ends in "at byte 3". Being noreturn, it lets parse_value end without
    // a return.
    [[noreturn]] void fail(const std::string& what) const {
        throw JsonError(what + " at byte " + std::to_string(pos_));
    }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    // Moves the cursor only on a full match, so after a miss the error position is still the start
    // of the word. What follows the word is not looked at: "nullx" reads as null and the caller
    // then fails on the "x".
    bool consume(std::string_view word) {
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // Expects the cursor on the first character of the value, with white space already skipped,
    // and leaves it just after the value. A literal that does not match breaks out of the switch
    // to the common failure at the end.
    json parse_value(int depth) {
        if (depth > kMaxDepth) fail("JSON nested too deeply");
        if (pos_ >= s_.size()) fail("expecting value");
        char c = s_[pos_];
        switch (c) {
            case '{': return parse_object(depth);
            case '[': return parse_array(depth);
            case '"': return json(parse_string());
            case 't': if (consume("true")) return json(true); break;
            case 'f': if (consume("false")) return json(false); break;
            case 'n': if (consume("null")) return json(nullptr); break;
            case 'N':
                if (opts_.allow_nan_literals && consume("NaN")) return json(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (opts_.allow_nan_literals && consume("Infinity")) return json(std::numeric_limits<double>::infinity());
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        }
        fail("expecting value");
    }

    // Entered with the cursor on the brace. The empty object is handled before the loop, so inside
    // the loop a name is required: after a comma, a closing brace fails, which rules out trailing
    // commas.
    json parse_object(int depth) {
        ++pos_;  // '{'
        json obj = json::object();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return obj;
        }
        while (true) {
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("expecting property name enclosed in double quotes");
            std::string key = parse_string();
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') fail("expecting ':' delimiter");
            ++pos_;
            skip_ws();
            // A repeated key keeps its first position and takes the last value.
            obj[key] = parse_value(depth + 1);
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
            if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return obj; }
            fail("expecting ',' delimiter");
        }
    }

    // Same shape as parse_object. After a comma parse_value must find a value, so "[1,]" fails
    // there.
    json parse_array(int depth) {
        ++pos_;  // '['
        json arr = json::array();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return arr;
        }
        while (true) {
            skip_ws();
            arr.push_back(parse_value(depth + 1));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
            if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return arr; }
            fail("expecting ',' delimiter");
        }
    }

    // Encodes one code point in one to four bytes; U+00E9, for example, gives C3 A9. The caller
    // has already replaced lone surrogates, and a joined pair reaches at most U+10FFFF, so four
    // bytes are enough.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::uint32_t read_hex4() {
        if (pos_ + 4 > s_.size()) fail("invalid \\uXXXX escape");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char h = s_[pos_ + i];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= h - '0';
            else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
            else fail("invalid \\uXXXX escape");
        }
        pos_ += 4;
        return v;
    }

    // Entered on the opening quote, and returns the decoded text with the cursor after the closing
    // one. Used for values and for object keys alike.
    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            char c = s_[pos_];
            if (c == '"') { ++pos_; return out; }
            if (static_cast<unsigned char>(c) < 0x20) fail("invalid control character in string");
            // Bytes from 0x80 up are copied one by one. No byte of a multi-byte UTF-8 sequence can
            // equal a quote or a backslash, so this cannot split a character.
            if (c != '\\') { out += c; ++pos_; continue; }
            ++pos_;
            if (pos_ >= s_.size()) fail("unterminated string");
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = read_hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                        std::size_t save = pos_;
                        pos_ += 2;
                        std::uint32_t lo = read_hex4();
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            pos_ = save;
                        }
                    }
                    // A lone surrogate has no UTF-8 form: keep the text readable.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    // Walks the JSON number grammar first, and only then converts the span between start and the
    // cursor. The conversion functions accept spellings that JSON does not, such as "inf" or a
    // bare trailing point, so they cannot replace the walk.
    json parse_number() {
        std::size_t start = pos_;
        if (s_[pos_] == '-') {
            ++pos_;
            if (opts_.allow_nan_literals && consume("Infinity")) return json(-std::numeric_limits<double>::infinity());
        }
        if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) fail("expecting value");
        // A leading zero stands alone. In "01" the number ends after the "0" and the caller
        // rejects the rest.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        // A fraction or an exponent makes a float even when the value is whole: "1.0" and "1e2"
        // are floats, "100" is an integer.
        bool is_float = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            std::size_t dot = ++pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            if (pos_ == dot) fail("expecting digits after decimal point");
            is_float = true;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            std::size_t digits = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            if (pos_ == digits) fail("expecting exponent digits");
            is_float = true;
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + pos_;
        // Signed is tried first, so the unsigned type only holds values above 9223372036854775807.
        // Negative numbers below the signed range fail both attempts, since the unsigned form
        // takes no minus sign, and go on to become floats, as does 18446744073709551616.
        if (!is_float) {
            std::int64_t i = 0;
            auto r = std::from_chars(b, e, i);
            if (r.ec == std::errc() && r.ptr == e) return json(i);
            std::uint64_t u = 0;
            r = std::from_chars(b, e, u);
            if (r.ec == std::errc() && r.ptr == e) return json(u);
        }
        double d = 0;
        auto r = float_from_chars(b, e, d);
        // The span is part of a larger text and strtod needs a terminated string, hence the copy.
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow reads as an infinity, underflow as zero.
            d = std::strtod(std::string(b, e).c_str(), nullptr);
        } else if (r.ec != std::errc() || r.ptr != e) {
            fail("invalid number");
        }
        return json(d);
    }

    std::string_view s_;
    ParseOptions opts_;
    std::size_t pos_ = 0;
};

// What a writer does with NaN and infinities, which standard JSON cannot express: throw, write the
// bare literal, or write null.
enum class NonFinite { Refuse, Literal, Null };

// Filled by position in the dump functions below, so the order of the fields matters.
struct WriteStyle {
    // Used only in the single-line form; the indented form writes a plain comma and a line break.
    const char* item_sep;
    const char* key_sep;
    int indent;  // < 0: single line
    NonFinite non_finite;
};

void write_string(std::string& out, const std::string& s) {
    out += '"';
    // The char must be unsigned: where plain char is signed, bytes from 0x80 up would be negative
    // and be taken for control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void write_float(std::string& out, double d, const WriteStyle& st) {
    if (std::isfinite(d)) {
        out += format_float(d);
        return;
    }
    switch (st.non_finite) {
        case NonFinite::Refuse:
            throw InvalidArgumentError("Out of range float values are not JSON compliant: " + format_float(d));
        case NonFinite::Null: out += "null"; return;
        case NonFinite::Literal: out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"); return;
    }
}

// Call only with an indent of 0 or more: a negative product would turn into a huge count in the
// cast. Indent 2 at level 3 gives six blanks.
void newline(std::string& out, const WriteStyle& st, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(st.indent * level), ' ');
}

// Appends the value to out, calling itself for the children. Here level is the depth of the value
// itself: children are indented one level deeper, and the closing bracket returns to this level.
// Unlike the reader it sets no depth limit.
void write_value(std::string& out, const json& v, const WriteStyle& st, int level) {
    switch (v.type()) {
        case json::value_t::null: out += "null"; return;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case json::value_t::number_float: write_float(out, v.get<double>(), st); return;
        case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case json::value_t::array: {
            // Without this an empty array in the indented form would be split over two lines.
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += st.indent >= 0 ? "," : st.item_sep;
                first = false;
                if (st.indent >= 0) newline(out, st, level + 1);
                write_value(out, item, st, level + 1);
            }
            if (st.indent >= 0) newline(out, st, level);
            out += ']';
            return;
        }
        case json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += st.indent >= 0 ? "," : st.item_sep;
                first = false;
                if (st.indent >= 0) newline(out, st, level + 1);
                write_string(out, it.key());
                out += st.key_sep;
                write_value(out, it.value(), st, level + 1);
            }
            if (st.indent >= 0) newline(out, st, level);
            out += '}';
            return;
        }
        // Reached by the library's binary and discarded values.
        default:
            throw InvalidArgumentError("value has no JSON form");
    }
}

std::string write(const json& v, const WriteStyle& st) {
    std::string out;
    write_value(out, v, st, 0);
    return out;
}

}  // namespace

json parse_json(std::string_view text, ParseOptions opts) { return Reader(text, opts).parse_document(); }

// A refused value throws before anything is returned, so the caller never gets a half-written
// text.
std::string dump_compact(const json& value) { return write(value, {", ", ": ", -1, NonFinite::Refuse}); }

std::string dump_indented(const json& value) { return write(value, {",", ": ", 2, NonFinite::Literal}); }

// NaN and infinities become null, which keeps the message valid JSON but makes them look like a
// real null to the receiver.
std::string dump_message(const json& value) { return write(value, {",", ":", -1, NonFinite::Null}); }

namespace {

// Older fast_float releases (Debian 12's among them) report no range errors:
// a number read as an infinity that was not spelled as one overflowed, and a
// zero read from a mantissa with a non-zero digit underflowed.
bool out_of_range(std::string_view text, double parsed) {
    if (!std::isinf(parsed) && parsed != 0.0) return false;
    // Drop the sign so that the first character tells a spelled "-inf" from an overflowed
    // "-1e999".
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (std::isinf(parsed)) return text.empty() || (text.front() != 'i' && text.front() != 'I');
    // Only the part before the exponent counts: "1e-999" has a non-zero digit there and
    // underflowed, while "0e5" is a true zero.
    return text.substr(0, text.find_first_of("eE")).find_first_of("123456789") != std::string_view::npos;
}

}  // namespace

// Parses into a local, so value stays untouched on every failure. The range check looks only at
// the characters actually consumed, up to r.ptr; text after them is no error here, and the caller
// must compare the returned pointer with last.
std::from_chars_result float_from_chars(const char* first, const char* last, double& value) {
    double parsed = 0;
    auto r = fast_float::from_chars(first, last, parsed);
    if (r.ec == std::errc() && out_of_range(std::string_view(first, static_cast<std::size_t>(r.ptr - first)), parsed)) {
        r.ec = std::errc::result_out_of_range;
    }
    if (r.ec == std::errc()) value = parsed;
    return {r.ptr, r.ec};
}

std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // signbit also sees the sign of -0.0, which a comparison with zero would miss.
    std::string sign = std::signbit(value) ? "-" : "";
    double mag = std::fabs(value);
    if (mag == 0.0) return sign + "0.0";
    // Shortest round-trip digits d1d2...dn, the value being 0.d1d2...dn x 10^point.
    char buf[double_conversion::DoubleToStringConverter::kBase10MaximalLength + 1];
    bool negative = false;
    int length = 0;
    int point = 0;
    double_conversion::DoubleToStringConverter::DoubleToAscii(
        mag, double_conversion::DoubleToStringConverter::SHORTEST, 0, buf, sizeof buf, &negative, &length, &point);
    std::string digits(buf, static_cast<std::size_t>(length));
    // The exponent of the first digit. For 120.0 the digits are "12" and point is 3, so exp10 is
    // 2.
    int exp10 = point - 1;
    if (exp10 >= -5 + 1 && exp10 < 16) {
        // Plain notation, always with a fractional part.
        std::string out;
        if (exp10 >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
            // The digits end before the decimal point, so zeros fill the gap: "12" with three
            // integer places gives "120.0". Otherwise the point falls inside the digits, as in
            // "15" with one place, "1.5".
            if (digits.size() <= int_len) {
                out = digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            // For 0.00012 exp10 is -4, so three zeros go between the point and "12".
            out = "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
        }
        return sign + out;
    }
    // One digit before the point and no ".0" after a single digit, as in 1e-05. The exponent has a
    // sign and at least two digits.
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return sign + out + ebuf;
}

}  // namespace kestrelune
