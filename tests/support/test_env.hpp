#pragma once
// Small helpers for tests: temporary folders, environment overrides, files,
// fake programs placed first on PATH, and waiting for a condition.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrelune::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Writes an executable shell script `name` into `dir` (creating it) with the
// given body (a "#!/bin/sh" line is added).
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// Puts `dir` first on PATH for the life of the object.
class PathPrepend {
public:
    explicit PathPrepend(const std::filesystem::path& dir);

private:
    ScopedEnv env_;
};

// A file time as nanoseconds since its clock's epoch, for assertions: a
// time point itself would be printed through std::format of floating point,
// which macOS has only from 13.3 on.
long long file_time_ns(std::filesystem::file_time_type t);

// Polls `pred` (every 10 ms) until it holds; false when `seconds` passed first.
bool eventually(const std::function<bool()>& pred, double seconds = 30.0);

}  // namespace kestrelune::testing
