#pragma once
// Blocking work (audio decoding, analysis, the beat grid, transcription, the
// save keystroke) runs on worker threads that belong to the event loop's
// execution context; the calling coroutine awaits the result and resumes on
// its own executor.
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

// Runs f() on a worker thread of the current executor's context and returns
// its result (or rethrows its failure) on the calling executor. The function
// object moves into the worker's own frame, so a caller that goes away
// (cancelled, loop shut down) never leaves the worker holding dangling state.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).pool();
    // Named, not a temporary in the co_await operand: GCC 12 destroys such a
    // capturing temporary twice.
    auto work = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(pool.get_executor(), std::move(work), asio::use_awaitable);
}

}  // namespace kestrelune
