#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kestrelune {

namespace fs = std::filesystem;

namespace {

// The running executable as the system reports it, links not yet resolved.
fs::path reported_executable() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (::_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    return fs::path(buf.data());
#else
    return "/proc/self/exe";
#endif
}

}  // namespace

fs::path executable_path() {
    const fs::path reported = reported_executable();
    std::error_code ec;
    fs::path exe = fs::canonical(reported, ec);
    return ec ? reported : exe;
}

const fs::path& package_dir() {
    static const fs::path dir = fs::weakly_canonical(executable_path().parent_path() / "kestrelune_server");
    return dir;
}

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

fs::path expand_user(const std::string& path) {
    if (path == "~") return home_dir();
    if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
    return path;
}

PrivateFolder::PrivateFolder(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw fs::filesystem_error("cannot create a temporary folder", tmpl, std::error_code(errno, std::generic_category()));
    path_ = tmpl;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace kestrelune
