// Clip files built from the skeleton, read back with Python.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "livefiles.hpp"
#include "support/live_file_reader.hpp"
#include "support/test_env.hpp"

namespace kestrelune::livefiles {
namespace {

using testing::TempDir;
using testing::xml_attr;
using testing::xml_find;

// Builds clip files from a skeleton XML and a JSON list of notes, then checks what a separate
// reader finds in them. Input comes from note and spec; written sends it through
// write_alc_midi_clip and read_live_file, while failure calls only the XML builder, so refusals
// are tested without a target file. The reader returns elements as json with tag, attrib and
// children, and xml_find and xml_attr look things up by paths such as this one. Tests that need
// another skeleton edit a copy in the temporary folder.
constexpr std::string_view CLIP = ".//MainSequencer/ClipSlotList/ClipSlot/ClipSlot/Value/MidiClip";

// Pitch is a double so that fractional and out-of-range values can be passed. Members of extra are
// set last and would replace one of the three standard members with the same name.
json note(double pitch, double start, double duration = 1.0, json extra = json::object()) {
    json n{{"pitch", pitch}, {"start_time", start}, {"duration", duration}};
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
}

class ClipFile : public ::testing::Test {
protected:
    TempDir dir;

    // Fields not set here keep the defaults of ClipSpec. The length is independent of the notes,
    // so a note may lie beyond the end.
    ClipSpec spec(json notes, double length = 4.0) {
        ClipSpec c;
        c.name = "Bass";
        c.notes = std::move(notes);
        c.length_beats = length;
        return c;
    }

    // Writes the clip and reads it back independently.
    testing::LiveFileContent written(const ClipSpec& c) {
        fs::path dest = dir / "clip.alc";
        EXPECT_EQ(write_alc_midi_clip(dest, c), dest);
        return testing::read_live_file(dest);
    }

    // Returns a marker text if nothing is thrown, so the comparison fails with a readable
    // difference. Other exception types pass through and fail the test.
    std::string failure(const ClipSpec& c, const fs::path& skeleton = skeleton_path()) {
        try {
            build_alc_midi_clip_xml(c, skeleton);
        } catch (const LiveFileError& e) {
            return e.what();
        }
        return "<no LiveFileError>";
    }

    // A copy of the real skeleton with texts replaced.
    fs::path skeleton_with(const std::vector<std::pair<std::string, std::string>>& edits) {
        std::string text = testing::read_file(skeleton_path());
        for (const auto& [from, to] : edits) {
            // Finds the first occurrence only. Edits apply in the given order, each to the result
            // of the one before.
            auto at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            // Without this test, replace would throw out_of_range for npos and hide which text was
            // not found.
            if (at != std::string::npos) text.replace(at, from.size(), to);
        }
        fs::path p = dir / "skeleton.xml";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the path is handed out.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Copies the elements, because callers pass the root of a temporary result that is gone after
    // the call. The clip must contain a KeyTracks element.
    static std::vector<json> key_tracks(const json& root) {
        std::vector<json> out;
        for (const json& kt : (*xml_find(root, std::string(CLIP) + "/Notes/KeyTracks"))["children"]) out.push_back(kt);
        return out;
    }
};

TEST_F(ClipFile, SettingsReachEveryPlace) {
    // Length 16 differs from the skeleton's 4, so a place that was not updated shows up.
    ClipSpec c = spec(json::array({note(60, 0)}), 16.0);
    // Contains characters that XML has to escape and a non-ASCII letter; the name must come back
    // unchanged after reading.
    c.name = "Bass/Lead: <A> & \"B\" \u00e9";
    c.signature = {7, 8};
    c.color_index = 25;
    c.loop = false;
    auto content = written(c);
    const json& root = content.root;
    const json* clip = xml_find(root, CLIP);
    // Fatal, since clip is dereferenced throughout the rest of the test.
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(xml_attr(*xml_find(root, "LiveSet/Tracks/MidiTrack/Name/EffectiveName"), "Value"), c.name);
    EXPECT_EQ(xml_attr(*xml_find(root, "LiveSet/Tracks/MidiTrack/ColorIndex"), "Value"), "25");
    EXPECT_EQ(xml_attr(*xml_find(*clip, "Name"), "Value"), c.name);
    EXPECT_EQ(xml_attr(*xml_find(*clip, "ColorIndex"), "Value"), "25");
    // The length is stored in five places and the start in five more; one that disagreed would
    // give the clip two different extents.
    for (const char* path : {"CurrentEnd", "Loop/LoopEnd", "Loop/OutMarker", "Loop/HiddenLoopEnd",
                             "ScrollerTimePreserver/RightTime"}) {
        EXPECT_EQ(xml_attr(*xml_find(*clip, path), "Value"), "16") << path;
    }
    for (const char* path : {"CurrentStart", "Loop/LoopStart", "Loop/StartRelative", "Loop/HiddenLoopStart",
                             "ScrollerTimePreserver/LeftTime"}) {
        EXPECT_EQ(xml_attr(*xml_find(*clip, path), "Value"), "0") << path;
    }
    EXPECT_EQ(xml_attr(*xml_find(*clip, "Loop/LoopOn"), "Value"), "false");
    const char* ts = "TimeSignature/TimeSignatures/RemoteableTimeSignature/";
    EXPECT_EQ(xml_attr(*xml_find(*clip, std::string(ts) + "Numerator"), "Value"), "7");
    EXPECT_EQ(xml_attr(*xml_find(*clip, std::string(ts) + "Denominator"), "Value"), "8");
}

TEST_F(ClipFile, LengthUsesTheSixDigitForm) {
    // One third is cut to six digits, 0.333333, while 7.5 gets no padding zeros.
    for (auto [length, text] : {std::pair{7.5, "7.5"}, std::pair{1.0 / 3.0, "0.333333"}}) {
        std::string xml = build_alc_midi_clip_xml(spec(json::array({note(60, 0)}), length));
        EXPECT_NE(xml.find("<LoopEnd Value=\"" + std::string(text) + "\""), std::string::npos) << text;
    }
}

TEST_F(ClipFile, KeyTracksByPitchNotesByStart) {
    // The notes arrive as pitches 60, 60, 36, 60. Expected are track 36, then track 60 with starts
    // 0, 1, 1; the two equal starts are told apart by their durations 0.5 and 0.25.
    json notes = json::array({note(60, 1.0, 0.5, {{"tag", "b"}}), note(60, 0.0), note(36, 2.0),
                              note(60, 1.0, 0.25, {{"tag", "c"}})});
    auto tracks = key_tracks(written(spec(notes)).root);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(xml_attr(*xml_find(tracks[0], "MidiKey"), "Value"), "36");
    EXPECT_EQ(xml_attr(*xml_find(tracks[1], "MidiKey"), "Value"), "60");
    // Notes first, then the key, and nothing else.
    EXPECT_EQ(tracks[1]["children"][0]["tag"], "Notes");
    EXPECT_EQ(tracks[1]["children"][1]["tag"], "MidiKey");
    EXPECT_EQ(tracks[1]["attrib"].size(), 0u);
    const json& events = tracks[1]["children"][0]["children"];
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(xml_attr(events[0], "Time"), "0");
    EXPECT_EQ(xml_attr(events[1], "Duration"), "0.5");   // same start: order passed
    EXPECT_EQ(xml_attr(events[2], "Duration"), "0.25");
    // The reader keeps attribute order, so this also fixes the order in which they are written.
    EXPECT_EQ(testing::xml_attr_names(events[0]),
              (std::vector<std::string>{"Time", "Duration", "Velocity", "OffVelocity", "IsEnabled"}));
    EXPECT_EQ(xml_attr(events[0], "OffVelocity"), "64");
}

TEST_F(ClipFile, VelocityAndMute) {
    struct Case {
        json extra;
        const char* velocity;
        const char* enabled;
    };
    // Velocity is limited to 1..127 and rounded with halves going to the even number: 64.5 gives
    // 64, 65.5 gives 66. A missing velocity gives 100. A probability is accepted but not written.
    std::vector<Case> cases{{json::object(), "100", "true"},
                            {{{"velocity", 0}}, "1", "true"},
                            {{{"velocity", 200}}, "127", "true"},
                            {{{"velocity", 64.5}}, "64", "true"},
                            {{{"velocity", 65.5}}, "66", "true"},
                            {{{"velocity", 126.6}}, "127", "true"},
                            {{{"mute", true}}, "100", "false"},
                            {{{"mute", false}, {"probability", 0.5}}, "100", "true"}};
    json notes = json::array();
    // Each case starts one beat after the last, so sorting by start keeps events[i] matched with
    // cases[i].
    for (std::size_t i = 0; i < cases.size(); ++i) notes.push_back(note(60, static_cast<double>(i), 1.0, cases[i].extra));
    auto tracks = key_tracks(written(spec(notes, 8.0)).root);
    const json& events = tracks.at(0)["children"][0]["children"];
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(xml_attr(events[i], "Velocity"), cases[i].velocity) << cases[i].extra.dump();
        EXPECT_EQ(xml_attr(events[i], "IsEnabled"), cases[i].enabled) << cases[i].extra.dump();
        EXPECT_EQ(xml_attr(events[i], "Probability"), nullptr);
    }
}

TEST_F(ClipFile, FractionalPitchIsCutAndLateNotesStay) {
    // Pitch 60.9 becomes 60, not 61. The start at beat 10 lies past the 4-beat clip and is kept,
    // neither dropped nor moved.
    auto tracks = key_tracks(written(spec(json::array({note(60.9, 10.0, 3.0)}), 4.0)).root);
    EXPECT_EQ(xml_attr(*xml_find(tracks.at(0), "MidiKey"), "Value"), "60");
    EXPECT_EQ(xml_attr(*xml_find(tracks.at(0), "Notes/MidiNoteEvent"), "Time"), "10");
}

TEST_F(ClipFile, ExactlyOneDeclarationAtTheStart) {
    std::string xml = build_alc_midi_clip_xml(spec(json::array({note(60, 0)})));
    // rfind with position 0 can only match at the very start, so this is a "begins with" test.
    EXPECT_EQ(xml.rfind(std::string(XML_DECLARATION) + "<Ableton", 0), 0u);
    EXPECT_EQ(xml.find("<?xml", 1), std::string::npos);
}

TEST_F(ClipFile, RefusedRequests) {
    struct Case {
        json notes;
        double length;
        std::string message;
    };
    // The order of the checks is part of the contract: the second row breaks two rules and reports
    // the empty note list. Not-a-number fails the "> 0" comparison, whereas infinity passes it and
    // is caught by the separate finite test.
    std::vector<Case> cases{
        {json::array(), 4.0, "refusing to write a clip with zero notes"},
        {json::array(), 0.0, "refusing to write a clip with zero notes"},
        {json::array({note(60, 0)}), 0.0, "length_beats must be > 0, got 0.0"},
        {json::array({note(60, 0)}), -4.0, "length_beats must be > 0, got -4.0"},
        {json::array({note(60, 0)}), std::nan(""), "length_beats must be > 0, got nan"},
        {json::array({note(60, 0)}), INFINITY, "length_beats must be a finite number, got inf"},
        {json::array({note(128, 0)}), 4.0, "note pitch 128 outside MIDI range 0..127"},
        {json::array({note(-1, 0)}), 4.0, "note pitch -1 outside MIDI range 0..127"},
        // The pitch test runs over all notes before any start is looked at.
        {json::array({note(60, -1.0), note(200, 0)}), 4.0, "note pitch 200 outside MIDI range 0..127"},
        {json::array({note(60, 0, 0)}), 4.0,
         "note at pitch 60: start_time must be >= 0 and duration > 0 (got 0.0, 0.0)"},
        {json::array({note(62, -0.5, 1e-05)}), 4.0,
         "note at pitch 62: start_time must be >= 0 and duration > 0 (got -0.5, 1e-05)"},
        {json::array({note(60, std::nan(""))}), 4.0,
         "note at pitch 60: start_time and duration must be finite numbers (got nan, 1.0)"},
        {json::array({note(60, 0, INFINITY)}), 4.0,
         "note at pitch 60: start_time and duration must be finite numbers (got 0.0, inf)"},
    };
    // Lengths and times keep a decimal part in the messages (0.0, -4.0), pitches do not (128).
    for (const Case& c : cases) EXPECT_EQ(failure(spec(c.notes, c.length)), c.message) << c.notes.dump();
}

TEST_F(ClipFile, DefectiveSkeletonsNameTheMissingElement) {
    using Edits = std::vector<std::pair<std::string, std::string>>;
    // Each case removes one element or renames both its tags, so the XML stays well-formed and
    // only the lookup fails. The message quotes the path as the builder searches for it, some of
    // them relative to the clip.
    std::vector<std::pair<Edits, std::string>> cases{
        {{{"<RightTime Value=\"4\" />", ""}}, "'ScrollerTimePreserver/RightTime'"},
        {{{"<LoopEnd Value=\"4\" />", ""}}, "'Loop/LoopEnd'"},
        {{{"<Numerator Value=\"4\" />", ""}}, "'Numerator'"},
        {{{"<MidiTrack Id=\"0\">", "<AudioTrack>"}, {"</MidiTrack>", "</AudioTrack>"}},
         "'LiveSet/Tracks/MidiTrack'"},
        {{{"<MidiClip Id=\"0\" Time=\"0\">", "<AudioClip>"}, {"</MidiClip>", "</AudioClip>"}},
         "'.//MainSequencer/ClipSlotList/ClipSlot/ClipSlot/Value/MidiClip'"},
        {{{"<RemoteableTimeSignature Id=\"0\">", "<Other>"}, {"</RemoteableTimeSignature>", "</Other>"}},
         "'TimeSignature/TimeSignatures/RemoteableTimeSignature'"},
        {{{"<KeyTracks />", ""}}, "'Notes/KeyTracks'"},
    };
    for (const auto& [edits, path] : cases) {
        EXPECT_EQ(failure(spec(json::array({note(60, 0)})), skeleton_with(edits)),
                  "skeleton is missing element " + path);
    }
}

TEST_F(ClipFile, SkeletonNotesAreReplaced) {
    // Puts an old note at pitch 10 into the skeleton and an Id on KeyTracks, to tell replaced
    // children from a replaced element.
    fs::path skeleton = skeleton_with(
        {{"<KeyTracks />",
          "<KeyTracks Id=\"7\">\n<KeyTrack><Notes><MidiNoteEvent Time=\"0\" Duration=\"1\" Velocity=\"1\" "
          "OffVelocity=\"64\" IsEnabled=\"true\"/></Notes><MidiKey Value=\"10\"/></KeyTrack>\n</KeyTracks>"}});
    // Built and written in two steps, so that the edited skeleton can be handed to the builder.
    std::string xml = build_alc_midi_clip_xml(spec(json::array({note(50, 0)})), skeleton);
    fs::path dest = dir / "c.alc";
    write_gzip_xml(xml, dest);
    auto content = testing::read_live_file(dest);
    auto tracks = key_tracks(content.root);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(xml_attr(*xml_find(tracks[0], "MidiKey"), "Value"), "50");
    // Only the children are exchanged; the KeyTracks element itself keeps its attribute.
    EXPECT_EQ(xml_attr(*xml_find(content.root, std::string(CLIP) + "/Notes/KeyTracks"), "Id"), "7");
}

TEST_F(ClipFile, SkeletonThatIsNotThereIsAFileSystemError) {
    EXPECT_THROW(build_alc_midi_clip_xml(spec(json::array({note(60, 0)})), dir / "none.xml"),
                 fs::filesystem_error);
    // Readable but with an unclosed tag: this must surface as a parse error, distinct from the
    // file system error above.
    std::ofstream(dir / "broken.xml") << "<Ableton>";
    EXPECT_THROW(build_alc_midi_clip_xml(spec(json::array({note(60, 0)})), dir / "broken.xml"), XmlParseError);
}

TEST_F(ClipFile, NameXmlCannotHoldWritesNothing) {
    // The length 8 is needed for the second name, as a plain C string would end at the NUL and
    // leave just "Nul".
    for (std::string name : {std::string("Bad\x01Name"), std::string("Nul\0Name", 8)}) {
        ClipSpec c = spec(json::array({note(60, 0)}));
        c.name = name;
        fs::path dest = dir / "bad.alc";
        try {
            write_alc_midi_clip(dest, c);
            // FAIL returns from the test instead of throwing, so the handler below does not catch
            // it.
            FAIL() << "expected LiveFileError";
        } catch (const LiveFileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("generated XML is not well-formed: ", 0), 0u) << e.what();
        }
        EXPECT_FALSE(fs::exists(dest));
    }
    // Checks the whole folder, so a temporary file left by the writer would be noticed too.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kestrelune::livefiles
