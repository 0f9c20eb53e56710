/*
 * Serves MCP as JSON-RPC, one message a line, between two file descriptors. Bytes are read on the
 * event loop or by a reader thread, cut into lines by LineSplitter, and handled on the loop by
 * handle_line and handle_message. Each request gets its own coroutine in start_request, with
 * dispatch choosing the answer and send writing it. The task records, schema caches and closing
 * flag have no locks, so this relies on one thread running the loop. When the input ends, run
 * silences the output, cancels the open requests and waits briefly for them.
 */
#include "mcp.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/pipe.hpp"
#include "common/text.hpp"

namespace kestrelune::mcp {

namespace {

using namespace std::chrono_literals;

// How long the server waits, once the input has ended, for cancelled
// requests to unwind before it returns anyway.
constexpr auto CANCEL_GRACE = 2s;

// A failure answered as a JSON-RPC error rather than a result.
struct RpcError : std::runtime_error {
    RpcError(int c, const std::string& message) : std::runtime_error(message), code(c) {}
    // Sent to the client unchanged as the code of the error answer.
    int code;
};

// Rethrows because an exception pointer cannot be inspected directly. The pointer must not be
// null.
std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Also used for progress tokens. Null, fractions and whole-number floats such as 1.0 are refused.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// A tool's failure travels as a successful JSON-RPC result flagged isError, unlike an RpcError,
// which rejects the request itself.
json error_result(const std::string& text) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

// An empty line counts as blank, and so does one holding only the carriage return of a CRLF line
// end.
bool is_blank(const std::string& line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Writes the whole message. An output that does not block (one the client
// set so, or one that shares its open file with our input, which the loop
// reads without blocking) is waited on when full: a message cut short
// would corrupt every line after it.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data. If 4 of 10 bytes go out, the next round starts
        // at offset 4 with 6 left.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Waits without a time limit, holding up the calling thread, and so the loop,
                // until the client reads.
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                    throw std::system_error(errno, std::generic_category(), "poll");
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Asio reports a cancelled operation as a system error with this code; any other exception is an
// ordinary failure. The pointer must not be null.
bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Order matters: dispatch offers the first entry to a client whose requested version is not
// listed.
const std::vector<std::string>& supported_protocol_versions() {
    static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                      "2024-11-05", "2024-10-07"};
    return versions;
}

// Goes through send, so a notification issued after the input has ended is dropped.
void RequestContext::send_notification(const std::string& method, json params) {
    server_.send(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// The reading side: a thread doing blocking reads, so any kind of standard
// input (pipe, file, terminal) works, handing complete lines to the loop.
struct Server::ReaderLink {
    // Set to null when the server stops using the link. Callbacks still queued on the loop test it
    // and then do nothing, instead of reaching a dead server.
    std::atomic<Server*> server{nullptr};
    // The two ends of a pipe that wakes the reader thread out of its poll; -1 means not open.
    int stop_read = -1;
    int stop_write = -1;
    ~ReaderLink() {
        if (stop_read >= 0) ::close(stop_read);
        if (stop_write >= 0) ::close(stop_write);
    }
};

namespace {

// `server` must be a member of the object that `keep` owns: holding `keep` in the queued callback
// is what keeps that reference valid.
void post_line(const asio::any_io_executor& ex, const std::shared_ptr<void>& keep,
               std::atomic<Server*>& server, std::string line) {
    asio::post(ex, [keep, &server, line = std::move(line)]() mutable {
        if (Server* s = server.load()) s->handle_line(std::move(line));
    });
}

}  // namespace

Server::Server(asio::any_io_executor executor, std::string name, std::string version)
    : executor_(std::move(executor)), name_(std::move(name)), version_(std::move(version)) {}

// The order matters: first the pointer is cleared so queued callbacks turn into no-ops, then a
// byte in the pipe wakes the reader, and only then is the thread joined. Without the byte the join
// could wait for input that never comes.
Server::~Server() {
    if (reader_link_) {
        reader_link_->server.store(nullptr);
        char b = 0;
        [[maybe_unused]] auto r = ::write(reader_link_->stop_write, &b, 1);
    }
    if (reader_.joinable()) reader_.join();
}

// Merged into the initialize answer. With listChanged false, clients are not promised a notice
// when the tools change.
json Server::initialization_options() const {
    return json{{"serverInfo", json{{"name", name_}, {"version", version_}}},
                {"capabilities", json{{"tools", json{{"listChanged", false}}}}}};
}

// Cuts a byte stream into lines; a last line without its line end is
// handed out by finish(). A line longer than MAX_LINE_BYTES is never held
// whole: it is reported once through on_overflow as soon as it passes the
// limit, its bytes are dropped, and reading picks up again after its line
// end.
class LineSplitter {
public:
    // Passes on each complete line without its line end and keeps the rest for the next chunk.
    // Chunks "ab" and "c\nd" yield the line "abc" and leave "d" pending.
    template <class F, class O>
    void feed(const char* data, std::size_t n, F&& on_line, O&& on_overflow) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (data[i] != '\n') continue;
            // This line end closes a line already reported as too long, so reading simply resumes
            // after it.
            if (skipping_) {
                skipping_ = false;
            } else if (pending_.size() + (i - start) > MAX_LINE_BYTES) {
                // The line end is already in this chunk, so there is nothing left to skip and
                // skipping_ stays false.
                drop_pending();
                on_overflow();
            } else {
                pending_.append(data + start, i - start);
                on_line(std::move(pending_));
                // A moved-from string has unspecified content, so it is emptied before the next
                // line is collected.
                pending_.clear();
            }
            start = i + 1;
        }
        if (skipping_) return;
        // Checked before appending, so pending_ never grows past the limit. A line of exactly
        // MAX_LINE_BYTES is still accepted.
        if (pending_.size() + (n - start) > MAX_LINE_BYTES) {
            drop_pending();
            skipping_ = true;
            on_overflow();
            return;
        }
        pending_.append(data + start, n - start);
    }
    template <class F>
    void finish(F&& on_line) {
        // The tail of an overlong line is not handed out, as it has already been reported.
        if (!skipping_ && !pending_.empty()) on_line(std::move(pending_));
        drop_pending();
        skipping_ = false;
    }

private:
    // Swapping with a new string releases the memory, which clear() would normally keep reserved.
    void drop_pending() { std::string().swap(pending_); }

    std::string pending_;
    // True from the report of an overlong line until its line end arrives.
    bool skipping_ = false;
};

// The descriptor belongs to run, which waits for this coroutine, within the grace period, before
// closing it.
asio::awaitable<void> Server::read_on_loop(asio::posix::stream_descriptor& in) {
    LineSplitter lines;
    std::vector<char> buf(65536);
    auto handle = [this](std::string line) { handle_line(std::move(line)); };
    auto overflow = [this] { handle_overlong_line(); };
    for (;;) {
        asio::error_code ec;
        std::size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // End of file arrives as an error code too, so every error is treated as the end of the
        // input.
        if (ec) break;
        lines.feed(buf.data(), n, handle, overflow);
    }
    // A last line without a line end is handled before the end is signalled, while answers can
    // still be sent.
    lines.finish(handle);
    on_input_end();
}

void Server::start_reader_thread(int in_fd) {
    auto link = std::make_shared<ReaderLink>();
    int pipefd[2];
    if (make_cloexec_pipe(pipefd) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    link->stop_read = pipefd[0];
    link->stop_write = pipefd[1];
    // Stored before the thread starts, so its first callback already finds the server.
    link->server.store(this);
    reader_link_ = link;

    // The thread captures the link and a copy of the executor, not the server itself. It reaches
    // the server only through callbacks posted to the loop.
    reader_ = std::thread([link, in_fd, ex = executor_]() {
        std::shared_ptr<void> keep = link;
        LineSplitter lines;
        auto post = [&](std::string line) { post_line(ex, keep, link->server, std::move(line)); };
        auto overflow = [&] {
            asio::post(ex, [keep, link]() {
                if (Server* s = link->server.load()) s->handle_overlong_line();
            });
        };
        char buf[65536];
        for (;;) {
            // Watches the input and the stop pipe together, so the thread can be ended while the
            // input is silent.
            pollfd fds[2] = {{in_fd, POLLIN, 0}, {link->stop_read, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Returns without flushing a partial line or signalling the end, unlike the breaks
            // below, since nobody is left to receive them.
            if (fds[1].revents) return;  // the server is going away
            ssize_t n = ::read(in_fd, buf, sizeof buf);
            // The input may have been made non-blocking through another descriptor that shares it,
            // so having nothing to read is not an end.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            lines.feed(buf, static_cast<std::size_t>(n), post, overflow);
        }
        // The remaining line is posted before the end of input, so the loop receives them in that
        // order.
        lines.finish(post);
        asio::post(ex, [keep, link]() {
            if (Server* s = link->server.load()) s->on_input_end();
        });
    });
}

asio::awaitable<void> Server::run(int in_fd, int out_fd) {
    out_fd_ = out_fd;
    closing_ = false;
    // A timer that never expires serves as an event: on_input_end cancels it, and that completes
    // the wait below.
    input_end_ = std::make_unique<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());

    // Pipes and sockets (what clients give us) are read on the loop itself;
    // files and terminals, which the loop cannot wait on or should not be
    // switched to non-blocking, by a thread of their own.
    std::unique_ptr<asio::posix::stream_descriptor> in;
    bool reading_on_loop = false;
    if (!::isatty(in_fd)) {
        // Reading through a duplicate lets the stream be closed at the end without closing the
        // caller's descriptor.
        int fd = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 0);  // for us alone, never for a child
        if (fd >= 0) {
            asio::error_code ec;
            in = std::make_unique<asio::posix::stream_descriptor>(executor_);
            in->assign(fd, ec);
            if (ec) {
                ::close(fd);
                // If the loop cannot take the descriptor, the empty pointer selects the reader
                // thread below.
                in.reset();
            }
        }
    }
    if (in) {
        reading_on_loop = true;
        asio::co_spawn(executor_, read_on_loop(*in), [this](std::exception_ptr) { reader_done_ = true; });
    } else {
        start_reader_thread(in_fd);
    }

    asio::error_code ec;
    co_await input_end_->async_wait(asio::redirect_error(asio::use_awaitable, ec));

    // The input has ended: what still runs is cancelled and answers nothing.
    closing_ = true;
    // Runs after closing_ is set, so whatever it brings to an end can no longer send an answer,
    // and before the cancellations, so work it unblocks can unwind.
    if (at_input_end_) at_input_end_();
    // Finished tasks are erased by a posted callback, not at once, so tasks_ does not change
    // during this loop.
    for (auto& [key, task] : tasks_) {
        task->cancelled = true;
        task->signal.emit(asio::cancellation_type::terminal);
    }
    asio::steady_timer wait(executor_);
    auto deadline = std::chrono::steady_clock::now() + CANCEL_GRACE;
    // Checks every 5 ms until the tasks, and the reader on the loop if there is one, are finished,
    // or the 2 seconds are over. Tasks that remain stay in tasks_.
    while ((!tasks_.empty() || (reading_on_loop && !reader_done_)) && std::chrono::steady_clock::now() < deadline) {
        wait.expires_after(5ms);
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reader_.joinable()) reader_.join();
    if (reader_link_) reader_link_->server.store(nullptr);
    reader_link_.reset();
    if (in) in->close(ec);
    // From here on send drops everything, so a task that finishes late cannot write to a
    // descriptor no longer in use.
    out_fd_ = -1;
}

// Does nothing before run has created the timer.
void Server::on_input_end() {
    if (input_end_) input_end_->cancel();
}

void Server::handle_line(std::string line) {
    if (is_blank(line)) return;
    json message;
    try {
        // Invalid UTF-8 is replaced before parsing, so stray bytes inside a string do not cost the
        // whole message.
        message = parse_json(utf8_replace_invalid(line));
    } catch (const std::exception& e) {
        // The id cannot be known when parsing fails, so the answer carries null.
        send_error(nullptr, PARSE_ERROR, std::string("Parse error: ") + e.what());
        return;
    }
    handle_message(std::move(message));
}

void Server::handle_overlong_line() {
    send_error(nullptr, INVALID_REQUEST,
               "Invalid Request: message longer than " + std::to_string(MAX_LINE_BYTES) +
                   " bytes; it was skipped up to its line end");
}

// Sorts one parsed message into request, notification or error. The checks run in order and the
// first that fails gives the only answer; a message with an id and a text method becomes a
// request.
void Server::handle_message(json message) {
    if (message.is_array()) {
        send_error(nullptr, INVALID_REQUEST, "Invalid Request: batches are not supported; send one message a line");
        return;
    }
    if (!message.is_object()) {
        send_error(nullptr, INVALID_REQUEST, "Invalid Request: a message must be a JSON object");
        return;
    }
    const bool has_id = message.contains("id");
    // Later errors quote the id only if it is usable, otherwise null.
    json id = has_id && valid_id(message["id"]) ? message["id"] : json(nullptr);
    auto jsonrpc = message.find("jsonrpc");
    if (jsonrpc == message.end() || *jsonrpc != "2.0") {
        send_error(id, INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\"");
        return;
    }
    if (has_id && !valid_id(message["id"])) {
        send_error(nullptr, INVALID_REQUEST, "Invalid Request: id must be a string or an integer");
        return;
    }
    auto method = message.find("method");
    if (method == message.end()) {
        // A response to a request of ours; this server sends none.
        if (has_id && (message.contains("result") || message.contains("error"))) return;
        send_error(id, INVALID_REQUEST, "Invalid Request: no method");
        return;
    }
    if (!method->is_string()) {
        send_error(id, INVALID_REQUEST, "Invalid Request: method must be a string");
        return;
    }
    if (has_id) {
        start_request(std::move(message));
        return;
    }
    // Notifications get no answer, whatever happens to them.
    const std::string& name = method->get_ref<const std::string&>();
    // Other notifications, and a cancellation without a requestId, are ignored.
    if (name == "notifications/cancelled") {
        auto params = message.find("params");
        if (params != message.end() && params->is_object() && params->contains("requestId"))
            cancel_request((*params)["requestId"]);
    }
}

void Server::start_request(json message) {
    // Tasks are keyed by a counter of our own, not by the client's id, so a reused id cannot
    // overwrite a request that is still running.
    const std::uint64_t key = next_task_++;
    auto& task = tasks_[key];
    task = std::make_unique<Task>();
    task->id = message["id"];
    // The slot refers to the signal inside the task, so the record has to live until the coroutine
    // has completed.
    auto slot = task->signal.slot();

    // Passed to co_spawn as a callable, not called here: the coroutine reads the closure's
    // captures, and co_spawn keeps the closure alive while it runs.
    auto body = [this, key, message = std::move(message)]() -> asio::awaitable<void> {
        json id = message["id"];
        json token = nullptr;
        if (auto p = message.find("params"); p != message.end() && p->is_object()) {
            if (auto meta = p->find("_meta"); meta != p->end() && meta->is_object()) {
                if (auto t = meta->find("progressToken"); t != meta->end() && valid_id(*t)) token = *t;
            }
        }
        RequestContext ctx(*this, id, token);
        std::optional<json> result;
        std::optional<std::pair<int, std::string>> error;
        std::exception_ptr failure;
        try {
            result = co_await dispatch(message, ctx);
        } catch (const RpcError& e) {
            error.emplace(e.code, e.what());
        } catch (...) {
            failure = std::current_exception();
        }
        // Looked up again because the state may have changed while dispatch was suspended. A
        // request cancelled by the client or by the end of input gets no answer, even if it
        // finished.
        auto it = tasks_.find(key);
        const bool cancelled = closing_ || it == tasks_.end() || it->second->cancelled;
        if (cancelled) co_return;
        if (failure) {
            // A cancellation nobody asked for still needs an answer.
            error.emplace(INTERNAL_ERROR, is_cancellation(failure) ? std::string("request cancelled")
                                                                   : exception_text(failure));
        }
        if (error)
            send_error(id, error->first, error->second);
        else
            send_result(id, std::move(*result));
    };

    asio::co_spawn(executor_, std::move(body),
                   asio::bind_cancellation_slot(slot, [this, key](std::exception_ptr) {
                       // The slot still belongs to the finishing task here;
                       // drop the record once it is done with it.
                       asio::post(executor_, [this, key]() { tasks_.erase(key); });
                   }));
}

// Marks the task before emitting, so its body sees the flag when it resumes. An unknown or already
// finished id has no effect. The text "1" does not match the number 1.
void Server::cancel_request(const json& request_id) {
    for (auto& [key, task] : tasks_) {
        if (task->id == request_id && !task->cancelled) {
            task->cancelled = true;
            task->signal.emit(asio::cancellation_type::terminal);
        }
    }
}

// Picks the answer by method; null params count as absent. Tool methods exist only once their
// handler is registered, otherwise they are answered as not found.
asio::awaitable<json> Server::dispatch(const json& message, RequestContext& ctx) {
    const std::string& method = message["method"].get_ref<const std::string&>();
    json params = json::object();
    if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
        if (!p->is_object()) throw RpcError(INVALID_PARAMS, "Invalid params: params must be an object");
        params = *p;
    }
    if (method == "initialize") {
        const auto& versions = supported_protocol_versions();
        // A listed version is echoed back: a request for "2024-11-05" gets just that, while an
        // unlisted one gets "2025-11-25".
        std::string version = versions.front();
        if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
            const auto& wanted = v->get_ref<const std::string&>();
            if (std::find(versions.begin(), versions.end(), wanted) != versions.end()) version = wanted;
        }
        json answer = {{"protocolVersion", version}};
        json options = initialization_options();
        for (auto& [k, v] : options.items()) answer[k] = v;
        co_return answer;
    }
    if (method == "ping") co_return json::object();
    if (method == "tools/list" && list_tools_) co_return co_await handle_list(ctx);
    if (method == "tools/call" && call_tool_) co_return co_await handle_call(params, ctx);
    throw RpcError(METHOD_NOT_FOUND, "Method not found");
}

// Fetches the list before clearing anything, so a failed listing leaves the old caches in place.
// The compiled schemas must go as well, since they were built from the old ones.
asio::awaitable<void> Server::refresh_tool_cache() {
    std::vector<ToolDefinition> defs = co_await list_tools_();
    tool_schemas_.clear();
    compiled_.clear();
    for (auto& d : defs) tool_schemas_[d.name] = d.input_schema;
}

asio::awaitable<json> Server::handle_list(RequestContext&) {
    std::vector<ToolDefinition> defs;
    try {
        defs = co_await list_tools_();
    } catch (const std::exception& e) {
        // A failed listing has no tool result to carry it, so it becomes a JSON-RPC error.
        throw RpcError(0, e.what());
    }
    tool_schemas_.clear();
    compiled_.clear();
    json tools = json::array();
    for (auto& d : defs) {
        // If a name is repeated, both entries are listed, but the last schema is the one used to
        // check calls.
        tool_schemas_[d.name] = d.input_schema;
        tools.push_back(json{{"name", d.name}, {"description", d.description}, {"inputSchema", d.input_schema}});
    }
    co_return json{{"tools", std::move(tools)}};
}

// Malformed params are JSON-RPC errors, thrown before the try block. Failures after that point,
// validation included, become isError results, except for cancellations.
asio::awaitable<json> Server::handle_call(const json& params, RequestContext& ctx) {
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string())
        throw RpcError(INVALID_PARAMS, "Invalid params: name must be a string");
    const std::string name = name_it->get<std::string>();
    json arguments = json::object();
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
        if (!a->is_object()) throw RpcError(INVALID_PARAMS, "Invalid params: arguments must be an object");
        arguments = *a;
    }
    try {
        if (validate_input_) {
            // A client may call a tool without listing first. A name still unknown after the
            // refresh is passed on unchecked, leaving the tool handler to answer for it.
            if (!tool_schemas_.count(name)) co_await refresh_tool_cache();
            if (auto s = tool_schemas_.find(name); s != tool_schemas_.end()) {
                auto& compiled = compiled_[name];
                // Compiled on the first call and reused until the next listing clears the cache.
                if (!compiled) compiled = std::make_shared<CompiledSchema>(s->second);
                auto keep = compiled;  // a listing during the call may drop the cache entry
                if (keep->schema_fault()) co_return error_result(*keep->schema_fault());
                // Done before validation, and on the arguments the tool will receive, so an
                // integer sent as 4.0 reaches it as 4.
                whole_numbers_to_integers(s->second, arguments);
                if (auto problem = keep->validate(arguments))
                    co_return error_result("Input validation error: " + *problem);
            }
        }
        json content = co_await call_tool_(name, std::move(arguments), ctx);
        co_return json{{"content", std::move(content)}, {"isError", false}};
    } catch (...) {
        auto failure = std::current_exception();
        // Rethrown so that start_request decides whether the client is still owed an answer.
        if (is_cancellation(failure)) throw;
        co_return error_result(exception_text(failure));
    }
}

void Server::send_result(const json& id, json result) {
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Server::send_error(const json& id, int code, const std::string& message) {
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", code}, {"message", message}}}});
}

// Every outgoing message passes here. The text is encoded in full before the first byte is
// written, so an encoding failure never leaves half a line in the output.
void Server::send(const json& message) {
    if (closing_ || out_fd_ < 0) return;
    std::string line;
    try {
        line = dump_message(message);
    } catch (const std::exception& e) {
        // The client is still owed an answer when this was one.
        log_.error(std::string("message could not be encoded: ") + e.what());
        // Only a result is replaced by an error answer. Excluding errors keeps a failing error
        // message from calling this method again and again.
        if (message.contains("id") && !message.contains("error")) {
            send_error(message["id"], INTERNAL_ERROR, std::string("answer could not be encoded: ") + e.what());
        }
        return;
    }
    line.push_back('\n');
    try {
        write_all(out_fd_, line);
    } catch (const std::exception& e) {
        // A failed write is only logged, and serving goes on until the input ends.
        log_.debug(std::string("writing to the client failed: ") + e.what());
    }
}

}  // namespace kestrelune::mcp
