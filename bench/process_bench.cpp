// Wall time of reading a child's large streamed output (run_process with
// on_output), as ffmpeg gives ten minutes of 48 kHz float stereo: in 32 kB
// pieces. The child shrinks its end of the pipe to what pipes hold on macOS
// (64 kB, 16 kB); the reference is the same output through the 1 MB pipe
// that Linux gives a streamed output.
//
//   process_bench [--runs N]
//
// The child is this program started again with "--write BYTES PIPE_BYTES".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "common/process.hpp"

namespace {

constexpr std::size_t PIECE = 32 * 1024;
constexpr std::size_t TEN_MINUTES = 600ull * 48000 * 2 * 4;  // 48 kHz stereo 32-bit floats

int write_output(std::size_t bytes, [[maybe_unused]] int pipe_bytes) {
#ifdef F_SETPIPE_SZ
    if (::fcntl(1, F_SETPIPE_SZ, pipe_bytes) < 0) return 1;
#endif
    const std::vector<char> piece(PIECE, '\0');
    while (bytes > 0) {
        const std::size_t n = std::min(bytes, PIECE);
        const ssize_t put = ::write(1, piece.data(), n);
        if (put <= 0) return 1;
        bytes -= static_cast<std::size_t>(put);
    }
    return 0;
}

// The fastest of `runs` streamed reads through a pipe of `pipe_bytes`.
double best_read(const std::string& self, int pipe_bytes, int runs) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        std::size_t got = 0;
        kestrelune::ProcessOptions opts;
        opts.on_output = [&got](std::string_view bytes) { got += bytes.size(); };
        const auto start = std::chrono::steady_clock::now();
        const auto r = kestrelune::run_process(
            {self, "--write", std::to_string(TEN_MINUTES), std::to_string(pipe_bytes)}, opts);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.ok() || got != TEN_MINUTES) {
            std::fprintf(stderr, "child failed or gave %zu bytes\n", got);
            std::exit(1);
        }
        best = std::min(best, secs);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0)
        return write_output(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("usage: bench_process [--runs N]");
        return 0;
    }
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    const std::string self = kestrelune::executable_path().string();
    constexpr double GOAL = 1.5;
    const double ref = best_read(self, 1 << 20, runs);
    std::printf("streamed child output, 10 min 48 kHz float stereo (%.0f MiB) in 32 kB pieces, best of %d\n",
                TEN_MINUTES / (1024.0 * 1024.0), runs);
    std::printf("%-16s %9s %9s\n", "pipe", "wall s", "x ref");
    std::printf("%-16s %9.3f %9s\n", "1 MB (reference)", ref, "1.00");
    bool ok = true;
    for (const int kb : {64, 16}) {
        const double secs = best_read(self, kb * 1024, runs);
        const double ratio = secs / ref;
        ok = ok && ratio <= GOAL;
        std::printf("%-16s %9.3f %9.2f  goal <= %.1fx: %s\n", (std::to_string(kb) + " kB").c_str(), secs, ratio, GOAL,
                    ratio <= GOAL ? "met" : "MISSED");
        std::printf("ROW\tstreamed child output, 10 min 48 kHz float stereo, %d kB pipe, wall time\t%.3f s\t%.3f s "
                    "(1 MB pipe)\t%.2f\t<= %.1f\n",
                    kb, secs, ref, ratio, GOAL);
    }
    return ok ? 0 : 2;
}
