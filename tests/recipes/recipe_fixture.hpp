#pragma once
// Temporary built-in and user recipe folders for the engine tests.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "recipes/engine.hpp"
#include "support/test_env.hpp"

namespace kestrelune::testing {

// The text of the RecipeError that f throws.
inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const RecipeError& e) {
        return e.what();
    }
    return "<no RecipeError>";
}

class RecipeFolders : public ::testing::Test {
protected:
    // Writes file_name into folder (created on demand).
    void write(const std::filesystem::path& folder, const std::string& file_name,
               const std::string& content) {
        std::filesystem::create_directories(folder);
        write_file(folder / file_name, content);
    }
    void builtin(const std::string& file_name, const std::string& content) {
        write(folders_.builtin, file_name, content);
    }
    void user(const std::string& file_name, const std::string& content) {
        write(folders_.user, file_name, content);
    }

    TempDir dir_;
    std::filesystem::path root_ = dir_.path();
    recipes::Folders folders_{root_ / "builtin", root_ / "user"};
};

}  // namespace kestrelune::testing
