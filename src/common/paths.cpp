#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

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

namespace {

// A new folder named `prefix` and a unique part in the system's folder for
// temporary files; when that is missing, no folder or not writable, in
// /tmp, as common tools do.
fs::path make_private_folder(const std::string& prefix) {
    std::vector<fs::path> bases;
    std::vector<std::string> failures;
    try {
        bases.push_back(fs::temp_directory_path());
    } catch (const fs::filesystem_error& e) {
        failures.push_back(quote_text(e.path1().string()) + ": " + e.code().message());
    }
    if (bases.empty() || bases.front() != "/tmp") bases.push_back("/tmp");
    for (const fs::path& base : bases) {
        std::string tmpl = (base / (prefix + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data())) return tmpl;
        failures.push_back(quote_text(base.string()) + ": " + std::strerror(errno));
    }
    std::string reasons;
    for (const std::string& f : failures) reasons += (reasons.empty() ? "" : "; ") + f;
    throw OSError("no folder for temporary files can be made (" + reasons +
                  ") \u2014 set TMPDIR to a writable folder");
}

// The private folders that exist now, so that the server can remove them
// when it ends while their owners are still at work.
class LiveFolders {
public:
    fs::path make(const std::string& prefix) {
        const std::lock_guard lock(mutex_);
        if (ending_) throw OSError("no temporary folder is made while the server ends");
        fs::path path = make_private_folder(prefix);
        folders_.insert(path);
        return path;
    }
    void remove(const fs::path& path) {
        const std::lock_guard lock(mutex_);
        if (folders_.erase(path)) remove_quietly(path);
    }
    void remove_all() {
        const std::lock_guard lock(mutex_);
        ending_ = true;
        for (const fs::path& path : folders_) remove_quietly(path);
        folders_.clear();
    }

private:
    static void remove_quietly(const fs::path& path) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::mutex mutex_;
    std::set<fs::path> folders_;
    bool ending_ = false;
};

// Never destroyed: worker threads may still use it while the process exits.
LiveFolders& live_folders() {
    static LiveFolders& folders = *new LiveFolders;
    return folders;
}

}  // namespace

PrivateFolder::PrivateFolder(const std::string& prefix) : path_(live_folders().make(prefix)) {}

PrivateFolder::~PrivateFolder() { live_folders().remove(path_); }

void remove_all_private_folders() { live_folders().remove_all(); }

}  // namespace kestrelune
