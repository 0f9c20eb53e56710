#pragma once
// Wall time and peak memory of one program run as a child process, so the
// benchmarks measure our code and its outside reference the same way.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/peak_memory.hpp"

namespace kestrelune::bench {

struct Sample {
    double seconds;
    long peak_kb;
};

// Runs argv (looked up on PATH) with standard input and output on /dev/null;
// a failing child ends the benchmark.
inline Sample run_child(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child %s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return {secs, static_cast<long>(testing::peak_rss_bytes(ru) / 1024)};
}

// The fastest of `runs` runs, with the largest peak memory seen.
inline Sample best_of(int runs, const std::vector<std::string>& argv) {
    Sample best{1e300, 0};
    for (int i = 0; i < runs; ++i) {
        const Sample s = run_child(argv);
        best.seconds = std::min(best.seconds, s.seconds);
        best.peak_kb = std::max(best.peak_kb, s.peak_kb);
    }
    return best;
}

}  // namespace kestrelune::bench
