// The three beat-grid tools: their listed contract and their handlers.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "audio/beatgrid.hpp"
#include "common/errors.hpp"
#include "local_tools.hpp"
#include "support/beat_synth.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace {

using kestrelune::json;
using kestrelune::LocalTool;
using namespace kestrelune::testing;

// Runs a handler to completion on an io_context of its own and returns its result; what the
// handler throws comes out here, which the failure tests below rely on. It goes straight to the
// handler, so the schema's bounds are not applied to the arguments.
json call(const LocalTool& tool, json args) {
    asio::io_context io;
    return run_async(io, tool.handler(std::move(args)));
}

TEST(BeatgridTools, SchemasAsListed) {
    const auto grid = kestrelune::make_analyze_beatgrid_tool();
    EXPECT_EQ(grid.name, "analyze_beatgrid");
    // Compared as text, so key order, bounds and defaults are all pinned.
    EXPECT_EQ(grid.schema.dump(),
              R"({"type":"object","properties":{"file":{"type":"string","description":"Absolute path to the audio file"},)"
              R"("bpm_hint":{"type":"number","minimum":0,"maximum":999,"description":"Optional known tempo; only speeds up the search"},)"
              R"("with_sections":{"type":"boolean","default":true},)"
              R"("downbeat_phase":{"type":"integer","minimum":0,"maximum":3,"description":"Force which beat is the '1' (0-3) when you already know it, e.g. from align_tracks"}},)"
              R"("required":["file"]})");
    // The number is the length of the literal, 60 characters; when the opening sentence changes,
    // both have to change together. The rest of the description is free apart from the phrase
    // looked for next.
    EXPECT_EQ(grid.description.substr(0, 60), "Tempo, warp grid, downbeat and arrangement of an audio file.");
    EXPECT_NE(grid.description.find("pairs locked to the measured transients \u2014 beat 0 sits on the downbeat"),
              std::string::npos);

    const auto sections = kestrelune::make_detect_sections_tool();
    EXPECT_EQ(sections.name, "detect_sections");
    EXPECT_EQ(sections.schema.dump(),
              R"({"type":"object","properties":{"file":{"type":"string","description":"Absolute path to the audio file"},)"
              R"("bpm_hint":{"type":"number","minimum":0,"maximum":999}},"required":["file"]})");

    const auto align = kestrelune::make_align_tracks_tool();
    EXPECT_EQ(align.name, "align_tracks");
    EXPECT_EQ(align.schema.dump(),
              R"({"type":"object","properties":{"file_a":{"type":"string","description":"Outgoing track"},)"
              R"("file_b":{"type":"string","description":"Incoming track"}},"required":["file_a","file_b"]})");
    // The 58 characters include the trailing space.
    EXPECT_EQ(align.description.substr(0, 58), "How far to rotate track B's bars so its groove locks into ");
}

// Rendering a minute of audio is done once for the suite. The tests only read the file, so they
// can share it and run in any order.
class BeatgridToolCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        BeatSynth s(44100, 60.0, 5);
        Groove g;
        g.bpm = 125.0;
        // At 125 BPM a beat lasts 0.48 s, so 120 beats take 57.6 s and fit into the 60 s asked for
        // above.
        render_groove(s, steady_beats(125.0, 0.3, 120), g);
        write_wav(path(), {s.samples()}, 44100);
    }
    static void TearDownTestSuite() { delete dir_; }
    // Depends on dir_, so it may be called only after SetUpTestSuite has created the directory, as
    // the write above does.
    static std::string path() { return (dir_->path() / "groove.wav").string(); }
    static TempDir* dir_;
};
TempDir* BeatgridToolCalls::dir_ = nullptr;

TEST_F(BeatgridToolCalls, AnalyzeBeatgridPassesItsArguments) {
    const auto tool = kestrelune::make_analyze_beatgrid_tool();
    const json plain = call(tool, {{"file", path()}});
    // Only the file is given on both sides, which checks that the handler's defaults match those
    // of the engine.
    EXPECT_EQ(plain, kestrelune::beatgrid::analyze_beatgrid(path()));
    EXPECT_TRUE(plain.contains("sections"));

    // A present 0 forces the phase; false leaves the sections out.
    const json forced = call(tool, {{"file", path()}, {"bpm_hint", 0}, {"with_sections", false}, {"downbeat_phase", 0}});
    EXPECT_EQ(forced["beat_phase"], 0);
    // A phase that was dictated has no measured confidence, so the field stays in the record but
    // is null.
    EXPECT_TRUE(forced["downbeat_confidence"].is_null());
    // Switching the sections off removes the two maps as well, not just the key named after the
    // option.
    EXPECT_FALSE(forced.contains("sections"));
    EXPECT_FALSE(forced.contains("kick_map"));
    EXPECT_FALSE(forced.contains("energy_map"));
}

TEST_F(BeatgridToolCalls, DetectSectionsAndAlignTracks) {
    // The integer 125 must arrive as the same hint as 125.0.
    const json report = call(kestrelune::make_detect_sections_tool(), {{"file", path()}, {"bpm_hint", 125}});
    EXPECT_EQ(report, kestrelune::beatgrid::detect_sections(path(), 125.0));
    const json aligned = call(kestrelune::make_align_tracks_tool(), {{"file_a", path()}, {"file_b", path()}});
    EXPECT_EQ(aligned["file_a"], path());
    EXPECT_EQ(aligned["rotate_b_by_beats"], 0);
}

TEST_F(BeatgridToolCalls, HintsTheEngineRefusesAreInvalidParams) {
    // The file is missing on purpose: getting INVALID_PARAMS instead of an AudioError shows that
    // the hint is checked before the file is opened.
    const std::string missing = (dir_->path() / "missing.wav").string();
    // The braced list keeps both temporary tools alive for the whole loop, so binding them by
    // reference is valid.
    for (const LocalTool& tool : {kestrelune::make_analyze_beatgrid_tool(), kestrelune::make_detect_sections_tool()})
        for (const double hint : {1e7, 5.0, -1.0}) {
            try {
                call(tool, {{"file", missing}, {"bpm_hint", hint}});
                // Records the failure and goes on, so one accepted hint does not hide the results
                // for the others; FAIL would leave the test.
                ADD_FAILURE() << tool.name << " took " << hint;
            } catch (const kestrelune::WireError& e) {
                EXPECT_EQ(e.code(), "INVALID_PARAMS") << tool.name;
                // The expected text is taken from the engine, so the wording is not repeated here.
                // The dereference needs a refusal to exist, so only hints the engine rejects
                // belong in the list above. Through the server, 1e7 and -1 would already stop at
                // schema validation; here they reach the handler.
                EXPECT_EQ(e.message(), *kestrelune::beatgrid::bpm_hint_refusal(hint)) << tool.name;
            }
        }
}

TEST_F(BeatgridToolCalls, EngineFailuresPassUnchanged) {
    const std::string missing = (dir_->path() / "missing.wav").string();
    // For align_tracks only file_a is missing, so the path in the message must be that of the
    // first track and an existing second file must not mask the error.
    const std::pair<LocalTool, json> calls[] = {
        {kestrelune::make_analyze_beatgrid_tool(), {{"file", missing}}},
        {kestrelune::make_detect_sections_tool(), {{"file", missing}}},
        {kestrelune::make_align_tracks_tool(), {{"file_a", missing}, {"file_b", path()}}},
    };
    for (const auto& [tool, args] : calls) {
        try {
            call(tool, args);
            ADD_FAILURE() << tool.name;
        } catch (const kestrelune::AudioError& e) {
            // The message must be exactly the engine's own, with no prefix; the code and type name
            // seen over MCP are not added by the handler.
            EXPECT_EQ(std::string(e.what()), "file not found: " + missing) << tool.name;
        }
    }
}

}  // namespace
