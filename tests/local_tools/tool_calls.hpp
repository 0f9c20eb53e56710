#pragma once
// Calling a local tool's handler in a test, on the test's event loop.
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "local_tools.hpp"
#include "support/run_async.hpp"

namespace kestrelune::testing {

inline json call_tool(asio::io_context& io, const LocalTool& tool, json args = json::object()) {
    return run_async(io, tool.handler(std::move(args)));
}

// The WireError a call ends with (the test fails when it ends otherwise).
template <class Run>
WireError wire_error_of(Run run) {
    try {
        run();
    } catch (const WireError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a WireError";
    return WireError("NONE", "");
}

inline std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

}  // namespace kestrelune::testing
