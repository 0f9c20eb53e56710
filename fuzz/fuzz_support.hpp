#pragma once
// What the fuzz targets share: a private scratch folder per process for the
// readers that only take a path, and quiet logging.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrelune::fuzz {

namespace fs = std::filesystem;

// A folder of our own under $TMPDIR (or /tmp), made on first use and
// removed when the process ends normally.
inline const fs::path& scratch_dir() {
    static const fs::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrelune-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch_dir(), ec);
        });
        return fs::path(pattern);
    }();
    return dir;
}

// Writes bytes to a file in the scratch folder, replacing it; returns its path.
inline fs::path write_scratch(const std::string& name, std::string_view bytes) {
    fs::path path = scratch_dir() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kestrelune::fuzz
