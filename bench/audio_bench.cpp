// Wall time and peak memory of the audio analysis on a synthesized
// 5-minute 44.1 kHz stereo 16-bit WAV, beside ffmpeg's own EBU R128 meter
// on the same file as the reference; and of the overview on one hour of
// music (bench/hour_audio.hpp): as a 44.1 kHz stereo 192 kb/s MP3 beside
// ffmpeg's own decode of it to 48 kHz float stereo (time) and the size of
// those samples as 32-bit floats (memory), and as a 16-bit WAV beside its
// samples as 32-bit floats.
//
//   audio_bench [--seconds S] [--runs N] [--hour-runs N]
//
// Every measured run is a fresh child process (this program started again
// with "--run KIND FILE"), so its peak resident size is its own; the peak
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

#include "audio/analyze.hpp"
#include "child_measure.hpp"
#include "hour_audio.hpp"
#include "common/paths.hpp"

namespace {

namespace fs = std::filesystem;
using kestrelune::bench::best_of;
using kestrelune::bench::Sample;

// A mix that keeps every measurement busy: chords over a bass line, noise.
void write_fixture(const fs::path& path, double seconds) {
    const int rate = 44100;
    // The fraction of a frame is cut off, so 300 s gives 13,230,000 frames.
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // A frame is two 16-bit samples, 4 bytes, so 300 s gives 52,920,000 bytes. The header stores
    // this in 32 bits, which limits the length to about 24,300 s.
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(frames * 4);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the fmt chunk and
    // 8 for the data chunk header make 36.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    // Format tag 1 is integer PCM; the channel count follows.
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    // The fixed seed gives repeated runs the same noise, so their figures can be compared.
    std::mt19937 gen(1);
    std::normal_distribution<double> noise(0.0, 0.02);
    const double roots[4] = {130.81, 110.0, 87.31, 98.0};
    std::vector<std::int16_t> buf;
    buf.reserve(2 * rate);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // Integer division holds a root for 88,200 frames, which is 2 s. Frame 88,200 moves from
        // 130.81 to 110 Hz, and the cycle starts again after 8 s.
        const double f = roots[(i / (2 * rate)) % 4];
        // The upper partials lie at 2.5 and 3 times the root, a major third and a fifth one octave
        // up: 275 and 330 Hz over 110 Hz.
        const double tone = 0.2 * std::sin(2 * std::numbers::pi * f * t) +
                            0.1 * std::sin(2 * std::numbers::pi * f * 1.25 * 2 * t) +
                            0.1 * std::sin(2 * std::numbers::pi * f * 1.5 * 2 * t);
        const double l = tone + noise(gen), r = 0.8 * tone + noise(gen);
        // Clamping before scaling keeps the rounded value within -32767 to 32767, so the cast to
        // 16 bits cannot overflow when noise adds to a peak.
        buf.push_back(static_cast<std::int16_t>(std::lround(std::clamp(l, -1.0, 1.0) * 32767)));
        buf.push_back(static_cast<std::int16_t>(std::lround(std::clamp(r, -1.0, 1.0) * 32767)));
        // The buffer holds interleaved samples, so 88,200 values are one second. Writing it out at
        // that size keeps memory flat for long fixtures.
        if (buf.size() >= 2u * rate) {
            out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size() * 2));
            buf.clear();
        }
    }
    // Writes the last part of a second; with a whole number of seconds the buffer is empty here
    // and nothing is added.
    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size() * 2));
}

// Runs inside the child. The result becomes its exit code, and anything but 0 makes run_child end
// the whole benchmark.
int run_one(const std::string& kind, const std::string& file) {
    // Returns before the file is touched, so the peak of this child is only the cost of starting
    // the program.
    if (kind == "none") return 0;
    const auto report = kestrelune::audio::analyze_file(file, kind);
    return report.contains("file") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the option loop and the fixture: a child that went past this point would
    // start a benchmark of its own, with further children.
    if (argc == 4 && std::strcmp(argv[1], "--run") == 0) return run_one(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("usage: bench_audio [--seconds S] [--runs N]");
        return 0;
    }
    double seconds = 300.0;
    int runs = 3, hour_runs = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--hour-runs") == 0) hour_runs = std::atoi(argv[i + 1]);
    }
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrelune-audio-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path wav = dir / "mix.wav";
    write_fixture(wav, seconds);
    const std::string self = kestrelune::executable_path().string();
    // Counts both channels at 8 bytes a sample, the size of a double: about 201.9 MiB for 300 s.
    const double decoded_mb = 2.0 * std::floor(seconds * 44100) * 8.0 / (1024.0 * 1024.0);

    const Sample base = best_of(1, {self, "--run", "none", wav.string()});
    // The null muxer discards the output, so the reference time covers decoding and the meter
    // without encoding a result.
    const Sample ref = best_of(runs, {"ffmpeg", "-nostdin", "-v", "error", "-i", wav.string(), "-af", "ebur128",
                                      "-f", "null", "-"});
    std::printf("audio analysis, %.0f s 44.1 kHz stereo 16-bit WAV (decoded samples %.1f MiB), best of %d\n",
                seconds, decoded_mb, runs);
    std::printf("%-26s %9s %9s %12s %10s\n", "row", "wall s", "x ref", "peak MiB", "x decoded");
    std::printf("%-26s %9.3f %9s %12s %10s\n", "ffmpeg ebur128 (reference)", ref.seconds, "1.00", "-", "-");
    const struct {
        const char* kind;
        double time_goal;
    } rows[] = {{"overview", 0.4}, {"chords", 0.6}};
    bool ok = true;
    for (const auto& row : rows) {
        const Sample s = best_of(runs, {self, "--run", row.kind, wav.string()});
        const double peak_mb = double(s.peak_kb - base.peak_kb) / 1024.0;
        const double t_ratio = s.seconds / ref.seconds, m_ratio = peak_mb / decoded_mb;
        // Both limits must hold. With a reference of 2.0 s the overview may take 0.8 s, and for
        // 300 s of audio its peak may reach about 262.4 MiB above the baseline.
        const bool pass = t_ratio <= row.time_goal && m_ratio <= 1.3;
        ok = ok && pass;
        std::printf("%-26s %9.3f %9.2f %12.1f %10.2f  goal time <= %.1fx, memory <= 1.3x: %s\n", row.kind, s.seconds,
                    t_ratio, peak_mb, m_ratio, row.time_goal, pass ? "met" : "MISSED");
        std::printf("ROW\tanalyze_audio %s wall time\t%.3f s\t%.3f s (ffmpeg ebur128)\t%.2f\t<= %.1f\n", row.kind,
                    s.seconds, ref.seconds, t_ratio, row.time_goal);
        std::printf("ROW\tanalyze_audio %s peak memory\t%.1f MiB\t%.1f MiB (decoded samples)\t%.2f\t<= 1.3\n",
                    row.kind, peak_mb, decoded_mb, m_ratio);
    }
    fs::remove_all(dir);

    // One hour through the outside decoder, and as a WAV.
    const fs::path mp3 = kestrelune::bench::hour_mp3(), hour_wav = kestrelune::bench::hour_wav();
    // The raw floats go to the child's standard output, which run_child points at /dev/null. Both
    // hour files exist by now, so making them is not part of any timing.
    const Sample decode = best_of(hour_runs, {"ffmpeg", "-nostdin", "-v", "error", "-i", mp3.string(), "-f", "f32le",
                                              "-ar", "48000", "-ac", "2", "-"});
    const Sample overview = best_of(hour_runs, {self, "--run", "overview", mp3.string()});
    const Sample wav_overview = best_of(hour_runs, {self, "--run", "overview", hour_wav.string()});
    // At 8 bytes a frame, one hour is about 1318.4 MiB at 48 kHz and 1211.2 MiB at 44.1 kHz.
    const double mp3_mib = kestrelune::bench::hour_float_mib(), wav_mib = kestrelune::bench::hour_float_mib(44100);
    const double t_ratio = overview.seconds / decode.seconds;
    // The baseline from the short file still applies, because the "none" child never opens the
    // file it is given.
    const double mp3_peak = double(overview.peak_kb - base.peak_kb) / 1024.0;
    const double wav_peak = double(wav_overview.peak_kb - base.peak_kb) / 1024.0;
    // For the MP3 the ratio is the tighter memory limit: 1.15 times 1318.4 MiB is about 1516 MiB,
    // just under the 1536 MiB cap.
    const bool time_ok = t_ratio <= 1.3, mp3_ok = mp3_peak / mp3_mib <= 1.15 && mp3_peak <= 1536.0,
               wav_ok = wav_peak / wav_mib <= 1.15;
    ok = ok && time_ok && mp3_ok && wav_ok;
    std::printf("one hour of music, best of %d\n", hour_runs);
    std::printf("%-26s %9.3f %9s %12s\n", "ffmpeg decode (reference)", decode.seconds, "1.00", "-");
    std::printf("%-26s %9.3f %9.2f %12.1f %10.2f  goal time <= 1.3x, memory <= 1.15x its samples as floats "
                "(%.1f MiB) and <= 1.5 GiB: %s\n",
                "overview, 1 h MP3", overview.seconds, t_ratio, mp3_peak, mp3_peak / mp3_mib, mp3_mib,
                time_ok && mp3_ok ? "met" : "MISSED");
    std::printf("%-26s %9.3f %9s %12.1f %10.2f  goal memory <= 1.15x its samples as floats (%.1f MiB): %s\n",
                "overview, 1 h WAV", wav_overview.seconds, "-", wav_peak, wav_peak / wav_mib, wav_mib,
                wav_ok ? "met" : "MISSED");
    std::printf("ROW\tanalyze_audio overview, 1 h MP3, wall time\t%.3f s\t%.3f s (ffmpeg decode to 48 kHz float)"
                "\t%.2f\t<= 1.3\n",
                overview.seconds, decode.seconds, t_ratio);
    std::printf("ROW\tanalyze_audio overview, 1 h MP3, peak memory\t%.1f MiB\t%.1f MiB (samples as 32-bit floats)"
                "\t%.2f\t<= 1.15 (<= 1.5 GiB)\n",
                mp3_peak, mp3_mib, mp3_peak / mp3_mib);
    std::printf("ROW\tanalyze_audio overview, 1 h WAV, peak memory\t%.1f MiB\t%.1f MiB (samples as 32-bit floats)"
                "\t%.2f\t<= 1.15\n",
                wav_peak, wav_mib, wav_peak / wav_mib);
    // A missed goal exits with 2, which keeps it apart from the 1 used when the setup or a child
    // fails.
    return ok ? 0 : 2;
}
