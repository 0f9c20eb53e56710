// Time of one generator call for 64 bars (the largest pattern the drum and
// bass tools accept), humanised, with a fixed seed. Goal: under 1 ms each.
#include <benchmark/benchmark.h>

#include "music/api.hpp"

namespace {

using kestrelune::json;
namespace music = kestrelune::music;

void BM_DrumPattern64Bars(benchmark::State& state) {
    for (auto _ : state) {
        auto g = music::generate_drum_pattern("techno", 64, std::nullopt, 1, 0.25, 0.2, 1.0, 4);
        benchmark::DoNotOptimize(g.notes.data());
    }
}
BENCHMARK(BM_DrumPattern64Bars)->Unit(benchmark::kMicrosecond);

void BM_ChordProgression64Bars(benchmark::State& state) {
    // Sixteen chords of four bars each, as sixteenth arpeggios (the busiest rhythm).
    const std::string progression = "i-VI-III-VII-i-VI-III-VII-ii7-V7-Imaj7-vi7-i-bII-i-vii\u00b0";
    for (auto _ : state) {
        auto g = music::generate_chord_progression("C", "minor", progression, 4, "close", 4, "arpeggio", 90, 0.25, 1);
        benchmark::DoNotOptimize(g.notes.data());
    }
}
BENCHMARK(BM_ChordProgression64Bars)->Unit(benchmark::kMicrosecond);

void BM_Bassline64Bars(benchmark::State& state) {
    for (auto _ : state) {
        auto g = music::generate_bassline("C", "minor", "acid", 64, 2, 0.8, 0.2, 0.25, 1, "i-VI-III-VII");
        benchmark::DoNotOptimize(g.notes.data());
    }
}
BENCHMARK(BM_Bassline64Bars)->Unit(benchmark::kMicrosecond);

void BM_Melody64Bars(benchmark::State& state) {
    for (auto _ : state) {
        auto g = music::generate_melody("C", "minor", 64, 5, 1.0, 12, "wave", 0.25, 1, "i-VI-III-VII");
        benchmark::DoNotOptimize(g.notes.data());
    }
}
BENCHMARK(BM_Melody64Bars)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
