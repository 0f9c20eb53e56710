// The server binary as a client meets it:
//   start     fork of `kestrelune-server serve` to the answer of its first
//             tools/list (initialize and the list written right away)
//   call      one spec command through the binary (MCP round trip to the
//             simulated Live) against the same command on a direct
//             connection, alternating in one run
// Goals: start median at most 20 ms; call median at most 2x the direct one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio.hpp>

#include "connection.hpp"
#include "support/fake_live.hpp"
#include "support/mcp_pipe.hpp"
#include "support/run_async.hpp"

namespace {

using kestrelune::json;
using kestrelune::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int STARTS = 40;
constexpr int WARMUP = 200;
constexpr int CALLS = 3000;

const std::vector<std::string> kUnset = {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG"};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double micros_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void row(const std::string& figure, double ours, double reference, const std::string& goal) {
    std::printf("ROW\t%s\t%.1f\t%.1f\t%.2f\t%s\n", figure.c_str(), ours, reference, ours / reference, goal.c_str());
}

// A figure with an absolute goal: nothing in the run to compare it with.
void row(const std::string& figure, double ours, const std::string& goal) {
    std::printf("ROW\t%s\t%.1f\t-\t-\t%s\n", figure.c_str(), ours, goal.c_str());
}

double start_to_first_list_ms() {
    std::vector<double> ms;
    for (int i = 0; i < STARTS; ++i) {
        auto t = Clock::now();
        ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_PORT", "1"}}, kUnset);
        auto& mcp = server.mcp();
        mcp.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                      {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                  {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
        mcp.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        json list = mcp.request(2, "tools/list");
        ms.push_back(micros_since(t) / 1000.0);
        if (!list.contains("result")) throw std::runtime_error("tools/list failed");
        mcp.close_input();
        server.wait(10.0);
    }
    return median(ms);
}

std::pair<double, double> call_cost_us() {
    kestrelune::testing::FakeLive live;
    ChildProcess server({KESTRELUNE_BINARY, "serve"}, {{"KESTRELUNE_PORT", std::to_string(live.port())}}, kUnset);
    auto& mcp = server.mcp();
    mcp.initialize();
    mcp.request("list", "tools/list");

    asio::io_context io;
    kestrelune::kestreluneConnection conn(io.get_executor(), "127.0.0.1", live.port());
    auto direct = [&] {
        kestrelune::testing::run_async(io, conn.call("get_playback_state", json::object(), 10.0, false));
    };
    std::int64_t id = 0;
    for (int i = 0; i < WARMUP; ++i) {
        mcp.call(++id, "get_playback_state");
        direct();
    }
    std::vector<double> via_mcp, via_wire;
    for (int i = 0; i < CALLS; ++i) {
        auto t = Clock::now();
        json r = mcp.call(++id, "get_playback_state");
        via_mcp.push_back(micros_since(t));
        if (r.value("isError", true)) throw std::runtime_error("spec call failed: " + r.dump());
        t = Clock::now();
        direct();
        via_wire.push_back(micros_since(t));
    }
    mcp.close_input();
    server.wait(10.0);
    return {median(via_mcp), median(via_wire)};
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::printf("usage: bench_server (no options; prints ROW lines)\n");
        return 0;
    }
    try {
        double start_ms = start_to_first_list_ms();
        row("serve: process start to first tools/list answer, median ms", start_ms, "<= 20 ms");
        auto [mcp_us, wire_us] = call_cost_us();
        row("serve: spec command via MCP vs direct wire call, median us", mcp_us, wire_us, "ratio <= 2");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
