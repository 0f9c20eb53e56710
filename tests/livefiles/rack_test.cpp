// Rack preset copies with new macro names and values, read back with Python.
#include <fstream>

#include <gtest/gtest.h>

#include "livefiles.hpp"
#include "support/live_file_reader.hpp"
#include "support/test_env.hpp"

namespace kestrelune::livefiles {
namespace {

using testing::TempDir;
using testing::xml_attr;
using testing::xml_find;

// A rack element the way Live saves one: sixteen macros, each a display name
// and a control whose Manual holds the value.
std::string rack_element(const std::string& tag, const std::string& inner = "", int macros = 16) {
    std::string xml = "<" + tag + " Id=\"0\"><LomId Value=\"0\" />";
    // Indices count from 0 but the default names from 1, so index 3 is shown as "Macro 4".
    for (int i = 0; i < macros; ++i) {
        xml += "<MacroDisplayNames." + std::to_string(i) + " Value=\"Macro " + std::to_string(i + 1) + "\" />";
    }
    for (int i = 0; i < macros; ++i) {
        // The Extra attribute is there to show that an edit of Value keeps the other attributes
        // and their order.
        xml += "<MacroControls." + std::to_string(i) + "><LomId Value=\"0\" /><Manual Value=\"0\" Extra=\"e\" />"
               "<MidiControllerRange><Min Value=\"0\" /><Max Value=\"127\" /></MidiControllerRange></MacroControls." +
               std::to_string(i) + ">";
    }
    // The inner text goes after this rack's own macros, which makes a rack passed in a nested one
    // that comes later in the file.
    return xml + inner + "</" + tag + ">";
}

// Brings its own XML declaration, so a copy that merely put another in front would end up with
// two.
std::string preset(const std::string& device) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\" Creator=\"Ableton Live 11.3\">"
           "<GroupDevicePreset><Device>" +
           device + "</Device></GroupDevicePreset></Ableton>\n";
}

// Edits a preset and checks the copy. SetUp writes a fresh source with sixteen macros, all at 0,
// before each test; dest is not created there, so its absence later proves that nothing was
// written.
class RackCopy : public ::testing::Test {
protected:
    TempDir dir;
    fs::path source = dir / "Bass Rack.adg";
    fs::path dest = dir / "Copy.adg";

    void SetUp() override { testing::write_gzip_with_python(source, preset(rack_element("InstrumentGroupDevice"))); }

    // Writes to the same dest as a successful edit would, so a test can call this several times
    // and check once at the end that dest does not exist.
    std::string failure(const MacroNames& names, const MacroValues& values, const fs::path& from) {
        try {
            customize_adg(from, dest, names, values);
        } catch (const LiveFileError& e) {
            return e.what();
        }
        return "<no LiveFileError>";
    }

    // The macro must exist in this rack, since the pointer that xml_find returns is dereferenced
    // at once.
    static std::string display_name(const json& rack, int i) {
        return xml_attr(*xml_find(rack, "MacroDisplayNames." + std::to_string(i)), "Value").get<std::string>();
    }
    static std::string manual(const json& rack, int i) {
        return xml_attr(*xml_find(rack, "MacroControls." + std::to_string(i) + "/Manual"), "Value").get<std::string>();
    }
};

TEST_F(RackCopy, AllSixteenMacrosEditedAndReadBack) {
    MacroNames names;
    MacroValues values;
    // Filled from 15 down to 0, so the ascending lists expected below can only come from sorting.
    // The names hold markup characters, quotes and a non-ASCII letter to test the escaping.
    for (int i = 15; i >= 0; --i) {
        names.emplace_back(i, "M<" + std::to_string(i) + "> & \"q\" \u00e9");
        // Gives both forms of number: index 2 is written as "17" and index 1 as "8.5". Index 15
        // gives 127.5, just above the Max of 127 in the control's range.
        values.emplace_back(i, i * 8.5);
    }
    RackEditResult result = customize_adg(source, dest, names, values);
    EXPECT_EQ(result.rack_type, "InstrumentGroupDevice");
    std::vector<std::int64_t> all(16);
    for (int i = 0; i < 16; ++i) all[i] = i;
    EXPECT_EQ(result.macros_renamed, all);
    EXPECT_EQ(result.macros_set, all);

    auto content = testing::read_live_file(dest);
    EXPECT_EQ(content.text.rfind(std::string(XML_DECLARATION) + "<Ableton", 0), 0u);
    // The search starts at 1 to skip the declaration at the very beginning; any further hit would
    // be the source's own, copied along.
    EXPECT_EQ(content.text.find("<?xml", 1), std::string::npos);
    const json* rack = xml_find(content.root, ".//InstrumentGroupDevice");
    ASSERT_NE(rack, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(display_name(*rack, i), "M<" + std::to_string(i) + "> & \"q\" \u00e9");
        EXPECT_EQ(manual(*rack, i), number_text(i * 8.5));
        // Everything else stays, attribute order included.
        const json* m = xml_find(*rack, "MacroControls." + std::to_string(i) + "/Manual");
        EXPECT_EQ(testing::xml_attr_names(*m), (std::vector<std::string>{"Value", "Extra"}));
        EXPECT_EQ(xml_attr(*xml_find(*rack, "MacroControls." + std::to_string(i) + "/MidiControllerRange/Max"),
                           "Value"),
                  "127");
    }
    EXPECT_EQ(xml_attr(content.root, "Creator"), "Ableton Live 11.3");
}

TEST_F(RackCopy, ResultListsAreSortedAndValuesUseTheSixDigitForm) {
    // 200 lies outside the control's range of 0 to 127 and is still written as given, without
    // clamping.
    RackEditResult result = customize_adg(source, dest, {{5, "Five"}, {1, "One"}}, {{3, 64.0}, {2, 63.5}, {9, 200.0}});
    EXPECT_EQ(result.to_json(),
              json::parse(R"({"rack_type": "InstrumentGroupDevice", "macros_renamed": [1, 5], "macros_set": [2, 3, 9]})"));
    auto content = testing::read_live_file(dest);
    const json* rack = xml_find(content.root, ".//InstrumentGroupDevice");
    EXPECT_EQ(manual(*rack, 3), "64");
    EXPECT_EQ(manual(*rack, 2), "63.5");
    EXPECT_EQ(manual(*rack, 9), "200");
    // Index 0 was not in the request, so it keeps its default name.
    EXPECT_EQ(display_name(*rack, 0), "Macro 1");
}

TEST_F(RackCopy, NoChangeStillCopies) {
    // With no names and no values the source is still read and written out as a copy, and both
    // result lists are empty.
    RackEditResult result = customize_adg(source, dest);
    EXPECT_TRUE(result.macros_renamed.empty());
    EXPECT_TRUE(result.macros_set.empty());
    auto content = testing::read_live_file(dest);
    EXPECT_EQ(display_name(*xml_find(content.root, ".//InstrumentGroupDevice"), 3), "Macro 4");
}

TEST_F(RackCopy, MissingIndicesWriteNothing) {
    const std::string tail = " \u2014 Live racks expose MacroDisplayNames.0..15 / MacroControls.0..15";
    // Index 0 exists and 16 does not: only the missing one is reported, yet the valid rename is
    // not written either. One bad index refuses the whole edit.
    EXPECT_EQ(failure({{0, "ok"}, {16, "x"}}, {}, source), "macro indices not present in this rack: name:16" + tail);
    EXPECT_EQ(failure({{-1, "x"}}, {}, source), "macro indices not present in this rack: name:-1" + tail);
    // Missing names are listed before missing values, each with its own prefix; the valid indices
    // 0 and 1 are left out.
    EXPECT_EQ(failure({{20, "x"}, {0, "ok"}}, {{1, 5.0}, {21, 1.0}}, source),
              "macro indices not present in this rack: name:20, value:21" + tail);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(RackCopy, TableOrderDecidesWhichRack) {
    // The audio effect rack comes first in the file, the instrument rack is
    // nested inside it.
    fs::path nested = dir / "Nested.adg";
    // The outer rack has sixteen macros and the inner one only two, so an index can tell which of
    // them was searched.
    testing::write_gzip_with_python(
        nested, preset(rack_element("AudioEffectGroupDevice", rack_element("InstrumentGroupDevice", "", 2), 16)));
    RackEditResult result = customize_adg(nested, dest, {{1, "Inner"}}, {});
    // The first match in document order would be the audio effect rack. The instrument rack wins
    // because its tag is looked for first.
    EXPECT_EQ(result.rack_type, "InstrumentGroupDevice");
    const json& root = testing::read_live_file(dest).root;
    EXPECT_EQ(display_name(*xml_find(root, ".//InstrumentGroupDevice"), 1), "Inner");
    // The outer rack has a macro with index 1 as well; its default name shows that the edit stayed
    // inside the chosen rack.
    EXPECT_EQ(display_name(*xml_find(root, ".//AudioEffectGroupDevice"), 1), "Macro 2");
    // Macros of the nested rack only: index 5 is the outer rack's.
    EXPECT_NE(failure({{5, "x"}}, {}, nested).find("name:5"), std::string::npos);
}

TEST_F(RackCopy, EveryRackKindIsFound) {
    // Each tag of the table stands alone in its preset, so none can be found merely because
    // another kind came first.
    for (const char* tag : GROUP_DEVICE_TAGS) {
        fs::path p = dir / (std::string(tag) + ".adg");
        testing::write_gzip_with_python(p, preset(rack_element(tag)));
        EXPECT_EQ(customize_adg(p, dir / (std::string(tag) + " copy.adg"), {{0, "x"}}, {}).rack_type, tag);
    }
}

TEST_F(RackCopy, SourceProblems) {
    // The percent sign must come out unchanged in the message, which would go wrong if the name
    // were ever used as a format string.
    fs::path clip = dir / "100% Clip.alc";
    testing::write_gzip_with_python(clip, preset("<MidiTrack />"));
    EXPECT_EQ(failure({{0, "x"}}, {}, clip),
              "100% Clip.alc contains no rack (expected one of: InstrumentGroupDevice, AudioEffectGroupDevice, "
              "MidiEffectGroupDevice, DrumGroupDevice)");
    EXPECT_EQ(failure({{0, "x"}}, {}, dir / "~none.adg"), "file not found: " + (dir / "~none.adg").string());
    fs::path plain = dir / "plain.adg";
    // Well-formed XML, but not compressed: the refusal is about the gzip layer, before any
    // parsing.
    std::ofstream(plain) << preset(rack_element("InstrumentGroupDevice"));
    EXPECT_EQ(failure({{0, "x"}}, {}, plain).rfind("plain.adg is not a gzipped Ableton XML file: ", 0), 0u);
    fs::path broken = dir / "broken.adg";
    // The opposite case: the gzip layer is intact and the text has unclosed tags, so the failure
    // is an XmlParseError from the parser.
    testing::write_gzip_with_python(broken, "<Ableton><InstrumentGroupDevice>");
    EXPECT_THROW(customize_adg(broken, dest, {{0, "x"}}, {}), XmlParseError);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(RackCopy, RefusedNamesAndValuesWriteNothing) {
    // U+0001 cannot appear in XML 1.0 even when escaped, so the name is caught by the check of the
    // finished text rather than by the index check.
    EXPECT_EQ(failure({{0, "a\x01"}}, {}, source).rfind("generated XML is not well-formed: ", 0), 0u);
    // A value that is not finite is refused with its index and the value as text, so the caller
    // can tell which macro was meant.
    EXPECT_EQ(failure({}, {{0, std::nan("")}}, source), "macro value for index 0 must be a finite number, got nan");
    EXPECT_EQ(failure({}, {{2, -INFINITY}}, source), "macro value for index 2 must be a finite number, got -inf");
    EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace kestrelune::livefiles
