// Start-up to the first tools/list answer, and the cost of a spec command
// through the server compared with the same command sent directly.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "connection.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"
#include "support/run_async.hpp"

namespace {

using kestrelune::json;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kUnset = {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"};

// From the fork of `kestrelune-server serve` to the answer of its first
// tools/list (initialize and the list are written right away, as a client
// does).
void BM_StartupToFirstToolsList(benchmark::State& state) {
    for (auto _ : state) {
        auto start = Clock::now();
        kestrelune::testing::ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_PORT", "1"}}, kUnset);
        auto& mcp = server.mcp();
        mcp.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                      {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                  {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
        mcp.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        json list = mcp.request(2, "tools/list");
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!list.contains("result")) state.SkipWithError("tools/list failed");
        state.SetIterationTime(elapsed);
        state.PauseTiming();
        mcp.close_input();
        server.wait(10.0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartupToFirstToolsList)->UseManualTime()->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// One spec command through the binary (MCP round trip to the simulated Live)
// against the same command on a direct connection, alternating in one run.
void BM_SpecCallCostAgainstDirectWire(benchmark::State& state) {
    kestrelune::testing::FakeLive live;
    kestrelune::testing::ChildProcess server({KESTRELUNE_BINARY, "serve"},
                                             {{"KESTRELUNE_PORT", std::to_string(live.port())}}, kUnset);
    auto& mcp = server.mcp();
    mcp.initialize();
    mcp.request("list", "tools/list");
    mcp.call("warm", "get_playback_state");

    asio::io_context io;
    kestrelune::kestreluneConnection conn(io.get_executor(), "127.0.0.1", live.port());
    kestrelune::testing::run_async(io, conn.call("get_playback_state", json::object(), 10.0, false));

    double mcp_total = 0, direct_total = 0;
    std::int64_t id = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        json r = mcp.call(++id, "get_playback_state");
        auto t1 = Clock::now();
        kestrelune::testing::run_async(io, conn.call("get_playback_state", json::object(), 10.0, false));
        auto t2 = Clock::now();
        if (r.value("isError", true)) state.SkipWithError("spec call failed");
        mcp_total += std::chrono::duration<double>(t1 - t0).count();
        direct_total += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["mcp_us"] = mcp_total / n * 1e6;
    state.counters["direct_us"] = direct_total / n * 1e6;
    state.counters["ratio"] = direct_total > 0 ? mcp_total / direct_total : 0;
    mcp.close_input();
    server.wait(10.0);
}
BENCHMARK(BM_SpecCallCostAgainstDirectWire)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
