#pragma once
// Helpers of the audio tests: synthesized signals and paths in a
// temporary folder.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "audio/analyze.hpp"
#include "support/test_env.hpp"

namespace kestrelune::testing {

// Path of `name` inside a temporary folder, as text.
inline std::string tmp_path(const TempDir& dir, const std::string& name) { return (dir / name).string(); }

// The decoded channels as 64-bit samples, whatever they are stored as.
inline std::vector<std::vector<double>> widened(const audio::DecodedAudio& a) {
    return std::visit(
        [](const auto& channels) {
            std::vector<std::vector<double>> out;
            for (const auto& c : channels) out.emplace_back(c.begin(), c.end());
            return out;
        },
        a.channels);
}

// True when the channels are kept as 64-bit samples.
inline bool stored_wide(const audio::DecodedAudio& a) { return a.channels.index() == 1; }

inline std::vector<double> sine(double freq, double amp, double seconds, int rate) {
    std::vector<double> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = amp * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate);
    return x;
}

// Pink-ish noise (Paul Kellet's filter over white noise), fixed seed.
inline std::vector<double> pink_noise(double seconds, int rate, double amp, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(seconds * rate));
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : x) {
        double w = white(gen);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = amp * 0.11 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        b6 = w * 0.115926;
    }
    return x;
}

}  // namespace kestrelune::testing
