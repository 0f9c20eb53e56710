#pragma once
// Temporary recipe folders for the engine tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "recipes/engine.hpp"

namespace kestrelune::recipes::testing {

class RecipeFolders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "recipes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        folders_ = Folders{root_ / "builtin", root_ / "user"};
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Writes file_name into the built-in or the user folder (created on demand).
    void write(const std::filesystem::path& folder, const std::string& file_name,
               const std::string& content) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / file_name, std::ios::binary) << content;
    }
    void builtin(const std::string& file_name, const std::string& content) {
        write(folders_.builtin, file_name, content);
    }
    void user(const std::string& file_name, const std::string& content) {
        write(folders_.user, file_name, content);
    }

    std::filesystem::path root_;
    Folders folders_;
};

}  // namespace kestrelune::recipes::testing
