#pragma once
// The music engine's public contract: the style catalogue, the reference
// tables and the four generators. Every parameter is required (the defaults
// belong to the tools); counts are converted to integers (a real truncates)
// and amounts to reals, in parameter order, before the generator runs; a
// value that cannot be converted is an InvalidArgumentError.
#include <optional>

#include "common/json.hpp"
#include "music/drums.hpp"
#include "music/humanize.hpp"

namespace kestrelune::music {

// Longest chord of generate_chord_progression, in bars: as long as the
// longest clip the drum and bass tools make, far past any real harmonic
// rhythm. It bounds the work of one chord: an arpeggio of 64 bars is 1024
// notes, so a four-chord preset makes at most 4096.
inline constexpr int MAX_BARS_PER_CHORD = 64;

// {"drums", "bass", "chord_rhythms", "melody_contours", "progressions", "scales"}
json list_styles();

// The reference tables for a topic: "all", "scales", "styles", "progressions"
// or "drum_map" (exact match); any other value gives an empty object.
json reference(const json& topic = "all");

Generated generate_drum_pattern(const json& style, const json& bars,
                                const std::optional<DrumPads>& drum_pads, const json& seed,
                                const json& humanize, const json& swing,
                                const json& complexity, const json& fill_every);

Generated generate_chord_progression(const json& key, const json& scale,
                                     const json& progression, const json& bars_per_chord,
                                     const json& voicing, const json& octave,
                                     const json& rhythm, const json& velocity,
                                     const json& humanize, const json& seed);

Generated generate_bassline(const json& key, const json& scale, const json& style,
                            const json& bars, const json& octave, const json& complexity,
                            const json& swing, const json& humanize, const json& seed,
                            const json& progression);

Generated generate_melody(const json& key, const json& scale, const json& bars,
                          const json& octave, const json& density, const json& range_semitones,
                          const json& contour, const json& humanize, const json& seed,
                          const json& progression);

}  // namespace kestrelune::music
