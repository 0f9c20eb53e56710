// The three beat-grid tools through the real binary over MCP.
#include <gtest/gtest.h>

#include <map>

#include "common/json.hpp"
#include "support/beat_synth.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

using namespace testing;

// The rendered recordings are static and shared by the whole suite because they are only read,
// while every test starts its own server process, so no server state passes from one test to the
// next.
class BeatgridServe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // Two clearly different tempos let the concurrent test tell whose answer it has received.
        for (double bpm : {125.0, 100.0}) {
            BeatSynth s(44100, 45.0, 8);
            Groove g;
            g.bpm = bpm;
            // The beat count covers 44 seconds and is truncated: 44 * 125 / 60 = 91.7 gives 91
            // beats, and at 100 BPM 73.3 gives 73.
            render_groove(s, steady_beats(bpm, 0.3, static_cast<int>(44.0 * bpm / 60.0)), g);
            write_wav(file(bpm), {s.samples(), s.samples()}, 44100);
        }
    }
    static void TearDownTestSuite() { delete dir_; }
    // The name keeps only the whole part of the tempo, so 125.0 maps to 125.wav, and a tempo of
    // 125.5 would overwrite the same file. Usable only between SetUpTestSuite and
    // TearDownTestSuite, since it dereferences dir_.
    static std::string file(double bpm) { return (dir_->path() / (std::to_string(int(bpm)) + ".wav")).string(); }

    void SetUp() override {
        // No Live: the beat-grid tools never talk to it.
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{KESTRELUNE_BINARY, "serve"},
                                                 std::map<std::string, std::string>{{"KESTRELUNE_PORT", "9"}},
                                                 std::vector<std::string>{"KESTRELUNE_SPEC", "KESTRELUNE_HOST"});
        // MCP expects the initialize exchange before any tool call, so it is done here once for
        // each server.
        server_->mcp().initialize();
    }

    static TempDir* dir_;
    std::unique_ptr<ChildProcess> server_;
};
TempDir* BeatgridServe::dir_ = nullptr;

TEST_F(BeatgridServe, ToolsAnswerWithTheirRecords) {
    json r = server_->mcp().call(1, "analyze_beatgrid", {{"file", file(125)}, {"with_sections", false}});
    ASSERT_FALSE(r["isError"].get<bool>()) << r.dump();
    const json grid = parse_json(result_text(r));
    EXPECT_NEAR(grid["bpm"].get<double>(), 125.0, 0.05);
    EXPECT_EQ(grid["file"], file(125));
    EXPECT_FALSE(grid.contains("sections"));
    // Results are written as indented JSON.
    EXPECT_EQ(result_text(r).substr(0, 4), "{\n  ");

    r = server_->mcp().call(2, "detect_sections", {{"file", file(125)}, {"bpm_hint", 0}});  // 0: no hint
    ASSERT_FALSE(r["isError"].get<bool>()) << r.dump();
    const json report = parse_json(result_text(r));
    // Counts the top-level keys, so adding a field to the report fails here until the number is
    // raised.
    EXPECT_EQ(report.size(), 6u);
    EXPECT_TRUE(report.contains("kick_map"));

    r = server_->mcp().call(3, "align_tracks", {{"file_a", file(125)}, {"file_b", file(125)}});
    ASSERT_FALSE(r["isError"].get<bool>()) << r.dump();
    // A track aligned with itself needs no rotation, which gives an exact expected value without a
    // second recording.
    EXPECT_EQ(parse_json(result_text(r))["rotate_b_by_beats"], 0);
}

TEST_F(BeatgridServe, FailuresAndRefusedArguments) {
    const std::string missing = (dir_->path() / "missing.wav").string();
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"analyze_beatgrid", {{"file", missing}}},
             {"detect_sections", {{"file", missing}}},
             {"align_tracks", {{"file_a", missing}, {"file_b", missing}}}}) {
        // The id 7 can be reused because each call waits for its reply before the next one is
        // sent.
        const json r = server_->mcp().call(7, tool, args);
        EXPECT_TRUE(r["isError"].get<bool>()) << tool;
        EXPECT_EQ(result_text(r), "[INTERNAL] AudioError: file not found: " + missing) << tool;
    }
    // Beats in the bar are numbered 0 to 3, so 4 is the first value outside. The file exists and
    // cannot be the cause of the error.
    const json r = server_->mcp().call(8, "analyze_beatgrid", {{"file", file(125)}, {"downbeat_phase", 4}});
    EXPECT_TRUE(r["isError"].get<bool>());
    EXPECT_EQ(result_text(r).rfind("Input validation error: ", 0), 0u) << result_text(r);
}

TEST_F(BeatgridServe, TempoHintsOutsideTheRangeAreRefusedAtOnce) {
    // A hint of 1e7 would keep the tempo search busy for half a minute, 1e9
    // for hours; each refusal must come well within the short time-out.
    constexpr double kAtOnce = 15.0;
    // Incremented before each call, five times per tool, so the requests use the ids 21 to 35 and
    // no id occurs twice.
    int id = 20;
    for (const char* tool : {"analyze_beatgrid", "detect_sections", "check_warp_grid"}) {
        // 1000 lies just above the schema's maximum of 999 and -1 below its minimum of 0; the two
        // large values are the ones that would be costly if they got through.
        for (const double hint : {1e7, 1e9, 1000.0, -1.0}) {
            const json r = server_->mcp().call(++id, tool, {{"file", file(125)}, {"bpm_hint", hint}}, nullptr, kAtOnce);
            EXPECT_TRUE(r["isError"].get<bool>()) << tool << " " << hint;
            const std::string text = result_text(r);
            EXPECT_EQ(text.rfind("Input validation error: ", 0), 0u) << tool << ": " << text;
            // The refusal must also name the offending argument, so that the caller knows what to
            // change.
            EXPECT_NE(text.find("bpm_hint"), std::string::npos) << tool << ": " << text;
        }
        // Inside the schema's bounds, below any tempo: the handler's own refusal.
        const json r = server_->mcp().call(++id, tool, {{"file", file(125)}, {"bpm_hint", 5}}, nullptr, kAtOnce);
        EXPECT_TRUE(r["isError"].get<bool>()) << tool;
        // The whole text is compared, including the hint printed as 5 and not as 5.0.
        EXPECT_EQ(result_text(r), "[INVALID_PARAMS] bpm_hint must be a tempo from 20 to 999 BPM, or 0 for none; got 5")
            << tool;
    }
}

TEST_F(BeatgridServe, ConcurrentAnalysesEachGetTheirOwnResult) {
    // The three requests are sent without reading in between, so the second and third can arrive
    // while the first analysis is still running. A shared buffer or a mixed-up id would show as
    // the wrong tempo.
    McpPipe& mcp = server_->mcp();
    mcp.send({{"jsonrpc", "2.0"}, {"id", 11}, {"method", "tools/call"},
              {"params", {{"name", "analyze_beatgrid"}, {"arguments", {{"file", file(125)}}}}}});
    mcp.send({{"jsonrpc", "2.0"}, {"id", 12}, {"method", "tools/call"},
              {"params", {{"name", "analyze_beatgrid"}, {"arguments", {{"file", file(100)}}}}}});
    mcp.send({{"jsonrpc", "2.0"}, {"id", 13}, {"method", "tools/call"},
              {"params", {{"name", "connection_status"}, {"arguments", json::object()}}}});
    // Keyed by request id because replies may come back in any order.
    std::map<int, json> answers;
    // Runs until three different ids have been answered. Messages without an id, such as
    // notifications, are read and dropped and do not count.
    while (answers.size() < 3) {
        const auto m = mcp.read_message(120.0);
        ASSERT_TRUE(m.has_value()) << "server went silent";
        if (m->contains("id")) answers[(*m)["id"].get<int>()] = (*m)["result"];
    }
    EXPECT_NEAR(parse_json(result_text(answers[11]))["bpm"].get<double>(), 125.0, 0.05);
    EXPECT_NEAR(parse_json(result_text(answers[12]))["bpm"].get<double>(), 100.0, 0.05);
    // Only the presence of a result is checked for the status call, not what it says.
    EXPECT_FALSE(answers[13].is_null());
}

}  // namespace
}  // namespace kestrelune
