// The music tools over MCP: the real binary against the simulated Live.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

// Drives the real server binary through MCP tool calls and checks both the text the client gets
// and the commands that reach a simulated Live. One plain test runs Live as a separate process and
// looks at replies only; the ServeNoteTools fixture keeps Live in the test's own process, so its
// arrivals and session can be read and edited. There, call() sends a request, report_of() insists
// on success and parses the report, and sent_notes() fetches what Live was given. Arrivals pile up
// within a test, so loops clear them before looking for a single command.
TEST(ServeMusicTools, GenerateWriteValidateAndReportEngineErrors) {
    testing::FakeLiveProcess live;
    testing::ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_PORT", std::to_string(live.port())}},
                                 {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"});
    server.mcp().initialize();

    json drums = server.mcp().call(1, "generate_drum_pattern", json{{"track", 0}, {"scene", 1}, {"seed", 7}});
    ASSERT_FALSE(drums["isError"].get<bool>()) << drums.dump();
    const std::string text = drums["content"][0]["text"].get<std::string>();
    // Matching the raw start of the text pins the first key and the two-space indent, which a
    // comparison of parsed JSON would miss.
    EXPECT_EQ(text.rfind("{\n  \"notes_written\": ", 0), 0u) << text;
    const json report = parse_json(text);
    EXPECT_EQ(report["clip_created"], true);
    EXPECT_EQ(report["clip_length"], 8.0);
    EXPECT_EQ(report["mapping"].get<std::string>().rfind("drum_rack (5 roles matched", 0), 0u);

    json reference = server.mcp().call(2, "music_reference", json{{"topic", "scales"}});
    EXPECT_EQ(parse_json(reference["content"][0]["text"].get<std::string>())["scales"]["blues"],
              json::parse("[0,3,5,6,7,10]"));

    // The schema stops 65 bars before the tool runs, hence the validation prefix instead of a
    // bracketed error code. Other tests here pass 64 bars, so 64 is the largest count accepted.
    json too_long = server.mcp().call(3, "generate_bassline", json{{"track", 0}, {"scene", 2}, {"bars", 65}});
    EXPECT_TRUE(too_long["isError"].get<bool>());
    EXPECT_EQ(too_long["content"][0]["text"].get<std::string>().rfind("Input validation error: ", 0), 0u);

    // The style passes the schema and fails in the tool, which is why the code is INTERNAL. The
    // message shows 'polka' for "Polka": the name is lowered before it is looked up.
    json polka = server.mcp().call(4, "generate_bassline", json{{"track", 0}, {"scene", 2}, {"style", "Polka"}});
    EXPECT_TRUE(polka["isError"].get<bool>());
    EXPECT_EQ(polka["content"][0]["text"],
              "[INTERNAL] InvalidArgumentError: unknown bass style 'polka'; available: rolling, offbeat, sub, "
              "acid, walking, synth_pop");
}

// ---- the note tools seen from the simulated Live --------------------------------

// The real binary against an in-process simulated Live, so the test can read
// what Live received.
class ServeNoteTools : public ::testing::Test {
protected:
    // Must stay declared before the server, whose environment is built from live.port(). Members
    // are destroyed in reverse order, so the server also goes away before the Live it talks to.
    testing::FakeLive live;
    testing::ChildProcess server{{KESTRELUNE_BINARY, "serve"},
                                 {{"KESTRELUNE_PORT", std::to_string(live.port())}},
                                 {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"}};
    int next_id = 1;

    void SetUp() override { server.mcp().initialize(); }

    // The tool's result: its text, and whether it is an error.
    std::pair<std::string, bool> call(const std::string& tool, const json& args) {
        // Each call takes a fresh request id, so an answer can be matched to its own request.
        const json r = server.mcp().call(next_id++, tool, args);
        return {r["content"][0]["text"].get<std::string>(), r["isError"].get<bool>()};
    }
    // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. On an
    // error it returns an empty object, so the error text is never parsed as JSON.
    json report_of(const std::string& tool, const json& args) {
        const auto [text, error] = call(tool, args);
        EXPECT_FALSE(error) << text;
        return error ? json::object() : parse_json(text);
    }
    // The notes of the one add_notes that arrived since the last clear.
    json sent_notes() {
        const auto sent = live.params_of("add_notes");
        EXPECT_EQ(sent.size(), 1u);
        // The size check above does not stop the test, so an empty list has to be caught here
        // before front() is called on it.
        return sent.empty() ? json::array() : sent.front()["notes"];
    }
    // A null clip slot is an empty one. Emptying it lets a test create a clip in the same slot
    // again; with a clip left there the tool would reuse it and send no create_clip.
    void empty_slot(int track, int scene) {
        live.with_session([&](json& s) { s["tracks"][track]["clip_slots"][scene] = nullptr; });
    }
};

constexpr int EMPTY_TRACK = 0;  // drum rack, empty slots
constexpr int CLIP_TRACK = 1;   // a 4-beat clip in slot 0

// n chords "i" parted by dashes.
std::string chords_of(std::size_t n) {
    // chords_of(3) gives "i-i-i". The first chord is placed outside the loop, so 0 also gives "i".
    std::string out = "i";
    for (std::size_t i = 1; i < n; ++i) out += "-i";
    return out;
}

// The ending shared by the refusals of oversized output, whichever limit was hit.
const std::string ASK_FOR_LESS = " \u2014 ask for fewer bars or chords, or a sparser rhythm";

TEST_F(ServeNoteTools, RunawayOutputIsRefusedBeforeLiveHearsOfIt) {
    // 10000 bars per chord is outside the schema's range, so this call is refused before any notes
    // are made.
    const auto [schema_text, schema_error] = call(
        "generate_chords", {{"track", EMPTY_TRACK}, {"scene", 0}, {"bars_per_chord", 10000}, {"rhythm", "arpeggio"}});
    EXPECT_TRUE(schema_error);
    EXPECT_EQ(schema_text.rfind("Input validation error: ", 0), 0u) << schema_text;

    // Within every bound, yet 430 chords of 64 arpeggiated bars are 440320
    // notes: a little more than one add_notes frame carries. Far more, and
    // the generator itself gives up before it has made them all. Either way
    // the client is told to ask for less.
    const auto [text, error] = call("generate_chords", {{"track", EMPTY_TRACK}, {"scene", 0}, {"seed", 1},
                                                        {"progression", chords_of(430)}, {"bars_per_chord", 64},
                                                        {"rhythm", "arpeggio"}});
    EXPECT_TRUE(error);
    // The arpeggio has 16 notes a bar: 430 chords x 64 bars x 16 = 440320. The seed is fixed
    // because the message quotes an exact byte count, and that depends on how the note values are
    // written out.
    EXPECT_EQ(text, "[INVALID_PARAMS] 440320 notes do not fit one add_notes request: it would take 33850480 bytes, "
                    "over the limit of 33554432 bytes" + ASK_FOR_LESS);

    // 700 x 64 x 16 would be 716800 notes, past the 640000 at which generation stops. No exact
    // count or size appears in this message, so no seed is needed.
    const auto [long_text, long_error] = call("generate_chords", {{"track", EMPTY_TRACK}, {"scene", 0},
                                                                  {"progression", chords_of(700)},
                                                                  {"bars_per_chord", 64}, {"rhythm", "arpeggio"}});
    EXPECT_TRUE(long_error);
    EXPECT_EQ(long_text, "[INVALID_PARAMS] too many notes: the progression's 700 chords make more than 640000, more "
                         "than one add_notes request carries" + ASK_FOR_LESS);
    // Not one command may have arrived, not even a create_clip, which would leave an empty clip
    // behind after the refusal.
    EXPECT_TRUE(live.arrivals().empty());
    EXPECT_TRUE(live.session()["tracks"][EMPTY_TRACK]["clip_slots"][0].is_null());

    // The server goes on serving.
    EXPECT_EQ(report_of("generate_chords", {{"track", EMPTY_TRACK}, {"scene", 0}})["clip_created"], true);
}

TEST_F(ServeNoteTools, AProgressionIsRefusedOnceItPassesTheMostChords) {
    // Exactly at the limit. Adding "-V" in the cases below makes 4097 chords, one too many.
    const std::string most = chords_of(4096);
    const std::pair<const char*, json> cases[] = {
        {"generate_chords", {{"progression", most + "-V"}}},
        {"generate_bassline", {{"style", "sub"}, {"bars", 64}, {"progression", most + "-V"}}},
        {"generate_bassline", {{"style", "rolling"}, {"progression", most + "-V"}}},
        {"generate_melody", {{"progression", most + "-V"}}},
        // Half a megabyte of chords, of which only the first are read.
        {"generate_bassline", {{"style", "sub"}, {"bars", 64}, {"progression", chords_of(1u << 18)}}},
    };
    for (const auto& [tool, extra] : cases) {
        json args = {{"track", EMPTY_TRACK}, {"scene", 0}};
        // Lays the case's own arguments over the track and scene they all share.
        args.update(extra);
        const auto [text, error] = call(tool, args);
        EXPECT_TRUE(error) << tool;
        EXPECT_EQ(text, "[INVALID_PARAMS] progression has more than 4096 chords" + ASK_FOR_LESS) << tool;
    }
    EXPECT_TRUE(live.arrivals().empty());

    // The most a progression holds is played: one sub note a chord.
    report_of("generate_bassline", {{"track", EMPTY_TRACK}, {"scene", 0}, {"style", "sub"}, {"bars", 64},
                                    {"progression", most}});
    EXPECT_EQ(sent_notes().size(), 4096u);
}

TEST_F(ServeNoteTools, NewClipsAreTheNominalLengthInWholeBars) {
    // The expected value is in beats and is checked twice: in the create_clip Live receives and in
    // the report the client reads.
    struct Case { const char* tool; json args; double want; };
    // Chord lengths count four beats a bar whatever beats_per_bar says; only the clip is rounded
    // up to whole bars of the given size. "i-iv" in 3.5 spans 2 x 4 = 8 beats, and three bars of
    // 3.5 make 10.5. "I-V" at 0.25 spans 2 beats, which becomes one bar: 4 beats, or 3 with
    // beats_per_bar 3. Null and 0 act as if the argument were left out, and an explicit
    // clip_length is taken as given.
    const Case cases[] = {
        {"generate_chords", {{"progression", "I-V"}, {"bars_per_chord", 0.25}}, 4.0},
        {"generate_chords", {{"progression", "I-V"}, {"bars_per_chord", 0.25}, {"beats_per_bar", 3}}, 3.0},
        {"generate_chords", {{"bars_per_chord", 1}, {"beats_per_bar", 3}}, 18.0},
        {"generate_chords", {{"progression", "i-iv"}, {"bars_per_chord", 1.5}, {"rhythm", "stabs"}}, 12.0},
        {"generate_chords", {{"progression", "i-iv"}, {"bars_per_chord", 1.5}, {"beats_per_bar", 5}}, 15.0},
        {"generate_chords", {{"progression", "i-iv"}, {"beats_per_bar", 3.5}}, 10.5},  // 7/8
        {"generate_bassline", {{"beats_per_bar", nullptr}}, 8.0},
        {"generate_bassline", {{"beats_per_bar", 0}}, 8.0},
        {"generate_bassline", {{"beats_per_bar", 99}}, 99.0},
        // The trap roll and the acid tail ring past the last bar line.
        {"generate_drum_pattern", {{"style", "trap"}, {"bars", 2}}, 8.0},
        {"generate_drum_pattern", {{"style", "trap"}, {"bars", 2}, {"beats_per_bar", 3}}, 9.0},
        {"generate_bassline", {{"style", "acid"}, {"complexity", 1.0}, {"swing", 1.0}}, 8.0},
        {"generate_bassline", {{"clip_length", 12}}, 12.0},
        {"generate_melody", {{"bars", 4}}, 16.0},
    };
    for (const auto& c : cases) {
        // Without this the create_clip of earlier cases would still be counted, and the check for
        // exactly one would fail from the second case on.
        live.clear_arrivals();
        empty_slot(EMPTY_TRACK, 1);
        json args = {{"track", EMPTY_TRACK}, {"scene", 1}, {"seed", 3}};
        args.update(c.args);
        const json report = report_of(c.tool, args);
        const auto created = live.params_of("create_clip");
        ASSERT_EQ(created.size(), 1u) << c.tool << " " << c.args;
        EXPECT_EQ(created.front()["length"], c.want) << c.tool << " " << c.args;
        EXPECT_EQ(report["clip_length"], c.want) << c.tool << " " << c.args;
    }
}

TEST_F(ServeNoteTools, ABeatsPerBarThatIsNoBarIsRefusedBeforeLiveHearsOfIt) {
    // 99 is accepted in the new-clip cases, so 100 is the first whole number refused. The string,
    // the boolean and the array show that other JSON types are not converted, even where they hold
    // a usable number.
    const std::pair<const char*, json> cases[] = {
        {"generate_drum_pattern", -4}, {"generate_drum_pattern", 1e308}, {"generate_drum_pattern", "3"},
        {"generate_chords", 100},      {"generate_bassline", true},      {"generate_bassline", json::array({4})},
    };
    for (const auto& [tool, beats] : cases) {
        const auto [text, error] = call(tool, {{"track", EMPTY_TRACK}, {"scene", 1}, {"beats_per_bar", beats}});
        EXPECT_TRUE(error) << tool << " " << beats;
        EXPECT_EQ(text, "[INVALID_PARAMS] beats_per_bar must be a number above 0 and at most 99, got " +
                            quoted_form(beats) +
                            " \u2014 beats_per_bar counts quarter notes: 4 for 4/4, 3 for 3/4 or 6/8, 3.5 for "
                            "7/8; leave it out for 4/4");
    }
    EXPECT_TRUE(live.arrivals().empty());  // the drum tool did not even ask for the rack's pads

    // The melody's clip is its phrase, whatever the bar.
    report_of("generate_melody", {{"track", EMPTY_TRACK}, {"scene", 1}, {"bars", 2}, {"beats_per_bar", -4}});
    // Two bars of four beats. The refused calls above sent nothing, so the first create_clip is
    // the melody's.
    EXPECT_EQ(live.params_of("create_clip").front()["length"], 8.0);
}

TEST_F(ServeNoteTools, AnExistingClipIsComparedWithTheWholeBarTarget) {
    // Two chords of a quarter bar span 2 beats, rounded up to one bar of 4. That equals the
    // existing clip, so no length note is due.
    const json same = report_of("generate_chords", {{"track", CLIP_TRACK}, {"scene", 0}, {"progression", "I-V"},
                                                    {"bars_per_chord", 0.25}});
    EXPECT_EQ(live.count("create_clip"), 0);
    EXPECT_EQ(same["clip_length"], 4.0);
    EXPECT_FALSE(same.contains("length_note")) << same;

    // At the default chord length the same two chords span 8 beats, more than the clip's 4, and
    // the report has to say so.
    const json longer = report_of("generate_chords", {{"track", CLIP_TRACK}, {"scene", 0}, {"progression", "I-V"}});
    EXPECT_EQ(longer["length_note"],
              "clip already existed with 4 beats; the generated content spans 8 beats and was not resized");
}

// (pitch, start) pairs that occur more than once among the notes.
std::vector<std::pair<int, double>> doubles_in(const json& notes) {
    // insert() reports false for a pair already seen. Starts are compared exactly, so notes
    // shifted even slightly apart do not count as doubled; callers therefore turn humanize off.
    std::set<std::pair<int, double>> seen;
    std::vector<std::pair<int, double>> out;
    for (const auto& n : notes)
        if (!seen.insert({n["pitch"].get<int>(), n["start_time"].get<double>()}).second)
            out.emplace_back(n["pitch"].get<int>(), n["start_time"].get<double>());
    return out;
}

std::vector<int> pitches_of(const json& notes) {
    std::vector<int> out;
    for (const auto& n : notes) out.push_back(n["pitch"].get<int>());
    return out;
}

TEST_F(ServeNoteTools, InKeyWalkingBassInRangeVoicingsAndNoDoubledNotes) {
    struct Walk { const char* key; const char* scale; std::vector<int> want; };
    // Each walk is root, third, fifth, then the semitone below the root. D dorian gives 38, 41, 45
    // and 37. The third and fifth follow the scale, as the flat fifth 42 in locrian shows, while
    // the last note is the same approach tone in all four, in the scale or not.
    const Walk walks[] = {
        {"D", "dorian", {38, 41, 45, 37}},  {"C", "locrian", {36, 39, 42, 35}},
        {"C", "minor", {36, 39, 43, 35}},   {"C", "major", {36, 40, 43, 35}},
    };
    int scene = 0;
    for (const auto& w : walks) {
        live.clear_arrivals();
        // The four walks take scenes 0 to 3, so each one finds an empty slot. One bar gives four
        // notes.
        report_of("generate_bassline", {{"track", EMPTY_TRACK}, {"scene", scene++ % 4}, {"style", "walking"},
                                        {"bars", 1}, {"key", w.key}, {"scale", w.scale}, {"humanize", 0}});
        EXPECT_EQ(pitches_of(sent_notes()), w.want) << w.key << " " << w.scale;
    }

    live.clear_arrivals();
    const json b7 = report_of("generate_chords", {{"track", CLIP_TRACK}, {"scene", 1}, {"key", "B"}, {"scale", "major"},
                                                  {"progression", "I7"}, {"voicing", "spread"}, {"octave", 7},
                                                  {"humanize", 0}});
    // The pitches are B, D sharp, A and F sharp, spread wide. Even from this high octave the top
    // note, 126, stays within MIDI's limit of 127.
    EXPECT_EQ(b7["chords"][0]["pitches"], json::parse("[95,111,117,126]"));
    EXPECT_EQ(pitches_of(sent_notes()), (std::vector<int>{95, 111, 117, 126}));

    live.clear_arrivals();
    // With the rack mapping off, the hat keeps pitch 42, which the check below looks for. With
    // humanize at 0, starts and velocities stay exact enough to compare with ==.
    report_of("generate_drum_pattern", {{"track", CLIP_TRACK}, {"scene", 2}, {"style", "trap"}, {"bars", 4},
                                        {"complexity", 0.4}, {"humanize", 0}, {"use_drum_rack_mapping", false}});
    const json drums = sent_notes();
    EXPECT_EQ(doubles_in(drums), (std::vector<std::pair<int, double>>{}));
    // Comparing with a one-element list fails both when the hat is missing and when it is doubled,
    // and fixes its velocity at 70. The starts are multiples of a quarter, which a double holds
    // exactly.
    for (const double at : {3.75, 7.75, 8.0}) {
        std::vector<int> hats;
        for (const auto& n : drums)
            if (n["pitch"] == 42 && n["start_time"] == at) hats.push_back(n["velocity"].get<int>());
        EXPECT_EQ(hats, std::vector<int>{70}) << at;
    }
}

}  // namespace
}  // namespace kestrelune
