#pragma once
// One hour of synthetic music for the long-file benchmarks: a 124 BPM groove
// (kick, clap, hat) over a four-chord pad and a bass line, as a 44.1 kHz
// stereo MP3 at 192 kb/s and as a 16-bit WAV. ffmpeg makes both from a
// one-minute loop; they are kept in the build folder, so reruns start at once.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "child_measure.hpp"
#include "common/paths.hpp"

namespace kestrelune::bench {

// Adds one decaying hit at sample `at`: a falling sine (kind 0, kick) or
// filtered noise (1, clap; 2, hat).
inline void add_hit(std::vector<double>& y, std::size_t at, int kind, double amp, std::mt19937& gen, int rate) {
    constexpr double TWO_PI = 2.0 * std::numbers::pi;
    std::normal_distribution<double> noise(0.0, 1.0);
    const double len_s[] = {0.25, 0.15, 0.05};
    const double decay[] = {0.09, 0.04, 0.012};
    const auto len = static_cast<std::size_t>(len_s[kind] * rate);
    double phase = 0.0, prev = 0.0;
    for (std::size_t i = 0; i < len && at + i < y.size(); ++i) {
        const double s = double(i) / rate;
        double v;
        if (kind == 0) {
            phase += TWO_PI * (50.0 + 100.0 * std::exp(-s / 0.03)) / rate;
            v = std::sin(phase);
        } else {
            const double n = noise(gen);
            v = (n - prev) * (kind == 1 ? 0.5 : 0.25);
            prev = n;
        }
        y[at + i] += amp * std::exp(-s / decay[kind]) * v;
    }
}

// Writes a canonical 16-bit PCM WAV of the given channels.
inline void write_pcm16(const std::filesystem::path& path, const std::vector<std::vector<double>>& ch, int rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto n = static_cast<std::uint32_t>(ch.size());
    const auto data_bytes = static_cast<std::uint32_t>(ch[0].size() * n * 2);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(n));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * n * 2);
    u16(static_cast<std::uint16_t>(n * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (std::size_t i = 0; i < ch[0].size(); ++i)
        for (const auto& c : ch) {
            const auto s = static_cast<std::int16_t>(std::lround(std::clamp(c[i], -1.0, 1.0) * 32767));
            out.write(reinterpret_cast<const char*>(&s), 2);
        }
}

inline void write_groove_minute(const std::filesystem::path& path) {
    constexpr int RATE = 44100;
    constexpr double BPM = 124.0, TWO_PI = 2.0 * std::numbers::pi;
    const double period = 60.0 / BPM;
    std::vector<double> drums(60 * RATE, 0.0), left(drums.size()), right(drums.size());
    std::mt19937 gen(3);
    for (int k = 0; k < 124; ++k) {
        const auto at = static_cast<std::size_t>(k * period * RATE);
        add_hit(drums, at, 0, 0.7, gen, RATE);
        if (k % 2 == 1) add_hit(drums, at, 1, 0.3, gen, RATE);
        add_hit(drums, at + static_cast<std::size_t>(period / 2 * RATE), 2, 0.1, gen, RATE);
    }
    const double roots[4] = {110.0, 87.31, 130.81, 98.0};  // A, F, C, G, one bar each
    for (std::size_t i = 0; i < drums.size(); ++i) {
        const double t = double(i) / RATE;
        const double f = roots[static_cast<std::size_t>(t / (4 * period)) % 4];
        const double pad = 0.06 * (std::sin(TWO_PI * 2 * f * t) + std::sin(TWO_PI * 2.52 * f * t) +
                                   std::sin(TWO_PI * 3 * f * t));
        const double bass = 0.15 * std::sin(TWO_PI * f * t);
        left[i] = drums[i] + bass + pad;
        right[i] = drums[i] + bass + 0.7 * pad;
    }
    write_pcm16(path, {left, right}, RATE);
}

// Makes `name` in the fixture folder with ffmpeg from the one-minute loop,
// unless it is there already; returns its path.
inline std::filesystem::path hour_file(const std::string& name, const std::vector<std::string>& options) {
    const std::filesystem::path dir = executable_path().parent_path() / "fixtures";
    const std::filesystem::path path = dir / name;
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(dir);
    const std::filesystem::path loop = dir / "groove-minute.wav";
    if (!std::filesystem::exists(loop)) write_groove_minute(loop);
    // Written under a temporary name first: an interrupted run leaves no
    // partial fixture behind.
    const std::filesystem::path part = dir / ("part-" + name);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "59", "-i", loop.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(part.string());
    run_child(argv);
    std::filesystem::rename(part, path);
    return path;
}

inline std::filesystem::path hour_mp3() {
    return hour_file("hour-44k1-stereo-192k.mp3", {"-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3"});
}
inline std::filesystem::path hour_wav() { return hour_file("hour-44k1-stereo-16bit.wav", {"-c:a", "pcm_s16le", "-f", "wav"}); }

// Bytes of the one hour that ffmpeg decodes to, as 32-bit float stereo at
// 48 kHz, in MiB.
inline double hour_float_mib(int rate = 48000) { return 3600.0 * rate * 2 * 4 / (1024.0 * 1024.0); }

}  // namespace kestrelune::bench
