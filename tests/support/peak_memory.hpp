#pragma once
// Peak resident memory from a child's resource usage (wait4), in bytes.
#include <sys/resource.h>

#include <cstddef>

namespace kestrelune::testing {

inline std::size_t peak_rss_bytes(const rusage& usage) {
    const auto maxrss = static_cast<std::size_t>(usage.ru_maxrss);
#ifdef __APPLE__
    return maxrss;  // macOS counts bytes
#else
    return maxrss * 1024;  // Linux counts kilobytes
#endif
}

}  // namespace kestrelune::testing
