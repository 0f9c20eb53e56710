/*
 * Runs decode() and check_audio_file() on files built byte by byte, on files the real ffmpeg
 * writes, and against small shell scripts named ffmpeg that come first on PATH. WAV names go to
 * the built-in reader and keep their own rate and channels; other names go through ffmpeg and come
 * back as two channels at 48000 Hz. Refusals are AudioErrors whose text is checked, except that
 * decode() reports a damaged WAV container with WavFormatError. PATH, other environment variables
 * and the current directory belong to the whole process, so guard objects restore them.
 */
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "audio/analyze.hpp"
#include "audio/audio_test_util.hpp"
#include "support/ffmpeg_parts.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune::audio {
namespace {

using namespace kestrelune::testing;
namespace fs = std::filesystem;

// The AudioError's text of run(path), or "(no AudioError)".
std::string error_of(void (*run)(const std::string&), const std::string& path) {
    // Only AudioError is caught. decode() reports a damaged WAV container with WavFormatError,
    // which passes through here and fails the calling test, so this helper suits cases that expect
    // an AudioError or no error.
    try {
        run(path);
    } catch (const AudioError& e) {
        return e.what();
    }
    // Tests compare with this text to assert success, so that a failing one prints the message it
    // got instead.
    return "(no AudioError)";
}
// decode() is overloaded and returns the samples, while error_of takes a plain pointer to a void
// function; this wrapper picks the one-argument form and drops the result.
void decode_path(const std::string& path) { decode(path); }

// Codes may be bit patterns or plain numbers: the cast keeps the low 16 bits, so 0x8000 is written
// low byte first as 00 80 and reads back as -32768.
std::string pcm16(std::initializer_list<int> codes) {
    std::string s;
    for (int c : codes) s += le16_bytes(static_cast<std::uint16_t>(c));
    return s;
}

std::string extensible_fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                           std::uint16_t subformat) {
    // The extension behind the basic format is 22 bytes: 2 for the valid bits, 4 for the channel
    // mask and 16 for the GUID, whose first two bytes carry the real format tag (1 PCM, 2 ADPCM, 3
    // floating point). The rest of the GUID needs its explicit length because the literal begins
    // with zero bytes, which would otherwise end it at once.
    std::string guid = le16_bytes(subformat) +
                       std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return fmt_body(0xFFFE, channels, rate, bits) + le16_bytes(22) + le16_bytes(bits) +
           le32_bytes(3) + guid;
}

// The smallest four-channel tracker module: one sample, one pattern, one note.
std::string tracker_module() {
    // The parts must add up exactly: a 20-byte title, 31 sample headers of 30 bytes, 2 + 128 bytes
    // of song order and then the tag "M.K.", which so lands at offset 1080. Literals with zero
    // bytes carry explicit lengths, since the string would otherwise stop at the first zero.
    std::string m = std::string("test") + std::string(16, '\0');
    m += std::string("smp") + std::string(19, '\0') + std::string("\x00\x10\x00\x40\x00\x00\x00\x01", 8);
    for (int i = 0; i < 30; ++i) m += std::string(28, '\0') + std::string("\x00\x01", 2);
    m += std::string("\x01\x7F", 2) + std::string(128, '\0') + "M.K.";
    // One pattern is 64 rows of 4 channels with 4 bytes each, 1024 bytes; only the first cell is
    // filled.
    std::string pattern(1024, '\0');
    pattern.replace(0, 4, "\x10\xD6\x00\x00", 4);
    m += pattern + std::string(2, '\0');
    // The cast keeps the low byte, so i * 16 starts again from 0 every 16 steps. With the two zero
    // bytes before it the sample data is 32 bytes long.
    for (int i = 0; i < 30; ++i) m += static_cast<char>(i * 16);
    return m;
}

struct WavCase {
    const char* name;
    std::string bytes;
    int rate;
    // Indexed by channel, then by frame. Integer samples are divided by 2 to the power of their
    // stored width less one.
    std::vector<std::vector<double>> expect;
    bool wide = false;  // kept as 64-bit samples: the values are not exact as floats
};

class WavDecode : public ::testing::TestWithParam<WavCase> {};

// The .wav name selects the built-in reader. Values are compared for equality rather than within a
// tolerance, since integer samples are divided by a power of two and floating-point samples pass
// unchanged.
TEST_P(WavDecode, GivesScaledChannels) {
    TempDir dir;
    const std::string path = tmp_path(dir, "case.wav");
    write_bytes(path, GetParam().bytes);
    DecodedAudio a = decode(path);
    EXPECT_EQ(a.sample_rate, GetParam().rate);
    EXPECT_FALSE(a.note.has_value());
    // A 32-bit float has 24 significant bits, enough for 24-bit PCM but not for 2147483647 /
    // 2147483648, so 32-bit PCM and 64-bit floating-point files must be kept as doubles. widened()
    // gives doubles for either storage and would hide the difference, so it is checked before.
    EXPECT_EQ(stored_wide(a), GetParam().wide);
    const auto channels = widened(a);
    ASSERT_EQ(channels.size(), GetParam().expect.size());
    for (std::size_t c = 0; c < channels.size(); ++c) EXPECT_EQ(channels[c], GetParam().expect[c]) << c;
}

// The declared size is 3 and leaves out the pad byte. A reader that skipped only those 3 bytes
// would look for the next chunk one byte too early.
const std::string LIST_ODD = wav_chunk("LIST", "abc");  // 3 bytes + pad byte

// The 24-bit bytes 00 00 80 are 0x800000, so -8388608 / 8388608 = -1. The 20-bit case fills three
// bytes a sample and scales like 24-bit: 0x400000 gives 0.5. The truncated data chunk declares 100
// bytes but holds 7; a stereo 16-bit frame takes 4, so one frame is kept and 3 bytes are dropped.
// replace(12, 2, ...) overwrites the block alignment inside the format body, where a packed frame
// would need 4. The last argument names the cases; gtest wants these names unique and made of
// letters, digits and underscores.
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
        // A block alignment too small for one frame (0 included) can only
        // mean packed frames.
        WavCase{"block_align_zero_read_as_packed",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 22050, 16).replace(12, 2, le16_bytes(0))) +
                          wav_chunk("data", pcm16({0x4000, 0xC000, 0x2000, 0xE000}))),
                22050,
                {{0.5, 0.25}, {-0.5, -0.25}}},
        WavCase{"block_align_of_one_sample_read_as_packed",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 22050, 16).replace(12, 2, le16_bytes(2))) +
                          wav_chunk("data", pcm16({0x4000, 0xC000, 0x2000, 0xE000}))),
                22050,
                {{0.5, 0.25}, {-0.5, -0.25}}},
        WavCase{"empty_data_chunk",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 44100, 16)) + wav_chunk("data", "")),
                44100,
                {{}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the name WavDecode because the parameterized suite is registered as
// Bytes/WavDecode. Multiples of 1/8 are exact in 24 bits, so the round trip is compared for
// equality, and as each channel holds its own values, a swapped order shows.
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
    // The whole text for an AudioError, but only a fragment of it for a WavFormatError.
    const char* message;
};

class WavRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WavRefusal, IsRefusedWithTheRightKind) {
    TempDir dir;
    const std::string path = tmp_path(dir, "bad.wav");
    write_bytes(path, GetParam().bytes);
    // WavFormatError is not an AudioError, so the handler that is reached tells which layer
    // refused the file: the container reader for a damaged or unknown structure, the decoder for
    // an intact container whose samples it does not take.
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

// Unsupported sample widths and rates are AudioErrors, since the container itself is in order;
// broken chunks, unknown tags and oversized alignments are WavFormatErrors. The alignments refused
// are larger than a frame, 8 bytes against 2 * 3 = 6 and 6 against 2 * 2 = 4, while the WavDecode
// cases show 0 and 2 being read as packed. The data lengths 16 and 12 are whole multiples of the
// declared alignment, so only the alignment can be the ground for refusal. Literals with zero
// bytes are again built with their length.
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
        // Frames are stepped through by the declared alignment: one that does
        // not hold exactly the channels' samples is refused, not misread.
        Refusal{"block_align_padded",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 8000, 24).replace(12, 2, le16_bytes(8))) +
                          wav_chunk("data", std::string(16, '\0'))),
                false, "WAV block alignment of 8 bytes does not fit 2 channels of 3-byte samples"},
        Refusal{"block_align_wider_than_a_frame",
                riff_wave(wav_chunk("fmt ", fmt_body(1, 2, 8000, 16).replace(12, 2, le16_bytes(6))) +
                          wav_chunk("data", std::string(12, '\0'))),
                false, "WAV block alignment of 6 bytes does not fit 2 channels of 2-byte samples"},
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

// What is opened is judged: a pipe or device is refused at once (it would
// otherwise hold the read for ever), whether it is named or linked to.
TEST(DecodeFront, NotARegularFileIsFileNotFound) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub.wav");
    fs::create_symlink(dir.path() / "gone.wav", dir.path() / "dangling.wav");
    // Opening a pipe for reading waits until some process opens it for writing, and none does
    // here, so a decode that opened it in the ordinary way would hang the test instead of failing
    // it.
    ASSERT_EQ(::mkfifo(tmp_path(dir, "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "pipe.wav", dir.path() / "to_pipe.flac");
    fs::create_symlink("/dev/zero", dir.path() / "zero.wav");
    // The list mixes .wav, .flac and suffixless names, so the file must be judged first on the
    // built-in route and on the ffmpeg route alike. Links are followed: to_pipe.flac and zero.wav
    // are refused for what they lead to, the dangling link for leading nowhere. The message
    // repeats the path as it was passed, even an empty one.
    for (std::string path : {tmp_path(dir, "sub.wav"), tmp_path(dir, "missing.flac"), tmp_path(dir, "dangling.wav"),
                             std::string(), tmp_path(dir, "missing.wav/inner.wav"), tmp_path(dir, "pipe.wav"),
                             tmp_path(dir, "to_pipe.flac"), tmp_path(dir, "zero.wav"), std::string("/dev/null")}) {
        EXPECT_EQ(error_of(decode_path, path), "file not found: " + path);
        EXPECT_EQ(error_of(check_audio_file, path), "file not found: " + path);
    }
}

// Samples that are no finite number are counted where they enter; the file
// is refused with how many there are and where the first one is.
struct NonFiniteCase {
    const char* name;
    std::function<std::string()> bytes;  // made when the case runs
    std::string message;                  // after the path
};

class NonFiniteWav : public ::testing::TestWithParam<NonFiniteCase> {};

// The same file fails in decode() and passes check_audio_file(), which looks at the header and not
// at the samples. Passing the check therefore does not mean that a file can be measured.
TEST_P(NonFiniteWav, IsRefusedWithCountAndPlace) {
    TempDir dir;
    const std::string path = tmp_path(dir, "nan.wav");
    write_bytes(path, GetParam().bytes());
    EXPECT_EQ(error_of(decode_path, path), path + GetParam().message);
    // The header alone is in order.
    EXPECT_NO_THROW(check_audio_file(path));
}

// At namespace scope, so that the captureless lambdas below can use them. Infinity is needed in
// both widths because f32_bytes and f64_bytes write different sizes.
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();
constexpr double INF_D = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Bytes, NonFiniteWav,
    ::testing::Values(
        NonFiniteCase{"float32_one_nan",
                      [] {
                          // The NaN is the sample with index 3, at 3 / 2000 = 0.0015 s, which the
                          // message shows as 0.002. A single sample also needs the singular
                          // wording.
                          return riff_wave(wav_chunk("fmt ", fmt_body(3, 1, 2000, 32)) +
                                           wav_chunk("data", f32_bytes(0.5f) + f32_bytes(0.25f) + f32_bytes(0.5f) +
                                                                 f32_bytes(NAN_F) + f32_bytes(0.0f)));
                      },
                      " holds 1 sample that is not a finite number (NaN, infinity, or beyond ±3.4e38), the first at 0.002 s, "
                      "frame 3, channel 1 of 1 — such a file cannot be measured"},
        NonFiniteCase{"float64_infinities_in_the_second_channel",
                      [] {
                          // Samples alternate between the channels: -INF_D is frame 0, channel 2,
                          // and INF_D is frame 1, channel 1. Both count, and the message numbers
                          // frames from 0 but channels from 1.
                          return riff_wave(wav_chunk("fmt ", fmt_body(3, 2, 1000, 64)) +
                                           wav_chunk("data", f64_bytes(0.5) + f64_bytes(-INF_D) + f64_bytes(INF_D) +
                                                                 f64_bytes(0.0)));
                      },
                      " holds 2 samples that are not a finite number (NaN, infinity, or beyond ±3.4e38), the first at 0.000 s, "
                      "frame 0, channel 2 of 2 — such a file cannot be measured"},
        // Finite, but beyond what the measurements' 32-bit floats and
        // squares can hold.
        NonFiniteCase{"float64_beyond_float_range",
                      [] {
                          // 3.4e38 lies just under the largest 32-bit float, about 3.4028e38, and
                          // passes. -1e200 and 1e39 are finite as doubles but not as floats, so
                          // two samples are counted, the first at frame 1.
                          return riff_wave(wav_chunk("fmt ", fmt_body(3, 1, 1000, 64)) +
                                           wav_chunk("data", f64_bytes(3.4e38) + f64_bytes(-1e200) + f64_bytes(1e39)));
                      },
                      " holds 2 samples that are not a finite number (NaN, infinity, or beyond ±3.4e38), the first at "
                      "0.001 s, frame 1, channel 1 of 1 — such a file cannot be measured"},
        // Beyond the first block of samples the reader hands on, and counted
        // to the end.
        NonFiniteCase{"float32_late_and_many",
                      [] {
                          const std::string tenth = f32_bytes(0.1f), inf = f32_bytes(INF_F);
                          std::string d;
                          d.reserve(300000 * 4);
                          // Index 270001 is 135000 * 2 + 1, hence frame 135000, channel 2, and
                          // 300000 - 270001 = 29999 samples are counted. The time is 135000 /
                          // 48000 = 2.8125 s exactly, a tie that prints as 2.812 because it goes
                          // to the even digit.
                          for (std::size_t i = 0; i < 300000; ++i) d += i >= 270001 ? inf : tenth;
                          return riff_wave(wav_chunk("fmt ", fmt_body(3, 2, 48000, 32)) + wav_chunk("data", d));
                      },
                      " holds 29999 samples that are not a finite number (NaN, infinity, or beyond ±3.4e38), the "
                      "first at 2.812 s, frame 135000, channel 2 of 2 — such a file cannot be measured"}),
    [](const auto& info) { return std::string(info.param.name); });

// The suffix runs from the last dot of the file name and keeps its case. Dots in directories do
// not count, nor does a dot that begins or ends the name. A file called ".wav" therefore has no
// suffix, which the FfmpegMissing test relies on.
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
    // gtest builds the fixture anew for each test, so the files of one test do not meet those of
    // another, and the directory lives until the test body has ended.
    TempDir dir;
    // Makes `name` from a WAV of `channels` through the real ffmpeg.
    std::string encode(const std::string& name, const std::vector<std::vector<double>>& channels,
                       int rate) {
        // The added .src.wav keeps the source apart from the output, even for a name that itself
        // ends in .wav.
        const std::string wav = tmp_path(dir, name + ".src.wav");
        write_wav(wav, channels, rate, 16);
        const std::string out = tmp_path(dir, name);
        // The quotes hold a path with spaces together but would be broken by a single quote inside
        // it, so name must not contain one. -y overwrites an existing output instead of asking.
        std::string cmd = "ffmpeg -v error -y -i '" + wav + "' '" + out + "'";
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this method
        // returns a string. After a failed command the path is still handed back, and the decode
        // that follows fails on it too.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
};

// FLAC is lossless and the source is already at 48000 Hz, so the lengths match exactly. The one
// loss is the rounding to 16 bits in the source file, hence the tolerance of one step, 1 / 32768.
// Stepping by 97 keeps the loop to 495 of the 48000 frames.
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
    // GTEST_SKIP returns from the test, so nothing below runs where the local ffmpeg was built
    // without this encoder.
    if (auto why = ffmpeg_lacks({ffmpeg_encoder("libmp3lame")})) GTEST_SKIP() << *why;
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
    // The bounds take in both the full level of 0.5 and one lowered by the square root of 2, about
    // 0.354, with some room for the error of the lossy codec.
    EXPECT_LT(peak, 0.55);
}

// Containers that ffmpeg reads, written by ffmpeg here. A lossless one gives
// exactly the samples ffmpeg gives for the WAV it was made from, followed by
// silence where the container pads its last unit (MXF).
struct ContainerCase {
    const char* name;
    // The extension also tells ffmpeg which container to write, unless options name one with -f.
    const char* file;
    const char* options;  // ffmpeg output options
    int rate, channels;
    // True compares every sample with ffmpeg's own reading of the source; false checks the length
    // only.
    bool lossless;
    // Parts the local ffmpeg must have; if one is lacking, the case is skipped with the reason.
    std::vector<FfmpegPart> needs = {};
};

// gtest finds this through the type's namespace and uses it in its output; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.file; }

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one inherited from FfmpegDecode.
class AudioContainer : public FfmpegDecode, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(AudioContainer, IsReadAsStereoAt48k) {
    const ContainerCase& c = GetParam();
    if (auto why = ffmpeg_lacks(c.needs)) GTEST_SKIP() << *why;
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
        // decode() would give this .wav to the built-in reader, which keeps its rate and channels.
        // decode_ffmpeg() puts it through the same conversion to stereo at 48000 Hz as the
        // container, so the samples can be expected to be equal.
        const auto expect = widened(decode_ffmpeg(wav));
        for (int ch = 0; ch < 2; ++ch) {
            // std::equal reads as many samples from channels as expect holds, so a shorter result
            // has to end the test here. A longer one is allowed, provided that everything beyond
            // the expected length is zero.
            ASSERT_GE(channels[ch].size(), expect[ch].size());
            EXPECT_TRUE(std::equal(expect[ch].begin(), expect[ch].end(), channels[ch].begin())) << ch;
            EXPECT_TRUE(std::all_of(channels[ch].begin() + std::ptrdiff_t(expect[ch].size()), channels[ch].end(),
                                    [](double v) { return v == 0.0; }));
        }
    } else {
        // Half a second at 48000 Hz is 24000 frames; the lossy codec may lengthen or shorten that
        // a little.
        EXPECT_NEAR(double(channels[0].size()), 24000.0, 1000.0);
    }
}

// Sources at 44100, 22050 and 8000 Hz are resampled on the way and mono ones are spread over two
// channels, so the lossless cases cover that conversion too. The -f mxf_opatom option overrides
// the container that the extension alone would select.
INSTANTIATE_TEST_SUITE_P(
    FfmpegDecode, AudioContainer,
    ::testing::Values(ContainerCase{"w64", "a.w64", "", 44100, 2, true},
                      ContainerCase{"caf", "a.caf", "", 44100, 2, true},
                      ContainerCase{"nut", "a.nut", "-c:a pcm_s16le", 44100, 2, true},
                      ContainerCase{"mka", "a.mka", "-c:a flac", 44100, 2, true},
                      ContainerCase{"au", "a.au", "", 22050, 1, true},
                      ContainerCase{"mxf", "a.mxf", "-c:a pcm_s16le -f mxf_opatom", 48000, 1, true},
                      ContainerCase{"gsm", "a.gsm", "-c:a libgsm", 8000, 1, false, {ffmpeg_encoder("libgsm")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lossy or resampled sound of a tone of amplitude 0.5 lasting half a
// second: about that long at 48 kHz, and near that loud.
void expect_half_second_tone(const std::vector<std::vector<double>>& channels, double frames_off, double peak_below) {
    // Only the first channel is judged, so callers assert the channel count beforehand. frames_off
    // counts frames at 48000 Hz: 4800 allows a tenth of a second, 480 a hundredth.
    EXPECT_NEAR(double(channels[0].size()), 24000.0, frames_off);
    double peak = 0;
    for (double v : channels[0]) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.3);
    EXPECT_LT(peak, peak_below);
}

// Single-file containers of sound, and of video whose sound is read, as
// ffmpeg writes them. The lossless ones give exactly what ffmpeg gives for
// the WAV they were made from.
struct SingleFileCase {
    const char* name;
    const char* file;
    const char* options;  // ffmpeg output options
    // True demands equality in length as well, without the trailing silence that AudioContainer
    // tolerates.
    bool lossless;
    std::vector<FfmpegPart> needs = {};
    const char* picture = "";  // an input before the sound, for a video container
};

void PrintTo(const SingleFileCase& c, std::ostream* os) { *os << c.file; }

class SingleFileContainer : public FfmpegDecode, public ::testing::WithParamInterface<SingleFileCase> {};

TEST_P(SingleFileContainer, IsReadAsFfmpegWritesIt) {
    const SingleFileCase& c = GetParam();
    if (auto why = ffmpeg_lacks(c.needs)) GTEST_SKIP() << *why;
    const std::string wav = tmp_path(dir, "src.wav");
    const auto tone = sine(440.0, 0.5, 0.5, 48000);
    write_wav(wav, {tone, tone}, 48000, 16);
    // ffmpeg applies options to the input or output that follows them. picture is therefore a
    // complete input of its own and stands before the sound's -i, while c.options stands directly
    // before the output file.
    const std::string cmd = std::string("ffmpeg -v error -y ") + c.picture + " -i '" + wav + "' " + c.options + " '" +
                            tmp_path(dir, c.file) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const DecodedAudio a = decode(tmp_path(dir, c.file));
    EXPECT_EQ(a.sample_rate, 48000);
    const auto channels = widened(a);
    ASSERT_EQ(channels.size(), 2u);
    if (c.lossless)
        EXPECT_EQ(channels, widened(decode_ffmpeg(wav)));
    else
        expect_half_second_tone(channels, 4800.0, 0.7);
}

INSTANTIATE_TEST_SUITE_P(
    FfmpegDecode, SingleFileContainer,
    ::testing::Values(SingleFileCase{"sox", "a.sox", "-c:a pcm_s32le", true},
                      SingleFileCase{"ircam", "a.sf", "-c:a pcm_s16le", true},
                      SingleFileCase{"rm", "a.rm", "", false},
                      SingleFileCase{"wtv", "a.wtv", "", false},
                      SingleFileCase{"swf", "a.swf", "-c:a libmp3lame -ar 44100", false, {ffmpeg_encoder("libmp3lame")}},
                      SingleFileCase{"loas", "a.latm", "-c:a aac", false},
                      // DV needs a picture beside the sound.
                      SingleFileCase{"dv", "a.dv", "-c:v dvvideo -c:a pcm_s16le -shortest", false, {},
                                     "-f lavfi -i color=c=black:s=720x576:r=25:d=0.5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Containers ffmpeg reads but does not write, made here from their
// published headers: half a second of a 440 Hz tone, 16-bit mono at 8 kHz.
TEST_F(FfmpegDecode, ReadsContainersFfmpegOnlyReads) {
    // The same tone in both byte orders, to go with the headers below: low byte first for the NIST
    // and PAF files, high byte first for AVR.
    std::string le, be;
    for (double v : sine(440.0, 0.5, 0.5, 8000)) {
        // Going through int16_t first keeps the two's complement bits of negative samples when the
        // value becomes unsigned, so the shift and mask below yield the two bytes without sign
        // trouble. An amplitude of 0.5 reaches codes of about 16384.
        const auto code = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0)));
        le += le16_bytes(code);
        be += std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    }
    // The counts must agree with the samples: 0.5 s at 8000 Hz is 4000 samples of 2 bytes. The
    // second header line gives the size of the header itself, and the padding below fills the text
    // to just that, so that the samples begin at byte 1024.
    std::string sphere = "NIST_1A\n   1024\nsample_count -i 4000\nsample_n_bytes -i 2\nchannel_count -i 1\n"
                         "sample_byte_format -s2 01\nsample_rate -i 8000\nsample_coding -s3 pcm\nend_head\n";
    sphere.resize(1024, ' ');
    std::string paf = "fap " + le32_bytes(0) + le32_bytes(1) + le32_bytes(8000) + le32_bytes(0) + le32_bytes(1);
    // The samples are expected at a fixed offset, 2048 here and 128 for AVR, so each header is
    // filled up with zeros past its last field.
    paf.resize(2048, '\0');
    // "2BIT", name, mono, 16 bits, signed, no loop, no MIDI note, rate.
    std::string avr = "2BIT" + std::string(8, '\0') + std::string("\x00\x00\x00\x10\xFF\xFF\x00\x00\xFF\xFF\x00", 11) +
                      std::string("\x00\x1F\x40", 3);
    avr.resize(128, '\0');
    const std::pair<std::string, std::string> files[] = {
        {"a.nist", sphere + le}, {"a.paf", paf + le}, {"a.avr", avr + be}};  // NIST SPHERE, EPAF, AVR
    for (const auto& [file, bytes] : files) {
        SCOPED_TRACE(file);
        write_bytes(tmp_path(dir, file), bytes);
        const auto channels = widened(decode(tmp_path(dir, file)));
        ASSERT_EQ(channels.size(), 2u);
        expect_half_second_tone(channels, 480.0, 0.55);
    }
}

// Only single-file audio containers are read: whatever else ffmpeg finds is
// refused with its format and the reason, and the user's path. The refusal
// comes before anything is followed: the files named need not exist.
struct RefusedCase {
    const char* name;
    const char* file;
    // The whole content of the file. It is this, not the extension, that decides the format:
    // song.mp3 below is refused as 'hls'.
    std::string text;
    std::string message;  // after "cannot read <path>: ffmpeg finds the format "
    std::vector<FfmpegPart> needs = {};
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.file; }

class NoAudioContainer : public FfmpegDecode, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NoAudioContainer, IsRefusedWithItsReason) {
    const RefusedCase& c = GetParam();
    if (auto why = ffmpeg_lacks(c.needs)) GTEST_SKIP() << *why;
    const std::string path = tmp_path(dir, c.file);
    write_bytes(path, c.text);
    // The full message is compared. Had ffmpeg gone on to open inner.flac, which is never created,
    // the error would be about that file instead.
    EXPECT_EQ(error_of(decode_path, path), "cannot read " + path + ": ffmpeg finds the format " + c.message);
}

const char* const PLAYLIST = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ninner.flac\n#EXT-X-ENDLIST\n";
// Goes straight behind the quoted format name, hence the leading space; 'hls' and 'concat' share
// it.
const std::string LISTS = " — playlists and lists that open other files are not read";

// The tracker case runs only where ffmpeg has the libopenmpt demuxer, as the expected text names
// that demuxer.
INSTANTIATE_TEST_SUITE_P(
    FfmpegDecode, NoAudioContainer,
    ::testing::Values(
        // A playlist by another name is still one.
        RefusedCase{"playlist", "song.mp3", PLAYLIST, "'hls'" + LISTS},
        RefusedCase{"concat", "list.txt", "ffconcat version 1.0\nfile inner.flac\n", "'concat'" + LISTS},
        // 35 bytes that ffmpeg would turn into three hours of sound.
        RefusedCase{"sbg", "tone.sbg", "-SE\na: 200+10/20\nNOW a\n+03:00:00 a\n",
                    "'sbg' — scripts that synthesize sound are not read"},
        RefusedCase{"tracker_module", "song.mod", tracker_module(),
                    "'libopenmpt' — sound synthesized from a score or module is not read",
                    {ffmpeg_demuxer("libopenmpt")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FfmpegDecode, FormatsThatAreNoAudioContainerAreRefused) {
    const std::string playlist = tmp_path(dir, "song.mp3");
    write_bytes(playlist, PLAYLIST);
    // Subtitles by a sound file's name: a format that is simply not read.
    const std::string subtitles = tmp_path(dir, "words.mp3");
    write_bytes(subtitles, "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n");
    // This refusal carries no explanation: a format outside the groups with a reason of their own
    // gets the plain sentence that it is not among those read.
    EXPECT_EQ(error_of(decode_path, subtitles), "cannot read " + subtitles + ": the format 'srt' is not among those read here");
    {
        // The same reason when ffmpeg colours its log.
        ScopedEnv colour("AV_LOG_FORCE_COLOR", "1");
        // The variable is set only within this block; the guard puts it back at the closing brace,
        // so the next check sees the log in its usual form.
        EXPECT_EQ(error_of(decode_path, playlist), "cannot read " + playlist + ": ffmpeg finds the format 'hls'" + LISTS);
    }
    EXPECT_EQ(error_of(check_audio_file, playlist), "cannot read " + playlist + ": ffmpeg finds the format 'hls'" + LISTS);
    const std::string picture = tmp_path(dir, "cover.png");
    // ffmpeg makes the picture from its own colour source, so no input file is needed. Reading it
    // back, ffmpeg calls the format png_pipe, and the message uses that name.
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i color=c=red:s=8x8 -frames:v 1 '" + picture + "'").c_str()), 0);
    EXPECT_EQ(error_of(decode_path, picture),
              "cannot read " + picture + ": ffmpeg finds the format 'png_pipe' — pictures and image sequences are not read");
}

// The reason is chosen from ffmpeg's log line whatever its layout: a
// demuxer named with all its aliases (ffmpeg 4 calls its playlists
// "hls,applehttp"), colour codes, a level tag, or no demuxer named at all.
TEST(FfmpegRefusal, ReasonComesFromAnyLogLayout) {
    TempDir dir;
    // printf '%s' writes the log text as it stands, escape codes included, and the exit status
    // reports failure. The script comes first on PATH, so the test does not depend on a real
    // ffmpeg.
    write_script(dir.path() / "bin", "ffmpeg", "printf '%s' \"$FAKE_LOG\" >&2\nexit 1\n");
    PathPrepend path(dir.path() / "bin");
    const std::string file = tmp_path(dir, "take.mp3");
    write_bytes(file, "x");
    const std::string lists = "ffmpeg finds the format 'hls' — playlists and lists that open other files are not read";
    // The name comes from the brackets on the line that says "Format not on whitelist", with
    // colour codes removed, and ends at the first comma: "hls,applehttp" gives 'hls'. In the last
    // case the brackets stand on the line before, so no format is named and the general sentence
    // is used. For 'tty' there is a name but no group with a reason.
    const struct {
        const char* log;
        std::string why;  // after "cannot read <path>: "
    } cases[] = {
        {"[hls @ 0x55d0c1e0] Format not on whitelist 'wav'\n", lists},
        {"[hls,applehttp @ 0x55d0c1e0] Format not on whitelist 'wav'\n", lists},
        {"\x1b[0;33m[hls,applehttp @ 0x55d0c1e0] \x1b[0m\x1b[1;31mFormat not on whitelist 'wav'\x1b[0m\n", lists},
        {"\x1b[38;5;208m[libgme @ 0x1]\x1b[0m [error] Format not on whitelist 'wav'\n",
         "ffmpeg finds the format 'libgme' — sound synthesized from a score or module is not read"},
        {"[image2 @ 0x2] Format not on whitelist 'wav'\n",
         "ffmpeg finds the format 'image2' — pictures and image sequences are not read"},
        {"[tty @ 0x3] Format not on whitelist 'wav'\n", "the format 'tty' is not among those read here"},
        {"[in#0 @ 0x4] Error opening input\nFormat not on whitelist 'wav'\n",
         "its format is not one of the audio containers read here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // Set anew in each round; the script inherits it from the test process.
        ScopedEnv log("FAKE_LOG", c.log);
        EXPECT_EQ(error_of(decode_path, file), "cannot read " + file + ": " + c.why);
    }
}

// The check before an outside program opens a file: a non-WAV name gets
// ffmpeg's check under the fixed list, without decoding.
TEST_F(FfmpegDecode, CheckingAFileReadsNoSamples) {
    write_wav(tmp_path(dir, "ok.wav"), {{0.5, -0.5}}, 44100);
    encode("ok.flac", {sine(440.0, 0.5, 0.2, 44100)}, 44100);
    write_bytes(tmp_path(dir, "noise.ogg"), std::string(4000, 'x'));
    EXPECT_NO_THROW(check_audio_file(tmp_path(dir, "ok.wav")));
    EXPECT_NO_THROW(check_audio_file(tmp_path(dir, "ok.flac")));
    // ffmpeg's own words follow the path.
    const std::string message = "ffmpeg failed: " + tmp_path(dir, "noise.ogg") + ": ";
    // Only the start is compared, because the rest is ffmpeg's own wording. The part that is
    // compared holds the path passed in, although ffmpeg is given another name for the file.
    EXPECT_EQ(error_of(check_audio_file, tmp_path(dir, "noise.ogg")).substr(0, message.size()), message);
}

// A WAV container opens no other file, whatever its samples hold: every
// well-formed header passes the check, also where the analysis reader
// refuses the samples. These are written by ffmpeg itself.
class WavContainerFfmpegWrites : public FfmpegDecode, public ::testing::WithParamInterface<FfmpegOutput> {};

TEST_P(WavContainerFfmpegWrites, PassesTheCheck) {
    const FfmpegOutput& c = GetParam();
    if (auto why = ffmpeg_lacks(c.needs)) GTEST_SKIP() << *why;
    const std::string src = tmp_path(dir, "src.wav");
    write_wav(src, {sine(440.0, 0.5, 0.2, 22050), sine(220.0, 0.5, 0.2, 22050)}, 22050, 16);
    const std::string cmd = "ffmpeg -v error -y -i '" + src + "' " + c.options + " '" + tmp_path(dir, c.file) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Comparing with error_of's text for success, rather than using EXPECT_NO_THROW, prints the
    // refusal when a case fails.
    EXPECT_EQ(error_of(check_audio_file, tmp_path(dir, c.file)), "(no AudioError)");
}

// decode() refuses 8-bit samples, yet the check has to let u8.wav pass. "-rf64 always" forces the
// RF64 header onto a file far below the size that needs one, and float.WAV shows that the suffix
// is matched without regard to case.
INSTANTIATE_TEST_SUITE_P(
    FfmpegDecode, WavContainerFfmpegWrites,
    ::testing::Values(FfmpegOutput{"u8", "u8.wav", "-c:a pcm_u8"}, FfmpegOutput{"mulaw", "mulaw.wav", "-c:a pcm_mulaw"},
                      FfmpegOutput{"alaw", "alaw.wav", "-c:a pcm_alaw"},
                      FfmpegOutput{"ima", "ima.wav", "-c:a adpcm_ima_wav"},
                      FfmpegOutput{"mp3", "mp3.wav", "-c:a libmp3lame", {ffmpeg_encoder("libmp3lame")}},
                      FfmpegOutput{"rf64", "rf64.wav", "-rf64 always -c:a pcm_s16le"},
                      FfmpegOutput{"float", "float.WAV", "-c:a pcm_f32le"},
                      FfmpegOutput{"extensible", "six.wav", "-ac 6 -c:a pcm_s24le"}),
    [](const auto& info) { return std::string(info.param.name); });

// What makes a WAV header well-formed, byte by byte: RIFF, RF64 or BW64,
// the WAVE id, and a format chunk inside the file before the sample data.
TEST(CheckAudioFile, WavContainerHeaders) {
    const std::string fmt16 = wav_chunk("fmt ", fmt_body(1, 2, 44100, 16));
    const std::string data = wav_chunk("data", pcm16({1, 2}));
    // In RF64 and BW64 the 32-bit sizes are all ones and the true sizes belong in ds64. Here ds64
    // holds only zeros and both cases still pass, so the check must not hold the data chunk's size
    // against the length of the file.
    const auto rf64 = [&](const char* magic) {
        return std::string(magic) + le32_bytes(0xFFFFFFFFu) + "WAVE" + wav_chunk("ds64", std::string(28, '\0')) +
               fmt16 + "data" + le32_bytes(0xFFFFFFFFu) + pcm16({1, 2});
    };
    // Several passing headers describe samples that decode() refuses, such as rate 0 or 8 bits. A
    // file without a data chunk passes too, since a format chunk inside the file is enough. Chunks
    // before it must fit as well: JUNK declares 1000 bytes but only 2 + 24 follow. fmt_too_short
    // has a format chunk of 4 bytes, where the basic one takes 16.
    const struct {
        const char* name;
        std::string bytes;
        std::string why;  // after "cannot read <path>: "; empty when it passes
    } cases[] = {
        {"rf64", rf64("RF64"), ""},
        {"bw64", rf64("BW64"), ""},
        {"eight_bit", riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 8000, 8)) + wav_chunk("data", "\x80")), ""},
        {"extensible_adpcm", riff_wave(wav_chunk("fmt ", extensible_fmt(1, 48000, 4, 2)) + data), ""},
        {"gsm_tag", riff_wave(wav_chunk("fmt ", fmt_body(0x31, 1, 8000, 0)) + data), ""},
        {"rate_zero", riff_wave(wav_chunk("fmt ", fmt_body(1, 1, 0, 16)) + data), ""},
        {"chunks_before_fmt", riff_wave(LIST_ODD + wav_chunk("JUNK", std::string(28, '\0')) + fmt16 + data), ""},
        {"fmt_without_data", riff_wave(fmt16), ""},
        {"empty", "", "not a RIFF/WAVE or RF64 file"},
        {"text", "hello, this is not sound at all", "not a RIFF/WAVE or RF64 file"},
        {"playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ninner.flac\n#EXT-X-ENDLIST\n",
         "not a RIFF/WAVE or RF64 file"},
        {"riff_avi", "RIFF" + le32_bytes(4) + "AVI " + fmt16, "not a RIFF/WAVE or RF64 file"},
        {"rifx", "RIFX" + le32_bytes(4) + "WAVE" + fmt16, "not a RIFF/WAVE or RF64 file"},
        {"no_fmt", riff_wave(LIST_ODD), "the WAV header has no format chunk"},
        {"data_first", riff_wave(data + fmt16), "the WAV sample data comes before its format chunk"},
        {"fmt_beyond_file", riff_wave("fmt " + le32_bytes(0xFFFFFFF0u) + fmt_body(1, 1, 8000, 16)),
         "the WAV header is cut short"},
        {"chunk_beyond_file", riff_wave("JUNK" + le32_bytes(1000) + "ab" + fmt16), "the WAV header is cut short"},
        {"fmt_too_short", riff_wave(wav_chunk("fmt ", le16_bytes(1) + le16_bytes(1))), "the WAV format chunk is too short"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp_path(dir, std::string(c.name) + ".wav");
        write_bytes(path, c.bytes);
        EXPECT_EQ(error_of(check_audio_file, path), c.why.empty() ? "(no AudioError)" : "cannot read " + path + ": " + c.why);
    }
}

// ffmpeg reads the file that was opened and checked, under a name of ours
// that keeps the suffix: never the user's text, and not whatever the path
// names by the time ffmpeg starts. No list of formats is asked of it.
TEST_F(FfmpegDecode, FfmpegReadsTheOpenedFileUnderANameOfOurs) {
    fs::create_directory(dir.path() / "bin");
    // Replaces the file at the path before reading its input, then gives
    // the input's bytes as the samples.
    write_script(dir.path() / "bin", "ffmpeg",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + tmp_path(dir, "args") +
                     "\"\nmv \"" + tmp_path(dir, "other") + "\" \"$SWAP\"\n"
                     "for a in \"$@\"; do case \"$a\" in file:*) cat \"${a#file:}\";; esac; done\n");
    PathPrepend path(dir.path() / "bin");
    const fs::path old_cwd = fs::current_path();
    // The names are passed relative to this directory, so that "-i.mp3" really begins with a dash
    // and "concat:a.FLAC" with what looks like a protocol. An absolute path would hide both.
    fs::current_path(dir.path());
    // The destructor also runs when an ASSERT below leaves the test early. Being a local, it goes
    // before the fixture's dir, so the process has left the directory by the time that is removed.
    struct Restore {
        fs::path p;
        ~Restore() { fs::current_path(p); }
    } restore{old_cwd};
    // Two floats make one stereo frame, so the decode gives one sample in each channel.
    const std::string samples = f32_bytes(1.0f) + f32_bytes(-0.5f);
    const struct {
        std::string name, link;
    } cases[] = {{"-i.mp3", "audio.mp3"}, {"concat:a.FLAC", "audio.FLAC"}, {"http:x", "audio"}, {"odd.m p3", "audio"}};
    // The name given to ffmpeg is "audio" plus the suffix with its case kept. "http:x" has no
    // suffix, and the one of "odd.m p3" holds a space, so both become plain "audio".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(tmp_path(dir, c.name), samples);
        // The script moves this file onto the path, so both files have to be written again in
        // every round.
        write_bytes(tmp_path(dir, "other"), f32_bytes(0.25f) + f32_bytes(0.25f));
        ScopedEnv swap("SWAP", tmp_path(dir, c.name));
        // The script prints its input only after the swap, so getting 1.0 and -0.5 instead of 0.25
        // shows that the file opened at the start was read. The next check confirms that the swap
        // really took place.
        EXPECT_EQ(widened(decode(c.name)), (std::vector<std::vector<double>>{{1.0}, {-0.5}}));
        EXPECT_EQ(read_file(dir / c.name), f32_bytes(0.25f) + f32_bytes(0.25f));  // swapped meanwhile
        std::ifstream in(tmp_path(dir, "args"));
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        // Seven arguments up to -i, the input itself and eleven after it; the assertion also
        // guards the access to args[7]. The scripts of FfmpegOutcome print $8 as the input's name,
        // so a change to the order of arguments affects them too.
        ASSERT_EQ(args.size(), 19u);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
                  (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                                            FFMPEG_FORMATS, "-i"}));
        const fs::path input = args[7].substr(5);
        EXPECT_EQ(args[7].substr(0, 5), "file:");
        EXPECT_EQ(input.filename(), c.link);
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // of the prefix.
        EXPECT_EQ(input.parent_path().filename().string().rfind("kestrelune-decode-", 0), 0u);
        EXPECT_FALSE(fs::exists(input.parent_path()));  // removed afterwards
        EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.end()),
                  (std::vector<std::string>{"-flush_packets", "0", "-f", "f32le", "-acodec", "pcm_f32le", "-ac", "2",
                                            "-ar", "48000", "-"}));
    }
}

// A receiver that fails ends ffmpeg at once; its failure is what the caller
// sees, and nothing is left running.
TEST(FfmpegSink, AFailingReceiverEndsTheDecode) {
    TempDir dir;
    fs::create_directory(dir.path() / "bin");
    // 4000000000 bytes are 500 million stereo frames of silence, far more than the receiver takes.
    // exec puts head in the place of the shell, so ending the started process ends the writer
    // itself.
    write_script(dir.path() / "bin", "ffmpeg", "exec head -c 4000000000 /dev/zero\n");
    PathPrepend path(dir.path() / "bin");
    write_bytes(tmp_path(dir, "a.ogg"), "x");
    // Throws from take() while ffmpeg still has nearly all of its output to write. ffmpeg is asked
    // for 32-bit floats, so the float overload is the one that counts; the overload for doubles
    // does nothing.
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
        // ADD_FAILURE does not return, so the time limit below is checked in this case as well.
        ADD_FAILURE() << "decoded";
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "receiver gave up");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

struct FakeFfmpeg {
    const char* name;
    // The body of a shell script. Backslashes meant for the shell's printf are doubled, so that
    // C++ passes them on.
    const char* script;
    std::string message;  // the AudioError's text, "{path}" standing for the path; empty for success
    // The frames expected in each channel; looked at only when message is empty.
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
        std::string m = GetParam().message;
        // The cases are built before any TempDir exists, so the path can be filled in only here. 6
        // is the length of "{path}", and just the first one is replaced.
        if (const auto at = m.find("{path}"); at != std::string::npos) m.replace(at, 6, tmp_path(dir, "a.ogg"));
        EXPECT_EQ(std::string(e.what()), m);
    }
}

// The error text is cut after 300 characters, not bytes: 299 letters and a two-byte é are kept,
// 301 bytes in all, and "tail" is dropped. The byte 0xFF is not valid UTF-8 and becomes U+FFFD.
// Where a script prints $8, the name ffmpeg was given, the message must show the user's path. The
// four floats of non_finite_samples are two stereo frames with the bad values in the middle, so
// the first is in frame 0, channel 2. The last case writes 11 bytes: one 8-byte frame is kept and
// 3 bytes are dropped.
INSTANTIATE_TEST_SUITE_P(
    Scripts, FfmpegOutcome,
    ::testing::Values(
        FakeFfmpeg{"short_error", "echo 'bad input' >&2; exit 1\n", "ffmpeg failed: bad input\n", 0},
        FakeFfmpeg{"long_error_cut_on_characters",
                   "printf '%s' \"$(printf '%299s' '' | tr ' ' e)\303\251tail\" >&2; exit 1\n",
                   "ffmpeg failed: " + std::string(299, 'e') + "\xC3\xA9", 0},
        FakeFfmpeg{"invalid_utf8_replaced", "printf 'x\\377y' >&2; exit 2\n",
                   "ffmpeg failed: x\xEF\xBF\xBDy", 0},
        FakeFfmpeg{"success_without_samples", "exit 0\n", "ffmpeg decoded no audio samples from {path}", 0},
        // ffmpeg's name for its input is ours; the user reads their own path.
        FakeFfmpeg{"input_named_by_the_users_path", "echo \"$8: Invalid data found when processing input\" >&2; exit 1\n",
                   "ffmpeg failed: {path}: Invalid data found when processing input\n", 0},
        // A format off the list: which one, and why, without ffmpeg's dump
        // of the list or its addresses, in any version's wording around it.
        FakeFfmpeg{"format_refused",
                   "printf '[in#0 @ 0x5581] x\\n[sbg @ 0x55d1e2] Format not on whitelist \\047wav,w64\\047\\n"
                   "%s: Invalid argument\\n' \"$8\" >&2; exit 1\n",
                   "cannot read {path}: ffmpeg finds the format 'sbg' — scripts that synthesize sound are not read", 0},
        FakeFfmpeg{"format_refused_unnamed", "echo \"Format not on whitelist 'wav'\" >&2; exit 1\n",
                   "cannot read {path}: its format is not one of the audio containers read here", 0},
        FakeFfmpeg{"non_finite_samples",
                   "printf '\\000\\000\\000\\000\\000\\000\\300\\177\\000\\000\\200\\177\\000\\000\\000\\000'\n",
                   "{path} holds 2 samples that are not a finite number (NaN, infinity, or beyond ±3.4e38), the first at 0.000 s, "
                   "frame 0, channel 2 of 2 — such a file cannot be measured", 0},
        FakeFfmpeg{"partial_frame_dropped", "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n",
                   "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegMissing, MessageNamesTheSuffix) {
    TempDir dir;
    fs::create_directory(dir.path() / "empty");
    // PATH names just an empty directory, so no ffmpeg can be found even where one is installed;
    // the guard puts the old value back for later tests.
    ScopedEnv path("PATH", (dir.path() / "empty").string());
    struct {
        std::string file, shown;
    } cases[] = {{"Take.FLAC", ".FLAC"}, {"noext", "this format"}, {".wav", "this format"}};
    for (const auto& c : cases) {
        // The file must exist, or "file not found" would come first. ".wav" counts as a name
        // without a suffix, so it is not taken for a WAV file and the message speaks of "this
        // format".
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
