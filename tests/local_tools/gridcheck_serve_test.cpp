// check_warp_grid through the real binary, running the real tracker helper
// (tools/beat_this_reference.py) over a stand-in tracker library that prints
// on standard output at every level while it loads and runs.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/json.hpp"
#include "support/beat_synth.hpp"
#include "support/fake_beat_this.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

using namespace testing;

class GridCheckServe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // 30 s of a 120 BPM groove whose beats start at 0.25 s.
        BeatSynth synth(44100, 30.0, 7);
        render_groove(synth, steady_beats(120.0, 0.25, 59), Groove{});
        write_wav(file(), {synth.samples()}, 44100);
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string file() { return (dir_->path() / "groove.wav").string(); }

    void SetUp() override {
        std::map<std::string, std::string> env = tracker_.env();
        env["KESTRELUNE_PORT"] = std::to_string(live_.port());  // file mode never talks to it
        // No seam: the server runs the helper it ships. Python runs as it
        // does for users, with C's standard output buffered.
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTRELUNE_BINARY, "serve"}, env,
            std::vector<std::string>{"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_BEAT_REFERENCE",
                                     "PYTHONUNBUFFERED"});
        server_->mcp().initialize();
    }

    json check() { return server_->mcp().call(1, "check_warp_grid", {{"file", file()}}, nullptr, 120.0); }

    static TempDir* dir_;
    FakeLive live_;
    TempDir tracker_dir_;
    FakeBeatThis tracker_{tracker_dir_.path()};
    std::unique_ptr<ChildProcess> server_;
};
TempDir* GridCheckServe::dir_ = nullptr;

TEST_F(GridCheckServe, TheTrackersOwnOutputNeverReachesTheResult) {
    json beats = json::array(), downbeats = json::array();
    for (double t : steady_beats(120.0, 0.25, 59)) beats.push_back(t);
    for (double t : steady_beats(30.0, 0.25, 15)) downbeats.push_back(t);
    tracker_.answer(beats, downbeats);

    const json r = check();
    ASSERT_FALSE(r["isError"].get<bool>()) << r.dump() << "\n" << server_->stderr_text();
    const json report = parse_json(result_text(r));
    EXPECT_EQ(report["reference_engine"], "beat-this/final0");
    EXPECT_EQ(report["agreement"]["available"], true);
    EXPECT_GE(report["agreement"]["match_rate"].get<double>(), 0.95);
    EXPECT_GT(report["downbeat_phase"]["downbeats_compared"].get<int>(), 2);
}

TEST_F(GridCheckServe, TheLastWordOfAFailureIsStillTheHelpers) {
    struct Case {
        const char* what;
        std::function<void(FakeBeatThis&)> plan;
        std::string prefix;
        std::string suffix;
    };
    const Case cases[] = {
        {"tracker fails", [](FakeBeatThis& t) { t.fail("model exploded"); },
         "[UNSUPPORTED] beat-this failed on " + file() + ": RuntimeError: model exploded", ": RuntimeError: model exploded"},
        {"part of the tracker missing", [](FakeBeatThis& t) { t.missing("No module named 'torch'"); },
         "[UNSUPPORTED] beat-this is not installed.", " (ModuleNotFoundError: No module named 'torch')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plan(tracker_);
        const json r = check();
        ASSERT_TRUE(r["isError"].get<bool>()) << r.dump();
        const std::string text = result_text(r);
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_TRUE(text.size() >= c.suffix.size() && text.compare(text.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
            << text;
        EXPECT_EQ(text.find("chatter"), std::string::npos) << text;
    }
}

TEST_F(GridCheckServe, ABarOutOfRangeIsAnsweredAtOnceWithNothingStarted) {
    // Track 0, scene 20: a warped clip of the groove, so a check would find
    // markers, a file and downbeats to count.
    live_.with_session([](json& s) {
        json clip = s["tracks"][2]["clip_slots"][0];
        clip["file_path"] = file();
        json& slots = s["tracks"][0]["clip_slots"];
        while (slots.size() <= 20) slots.push_back(nullptr);
        slots[20] = clip;
    });
    json beats = json::array(), downbeats = json::array();
    for (double t : steady_beats(120.0, 0.0, 9)) beats.push_back(t);
    for (double t : steady_beats(30.0, 0.0, 3)) downbeats.push_back(t);
    tracker_.answer(beats, downbeats);

    const std::pair<json, std::string> refused[] = {
        {1e16, "10000000000000000"}, {100, "100"}, {-1, "-1"}};
    int id = 0;
    for (const auto& [value, shown] : refused) {
        SCOPED_TRACE(shown);
        // A refusal waits for nothing; the bound only keeps a regression from
        // hanging the run.
        const json r = server_->mcp().call(++id, "check_warp_grid", {{"track", 0}, {"scene", 20}, {"beats_per_bar", value}},
                                           nullptr, 10.0);
        EXPECT_TRUE(r["isError"].get<bool>()) << r.dump();
        EXPECT_EQ(result_text(r), "[INVALID_PARAMS] beats_per_bar must be a whole number from 1 to 99, got " + shown +
                                      " — beats_per_bar counts the grid's beats in one bar: 4 for 4/4, 3 for 3/4; "
                                      "leave it out for 4/4");
    }
    EXPECT_EQ(live_.count("get_warp_markers"), 0);

    // The same clip with a bar in range is checked.
    const json r = server_->mcp().call(++id, "check_warp_grid", {{"track", 0}, {"scene", 20}, {"beats_per_bar", 3}},
                                       nullptr, 120.0);
    ASSERT_FALSE(r["isError"].get<bool>()) << r.dump() << "\n" << server_->stderr_text();
    EXPECT_EQ(parse_json(result_text(r))["checked"], true);
    EXPECT_EQ(live_.count("get_warp_markers"), 1);
}

}  // namespace
}  // namespace kestrelune
