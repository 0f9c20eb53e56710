// Cost of the connection layer over a bare loopback round trip, against the
// simulated Live, in one process:
//   bare      one socket, encode -> write -> read -> decode, one request at a time
//   seq       kestreluneConnection::call, one at a time
//   conc64    64 callers sharing the one connection
//   down10    ten callers at once while Live is down, against one caller
// Goals: the median of `seq` at most 1.5x the bare median; `conc64` at least
// 5x the calls per second of `seq`; `down10` answered within one connect
// sequence (about 3.8 s) plus a small margin.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio.hpp>

#include "connection.hpp"
#include "protocol.hpp"
#include "support/fake_live.hpp"

namespace {

using kestrelune::json;
using Clock = std::chrono::steady_clock;

// Warm-up calls run through the same code as the measured ones, but their figures are thrown away.
constexpr int WARMUP = 500;
constexpr int SEQUENTIAL = 5000;
constexpr int CALLERS = 64;
// With 64 callers this makes 12,800 calls in the concurrent run.
constexpr int CALLS_PER_CALLER = 200;

struct Figures {
    double calls_per_second = 0;
    double median_us = 0;
    double p99_us = 0;
};

// Takes the latencies by value because it sorts them. There must be at least one, since the median
// is read by index.
Figures summarise(std::vector<double> latencies_us, double elapsed_s) {
    std::sort(latencies_us.begin(), latencies_us.end());
    Figures f;
    // Uses wall time and not the sum of the latencies, because concurrent calls overlap: 12,800
    // calls in 0.2 s are 64,000 a second, however long each one waited.
    f.calls_per_second = latencies_us.size() / elapsed_s;
    f.median_us = latencies_us[latencies_us.size() / 2];
    // For 5000 samples this is index 4950 of the sorted list, which leaves 49 slower calls above
    // it.
    f.p99_us = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
    return f;
}

double micros_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

asio::awaitable<Figures> bare_round_trips(std::uint16_t port, int count) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // Turns off Nagle's algorithm, so a small request is not held back while earlier data awaits
    // acknowledgement.
    socket.set_option(asio::ip::tcp::no_delay(true));
    kestrelune::FrameDecoder decoder;
    std::vector<char> buf(65536);
    std::vector<json> ready;
    // One read may complete no frame or several, so this reads until at least one is ready and
    // keeps the extras for later calls. The captures live in the lambda object and not in the
    // coroutine frame, so the lambda must outlive every await on it.
    auto next_frame = [&]() -> asio::awaitable<json> {
        while (ready.empty()) {
            std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
            ready = decoder.feed_or_throw(std::string_view(buf.data(), n));
        }
        json f = std::move(ready.front());
        ready.erase(ready.begin());
        co_return f;
    };
    (void)co_await next_frame();  // the greeting
    std::vector<double> latencies;
    const auto start = Clock::now();
    for (int id = 1; id <= count; ++id) {
        // The clock starts before the request is built, so JSON and framing work count as part of
        // the round trip.
        const auto t = Clock::now();
        json request = json::object();
        request["id"] = id;
        request["cmd"] = "ping";
        request["params"] = json::object();
        const std::string frame = kestrelune::encode_frame(request);
        co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
        json answer = co_await next_frame();
        // With one request in flight the next frame must be its answer. A frame without an id
        // reads as 0, which never matches because ids start at 1.
        if (answer.value("id", 0) != id) throw std::runtime_error("bare round trip out of step");
        latencies.push_back(micros_since(t));
    }
    co_return summarise(std::move(latencies), std::chrono::duration<double>(Clock::now() - start).count());
}

// Holds references to the connection and the shared list, so both must outlive it. Callers add to
// the list without a lock because one thread runs the io_context and they switch only at co_await.
asio::awaitable<void> caller(kestrelune::kestreluneConnection& conn, int count, std::vector<double>& latencies) {
    for (int i = 0; i < count; ++i) {
        const auto t = Clock::now();
        co_await conn.call("ping");
        latencies.push_back(micros_since(t));
    }
}

// The sequential figure also comes from here, with one caller, so both figures carry the same
// spawning and timing overhead.
asio::awaitable<Figures> concurrent_calls(kestrelune::kestreluneConnection& conn, int callers, int each) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<double> latencies;
    int finished = 0;
    // This timer serves as a signal: it is set too far ahead to expire, and the last caller to
    // finish wakes the waiter by cancelling it.
    asio::steady_timer all_done(ex, Clock::time_point::max());
    const auto start = Clock::now();
    for (int c = 0; c < callers; ++c) {
        asio::co_spawn(ex, caller(conn, each, latencies), [&](std::exception_ptr e) {
            // An exception thrown in this handler leaves through io.run_one, so a failed call
            // stops the benchmark instead of leaving the timer waiting.
            if (e) std::rethrow_exception(e);
            if (++finished == callers) all_done.cancel();
        });
    }
    std::error_code ec;
    // Cancelling completes the wait with an error. Sending that into ec keeps the normal ending
    // from being thrown as an exception.
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return summarise(std::move(latencies), std::chrono::duration<double>(Clock::now() - start).count());
}

// Seconds until `callers` concurrent calls to a Live that is down have all
// failed.
asio::awaitable<double> calls_to_a_down_live(std::uint16_t port, int callers) {
    auto ex = co_await asio::this_coro::executor;
    // A new connection for each measurement keeps the state left by one group of callers out of
    // the next.
    kestrelune::kestreluneConnection conn(ex, "127.0.0.1", port);
    int finished = 0;
    asio::steady_timer all_done(ex, Clock::time_point::max());
    const auto start = Clock::now();
    for (int c = 0; c < callers; ++c) {
        asio::co_spawn(ex, conn.call("ping"), [&](std::exception_ptr e, json) {
            // Failure is the expected result here, so only a call that succeeds is treated as an
            // error.
            if (!e) throw std::runtime_error("a Live that is down answered");
            if (++finished == callers) all_done.cancel();
        });
    }
    std::error_code ec;
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) out.emplace(std::move(v));
    });
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without doing anything. Stepping one handler at a time lets this return once the result is
    // in, even if other work is still pending.
    io.restart();
    while (!out && !failure) io.run_one();
    if (failure) std::rethrow_exception(failure);
    return *out;
}

void row(const std::string& figure, double ours, double reference, const std::string& goal) {
    std::printf("ROW\t%s\t%.1f\t%.1f\t%.2f\t%s\n", figure.c_str(), ours, reference, ours / reference, goal.c_str());
}

}  // namespace

int main() {
    // Declared first so that it is destroyed last, after the connection and the io_context that
    // talk to it.
    kestrelune::testing::FakeLive live;
    asio::io_context io;

    run(io, bare_round_trips(live.port(), WARMUP));
    const Figures bare = run(io, bare_round_trips(live.port(), SEQUENTIAL));

    kestrelune::kestreluneConnection conn(io.get_executor(), "127.0.0.1", live.port());
    // Uses the same connection as the measured runs, so the cost of first use falls into the
    // warm-up.
    run(io, concurrent_calls(conn, 1, WARMUP));
    const Figures seq = run(io, concurrent_calls(conn, 1, SEQUENTIAL));
    const Figures conc = run(io, concurrent_calls(conn, CALLERS, CALLS_PER_CALLER));

    std::printf("%-34s %12s %12s %12s\n", "", "calls/s", "median us", "p99 us");
    std::printf("%-34s %12.0f %12.1f %12.1f\n", "bare loopback round trip", bare.calls_per_second, bare.median_us, bare.p99_us);
    std::printf("%-34s %12.0f %12.1f %12.1f\n", "connection, sequential", seq.calls_per_second, seq.median_us, seq.p99_us);
    std::printf("%-34s %12.0f %12.1f %12.1f\n", "connection, 64 concurrent callers", conc.calls_per_second, conc.median_us, conc.p99_us);

    // For latency a lower ratio is better: 42 us against a bare 30 us prints 1.40. For the calls
    // per second below, a higher one is better. The goals are only printed and do not affect the
    // exit code.
    row("connection median latency us (ref: bare)", seq.median_us, bare.median_us, "ratio <= 1.5");
    row("connection p99 latency us (ref: bare)", seq.p99_us, bare.p99_us, "-");
    row("connection sequential calls/s (ref: bare)", seq.calls_per_second, bare.calls_per_second, "-");
    row("connection 64 callers calls/s (ref: sequential)", conc.calls_per_second, seq.calls_per_second, "ratio >= 5");
    conn.close();

    const auto down = kestrelune::testing::unused_port();
    const double one = run(io, calls_to_a_down_live(down, 1));
    // The ten callers share one connection object. If one caller fails after 3.8 s, the goal
    // allows ten about 4.2 s, while ten connect sequences in a row would take about 38 s.
    const double ten = run(io, calls_to_a_down_live(down, 10));
    std::printf("%-34s %12.2f s (one caller: %.2f s)\n", "ten callers, Live down", ten, one);
    row("ten calls to a Live that is down, s (ref: one caller)", ten, one, "ratio <= 1.1");
    return 0;
}
