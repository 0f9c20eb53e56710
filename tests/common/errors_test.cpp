/*
 * Checks the text that errors carry and the kind names under which they are reported. WireError
 * builds its text from code, message and hint, either directly or from a JSON error object.
 */
#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestrelune {
namespace {

// An empty hint is kept as "" and so differs from no hint, but neither adds the dash to the text.
TEST(WireError, TextAddsTheHintOnlyWhenItIsNotEmpty) {
    EXPECT_STREQ(WireError("NOT_CONNECTED", "connection closed").what(), "[NOT_CONNECTED] connection closed");
    WireError empty_hint("NOT_CONNECTED", "connection closed", "");
    EXPECT_STREQ(empty_hint.what(), "[NOT_CONNECTED] connection closed");
    EXPECT_EQ(empty_hint.hint(), std::optional<std::string>(""));
    EXPECT_STREQ(WireError("NOT_CONNECTED", "connection to Ableton lost", "Ableton may have been closed or the set reloaded").what(),
                 "[NOT_CONNECTED] connection to Ableton lost \xE2\x80\x94 Ableton may have been closed or the set reloaded");
}

// A member that is present is used even when its type is odd: null is written as None and 7 as
// "7".
TEST(WireError, FromErrorAppliesDefaultsOnlyToAbsentMembers) {
    auto e = WireError::from_error(json::object());
    EXPECT_EQ(e.code(), "INTERNAL");
    EXPECT_EQ(e.message(), "unknown error");
    EXPECT_FALSE(e.hint());
    EXPECT_STREQ(WireError::from_error(json{{"code", "NO_CLIP"}}).what(), "[NO_CLIP] unknown error");
    auto odd = WireError::from_error(json{{"code", 7}, {"message", nullptr}, {"extra", 1}});
    EXPECT_STREQ(odd.what(), "[7] None");
}

// filesystem_error derives from runtime_error, so its kind has to be tested before the general
// one.
TEST(KindName, IsStableForEveryFailure) {
    EXPECT_EQ(describe(AudioError("file not found: x")), "AudioError: file not found: x");
    EXPECT_EQ(kind_name_of(RecipeError("x")), "RecipeError");
    EXPECT_EQ(kind_name_of(WireError("A", "b")), "WireError");
    EXPECT_EQ(kind_name_of(std::filesystem::filesystem_error("x", std::error_code())), "OSError");
    EXPECT_EQ(kind_name_of(std::runtime_error("x")), "RuntimeError");
}

TEST(Error, CarriesATrace) { EXPECT_FALSE(AudioError("x").trace().empty()); }

}  // namespace
}  // namespace kestrelune
