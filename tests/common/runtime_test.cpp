// Worker pool, FFT and logging: the pieces the engines and the server share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <optional>
#include <regex>
#include <thread>

#include "common/errors.hpp"
#include "common/fft.hpp"
#include "common/log.hpp"
#include "common/workers.hpp"

namespace kestrelune {
namespace {

TEST(RunBlocking, RunsOffTheLoopAndResumesOnIt) {
    asio::io_context ctx;
    std::thread::id loop_thread, worker_thread, after;
    int value = 0;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        value = co_await run_blocking([&] { worker_thread = std::this_thread::get_id(); return 41 + 1; });
        after = std::this_thread::get_id();
    }, asio::detached);
    ctx.run();
    EXPECT_EQ(value, 42);
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_EQ(after, loop_thread);
}

TEST(RunBlocking, RethrowsTheWorkersFailure) {
    asio::io_context ctx;
    std::string caught;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        try {
            // The return type is spelled out because a lambda that only throws would be taken as
            // returning void. The exception crosses from the worker to the awaiting coroutine with
            // its type intact, so the handler for AudioError matches.
            co_await run_blocking([]() -> int { throw AudioError("bad file"); });
        } catch (const AudioError& e) {
            caught = e.what();
        }
    }, asio::detached);
    ctx.run();
    EXPECT_EQ(caught, "bad file");
}

TEST(RunBlocking, RunsVoidWork) {
    asio::io_context ctx;
    bool ran = false, resumed = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] { ran = true; });
        resumed = true;
    }, asio::detached);
    ctx.run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(resumed);
}

// Holds every worker of the loop's pool until opened, so that work handed to
// the pool meanwhile waits in its queue.
class BusyPool {
public:
    explicit BusyPool(asio::io_context& ctx) {
        auto& pool = asio::use_service<BlockingPool>(ctx).pool();
        // More holders than the pool has threads.
        const unsigned holders = std::thread::hardware_concurrency() + 4;
        // Each holder owns a copy of the shared future, so it stays valid even if the BusyPool is
        // gone before the holder wakes. With 8 hardware threads 12 holders are posted; if the
        // count is unknown and comes back as 0, there are 4.
        for (unsigned i = 0; i < holders; ++i) asio::post(pool, [gate = gate_] { gate.wait(); });
    }
    ~BusyPool() { open(); }
    void open() {
        // A second set_value on the same promise throws, and the destructor calls this again after
        // a test has opened the gate itself.
        if (opened_) return;
        opened_ = true;
        open_.set_value();
    }

private:
    std::promise<void> open_;
    // Initialised from open_, which therefore must be declared first.
    std::shared_future<void> gate_ = open_.get_future().share();
    bool opened_ = false;
};

struct CancelCase {
    const char* name;
    bool before_start;  // else while the work runs
    bool runs;
    bool aborted;  // the caller gets operation_aborted instead of the value
};

class RunBlockingCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RunBlockingCancel, DropsOnlyWorkThatHasNotStarted) {
    const CancelCase& c = GetParam();
    asio::io_context ctx;
    // Declared after ctx, so it goes first at the end of the test and frees the pool's threads
    // before the loop is torn down.
    std::optional<BusyPool> busy;
    if (c.before_start) busy.emplace(ctx);
    asio::cancellation_signal cancel;
    std::promise<void> started, go;
    std::shared_future<void> started_f = started.get_future().share(), go_f = go.get_future().share();
    bool ran = false, aborted = false;
    std::optional<int> value;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        try {
            value = co_await run_blocking([&] {
                ran = true;
                started.set_value();
                go_f.wait();
                return 42;
            });
        } catch (const std::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Runs on the loop once the call above waits for its work.
    asio::post(ctx, [&] {
        // Holding the loop here makes sure the work is running when the cancel comes. In the other
        // case the work cannot start while the pool is held, so waiting for it would never end.
        if (!c.before_start) started_f.wait();
        cancel.emit(asio::cancellation_type::terminal);
        go.set_value();
        // Opened only after the cancel, so the work was still queued when it was cancelled.
        if (busy) busy->open();
    });
    ctx.run();
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(aborted, c.aborted);
    EXPECT_EQ(value.has_value(), !c.aborted);
    EXPECT_EQ(value.value_or(42), 42);
}

// Before the start: the work is dropped, ran stays false and the caller gets operation_aborted.
// During the run: the cancel changes nothing, the work finishes and its 42 is delivered.
INSTANTIATE_TEST_SUITE_P(When, RunBlockingCancel,
                         ::testing::Values(CancelCase{"before_it_starts", true, false, true},
                                           CancelCase{"while_it_runs", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunBlocking, TheLoopMayGoAwayWhileTheWorkRuns) {
    auto held = std::make_shared<int>(7);
    std::promise<void> started, go;
    std::shared_future<void> go_f = go.get_future().share();
    bool resumed = false;
    auto ctx = std::make_unique<asio::io_context>();
    asio::co_spawn(*ctx, [&, held]() -> asio::awaitable<void> {
        // Named: GCC 12 destroys a capturing temporary in a co_await operand twice.
        auto work = [&started, go_f, held] {
            started.set_value();
            go_f.wait();
            return *held;
        };
        co_await run_blocking(std::move(work));
        resumed = true;
    }, asio::detached);
    ctx->poll();
    started.get_future().wait();
    // Released before the loop is destroyed: the worker is still inside the work, and a
    // destruction that waits for it would hang otherwise.
    go.set_value();
    ctx.reset();
    EXPECT_FALSE(resumed);
    // The coroutine and the work each held a copy; a count of 1 shows that they were destroyed
    // along with the loop, and none of them twice.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(RealFft, AlignedBuffersGiveTheSameTransform) {
    const std::size_t n = 1024;
    const RealFft& fft = RealFft::for_size(n);
    std::vector<double> x(n);
    // A sine that fits no bin exactly plus a small sawtooth, so that many bins hold something to
    // compare.
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * static_cast<double>(i)) + 0.001 * static_cast<double>(i % 7);
    const auto plain = fft.forward(x);
    RealFft::Buffers buf(n);
    std::copy(x.begin(), x.end(), buf.in());
    fft.forward(buf);
    for (std::size_t k = 0; k < fft.bins(); ++k) {
        EXPECT_NEAR(buf.out()[k].real(), plain[k].real(), 1e-9) << k;
        EXPECT_NEAR(buf.out()[k].imag(), plain[k].imag(), 1e-9) << k;
    }
    EXPECT_EQ(buf.in()[5], x[5]);  // the input is kept
}

TEST(RealFft, FindsASineInItsBin) {
    const std::size_t n = 1024;
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(2 * std::numbers::pi * 8 * static_cast<double>(i) / n);
    std::vector<double> mag(n / 2 + 1);
    RealFft::for_size(n).magnitude(x.data(), mag.data());
    // Eight whole cycles in 1024 samples fall into bin 8 alone. A sine of amplitude 1 gives n / 2
    // = 512 there, since its other half lies in the mirrored bin that a real transform leaves out.
    EXPECT_NEAR(mag[8], n / 2.0, 1e-6);
    EXPECT_NEAR(mag[7], 0.0, 1e-6);
    // Same address twice: for_size keeps a transform per size and hands out a reference to it.
    EXPECT_EQ(&RealFft::for_size(n), &RealFft::for_size(n));
}

TEST(HannWindow, SymmetricEndsAtZero) {
    auto w = hann_symmetric(5);
    EXPECT_DOUBLE_EQ(w[0], 0.0);
    EXPECT_DOUBLE_EQ(w[2], 1.0);
    EXPECT_DOUBLE_EQ(w[4], 0.0);
    // The periodic window divides by its length instead of length minus one, so with 4 points
    // index 2 is the peak; the symmetric one would have 0.75 there.
    EXPECT_DOUBLE_EQ(hann_periodic(4)[2], 1.0);
}

TEST(LogLevel, AcceptsTheUpperCaseNamesAndAliasesOnly) {
    EXPECT_EQ(parse_log_level("WARN"), LogLevel::WARNING);
    EXPECT_EQ(parse_log_level("FATAL"), LogLevel::CRITICAL);
    EXPECT_EQ(parse_log_level("NOTSET"), LogLevel::NOTSET);
    for (const char* bad : {"debug", "10", "", "Info"}) EXPECT_THROW(parse_log_level(bad), InvalidArgumentError) << bad;
}

TEST(Logger, WritesTheLineFormatAndTheTrace) {
    configure_logging(LogLevel::INFO);
    ::testing::internal::CaptureStderr();
    Logger("kestrelune").debug("hidden");
    Logger("kestrelune").info("hello");
    Logger("kestrelune").exception("tool x failed", AudioError("boom"));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The level is shared by all loggers, so it is put back for the tests that follow.
    configure_logging(LogLevel::WARNING);
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} kestrelune INFO hello\n)")));
    EXPECT_NE(err.find(" kestrelune ERROR tool x failed\n"), std::string::npos);
    EXPECT_NE(err.find("AudioError: boom\n"), std::string::npos);
}

TEST(Logger, LogsAFailureAtALowerLevelOnlyWhenThatLevelIsOn) {
    ::testing::internal::CaptureStderr();
    configure_logging(LogLevel::INFO);
    // The level is passed with the call, and the failure is judged by it: at INFO nothing is
    // written, at DEBUG both the line and the trace are.
    Logger("kestrelune").exception_at(LogLevel::DEBUG, "quiet failure", AudioError("one"));
    configure_logging(LogLevel::DEBUG);
    Logger("kestrelune").exception_at(LogLevel::DEBUG, "loud failure", AudioError("two"));
    configure_logging(LogLevel::WARNING);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("quiet failure"), std::string::npos);
    EXPECT_NE(err.find(" kestrelune DEBUG loud failure\n"), std::string::npos);
    EXPECT_NE(err.find("AudioError: two\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrelune
