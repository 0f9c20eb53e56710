// Wall time and peak memory of the beat grid on a synthesized 5-minute
// 44.1 kHz stereo 16-bit WAV (a kick/clap/hat groove at 126 BPM with
// drop-outs), beside `aubio tempo` on the same file as the reference.
//
//   bench_beatgrid [--seconds S] [--runs N] [--hour-runs N]
//
// Also the peak memory of analyze_beatgrid on a one-hour 44.1 kHz stereo
// 192 kb/s MP3 (bench/hour_audio.hpp), beside the size of its samples as
// ffmpeg decodes them (48 kHz stereo 32-bit floats): the grid needs only its
// 16 kHz mono signal, so it should stay far below that.
//
// Prints a readable table and, for bench/run_all.sh, one ROW line per figure.
//
// Every measured run is a fresh child process (this program started again
// with "--run STAGE FILE"), so its peak resident size is its own; the peak
// of a child that only starts and exits is subtracted as the baseline.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/beatgrid.hpp"
#include "child_measure.hpp"
#include "hour_audio.hpp"
#include "common/paths.hpp"

namespace {

namespace fs = std::filesystem;
using kestrelune::bench::add_hit;
using kestrelune::bench::best_of;
using kestrelune::bench::Sample;
namespace bg = kestrelune::beatgrid;

void write_fixture(const fs::path& path, double seconds) {
    const int rate = 44100;
    const double bpm = 126.0;
    std::vector<double> y(static_cast<std::size_t>(seconds * rate), 0.0);
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    const double period = 60.0 / bpm;
    for (int k = 0; 0.2 + (k + 1) * period < seconds; ++k) {
        const auto at = static_cast<std::size_t>((0.2 + k * period) * rate);
        if (k % 32 < 24) add_hit(y, at, 0, 0.8 * jitter(gen), gen, rate);
        if (k % 2 == 1) add_hit(y, at, 1, 0.35 * jitter(gen), gen, rate);
        add_hit(y, at + static_cast<std::size_t>(period / 2 * rate), 2, 0.12 * jitter(gen), gen, rate);
    }
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data_bytes = static_cast<std::uint32_t>(y.size() * 4);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    std::vector<std::int16_t> frame(2);
    for (double v : y) {
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
        frame[0] = s;
        frame[1] = s;
        out.write(reinterpret_cast<const char*>(frame.data()), 4);
    }
}

int run_one(const std::string& stage, const std::string& file) {
    if (stage == "none") return 0;
    if (stage == "tempo") {
        // Decoding, onset tables, tempo fit and grid lock.
        const auto mono = bg::_mono(file);
        const auto sp = bg::_spectral(mono.y);
        const auto kick = bg::onset_column(sp.onset, bg::KICK);
        const auto fit = bg::_fit_tempo(kick);
        const auto lock = bg::_lock_grid(kick, fit.bpm, fit.first_beat, mono.duration, &mono.y);
        return lock.beat_times.empty() ? 1 : 0;
    }
    const auto result = bg::analyze_beatgrid(file, std::nullopt, true);
    return result.contains("sections") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--run") == 0) return run_one(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: bench_beatgrid [--seconds S] [--runs N]\n");
        return 0;
    }
    double seconds = 300.0;
    int runs = 3, hour_runs = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--hour-runs") == 0) hour_runs = std::atoi(argv[i + 1]);
    }
    char tmpl[] = "/tmp/kestrelune-beatgrid-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path wav = dir / "groove.wav";
    write_fixture(wav, seconds);
    const std::string self = kestrelune::executable_path().string();

    const Sample base = best_of(1, {self, "--run", "none", wav.string()});
    const Sample ref = best_of(runs, {"aubio", "tempo", "-i", wav.string()});
    std::printf("beat grid, %.0f s 44.1 kHz stereo 16-bit WAV, best of %d\n", seconds, runs);
    std::printf("%-34s %9s %9s %12s\n", "row", "wall s", "x aubio", "peak MiB");
    std::printf("%-34s %9.3f %9s %12.1f\n", "aubio tempo (reference)", ref.seconds, "1.00", ref.peak_kb / 1024.0);
    const struct {
        const char* stage;
        const char* label;
        double time_goal;
    } rows[] = {{"tempo", "tempo + grid lock", 0.5}, {"analyze", "analyze_beatgrid with sections", 0.6}};
    std::vector<std::string> table;
    for (const auto& row : rows) {
        const Sample s = best_of(runs, {self, "--run", row.stage, wav.string()});
        const double peak_mb = double(s.peak_kb - base.peak_kb) / 1024.0;
        const double ratio = s.seconds / ref.seconds;
        const bool pass = ratio <= row.time_goal;
        std::printf("%-34s %9.3f %9.2f %12.1f  goal time <= %.1fx aubio: %s\n", row.label, s.seconds, ratio, peak_mb,
                    row.time_goal, pass ? "met" : "MISSED");
        char line[256];
        std::snprintf(line, sizeof line, "ROW\tbeat grid %s, %.0f s file (wall s)\t%.3f\t%.3f\t%.2f\t<= %.1fx (%s)\n",
                      row.label, seconds, s.seconds, ref.seconds, ratio, row.time_goal, pass ? "met" : "missed");
        table.push_back(line);
        std::snprintf(line, sizeof line, "ROW\tbeat grid %s, peak memory (MiB)\t%.1f\t%.1f\t%.2f\t-\n", row.label,
                      peak_mb, ref.peak_kb / 1024.0, peak_mb / (ref.peak_kb / 1024.0));
        table.push_back(line);
    }
    fs::remove_all(dir);

    const fs::path mp3 = kestrelune::bench::hour_mp3();
    const double samples_mib = kestrelune::bench::hour_float_mib();
    const Sample hour = best_of(hour_runs, {self, "--run", "analyze", mp3.string()});
    const double hour_mib = double(hour.peak_kb - base.peak_kb) / 1024.0;
    const double hour_ratio = hour_mib / samples_mib;
    const bool hour_pass = hour_ratio <= 0.35;
    std::printf("%-34s %9.3f %9s %12.1f  %.2fx its samples as floats (%.1f MiB), goal <= 0.35x: %s\n",
                "analyze_beatgrid, 1 h MP3", hour.seconds, "-", hour_mib, hour_ratio, samples_mib,
                hour_pass ? "met" : "MISSED");
    char line[256];
    std::snprintf(line, sizeof line,
                  "ROW\tbeat grid analyze_beatgrid, 1 h MP3, peak memory (MiB)\t%.1f\t%.1f (samples as 32-bit "
                  "floats)\t%.2f\t<= 0.35 (%s)\n",
                  hour_mib, samples_mib, hour_ratio, hour_pass ? "met" : "missed");
    table.push_back(line);
    for (const auto& l : table) std::fputs(l.c_str(), stdout);
    return 0;
}
