// Argument validation against a tool's input schema, with valijson.
#define VALIJSON_USE_EXCEPTIONS 1

// GCC 12 reports a false -Wrestrict inside valijson's JSON-pointer code once
// it is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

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

// The validator lists the innermost problem first and then one entry per
// enclosing property or item that failed because of it; the first entry is
// the useful one, told with where it sits.
std::string describe(const valijson::ValidationResults& results) {
    valijson::ValidationResults copy = results;
    valijson::ValidationResults::Error error;
    if (!copy.popError(error)) return "invalid arguments";
    std::string where;
    for (const auto& part : error.context)
        if (part != "<root>") where += part;
    if (where.empty()) return error.description;
    return error.description + " (at " + where + ")";
}

}  // namespace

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
    return describe(results);
}

}  // namespace kestrelune::mcp
