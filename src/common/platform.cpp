/*
 * Returns a non-empty environment override first, then the name uname gives, or an empty string if
 * uname fails.
 */
#include "common/platform.hpp"

#include <sys/utsname.h>

#include <cstdlib>

namespace kestrelune {

std::string system_name() {
    if (const char* forced = std::getenv(SYSTEM_NAME_ENV); forced != nullptr && *forced != '\0') {
        return forced;
    }
    struct utsname info {};
    if (uname(&info) != 0) return "";
    return info.sysname;
}

}  // namespace kestrelune
