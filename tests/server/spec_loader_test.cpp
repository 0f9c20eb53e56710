// Finding and reading the command spec.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "spec_loader.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A tree like <root>/bin/kestrelune_server, with place 2 at <root>/spec.
class SpecPathTest : public ::testing::Test {
protected:
    // Only builds a path. Seen from here, place 2 is two folders up and then down into spec, while
    // place 3 lies directly inside.
    fs::path pkg() const { return root_ / "bin" / "kestrelune_server"; }
    fs::path place2() const { return root_.path() / "spec" / "commands.json"; }
    fs::path place3() const { return pkg() / "commands.json"; }

    TempDir root_;
    // Keeps a value from the surrounding environment out of these tests, since a set variable is
    // used ahead of both places.
    ScopedEnv no_spec_{"KESTRELUNE_SPEC", std::nullopt};
};

TEST_F(SpecPathTest, NothingAnywhereGivesTheExactMessage) {
    try {
        // Caught by hand because the whole message is compared; an error of another type would
        // leave the test body and fail it too.
        spec_path_for(pkg());
        FAIL() << "no error";
    } catch (const FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "commands.json not found — set KESTRELUNE_SPEC or run from the repo");
    }
}

TEST_F(SpecPathTest, SourceTreeWinsOverPackageFolder) {
    write_file(place3(), R"({"commands": []})");
    EXPECT_EQ(spec_path_for(pkg()), place3());
    // Place 3 stays, so both now exist and the same call must change its answer: the search looks
    // at the disk each time and keeps no earlier result.
    write_file(place2(), R"({"commands": []})");
    EXPECT_EQ(spec_path_for(pkg()), place2());
}

TEST_F(SpecPathTest, AFolderQualifiesButABrokenLinkDoesNot) {
    write_file(place3(), R"({"commands": []})");
    fs::create_directories(place2().parent_path());
    // The link's target is never created, so the entry exists but leads nowhere, and the search
    // has to go on to place 3.
    fs::create_symlink(root_ / "missing.json", place2());
    EXPECT_EQ(spec_path_for(pkg()), place3());
    // Removes the link itself, freeing the name for a folder. The folder then wins over the
    // readable file in place 3, and the problem shows only when it is loaded.
    fs::remove(place2());
    fs::create_directories(place2());
    EXPECT_EQ(spec_path_for(pkg()), place2());
    EXPECT_THROW(load_spec_file(place2()), OSError);
}

TEST_F(SpecPathTest, TheEnvironmentVariableIsTakenAsItStands) {
    write_file(place2(), R"({"commands": []})");
    {
        ScopedEnv empty("KESTRELUNE_SPEC", "");
        EXPECT_EQ(spec_path_for(pkg()), place2());
    }
    // Nothing exists at this path, yet it comes back with the tilde unexpanded and without falling
    // back to the file in place 2.
    ScopedEnv set("KESTRELUNE_SPEC", "~/relative/commands.json");
    EXPECT_EQ(spec_path_for(pkg()), fs::path("~/relative/commands.json"));
}

TEST_F(SpecPathTest, AMissingFileFromTheVariableFailsWithTheSystemsErrorNamingIt) {
    // A usable file in place 2, so a silent fallback would load it and reach FAIL.
    write_file(place2(), R"({"commands": []})");
    ScopedEnv set("KESTRELUNE_SPEC", (root_ / "nope.json").string());
    try {
        load_spec();
        FAIL() << "no error";
    } catch (const FileNotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find("nope.json"), std::string::npos) << e.what();
        // Both failures have the same type; this phrase belongs to the message for a spec found
        // nowhere.
        EXPECT_EQ(std::string(e.what()).find("set KESTRELUNE_SPEC"), std::string::npos);
    }
}

TEST(LoadSpec, ReturnsTheDocumentUncheckedAndRefusesBadText) {
    TempDir dir;
    write_file(dir / "a.json", R"([1, 2])");
    EXPECT_EQ(load_spec_file(dir / "a.json"), json::array({1, 2}));
    write_file(dir / "b.json", R"({"commands": [{"name": "x", "extra": 1}], "other": true})");
    EXPECT_EQ(load_spec_file(dir / "b.json")["commands"][0]["extra"], 1);
    // Not a raw string, because the escape must become the single byte 0xFF, which valid UTF-8
    // never contains.
    write_file(dir / "c.json", "{\"commands\": [\"\xff\"]}");
    EXPECT_THROW(load_spec_file(dir / "c.json"), JsonError);
    write_file(dir / "d.json", R"({"commands": [)");
    EXPECT_THROW(load_spec_file(dir / "d.json"), JsonError);
}

TEST(LoadSpec, TheShippedSpecIsFoundFromTheSourceTreeAndWellFormed) {
    ScopedEnv set("KESTRELUNE_SPEC", std::string(KESTRELUNE_SOURCE_DIR) + "/spec/commands.json");
    json spec = load_spec();
    ASSERT_TRUE(spec["commands"].is_array());
    std::set<std::string> names;
    for (const auto& entry : spec["commands"]) {
        ASSERT_TRUE(entry["name"].is_string());
        // insert reports false for a name already in the set, so a duplicate command fails here.
        EXPECT_TRUE(names.insert(entry["name"].get<std::string>()).second) << entry["name"];
        EXPECT_TRUE(entry["description"].is_string()) << entry["name"];
        EXPECT_EQ(entry["params"]["type"], "object") << entry["name"];
    }
    // A lower bound only: further commands in the spec do not fail the test.
    for (const char* needed : {"ping", "job_status", "get_clip_details", "create_clip", "add_notes", "get_drum_pads",
                               "get_notes", "get_session_snapshot", "run_batch", "get_warp_markers",
                               "get_playback_state", "sweep_parameter", "cancel_job"})
        EXPECT_TRUE(names.count(needed)) << needed;
}

}  // namespace
}  // namespace kestrelune
