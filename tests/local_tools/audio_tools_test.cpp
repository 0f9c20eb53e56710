// The audio-analysis tool: its listed contract, its handler, and a call
// through the real binary.
#include <string>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "audio/analyze.hpp"
#include "common/errors.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "local_tools/tool_calls.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

using namespace kestrelune::testing;

// Fills one channel with a sine of 261.63 Hz at amplitude 0.3. The sample count is truncated to a
// whole number, so tone(2.0) gives 88200 samples. The rate is fixed at 44100, so the file must be
// written at that rate too, or pitch and length would shift.
std::vector<double> tone(double seconds) {
    std::vector<double> x(static_cast<std::size_t>(seconds * 44100));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * std::sin(2 * 3.141592653589793 * 261.63 * double(i) / 44100);
    return x;
}

TEST(AnalyzeAudioTool, SchemaAndDescriptionAsListed) {
    const LocalTool tool = make_analyze_audio_tool();
    EXPECT_EQ(tool.name, "analyze_audio");
    EXPECT_EQ(tool.description,
              "Offline analysis of an audio file (wav/aiff/flac/mp3): loudness (LUFS-style, peak, RMS, crest), "
              "spectrum (band energies, centroid), stereo (width, correlation), chords (chord timeline + key "
              "estimate, template-based) or a full overview. Lets you 'hear' bounces and check mixes/masters.");
    // The schema is compared as serialized text, so the order of the keys is pinned along with the
    // wording; moving a property fails here just as an edited description does.
    EXPECT_EQ(tool.schema.dump(),
              R"({"type":"object","properties":{"file":{"type":"string","description":"Absolute path to the audio file"},)"
              R"("kind":{"type":"string","enum":["overview","loudness","spectrum","stereo","chords"],"default":"overview"},)"
              R"x("tempo_bpm":{"type":"number","description":"Optional: song tempo — chord segments then also carry beat positions (kind=chords only)"}},)x"
              R"("required":["file"]})");
}

TEST(AnalyzeAudioTool, IsListedBetweenTheRecipeToolsAndTranscription) {
    asio::io_context io;
    // This test never runs io: the connection is there only because the tool table is built from
    // one.
    kestreluneConnection conn(io.get_executor(), "127.0.0.1", 1);
    const LocalToolTable tools = build_local_tools(conn);
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    auto at = std::find(names.begin(), names.end(), "analyze_audio");
    // The next lines step one element to either side of the match. These fatal checks keep at - 1
    // and at + 1 from leaving the vector, which a non-fatal EXPECT would not prevent.
    ASSERT_NE(at, names.end());
    ASSERT_NE(at, names.begin());
    EXPECT_EQ(*(at - 1), "run_recipe");
    ASSERT_NE(at + 1, names.end());
    EXPECT_EQ(*(at + 1), "transcribe_audio_to_clip");
}

// Each test gets a fresh fixture object, and with it its own directory and its own copy of the
// recording.
class AnalyzeAudioCalls : public ::testing::Test {
protected:
    // Must stay declared above path: members are initialised in declaration order, and the
    // initialiser of path reads dir.
    TempDir dir;
    std::string path = (dir / "take.wav").string();
    // Both channels hold the same samples, so the file is stereo with identical sides.
    void SetUp() override { write_wav(path, {tone(2.0), tone(2.0)}, 44100); }
};

TEST_F(AnalyzeAudioCalls, ArgumentsReachTheEngineUnchanged) {
    asio::io_context io;
    const LocalTool tool = make_analyze_audio_tool();
    // Kind and tempo are left out on both sides, so the handler's defaults have to agree with
    // those of the engine.
    EXPECT_EQ(call_tool(io, tool, {{"file", path}}), audio::analyze_file(path));
    // The tempo is a JSON integer here and must reach the engine as the floating-point 120.0.
    const json chords = call_tool(io, tool, {{"file", path}, {"kind", "chords"}, {"tempo_bpm", 120}});
    EXPECT_EQ(chords, audio::analyze_file(path, "chords", 120.0));
    EXPECT_EQ(chords["chords"]["tempo_bpm"], 120.0);
    // The expected call carries no tempo, so a tempo sent along with another kind than chords must
    // not alter the result.
    EXPECT_EQ(call_tool(io, tool, {{"file", path}, {"kind", "loudness"}, {"tempo_bpm", 120}}),
              audio::analyze_file(path, "loudness"));
}

TEST_F(AnalyzeAudioCalls, EngineFailuresPassThrough) {
    asio::io_context io;
    const LocalTool tool = make_analyze_audio_tool();
    const std::string missing = (dir / "missing.wav").string();
    try {
        call_tool(io, tool, {{"file", missing}});
        // Reached only if the call returns normally. An exception of another type is not caught
        // below and fails the test as well.
        FAIL();
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "file not found: " + missing);
    }
}

TEST_F(AnalyzeAudioCalls, OverMcpAFailureIsInternalWithTheKindName) {
    FakeLiveProcess live;
    ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_PORT", std::to_string(live.port())}},
                        {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"});
    server.mcp().initialize();
    const std::string missing = (dir / "missing.wav").string();
    json failed = server.mcp().call(1, "analyze_audio", {{"file", missing}});
    EXPECT_TRUE(failed["isError"].get<bool>());
    // In process the same failure is an exception; over MCP it becomes an ordinary result with
    // isError set, and the text gains the code and the name of the exception type.
    EXPECT_EQ(failed["content"][0]["text"], "[INTERNAL] AudioError: file not found: " + missing);

    json ok = server.mcp().call(2, "analyze_audio", {{"file", path}, {"kind", "stereo"}});
    ASSERT_FALSE(ok["isError"].get<bool>()) << ok.dump();
    // The text is parsed before the comparison, so its indentation does not matter.
    EXPECT_EQ(parse_json(ok["content"][0]["text"].get<std::string>()), audio::analyze_file(path, "stereo"));

    json refused = server.mcp().call(3, "analyze_audio", {{"file", path}, {"kind", "fft"}});
    EXPECT_TRUE(refused["isError"].get<bool>());
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The file exists, so the refusal can come only from the kind, which is not in
    // the schema's enum.
    EXPECT_EQ(refused["content"][0]["text"].get<std::string>().rfind("Input validation error: ", 0), 0u);
}

}  // namespace
}  // namespace kestrelune
