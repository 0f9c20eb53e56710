#pragma once
// Motif-based melody generation with contour control.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "music/humanize.hpp"

namespace kestrelune::music {

// The melody contours, in table order.
const std::vector<std::string>& melody_contours();  // CONTOURS

namespace melody {

// Target scale-degree offset (in degrees) at phrase position 0..1.
double contour_offset(std::string_view contour, double position);

// A one-voice phrase of `bars` 4/4 bars, trimmed to bars * 4 beats.
// InvalidArgumentError for an unknown contour, key, scale or progression.
Generated generate(std::string_view key, std::string_view scale, std::int64_t bars, int octave,
                   double density, std::int64_t range_semitones, std::string_view contour,
                   double humanize, const json& seed,
                   const std::optional<std::string>& progression);

}  // namespace melody
}  // namespace kestrelune::music
