#pragma once
// A small Model Context Protocol server: JSON-RPC 2.0, one message a line,
// over a pair of file descriptors (standard input and output when serving).
//
// It owns what the server core relies on and nothing more: initialize, ping,
// tools/list, tools/call with argument validation against the listed input
// schemas, notifications/cancelled and progress notifications. Every request
// runs as its own task on the event loop, so a slow tool call never holds up
// the others. When the input ends, requests still running are cancelled and
// get no answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "common/json.hpp"
#include "common/log.hpp"

namespace kestrelune::mcp {

// Protocol revisions this server speaks, newest first. A client asking for
// one of them gets it; any other request gets the newest.
const std::vector<std::string>& supported_protocol_versions();

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The longest input line (one message) the server reads, in bytes without
// the line end. Far beyond any real request (a wire frame carries at most
// 32 MiB), it keeps a client that never sends a line end from growing the
// input buffer without bound; a longer line is answered with an error and
// skipped.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t(128) << 20;

// Whether a failure is the cancellation of the task that caught it (what an
// awaited operation throws once its task has been cancelled).
bool is_cancellation(const std::exception_ptr& e);

struct ToolDefinition {
    std::string name;
    std::string description;
    json input_schema;
};

// A schema checked once and kept for the calls that follow: either the
// compiled schema or the reason it could not be compiled.
class CompiledSchema {
public:
    explicit CompiledSchema(const json& schema);
    ~CompiledSchema();
    CompiledSchema(const CompiledSchema&) = delete;
    CompiledSchema& operator=(const CompiledSchema&) = delete;

    // Empty when the schema itself is sound.
    const std::optional<std::string>& schema_fault() const { return fault_; }
    // The validator's message for the first problem of `instance`, or
    // nothing when it passes. Must not be called on a faulty schema.
    std::optional<std::string> validate(const json& instance) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<std::string> fault_;
};

// Rewrites, in place, each whole-number float of `instance` that stands
// where `schema` allows an integer as the integer of the same value (4.0 and
// 1e0 are integers to JSON Schema; clients written in Python send them so).
// Tools then receive integers however the client wrote them. Members keep
// their order; other values, and floats beyond the 64-bit integer range,
// stay as they are. Follows properties, additionalProperties, items,
// additionalItems, allOf, anyOf and oneOf; not $ref or patternProperties.
void whole_numbers_to_integers(const json& schema, json& instance);

// The text of a failed validation: the validator's description of the
// problem and, unless it concerns the arguments as a whole, " (at " and
// where it sits in `instance`, one "[key]" or "[index]" per level, then
// ")". `context` is the validator's path to that place; an object key in it
// may be written bare ([tempo]) or in quotes (["tempo"]), which give the
// same text.
std::string validation_error_text(const std::string& description, const std::vector<std::string>& context,
                                  const json& instance);

class Server;

// The request being served, as its handler sees it.
class RequestContext {
public:
    RequestContext(Server& server, json request_id, json progress_token)
        : server_(server), id_(std::move(request_id)), token_(std::move(progress_token)) {}

    const json& request_id() const { return id_; }
    // The `_meta.progressToken` of the request; null when it carries none.
    const json& progress_token() const { return token_; }
    // Sends a notification to the client that sent this request.
    void send_notification(const std::string& method, json params);

private:
    Server& server_;
    json id_;
    json token_;
};

// Raised by a list handler to answer "tools/list" with a JSON-RPC error.
using ListToolsHandler = std::function<asio::awaitable<std::vector<ToolDefinition>>()>;
// Answers one tool call with its list of content items; any exception it
// raises becomes an error result holding the exception's text.
using CallToolHandler = std::function<asio::awaitable<json>(
    const std::string& name, json arguments, RequestContext& ctx)>;

class Server {
public:
    Server(asio::any_io_executor executor, std::string name, std::string version);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void on_list_tools(ListToolsHandler handler) { list_tools_ = std::move(handler); }
    void on_call_tool(CallToolHandler handler, bool validate_input = true) {
        call_tool_ = std::move(handler);
        validate_input_ = validate_input;
    }

    // What initialize answers, beside the protocol version:
    // {"serverInfo": {...}, "capabilities": {...}}.
    json initialization_options() const;

    // Runs once when the input has ended, as soon as no request can answer
    // any more, before those still running are cancelled and waited for.
    void at_input_end(std::function<void()> f) { at_input_end_ = std::move(f); }

    // Serves the lines read from in_fd, writing messages to out_fd, until
    // in_fd ends. Then cancels the requests still running (they get no
    // answer), waits a short while for them to unwind and returns.
    // The descriptors are not closed.
    asio::awaitable<void> run(int in_fd, int out_fd);

    // Number of requests being served now.
    std::size_t in_flight() const { return tasks_.size(); }

    // Handles one input line (exposed for tests and benchmarks).
    void handle_line(std::string line);
    // Answers a line that was longer than MAX_LINE_BYTES.
    void handle_overlong_line();
    // Writes one message (a JSON-RPC object) as one line.
    void send(const json& message);

private:
    struct Task {
        json id;
        asio::cancellation_signal signal;
        bool cancelled = false;
    };
    struct ReaderLink;

    void handle_message(json message);
    void start_request(json message);
    asio::awaitable<json> dispatch(const json& message, RequestContext& ctx);
    asio::awaitable<json> handle_list(RequestContext& ctx);
    asio::awaitable<json> handle_call(const json& params, RequestContext& ctx);
    asio::awaitable<void> refresh_tool_cache();
    void cancel_request(const json& request_id);
    void on_input_end();
    asio::awaitable<void> read_on_loop(asio::posix::stream_descriptor& in);
    void start_reader_thread(int in_fd);
    void send_result(const json& id, json result);
    void send_error(const json& id, int code, const std::string& message);

    asio::any_io_executor executor_;
    std::string name_;
    std::string version_;
    ListToolsHandler list_tools_;
    CallToolHandler call_tool_;
    bool validate_input_ = true;
    std::function<void()> at_input_end_;

    // The definitions of the last listing by name, with their compiled
    // schemas (compiled on first use).
    std::map<std::string, json> tool_schemas_;
    std::map<std::string, std::shared_ptr<CompiledSchema>> compiled_;

    std::map<std::uint64_t, std::unique_ptr<Task>> tasks_;
    std::uint64_t next_task_ = 0;

    int out_fd_ = -1;
    bool closing_ = false;
    std::unique_ptr<asio::steady_timer> input_end_;
    std::shared_ptr<ReaderLink> reader_link_;
    std::thread reader_;
    bool reader_done_ = false;
    Logger log_{"kestrelune.mcp"};
};

}  // namespace kestrelune::mcp
