// The note generator tools, the music reference and the clip writer against
// the simulated Live.
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "protocol.hpp"
#include "support/fake_live.hpp"
#include "support/run_async.hpp"
#include "tool_calls.hpp"

namespace kestrelune {
namespace {

using testing::CommandScript;
using testing::FakeLive;
using testing::call_tool;
using testing::keys_of;
using testing::run_async;
using testing::wire_error_of;

// Tracks of the simulated Live's default session.
constexpr int DRUMS = 0;  // MIDI, drum rack with Kick, Snare, Closed Hat, Open Hat, Clap; empty slots
constexpr int BASS = 1;   // MIDI, a 4-beat clip in slot 0

// Sends tools and the clip writer through a real connection to the simulated Live, which records
// each request. Tests then look at what was sent, at the report, and at the session itself. Tests
// that make several calls clear the recorded requests in between, because created_length and
// sent_notes expect exactly one matching request.
class MusicToolsTest : public ::testing::Test {
protected:
    FakeLive live;
    asio::io_context io;
    // Must stay after live and io, whose port and executor it is built from.
    kestreluneConnection conn{io.get_executor(), "127.0.0.1", live.port()};

    // Closes the connection before the members it depends on are destroyed.
    ~MusicToolsTest() override { conn.close(); }

    json call(const LocalTool& tool, json args) { return call_tool(io, tool, std::move(args)); }
    // Goes straight to the clip writer without a generator, so a test can choose the exact notes.
    // The fields of meta end up in the report.
    json write(const json& args, const json& notes, const json& meta = json::object()) {
        return run_async(io, write_notes_to_clip(conn, args, notes, meta));
    }
    // The -1.0 matches no expected length, so a missing request makes the caller's comparison fail
    // as well, without calling front on an empty vector.
    double created_length() {
        const auto sent = live.params_of("create_clip");
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? -1.0 : sent.front()["length"].get<double>();
    }
    // Returns null when nothing was sent, for the same reason as created_length.
    json sent_notes() {
        const auto sent = live.params_of("add_notes");
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? json() : sent.front()["notes"];
    }
};

json note(double start, double duration) {
    return {{"pitch", 60}, {"start_time", start}, {"duration", duration}, {"velocity", 100}};
}

// ---- the clip writer ----------------------------------------------------------

TEST_F(MusicToolsTest, WriterCreatesAClipInAnEmptySlotAndReports) {
    const json meta = {{"style", "x"}, {"bars", 1}};
    const json report = write({{"track", DRUMS}, {"scene", 1}}, json::array({note(0, 4)}), meta);
    // The fields of meta come after track and scene and before notes_result, and the order is part
    // of the comparison.
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"notes_written", "clip_created", "clip_length", "track",
                                                         "scene", "style", "bars", "notes_result"}));
    EXPECT_EQ(report["notes_written"], 1);
    EXPECT_EQ(report["clip_created"], true);
    EXPECT_EQ(report["clip_length"], 4.0);
    EXPECT_EQ(created_length(), 4.0);
    // The writer first asks whether the slot holds a clip, and leaves the notes out of that reply.
    EXPECT_EQ(live.params_of("get_clip_details").front(), json::parse(R"({"track":0,"scene":1,"include_notes":false})"));
    const json add = live.params_of("add_notes").front();
    EXPECT_EQ(keys_of(add), (std::vector<std::string>{"track", "scene", "notes", "replace"}));
    // No replace was passed, so this is the default.
    EXPECT_EQ(add["replace"], "all");
    EXPECT_EQ(live.session()["tracks"][DRUMS]["clip_slots"][1]["notes"].size(), 1u);
}

TEST_F(MusicToolsTest, WriterTargetLengthFromBarsOrClipLength) {
    // end is where the single note stops, content_length is the optional nominal length handed to
    // the writer, and want is the length the clip should get.
    struct Case { json extra; double end; std::optional<double> content_length; double want; };
    // Lengths round up to whole bars with a tolerance of 0.000001: 4.0000005 still makes one bar
    // of 4, while 4.1 makes two. Content of 7 in bars of 3 gives 9, and empty content still gets
    // one bar. A clip_length of 6 is used as it stands, even for content of 12. Dividing 4.1 by
    // 5e-324 overflows, so no bars can be counted and the content's length less the tolerance is
    // used.
    const Case cases[] = {
        {json::object(), 4.0000005, std::nullopt, 4.0}, {json::object(), 4.1, std::nullopt, 8.0},
        {{{"beats_per_bar", 3}}, 7.0, std::nullopt, 9.0}, {{{"beats_per_bar", 0}}, 4.1, std::nullopt, 8.0},
        {json::object(), 0.0, std::nullopt, 4.0},       {{{"clip_length", 6}}, 12.0, std::nullopt, 6.0},
        {{{"clip_length", nullptr}}, 2.0, std::nullopt, 4.0},
        // A nominal content length stands in for the last note's end.
        {json::object(), 8.225, 8.0, 8.0},              {json::object(), 1.9, 2.0, 4.0},
        {{{"beats_per_bar", 3}}, 8.225, 8.0, 9.0},      {{{"clip_length", 6}}, 8.225, 8.0, 6.0},
        // beats_per_bar: null is the default; 7/8 and Live's longest bar;
        // one too short to count in leaves the content's length; unread
        // beside a clip_length.
        {{{"beats_per_bar", nullptr}}, 4.1, std::nullopt, 8.0}, {{{"beats_per_bar", 3.5}}, 7.1, std::nullopt, 10.5},
        {{{"beats_per_bar", 99}}, 4.0, std::nullopt, 99.0},
        {{{"beats_per_bar", 5e-324}}, 4.1, std::nullopt, 4.1 - 0.000001},
        {{{"clip_length", 6}, {"beats_per_bar", -4}}, 12.0, std::nullopt, 6.0},
    };
    int scene = 0;
    for (const auto& c : cases) {
        live.clear_arrivals();
        json args = {{"track", DRUMS}, {"scene", scene}};
        args.update(c.extra);
        // The case that ends at 0 gets a very short note instead, which still rounds up to one
        // bar.
        const json notes = json::array({note(0, c.end > 0 ? c.end : 0.001)});
        const json report = run_async(io, write_notes_to_clip(conn, args, notes, json::object(), c.content_length));
        EXPECT_EQ(report["clip_length"], c.want) << c.extra << " " << c.end;
        EXPECT_EQ(created_length(), c.want);
        EXPECT_FALSE(report.contains("length_note"));
        // Empties the slot again, because the next case uses the same scene and would otherwise
        // find a clip there and create none.
        live.with_session([&](json& s) { s["tracks"][DRUMS]["clip_slots"][scene] = nullptr; });
    }
}

TEST_F(MusicToolsTest, WriterRefusesABeatsPerBarThatIsNoBarBeforeSendingAnything) {
    // 99.5 lies just past the upper limit, and "3" is refused although it reads as a number. Zero
    // is not in the list because the writer takes it as the default of 4.
    const json refused[] = {-4, -0.5, 1e308, 99.5, INFINITY, NAN, "3", "", true, false, json::array({4}),
                            json::object()};
    for (const json& beats : refused) {
        const WireError e = wire_error_of([&] {
            write({{"track", DRUMS}, {"scene", 1}, {"beats_per_bar", beats}}, json::array({note(0, 4)}));
        });
        EXPECT_EQ(e.code(), "INVALID_PARAMS") << beats;
        EXPECT_EQ(e.message(), "beats_per_bar must be a number above 0 and at most 99, got " + quoted_form(beats));
        EXPECT_EQ(e.hint(), "beats_per_bar counts quarter notes: 4 for 4/4, 3 for 3/4 or 6/8, 3.5 for 7/8; leave "
                            "it out for 4/4");
    }
    // Not even the probe for an existing clip went out.
    EXPECT_TRUE(live.arrivals().empty());
}

TEST_F(MusicToolsTest, WriterRefusesNotesThatDoNotFitOneFrameBeforeSendingAnything) {
    // Few notes, each padded with a field the writer passes through unread,
    // to one byte more than a frame holds. Escapes and non-ASCII text make a
    // note's encoded size differ from its text's; the plain padding adds one
    // byte a character.
    constexpr int count = 32;
    json notes = json::array();
    for (int i = 0; i < count; ++i) {
        notes.push_back(note(i, 1));
        // The field is there from the start so that its name and quotes are counted in the
        // unpadded size. Each character added later then costs exactly one byte.
        notes[i]["comment"] = "";
    }
    // In JSON each quote takes two bytes and each \x01 takes six, so counting characters would
    // come out too low.
    notes[0]["comment"] = std::string(300, '"') + std::string(200, '\x01') + "\u00e9\u266d";
    const json args = {{"track", DRUMS}, {"scene", 1}};
    // Measured with the longest positive id a request can carry, so the result doesn't depend on
    // how many requests went before. The writer has to allow for an id of the same length to
    // arrive at the size expected below.
    const json unpadded = {{"id", std::numeric_limits<std::int64_t>::max()},
                           {"cmd", "add_notes"},
                           {"params", {{"track", DRUMS}, {"scene", 1}, {"notes", notes}, {"replace", "all"}}}};
    std::size_t padding = MAX_FRAME_SIZE + 1 - frame_payload(unpadded).size();
    // The first note keeps its escapes, and the other 31 share the padding. Each takes at most
    // 33554432 / 31 = 1082401 bytes, 33554431 in all, which is enough because the unpadded request
    // already accounts for more than the remaining two.
    for (int i = 1; i < count; ++i) {
        const std::size_t part = std::min(padding, std::size_t(MAX_FRAME_SIZE / (count - 1)));
        notes[i]["comment"] = std::string(part, 'x');
        padding -= part;
    }
    // If padding were left over, the request would fit the frame and the refusal below would not
    // be tested.
    ASSERT_EQ(padding, 0u);

    const WireError e = wire_error_of([&] { write(args, notes); });
    EXPECT_EQ(e.code(), "INVALID_PARAMS");
    EXPECT_EQ(e.message(), "32 notes do not fit one add_notes request: it would take 33554433 bytes, over the "
                           "limit of 33554432 bytes");
    EXPECT_EQ(e.hint(), "ask for fewer bars or chords, or a sparser rhythm");
    EXPECT_TRUE(live.arrivals().empty());
    EXPECT_TRUE(live.session()["tracks"][DRUMS]["clip_slots"][1].is_null());
}

TEST_F(MusicToolsTest, WriterKeepsAnExistingClipAndNotesTheLength) {
    // A single note from beat 12 to 16 makes the content 16 beats long in a clip of 4. The clip
    // keeps its length and the report says so.
    const json report = write({{"track", BASS}, {"scene", 0}, {"replace", "none"}}, json::array({note(12, 4)}));
    EXPECT_EQ(live.count("create_clip"), 0);
    EXPECT_EQ(report["clip_created"], false);
    EXPECT_EQ(report["clip_length"], 4.0);
    EXPECT_EQ(report["length_note"],
              "clip already existed with 4 beats; the generated content spans 16 beats and was not resized");
    // The note comes directly after clip_length, the third key.
    EXPECT_EQ(keys_of(report)[3], "length_note");
    EXPECT_EQ(live.params_of("add_notes").front()["replace"], "none");

    live.clear_arrivals();
    // Content of 3.5 beats rounds up to the 4 the clip already has, so there is nothing to
    // mention.
    EXPECT_FALSE(write({{"track", BASS}, {"scene", 0}}, json::array({note(0, 3.5)})).contains("length_note"));
}

TEST_F(MusicToolsTest, WriterProbeWithoutLengthAndEmptyAddReply) {
    // A reply without a length still means that a clip exists. The report then falls back to the
    // target length, 7.5 rounded up to 8, and makes no comparison with the clip.
    live.script("get_clip_details", {.data = json::object()});
    // An empty reply is left out of the report altogether.
    live.script("add_notes", {.data = json::object()});
    const json report = write({{"track", BASS}, {"scene", 0}}, json::array({note(0, 7.5)}));
    EXPECT_EQ(report["clip_length"], 8.0);
    EXPECT_FALSE(report.contains("length_note"));
    EXPECT_FALSE(report.contains("notes_result"));
}

TEST_F(MusicToolsTest, WriterFailures) {
    // An empty list is refused before the slot is probed.
    const WireError empty = wire_error_of([&] { write({{"track", 0}, {"scene", 0}}, json::array()); });
    EXPECT_EQ(empty.code(), "INTERNAL");
    EXPECT_EQ(empty.message(), "generator produced no notes");
    EXPECT_EQ(empty.hint(), "try different style/complexity settings");
    EXPECT_TRUE(live.arrivals().empty());

    // An empty slot leads to a new clip, but an error such as this one must not be taken for an
    // empty slot. It goes back to the caller with nothing created or written.
    live.script("get_clip_details", {.error = json{{"code", "LIVE_ERROR"}, {"message", "busy"}}});
    const WireError probe = wire_error_of([&] { write({{"track", 0}, {"scene", 0}}, json::array({note(0, 1)})); });
    EXPECT_EQ(probe.code(), "LIVE_ERROR");
    EXPECT_EQ(live.count("create_clip") + live.count("add_notes"), 0);
    // Lets the next probe get the simulated Live's own answer, so that the writer reaches
    // add_notes.
    live.clear_scripts();

    // The clip is created before the notes are sent, and a refusal of the notes doesn't undo that.
    live.script("add_notes", {.error = json{{"code", "INVALID_PARAMS"}, {"message", "bad note"}}});
    EXPECT_EQ(wire_error_of([&] { write({{"track", 0}, {"scene", 2}}, json::array({note(0, 1)})); }).code(),
              "INVALID_PARAMS");
    EXPECT_FALSE(live.session()["tracks"][0]["clip_slots"][2].is_null());  // the new clip stays, empty

    // A missing track shows up as an InvalidArgumentError and not as a WireError.
    EXPECT_THROW(write({{"scene", 0}}, json::array({note(0, 1)})), InvalidArgumentError);
}

// ---- the generator tools ------------------------------------------------------------

TEST_F(MusicToolsTest, DrumsMapOntoTheTracksRackAndCreateTheRequestedLength) {
    const LocalTool tool = make_generate_drum_pattern_tool(conn);
    const json report = call(tool, {{"track", DRUMS}, {"scene", 0}, {"style", "trap"}, {"seed", 5}, {"humanize", 0}});
    EXPECT_EQ(live.params_of("get_drum_pads").front(), json::parse(R"({"track":0})"));
    // Only the start is compared: the five matched roles, listed alphabetically.
    EXPECT_EQ(report["mapping"].get<std::string>().rfind("drum_rack (5 roles matched: ch, clap, kick, oh, snare); ", 0), 0u);
    // The trap roll rings past bar 2; the clip still gets the 2 bars asked for.
    EXPECT_EQ(created_length(), 8.0);
    EXPECT_EQ(report["clip_length"], 8.0);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"notes_written", "clip_created", "clip_length", "track",
                                                         "scene", "style", "bars", "mapping", "description",
                                                         "complexity", "swing", "notes_result"}));
    EXPECT_EQ(report["notes_written"], sent_notes().size());
    // Finds where the last note stops. Only because that is past beat 8 does the clip length above
    // prove that it came from the requested bars and not from the notes.
    double last_end = 0;
    for (const auto& n : sent_notes()) last_end = std::max(last_end, n["start_time"].get<double>() + n["duration"].get<double>());
    EXPECT_GT(last_end, 8.0);  // the notes themselves are left as made
}

TEST_F(MusicToolsTest, DrumsFallBackToGeneralMidi) {
    const LocalTool tool = make_generate_drum_pattern_tool(conn);
    // A track without a drum rack is no failure for this tool, which falls back to General MIDI
    // pitches.
    live.script("get_drum_pads", {.error = json{{"code", "NO_DEVICE"}, {"message", "no drum rack"}}});
    EXPECT_EQ(call(tool, {{"track", DRUMS}, {"scene", 0}})["mapping"], "general_midi");

    live.clear_arrivals();
    // Empties the slot filled by the call before, so each variant starts from the same state.
    live.with_session([](json& s) { s["tracks"][DRUMS]["clip_slots"][0] = nullptr; });
    EXPECT_EQ(call(tool, {{"track", DRUMS}, {"scene", 0}, {"use_drum_rack_mapping", false}})["mapping"], "general_midi");
    // With the mapping switched off, the rack isn't even asked for.
    EXPECT_EQ(live.count("get_drum_pads"), 0);

    live.clear_scripts();
    live.clear_arrivals();
    live.with_session([](json& s) { s["tracks"][DRUMS]["clip_slots"][0] = nullptr; });
    // A rack that reports no pads is handled like no rack at all.
    live.script("get_drum_pads", {.data = json{{"pads", json::object()}}});
    EXPECT_EQ(call(tool, {{"track", DRUMS}, {"scene", 0}})["mapping"], "general_midi");
}

TEST_F(MusicToolsTest, DrumPadsFromTheReply) {
    const LocalTool tool = make_generate_drum_pattern_tool(conn);
    // The keys are the pads' note numbers as text and the values their names. "BD" is matched as
    // the kick and "SD 2" as the snare.
    live.script("get_drum_pads", {.data = json{{"pads", {{"48", "BD"}, {"50", "SD 2"}}}}});
    const json report = call(tool, {{"track", DRUMS}, {"scene", 0}, {"style", "dnb"}, {"humanize", 0}, {"complexity", 0}});
    EXPECT_EQ(report["mapping"].get<std::string>().rfind("drum_rack (2 roles matched: kick, snare)", 0), 0u);
    std::set<int> pitches;
    for (const auto& n : sent_notes()) pitches.insert(n["pitch"].get<int>());
    // The notes must use the rack's own 48 and 50, and none may be left on 36 and 38, the General
    // MIDI kick and snare.
    EXPECT_TRUE(pitches.count(48) && pitches.count(50) && !pitches.count(36) && !pitches.count(38));

    live.clear_arrivals();
    // Name and number are swapped here, so the key can't be read as a pitch. The call fails before
    // any notes are sent.
    live.script("get_drum_pads", {.data = json{{"pads", {{"Kick", "36"}}}}});
    EXPECT_THROW(call(tool, {{"track", DRUMS}, {"scene", 1}}), InvalidArgumentError);
    EXPECT_EQ(live.count("add_notes"), 0);
}

TEST_F(MusicToolsTest, ChordsAndBassCreateTheirRequestedLength) {
    // Four chords of two bars with four beats each make 32 beats.
    const json chords = call(make_generate_chords_tool(conn), {{"track", DRUMS}, {"scene", 0}, {"bars_per_chord", 2}});
    EXPECT_EQ(created_length(), 32.0);
    EXPECT_EQ(chords["length_beats"], 32.0);
    EXPECT_EQ(chords["progression"], "i-VI-III-VII");

    live.clear_arrivals();
    const json bass = call(make_generate_bassline_tool(conn),
                           {{"track", DRUMS}, {"scene", 1}, {"style", "acid"}, {"complexity", 1.0}, {"swing", 1.0}});
    EXPECT_EQ(created_length(), 8.0);
    EXPECT_EQ(bass["style"], "acid");
    EXPECT_EQ(bass["follows_progression"], false);

    live.clear_arrivals();
    // An explicit clip_length wins over the length of the generated phrase, as it does in the
    // writer.
    call(make_generate_bassline_tool(conn), {{"track", DRUMS}, {"scene", 2}, {"clip_length", 12}});
    EXPECT_EQ(created_length(), 12.0);
}

TEST_F(MusicToolsTest, MelodyClipLengthFromThePhrase) {
    const LocalTool tool = make_generate_melody_tool(conn);
    struct Case { json clip_length; double want; };
    // A clip_length of 0 counts as not given and leaves the phrase's 16 beats, while 8 makes the
    // clip shorter than the phrase.
    const Case cases[] = {{nullptr, 16.0}, {0, 16.0}, {8, 8.0}};
    int scene = 0;
    for (const auto& c : cases) {
        live.clear_arrivals();
        json args = {{"track", DRUMS}, {"scene", scene++}, {"seed", 3}};
        // Null in the table stands for leaving the argument out, not for sending a null.
        if (!c.clip_length.is_null()) args["clip_length"] = c.clip_length;
        const json report = call(tool, args);
        EXPECT_EQ(created_length(), c.want) << c.clip_length;
        EXPECT_EQ(report["note_count"], report["notes_written"]);
        // The bound is the phrase's 16 beats in each case, even where the clip is only 8 beats
        // long.
        for (const auto& n : sent_notes()) EXPECT_LE(n["start_time"].get<double>() + n["duration"].get<double>(), 16.0);
    }
}

TEST_F(MusicToolsTest, ExistingClipGetsALengthNoteFromATool) {
    // The default bassline is two bars long, twice the length of the clip in this slot.
    const json report = call(make_generate_bassline_tool(conn), {{"track", BASS}, {"scene", 0}});
    EXPECT_EQ(report["clip_created"], false);
    EXPECT_EQ(report["length_note"],
              "clip already existed with 4 beats; the generated content spans 8 beats and was not resized");
}

TEST_F(MusicToolsTest, SameSeedSameNotesAndEngineErrorsSendNothing) {
    const LocalTool tool = make_generate_chords_tool(conn);
    // The slot already holds a clip, so both calls write into the same one and differ in nothing
    // but their order.
    const json args = {{"track", BASS}, {"scene", 0}, {"seed", 11}, {"rhythm", "arpeggio"}};
    call(tool, args);
    call(tool, args);
    const auto sent = live.params_of("add_notes");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["notes"], sent[1]["notes"]);

    live.clear_arrivals();
    // The unknown style is refused while the notes are being generated, before the writer would
    // probe the slot.
    EXPECT_THROW(call(make_generate_bassline_tool(conn), {{"track", 0}, {"scene", 0}, {"style", "polka"}}),
                 InvalidArgumentError);
    EXPECT_TRUE(live.arrivals().empty());
}

TEST_F(MusicToolsTest, MusicReferenceNeedsNoLive) {
    // With the simulated Live stopped, a tool that tried to reach it could not answer.
    live.stop();
    const LocalTool tool = make_music_reference_tool();
    // Without a topic the tool answers with all of its sections.
    EXPECT_EQ(keys_of(call(tool, json::object())).size(), 9u);
    EXPECT_EQ(keys_of(call(tool, {{"topic", "drum_map"}})),
              (std::vector<std::string>{"general_midi_drum_map", "drum_rack_role_keywords"}));
}

// ---- descriptions and schemas ----------------------------------------------------

TEST_F(MusicToolsTest, DescriptionsAndSchemas) {
    const LocalTool drums = make_generate_drum_pattern_tool(conn);
    EXPECT_EQ(drums.name, "generate_drum_pattern");
    const std::string tail = "Styles: ambient_perc, dnb, funk_breaks, hiphop_boom_bap, house, minimal, techno, trap.";
    // Compares only the end of the description, which must be at least as long as tail or substr
    // would throw.
    EXPECT_EQ(drums.description.substr(drums.description.size() - tail.size()), tail);
    EXPECT_EQ(make_generate_bassline_tool(conn).description,
              "Generate a bassline and write it into a clip. Can follow a chord progression. Styles: rolling, "
              "offbeat, sub, acid, walking, synth_pop.");
    const json chords = make_generate_chords_tool(conn).schema;
    EXPECT_EQ(keys_of(chords), (std::vector<std::string>{"type", "properties", "required"}));
    // The fields shared by the clip-writing tools come first, from track to clip_length, followed
    // by the tool's own. The melody tool below keeps the same order.
    EXPECT_EQ(keys_of(chords["properties"]),
              (std::vector<std::string>{"track", "scene", "replace", "clip_length", "key", "scale", "progression",
                                        "bars_per_chord", "voicing", "octave", "rhythm", "velocity", "seed",
                                        "humanize"}));
    EXPECT_EQ(chords["required"], json::parse(R"(["track","scene"])"));
    // Comparing the serialised text also fixes the order of the keys and the form of the numbers,
    // such as 0 and not 0.0.
    EXPECT_EQ(dump_message(chords["properties"]["replace"]),
              R"({"type":"string","enum":["none","range","all"],"default":"all","description":"What to do with existing notes in the clip"})");
    EXPECT_EQ(dump_message(chords["properties"]["humanize"]),
              R"({"type":"number","default":0.25,"minimum":0,"maximum":1,"description":"0 = machine-tight, 1 = very loose"})");
    EXPECT_EQ(dump_message(drums.schema["properties"]["bars"]), R"({"type":"integer","default":2,"minimum":1,"maximum":64})");
    EXPECT_EQ(keys_of(make_generate_melody_tool(conn).schema["properties"]),
              (std::vector<std::string>{"track", "scene", "replace", "clip_length", "key", "scale", "bars", "octave",
                                        "density", "range_semitones", "contour", "progression", "seed", "humanize"}));
    // This schema has no required list, since topic has a default and no clip is involved.
    EXPECT_EQ(dump_message(make_music_reference_tool().schema),
              R"({"type":"object","properties":{"topic":{"type":"string","enum":["all","scales","styles","progressions","drum_map"],"default":"all"}}})");
}

}  // namespace
}  // namespace kestrelune
