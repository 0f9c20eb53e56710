// User Library location, destination folders and free file names.
#include <fstream>

#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "livefiles.hpp"
#include "support/test_env.hpp"

namespace kestrelune::livefiles {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Checks how a name and an optional folder become a place to write: safe_filename cleans the name,
// resolve_dest picks or creates the folder, and unique_path finds a name not yet taken.
// LibraryFolder points HOME at a temporary folder and fixes the system name, so the results don't
// depend on the machine running the tests. UniquePath fills its own temporary folder with files,
// folders and links and asks for a free name beside them.
struct NameCase {
    std::string input;
    std::string expected;
    // Prints the input quoted and escaped, so that a tab or a NUL in a failing case can be read.
    friend std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << ::testing::PrintToString(c.input); }
};

class SafeFilename : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFilename, CleansName) { EXPECT_EQ(safe_filename(GetParam().input), GetParam().expected); }

// The trimming order shows in the odd cases: outer whitespace goes first, then outer dots, with no
// second pass. So " . . " becomes ". ." and then a single space, which is not empty and therefore
// not "Untitled", while "  ..  " ends up empty and is. Unicode spaces are trimmed too, and 0x7f is
// kept although tab and NUL turn into underscores. The NUL case needs its explicit length, or the
// string would end at "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeFilename,
    ::testing::Values(NameCase{"Kick: 808/909?", "Kick_ 808_909_"}, NameCase{"  ..Bass..  ", "Bass"},
                      NameCase{"", "Untitled"}, NameCase{"...", "Untitled"}, NameCase{"  ..  ", "Untitled"}, NameCase{" . . ", " "},
                      NameCase{"a\tb", "a_b"}, NameCase{". x", " x"},
                      NameCase{"a\\b*c\"d<e>f|g", "a_b_c_d_e_f_g"}, NameCase{std::string("x\0y", 3), "x_y"},
                      NameCase{"Caf\u00e9 \u2014 Pad", "Caf\u00e9 \u2014 Pad"},
                      NameCase{"\u00a0\u3000Lead\u2003", "Lead"}, NameCase{"Pad\x7f", "Pad\x7f"}));

class LibraryFolder : public ::testing::Test {
protected:
    // Must stay declared before home_env, which reads its path; members are initialized in the
    // order of declaration.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv system_env{SYSTEM_NAME_ENV, "Linux"};

    void touch(const fs::path& p) { std::ofstream(p) << "x"; }
};

TEST_F(LibraryFolder, CandidateFollowsSystemName) {
    EXPECT_EQ(user_library_candidates(),
              std::vector<fs::path>{home.path() / ".config/Ableton/User Library"});
    ScopedEnv mac(SYSTEM_NAME_ENV, "Darwin");
    EXPECT_EQ(user_library_candidates(), std::vector<fs::path>{home.path() / "Music/Ableton/User Library"});
    ScopedEnv windows(SYSTEM_NAME_ENV, "Windows");
    EXPECT_EQ(user_library_candidates(),
              std::vector<fs::path>{home.path() / "Documents/Ableton/User Library"});
}

TEST_F(LibraryFolder, DefaultDestinationIsCreatedInsideLibrary) {
    ScopedEnv mac(SYSTEM_NAME_ENV, "Darwin");
    fs::create_directories(home.path() / "Music/Ableton/User Library");
    // An absent folder and an empty string both mean the default. The second round also finds the
    // folder already there, which must not be an error.
    for (std::optional<std::string> dest_dir : {std::optional<std::string>(), std::optional<std::string>("")}) {
        fs::path dest = resolve_dest(dest_dir, "Clips");
        EXPECT_EQ(dest, home.path() / "Music/Ableton/User Library/kestrelune/Clips");
        EXPECT_TRUE(fs::is_directory(dest));
    }
}

TEST_F(LibraryFolder, LinkedLibraryCounts) {
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directories(home.path() / ".config/Ableton");
    fs::create_directory_symlink(home.path() / "elsewhere", home.path() / ".config/Ableton/User Library");
    EXPECT_TRUE(find_user_library().has_value());
    // The returned path keeps the link's own name, while the folder itself appears in the link's
    // target.
    EXPECT_EQ(resolve_dest(std::nullopt, "Racks"), home.path() / ".config/Ableton/User Library/kestrelune/Racks");
    EXPECT_TRUE(fs::is_directory(home.path() / "elsewhere/kestrelune/Racks"));
}

TEST_F(LibraryFolder, MissingLibraryNamesTheCandidate) {
    ScopedEnv mac(SYSTEM_NAME_ENV, "Darwin");
    try {
        resolve_dest(std::nullopt, "Clips");
        FAIL() << "expected LiveFileError";
    } catch (const LiveFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Ableton User Library not found (looked in: " +
                                             (home.path() / "Music/Ableton/User Library").string() +
                                             ") \u2014 pass dest_dir explicitly");
    }
    // A failed lookup must not create the library or any folder above it.
    EXPECT_FALSE(fs::exists(home.path() / "Music"));
}

TEST_F(LibraryFolder, ExplicitFolderWithTildeIsUsedAsItIs) {
    fs::path dest = resolve_dest("~/Exports", "Clips");
    // The tilde stands for HOME, and neither "kestrelune" nor the "Clips" subfolder is added to a
    // folder the caller chose.
    EXPECT_EQ(dest, home.path() / "Exports");
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_FALSE(fs::exists(dest / "kestrelune"));
    EXPECT_EQ(resolve_dest("~/Exports", "Clips"), dest);  // existing folder used unchanged
}

TEST_F(LibraryFolder, FileInTheWayIsAFileSystemError) {
    touch(home.path() / "blocked");
    EXPECT_THROW(resolve_dest((home.path() / "blocked").string(), "Clips"), fs::filesystem_error);
}

class UniquePath : public ::testing::Test {
protected:
    TempDir dir;
    void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
    // The flag in the pair tells whether the name had to change.
    std::pair<fs::path, bool> free_for(const std::string& name) { return unique_path(dir / name); }
};

TEST_F(UniquePath, FreeNameIsKept) {
    EXPECT_EQ(free_for("Bass.alc"), std::make_pair(dir / "Bass.alc", false));
}

TEST_F(UniquePath, TakenNamesGetTheLowestFreeNumber) {
    touch("Bass.alc");
    EXPECT_EQ(free_for("Bass.alc"), std::make_pair(dir / "Bass 2.alc", true));
    touch("Bass 3.alc");
    // Numbers are tried upwards from 2, so the gap below the taken 3 is used; once 2 is taken as
    // well, the next free one is 4.
    EXPECT_EQ(free_for("Bass.alc"), std::make_pair(dir / "Bass 2.alc", true));
    touch("Bass 2.alc");
    EXPECT_EQ(free_for("Bass.alc").first, dir / "Bass 4.alc");
}

TEST_F(UniquePath, SuffixIsTheLastExtensionOnly) {
    touch("Pad.old.alc");
    touch("Notes");
    touch(".alc");
    touch("Trail.");
    EXPECT_EQ(free_for("Pad.old.alc").first, dir / "Pad.old 2.alc");
    EXPECT_EQ(free_for("Notes").first, dir / "Notes 2");
    EXPECT_EQ(free_for(".alc").first, dir / ".alc 2");
    // A lone trailing dot is no extension here, although std::filesystem reports "." for it;
    // splitting there would give "Trail 2." instead.
    EXPECT_EQ(free_for("Trail.").first, dir / "Trail. 2");
}

TEST_F(UniquePath, FoldersAndDanglingLinksCountAsTaken) {
    fs::create_directory(dir / "Kit.adg");
    // The link's target does not exist, so a check that follows links would call this name free.
    fs::create_symlink(dir / "nowhere", dir / "Kit 2.adg");
    EXPECT_EQ(free_for("Kit.adg").first, dir / "Kit 3.adg");
}

TEST_F(UniquePath, GivesUpAfter999) {
    touch("Bass.alc");
    // Together with the plain name this takes every candidate up to 999, the last number tried.
    for (int n = 2; n <= 999; ++n) touch("Bass " + std::to_string(n) + ".alc");
    try {
        free_for("Bass.alc");
        FAIL() << "expected LiveFileError";
    } catch (const LiveFileError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot find a free filename next to " + (dir / "Bass.alc").string());
    }
}

}  // namespace
}  // namespace kestrelune::livefiles
