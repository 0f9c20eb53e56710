#pragma once
// The simulated Live's in-memory session and the answers of its commands
// (private to the fake; tests use fake_live.hpp).
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "common/json.hpp"

namespace kestrelune::testing::fake {

struct SessionState {
    json song;  // the whole session document, see default_session()
    std::chrono::steady_clock::time_point anchor = std::chrono::steady_clock::now();
};

// One command's answer from the session; throws FakeLiveError for an error
// answer.
using CommandHandler = std::function<json(SessionState& state, const json& params)>;

const std::map<std::string, CommandHandler>& session_commands();
json make_default_session();

// Lets the song position move on while the transport runs.
void advance_clock(SessionState& state);

// Replaces "$N.field" texts in a batch step's params by fields of earlier
// step results (0-based N).
json resolve_batch_refs(const json& params, const json& results);

}  // namespace kestrelune::testing::fake
