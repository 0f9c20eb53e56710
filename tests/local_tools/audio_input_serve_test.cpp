// Audio input through the real binary: floating-point WAV read natively,
// the containers ffmpeg reads, formats that are no audio container refused
// with their reason, outside programs given checked files only, special
// files, samples that are no finite number, and loudness at low rates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "audio/analyze.hpp"
#include "common/json.hpp"
#include "support/beat_synth.hpp"
#include "support/fake_live.hpp"
#include "support/ffmpeg_parts.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class AudioInputServe : public ::testing::Test {
protected:
    void SetUp() override { start({{"KESTRELUNE_PORT", "9"}}); }  // no Live: the audio tools never talk to it

    void start(std::map<std::string, std::string> env) {
        server_.reset();
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{KESTRELUNE_BINARY, "serve"}, env,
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

// Containers that ffmpeg reads are analysed: a lossless one gives what the
// same samples give by another name; lossy sound is read, not equal. The
// video containers carry the sound of camera and screen recordings.
struct ServedContainer {
    const char* name;
    const char* file;
    const char* options;  // ffmpeg output options
    bool lossless;
    std::vector<FfmpegPart> needs = {};
};

void PrintTo(const ServedContainer& c, std::ostream* os) { *os << c.file; }

class ContainerServe : public AudioInputServe, public ::testing::WithParamInterface<ServedContainer> {};

TEST_P(ContainerServe, ContainersThatFfmpegReadsAreAnalysed) {
    const ServedContainer& c = GetParam();
    if (auto why = ffmpeg_lacks(c.needs)) GTEST_SKIP() << *why;
    BeatSynth s(44100, 3.0, 5);
    s.tone(0.0, 3.0, 220.0, 0.3);
    write_wav(path("src.wav"), {s.samples(), s.samples()}, 44100, 16);
    ffmpeg("src.wav", c.options, c.file);
    const json result = call("analyze_audio", {{"file", path(c.file)}, {"kind", "loudness"}});
    if (!c.lossless) {
        ASSERT_TRUE(result.is_object()) << result;
        EXPECT_EQ(result["sample_rate"], 48000);
        return;
    }
    fs::copy_file(path("src.wav"), path("src.wave"));
    const json expect = call("analyze_audio", {{"file", path("src.wave")}, {"kind", "loudness"}});
    ASSERT_TRUE(expect.is_object()) << expect;
    EXPECT_EQ(result, expect);
}

INSTANTIATE_TEST_SUITE_P(
    AudioInputServe, ContainerServe,
    ::testing::Values(ServedContainer{"nut", "a.nut", "-c:a pcm_s16le", true},
                      ServedContainer{"w64", "a.w64", "", true},
                      ServedContainer{"caf", "a.caf", "", true},
                      ServedContainer{"mka", "a.mka", "-c:a flac", true},
                      ServedContainer{"avi", "a.avi", "-c:a pcm_s16le", true},
                      ServedContainer{"gsm", "a.gsm", "-ar 8000 -ac 1 -c:a libgsm", false, {ffmpeg_encoder("libgsm")}},
                      ServedContainer{"ts", "a.ts", "-c:a mp2", false},
                      ServedContainer{"mpg", "a.mpg", "-c:a mp2", false},
                      ServedContainer{"flv", "a.flv", "-c:a libmp3lame", false, {ffmpeg_encoder("libmp3lame")}}),
    [](const auto& info) { return std::string(info.param.name); });

const char* const PLAYLIST = "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\ninner.flac\n#EXT-X-ENDLIST\n";

// Only single-file audio containers are read; anything else is refused with
// the format found, the reason and the path as given, never with ffmpeg's
// dump of its list, an address or a name of ours.
TEST_F(AudioInputServe, FormatsThatAreNoAudioContainerAreRefusedWithTheirReason) {
    BeatSynth s(44100, 3.0, 5);
    s.tone(0.0, 3.0, 220.0, 0.3);
    write_wav(path("src.wav"), {s.samples(), s.samples()}, 44100, 16);
    ffmpeg("src.wav", "", "inner.flac");
    const std::string lists = "playlists and lists that open other files are not read";
    const struct {
        const char* file;
        std::string text;
        std::string found;
    } cases[] = {
        {"song.mp3", PLAYLIST, "'hls' — " + lists},
        {"list.ffconcat", "ffconcat version 1.0\nfile inner.flac\n", "'concat' — " + lists},
        // 35 bytes that ffmpeg would turn into three hours of sound.
        {"tone.sbg", "-SE\na: 200+10/20\nNOW a\n+03:00:00 a\n", "'sbg' — scripts that synthesize sound are not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream(path(c.file)) << c.text;
        EXPECT_EQ(call("analyze_audio", {{"file", path(c.file)}}),
                  "[INTERNAL] AudioError: cannot read " + path(c.file) + ": ffmpeg finds the format " + c.found);
    }
    EXPECT_EQ(call("analyze_beatgrid", {{"file", path("tone.sbg")}}),
              "[INTERNAL] AudioError: cannot read " + path("tone.sbg") + ": ffmpeg finds the format " + cases[2].found);
    EXPECT_TRUE(call("analyze_audio", {{"file", path("inner.flac")}}).is_object());
}

// Whatever ffmpeg would print for its lists of formats and devices (here
// the layout of ffmpeg 7 and 8, with a third flag column and a "---"
// line), it is never asked for them: the formats it may read are a fixed
// list.
TEST_F(AudioInputServe, NoListOfFormatsIsAskedOfFfmpeg) {
    const std::string calls = path("calls");
    write_script(dir_.path() / "bin", "ffmpeg",
                 "echo \"$*\" >> '" + calls + "'\n"
                 "case \"$*\" in *-demuxers*|*-devices*)\n"
                 "  printf 'File formats:\\n D.. = Demuxing supported\\n .E. = Muxing supported\\n ..d = Is a device\\n"
                 " ---\\n D d lavfi           Libavfilter virtual input device\\n D   flac            raw FLAC\\n'\n"
                 "  exit 0;;\nesac\n"
                 "for a in \"$@\"; do case \"$a\" in file:*) cat \"${a#file:}\";; esac; done\n");
    start({{"KESTRELUNE_PORT", "9"}, {"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")}});
    write_bytes(path("take.flac"), f32_bytes(0.5f) + f32_bytes(-0.5f) + f32_bytes(0.25f) + f32_bytes(-0.25f));
    for (int i = 0; i < 2; ++i) {
        const json r = call("analyze_audio", {{"file", path("take.flac")}, {"kind", "loudness"}});
        ASSERT_TRUE(r.is_object()) << r;
        EXPECT_EQ(r["levels"]["sample_peak_dbfs"], -6.02);
    }
    std::ifstream in(calls);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind(std::string("-v error -protocol_whitelist file -format_whitelist ") + audio::FFMPEG_FORMATS +
                                 " -i file:",
                             0),
                  0u)
            << line;
}

// What exists but is no regular file fails at once, whatever its name.
TEST_F(AudioInputServe, PipesFailAtOnce) {
    for (const char* name : {"pipe.wav", "pipe.flac"}) {
        ASSERT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
        for (const char* tool : {"analyze_audio", "analyze_beatgrid"})
            EXPECT_EQ(call(tool, {{"file", path(name)}}), "[INTERNAL] AudioError: file not found: " + path(name));
    }
}

// A file that holds samples which are no finite number is refused, saying
// how many there are and where the first one is, read by us or by ffmpeg.
TEST_F(AudioInputServe, SamplesThatAreNoFiniteNumberAreRefused) {
    BeatSynth s(48000, 2.0, 5);
    s.tone(0.0, 2.0, 220.0, 0.5);
    std::vector<double> left = s.samples(), right = left;
    right[24000] = std::numeric_limits<double>::quiet_NaN();
    left[30000] = left[40000] = std::numeric_limits<double>::infinity();
    write_float_wav(path("nan.wav"), {left, right}, 48000, 32);
    ffmpeg("nan.wav", "-c:a pcm_f32le", "nan.caf");
    const std::string where = " holds 3 samples that are not a finite number (NaN, infinity, or beyond ±3.4e38), the first at 0.500 s, "
                              "frame 24000, channel 2 of 2 — such a file cannot be measured";
    for (const char* tool : {"analyze_audio", "analyze_beatgrid"})
        EXPECT_EQ(call(tool, {{"file", path("nan.wav")}}), "[INTERNAL] AudioError: " + path("nan.wav") + where);
    EXPECT_EQ(call("analyze_audio", {{"file", path("nan.caf")}}), "[INTERNAL] AudioError: " + path("nan.caf") + where);
}

// Where the K-weighting is not defined (its shelf above the Nyquist
// frequency), the loudness is unavailable with a note, and no verdict
// claims anything about it. No result holds NaN or Infinity.
TEST_F(AudioInputServe, LoudnessAtARateTooLowForKWeightingIsUnavailable) {
    BeatSynth s(1000, 3.0, 5);
    s.tone(0.0, 3.0, 220.0, 0.9);
    write_wav(path("low.wav"), {s.samples()}, 1000, 16);
    const json r = server_->mcp().call(++id_, "analyze_audio", {{"file", path("low.wav")}}, nullptr, 60.0);
    const std::string text = r["content"][0]["text"];
    ASSERT_FALSE(r["isError"].get<bool>()) << text;
    EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
    EXPECT_EQ(text.find("Infinity"), std::string::npos) << text;
    const json report = parse_json(text);
    EXPECT_EQ(report["loudness"],
              (json{{"integrated_lufs_approx", nullptr},
                    {"note", "sample rate 1000 Hz is too low for K-weighting (its shelf filter needs at least 3364 Hz)"}}));
    for (const json& line : report["verdicts"]) EXPECT_EQ(line.get<std::string>().find("Loudness"), std::string::npos);
}

// Outside programs (the transcriber, the beat tracker) open the path
// themselves: a file that the decoder's checks refuse starts neither, and
// nothing is sent to Live.
TEST_F(AudioInputServe, OutsideProgramsAreGivenCheckedFilesOnly) {
    FakeLive live;
    const std::string started = path("started");
    write_script(dir_.path() / "bin", "uvx", "echo uvx >> '" + started + "'\nexit 1\n");
    const auto tracker = write_script(dir_.path(), "tracker", "echo tracker >> '" + started + "'\necho '[[], []]'\n");
    start({{"KESTRELUNE_PORT", std::to_string(live.port())},
           {"KESTRELUNE_BEAT_REFERENCE", tracker.string()},
           {"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")}});
    BeatSynth s(44100, 3.0, 5);
    s.tone(0.0, 3.0, 220.0, 0.3);
    write_wav(path("src.wav"), {s.samples()}, 44100, 16);
    ffmpeg("src.wav", "", "inner.flac");
    std::ofstream(path("song.mp3")) << PLAYLIST;
    live.with_session([&](json& session) { session["tracks"][2]["clip_slots"][0]["file_path"] = path("song.mp3"); });
    live.clear_arrivals();

    const std::string refusal = "[UNSUPPORTED] cannot read " + path("song.mp3") +
                                ": ffmpeg finds the format 'hls' — playlists and lists that open other files are not read";
    for (const json& args : {json{{"bpm", 120}}, json{{"use_measured_grid", false}}, json::object()}) {
        json a = args;
        a.update({{"file", path("song.mp3")}, {"track", 1}, {"scene", 0}});
        EXPECT_EQ(call("transcribe_audio_to_clip", a), refusal) << args;
    }
    EXPECT_EQ(call("check_warp_grid", {{"file", path("song.mp3")}}), refusal);
    EXPECT_EQ(call("check_warp_grid", {{"track", 2}, {"scene", 0}}), refusal);  // the path Live reports
    EXPECT_FALSE(fs::exists(started));
    std::vector<std::string> sent;
    for (const auto& a : live.arrivals()) sent.push_back(a.cmd);
    EXPECT_EQ(sent, std::vector<std::string>{"get_warp_markers"});

    // The same calls on a file that passes do start them.
    EXPECT_TRUE(call("transcribe_audio_to_clip", {{"file", path("src.wav")}, {"track", 1}, {"scene", 0}, {"bpm", 120}})
                    .is_string());
    EXPECT_TRUE(call("check_warp_grid", {{"file", path("inner.flac")}}).is_string());
    EXPECT_EQ(read_file(started), "uvx\ntracker\n");
}

// A WAV container opens no other file: the transcriber and the beat tracker
// start on every well-formed one, whatever its samples (these are written
// by ffmpeg); a ".wav" that is no WAV container is refused as unsupported,
// naming the path, and starts neither.
class OutsideProgramsServe : public AudioInputServe {
protected:
    void SetUp() override {
        write_script(dir_.path() / "bin", "uvx", "echo uvx >> '" + started() + "'\nexit 1\n");
        const auto tracker = write_script(dir_.path(), "tracker", "echo tracker >> '" + started() + "'\necho '[[], []]'\n");
        start({{"KESTRELUNE_PORT", "9"},
               {"KESTRELUNE_BEAT_REFERENCE", tracker.string()},
               {"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")}});
    }
    std::string started() const { return path("started"); }
};

class WavContainerServe : public OutsideProgramsServe, public ::testing::WithParamInterface<FfmpegOutput> {};

TEST_P(WavContainerServe, OutsideProgramsStartOnEveryWavContainer) {
    const FfmpegOutput& c = GetParam();
    if (auto why = ffmpeg_lacks(c.needs)) GTEST_SKIP() << *why;
    BeatSynth s(22050, 0.3, 5);
    s.tone(0.0, 0.3, 220.0, 0.3);
    write_wav(path("src.wav"), {s.samples(), s.samples()}, 22050, 16);
    ffmpeg("src.wav", c.options, c.file);
    EXPECT_EQ(call("transcribe_audio_to_clip", {{"file", path(c.file)}, {"track", 1}, {"scene", 0}, {"bpm", 120}}),
              "[UNSUPPORTED] MuScriptor failed (exit 1): ");
    call("check_warp_grid", {{"file", path(c.file)}});
    EXPECT_EQ(read_file(started()), "uvx\ntracker\n");
}

INSTANTIATE_TEST_SUITE_P(
    AudioInputServe, WavContainerServe,
    ::testing::Values(FfmpegOutput{"u8", "u8.wav", "-c:a pcm_u8"}, FfmpegOutput{"mulaw", "mulaw.wav", "-c:a pcm_mulaw"},
                      FfmpegOutput{"alaw", "alaw.wav", "-c:a pcm_alaw"}, FfmpegOutput{"ima", "ima.wav", "-c:a adpcm_ima_wav"},
                      FfmpegOutput{"mp3", "mp3.wav", "-c:a libmp3lame", {ffmpeg_encoder("libmp3lame")}},
                      FfmpegOutput{"rf64", "rf64.wav", "-rf64 always -c:a pcm_s24le"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutsideProgramsServe, AWavThatIsNoWavContainerStartsNeither) {
    std::ofstream(path("take.wav")) << PLAYLIST;
    const std::string refusal = "[UNSUPPORTED] cannot read " + path("take.wav") + ": not a RIFF/WAVE or RF64 file";
    EXPECT_EQ(call("transcribe_audio_to_clip", {{"file", path("take.wav")}, {"track", 1}, {"scene", 0}, {"bpm", 120}}),
              refusal);
    EXPECT_EQ(call("check_warp_grid", {{"file", path("take.wav")}}), refusal);
    EXPECT_FALSE(fs::exists(started()));
}

}  // namespace
}  // namespace kestrelune
