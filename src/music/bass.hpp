#pragma once
// Bassline generation: style patterns over a tonic or a chord progression.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "music/humanize.hpp"

namespace kestrelune::music {

// The bass styles, in table order.
const std::vector<std::string>& bass_styles();  // BASS_STYLES

namespace bass {

// A bassline of `bars` 4-beat bars in a style, over the tonic triad or a
// progression spread evenly over the clip (none or empty text: the tonic).
// InvalidArgumentError for an unknown style, scale, key or progression.
Generated generate(std::string_view key, std::string_view scale, std::string_view style,
                   std::int64_t bars, int octave, double complexity, double swing,
                   double humanize, const json& seed,
                   const std::optional<std::string>& progression);

}  // namespace bass
}  // namespace kestrelune::music
