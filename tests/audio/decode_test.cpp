#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "audio/analyze.hpp"
#include "audio/audio_test_util.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune::audio {
namespace {

using namespace kestrelune::testing;
namespace fs = std::filesystem;

std::string pcm16(std::initializer_list<int> codes) {
    std::string s;
    for (int c : codes) s += le16_bytes(static_cast<std::uint16_t>(c));
    return s;
}

std::string extensible_fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                           std::uint16_t subformat) {
    std::string guid = le16_bytes(subformat) +
                       std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return fmt_body(0xFFFE, channels, rate, bits) + le16_bytes(22) + le16_bytes(bits) +
           le32_bytes(3) + guid;
}

struct WavCase {
    const char* name;
    std::string bytes;
    int rate;
    std::vector<std::vector<double>> expect;
    bool wide = false;  // kept as 64-bit samples: the values are not exact as floats
};

class WavDecode : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavDecode, GivesScaledChannels) {
    TempDir dir;
    const std::string path = tmp_path(dir, "case.wav");
    write_bytes(path, GetParam().bytes);
    DecodedAudio a = decode(path);
    EXPECT_EQ(a.sample_rate, GetParam().rate);
    EXPECT_FALSE(a.note.has_value());
    EXPECT_EQ(stored_wide(a), GetParam().wide);
    const auto channels = widened(a);
    ASSERT_EQ(channels.size(), GetParam().expect.size());
    for (std::size_t c = 0; c < channels.size(); ++c) EXPECT_EQ(channels[c], GetParam().expect[c]) << c;
}

const std::string LIST_ODD = wav_chunk("LIST", "abc");  // 3 bytes + pad byte

INSTANTIATE_TEST_SUITE_P(
    Bytes, WavDecode,
    ::testing::Values(
        WavCase{"pcm16_extremes",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 44100, 16)) +
                          wav_chunk("data", pcm16({0x8000, 0x7FFF, 0, 1}))),
                44100,
                {{-1.0, 32767.0 / 32768.0, 0.0, 1.0 / 32768.0}}},
        WavCase{"pcm24_sign_extension",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 48000, 24)) +
                          wav_chunk("data", std::string("\x00\x00\x80\xFF\xFF\x7F\xFF\xFF\xFF", 9))),
                48000,
                {{-1.0, 8388607.0 / 8388608.0, -1.0 / 8388608.0}}},
        WavCase{"pcm20_in_three_bytes",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 48000, 20)) +
                          wav_chunk("data", std::string("\x00\x00\x80\x00\x00\x40", 6))),
                48000,
                {{-1.0, 0.5}}},
        WavCase{"pcm32_most_negative",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 96000, 32)) +
                          wav_chunk("data", std::string("\x00\x00\x00\x80\x00\x00\x00\x40", 8))),
                96000,
                {{-1.0, 0.5}},
                true},
        WavCase{"pcm32_beyond_float_precision",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 44100, 32)) +
                          wav_chunk("data", std::string("\xFF\xFF\xFF\x7F\x01\x00\x00\x00", 8))),
                44100,
                {{2147483647.0 / 2147483648.0, 1.0 / 2147483648.0}},
                true},
        // Floating-point samples are taken as stored: neither scaled nor
        // clipped, the file's own channels and rate.
        WavCase{"float32_as_stored",
                riff_wave(wav_chunk("fmt ", fmt_body(3, 1, 44100, 32)) +
                          wav_chunk("data", f32_bytes(1.5f) + f32_bytes(-2.0f) + f32_bytes(0.1f) +
                                                f32_bytes(1e-40f) + f32_bytes(-1.0f))),
                44100,
                {{1.5, -2.0, double(0.1f), double(1e-40f), -1.0}}},
        WavCase{"float64_as_stored",
                riff_wave(wav_chunk("fmt ", fmt_body(3, 2, 96000, 64)) +
                          wav_chunk("data", f64_bytes(0.1) + f64_bytes(-3.5) + f64_bytes(1e-300) + f64_bytes(4.0))),
                96000,
                {{0.1, 1e-300}, {-3.5, 4.0}},
                true},
        WavCase{"extensible_float32",
                riff_wave(wav_chunk("fmt ", extensible_fmt(2, 22050, 32, 3)) + wav_chunk("fact", le32_bytes(1)) +
                          wav_chunk("data", f32_bytes(0.25f) + f32_bytes(-1.25f))),
                22050,
                {{0.25}, {-1.25}}},
        WavCase{"stereo_split",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 22050, 16)) +
                          wav_chunk("data", pcm16({0x4000, 0xC000, 0x2000, 0xE000}))),
                22050,
                {{0.5, 0.25}, {-0.5, -0.25}}},
        WavCase{"odd_chunk_before_fmt_and_data",
                riff_wave(LIST_ODD + wav_chunk("fmt ", fmt_body(1, 1, 8000, 16)) + LIST_ODD +
                          wav_chunk("data", pcm16({0x4000}))),
                8000,
                {{0.5}}},
        WavCase{"extensible_pcm",
                riff_wave(wav_chunk("fmt ", extensible_fmt(2, 48000, 24, 1)) +
                          wav_chunk("data", std::string("\x00\x00\x40\x00\x00\xC0", 6))),
                48000,
                {{0.5}, {-0.5}}},
        // The last frame is cut inside its second sample: it is dropped so
        // both channels keep the same length.
        WavCase{"truncated_data_drops_partial_frame",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 8000, 16)) + "data" + le32_bytes(100) +
                          pcm16({0x4000, 0xC000, 0x2000}) + "\x01"),
                8000,
                {{0.5}, {-0.5}}},
        WavCase{"empty_data_chunk",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 44100, 16)) + wav_chunk("data", "")),
                44100,
                {{}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavDecode, SixChannelsKeepTheirOrder) {
    TempDir dir;
    std::vector<std::vector<double>> ch(6);
    for (int c = 0; c < 6; ++c) ch[c] = {c / 8.0, -c / 8.0, 0.0};
    write_wav(tmp_path(dir, "six.WAV"), ch, 48000, 24);
    const auto channels = widened(decode(tmp_path(dir, "six.WAV")));  // upper-case suffix: our reader
    ASSERT_EQ(channels.size(), 6u);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(channels[c], ch[c]);
}

struct Refusal {
    const char* name;
    std::string bytes;
    bool audio_error;  // else the container reader's own error
    const char* message;
};

class WavRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WavRefusal, IsRefusedWithTheRightKind) {
    TempDir dir;
    const std::string path = tmp_path(dir, "bad.wav");
    write_bytes(path, GetParam().bytes);
    try {
        decode(path);
        FAIL() << "decoded";
    } catch (const AudioError& e) {
        EXPECT_TRUE(GetParam().audio_error) << e.what();
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    } catch (const WavFormatError& e) {
        EXPECT_FALSE(GetParam().audio_error) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, WavRefusal,
    ::testing::Values(
        Refusal{"eight_bit",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 8000, 8)) + wav_chunk("data", "\x80\x80")),
                true, "unsupported WAV sample width: 8 bit"},
        Refusal{"sixty_four_bit",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 8000, 64)) + wav_chunk("data", std::string(8, '\0'))),
                true, "unsupported WAV sample width: 64 bit"},
        Refusal{"rate_zero",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 0, 16)) + wav_chunk("data", pcm16({1}))),
                true, "unsupported sample rate: 0 Hz (need at least 1000 Hz)"},
        Refusal{"rate_below_minimum",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 999, 16)) + wav_chunk("data", pcm16({1}))),
                true, "unsupported sample rate: 999 Hz (need at least 1000 Hz)"},
        Refusal{"adpcm_tag",
                riff_wave(wav_chunk("fmt ", fmt_body(2, 1, 48000, 4)) + wav_chunk("data", std::string(4, '\0'))),
                false, "format tag 2"},
        Refusal{"extensible_adpcm",
                riff_wave(wav_chunk("fmt ", extensible_fmt(1, 48000, 16, 2)) + wav_chunk("data", std::string(4, '\0'))),
                false, "subformat"},
        Refusal{"float_sixteen_bit",
                riff_wave(wav_chunk("fmt ", fmt_body(3, 1, 48000, 16)) + wav_chunk("data", std::string(4, '\0'))),
                true, "unsupported WAV floating-point sample width: 16 bit"},
        Refusal{"extensible_float_24_bit",
                riff_wave(wav_chunk("fmt ", extensible_fmt(1, 48000, 24, 3)) + wav_chunk("data", std::string(6, '\0'))),
                true, "unsupported WAV floating-point sample width: 24 bit"},
        Refusal{"data_before_fmt",
                riff_wave(wav_chunk("data", pcm16({1})) + wav_chunk("fmt ", fmt_body(1, 1, 8000, 16))),
                false, "before the format chunk"},
        Refusal{"no_data", riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 8000, 16))), false, "no data chunk"},
        Refusal{"zero_channels",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 0, 8000, 16)) + wav_chunk("data", "")),
                false, "zero channels"},
        Refusal{"not_riff", std::string("RIFX\0\0\0\0WAVE", 12), false, "not a RIFF/WAVE file"},
        Refusal{"header_cut_short", std::string("RIFF\0\0", 6), false, "cut short"},
        Refusal{"fmt_cut_short", riff_wave("fmt " + le32_bytes(16) + "\x01\x00"), false, "cut short"},
        // A format chunk declaring far more than the file holds is refused
        // before anything of that size is allocated.
        Refusal{"fmt_size_beyond_file", riff_wave("fmt " + le32_bytes(0xFFFFFFF0u) + fmt_body(1, 1, 8000, 16)),
                false, "cut short (format chunk)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeFront, NotARegularFileIsFileNotFound) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub.wav");
    fs::create_symlink(dir.path() / "gone.wav", dir.path() / "dangling.wav");
    for (std::string path : {tmp_path(dir, "sub.wav"), tmp_path(dir, "missing.flac"), tmp_path(dir, "dangling.wav"),
                             std::string(), tmp_path(dir, "missing.wav/inner.wav")}) {
        try {
            decode(path);
            FAIL() << path;
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()), "file not found: " + path);
        }
    }
}

TEST(DecodeFront, SuffixRules) {
    EXPECT_EQ(file_suffix("/a/b/Song.WAV"), ".WAV");
    EXPECT_EQ(file_suffix("/a/b/.wav"), "");
    EXPECT_EQ(file_suffix("/a/b.c/name"), "");
    EXPECT_EQ(file_suffix("name."), "");
    EXPECT_EQ(file_suffix("x.tar.flac"), ".flac");
}

// --- ffmpeg --------------------------------------------------------------

class FfmpegDecode : public ::testing::Test {
protected:
    TempDir dir;
    // Makes `name` from a WAV of `channels` through the real ffmpeg.
    std::string encode(const std::string& name, const std::vector<std::vector<double>>& channels,
                       int rate) {
        const std::string wav = tmp_path(dir, name + ".src.wav");
        write_wav(wav, channels, rate, 16);
        const std::string out = tmp_path(dir, name);
        std::string cmd = "ffmpeg -v error -y -i '" + wav + "' '" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
};

TEST_F(FfmpegDecode, FlacComesBackAsStereoAt48k) {
    auto left = sine(440.0, 0.5, 1.0, 48000);
    auto right = sine(660.0, 0.25, 1.0, 48000);
    DecodedAudio a = decode(encode("tone.flac", {left, right}, 48000));
    EXPECT_EQ(a.sample_rate, 48000);
    const auto channels = widened(a);
    ASSERT_EQ(channels.size(), 2u);
    ASSERT_EQ(channels[0].size(), left.size());
    ASSERT_EQ(channels[1].size(), right.size());
    for (std::size_t i = 0; i < left.size(); i += 97) {
        EXPECT_NEAR(channels[0][i], left[i], 1.0 / 32768.0);
        EXPECT_NEAR(channels[1][i], right[i], 1.0 / 32768.0);
    }
}

TEST_F(FfmpegDecode, MonoMp3GivesTwoEqualChannels) {
    auto mono = sine(1000.0, 0.5, 1.0, 44100);
    const auto channels = widened(decode(encode("mono.mp3", {mono}, 44100)));
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0], channels[1]);
    // Resampled to 48 kHz, with the encoder's padding around it.
    EXPECT_GT(channels[0].size(), 47000u);
    double peak = 0;
    for (double v : channels[0]) peak = std::max(peak, std::abs(v));
    // ffmpeg spreads the one channel over both (at its own mix level).
    EXPECT_GT(peak, 0.3);
    EXPECT_LT(peak, 0.55);
}

// Containers that ffmpeg reads, written by ffmpeg here. A lossless one gives
// exactly the samples ffmpeg gives for the WAV it was made from, followed by
// silence where the container pads its last unit (MXF).
TEST_F(FfmpegDecode, ReadsEveryAudioContainer) {
    struct Case {
        const char* file;
        const char* options;  // ffmpeg output options
        int rate, channels;
        bool lossless;
    } cases[] = {
        {"a.w64", "", 44100, 2, true},
        {"a.caf", "", 44100, 2, true},
        {"a.nut", "-c:a pcm_s16le", 44100, 2, true},
        {"a.mka", "-c:a flac", 44100, 2, true},
        {"a.au", "", 22050, 1, true},
        {"a.mxf", "-c:a pcm_s16le -f mxf_opatom", 48000, 1, true},
        {"a.gsm", "-c:a libgsm", 8000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string wav = tmp_path(dir, std::string(c.file) + ".src.wav");
        write_wav(wav, std::vector<std::vector<double>>(c.channels, sine(440.0, 0.5, 0.5, c.rate)), c.rate, 16);
        const std::string out = tmp_path(dir, c.file);
        const std::string cmd = "ffmpeg -v error -y -i '" + wav + "' " + c.options + " '" + out + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const DecodedAudio a = decode(out);
        EXPECT_EQ(a.sample_rate, 48000);
        const auto channels = widened(a);
        ASSERT_EQ(channels.size(), 2u);
        if (c.lossless) {
            const auto expect = widened(decode_ffmpeg(wav));
            for (int ch = 0; ch < 2; ++ch) {
                ASSERT_GE(channels[ch].size(), expect[ch].size());
                EXPECT_TRUE(std::equal(expect[ch].begin(), expect[ch].end(), channels[ch].begin())) << ch;
                EXPECT_TRUE(std::all_of(channels[ch].begin() + std::ptrdiff_t(expect[ch].size()), channels[ch].end(),
                                        [](double v) { return v == 0.0; }));
            }
        } else {
            EXPECT_NEAR(double(channels[0].size()), 24000.0, 1000.0);
        }
    }
}

// Lists that name other files are refused; the file they name is readable.
TEST_F(FfmpegDecode, PlaylistsAndListsAreNotFollowed) {
    encode("inner.flac", {sine(440.0, 0.5, 0.5, 48000)}, 48000);
    ASSERT_NO_THROW(decode(tmp_path(dir, "inner.flac")));
    const struct {
        const char* file;
        const char* text;
    } lists[] = {
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ninner.flac\n#EXT-X-ENDLIST\n"},
        {"list.ffconcat", "ffconcat version 1.0\nfile inner.flac\n"},
        {"list.txt", "ffconcat version 1.0\nfile inner.flac\n"},
    };
    for (const auto& l : lists) {
        const std::string path = tmp_path(dir, l.file);
        std::ofstream(path) << l.text;
        try {
            decode(path);
            ADD_FAILURE() << l.file << " decoded";
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("ffmpeg failed: ", 0), 0u) << e.what();
        }
    }
}

// The format whitelist is everything this ffmpeg reads, less its devices and
// the demuxers that open other files; it is asked for once per executable.
TEST_F(FfmpegDecode, WhitelistIsEveryDemuxerButDevicesAndReferenceFollowers) {
    fs::create_directory(dir.path() / "bin");
    const std::string demuxers =
        "File formats:\\n D. = Demuxing supported\\n .E = Muxing supported\\n --\\n"
        " D  aac             raw ADTS AAC\\n D  concat          Virtual concatenation script\\n"
        " DE alsa            ALSA audio input\\n D  dash            Dynamic Adaptive Streaming over HTTP\\n"
        " D  hls             Apple HTTP Live Streaming\\n D  image2          image2 sequence\\n"
        " D  imf             IMF (Interoperable Master Format)\\n D  matroska,webm   Matroska / WebM\\n"
        " D  mlv             Magic Lantern Video (MLV)\\n D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV\\n"
        " D  nut             NUT\\n D  sdp             SDP\\n D  video4linux2,v4l2 Video4Linux2 device grab\\n"
        " D  vobsub          VobSub subtitle format\\n D  wav             WAV / WAVE (Waveform Audio)\\n";
    const std::string devices =
        "Devices:\\n D. = Demuxing supported\\n .E = Muxing supported\\n --\\n"
        " DE alsa            ALSA audio output\\n D  v4l2            Video4Linux2 device grab\\n";
    write_script(dir.path() / "bin", "ffmpeg",
                 "echo \"$@\" >> \"" + tmp_path(dir, "calls") + "\"\n"
                 "case \"$2\" in -demuxers) printf '" + demuxers + "'; exit 0;; -devices) printf '" + devices +
                     "'; exit 0;; esac\n"
                     "printf '\\000\\000\\200\\077\\000\\000\\000\\277'\n");
    PathPrepend path(dir.path() / "bin");
    write_bytes(tmp_path(dir, "a.ogg"), "x");
    decode(tmp_path(dir, "a.ogg"));
    decode(tmp_path(dir, "a.ogg"));
    std::ifstream in(tmp_path(dir, "calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.begin() + 2),
              (std::set<std::string>{"-hide_banner -devices", "-hide_banner -demuxers"}));
    for (int i : {2, 3})
        EXPECT_EQ(calls[i].substr(0, calls[i].find(" -i ")),
                  "-v error -protocol_whitelist file -format_whitelist "
                  "aac,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,nut,wav");
}

TEST_F(FfmpegDecode, PathIsPassedAsAnAbsoluteLocalFile) {
    // A relative name that looks like an option or a protocol.
    fs::create_directory(dir.path() / "bin");
    write_script(dir.path() / "bin", "ffmpeg",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + tmp_path(dir, "args") +
                     "\"\nprintf '\\000\\000\\200\\077\\000\\000\\000\\277'\n");
    PathPrepend path(dir.path() / "bin");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    struct Restore {
        fs::path p;
        ~Restore() { fs::current_path(p); }
    } restore{old_cwd};
    for (std::string name : {"-i.mp3", "concat:a.mp3", "http:x.flac"}) {
        write_bytes(tmp_path(dir, name), "x");
        EXPECT_EQ(widened(decode(name)), (std::vector<std::vector<double>>{{1.0}, {-0.5}}));
        std::ifstream in(tmp_path(dir, "args"));
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        auto i = std::find(args.begin(), args.end(), "-i");
        ASSERT_NE(i, args.end());
        EXPECT_EQ(*(i + 1), "file:" + (fs::current_path() / name).string());
        EXPECT_EQ(std::vector<std::string>(args.end() - 9, args.end()),
                  (std::vector<std::string>{"-f", "f32le", "-acodec", "pcm_f32le", "-ac", "2", "-ar",
                                            "48000", "-"}))
            << "tail";
    }
}

// A receiver that fails ends ffmpeg at once; its failure is what the caller
// sees, and nothing is left running.
TEST(FfmpegSink, AFailingReceiverEndsTheDecode) {
    TempDir dir;
    fs::create_directory(dir.path() / "bin");
    write_script(dir.path() / "bin", "ffmpeg",
                 "case \"$2\" in -demuxers|-devices) exit 0;; esac\nexec head -c 4000000000 /dev/zero\n");
    PathPrepend path(dir.path() / "bin");
    write_bytes(tmp_path(dir, "a.ogg"), "x");
    struct Failing : SampleSink {
        std::size_t frames = 0;
        void begin(const StreamFormat&) override {}
        void take(const float*, std::size_t count) override {
            frames += count;
            if (frames > 100000) throw AudioError("receiver gave up");
        }
        void take(const double*, std::size_t) override {}
    } sink;
    const auto start = std::chrono::steady_clock::now();
    try {
        decode(tmp_path(dir, "a.ogg"), sink);
        ADD_FAILURE() << "decoded";
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "receiver gave up");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

struct FakeFfmpeg {
    const char* name;
    const char* script;
    std::string message;  // start of the AudioError's text; empty for success
    std::size_t frames;
};

class FfmpegOutcome : public ::testing::TestWithParam<FakeFfmpeg> {};

TEST_P(FfmpegOutcome, IsReportedExactly) {
    TempDir dir;
    fs::create_directory(dir.path() / "bin");
    write_script(dir.path() / "bin", "ffmpeg", GetParam().script);
    PathPrepend path(dir.path() / "bin");
    write_bytes(tmp_path(dir, "a.ogg"), "x");
    if (GetParam().message.empty()) {
        const auto channels = widened(decode(tmp_path(dir, "a.ogg")));
        EXPECT_EQ(channels[0].size(), GetParam().frames);
        EXPECT_EQ(channels[1].size(), GetParam().frames);
        return;
    }
    try {
        decode(tmp_path(dir, "a.ogg"));
        FAIL();
    } catch (const AudioError& e) {
        // A message ending in a blank is followed by the path.
        const std::string& m = GetParam().message;
        std::string got = e.what();
        if (m.back() == ' ') got = got.substr(0, m.size());
        EXPECT_EQ(got, m);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, FfmpegOutcome,
    ::testing::Values(
        FakeFfmpeg{"short_error", "echo 'bad input' >&2; exit 1\n", "ffmpeg failed: bad input\n", 0},
        FakeFfmpeg{"long_error_cut_on_characters",
                   "printf '%s' \"$(printf '%299s' '' | tr ' ' e)\303\251tail\" >&2; exit 1\n",
                   "ffmpeg failed: " + std::string(299, 'e') + "\xC3\xA9", 0},
        FakeFfmpeg{"invalid_utf8_replaced", "printf 'x\\377y' >&2; exit 2\n",
                   "ffmpeg failed: x\xEF\xBF\xBDy", 0},
        FakeFfmpeg{"success_without_samples", "exit 0\n", "ffmpeg decoded no audio samples from ", 0},
        FakeFfmpeg{"partial_frame_dropped", "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n",
                   "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegMissing, MessageNamesTheSuffix) {
    TempDir dir;
    fs::create_directory(dir.path() / "empty");
    ScopedEnv path("PATH", (dir.path() / "empty").string());
    struct {
        std::string file, shown;
    } cases[] = {{"Take.FLAC", ".FLAC"}, {"noext", "this format"}, {".wav", "this format"}};
    for (const auto& c : cases) {
        write_bytes(tmp_path(dir, c.file), "x");
        try {
            decode(tmp_path(dir, c.file));
            FAIL() << c.file;
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()), "cannot decode " + c.shown +
                                                 " without ffmpeg — install it (brew install ffmpeg) "
                                                 "or export as WAV/AIFF");
        }
    }
}

}  // namespace
}  // namespace kestrelune::audio
