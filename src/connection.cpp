#include "connection.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/experimental/channel.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "protocol.hpp"

namespace kestrelune {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Logger& logger() {
    static const Logger logger("kestrelune.connection");
    return logger;
}

const char* const CONTROL_SURFACE_HINT =
    "Is Ableton Live running with the 'kestrelune' control surface selected under "
    "Settings \u2192 Link, Tempo & MIDI?";
const char* const LOST_HINT = "Ableton may have been closed or the set reloaded";
const char* const TIMEOUT_HINT =
    "Live may be busy (loading, rendering, modal dialog). The command may still complete "
    "\u2014 verify state with get_session_snapshot before retrying a mutating command.";

WireError lost_error() { return WireError(codes::NOT_CONNECTED, "connection to Ableton lost", LOST_HINT); }

// Seconds as a timer duration; absurdly long waits are capped instead of
// overflowing the clock.
Clock::duration seconds(double s) {
    s = std::clamp(s, 0.0, 1.0e9);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string whole_seconds(double s) { return std::to_string(round_half_even(s)); }

bool is_aborted(const std::error_code& ec) { return ec == asio::error::operation_aborted; }

[[noreturn]] void throw_cancelled() {
    throw std::system_error(asio::error::operation_aborted, "cancelled");
}

bool is_cancellation(const std::exception& e) {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    return se && is_aborted(se->code());
}

// Member of an object, null when absent; anything but an object is refused.
json member(const json& obj, const char* key) {
    if (!obj.is_object()) throw InvalidArgumentError(std::string("not a JSON object: ") + text_form(obj));
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

// "Kind('message')", how failures show in the reader's warning.
std::string represent(const std::exception& e) { return kind_name_of(e) + "(" + quote_text(e.what()) + ")"; }

// An asynchronous, non-reentrant lock: a channel with room for one token.
class AsyncLock {
public:
    explicit AsyncLock(const asio::any_io_executor& ex) : ch_(ex, 1) {}
    asio::awaitable<void> lock() { co_await ch_.async_send(std::error_code{}, true, asio::use_awaitable); }
    void unlock() { ch_.try_receive([](std::error_code, bool) {}); }

private:
    // (A second value in the signature sidesteps an ambiguity of the
    // channel traits for a lone error code.)
    asio::experimental::channel<void(std::error_code, bool)> ch_;
};

struct Unlocker {
    AsyncLock& lock;
    ~Unlocker() { lock.unlock(); }
};

// The result slot of one sent request. Its timer doubles as the wake-up
// signal: finishing the slot cancels the caller's timed wait.
struct PendingSlot {
    explicit PendingSlot(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool finished = false;
    bool has_value = false;
    json value;
    std::exception_ptr error;

    void complete(json v) {
        if (finished) return;
        finished = true;
        has_value = true;
        value = std::move(v);
        timer.cancel();
    }
    void fail(std::exception_ptr e) {
        if (finished) return;
        finished = true;
        error = std::move(e);
        timer.cancel();
    }
};

// One opened TCP stream. A stream that is no longer the connection's
// current one is left alone by everybody but its own reader.
struct Stream {
    explicit Stream(tcp::socket s) : socket(std::move(s)), drained(socket.get_executor()) {
        drained.expires_at(Clock::time_point::max());  // woken by cancel() only
    }
    tcp::socket socket;
    bool closing = false;
    // Frames handed over but not yet taken by the socket. One flusher writes
    // them, so the frames of callers resumed together leave in one write.
    std::string outbox;
    bool flushing = false;
    std::uint64_t queued = 0;   // bytes handed over on this stream
    std::uint64_t written = 0;  // bytes the socket has taken
    std::error_code write_error;
    asio::steady_timer drained;  // wakes the senders whenever bytes were written

    void shut() {
        closing = true;
        std::error_code ignored;
        socket.close(ignored);
        drained.cancel();
    }
};

}  // namespace

struct kestreluneConnection::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::string h, int p)
        : executor(std::move(ex)), host(std::move(h)), port(p), connect_lock(executor) {}

    asio::any_io_executor executor;
    const std::string host;
    const int port;
    json hello;  // null until the first greeting
    std::shared_ptr<Stream> stream;
    std::map<std::int64_t, std::shared_ptr<PendingSlot>> pending;  // id order = registration order
    std::int64_t next_id = 1;
    AsyncLock connect_lock;
    std::vector<std::pair<SubscriptionId, EventCallback>> subscribers;
    SubscriptionId next_subscription = 1;

    bool connected() const { return stream && !stream->closing && stream->socket.is_open(); }

    asio::awaitable<void> ensure_connected();
    asio::awaitable<std::optional<std::string>> attempt_connect(tcp::socket& socket);
    void start_stream(tcp::socket socket);
    static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s);
    void drop_stream(const std::shared_ptr<Stream>& s);
    void route(const json& frame);
    void route_event(const json& frame);
    void route_response(const json& frame);
    void fail_all_pending(const WireError& error);
    void forget(std::int64_t id, const std::shared_ptr<PendingSlot>& slot);
    void close();

    asio::awaitable<json> call_once(const std::string& cmd, const json& params, double timeout,
                                    bool last_attempt, std::optional<WireError>& retry_error);
    asio::awaitable<std::optional<std::string>> send(const std::shared_ptr<Stream>& s,
                                                     const std::string& frame);
    static asio::awaitable<void> flush(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s);
    void lose_stream(const std::shared_ptr<Stream>& s, std::error_code ec);
};

// ---------------------------------------------------------------- connecting

asio::awaitable<void> kestreluneConnection::Impl::ensure_connected() {
    if (connected()) co_return;
    co_await connect_lock.lock();
    Unlocker unlock{connect_lock};
    if (connected()) co_return;
    std::string last_failure;
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
        tcp::socket socket(executor);
        auto failure = co_await attempt_connect(socket);
        if (!failure) {
            start_stream(std::move(socket));
            co_return;
        }
        last_failure = *failure;
        asio::steady_timer pause(executor, seconds(CONNECT_BACKOFF[std::min(attempt, 2)]));
        co_await pause.async_wait(asio::use_awaitable);
    }
    throw WireError(codes::NOT_CONNECTED,
                    "cannot reach Ableton on " + host + ":" + std::to_string(port) + " (" +
                        last_failure + ")",
                    CONTROL_SURFACE_HINT);
}

// One attempt, name resolution included, within the connect time limit.
// Returns the failure's text, or nothing on success; a cancellation of the
// caller passes through.
asio::awaitable<std::optional<std::string>> kestreluneConnection::Impl::attempt_connect(tcp::socket& socket) {
    tcp::resolver resolver(executor);
    asio::steady_timer limit(executor, seconds(CONNECT_TIMEOUT));
    auto timed_out = std::make_shared<bool>(false);
    limit.async_wait([&socket, &resolver, timed_out](std::error_code ec) {
        if (ec) return;
        *timed_out = true;
        resolver.cancel();
        std::error_code ignored;
        socket.close(ignored);
    });
    std::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    if (!ec) co_return std::nullopt;
    if (*timed_out) co_return std::string("timed out");
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    co_return ec.message();
}

void kestreluneConnection::Impl::start_stream(tcp::socket socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    stream = std::make_shared<Stream>(std::move(socket));
    asio::co_spawn(executor, read_loop(shared_from_this(), stream), asio::detached);
    logger().info("connected to " + host + ":" + std::to_string(port));
}

// ---------------------------------------------------------------- reading

asio::awaitable<void> kestreluneConnection::Impl::read_loop(std::shared_ptr<Impl> self,
                                                           std::shared_ptr<Stream> s) {
    FrameDecoder decoder;
    std::vector<char> buf(READ_SIZE);
    try {
        for (;;) {
            std::error_code ec;
            std::size_t n = co_await s->socket.async_read_some(
                asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof) break;
            if (ec) {
                // Closed on purpose (close, or a failed write): leave quietly.
                if (s->closing || is_aborted(ec)) break;
                throw std::system_error(ec);
            }
            auto result = decoder.feed(std::string_view(buf.data(), n));
            // Frames that arrived before a bad one still reach their callers.
            for (const auto& frame : result.frames) {
                if (s->closing) break;
                self->route(frame);
            }
            if (result.error) std::rethrow_exception(result.error);
        }
    } catch (const std::exception& e) {
        if (!s->closing) logger().warning("reader loop error: " + represent(e));
    }
    self->drop_stream(s);
}

// Ends a stream: its socket is closed; only while it is still the current
// stream does it take the writer away and fail the waiting calls, so a late
// reader of an old stream never touches a newer one.
void kestreluneConnection::Impl::drop_stream(const std::shared_ptr<Stream>& s) {
    s->shut();
    if (stream != s) return;
    stream.reset();
    fail_all_pending(lost_error());
}

void kestreluneConnection::Impl::route(const json& frame) {
    if (!frame.is_object()) throw InvalidArgumentError("frame is not a JSON object: " + text_form(frame));
    if (frame.contains("event")) {
        route_event(frame);
    } else {
        route_response(frame);
    }
}

void kestreluneConnection::Impl::route_event(const json& frame) {
    const json& event = frame["event"];
    const std::string name = event.is_string() ? event.get<std::string>() : text_form(event);
    auto it = frame.find("data");
    const json data = it == frame.end() ? json::object() : *it;
    if (event == "hello") {
        json previous = std::exchange(hello, data);
        if (is_set(previous) && member(previous, "boot_id") != member(data, "boot_id")) {
            logger().info("Ableton was restarted (new boot_id)");
        }
    }
    auto callbacks = subscribers;  // changes during delivery count from the next event on
    for (auto& [id, callback] : callbacks) {
        try {
            callback(name, data);
        } catch (const std::exception& e) {
            logger().exception("event subscriber failed", e);
        }
    }
}

void kestreluneConnection::Impl::route_response(const json& frame) {
    auto id_it = frame.find("id");
    const json id = id_it == frame.end() ? json(nullptr) : *id_it;
    std::shared_ptr<PendingSlot> slot;
    if (id.is_number()) {
        const double as_double = id.get<double>();
        const auto key = id.is_number_float() ? static_cast<std::int64_t>(as_double) : id.get<std::int64_t>();
        if (!id.is_number_float() || static_cast<double>(key) == as_double) {
            if (auto found = pending.find(key); found != pending.end()) {
                slot = found->second;
                pending.erase(found);
            }
        }
    }
    if (!slot || slot->finished) {
        if (log_enabled(LogLevel::DEBUG)) logger().debug("late/unknown response for id " + text_form(id) + " ignored");
        return;
    }
    auto ok = frame.find("ok");
    if (ok != frame.end() && *ok == true) {
        auto data = frame.find("data");
        slot->complete(data == frame.end() ? json::object() : *data);
        return;
    }
    auto err = frame.find("error");
    if (err == frame.end() || err->is_null()) {
        slot->fail(std::make_exception_ptr(WireError::from_error(json::object())));
    } else if (err->is_object()) {
        slot->fail(std::make_exception_ptr(WireError::from_error(*err)));
    } else {
        slot->fail(std::make_exception_ptr(WireError(codes::INTERNAL, text_form(*err))));
    }
}

void kestreluneConnection::Impl::fail_all_pending(const WireError& error) {
    auto taken = std::exchange(pending, {});
    auto e = std::make_exception_ptr(error);
    for (auto& [id, slot] : taken) slot->fail(e);
}

void kestreluneConnection::Impl::forget(std::int64_t id, const std::shared_ptr<PendingSlot>& slot) {
    auto it = pending.find(id);
    if (it != pending.end() && it->second == slot) pending.erase(it);
}

void kestreluneConnection::Impl::close() {
    if (stream) {
        stream->shut();  // also ends the reader, which then leaves quietly
        stream.reset();
    }
    fail_all_pending(WireError(codes::NOT_CONNECTED, "connection closed"));
}

// ---------------------------------------------------------------- calls

// Hands one whole frame to the stream and waits until the socket has taken
// it, so a slow peer holds the senders back and a failed write is the
// sender's own failure. Returns the failure's text when the stream is gone
// or writing failed (empty when there was no stream), nothing on success.
// Frames are appended whole on the one loop thread, so they never
// interleave; the appending itself never waits.
asio::awaitable<std::optional<std::string>> kestreluneConnection::Impl::send(
    const std::shared_ptr<Stream>& s, const std::string& frame) {
    if (!s || s != stream || s->closing) co_return std::string();
    s->outbox += frame;
    s->queued += frame.size();
    const std::uint64_t mine = s->queued;
    if (!s->flushing) {
        // The flusher runs after the current turn of the loop, so the frames
        // of every caller resumed by one read leave in one write.
        s->flushing = true;
        asio::co_spawn(executor, flush(shared_from_this(), s), asio::detached);
    }
    while (s->written < mine && !s->write_error && !s->closing) {
        std::error_code ec;
        co_await s->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    }
    if (s->written >= mine) co_return std::nullopt;
    if (s->write_error) co_return s->write_error.message();
    co_return std::string();
}

// Writes the outbox until it is empty. Runs detached from every caller, so
// no cancellation can tear a frame in half.
asio::awaitable<void> kestreluneConnection::Impl::flush(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s) {
    std::string writing;
    while (!s->outbox.empty() && !s->closing) {
        writing.clear();
        std::swap(writing, s->outbox);
        std::error_code ec;
        co_await asio::async_write(s->socket, asio::buffer(writing), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            self->lose_stream(s, ec);
            break;
        }
        s->written += writing.size();
        s->drained.cancel();
    }
    s->flushing = false;
}

// A write failed: the stream is broken, so the next call must reconnect and
// the calls waiting on it cannot get their answers any more.
void kestreluneConnection::Impl::lose_stream(const std::shared_ptr<Stream>& s, std::error_code ec) {
    s->write_error = ec;
    drop_stream(s);
}

asio::awaitable<json> kestreluneConnection::Impl::call_once(const std::string& cmd, const json& params,
                                                            double timeout, bool last_attempt,
                                                            std::optional<WireError>& retry_error) {
    auto self = shared_from_this();
    co_await ensure_connected();
    auto s = stream;
    const std::int64_t id = next_id++;
    auto slot = std::make_shared<PendingSlot>(executor);
    pending[id] = slot;
    try {
        json request = json::object();
        request["id"] = id;
        request["cmd"] = cmd;
        request["params"] = params;
        const std::string frame = encode_frame(request);

        if (auto failure = co_await send(s, frame)) {
            forget(id, slot);
            retry_error = WireError(codes::NOT_CONNECTED, "send failed: " + *failure);
            co_return json();
        }
        if (!slot->finished && timeout > 0) {
            slot->timer.expires_after(seconds(timeout));
            std::error_code ec;
            co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!slot->finished && is_aborted(ec)) throw_cancelled();
        }
        if (!slot->finished) {
            slot->finished = true;
            forget(id, slot);
            throw WireError(codes::TIMEOUT,
                            "no response for '" + cmd + "' within " + whole_seconds(timeout) + "s",
                            TIMEOUT_HINT);
        }
    } catch (...) {
        // Whatever ends the wait (encoding, time-out, the caller's
        // cancellation) takes the entry out, so nothing waits for ever.
        slot->finished = true;
        forget(id, slot);
        throw;
    }
    if (slot->has_value) co_return std::move(slot->value);
    try {
        std::rethrow_exception(slot->error);
    } catch (const WireError& e) {
        if (e.code() != codes::NOT_CONNECTED || last_attempt) throw;
        retry_error = e;
    }
    co_return json();
}

// ---------------------------------------------------------------- public

kestreluneConnection::kestreluneConnection(asio::any_io_executor executor, std::string host, int port)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(host), port)) {}

kestreluneConnection::~kestreluneConnection() { impl_->close(); }

const std::string& kestreluneConnection::host() const { return impl_->host; }
int kestreluneConnection::port() const { return impl_->port; }
bool kestreluneConnection::connected() const { return impl_->connected(); }
json kestreluneConnection::hello() const { return impl_->hello; }
std::size_t kestreluneConnection::pending_count() const { return impl_->pending.size(); }
void kestreluneConnection::close() { impl_->close(); }

asio::awaitable<void> kestreluneConnection::ensure_connected() {
    auto impl = impl_;
    co_await impl->ensure_connected();
}

asio::awaitable<json> kestreluneConnection::call(std::string cmd, json params, double timeout, bool mutating) {
    auto impl = impl_;
    if (params.is_null() || (params.is_object() && params.empty())) params = json::object();
    const int attempts = mutating ? 1 : 2;
    std::optional<WireError> last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::optional<WireError> retry_error;
        json result = co_await impl->call_once(cmd, params, timeout, attempt + 1 == attempts, retry_error);
        if (!retry_error) co_return result;
        last = std::move(retry_error);
    }
    throw *last;
}

kestreluneConnection::SubscriptionId kestreluneConnection::subscribe(EventCallback callback) {
    const SubscriptionId id = impl_->next_subscription++;
    impl_->subscribers.emplace_back(id, std::move(callback));
    return id;
}

void kestreluneConnection::unsubscribe(SubscriptionId id) {
    auto& subs = impl_->subscribers;
    subs.erase(std::remove_if(subs.begin(), subs.end(), [id](const auto& s) { return s.first == id; }),
               subs.end());
}

// ---------------------------------------------------------------- jobs

namespace {

// Events of one job, handed from the reader to the follower. Pushing never
// waits; it wakes a follower that waits on the timer.
struct JobQueue {
    explicit JobQueue(const asio::any_io_executor& ex) : wake(ex) {}
    std::deque<json> entries;
    asio::steady_timer wake;
};

struct Unsubscriber {
    kestreluneConnection& conn;
    kestreluneConnection::SubscriptionId id;
    ~Unsubscriber() { conn.unsubscribe(id); }
};

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : text_form(v); }

// The end of a job as the call's result or failure; nothing while it runs.
std::optional<json> job_outcome(const json& status, const json& job_id) {
    const json state = member(status, "state");
    if (state == "done") {
        json result = member(status, "result");
        return status.contains("result") ? result : json::object();
    }
    if (state == "cancelled") {
        throw WireError(codes::LIVE_ERROR, "job " + text_of(job_id) + " was cancelled");
    }
    if (state == "failed") {
        json err = member(status, "error");
        if (!is_set(err)) err = json::object();
        if (!err.is_object()) throw InvalidArgumentError("job error is not a JSON object: " + text_form(err));
        const std::string code = err.contains("code") ? text_of(err["code"]) : codes::LIVE_ERROR;
        const std::string message = err.contains("message") ? text_of(err["message"]) : "job failed";
        std::optional<std::string> hint;
        if (err.contains("hint") && !err["hint"].is_null()) hint = text_of(err["hint"]);
        throw WireError(code, message, hint);
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<json> kestreluneConnection::call_job(std::string cmd, json params, double submit_timeout,
                                                     double overall_timeout, ProgressCallback on_progress,
                                                     double poll_interval) {
    auto impl = impl_;
    json reply = co_await call(cmd, params, submit_timeout);
    const json job_id = member(reply, "job_id");
    if (!is_set(job_id)) co_return reply;

    auto queue = std::make_shared<JobQueue>(impl->executor);
    Unsubscriber unsubscribe{*this, subscribe([queue, job_id](const std::string& event, const json& data) {
                                 if (!data.is_object()) return;
                                 auto it = data.find("job_id");
                                 if (it == data.end() || *it != job_id) return;
                                 json entry = json::object();
                                 entry["event"] = event;
                                 entry["data"] = data;
                                 queue->entries.push_back(std::move(entry));
                                 queue->wake.cancel();
                             })};

    const auto deadline = Clock::now() + seconds(overall_timeout);
    for (;;) {
        const auto remaining = deadline - Clock::now();
        if (overall_timeout <= 0 || remaining <= Clock::duration::zero()) {
            throw WireError(codes::TIMEOUT,
                            "job " + text_of(job_id) + " (" + cmd + ") exceeded " + whole_seconds(overall_timeout) + "s",
                            "it may still be running \u2014 check job_status or cancel_job " + text_of(job_id));
        }
        if (queue->entries.empty()) {
            queue->wake.expires_after(std::min(seconds(poll_interval), remaining));
            std::error_code ec;
            co_await queue->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (queue->entries.empty() && is_aborted(ec)) throw_cancelled();
        }
        json status;
        if (!queue->entries.empty()) {
            status = std::move(queue->entries.front()["data"]);
            queue->entries.pop_front();
        } else {
            json poll = json::object();
            poll["job_id"] = job_id;
            status = co_await call("job_status", std::move(poll), JOB_STATUS_TIMEOUT, false);
        }
        if (on_progress) {
            try {
                co_await on_progress(status);
            } catch (const std::exception& e) {
                if (is_cancellation(e)) throw;
                logger().exception("progress callback failed", e);
            }
        }
        if (auto outcome = job_outcome(status, job_id)) co_return std::move(*outcome);
    }
}

}  // namespace kestrelune
