// Recipe parameters, the template scope and placeholder substitution.
#include <algorithm>
#include <optional>
#include <string_view>

#include <unicode/uchar.h>

#include "common/text.hpp"
#include "recipes/engine.hpp"

namespace kestrelune::recipes {

namespace {

// Decodes one UTF-8 code point at pos; returns its length, 0 for a broken
// sequence (which then counts as no white space).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    // The lead byte gives the length. A continuation byte (0x80 to 0xBF) cannot start a character
    // and gives 0, as does a sequence cut off by the end of the text.
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || pos + len > s.size()) return 0;
    // Keeps the payload bits of the lead byte. For E3 80 80 the length is 3 and the mask 0x0F,
    // leaving 3; two rounds of six zero bits make 0x3000, the ideographic space.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

// Length of the white-space code point at pos, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
    // Callers may ask at the very end of the text, where decode_utf8 would read past it.
    if (pos >= s.size()) return 0;
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, pos, cp);
    return len != 0 && is_template_space(cp) ? len : 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t pos) {
    while (std::size_t len = space_at(s, pos)) pos += len;
    return pos;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }
// The dot belongs to the name here, so "item.name" is matched in one piece and find_path splits it
// later.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

struct Placeholder {
    std::size_t end;  // one past the closing braces
    // Points into the searched text, so it must be used while that text is alive.
    std::string_view name;
};

// Matches "{{ dotted.name }}" starting exactly at pos.
std::optional<Placeholder> placeholder_at(std::string_view s, std::size_t pos) {
    if (s.substr(pos, 2) != "{{") return std::nullopt;
    std::size_t i = skip_spaces(s, pos + 2);
    // What does not match is no error but ordinary text: "{{}}" and "{{ 1st }}" stay as they are.
    if (i >= s.size() || !is_name_start(s[i])) return std::nullopt;
    const std::size_t name_begin = i;
    while (i < s.size() && is_name_char(s[i])) ++i;
    const std::string_view name = s.substr(name_begin, i - name_begin);
    i = skip_spaces(s, i);
    if (s.substr(i, 2) != "}}") return std::nullopt;
    return Placeholder{i + 2, name};
}

json substitute_string(const std::string& text, const Scope& scope) {
    const std::string_view trimmed = trim_spaces(text);
    // The value keeps its JSON type: "{{ item.index }}" yields the number 3, while "Track {{
    // item.index }}" yields a text. White space around the whole placeholder is ignored.
    if (auto whole = placeholder_at(trimmed, 0); whole && whole->end == trimmed.size()) {
        return lookup(std::string(whole->name), scope);
    }
    std::string result;
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        auto found = text[pos] == '{' ? placeholder_at(text, pos) : std::nullopt;
        if (!found) {
            // Moves on by one character only, so in "{{{x}}" the match starting at the second
            // brace is still found and the first one stays as text.
            ++pos;
            continue;
        }
        result.append(text, copied, pos - copied);
        result += text_form(lookup(std::string(found->name), scope));
        // Goes on behind the placeholder in the source text; braces inside the inserted value are
        // not expanded in this pass.
        pos = copied = found->end;
    }
    // A match ends at least a few characters in, so copied is 0 only if no placeholder was found.
    if (copied == 0) return text;
    result.append(text, copied, std::string::npos);
    return result;
}

// Takes a copy, as sorting must not disturb the list that resolve_params uses again for the next
// unknown name.
std::string join_sorted(std::vector<std::string> names) {
    if (names.empty()) return "none";
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

bool is_template_space(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // Both tests are needed: the no-break space is a space separator but has another bidirectional
    // class, while tab and newline are control characters known only by theirs.
    if (u_charType(cp) == U_SPACE_SEPARATOR) return true;
    const UCharDirection dir = u_charDirection(cp);
    return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

std::string_view trim_spaces(std::string_view s) {
    std::size_t begin = skip_spaces(s, 0);
    // Trailing white space: walk code points forward, remembering where the
    // last non-space ended.
    std::size_t end = begin;
    // For " a b " begin is 1 and end moves to 2 after "a" and to 4 after "b", which gives "a b". A
    // text of white space alone leaves end at begin and gives an empty view.
    for (std::size_t pos = begin; pos < s.size();) {
        if (std::size_t len = space_at(s, pos)) {
            pos += len;
            continue;
        }
        char32_t cp = 0;
        // A broken byte has length 0 and is counted as one non-space character, otherwise the walk
        // would never move on.
        const std::size_t len = std::max<std::size_t>(decode_utf8(s, pos, cp), 1);
        pos += len;
        end = pos;
    }
    return s.substr(begin, end - begin);
}

Scope::Scope(const json& names) : names_(&names) {}

Scope::Scope(const Scope& outer, std::string name, const json& value)
    : outer_(&outer), name_(std::move(name)), value_(&value) {}

const json* Scope::find(const std::string& name) const {
    for (const Scope* s = this; s != nullptr; s = s->outer_) {
        // A set value_ marks a scope with a single name; the other kind holds a whole object in
        // names_. The walk goes from the innermost scope outwards, so the nearest binding wins.
        if (s->value_ != nullptr) {
            if (s->name_ == name) return s->value_;
        } else if (s->names_->is_object()) {
            auto it = s->names_->find(name);
            if (it != s->names_->end()) return &*it;
        }
    }
    return nullptr;
}

ResolvedParams resolve_params(const json& recipe, const json& given) {
    static const json no_params = json::object();
    const json& declared =
        recipe.contains("params") && !recipe["params"].is_null() ? recipe["params"] : no_params;
    const json& values = given.is_null() ? no_params : given;
    if (!declared.is_object()) throw InvalidArgumentError("recipe 'params' must be an object");
    if (!values.is_object()) throw InvalidArgumentError("recipe parameters must be an object");

    ResolvedParams out;
    std::vector<std::string> declared_names;
    for (auto it = declared.begin(); it != declared.end(); ++it) {
        declared_names.push_back(it.key());
        // A given value wins over the default even if it is null, since only its presence is
        // tested.
        if (values.contains(it.key())) {
            out.values[it.key()] = values[it.key()];
        } else if (it.value().is_object() && it.value().contains("default")) {
            out.values[it.key()] = it.value()["default"];
        } else {
            out.blocking.push_back("missing required recipe parameter '" + it.key() + "'");
        }
    }
    // Undeclared names block the plan as well, so a misspelt optional parameter is reported
    // instead of its default being used unnoticed.
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (declared.contains(it.key())) continue;
        out.blocking.push_back("unknown recipe parameter '" + it.key() +
                               "' (declared: " + join_sorted(declared_names) + ")");
    }
    return out;
}

const json* find_path(const std::string& path, const Scope& scope) {
    std::size_t dot = path.find('.');
    // When there is no dot, substr takes the whole path and the loop below is skipped.
    const json* current = scope.find(path.substr(0, dot));
    while (current != nullptr && dot != std::string::npos) {
        const std::size_t begin = dot + 1;
        dot = path.find('.', begin);
        if (!current->is_object()) return nullptr;
        // In "session.song.tempo" the first dot is at 7, so "song" is taken from 8 with length 4;
        // the next search finds no dot, and the rest, "tempo", ends the walk. Only objects can be
        // entered, so list elements cannot be reached by number.
        auto it = current->find(path.substr(begin, dot == std::string::npos ? dot : dot - begin));
        current = it == current->end() ? nullptr : &*it;
    }
    return current;
}

const json& lookup(const std::string& path, const Scope& scope) {
    const json* found = find_path(path, scope);
    if (found == nullptr) throw RecipeError("unknown template variable '{{" + path + "}}'");
    return *found;
}

json substitute(const json& value, const Scope& scope) {
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Only values are filled in; a placeholder in a key stays as written.
            out[it.key()] = substitute(it.value(), scope);
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) out.push_back(substitute(element, scope));
        return out;
    }
    if (value.is_string()) return substitute_string(value.get_ref<const std::string&>(), scope);
    return value;
}

}  // namespace kestrelune::recipes
