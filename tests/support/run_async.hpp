#pragma once
// Drives coroutines on a test's io_context:
//   json r = run_async(io, conn.call("ping"));           // result or rethrown failure
//   auto a = spawn_async(io, conn.call("x"));            // several at once ...
//   run_until(io, [&] { return a->done; });              // ... then run the loop
// Every wait is bounded by a generous limit, so a hung test fails instead of
// hanging the suite.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <asio.hpp>

namespace kestrelune::testing {

template <class T>
struct AsyncOutcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    asio::cancellation_signal cancel;  // emit(asio::cancellation_type::terminal) to cancel

    T get() {
        if (!done) throw std::logic_error("coroutine has not finished");
        if (error) std::rethrow_exception(error);
        return *value;
    }
};

template <>
struct AsyncOutcome<void> {
    bool done = false;
    std::exception_ptr error;
    asio::cancellation_signal cancel;

    void get() {
        if (!done) throw std::logic_error("coroutine has not finished");
        if (error) std::rethrow_exception(error);
    }
};

template <class T>
std::shared_ptr<AsyncOutcome<T>> spawn_async(asio::io_context& io, asio::awaitable<T> work) {
    auto out = std::make_shared<AsyncOutcome<T>>();
    auto token = asio::bind_cancellation_slot(out->cancel.slot(), [out](std::exception_ptr e, auto... v) {
        out->done = true;
        out->error = e;
        if constexpr (sizeof...(v) > 0) {
            if (!e) out->value.emplace(std::move(v)...);
        }
    });
    asio::co_spawn(io, std::move(work), std::move(token));
    return out;
}

// Runs the loop until pred() holds; false when `limit_seconds` passed first.
inline bool run_until(asio::io_context& io, const std::function<bool()>& pred, double limit_seconds = 60.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the loop for about `seconds`, e.g. to let a peer's action arrive.
inline void run_for(asio::io_context& io, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    run_until(io, [&] { return std::chrono::steady_clock::now() >= end; }, seconds + 1.0);
}

template <class T>
T run_async(asio::io_context& io, asio::awaitable<T> work, double limit_seconds = 60.0) {
    auto out = spawn_async(io, std::move(work));
    if (!run_until(io, [&] { return out->done; }, limit_seconds)) {
        throw std::runtime_error("coroutine did not finish in time");
    }
    return out->get();
}

}  // namespace kestrelune::testing
