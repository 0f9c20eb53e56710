#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

TEST(SystemName, ReportsTheRunningSystemUnlessATestSetsIt) {
    {
        testing::ScopedEnv unset(SYSTEM_NAME_ENV, std::nullopt);
        EXPECT_EQ(system_name(), "Linux");  // the build and test machines run Linux
    }
    {
        testing::ScopedEnv empty(SYSTEM_NAME_ENV, "");
        EXPECT_EQ(system_name(), "Linux");
    }
    testing::ScopedEnv mac(SYSTEM_NAME_ENV, "Darwin");
    EXPECT_EQ(system_name(), "Darwin");
}

}  // namespace
}  // namespace kestrelune
