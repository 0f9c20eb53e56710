/*
 * Locates the command spec, reads it as raw bytes and parses it. load_spec asks spec_path for the
 * place, and load_spec_file checks the bytes for valid UTF-8 before the parser sees them. A failed
 * open or read goes through throw_os_error, which turns ENOENT into FileNotFoundError and other
 * codes into OSError.
 */
#include "spec_loader.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace kestrelune {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    // The error_code overload returns false when the lookup itself fails, so such a place is
    // passed over instead of throwing.
    return fs::exists(p, ec);
}

[[noreturn]] void throw_os_error(int err, const fs::path& path) {
    std::string text = std::string(std::strerror(err)) + ": " + quote_text(path.string());
    if (err == ENOENT) throw FileNotFoundError(text);
    throw OSError(text);
}

std::string read_whole_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, path);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // close may overwrite errno, so the read error is saved first.
            int err = errno;
            ::close(fd);
            throw_os_error(err, path);
        }
    }
    ::close(fd);
    return data;
}

}  // namespace

fs::path spec_path_for(const fs::path& pkg_dir) {
    if (const char* env = std::getenv("KESTRELUNE_SPEC"); env && *env) return fs::path(env);
    // With pkg_dir /r/src/kestrelune this gives /r/spec/commands.json.
    fs::path in_tree = pkg_dir.parent_path().parent_path() / "spec" / "commands.json";
    if (exists_following_links(in_tree)) return in_tree;
    fs::path installed = pkg_dir / "commands.json";
    if (exists_following_links(installed)) return installed;
    throw FileNotFoundError(SPEC_NOT_FOUND_MESSAGE);
}

fs::path spec_path() { return spec_path_for(package_dir()); }

json load_spec_file(const fs::path& path) {
    std::string text = read_whole_file(path);
    if (!is_valid_utf8(text)) throw JsonError(quote_text(path.string()) + " is not valid UTF-8 text");
    return parse_json(text);
}

json load_spec() { return load_spec_file(spec_path()); }

}  // namespace kestrelune
