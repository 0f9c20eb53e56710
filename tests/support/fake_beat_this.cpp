/*
 * Writes a small Python package to disk that takes the place of the real tracker, and steers it
 * through a JSON plan file. The package and the plan live under one folder, and env() tells the
 * child process where both are. The plan is read when the module is imported, so a change affects
 * the next process and not one already running.
 */
#include "support/fake_beat_this.hpp"

#include "support/test_env.hpp"

namespace kestrelune::testing {

namespace fs = std::filesystem;

namespace {

// The chatter comes before each outcome, so even a failing run has noisy output. "missing" is
// tested at import, "fail" only when the tracker is called, after the check that the helper asked
// for final0 on the CPU without dbn.
const char* const INFERENCE_PY = R"PY("""Stand-in for beat_this.inference: prints as learned models do, then
answers from the plan file named by FAKE_BEAT_THIS_PLAN."""
import ctypes
import json
import os
import sys

_libc = ctypes.CDLL(None)
with open(os.environ["FAKE_BEAT_THIS_PLAN"], encoding="utf-8") as _f:
    _PLAN = json.load(_f)


def _chatter(where):
    mark = "tracker chatter " + where
    print(mark + ": print")
    sys.stdout.write(mark + ": stdout write\n")
    os.write(1, (mark + ": descriptor 1\n").encode())
    _libc.puts((mark + ": native puts").encode())
    _libc.printf(b"%s: native printf\n", mark.encode())
    _libc.fflush(None)
    # Left in C's buffer: it goes out when the process ends.
    _libc.printf(b"%s: native printf, flushed at exit\n", mark.encode())
    os.system("echo '" + mark + ": child process'")
    print(mark + ": stderr", file=sys.stderr)


_chatter("while importing")
if "missing" in _PLAN:
    raise ModuleNotFoundError(_PLAN["missing"])


class File2Beats:
    def __init__(self, checkpoint_path="final0", device="cuda", dbn=True):
        _chatter("while loading")
        self.setup = [checkpoint_path, device, dbn]

    def __call__(self, path):
        _chatter("while tracking")
        if self.setup != ["final0", "cpu", False]:
            raise RuntimeError("unexpected setup " + repr(self.setup))
        if "fail" in _PLAN:
            raise RuntimeError(_PLAN["fail"])
        return _PLAN["beats"], _PLAN["downbeats"]
)PY";

}  // namespace

// Ends by writing an empty answer, because importing the package opens the plan file and would
// fail if none existed.
FakeBeatThis::FakeBeatThis(const fs::path& dir) : dir_(dir) {
    fs::create_directories(python_path() / "beat_this");
    write_file(python_path() / "beat_this" / "__init__.py", "print('tracker chatter: package import')\n");
    write_file(python_path() / "beat_this" / "inference.py", INFERENCE_PY);
    answer(json::array(), json::array());
}

std::map<std::string, std::string> FakeBeatThis::env() const {
    return {{"PYTHONPATH", python_path().string()}, {"FAKE_BEAT_THIS_PLAN", (dir_ / "plan.json").string()}};
}

void FakeBeatThis::answer(const json& beats, const json& downbeats) {
    write_plan({{"beats", beats}, {"downbeats", downbeats}});
}

void FakeBeatThis::fail(const std::string& message) { write_plan({{"fail", message}}); }

void FakeBeatThis::missing(const std::string& message) { write_plan({{"missing", message}}); }

// Replaces the whole plan, so the last of answer(), fail() and missing() wins and nothing from an
// earlier one lingers.
void FakeBeatThis::write_plan(const json& plan) const { write_file(dir_ / "plan.json", plan.dump()); }

}  // namespace kestrelune::testing
