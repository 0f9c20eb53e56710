/*
 * Sets up surroundings for tests: folders, files, scripts and environment values, plus a polling
 * wait. Environment scopes save the old value and put it back through the same setter, where an
 * empty optional means unset. The PATH helper is one such scope over a value built from the
 * current PATH, so nested scopes have to end in reverse order.
 */
#include "support/test_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrelune::testing {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}
}  // namespace

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "kestrelune-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    // Resolved, so that paths the program resolves compare equal to ours
    // (macOS's temporary folders lie behind a symbolic link to /private).
    path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// old_ is read through the member name_, as the parameter has been moved from; this relies on
// name_ being declared before old_.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(get_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well as a failed write, since both leave the stream in a failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    write_file(p, "#!/bin/sh\n" + body);
    // Mode 0755: without the execute bits the script could not be started by name through PATH.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    return p;
}

PathPrepend::PathPrepend(const fs::path& dir)
    : env_("PATH", dir.string() + ":" + get_env("PATH").value_or("/usr/bin:/bin")) {}

long long file_time_ns(fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool eventually(const std::function<bool()>& pred, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so it runs at least once even with 0 seconds.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kestrelune::testing
