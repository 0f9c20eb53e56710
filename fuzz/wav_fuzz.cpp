// The WAV reader: the input is the file. What it decodes is checked for
// shape and, while small, measured (levels, loudness, stereo image).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

#include "audio/analyze.hpp"
#include "fuzz_support.hpp"

using namespace kestrelune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::write_scratch("input.wav", fuzz::as_text(data, size)).string();
    audio::DecodedAudio decoded;
    try {
        decoded = audio::decode_wav(path);
    } catch (const Error&) {
        return 0;  // refused as a user would be told
    }
    // Every sample comes from the file, so the channels can hold no more
    // samples than the file has bytes. Float files keep their samples as
    // stored, beyond full scale too, but never one that is not finite or
    // beyond the range of 32-bit floats: such a file is refused.
    std::visit(
        [&](const auto& channels) {
            std::size_t samples = 0;
            for (const auto& c : channels) {
                if (c.size() != channels.front().size()) std::abort();
                samples += c.size();
                for (const auto v : c)
                    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) std::abort();
            }
            if (channels.empty() || samples > size) std::abort();
            if (decoded.sample_rate < audio::MIN_SAMPLE_RATE) std::abort();
            if (samples <= 4096) {
                (void)audio::basic_levels(channels).dump();
                (void)audio::loudness(channels, decoded.sample_rate).dump();
                (void)audio::stereo(channels).dump();
            }
        },
        decoded.channels);
    return 0;
}
