// save_clip_to_library against the simulated Live, into a temporary home.
#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "support/fake_live.hpp"
#include "support/live_file_reader.hpp"
#include "support/test_env.hpp"
#include "tool_calls.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;
using testing::xml_attr;
using testing::xml_find;

// ClipSlot stands twice because the list's entry holds an element of the same name.
constexpr std::string_view CLIP = ".//MainSequencer/ClipSlotList/ClipSlot/ClipSlot/Value/MidiClip";

// Saves clips from a simulated Live into a temporary home folder and reads the written files back.
// The order of the members matters: home comes first because the environment and the clips path
// are made from it, and live, io and conn must exist before the tool that uses them.
class SaveClip : public ::testing::Test {
protected:
    testing::TempDir home;
    testing::ScopedEnv home_env{"HOME", home.path().string()};
    // Fixes the platform, so the library is looked for under .config/Ableton whatever system runs
    // the tests.
    testing::ScopedEnv system_env{SYSTEM_NAME_ENV, "Linux"};
    fs::path clips = home.path() / ".config/Ableton/User Library/kestrelune/Clips";
    testing::FakeLive live;
    asio::io_context io;
    kestreluneConnection conn{io.get_executor(), "127.0.0.1", live.port()};
    LocalTool tool = make_save_clip_to_library_tool(conn);

    // Creates the library but not the Clips folder inside it. The tool has to make that one, and a
    // test can tell from it whether any file work began.
    void SetUp() override { fs::create_directories(home.path() / ".config/Ableton/User Library"); }

    json save(json args) { return testing::call_tool(io, tool, std::move(args)); }
    WireError failure(json args) {
        return testing::wire_error_of([&] { save(std::move(args)); });
    }
    // Answers of Live for the slot, instead of the session's.
    void live_clip(json details, json notes) {
        // The handlers capture copies, as they are called after this function has returned. They
        // ignore the request, so every slot gets the same answer.
        live.set_handler("get_clip_details", [details](const json&) { return details; });
        live.set_handler("get_notes", [notes](const json&) { return json{{"notes", notes}}; });
    }
    // Returns a copy of the clip element, so an earlier result stays valid when the next call
    // replaces content_.
    json clip_in(const fs::path& p) {
        content_ = testing::read_live_file(p);
        return *xml_find(content_.root, CLIP);
    }
    testing::LiveFileContent content_;
};

TEST_F(SaveClip, SavesTheSessionClipAndNumbersRepeats) {
    json result = save({{"track", 1}, {"scene", 0}});
    // The order of the keys is checked along with their names.
    EXPECT_EQ(testing::keys_of(result), (std::vector<std::string>{"path", "name", "notes_saved", "length_beats",
                                                                  "renamed_to_avoid_overwrite", "verified", "hint"}));
    EXPECT_EQ(result["path"], (clips / "Bassline.alc").string());
    EXPECT_EQ(result["name"], "Bassline");
    EXPECT_EQ(result["notes_saved"], 2);
    EXPECT_EQ(result["length_beats"], 4.0);
    EXPECT_EQ(result["renamed_to_avoid_overwrite"], false);
    EXPECT_EQ(result["verified"], "structural");
    EXPECT_EQ(result["hint"],
              "appears in Live's browser under User Library \u203a kestrelune \u203a Clips (rescan/collapse-expand if "
              "not visible); verify by loading it once");
    // The details are asked for without notes; those come from a request of their own.
    EXPECT_EQ(live.params_of("get_clip_details").at(0), json::parse(R"({"track": 1, "scene": 0, "include_notes": false})"));
    EXPECT_EQ(live.params_of("get_notes").at(0), json::parse(R"({"track": 1, "scene": 0})"));

    json clip = clip_in(result["path"].get<std::string>());
    EXPECT_EQ(xml_attr(*xml_find(clip, "Name"), "Value"), "Bassline");
    auto keys = testing::xml_find_all(clip, "MidiKey");
    // The two notes have different pitches, 36 and 43, and each is written under its own key.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(xml_attr(*keys[0], "Value"), "36");
    EXPECT_EQ(xml_attr(*keys[1], "Value"), "43");

    // A taken name gets a number starting at 2, and the existing file stays as it is.
    EXPECT_EQ(save({{"track", 1}, {"scene", 0}})["path"], (clips / "Bassline 2.alc").string());
    json third = save({{"track", 1}, {"scene", 0}});
    EXPECT_EQ(third["path"], (clips / "Bassline 3.alc").string());
    EXPECT_EQ(third["renamed_to_avoid_overwrite"], true);
}

TEST_F(SaveClip, RefusalsBeforeAnyFileWork) {
    WireError empty_slot = failure({{"track", 0}, {"scene", 0}});
    EXPECT_EQ(empty_slot.code(), "NO_CLIP");
    WireError audio = failure({{"track", 2}, {"scene", 0}});
    EXPECT_EQ(audio.code(), "UNSUPPORTED");
    EXPECT_EQ(audio.message(), "save_clip_to_library handles MIDI clips only");
    EXPECT_EQ(audio.hint(), std::optional<std::string>("audio clips reference sample files \u2014 export those from Live directly"));
    // Both refusals rest on the clip's details alone, so the notes were not asked for.
    EXPECT_EQ(live.count("get_notes"), 0);

    // An empty list and a null both count as no notes.
    for (json notes : {json::array(), json(nullptr)}) {
        live_clip(json{{"name", "Empty"}}, notes);
        WireError e = failure({{"track", 1}, {"scene", 1}});
        EXPECT_EQ(e.code(), "INVALID_PARAMS");
        EXPECT_EQ(e.message(), "clip has no notes to save");
        EXPECT_EQ(e.hint(), std::nullopt);
    }
    // Not even the folder was created.
    EXPECT_FALSE(fs::exists(clips));
}

TEST_F(SaveClip, NamesLengthsAndSignatureFromArgumentsOrClip) {
    // The second note ends last, at 6.0 + 2.5 = 8.5 beats. It is muted and has no velocity, yet it
    // is saved and counted.
    const json notes = json::parse(R"([{"pitch": 60, "start_time": 0.0, "duration": 1.0, "velocity": 90},
                                      {"pitch": 62, "start_time": 6.0, "duration": 2.5, "mute": true}])");
    live_clip(json{{"name", ""}, {"length", 0}, {"signature", json::array({7, 8})}, {"color_index", 25.9},
                   {"looping", nullptr}},
              notes);
    json result = save({{"track", 1}, {"scene", 0}, {"length_beats", 0}});
    EXPECT_EQ(result["path"], (clips / "kestrelune Clip.alc").string());
    EXPECT_EQ(result["name"], "kestrelune Clip");
    // The length is 0 both in the call and in the clip, so it is taken from the end of the last
    // note, without rounding up to a full bar.
    EXPECT_EQ(result["length_beats"], 8.5);
    EXPECT_EQ(result["notes_saved"], 2);
    json clip = clip_in(result["path"].get<std::string>());
    EXPECT_EQ(xml_attr(*xml_find(clip, "Loop/LoopEnd"), "Value"), "8.5");
    // "looping" is present but null, which counts as off. Further down, a clip without the key is
    // saved with its loop on.
    EXPECT_EQ(xml_attr(*xml_find(clip, "Loop/LoopOn"), "Value"), "false");
    // The fraction is cut off, not rounded: 25.9 becomes 25.
    EXPECT_EQ(xml_attr(*xml_find(clip, "ColorIndex"), "Value"), "25");
    EXPECT_EQ(xml_attr(*xml_find(clip, "TimeSignature/TimeSignatures/RemoteableTimeSignature/Numerator"), "Value"), "7");
    EXPECT_EQ(xml_attr(*xml_find(clip, "TimeSignature/TimeSignatures/RemoteableTimeSignature/Denominator"), "Value"), "8");
    EXPECT_EQ(testing::xml_find_all(clip, "MidiNoteEvent").size(), 2u);

    // The clip's own length of 16 is used here, although the notes end at 8.5. Signature and
    // looping are left out to reach their defaults.
    live_clip(json{{"name", "Clip"}, {"length", 16}}, notes);
    json named = save({{"track", 1}, {"scene", 0}, {"name", "Bass/Lead: A"}});
    // Only the file name changes, with "/" and ":" each turned into "_" and the space kept. The
    // answer and the clip inside the file keep the name as given.
    EXPECT_EQ(named["path"], (clips / "Bass_Lead_ A.alc").string());
    EXPECT_EQ(named["name"], "Bass/Lead: A");
    EXPECT_EQ(named["length_beats"], 16.0);
    json clip2 = clip_in(named["path"].get<std::string>());
    EXPECT_EQ(xml_attr(*xml_find(clip2, "Name"), "Value"), "Bass/Lead: A");
    EXPECT_EQ(xml_attr(*xml_find(clip2, "Loop/LoopOn"), "Value"), "true");
    EXPECT_EQ(xml_attr(*xml_find(clip2, "TimeSignature/TimeSignatures/RemoteableTimeSignature/Numerator"), "Value"), "4");
}

TEST_F(SaveClip, DestinationFolders) {
    // The "~" stands for the HOME set by the fixture, and both missing folder levels are created.
    json result = save({{"track", 1}, {"scene", 0}, {"dest_dir", "~/Exports/new"}});
    EXPECT_EQ(result["path"], (home.path() / "Exports/new/Bassline.alc").string());
    EXPECT_TRUE(fs::exists(home.path() / "Exports/new/Bassline.alc"));
    EXPECT_NE(result["hint"].get<std::string>().find("User Library \u203a kestrelune \u203a Clips"), std::string::npos);

    // Takes the library away, so a call without dest_dir has nowhere to save and names the path it
    // tried.
    fs::remove_all(home.path() / ".config");
    WireError e = failure({{"track", 1}, {"scene", 0}});
    EXPECT_EQ(e.code(), "INVALID_PARAMS");
    EXPECT_EQ(e.message(), "Ableton User Library not found (looked in: " +
                               (home.path() / ".config/Ableton/User Library").string() +
                               ") \u2014 pass dest_dir explicitly");
}

TEST_F(SaveClip, NotesTheWriterRefusesAreInvalidParams) {
    live_clip(json{{"name", "Bad"}}, json::parse(R"([{"pitch": 200, "start_time": 0, "duration": 1}])"));
    // The length is given because this clip's details have none. What is refused is the pitch, as
    // 200 is above 127.
    WireError e = failure({{"track", 1}, {"scene", 0}, {"length_beats", 4}});
    EXPECT_EQ(e.code(), "INVALID_PARAMS");
    EXPECT_EQ(e.message(), "note pitch 200 outside MIDI range 0..127");
    // Here the folder does exist, since the notes are refused only after it is made, but no
    // partial file is left in it.
    EXPECT_TRUE(fs::is_empty(clips));
}

}  // namespace
}  // namespace kestrelune
