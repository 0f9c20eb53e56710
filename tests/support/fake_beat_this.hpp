#pragma once
// A stand-in for the beat tracker library itself (the Python package
// `beat_this` with `beat_this.inference.File2Beats`), for tests that run the
// real helper tools/beat_this_reference.py. Put `python_path()` first on
// PYTHONPATH and `plan_env()` into the helper's environment.
//
// Like learned-model libraries it prints on standard output while it loads
// and runs: through Python's print, straight to descriptor 1, from native
// code (C's printf and puts, one line left in C's buffer until exit) and
// from a child process. Then it answers as the plan file says.
#include <filesystem>
#include <map>
#include <string>

#include "common/json.hpp"

namespace kestrelune::testing {

class FakeBeatThis {
public:
    // Writes the package into `dir` (created when missing).
    explicit FakeBeatThis(const std::filesystem::path& dir);

    // The folder to put first on PYTHONPATH.
    std::filesystem::path python_path() const { return dir_ / "python"; }
    // The environment the helper needs: PYTHONPATH and the plan's path.
    std::map<std::string, std::string> env() const;

    // What the next runs do. The tracker returns `beats` and `downbeats`.
    void answer(const json& beats, const json& downbeats);
    // The tracker raises RuntimeError(message) once it has been called.
    void fail(const std::string& message);
    // Importing File2Beats raises ModuleNotFoundError(message).
    void missing(const std::string& message);

private:
    void write_plan(const json& plan) const;
    std::filesystem::path dir_;
};

}  // namespace kestrelune::testing
