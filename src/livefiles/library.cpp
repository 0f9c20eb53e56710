// Where Live files go: the User Library, the destination folder, file names.
#include <cstdint>
#include <string>
#include <system_error>

#include "common/paths.hpp"
#include "common/platform.hpp"
#include "livefiles.hpp"

namespace kestrelune::livefiles {

namespace {

// Characters that no file name keeps (besides the controls U+0000..U+001F).
constexpr std::string_view FILENAME_BAD = "\\/:*?\"<>|";

bool is_bad_filename_byte(unsigned char c) {
    return c < 0x20 || FILENAME_BAD.find(static_cast<char>(c)) != std::string_view::npos;
}

// White space as Unicode counts it (what a user sees as blank).
bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D:
        case 0x1E: case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028:
        case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point starting at s[i] (valid UTF-8 assumed; a stray byte
// counts as one character of its own).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    len = 1;
    for (int k = 0; k < extra && i + len < s.size() && is_continuation(s[i + len]); ++k, ++len) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + len]) & 0x3F);
    }
    return cp;
}

std::string_view strip_unicode_space(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && is_continuation(s[start])) --start;
        if (!is_unicode_space(decode_at(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string_view strip_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// An entry of any kind is there, a dangling symbolic link included: a free
// name must stay free when the file is created without following links.
bool is_taken(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::vector<fs::path> user_library_candidates() {
    const std::string os = system_name();
    const fs::path home = home_dir();
    if (os == "Darwin") return {home / "Music" / "Ableton" / "User Library"};
    if (os == "Windows") return {home / "Documents" / "Ableton" / "User Library"};
    return {home / ".config" / "Ableton" / "User Library"};
}

std::optional<fs::path> find_user_library() {
    for (const auto& candidate : user_library_candidates()) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

fs::path resolve_dest(const std::optional<std::string>& dest_dir, const std::string& subfolder) {
    fs::path dest;
    if (dest_dir && !dest_dir->empty()) {
        dest = expand_user(*dest_dir);
    } else {
        auto library = find_user_library();
        if (!library) {
            std::string looked;
            for (const auto& candidate : user_library_candidates()) {
                if (!looked.empty()) looked += ", ";
                looked += candidate.string();
            }
            throw LiveFileError("Ableton User Library not found (looked in: " + looked +
                                ") \u2014 pass dest_dir explicitly");
        }
        dest = *library / "kestrelune" / subfolder;
    }
    // The system would see such a name only up to its NUL, a different folder.
    if (dest.native().find('\0') != std::string::npos)
        throw fs::filesystem_error("cannot create directories", dest, std::make_error_code(std::errc::invalid_argument));
    fs::create_directories(dest);
    return dest;
}

std::string safe_filename(std::string_view name) {
    std::string replaced;
    replaced.reserve(name.size());
    for (char c : name) replaced += is_bad_filename_byte(static_cast<unsigned char>(c)) ? '_' : c;
    std::string_view result = strip_dots(strip_unicode_space(replaced));
    return result.empty() ? std::string("Untitled") : std::string(result);
}

std::pair<fs::path, bool> unique_path(const fs::path& dest) {
    if (!is_taken(dest)) return {dest, false};
    const std::string name = dest.filename().string();
    const std::size_t dot = name.rfind('.');
    const bool has_suffix = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
    const std::string suffix = has_suffix ? name.substr(dot) : std::string();
    const std::string stem = name.substr(0, name.size() - suffix.size());
    for (int n = 2; n <= 999; ++n) {
        fs::path candidate = dest.parent_path() / (stem + " " + std::to_string(n) + suffix);
        if (!is_taken(candidate)) return {candidate, true};
    }
    throw LiveFileError("cannot find a free filename next to " + dest.string());
}

}  // namespace kestrelune::livefiles
