// Whole numbers written as floats (4.0, 1e0) where a schema asks for an
// integer: the conversion on its own, then through the real binary against
// the simulated Live, where what arrives must be a JSON integer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "mcp.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"

namespace kestrelune {
namespace {

// One row of the conversion table. The name doubles as the suffix of the generated test's name, so
// it has to be unique in the table and made of letters, digits and underscores.
struct ConversionCase {
    const char* name;
    const char* schema;
    const char* before;
    const char* after;  // as written by dump_message
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ConversionCase. Without it a failing row would be printed as raw bytes of its pointers.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class WholeNumberConversion : public ::testing::TestWithParam<ConversionCase> {};

// The instance is changed in place and then compared as written text. Text is what tells 4 from
// 4.0 and shows the member order; a comparison of numeric values could let both slip through.
TEST_P(WholeNumberConversion, RewritesOnlyWhereAnIntegerIsAllowed) {
    const auto& c = GetParam();
    json instance = parse_json(c.before);
    mcp::whole_numbers_to_integers(parse_json(c.schema), instance);
    EXPECT_EQ(dump_message(instance), c.after);
}

// Puts an integer and a number side by side inside array items, so one case can show that the
// conversion walks into each note by its schema: pitch 60.0 becomes 60 while start_time 0.0 keeps
// its fraction.
constexpr const char* NOTES_SCHEMA = R"({"type": "object", "properties": {
    "track": {"type": "integer"},
    "notes": {"type": "array", "items": {"type": "object", "properties": {
        "pitch": {"type": "integer"}, "start_time": {"type": "number"}}}}}})";

// The edges are worth knowing before changing the conversion. 9223372036854775808.0 is 2^63, one
// more than a signed 64-bit integer holds, so it stays a float, while -2^63 is exactly the
// smallest such integer and converts. When patternProperties is present, a member outside the
// patterns stays as sent even though additionalProperties asks for an integer: y remains 2.0. An
// item list applies by position and additionalItems takes over after it, so [1.0, 2.0, 3.0]
// becomes [1.0,2,3]. A draft 4 schema switches the conversion off.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeNumberConversion,
    ::testing::Values(
        ConversionCase{"integer_property", R"({"properties": {"n": {"type": "integer"}}})", R"({"n": 4.0})",
                       R"({"n":4})"},
        ConversionCase{"exponent_and_negative_zero",
                       R"({"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}})",
                       R"({"a": 1e0, "b": -0.0})", R"({"a":1,"b":0})"},
        ConversionCase{"fraction_stays", R"({"properties": {"n": {"type": "integer"}}})", R"({"n": 1.5})",
                       R"({"n":1.5})"},
        ConversionCase{"number_stays", R"({"properties": {"n": {"type": "number"}}})", R"({"n": 4.0})",
                       R"({"n":4.0})"},
        ConversionCase{"undeclared_stays", R"({"properties": {"n": {"type": "integer"}}})", R"({"m": 4.0})",
                       R"({"m":4.0})"},
        ConversionCase{"other_types_stay", R"({"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}})",
                       R"({"a": "4", "b": true})", R"({"a":"4","b":true})"},
        ConversionCase{"type_list", R"({"properties": {"p": {"type": ["integer", "string"]}}})", R"({"p": 2.0})",
                       R"({"p":2})"},
        ConversionCase{"member_order_kept",
                       R"({"properties": {"a": {"type": "integer"}, "z": {"type": "integer"}}})",
                       R"({"z": 1.0, "x": 0.5, "a": 2.0})", R"({"z":1,"x":0.5,"a":2})"},
        ConversionCase{"nested_object", R"({"properties": {"o": {"type": "object", "properties": {
                           "i": {"type": "integer"}, "f": {"type": "number"}}}}})",
                       R"({"o": {"i": 3.0, "f": 3.0}})", R"({"o":{"i":3,"f":3.0}})"},
        ConversionCase{"array_items", NOTES_SCHEMA,
                       R"({"track": 0.0, "notes": [{"pitch": 60.0, "start_time": 0.0}, {"pitch": 62, "start_time": 1}]})",
                       R"({"track":0,"notes":[{"pitch":60,"start_time":0.0},{"pitch":62,"start_time":1}]})"},
        ConversionCase{"item_list_then_additional_items",
                       R"({"properties": {"t": {"items": [{"type": "number"}, {"type": "integer"}],
                           "additionalItems": {"type": "integer"}}}})",
                       R"({"t": [1.0, 2.0, 3.0]})", R"({"t":[1.0,2,3]})"},
        ConversionCase{"additional_properties",
                       R"({"properties": {"f": {"type": "number"}}, "additionalProperties": {"type": "integer"}})",
                       R"({"f": 1.0, "extra": 7.0})", R"({"f":1.0,"extra":7})"},
        ConversionCase{"additional_properties_beside_patterns",
                       R"({"patternProperties": {"^x": {"type": "number"}}, "additionalProperties": {"type": "integer"}})",
                       R"({"x1": 1.0, "y": 2.0})", R"({"x1":1.0,"y":2.0})"},
        ConversionCase{"combined_branches",
                       R"({"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "integer"}]},
                           "w": {"allOf": [{"minimum": 0}, {"type": "integer"}]}}})",
                       R"({"v": 5.0, "w": 6.0})", R"({"v":5,"w":6})"},
        ConversionCase{"beyond_64_bits_stays",
                       R"({"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}, "c": {"type": "integer"}}})",
                       R"({"a": 1e300, "b": 9223372036854775808.0, "c": -9223372036854775808.0})",
                       R"({"a":1e+300,"b":9.223372036854776e+18,"c":-9223372036854775808})"},
        ConversionCase{"draft_4_counts_no_float_as_integer",
                       R"({"$schema": "http://json-schema.org/draft-04/schema#",
                           "properties": {"n": {"type": "integer"}}})",
                       R"({"n": 4.0})", R"({"n":4.0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real binary, served over pipes, in front of the simulated Live.
class WholeNumbersServed : public ::testing::Test {
protected:
    // The MCP handshake has to be finished before the first tools/call, so it runs ahead of each
    // test body.
    void SetUp() override { server_.mcp().initialize(); }

    // A tools/call whose arguments are sent exactly as written.
    json call_raw(int id, const std::string& tool, const std::string& arguments) {
        // The request is joined as text because building it as JSON could rewrite 1e0 or reorder
        // members before the server sees them. Nothing is escaped here: the tool name must need no
        // escaping and the arguments must already be valid JSON.
        server_.mcp().send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                                arguments + "}}");
        // Messages that are not the answer, such as notifications, are read and dropped. One
        // without an id yields null here, which never equals the number looked for. The limit is
        // handed to each read afresh, not to the loop as a whole.
        for (;;) {
            auto message = server_.mcp().read_message(60.0);
            if (!message) throw std::runtime_error("no answer; log:\n" + server_.stderr_text());
            if (message->value("id", json()) == id) return (*message)["result"];
        }
    }

    // Must stay declared before server_: the server's environment needs the port, which exists
    // once FakeLive is constructed. Destruction runs the other way round, so the server goes first
    // and the simulated Live outlasts it.
    testing::FakeLive live_;
    testing::ChildProcess server_{{KESTRELUNE_BINARY, "serve"},
                                  {{"KESTRELUNE_PORT", std::to_string(live_.port())}},
                                  {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"}};
};

// A row fills either `arrived` or `refusal`, and the test picks its branch by whether `arrived` is
// empty. A row expecting empty text to arrive can't be expressed.
struct ServedCase {
    const char* name;
    const char* tool;
    const char* arguments;
    const char* arrived;  // the params Live got, as written; empty when refused
    const char* refusal;  // the error text when refused
};

TEST_F(WholeNumbersServed, SpecCommandsForwardIntegersAndRefuseFractions) {
    // Both refused rows end in this same text: 1.5 is no whole number, and 1e300 is whole but
    // beyond 64 bits, so each is still a float when the schema is checked.
    const char* TYPE_REFUSAL = "Input validation error: Value type not permitted by 'type' constraint. (at [track])";
    // The expected text keeps the sender's member order and the floats of number fields. In the
    // type_list row, for example, parameter 1.0 arrives as 1 while value 1.0 arrives unchanged.
    const std::vector<ServedCase> cases = {
        {"float_index", "set_track_name", R"({"track": 0.0, "name": "Lead"})", R"({"track":0,"name":"Lead"})", ""},
        {"exponent_member_order", "set_track_name", R"({"name": "Pad", "track": 1e0})", R"({"name":"Pad","track":1})",
         ""},
        {"number_keeps_its_float", "set_tempo", R"({"tempo": 124.0})", R"({"tempo":124.0})", ""},
        {"type_list", "set_device_parameter", R"({"track": 1.0, "device": 0.0, "parameter": 1.0, "value": 1.0})",
         R"({"track":1,"device":0,"parameter":1,"value":1.0})", ""},
        {"note_items", "add_notes",
         R"({"track": 1.0, "scene": 0e0, "notes": [{"pitch": 60.0, "start_time": 0.0, "duration": 1.0, "velocity": 100.0}]})",
         R"({"track":1,"scene":0,"notes":[{"pitch":60,"start_time":0.0,"duration":1.0,"velocity":100}]})", ""},
        // A step's params follow the schema of the command it names; a step
        // naming no listed command, and the batch's own members, stay as sent.
        {"batch_steps", "run_batch",
         R"({"steps": [{"cmd": "set_track_name", "params": {"name": "Bass", "track": 1.0}}, )"
         R"({"cmd": "set_tempo", "params": {"tempo": 120.0}}, )"
         R"({"cmd": "not_listed", "params": {"track": 2.0}}, {"cmd": "stop_playback"}], "atomic": false})",
         R"({"steps":[{"cmd":"set_track_name","params":{"name":"Bass","track":1}},)"
         R"({"cmd":"set_tempo","params":{"tempo":120.0}},{"cmd":"not_listed","params":{"track":2.0}},)"
         R"({"cmd":"stop_playback"}],"atomic":false})",
         ""},
        {"fraction", "set_track_name", R"({"track": 1.5, "name": "x"})", "", TYPE_REFUSAL},
        {"too_large", "set_track_name", R"({"track": 1e300, "name": "x"})", "", TYPE_REFUSAL},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows use set_track_name, so arrivals left from an earlier row would be counted
        // again: the second row would find two instead of one.
        live_.clear_arrivals();
        // The id grows with each call because call_raw finds its answer by id alone.
        const json result = call_raw(++id, c.tool, c.arguments);
        const std::string text = result["content"][0]["text"].get<std::string>();
        // A refusal has to come from the server itself, so besides the error text the row checks
        // that Live never got the command.
        if (*c.arrived == '\0') {
            EXPECT_TRUE(result["isError"].get<bool>());
            EXPECT_EQ(text, c.refusal);
            EXPECT_EQ(live_.count(c.tool), 0);
            continue;
        }
        EXPECT_FALSE(result["isError"].get<bool>()) << text;
        const auto arrived = live_.params_of(c.tool);
        // Stops the test before arrived[0] is read from an empty list, and also shows that one
        // call is forwarded exactly once.
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(dump_message(arrived[0]), c.arrived);
    }
}

// Covers a tool that works out its own result instead of passing the arguments on. Two calls with
// the same seed and length, one in floats and one in integers, must write the same notes.
TEST_F(WholeNumbersServed, LocalToolsReadWholeFloatsAsIntegers) {
    const json as_floats = call_raw(1, "generate_melody", R"({"track": 0.0, "scene": 1.0, "bars": 4.0, "seed": 7.0})");
    ASSERT_FALSE(as_floats["isError"].get<bool>()) << as_floats.dump();
    const json as_integers = call_raw(2, "generate_melody", R"({"track": 0, "scene": 2, "bars": 4, "seed": 7})");
    ASSERT_FALSE(as_integers["isError"].get<bool>()) << as_integers.dump();

    // Arrivals are kept in the order they came, so index 0 belongs to the float call and index 1
    // to the integer call.
    const auto writes = live_.params_of("add_notes");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(dump_message(writes[0]["track"]), "0");
    EXPECT_EQ(dump_message(writes[0]["scene"]), "1");
    // Two empty note lists would also compare equal, so the comparison below means something only
    // when notes were written. The scenes differ (1 and 2), which is why the notes are compared
    // and not the whole params.
    EXPECT_FALSE(writes[0]["notes"].empty());
    EXPECT_EQ(dump_message(writes[0]["notes"]), dump_message(writes[1]["notes"]));

    const json fraction = call_raw(3, "generate_melody", R"({"track": 0, "scene": 3, "bars": 4.5})");
    EXPECT_TRUE(fraction["isError"].get<bool>());
    EXPECT_EQ(fraction["content"][0]["text"],
              "Input validation error: Value type not permitted by 'type' constraint. (at [bars])");
}

}  // namespace
}  // namespace kestrelune
