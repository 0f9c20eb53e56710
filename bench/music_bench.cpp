// Time of one generator call for 64 bars (the most the drum and bass tools
// accept), humanised, with a fixed seed: the median of many calls. Goal:
// under 1 ms per call for every generator. Prints one table row each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "music/api.hpp"

namespace {

namespace music = kestrelune::music;

double median_ms(const std::function<std::size_t()>& call, int runs = 300) {
    std::size_t sink = 0;
    for (int i = 0; i < 20; ++i) sink += call();  // warm-up
    std::vector<double> times;
    times.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        sink += call();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    if (sink == 0) std::fprintf(stderr, "no notes generated\n");
    return times[runs / 2];
}

void row(const char* figure, double ms) {
    std::printf("ROW\t%s\t%.3f ms\t-\t-\t< 1 ms\n", figure, ms);
}

}  // namespace

int main() {
    row("drum pattern, 64 bars (techno, all extras, fills)", median_ms([] {
        return music::generate_drum_pattern("techno", 64, std::nullopt, 1, 0.25, 0.2, 1.0, 4).notes.size();
    }));
    row("chord progression, 64 bars (16 chords, arpeggio)", median_ms([] {
        return music::generate_chord_progression(
                   "C", "minor", "i-VI-III-VII-i-VI-III-VII-ii7-V7-Imaj7-vi7-i-bII-i-vii\u00b0", 4, "close", 4,
                   "arpeggio", 90, 0.25, 1)
            .notes.size();
    }));
    row("bassline, 64 bars (acid over a progression)", median_ms([] {
        return music::generate_bassline("C", "minor", "acid", 64, 2, 0.8, 0.2, 0.25, 1, "i-VI-III-VII").notes.size();
    }));
    row("melody, 64 bars (busy, wave, progression)", median_ms([] {
        return music::generate_melody("C", "minor", 64, 5, 1.0, 12, "wave", 0.25, 1, "i-VI-III-VII").notes.size();
    }));
}
