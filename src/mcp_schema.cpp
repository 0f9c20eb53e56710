// Argument validation against a tool's input schema, with valijson.
#define VALIJSON_USE_EXCEPTIONS 1
// valijson 1.1.1 and later read numbers with std::from_chars(double) when the
// standard library has it, and Apple's libc++ 20 has it only from macOS 26:
// fast_float reads them instead. Earlier valijson ignores both. valijson is
// included in this file alone, so these cannot differ between files.
#define VALIJSON_HAS_STD_FROM_CHARS 0
#define VALIJSON_HAS_FAST_FLOAT_FROM_CHARS 1

// GCC 12 reports a false -Wrestrict inside valijson's JSON-pointer code once
// it is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "mcp.hpp"

namespace kestrelune::mcp {

namespace {

// valijson's adapter reads nlohmann::json; our values keep their key order
// in ordered_json, which order does not matter for validation.
nlohmann::json to_plain(const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_plain(it.value());
            return out;
        }
        case json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : v) out.push_back(to_plain(item));
            return out;
        }
        case json::value_t::string: return v.get_ref<const std::string&>();
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>();
        case json::value_t::number_unsigned: return v.get<std::uint64_t>();
        case json::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

// The draft a schema names in "$schema"; draft 7 (the newest the validator
// knows, and what the keywords of tool schemas mean in 2020-12 too) else.
valijson::SchemaParser::Version version_of(const json& schema) {
    if (schema.is_object()) {
        if (auto s = schema.find("$schema"); s != schema.end() && s->is_string()) {
            const auto& uri = s->get_ref<const std::string&>();
            if (uri.find("draft-04") != std::string::npos) return valijson::SchemaParser::kDraft4;
            if (uri.find("draft-03") != std::string::npos) return valijson::SchemaParser::kDraft3;
        }
    }
    return valijson::SchemaParser::kDraft7;
}

// The member of `object` that one step of the validator's context names.
// valijson before 1.1 writes a key as it is ([tempo]), later versions in
// quotes (["tempo"]): the text is the key when the object has such a
// member; otherwise, when quoted, the key is what the quotes hold, taken
// as it stands or as a JSON string with escapes.
std::optional<std::string> member_named(const json& object, const std::string& text) {
    if (object.contains(text)) return text;
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    std::string bare = text.substr(1, text.size() - 2);
    if (object.contains(bare)) return bare;
    try {
        const json unescaped = parse_json(text);
        if (unescaped.is_string() && object.contains(unescaped.get_ref<const std::string&>()))
            return unescaped.get<std::string>();
    } catch (const std::exception&) {  // no JSON string: not this form
    }
    return std::nullopt;
}

// The item of `array` that one step names: a decimal index within it.
std::optional<std::size_t> item_named(const json& array, const std::string& text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), digit)) return std::nullopt;
    const std::size_t index = std::stoull(text);
    if (index >= array.size()) return std::nullopt;
    return index;
}

}  // namespace

std::string validation_error_text(const std::string& description, const std::vector<std::string>& context,
                                  const json& instance) {
    // Each step is read against the value it steps into, so a key is told
    // the same whichever way the validator wrote it. A step that cannot be
    // followed (none is expected) is written as the validator gave it.
    std::string where;
    const json* at = &instance;
    for (const auto& part : context) {
        if (part == "<root>") continue;
        const bool bracketed = part.size() >= 2 && part.front() == '[' && part.back() == ']';
        const std::string text = bracketed ? part.substr(1, part.size() - 2) : part;
        if (bracketed && at && at->is_object()) {
            if (auto key = member_named(*at, text)) {
                where += "[" + *key + "]";
                at = &at->at(*key);
                continue;
            }
        } else if (bracketed && at && at->is_array()) {
            if (auto index = item_named(*at, text)) {
                where += part;
                at = &at->at(*index);
                continue;
            }
        }
        where += part;
        at = nullptr;
    }
    if (where.empty()) return description;
    return description + " (at " + where + ")";
}

namespace {

// The validator lists the innermost problem first and then one entry per
// enclosing property or item that failed because of it; the first entry is
// the useful one, told with where it sits.
std::string describe(const valijson::ValidationResults& results, const json& instance) {
    valijson::ValidationResults copy = results;
    valijson::ValidationResults::Error error;
    if (!copy.popError(error)) return "invalid arguments";
    return validation_error_text(error.description, error.context, instance);
}

bool allows_integer(const json& schema) {
    auto type = schema.find("type");
    if (type == schema.end()) return false;
    if (type->is_string()) return type->get_ref<const std::string&>() == "integer";
    if (type->is_array())
        return std::any_of(type->begin(), type->end(), [](const json& t) { return t == "integer"; });
    return false;
}

// 2^63, the first whole number an int64 cannot hold. Floats from here on
// stay floats: the validator refuses them as integers, as it always did,
// rather than the value being wrapped or clipped.
constexpr double INT64_END = 9223372036854775808.0;

void to_integer_if_whole(json& value) {
    const double v = value.get<double>();
    if (std::isfinite(v) && std::trunc(v) == v && v >= -INT64_END && v < INT64_END)
        value = static_cast<std::int64_t>(v);
}

void convert(const json& schema, json& value);

void convert_members(const json& schema, json& object) {
    auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    auto additional = schema.find("additionalProperties");
    // Which members patternProperties claims is up to its regular
    // expressions; members outside "properties" are left alone then.
    const bool additional_applies = additional != schema.end() && !schema.contains("patternProperties");
    for (auto& [key, value] : object.items()) {
        if (has_properties) {
            if (auto p = properties->find(key); p != properties->end()) {
                convert(*p, value);
                continue;
            }
        }
        if (additional_applies) convert(*additional, value);
    }
}

void convert_items(const json& schema, json& array) {
    auto items = schema.find("items");
    if (items == schema.end()) return;
    if (!items->is_array()) {
        for (json& item : array) convert(*items, item);
        return;
    }
    // A list of schemas, one per position; additionalItems for the rest.
    auto more = schema.find("additionalItems");
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (i < items->size())
            convert((*items)[i], array[i]);
        else if (more != schema.end())
            convert(*more, array[i]);
    }
}

void convert(const json& schema, json& value) {
    if (!schema.is_object()) return;  // true and false say nothing of types
    for (const char* key : {"allOf", "anyOf", "oneOf"}) {
        auto branches = schema.find(key);
        if (branches == schema.end() || !branches->is_array()) continue;
        for (const json& branch : *branches) convert(branch, value);
    }
    if (value.is_number_float()) {
        if (allows_integer(schema)) to_integer_if_whole(value);
    } else if (value.is_object()) {
        convert_members(schema, value);
    } else if (value.is_array()) {
        convert_items(schema, value);
    }
}

}  // namespace

void whole_numbers_to_integers(const json& schema, json& instance) {
    // Drafts 3 and 4 count only numbers written without a fraction or
    // exponent as integers.
    if (version_of(schema) != valijson::SchemaParser::kDraft7) return;
    convert(schema, instance);
}

struct CompiledSchema::Impl {
    nlohmann::json document;
    valijson::Schema schema;
};

CompiledSchema::CompiledSchema(const json& schema) : impl_(std::make_unique<Impl>()) {
    try {
        if (!schema.is_object() && !schema.is_boolean())
            throw std::runtime_error("input schema must be a JSON object");
        impl_->document = to_plain(schema);
        valijson::SchemaParser parser(version_of(schema));
        valijson::adapters::NlohmannJsonAdapter adapter(impl_->document);
        parser.populateSchema(adapter, impl_->schema);
    } catch (const std::exception& e) {
        fault_ = std::string("invalid input schema: ") + e.what();
    }
}

CompiledSchema::~CompiledSchema() = default;

std::optional<std::string> CompiledSchema::validate(const json& instance) const {
    nlohmann::json plain = to_plain(instance);
    valijson::adapters::NlohmannJsonAdapter adapter(plain);
    valijson::Validator validator;
    valijson::ValidationResults results;
    if (validator.validate(impl_->schema, adapter, &results)) return std::nullopt;
    return describe(results, instance);
}

}  // namespace kestrelune::mcp
