// The connection check behind "status".
#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "appcli.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "connection.hpp"

namespace kestrelune {

namespace {

// The outcome of the ping: the success report, or the failure it ended with.
using PingOutcome = std::variant<json, std::exception_ptr>;

// Declared ahead so that ping_once can build the report inside its own try: the JsonError for a
// reply that is not an object is then caught like a failed call.
json success_report(const json& hello, const json& reply);

// Hands an exception back as a value. The || race in ping ends at the first branch that succeeds,
// so a throwing branch would leave the failure waiting for the timer instead of ending the race at
// once.
asio::awaitable<PingOutcome> ping_once(kestreluneConnection& conn, double timeout) {
    try {
        json reply = co_await conn.call("ping", json::object(), timeout, false);
        co_return success_report(conn.hello(), reply);
    } catch (...) {
        co_return std::current_exception();
    }
}

std::chrono::steady_clock::duration seconds(double s) {
    // Far beyond any useful check; keeps the conversion in range.
    s = std::clamp(s, 0.0, 1e9);
    // On a nanosecond clock 1e9 s is 1e18 ticks, within the 64-bit limit of about 9.2e18. A
    // negative time becomes 0.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

json failure_report(const std::string& error, const std::string& code) {
    json report = json::object();
    report["connected"] = false;
    report["error"] = error;
    report["code"] = code;
    return report;
}

json success_report(const json& hello, const json& reply) {
    if (!reply.is_object()) throw JsonError("ping reply is not a JSON object: " + dump_compact(reply));
    json report = json::object();
    report["connected"] = true;
    report["hello"] = hello;
    for (auto it = reply.begin(); it != reply.end(); ++it) report[it.key()] = it.value();
    return report;
}

bool is_os_error(const std::exception& e) {
    return dynamic_cast<const OSError*>(&e) || dynamic_cast<const FileNotFoundError*>(&e) ||
           dynamic_cast<const std::system_error*>(&e);
}

// Rethrows to choose by type: a WireError keeps its own code, operating-system errors share
// NOT_CONNECTED, and the bare throw sends others on unchanged.
json report_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const WireError& e) {
        return failure_report(e.what(), e.code());
    } catch (const std::exception& e) {
        if (!is_os_error(e)) throw;
        return failure_report(e.what(), codes::NOT_CONNECTED);
    }
}

std::string no_answer_text(const std::string& host, int port, double timeout) {
    return "keine Antwort von " + host + ":" + std::to_string(port) + " innerhalb von " +
           format_fixed(timeout, 0) + "s";
}

asio::awaitable<json> ping(std::string host, int port, double timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    kestreluneConnection conn(ex, host, port);
    // One second beyond the call's own timeout: with 5 the timer fires after 6 s, which leaves the
    // call room to report its own time-out first.
    asio::steady_timer limit(ex, seconds(timeout + 1.0));
    // The race flattens the outcome: report, failure, or the limit ran out.
    std::variant<json, std::exception_ptr, std::monostate> raced =
        co_await (ping_once(conn, timeout) || limit.async_wait(asio::use_awaitable));
    // Done before the outcome is examined, so it also happens when report_of lets an exception
    // through.
    conn.close();
    if (raced.index() == 2) co_return failure_report(no_answer_text(host, port, timeout), codes::TIMEOUT);
    if (raced.index() == 0) co_return std::get<0>(raced);
    co_return report_of(std::get<1>(raced));
}

}  // namespace

json check_connection(const std::string& host, int port, double timeout_seconds) {
    asio::io_context io;
    json report;
    std::exception_ptr failure;
    // The handler writes to locals by reference; they outlive it because io.run() below runs the
    // coroutine to its end before this function goes on.
    asio::co_spawn(io, ping(host, port, timeout_seconds), [&](std::exception_ptr e, json r) {
        failure = e;
        report = std::move(r);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return report;
}

}  // namespace kestrelune
