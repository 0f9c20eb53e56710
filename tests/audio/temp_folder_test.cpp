// ffmpeg's private folder when TMPDIR names no folder that can be used: it is
// made in /tmp instead, and the file is read as usual.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "audio/analyze.hpp"
#include "audio/audio_test_util.hpp"

namespace kestrelune::audio {
namespace {

namespace fs = std::filesystem;
using namespace kestrelune::testing;

// A folder nobody may write in. Root ignores permission bits, so for root
// it is one of the kernel's read-only folders.
std::optional<fs::path> unwritable_folder(const TempDir& dir) {
    if (::geteuid() != 0) {
        fs::create_directory(dir / "readonly");
        fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
        return dir / "readonly";
    }
    std::error_code ec;
    if (fs::is_directory("/proc/self", ec)) return fs::path("/proc/self");
    return std::nullopt;
}

TEST(TempFolder, AnUnusableTmpdirFallsBackToTmp) {
    TempDir dir;
    const std::string flac = tmp_path(dir, "tone.flac");
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=0.5 '" + flac + "'").c_str()), 0);
    write_file(dir / "a_file", "x");

    struct Case {
        const char* what;
        std::optional<fs::path> tmpdir;
    } cases[] = {
        {"missing", dir / "none"},
        {"a regular file", dir / "a_file"},
        {"not writable", unwritable_folder(dir)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.tmpdir) {
            std::fprintf(stderr, "row skipped: running as root without /proc, no folder is unwritable\n");
            continue;
        }
        ScopedEnv tmpdir{"TMPDIR", c.tmpdir->string()};
        json report;
        EXPECT_NO_THROW(report = analyze_file(flac, "loudness"));
        EXPECT_EQ(report.is_object() ? report["duration_seconds"] : json(), 0.5) << report.dump();
    }
}

}  // namespace
}  // namespace kestrelune::audio
