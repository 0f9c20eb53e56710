#pragma once
// Blocking work (audio decoding, analysis, the beat grid, transcription, the
// save keystroke) runs on worker threads that belong to the event loop's
// execution context; the calling coroutine awaits the result and resumes on
// its own executor.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio.hpp>

namespace kestrelune {

class BlockingPool : public asio::execution_context::service {
public:
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;
    explicit BlockingPool(asio::execution_context& ctx);
    ~BlockingPool() override;
    asio::thread_pool& pool() { return pool_; }

private:
    void shutdown() override;
    asio::thread_pool pool_;
};

namespace detail {

// What a piece of blocking work hands back to its caller.
template <class R>
struct BlockingOutcome {
    std::exception_ptr failure;
    std::optional<R> value;
    template <class Handler>
    void deliver(Handler& handler) {
        if (failure) std::move(handler)(failure, R{});
        else std::move(handler)(nullptr, std::move(*value));
    }
};

template <>
struct BlockingOutcome<void> {
    std::exception_ptr failure;
    template <class Handler>
    void deliver(Handler& handler) {
        std::move(handler)(failure);
    }
};

template <class R>
struct BlockingSignature {
    using type = void(std::exception_ptr, R);
};

template <>
struct BlockingSignature<void> {
    using type = void(std::exception_ptr);
};

// Runs fn unless the caller dropped the work before it could start. fn is
// taken by value, so it is gone before the caller hears back.
template <class R, class F>
BlockingOutcome<R> run_unless_dropped(F fn, const std::atomic<bool>& dropped) {
    BlockingOutcome<R> outcome;
    if (dropped.load()) {
        outcome.failure = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
        return outcome;
    }
    try {
        if constexpr (std::is_void_v<R>) fn();
        else outcome.value.emplace(fn());
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

// Posts the work to the pool. The caller's cancellation arrives on the loop
// and only sets `dropped`; the worker reads nothing else of the caller's
// state, and the answer goes back through the caller's own executor, where
// the cancellation handler is removed before the caller resumes.
struct InitiateBlocking {
    asio::thread_pool::executor_type pool;
    asio::any_io_executor caller;

    template <class Handler, class F>
    void operator()(Handler handler, F fn) const {
        using R = std::invoke_result_t<F>;
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([dropped](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) dropped->store(true);
            });
        }
        // Counts as work of the caller's loop until the answer is back there.
        auto back = asio::prefer(asio::get_associated_executor(handler, caller),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [dropped, back, fn = std::move(fn), handler = std::move(handler)]() mutable {
            auto outcome = run_unless_dropped<R>(std::move(fn), *dropped);
            asio::post(back, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                outcome.deliver(handler);
            });
        });
    }
};

}  // namespace detail

// Runs f() on a worker thread of the current executor's context and returns
// its result (or rethrows its failure) on the calling executor. The function
// object moves into the work handed to the pool, so a caller that goes away
// (cancelled, loop shut down) never leaves the worker holding dangling state.
// A cancellation that comes before the work starts drops it (the caller gets
// operation_aborted); work that has started runs to its end and its outcome
// is delivered as usual.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).pool();
    // Named, not a temporary in the co_await operand: GCC 12 destroys such a
    // capturing temporary twice.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::BlockingSignature<R>::type>(
        detail::InitiateBlocking{pool.get_executor(), ex}, asio::use_awaitable, std::move(f));
    co_return co_await std::move(op);
}

}  // namespace kestrelune
