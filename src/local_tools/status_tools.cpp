// connection_status: does the remote script inside Live answer?
#include "common/errors.hpp"
#include "common/text.hpp"
#include "connection.hpp"
#include "local_tools.hpp"

namespace kestrelune {

namespace {

// Ping answer time limit; connecting first is not counted.
constexpr double STATUS_PING_TIMEOUT = 5.0;

asio::awaitable<json> connection_status(kestreluneConnection& conn) {
    json reply;
    try {
        reply = co_await conn.call("ping", json::object(), STATUS_PING_TIMEOUT, /*mutating=*/false);
    } catch (const WireError& e) {
        // A failed check is an answer, not an error of the tool.
        co_return json{{"connected", false}, {"error", e.what()}};
    }
    if (!reply.is_object()) throw JsonError("ping reply is not an object: " + text_form(reply));
    json report = {{"connected", true}, {"hello", conn.hello()}};
    for (auto it = reply.begin(); it != reply.end(); ++it) report[it.key()] = it.value();
    co_return report;
}

}  // namespace

LocalTool make_connection_status_tool(kestreluneConnection& conn) {
    return LocalTool{
        "connection_status",
        "Check the connection to Ableton Live. Returns Live version, tempo and track count when connected, "
        "or a diagnosis when not.",
        json{{"type", "object"}, {"properties", json::object()}},
        [&conn](json) { return connection_status(conn); },
    };
}

}  // namespace kestrelune
