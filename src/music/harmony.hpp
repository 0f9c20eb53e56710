#pragma once
// Chord progression generation with voicing, voice leading and rhythm.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "music/humanize.hpp"

namespace kestrelune::music {

// The chord rhythms, in table order.
const std::vector<std::string>& chord_rhythms();  // RHYTHMS

namespace harmony {

// The notes of a progression, each chord `bars_per_chord` 4-beat bars long,
// voiced, voice-led and played in a rhythm. InvalidArgumentError for an
// unknown rhythm, bars_per_chord <= 0, or what parse_progression refuses;
// OversizeError once the notes pass MAX_NOTES_PER_CALL.
Generated generate(std::string_view key, std::string_view scale, std::string_view progression,
                   double bars_per_chord, std::string_view voicing, int octave,
                   std::string_view rhythm, std::int64_t velocity, double humanize,
                   const json& seed);

}  // namespace harmony
}  // namespace kestrelune::music
