/*
 * Checks that a non-empty value in the variable named by SYSTEM_NAME_ENV replaces the system's
 * name, while an unset or empty one leaves the name of the platform the test was built for.
 */
#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "support/test_env.hpp"

namespace kestrelune {
namespace {

#if defined(__APPLE__)
constexpr const char* kRunningSystem = "Darwin";
#else
constexpr const char* kRunningSystem = "Linux";
#endif

TEST(SystemName, ReportsTheRunningSystemUnlessATestSetsIt) {
    {
        testing::ScopedEnv unset(SYSTEM_NAME_ENV, std::nullopt);
        EXPECT_EQ(system_name(), kRunningSystem);
    }
    {
        testing::ScopedEnv empty(SYSTEM_NAME_ENV, "");
        EXPECT_EQ(system_name(), kRunningSystem);
    }
    testing::ScopedEnv mac(SYSTEM_NAME_ENV, "Darwin");
    EXPECT_EQ(system_name(), "Darwin");
}

}  // namespace
}  // namespace kestrelune
