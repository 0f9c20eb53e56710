#pragma once
// Facts about the operating system the program runs on, asked anew on every
// call (nothing is fixed when the program is built).
#include <string>

namespace kestrelune {

// The environment variable that, when set and not empty, stands in for the
// system name. It exists so that tests on one platform can run the code
// paths of another (the program is made for macOS, its tests run on Linux);
// nothing in normal use sets it.
inline constexpr const char* SYSTEM_NAME_ENV = "KESTRELUNE_TEST_SYSTEM_NAME";

// The operating system's name as uname reports it: "Darwin" on macOS,
// "Linux" on Linux.
std::string system_name();

}  // namespace kestrelune
