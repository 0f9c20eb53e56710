// The Standard MIDI File reader: the input is the file. Every note it
// reports must be well-formed.
#include <cmath>
#include <cstdlib>

#include "audio/transcribe.hpp"
#include "fuzz_support.hpp"

using namespace kestrelune;

// Error is the only accepted refusal; another exception type escapes and stops the fuzzer, just as
// the aborts below do.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::write_scratch("input.mid", fuzz::as_text(data, size)).string();
    json tracks;
    try {
        tracks = audio::read_midi(path);
    } catch (const Error&) {
        return 0;
    }
    if (!tracks.is_array()) std::abort();
    for (const json& track : tracks) {
        for (const json& note : track.at("notes")) {
            const auto pitch = note.at("pitch").get<std::int64_t>();
            const auto velocity = note.at("velocity").get<std::int64_t>();
            const double start = note.at("start_time").get<double>();
            const double duration = note.at("duration").get<double>();
            if (pitch < 0 || pitch > 127 || velocity < 0 || velocity > 127) std::abort();
            // NaN compares false with everything, so the sign tests alone would let it pass;
            // isfinite catches it and the infinities.
            if (!std::isfinite(start) || !std::isfinite(duration) || start < 0 || duration < 0) std::abort();
        }
    }
    (void)tracks.dump();
    // The track array is wrapped under "instruments" and picked from with a name and then without
    // one; an Error here is an acceptable answer too.
    try {
        (void)audio::pick_instrument(json{{"instruments", tracks}}, "bass");
        (void)audio::pick_instrument(json{{"instruments", tracks}});
    } catch (const Error&) {
    }
    return 0;
}
