#pragma once
// Blocking work (audio decoding, analysis, the beat grid, transcription, the
// save keystroke) runs on worker threads that belong to the event loop's
// execution context; the calling coroutine awaits the result and resumes on
// its own executor.
#include <exception>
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
// its result (or rethrows its failure) on the calling executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).pool();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        co_await asio::post(pool.get_executor(), asio::use_awaitable);
        try { f(); } catch (...) { failure = std::current_exception(); }
        co_await asio::post(ex, asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        co_await asio::post(pool.get_executor(), asio::use_awaitable);
        try { result.emplace(f()); } catch (...) { failure = std::current_exception(); }
        co_await asio::post(ex, asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

}  // namespace kestrelune
