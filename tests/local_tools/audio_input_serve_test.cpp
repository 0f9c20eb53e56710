// Audio input through the real binary: floating-point WAV read natively,
// the containers ffmpeg reads, and lists that name other files refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/json.hpp"
#include "support/beat_synth.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class AudioInputServe : public ::testing::Test {
protected:
    void SetUp() override {
        // No Live: the audio tools never talk to it.
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{KESTRELUNE_BINARY, "serve"},
                                                 std::map<std::string, std::string>{{"KESTRELUNE_PORT", "9"}},
                                                 std::vector<std::string>{"KESTRELUNE_SPEC", "KESTRELUNE_HOST"});
        server_->mcp().initialize();
    }

    // The tool's result without its "file" key, or the error text.
    json call(const std::string& tool, json args) {
        const json r = server_->mcp().call(++id_, tool, std::move(args), nullptr, 120.0);
        const std::string text = r["content"][0]["text"].get<std::string>();
        if (r["isError"].get<bool>()) return text;
        json result = parse_json(text);
        result.erase("file");
        return result;
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void ffmpeg(const std::string& in, const std::string& options, const std::string& out) {
        const std::string cmd = "ffmpeg -v error -y -i '" + path(in) + "' " + options + " '" + path(out) + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    int id_ = 0;
};

// A 48 kHz stereo groove whose samples are 16-bit codes, so integer PCM,
// 32- and 64-bit floats all hold exactly the same values; at ffmpeg's own
// rate and layout ffmpeg passes floats through unchanged.
std::vector<std::vector<double>> groove() {
    BeatSynth s(48000, 24.0, 3);
    Groove g;
    g.bpm = 124.0;
    render_groove(s, steady_beats(124.0, 0.3, 48), g);
    std::vector<double> left = s.samples(), right(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = std::nearbyint(std::clamp(left[i], -1.0, 32767.0 / 32768.0) * 32768.0) / 32768.0;
        right[i] = std::nearbyint(0.5 * left[i] * 32768.0) / 32768.0;
    }
    return {left, right};
}

TEST_F(AudioInputServe, FloatWavGivesTheResultsOfItsSamplesAsIntegerPcmOrThroughFfmpeg) {
    const auto samples = groove();
    write_wav(path("int16.wav"), samples, 48000, 16);
    write_float_wav(path("float32.wav"), samples, 48000, 32);
    write_float_wav(path("float64.wav"), samples, 48000, 64);
    // The same float file by another name goes to ffmpeg.
    fs::copy_file(path("float32.wav"), path("float32.wave"));

    const json overview = call("analyze_audio", {{"file", path("int16.wav")}});
    ASSERT_TRUE(overview.is_object()) << overview;
    const json chords = call("analyze_audio", {{"file", path("int16.wav")}, {"kind", "chords"}});
    const json grid = call("analyze_beatgrid", {{"file", path("int16.wav")}});
    ASSERT_TRUE(grid.is_object()) << grid;
    EXPECT_NEAR(grid["bpm"].get<double>(), 124.0, 0.05);
    for (const char* file : {"float32.wav", "float64.wav", "float32.wave"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(call("analyze_audio", {{"file", path(file)}}), overview);
        EXPECT_EQ(call("analyze_audio", {{"file", path(file)}, {"kind", "chords"}}), chords);
        EXPECT_EQ(call("analyze_beatgrid", {{"file", path(file)}}), grid);
    }
}

TEST_F(AudioInputServe, FloatSamplesAboveFullScaleAreNeitherScaledNorClipped) {
    auto samples = groove();
    for (auto& c : samples)
        for (double& v : c) v *= 3.0;  // peaks near 3, i.e. about +9.5 dBFS
    write_float_wav(path("hot.wav"), samples, 48000, 32);
    fs::copy_file(path("hot.wav"), path("hot.wave"));
    const json ours = call("analyze_audio", {{"file", path("hot.wav")}, {"kind", "loudness"}});
    ASSERT_TRUE(ours.is_object()) << ours;
    EXPECT_GT(ours["levels"]["sample_peak_dbfs"].get<double>(), 6.0);
    EXPECT_EQ(call("analyze_audio", {{"file", path("hot.wave")}, {"kind", "loudness"}}), ours);
}

TEST_F(AudioInputServe, ContainersThatFfmpegReadsAreAnalysed) {
    BeatSynth s(44100, 3.0, 5);
    s.tone(0.0, 3.0, 220.0, 0.3);
    write_wav(path("src.wav"), {s.samples(), s.samples()}, 44100, 16);
    fs::copy_file(path("src.wav"), path("src.wave"));
    const json expect = call("analyze_audio", {{"file", path("src.wave")}, {"kind", "loudness"}});
    ASSERT_TRUE(expect.is_object()) << expect;
    for (const auto& [file, options] : std::vector<std::pair<std::string, std::string>>{
             {"a.nut", "-c:a pcm_s16le"}, {"a.w64", ""}, {"a.caf", ""}, {"a.mka", "-c:a flac"}}) {
        ffmpeg("src.wav", options, file);
        EXPECT_EQ(call("analyze_audio", {{"file", path(file)}, {"kind", "loudness"}}), expect) << file;
    }
    ffmpeg("src.wav", "-ar 8000 -ac 1 -c:a libgsm", "a.gsm");
    const json gsm = call("analyze_audio", {{"file", path("a.gsm")}, {"kind", "loudness"}});
    ASSERT_TRUE(gsm.is_object()) << gsm;
    EXPECT_EQ(gsm["sample_rate"], 48000);
}

TEST_F(AudioInputServe, APlaylistNamingAnotherFileIsRefused) {
    BeatSynth s(44100, 3.0, 5);
    s.tone(0.0, 3.0, 220.0, 0.3);
    write_wav(path("src.wav"), {s.samples(), s.samples()}, 44100, 16);
    ffmpeg("src.wav", "", "inner.flac");
    std::ofstream(path("list.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\ninner.flac\n#EXT-X-ENDLIST\n";
    for (const char* tool : {"analyze_audio", "analyze_beatgrid"}) {
        const json r = call(tool, {{"file", path("list.m3u8")}});
        ASSERT_TRUE(r.is_string()) << r;
        EXPECT_EQ(r.get<std::string>().rfind("[INTERNAL] AudioError: ffmpeg failed: ", 0), 0u) << r;
    }
    EXPECT_TRUE(call("analyze_audio", {{"file", path("inner.flac")}}).is_object());
}

}  // namespace
}  // namespace kestrelune
