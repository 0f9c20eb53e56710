// Loading the recipe folders and listing the catalogue.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "recipes/engine.hpp"
#include "recipes/recipe_fixture.hpp"

namespace kestrelune::recipes {
namespace {

using RecipeCatalogue = testing::RecipeFolders;

// Finds a catalogue entry by its listed name. With no match the result is a JSON null, so callers
// can test is_null() for absence. Every entry searched must have a "name" key, broken recipes
// included.
json entry_named(const json& listing, const std::string& name) {
    for (const json& e : listing) {
        if (e["name"] == name) return e;
    }
    return nullptr;
}

TEST_F(RecipeCatalogue, MissingFoldersGiveAnEmptyListing) {
    EXPECT_EQ(list_recipes(folders_), json::array());
    // A plain file where a folder is expected counts as no folder.
    write(root_, "builtin", "not a folder");
    // The user folder is still absent here, so both kinds of missing folder are covered in one
    // call.
    EXPECT_EQ(list_recipes(folders_), json::array());
}

TEST_F(RecipeCatalogue, NameComesFromTheFileOrFromTheDocument) {
    builtin("x.json", R"({"description": "from stem"})");
    builtin("file.json", R"({"name": "y"})");
    const json listing = list_recipes(folders_);
    ASSERT_EQ(listing.size(), 2u);
    // x.json has no "name", so its stem names it. file.json declares "y", and the stem "file" then
    // finds nothing.
    EXPECT_EQ(entry_named(listing, "x")["description"], "from stem");
    EXPECT_FALSE(entry_named(listing, "y").is_null());
    EXPECT_TRUE(entry_named(listing, "file").is_null());
}

TEST_F(RecipeCatalogue, ReadableSummaryHasItsKeysInOrder) {
    builtin("mix.json", R"({"steps": [{"cmd": "a"}], "params": {"n": {"default": 2}},
                            "description": "Mix"})");
    const json summary = list_recipes(folders_).at(0);
    // Comparing dumped text checks key order as well as values. The file puts steps first and
    // description last, yet the summary starts with name and description, and "steps" becomes a
    // count.
    EXPECT_EQ(summary.dump(),
              R"({"name":"mix","description":"Mix","params":{"n":{"default":2}},)"
              R"("source":"builtin","steps":1})");
    builtin("bare.json", "{}");
    // An empty object is a valid recipe: the missing parts are listed as empty text, an empty
    // object and zero.
    EXPECT_EQ(entry_named(list_recipes(folders_), "bare").dump(),
              R"({"name":"bare","description":"","params":{},"source":"builtin","steps":0})");
}

TEST_F(RecipeCatalogue, UserRecipeReplacesBuiltinOfTheSameName) {
    builtin("mixing_template.json", R"({"description": "built in"})");
    // The file names differ on purpose, because replacement goes by the declared name and not by
    // the stem.
    user("mine.json", R"({"name": "mixing_template", "description": "mine"})");
    const json listing = list_recipes(folders_);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["source"], "user");
    EXPECT_EQ(listing[0]["description"], "mine");
}

TEST_F(RecipeCatalogue, BrokenUserFileHidesTheBuiltinRecipe) {
    builtin("mixing_template.json", R"({"steps": []})");
    // Unparsable text cannot supply a name, so the stem decides which built-in recipe it hides.
    user("mixing_template.json", "{not json");
    const json listing = list_recipes(folders_);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["source"], "user");
    ASSERT_TRUE(listing[0].contains("error"));
    // rfind with position 0 is a prefix test. It leaves the parser's own wording after the prefix
    // open.
    EXPECT_EQ(listing[0]["error"].get<std::string>().rfind("unreadable recipe file: ", 0), 0u);
    EXPECT_EQ(listing[0].size(), 3u);  // name, source, error
    // Planning must agree with the listing: it may not fall back to the hidden built-in recipe,
    // which is valid and would plan.
    try {
        plan("mixing_template", json::object(), json::object(), folders_);
        FAIL() << "planning a broken recipe must fail";
    } catch (const RecipeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("unknown recipe 'mixing_template'", 0), 0u);
    }
}

TEST_F(RecipeCatalogue, UnreadableFilesAreListedWithTheirFailure) {
    // Each bad file fails in its own way: a byte order mark before the JSON, an array as the
    // document, a name that is not a string, a byte that is not valid UTF-8, and a directory.
    builtin("bom.json", "\xEF\xBB\xBF{}");
    builtin("list.json", "[1, 2]");
    builtin("badname.json", R"({"name": 5})");
    builtin("latin1.json", "{\"description\": \"caf\xE9\"}");
    std::filesystem::create_directories(folders_.builtin / "dir.json");
    builtin("good.json", "{}");
    const json listing = list_recipes(folders_);
    ASSERT_EQ(listing.size(), 6u);
    for (const char* name : {"bom", "list", "badname", "latin1", "dir"}) {
        const json e = entry_named(listing, name);
        // The assertion comes first because the next line reads a key from a const value, which is
        // only allowed when the key exists.
        ASSERT_TRUE(e.contains("error")) << name;
        EXPECT_EQ(e["source"], "builtin") << name;
    }
    EXPECT_FALSE(entry_named(listing, "good").contains("error"));
}

// A pipe or a device named like a recipe is listed, never read (reading
// would block on the pipe or never end on the device), and its failure says
// what it is.
TEST_F(RecipeCatalogue, PipesAndDevicesAreUnreadableAndSaySo) {
    // mkfifo and create_symlink do not create parent folders, and no earlier user() call has done
    // so.
    std::filesystem::create_directories(folders_.user);
    ASSERT_EQ(::mkfifo((folders_.user / "pipe.json").c_str(), 0600), 0);
    // The type that counts is that of the link's target, while the message shows the path of the
    // link.
    std::filesystem::create_symlink("/dev/zero", folders_.user / "zero.json");
    std::filesystem::create_directories(folders_.user / "dir.json");
    const json listing = list_recipes(folders_);
    for (const char* name : {"pipe", "zero"}) {
        const json e = entry_named(listing, name);
        ASSERT_TRUE(e.contains("error")) << name;
        EXPECT_EQ(e["error"], "unreadable recipe file: not a regular file: '" +
                                  (folders_.user / (std::string(name) + ".json")).string() + "'");
    }
    // A directory is no regular file either, but it gets its own wording.
    EXPECT_EQ(entry_named(listing, "dir")["error"],
              "unreadable recipe file: Is a directory: '" + (folders_.user / "dir.json").string() + "'");
}

TEST_F(RecipeCatalogue, ReservedKeysOfTheFile) {
    // A "_source" key inside the file does not change the reported source, which follows from the
    // folder.
    builtin("tagged.json", R"({"_source": "somewhere"})");
    // A "_broken" key makes a parsable file count as unreadable. Its value is written into the
    // message with single-quoted strings, so ["a", 1] reads ['a', 1].
    builtin("marked.json", R"({"_broken": ["a", 1]})");
    const json listing = list_recipes(folders_);
    EXPECT_EQ(entry_named(listing, "tagged")["source"], "builtin");
    EXPECT_EQ(entry_named(listing, "marked")["error"], "unreadable recipe file: ['a', 1]");
}

TEST_F(RecipeCatalogue, OnlyJsonFilesOfTheFolderItselfCount) {
    // The extension is compared with its case, and subfolders are not searched, so only real.json
    // is left.
    builtin("notes.txt", "{}");
    builtin("upper.JSON", "{}");
    write(folders_.builtin / "sub", "nested.json", "{}");
    builtin("real.json", "{}");
    const json listing = list_recipes(folders_);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["name"], "real");
}

TEST_F(RecipeCatalogue, LaterFileWinsWithinOneFolder) {
    // Both files end up with the name "b", one by declaration and one by stem. The file later in
    // name order, b.json, replaces the entry from a.json.
    builtin("a.json", R"({"name": "b", "description": "from a"})");
    builtin("b.json", R"({"description": "from b"})");
    const json listing = list_recipes(folders_);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["description"], "from b");
}

TEST_F(RecipeCatalogue, ListingIsSortedByCodePoint) {
    for (const char* name : {"alpha", "Zeta", "\xC3\xA9t\xC3\xA9", "_x", "Alpha"}) {
        builtin(std::string(name) + ".json", "{}");
    }
    std::vector<std::string> names;
    for (const json& e : list_recipes(folders_)) names.push_back(e["name"]);
    // Capitals (A is 0x41, Z is 0x5A) come before the underscore (0x5F), then small letters (a is
    // 0x61), then é (U+00E9). A locale-aware sort would give another order.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "_x", "alpha",
                                               "\xC3\xA9t\xC3\xA9"}));
}

TEST_F(RecipeCatalogue, StepCountCountsLoopBodiesOnce) {
    builtin("count.json", R"({"steps": [
        {"cmd": "a"},
        {"foreach": "tracks", "steps": [{"cmd": "b"}, {"cmd": "c"}]},
        {"cmd": "d", "when": "never"},
        {"foreach": "scenes"},
        {"params": {}}
    ]})");
    // a, b, c and d give four, and the last two entries add one between them. No session is
    // involved, so a loop body counts once however many tracks there are, and a step with a
    // condition counts too.
    EXPECT_EQ(list_recipes(folders_)[0]["steps"], 5);
    // Called directly on a step list: 1 for a, 2 for the loop body and 1 for d. The loop itself
    // adds nothing.
    EXPECT_EQ(count_steps(json::parse(R"([{"cmd": "a"},
        {"foreach": "tracks", "steps": [{"cmd": "b"}, {"cmd": "c"}]},
        {"cmd": "d", "when": "x"}])")),
              4);
}

TEST_F(RecipeCatalogue, FoldersAreReadAnewOnEveryCall) {
    EXPECT_TRUE(list_recipes(folders_).empty());
    user("fresh.json", "{}");
    EXPECT_EQ(list_recipes(folders_).size(), 1u);
    std::filesystem::remove(folders_.user / "fresh.json");
    // The folder now exists but is empty, unlike at the first call, and the deleted recipe must
    // not linger from an earlier read.
    EXPECT_TRUE(list_recipes(folders_).empty());
}

}  // namespace
}  // namespace kestrelune::recipes
