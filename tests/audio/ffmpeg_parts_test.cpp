// What the local ffmpeg was built with, as the tests that need an optional
// part of it ask: the listing read in the layouts of ffmpeg 4 to 8, the
// parts every build has, and an ffmpeg without libgsm, libvorbis,
// libopenmpt and libgme (as Homebrew builds it), under which the cases
// that need them skip, naming the part, and the others still run.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "support/ffmpeg_parts.hpp"
#include "support/test_env.hpp"

namespace kestrelune::testing {
namespace {

struct ListingCase {
    const char* name;
    const char* listing;
    std::set<std::string> names;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class FfmpegListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(FfmpegListing, GivesEveryNameAndNothingElse) {
    EXPECT_EQ(ffmpeg_listed_names(GetParam().listing), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FfmpegListing,
    ::testing::Values(
        ListingCase{"demuxers_two_flags",  // ffmpeg 4 to 6
                    "File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n"
                    " D  3dostr          3DO STR\n D  hls,applehttp   Apple HTTP Live Streaming\n"
                    " D  libgme          Game Music Emu demuxer\n D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV\n",
                    {"3dostr", "hls", "applehttp", "libgme", "mov", "mp4", "m4a", "3gp", "3g2", "mj2"}},
        ListingCase{"demuxers_with_device_flag",  // ffmpeg 7 and 8
                    "File formats:\n D.. = Demuxing supported\n .E. = Muxing supported\n ..d = Is a device\n ---\n"
                    " D   3dostr          3DO STR\n D d lavfi           Libavfilter virtual input device\n"
                    " D   libopenmpt      Tracker formats (libopenmpt)\n",
                    {"3dostr", "lavfi", "libopenmpt"}},
        ListingCase{"encoders",
                    "Encoders:\n V..... = Video\n A..... = Audio\n S..... = Subtitle\n .F.... = Frame-level multithreading\n"
                    " ------\n V....D a64multi             Multicolor charset for Commodore 64 (codec a64_multi)\n"
                    " A....D libgsm               libgsm GSM (codec gsm)\n A..... libopus              libopus Opus\n\n",
                    {"a64multi", "libgsm", "libopus"}},
        ListingCase{"no_legend", "Unrecognized option 'encoders'.\nError splitting the argument list\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Parts that every build of ffmpeg has are found in its own listing; one
// that none has is missing, with the reason a skipped case gives.
TEST(FfmpegParts, TheLocalFfmpegListsWhatEveryBuildHas) {
    const auto program = find_program("ffmpeg");
    ASSERT_TRUE(program);
    for (const FfmpegPart& part : {ffmpeg_encoder("pcm_s16le"), ffmpeg_encoder("flac"), ffmpeg_demuxer("wav"),
                                   ffmpeg_demuxer("mp4"), ffmpeg_demuxer("hls")})
        EXPECT_EQ(ffmpeg_lacks({part}), std::nullopt) << part.name;
    EXPECT_EQ(ffmpeg_lacks({ffmpeg_encoder("flac"), ffmpeg_encoder("no_such_encoder")}),
              "ffmpeg at " + program->string() + " has no no_such_encoder encoder");
    EXPECT_EQ(ffmpeg_lacks({}), std::nullopt);
}

// An ffmpeg built without the outside libraries that Homebrew leaves out:
// the real one, whose listings lack them and which refuses to encode with
// them.
class CutDownFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        const auto real = find_program("ffmpeg");
        ASSERT_TRUE(real);
        stand_in_ = write_script(dir_.path() / "bin", "ffmpeg",
                                 "case \" $* \" in *\" -encoders \"*|*\" -demuxers \"*)\n"
                                 "  '" + real->string() + "' \"$@\" | grep -v -w -E '" + LEFT_OUT + "'\n"
                                 "  exit 0;;\nesac\n"
                                 "if echo \" $* \" | grep -q -w -E '" + LEFT_OUT + "'; then\n"
                                 "  echo 'Unknown encoder' >&2; exit 8\nfi\n"
                                 "exec '" + real->string() + "' \"$@\"\n");
    }

    static constexpr const char* LEFT_OUT = "libgsm|libgsm_ms|libvorbis|libopenmpt|libgme";
    TempDir dir_;
    std::filesystem::path stand_in_;
};

TEST_F(CutDownFfmpeg, TheMissingPartsAreNamedAndTheOthersFound) {
    const auto on_the_real_one = ffmpeg_lacks({ffmpeg_encoder("libgsm")});
    {
        PathPrepend path(dir_.path() / "bin");
        const std::string lacks = "ffmpeg at " + stand_in_.string() + " has no ";
        EXPECT_EQ(ffmpeg_lacks({ffmpeg_encoder("libgsm")}), lacks + "libgsm encoder");
        EXPECT_EQ(ffmpeg_lacks({ffmpeg_encoder("libvorbis")}), lacks + "libvorbis encoder");
        EXPECT_EQ(ffmpeg_lacks({ffmpeg_demuxer("libopenmpt")}), lacks + "libopenmpt demuxer");
        EXPECT_EQ(ffmpeg_lacks({ffmpeg_demuxer("libgme")}), lacks + "libgme demuxer");
        EXPECT_EQ(ffmpeg_lacks({ffmpeg_encoder("flac"), ffmpeg_demuxer("wav")}), std::nullopt);
    }
    // Each ffmpeg is asked for itself: the answer kept for the stand-in is
    // not the real one's.
    EXPECT_EQ(ffmpeg_lacks({ffmpeg_encoder("libgsm")}), on_the_real_one);
}

// The cases that need a missing part skip with the reason; a case beside
// them in the same table still runs and passes through the stand-in.
TEST_F(CutDownFfmpeg, CasesThatNeedAMissingPartSkipAndTheOthersRun) {
    const std::string gsm = "FfmpegDecode/AudioContainer.IsReadAsStereoAt48k/gsm";
    const std::string w64 = "FfmpegDecode/AudioContainer.IsReadAsStereoAt48k/w64";
    const std::string module = "FfmpegDecode/NoAudioContainer.IsRefusedWithItsReason/tracker_module";
    ProcessOptions opts;
    opts.timeout_seconds = 300.0;
    opts.env["PATH"] = (dir_.path() / "bin").string() + ":" + std::getenv("PATH");
    const ProcessResult r = run_process(
        {std::string(KESTRELUNE_BUILD_DIR) + "/tests/test_audio", "--gtest_filter=" + gsm + ":" + w64 + ":" + module},
        opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string lacks = "ffmpeg at " + stand_in_.string() + " has no ";
    for (const std::string& expected :
         {"[  SKIPPED ] " + gsm, lacks + "libgsm encoder", "[  SKIPPED ] " + module, lacks + "libopenmpt demuxer",
          "[       OK ] " + w64})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
}

}  // namespace
}  // namespace kestrelune::testing
