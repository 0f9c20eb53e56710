#include "connection.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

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
// Why a stream was closed under the calls on it.
const char* const STALLED_WARNING = "stream closed: a request was not written within its time-out";
const char* const ABANDONED_WARNING = "stream closed: a cancelled request was only partly written";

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

// One connect sequence. Every caller that finds it under way waits for it
// and takes its outcome: the new stream, or the very same failure when one
// of its attempts began after the caller came.
struct ConnectSequence {
    explicit ConnectSequence(const asio::any_io_executor& ex) : ended(ex) {
        ended.expires_at(Clock::time_point::max());  // woken by cancel() only
    }
    bool done = false;
    bool stopped = false;  // nobody waits any more: give up
    int attempts_begun = 0;
    std::exception_ptr failure;
    int waiting = 0;
    asio::steady_timer ended;
    asio::cancellation_signal stop;
};

// One connect attempt: what its time limit acts on. The limit's handler may
// already be queued, with success, when the attempt ends in the same turn of
// the loop; so it holds the attempt only weakly and leaves an attempt that
// has ended alone.
struct ConnectAttempt {
    explicit ConnectAttempt(const asio::any_io_executor& ex) : socket(ex), resolver(ex), limit(ex) {}
    tcp::socket socket;
    tcp::resolver resolver;
    asio::steady_timer limit;
    bool ended = false;
    bool timed_out = false;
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

// One request frame on its way to a stream. The socket may take it in
// pieces; a frame of which no byte went out was never sent.
struct OutFrame {
    std::string bytes;
    std::size_t sent = 0;  // bytes the socket has taken

    bool started() const { return sent > 0; }
    bool written() const { return sent == bytes.size(); }
};

// The most frames handed to the socket in one system call.
constexpr std::size_t MAX_GATHER = 64;

// One opened TCP stream. A stream that is no longer the connection's
// current one is left alone by everybody but its own reader and writer.
//
// Writing rests on one fact: the socket is non-blocking and write_some
// returns at once, so no write is ever in flight across a suspension. Seen
// from any task, every queued frame is whole on the stream, partly on it
// (the front one only) or not on it at all, and one that is not on it can
// be taken out of the queue without a trace.
struct Stream {
    enum class State {
        Open,
        // Closed with half a frame on it, whose caller stopped waiting: the
        // frames queued behind it never went out.
        Torn,
        // Closed any other way: by the peer, a failed read or write, close().
        Lost,
    };

    explicit Stream(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    State state = State::Open;
    std::error_code write_error;  // the failed write that closed it, if one did
    // Frames not yet wholly taken by the socket, in order. Callers add whole
    // frames on the one loop thread, so they never interleave.
    std::deque<std::shared_ptr<OutFrame>> outbox;
    bool writing = false;  // the stream's writer task runs
    std::vector<asio::const_buffer> gather;

    bool open() const { return state == State::Open; }

    void end(State why, std::error_code ec) {
        state = why;
        write_error = ec;
        outbox.clear();
        std::error_code ignored;
        socket.close(ignored);
    }

    // The socket took `n` more bytes.
    void took(std::size_t n) {
        while (n > 0 && !outbox.empty()) {
            OutFrame& f = *outbox.front();
            const std::size_t part = std::min(n, f.bytes.size() - f.sent);
            f.sent += part;
            n -= part;
            if (!f.written()) break;
            outbox.pop_front();
        }
    }

    // Takes back a frame of which nothing went out.
    void withdraw(const std::shared_ptr<OutFrame>& f) {
        auto it = std::find(outbox.begin(), outbox.end(), f);
        if (it != outbox.end()) outbox.erase(it);
    }
};

WireError timeout_error(const std::string& cmd, double timeout) {
    return WireError(codes::TIMEOUT, "no response for '" + cmd + "' within " + whole_seconds(timeout) + "s",
                     TIMEOUT_HINT);
}

// Waits until the slot is finished or the deadline has passed; the
// caller's cancellation is thrown.
asio::awaitable<void> wait_for(PendingSlot& slot, Clock::time_point deadline) {
    while (!slot.finished && Clock::now() < deadline) {
        slot.timer.expires_at(deadline);
        std::error_code ec;
        co_await slot.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (!slot.finished && state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    }
}

}  // namespace

struct kestreluneConnection::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::string h, int p)
        : executor(std::move(ex)), host(std::move(h)), port(p) {}

    asio::any_io_executor executor;
    const std::string host;
    const int port;
    ConnectTiming timing;
    json hello;  // null until the first greeting
    std::shared_ptr<Stream> stream;
    std::map<std::int64_t, std::shared_ptr<PendingSlot>> pending;  // id order = registration order
    std::int64_t next_id = 1;
    std::shared_ptr<ConnectSequence> connecting;  // the sequence under way, if any
    std::vector<std::pair<SubscriptionId, EventCallback>> subscribers;
    SubscriptionId next_subscription = 1;

    bool connected() const { return stream && stream->open() && stream->socket.is_open(); }

    asio::awaitable<void> ensure_connected();
    static asio::awaitable<void> run_connect(std::shared_ptr<Impl> self, std::shared_ptr<ConnectSequence> seq);
    asio::awaitable<void> connect_attempts(ConnectSequence& seq);
    asio::awaitable<std::optional<std::string>> attempt_connect(std::shared_ptr<ConnectAttempt> attempt);
    void stop_connecting();
    void start_stream(tcp::socket socket);
    static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s);
    void end_stream(const std::shared_ptr<Stream>& s, Stream::State why, std::error_code ec = {});
    void route(const json& frame);
    void route_event(const json& frame);
    void route_response(const json& frame);
    void fail_all_pending(const WireError& error);
    void forget(std::int64_t id, const std::shared_ptr<PendingSlot>& slot);
    void close();

    asio::awaitable<json> call_once(const std::string& cmd, const json& params, double timeout,
                                    bool last_attempt, std::optional<WireError>& retry_error);

    // What one write of a stream's queue did: nothing to write (the queue is
    // empty or the stream ended), the socket took bytes, or it took none.
    enum class Pumped { Idle, Wrote, Blocked };
    void enqueue(const std::shared_ptr<Stream>& s, std::shared_ptr<OutFrame> f);
    Pumped pump(const std::shared_ptr<Stream>& s);
    static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s);
    void abandon(const std::shared_ptr<Stream>& s, const std::shared_ptr<OutFrame>& f, const char* warning);
};

// ---------------------------------------------------------------- connecting

// Joins the connect sequence under way, or starts one. The sequence runs as
// a task of its own, so a caller that stops waiting does not end it for the
// others; it ends early only when nobody waits for it any more. A caller is
// refused only on the strength of an attempt that began after it came: one
// that came after the last attempt began waits for the sequence's end and
// then goes on with the next sequence.
asio::awaitable<void> kestreluneConnection::Impl::ensure_connected() {
    for (;;) {
        if (connected()) co_return;
        auto seq = connecting;
        if (!seq) {
            seq = connecting = std::make_shared<ConnectSequence>(executor);
            auto run = run_connect(shared_from_this(), seq);
            asio::co_spawn(executor, std::move(run), asio::bind_cancellation_slot(seq->stop.slot(), asio::detached));
        }
        const int begun_before = seq->attempts_begun;
        ++seq->waiting;
        struct Leave {
            Impl& impl;
            std::shared_ptr<ConnectSequence>& seq;
            ~Leave() {
                if (--seq->waiting == 0 && !seq->done && impl.connecting == seq) impl.stop_connecting();
            }
        } leave{*this, seq};
        while (!seq->done) {
            std::error_code ec;
            co_await seq->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto state = co_await asio::this_coro::cancellation_state;
            if (!seq->done && state.cancelled() != asio::cancellation_type::none) throw_cancelled();
        }
        if (!seq->failure) co_return;
        if (seq->attempts_begun > begun_before) std::rethrow_exception(seq->failure);
    }
}

asio::awaitable<void> kestreluneConnection::Impl::run_connect(std::shared_ptr<Impl> self,
                                                             std::shared_ptr<ConnectSequence> seq) {
    try {
        co_await self->connect_attempts(*seq);
    } catch (...) {
        seq->failure = std::current_exception();
    }
    // A call that comes after this point starts a sequence of its own.
    if (self->connecting == seq) self->connecting.reset();
    seq->done = true;
    seq->ended.cancel();
}

asio::awaitable<void> kestreluneConnection::Impl::connect_attempts(ConnectSequence& seq) {
    std::string last_failure;
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
        ++seq.attempts_begun;
        auto current = std::make_shared<ConnectAttempt>(executor);
        auto failure = co_await attempt_connect(current);
        if (seq.stopped) throw_cancelled();
        if (!failure) {
            start_stream(std::move(current->socket));
            co_return;
        }
        last_failure = *failure;
        asio::steady_timer pause(executor, seconds(timing.backoff[std::min(attempt, 2)]));
        co_await pause.async_wait(asio::use_awaitable);
        if (seq.stopped) throw_cancelled();
    }
    throw WireError(codes::NOT_CONNECTED,
                    "cannot reach Ableton on " + host + ":" + std::to_string(port) + " (" +
                        last_failure + ")",
                    CONTROL_SURFACE_HINT);
}

// Ends the sequence under way; its remaining waiters get the cancellation.
void kestreluneConnection::Impl::stop_connecting() {
    auto seq = std::exchange(connecting, nullptr);
    if (!seq || seq->done) return;
    seq->stopped = true;
    seq->stop.emit(asio::cancellation_type::terminal);
}

// One attempt, name resolution included, within the connect time limit.
// Returns the failure's text, or nothing on success; a cancellation of the
// caller passes through.
asio::awaitable<std::optional<std::string>> kestreluneConnection::Impl::attempt_connect(
    std::shared_ptr<ConnectAttempt> attempt) {
    attempt->limit.expires_after(seconds(timing.limit));
    attempt->limit.async_wait([weak = std::weak_ptr<ConnectAttempt>(attempt)](std::error_code ec) {
        auto a = weak.lock();
        if (ec || !a || a->ended) return;
        a->timed_out = true;
        a->resolver.cancel();
        std::error_code ignored;
        a->socket.close(ignored);
    });
    std::error_code ec;
    auto endpoints = co_await attempt->resolver.async_resolve(host, std::to_string(port),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        if (timing.on_attempt) timing.on_attempt();
        co_await asio::async_connect(attempt->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    attempt->ended = true;
    attempt->limit.cancel();
    if (!ec) co_return std::nullopt;
    if (attempt->timed_out) co_return std::string("timed out");
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    co_return ec.message();
}

void kestreluneConnection::Impl::start_stream(tcp::socket socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The writer writes without blocking and waits for room itself.
    socket.non_blocking(true, ignored);
    // A program we start must not hold Live's socket: it would keep the
    // connection open after we close it.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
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
                // Closed on purpose (close, a failed or torn write): leave quietly.
                if (!s->open() || is_aborted(ec)) break;
                throw std::system_error(ec);
            }
            auto result = decoder.feed(std::string_view(buf.data(), n));
            // Frames that arrived before a bad one still reach their callers.
            for (const auto& frame : result.frames) {
                if (!s->open()) break;
                self->route(frame);
            }
            if (result.error) std::rethrow_exception(result.error);
        }
    } catch (const std::exception& e) {
        if (s->open()) logger().warning("reader loop error: " + represent(e));
    }
    self->end_stream(s, Stream::State::Lost);
}

// Ends a stream: its socket is closed and its queue dropped; only while it
// is still the current stream does it take the writer away and fail the
// waiting calls, so a late reader of an old stream never touches a newer one.
void kestreluneConnection::Impl::end_stream(const std::shared_ptr<Stream>& s, Stream::State why,
                                            std::error_code ec) {
    if (!s->open()) return;
    s->end(why, ec);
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
    // Also ends the reader, which then leaves quietly.
    if (auto s = std::exchange(stream, nullptr); s && s->open()) s->end(Stream::State::Lost, {});
    fail_all_pending(WireError(codes::NOT_CONNECTED, "connection closed"));
}

// ---------------------------------------------------------------- calls

// Queues a whole frame on the stream and makes sure its writer runs (a new
// writer writes at once, in this turn).
void kestreluneConnection::Impl::enqueue(const std::shared_ptr<Stream>& s, std::shared_ptr<OutFrame> f) {
    s->outbox.push_back(std::move(f));
    if (s->writing) return;
    s->writing = true;
    asio::co_spawn(executor, write_loop(shared_from_this(), s), asio::detached);
}

// Hands the queued frames to the socket, as much of them as it takes now,
// several per system call. Never waits (see Stream).
kestreluneConnection::Impl::Pumped kestreluneConnection::Impl::pump(const std::shared_ptr<Stream>& s) {
    if (!s->open() || s->outbox.empty()) return Pumped::Idle;
    s->gather.clear();
    for (const auto& f : s->outbox) {
        if (s->gather.size() == MAX_GATHER) break;
        s->gather.push_back(asio::buffer(f->bytes) + f->sent);
    }
    std::error_code ec;
    const std::size_t n = s->socket.write_some(s->gather, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Pumped::Blocked;
    if (ec) {
        // The stream is broken: the next call must reconnect, and the calls
        // waiting on it cannot get their answers any more.
        end_stream(s, Stream::State::Lost, ec);
        return Pumped::Idle;
    }
    s->took(n);
    return Pumped::Wrote;
}

// The stream's one writer: writes the queue until it is empty and waits for
// the socket to make room whenever it is full. It runs detached from every
// caller, so no caller's cancellation stops it halfway through a frame; a
// caller that stops waiting takes its frame back through abandon().
asio::awaitable<void> kestreluneConnection::Impl::write_loop(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s) {
    for (;;) {
        const Pumped pumped = self->pump(s);
        if (pumped == Pumped::Idle) break;
        if (pumped == Pumped::Wrote) {
            // The callers resumed meanwhile add their frames, and they all
            // leave in the next write.
            co_await asio::post(self->executor, asio::use_awaitable);
            continue;
        }
        std::error_code ec;
        co_await s->socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && s->open()) {
            self->end_stream(s, Stream::State::Lost, ec);
            break;
        }
    }
    s->writing = false;
}

// A caller stops waiting before its frame is written. A frame of which
// nothing went out is taken back and never sent. One that is partly out has
// left half a frame on the stream, past which the peer can read nothing, so
// the stream is closed at once; the frames queued behind it never went out
// and go on the next stream (call_once).
void kestreluneConnection::Impl::abandon(const std::shared_ptr<Stream>& s, const std::shared_ptr<OutFrame>& f,
                                         const char* warning) {
    if (f->written()) return;
    if (!f->started()) {
        s->withdraw(f);
        return;
    }
    if (!s->open()) return;
    logger().warning(warning);
    end_stream(s, Stream::State::Torn);
}

// One attempt. Its time-out runs from the moment its frame is handed to the
// stream and covers the write as well as the answer.
asio::awaitable<json> kestreluneConnection::Impl::call_once(const std::string& cmd, const json& params,
                                                            double timeout, bool last_attempt,
                                                            std::optional<WireError>& retry_error) {
    auto self = shared_from_this();
    co_await ensure_connected();
    const std::int64_t id = next_id++;
    auto frame = std::make_shared<OutFrame>();
    {
        json request = json::object();
        request["id"] = id;
        request["cmd"] = cmd;
        request["params"] = params;
        frame->bytes = encode_frame(request);
    }
    const auto deadline = Clock::now() + seconds(timeout);
    for (;;) {
        const std::shared_ptr<Stream> s = stream;
        if (!s || !s->open()) {
            // Lost between connecting and sending.
            retry_error = WireError(codes::NOT_CONNECTED, "send failed: ");
            co_return json();
        }
        auto slot = std::make_shared<PendingSlot>(executor);
        pending[id] = slot;
        enqueue(s, frame);
        try {
            co_await wait_for(*slot, deadline);
        } catch (...) {
            // Cancelled: nothing waits for the frame or its answer any more.
            abandon(s, frame, ABANDONED_WARNING);
            slot->finished = true;
            forget(id, slot);
            throw;
        }
        if (!slot->finished) {
            // Time is up. The frames up to this one still go out as far as
            // the socket takes them now (a time-out of 0 sends all the same,
            // however long the queue); what it refuses is taken back.
            while (!frame->written() && pump(s) == Pumped::Wrote) {
            }
            if (!slot->finished) {
                abandon(s, frame, STALLED_WARNING);
                slot->finished = true;
                forget(id, slot);
                throw timeout_error(cmd, timeout);
            }
        }
        if (slot->has_value) co_return std::move(slot->value);
        if (!frame->written()) {
            // The stream ended under a frame that was not out whole.
            if (s->state == Stream::State::Torn && !frame->started()) {
                // Nothing of it was sent: it goes on the next stream, under its
                // own id and in its own time.
                co_await ensure_connected();
                if (Clock::now() >= deadline) throw timeout_error(cmd, timeout);
                continue;
            }
            retry_error = WireError(codes::NOT_CONNECTED,
                                    "send failed: " + (s->write_error ? s->write_error.message() : std::string()));
            co_return json();
        }
        try {
            std::rethrow_exception(slot->error);
        } catch (const WireError& e) {
            if (e.code() != codes::NOT_CONNECTED || last_attempt) throw;
            retry_error = e;
        }
        co_return json();
    }
}

// ---------------------------------------------------------------- public

kestreluneConnection::kestreluneConnection(asio::any_io_executor executor, std::string host, int port)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(host), port)) {}

kestreluneConnection::~kestreluneConnection() {
    impl_->stop_connecting();
    impl_->close();
}

const std::string& kestreluneConnection::host() const { return impl_->host; }
int kestreluneConnection::port() const { return impl_->port; }
bool kestreluneConnection::connected() const { return impl_->connected(); }
json kestreluneConnection::hello() const { return impl_->hello; }
std::size_t kestreluneConnection::pending_count() const { return impl_->pending.size(); }
void kestreluneConnection::close() { impl_->close(); }
void kestreluneConnection::set_connect_timing(ConnectTiming timing) { impl_->timing = std::move(timing); }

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
