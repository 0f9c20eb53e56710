#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kestrelune {

namespace fs = std::filesystem;

fs::path executable_path() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::path("/proc/self/exe") : exe;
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
