// The customize_rack tool against rack presets in a temporary home folder.
#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "livefiles.hpp"
#include "local_tools.hpp"
#include "support/live_file_reader.hpp"
#include "support/test_env.hpp"
#include "tool_calls.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;
using testing::wire_error_of;
using testing::xml_attr;
using testing::xml_find;

// Runs the customize_rack tool on a gzipped preset in a temporary home folder and checks the
// report it returns, the copy it writes and the errors it raises. The preset is generated here as
// minimal XML with sixteen numbered macros, and SetUp writes it out afresh for each test. Tests
// pass arguments through call when a result is expected and through failure when a WireError is,
// then read the written copy back and compare its macro names and values.
std::string rack_preset() {
    std::string rack = "<InstrumentGroupDevice Id=\"0\">";
    for (int i = 0; i < 16; ++i) {
        std::string n = std::to_string(i);
        rack += "<MacroDisplayNames." + n + " Value=\"Macro " + n + "\" />";
        rack += "<MacroControls." + n + "><Manual Value=\"0\" /></MacroControls." + n + ">";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton><GroupDevicePreset><Device>" + rack +
           "</InstrumentGroupDevice></Device></GroupDevicePreset></Ableton>";
}

class CustomizeRack : public ::testing::Test {
protected:
    // Declared first because home_env, racks and source are initialised from it, and members are
    // built in declaration order.
    testing::TempDir home;
    testing::ScopedEnv home_env{"HOME", home.path().string()};
    // Sets the system name to Linux so that the library is looked for under .config, where racks
    // expects it, whatever system runs the test.
    testing::ScopedEnv system_env{SYSTEM_NAME_ENV, "Linux"};
    // SetUp makes the library folder but not this one, so its presence shows that the tool got as
    // far as writing.
    fs::path racks = home.path() / ".config/Ableton/User Library/kestrelune/Racks";
    fs::path source = home / "presets/Bass Rack.adg";
    LocalTool tool = make_customize_rack_tool();
    asio::io_context io;

    void SetUp() override {
        fs::create_directories(home.path() / ".config/Ableton/User Library");
        fs::create_directories(source.parent_path());
        testing::write_gzip_with_python(source, rack_preset());
    }

    // Sets source unconditionally, so a test that needs another source has to go through failure,
    // which keeps one already given.
    json call(json args) {
        args["source"] = source.string();
        return testing::call_tool(io, tool, args);
    }
    WireError failure(json args) {
        if (!args.contains("source")) args["source"] = source.string();
        return wire_error_of([&] { testing::call_tool(io, tool, args); });
    }
    // Returns the element as a copy, so a rack obtained earlier stays usable when the next call
    // replaces content_. The file must hold an InstrumentGroupDevice, since the search result is
    // dereferenced unchecked.
    json rack_of(const fs::path& p) {
        content_ = testing::read_live_file(p);
        return *xml_find(content_.root, ".//InstrumentGroupDevice");
    }

private:
    testing::LiveFileContent content_;
};

TEST_F(CustomizeRack, CopiesIntoTheLibraryWithNumberedNamesOnRepeat) {
    json result = call({{"macro_names", {{"0", "Cutoff"}}}});
    EXPECT_EQ(testing::keys_of(result), (std::vector<std::string>{"path", "rack_type", "macros_renamed", "macros_set",
                                                                  "verified", "renamed_to_avoid_overwrite", "hint"}));
    EXPECT_EQ(result["path"], (racks / "Bass Rack (kestrelune).adg").string());
    EXPECT_EQ(result["rack_type"], "InstrumentGroupDevice");
    EXPECT_EQ(result["macros_renamed"], json::array({0}));
    EXPECT_EQ(result["macros_set"], json::array());
    EXPECT_EQ(result["verified"], "structural");
    EXPECT_EQ(result["renamed_to_avoid_overwrite"], false);
    EXPECT_EQ(result["hint"], "load via Live's browser: User Library \u203a kestrelune \u203a Racks");
    // The temporary rack lives until the end of this statement, long enough for the attribute to
    // be read out of it.
    EXPECT_EQ(xml_attr(*xml_find(rack_of(result["path"].get<std::string>()), "MacroDisplayNames.0"), "Value"),
              "Cutoff");

    // The same request again finds its first copy in place, so the name gains " 2" and the flag
    // turns true.
    json again = call({{"macro_names", {{"0", "Cutoff"}}}});
    EXPECT_EQ(again["path"], (racks / "Bass Rack (kestrelune) 2.adg").string());
    EXPECT_EQ(again["renamed_to_avoid_overwrite"], true);
}

TEST_F(CustomizeRack, ValuesAndKeysAreConverted) {
    // The colon and the slash in the name each become an underscore while the space stays, so the
    // slash can't create a subfolder.
    json result = call({{"name", "Variant: A/B"},
                        {"macro_names", {{"1", 7}, {" +01 ", "Later"}, {"2", true}}},
                        {"macro_values", {{"3", 64}, {"4", " 64.5 "}, {"5", false}, {"6", "1e2"}, {"7", 200}}}});
    EXPECT_EQ(result["path"], (racks / "Variant_ A_B.adg").string());
    // "1" and " +01 " both reduce to index 1, which is listed once.
    EXPECT_EQ(result["macros_renamed"], json::array({1, 2}));
    EXPECT_EQ(result["macros_set"], json::array({3, 4, 5, 6, 7}));
    json rack = rack_of(result["path"].get<std::string>());
    auto name = [&](int i) { return xml_attr(*xml_find(rack, "MacroDisplayNames." + std::to_string(i)), "Value"); };
    auto value = [&](int i) {
        return xml_attr(*xml_find(rack, "MacroControls." + std::to_string(i) + "/Manual"), "Value");
    };
    // The later of the two entries for index 1 wins over 7, which relies on json keeping insertion
    // order.
    EXPECT_EQ(name(1), "Later");
    EXPECT_EQ(name(2), "True");
    // Numbers, padded text, booleans and exponent text all end as plain decimals: " 64.5 " is
    // trimmed, false gives 0, "1e2" gives 100, and 200 is not clamped.
    EXPECT_EQ(value(3), "64");
    EXPECT_EQ(value(4), "64.5");
    EXPECT_EQ(value(5), "0");
    EXPECT_EQ(value(6), "100");
    EXPECT_EQ(value(7), "200");
}

TEST_F(CustomizeRack, MalformedMapsAreRefusedBeforeAnythingIsWritten) {
    // Covers bad values (null, a word, an array) and bad keys (a fraction, a letter, a double
    // sign).
    for (json args : {json{{"macro_values", {{"3", nullptr}}}}, json{{"macro_values", {{"3", "loud"}}}},
                      json{{"macro_names", {{"1.5", "x"}}}}, json{{"macro_values", {{"a", 1}}}},
                      json{{"macro_names", {{"+-1", "x"}}}}, json{{"macro_values", {{"0", json::array({1})}}}}}) {
        WireError e = failure(args);
        EXPECT_EQ(e.code(), "INVALID_PARAMS");
        // Only the start is compared, because the rest of the message depends on the case.
        EXPECT_EQ(e.message().rfind("macro_names/macro_values malformed: ", 0), 0u) << e.message();
        EXPECT_EQ(e.hint(), std::optional<std::string>("expected e.g. {\"0\": \"Cutoff\"} / {\"0\": 64}"));
    }
    // Maps that are present but empty count the same as maps left out.
    for (json args : {json::object(), json{{"macro_names", json::object()}, {"macro_values", json::object()}}}) {
        WireError e = failure(args);
        EXPECT_EQ(e.code(), "INVALID_PARAMS");
        EXPECT_EQ(e.message(), "nothing to change: pass macro_names and/or macro_values");
        EXPECT_EQ(e.hint(), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(racks));
}

TEST_F(CustomizeRack, LiveFileFailuresBecomeInvalidParams) {
    struct Case {
        json args;
        std::string message;
    };
    // One missing index refuses the whole request even though index 0 is valid. The tilde path
    // names a file that does exist under HOME, so the error shows that the tilde is not expanded.
    // "nan" gets past the malformed check as a number and is then refused as not finite.
    std::vector<Case> cases{
        {{{"macro_names", {{"16", "x"}, {"0", "ok"}}}},
         "macro indices not present in this rack: name:16 \u2014 Live racks expose MacroDisplayNames.0..15 / "
         "MacroControls.0..15"},
        {{{"source", "~/presets/Bass Rack.adg"}, {"macro_names", {{"0", "x"}}}},
         "file not found: ~/presets/Bass Rack.adg"},
        {{{"macro_values", {{"0", "nan"}}}}, "macro value for index 0 must be a finite number, got nan"},
    };
    for (const Case& c : cases) {
        WireError e = failure(c.args);
        EXPECT_EQ(e.code(), "INVALID_PARAMS");
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.hint(), std::nullopt);
    }
    // An empty folder is accepted too: what matters is that no preset was left behind.
    EXPECT_TRUE(!fs::exists(racks) || fs::is_empty(racks));
}

TEST_F(CustomizeRack, NoLibraryAndNoDestination) {
    // Takes away the library that SetUp made, so without dest_dir there is nowhere to write.
    fs::remove_all(home.path() / ".config");
    WireError e = failure({{"macro_names", {{"0", "x"}}}});
    EXPECT_EQ(e.code(), "INVALID_PARAMS");
    EXPECT_EQ(e.message(), "Ableton User Library not found (looked in: " +
                               (home.path() / ".config/Ableton/User Library").string() +
                               ") \u2014 pass dest_dir explicitly");
}

TEST_F(CustomizeRack, SourceIsNeverOverwritten) {
    std::string before = testing::read_file(source);
    // This folder and name together point at the source itself, so the copy has to move on to
    // "Bass Rack 2.adg".
    json result = call({{"dest_dir", source.parent_path().string()}, {"name", "Bass Rack"}, {"macro_names", {{"0", "x"}}}});
    EXPECT_EQ(result["path"], (source.parent_path() / "Bass Rack 2.adg").string());
    EXPECT_EQ(result["renamed_to_avoid_overwrite"], true);
    EXPECT_EQ(testing::read_file(source), before);
}

TEST_F(CustomizeRack, BrokenXmlIsNotALiveFileFailure) {
    // The gzip layer is intact and only the XML is left unclosed, so the parser is what fails. Its
    // exception comes out as it is, not as a WireError, which is why call is used here and not
    // failure.
    testing::write_gzip_with_python(source, "<Ableton><Open>");
    EXPECT_THROW(call({{"macro_names", {{"0", "x"}}}}), XmlParseError);
}

}  // namespace
}  // namespace kestrelune
