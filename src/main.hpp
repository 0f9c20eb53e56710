#pragma once
// The server core: one MCP tool per command of the command spec plus the
// local tools, one dispatch path for every call, and the `serve` subcommand
// that runs it over standard input and output.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "mcp.hpp"

namespace kestrelune {

// Response time-out of a spec command whose entry has no `timeout`.
inline constexpr double DEFAULT_WIRE_TIMEOUT = 10.0;
// JOB_OVERALL_TIMEOUT (connection.hpp) is the floor of a job's overall limit.

inline constexpr const char* SERVER_NAME = "kestrelune";
// The version the server reports when a client connects (the package's).
inline constexpr const char* SERVER_VERSION = "1.4.0";
inline constexpr const char* DESTRUCTIVE_SUFFIX = " (DESTRUCTIVE — cannot always be undone; be sure.)";
inline constexpr const char* JOB_SUFFIX = " (Runs as a background job; this tool waits and reports progress.)";

// The configuration that `serve` reads from the environment once.
struct ServerConfig {
    LogLevel log_level = LogLevel::INFO;
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_PORT;
};

// KESTRELUNE_LOG, KESTRELUNE_HOST and KESTRELUNE_PORT, with their defaults.
// Throws InvalidArgumentError for a level name or port that cannot be used.
ServerConfig read_server_config();

// Builds the local tools around the one connection (build_local_tools, or a
// stand-in in tests).
using LocalToolFactory = std::function<LocalToolTable(kestreluneConnection&)>;

class ServerCore {
public:
    // Builds everything once, in this order: the connection (not connected),
    // the map of spec commands, the local tools, the name-collision check,
    // the MCP server with its two handlers. Throws on a spec without a
    // usable `commands` array, an entry without a name, or a collision.
    ServerCore(asio::any_io_executor executor, json spec, const std::string& host, int port,
               const LocalToolFactory& make_local_tools);

    mcp::Server& mcp() { return *mcp_; }
    kestreluneConnection& connection() { return *conn_; }

    // The tool definitions: spec commands in file order (repeated names
    // included), then the local tools in registration order.
    std::vector<mcp::ToolDefinition> list_tools() const;

    // Runs one tool and returns its one text content item (as a list).
    // Fails only with a WireError or a cancellation.
    asio::awaitable<json> call_tool(const std::string& name, json arguments, mcp::RequestContext& ctx);

    // Passes one job status on to the client as a progress notification
    // when the request asked for progress.
    asio::awaitable<void> notify_progress(mcp::RequestContext& ctx, const json& status);

private:
    asio::awaitable<json> call_wire(const std::string& name, const json& entry, json arguments,
                                    mcp::RequestContext& ctx);

    json spec_;
    std::unique_ptr<kestreluneConnection> conn_;
    std::map<std::string, json> wire_commands_;
    LocalToolTable local_tools_;
    std::unique_ptr<mcp::Server> mcp_;
    Logger log_{"kestrelune"};
};

// Loads the command spec and builds the server core around it.
std::unique_ptr<ServerCore> create_server(asio::any_io_executor executor, const ServerConfig& config,
                                          const LocalToolFactory& make_local_tools = build_local_tools);

// The list of one text content item of a tool result: a text unchanged,
// any other value as indented JSON.
json dump_result(const json& data);

// A `timeout`-like value in seconds: a JSON number, or a text spelling a
// decimal number. Throws InvalidArgumentError for anything else.
double to_seconds(const json& value, const char* what);

// The `serve` subcommand: configures logging, reads the environment, builds
// the server and serves MCP on standard input and output until the client
// closes its end. Returns 0 then; start-up failures propagate.
int serve_main();

}  // namespace kestrelune
