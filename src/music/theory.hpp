#pragma once
// Music theory of the engine: key names, scales, scale degrees, Roman-numeral
// progressions and chord voicing with voice leading. Pure functions over
// constant tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace kestrelune::music {

// An argument that asks one call for more than it makes: a progression of
// more than MAX_PROGRESSION_CHORDS chords, or notes past what one clip write
// carries. Its kind name stays InvalidArgumentError; the note tools tell it
// apart because the client can mend it by asking for less.
class OversizeError : public InvalidArgumentError {
public:
    using InvalidArgumentError::InvalidArgumentError;
};

// Text folding as the engine reads names: white space removed at both ends
// (the Unicode white space characters included), letter case folded.
std::string_view trim_space(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Names joined by ", ", as error messages list what is available.
std::string join_names(const std::vector<std::string>& names);

// The pitch class 0..11 of a pitch (also of a negative one).
int pitch_class(std::int64_t pitch);

// Tables, in their fixed order.
const std::vector<std::pair<std::string, int>>& note_names();               // NOTE_NAMES
const std::vector<std::pair<std::string, std::vector<int>>>& scale_table();  // SCALES
const std::vector<std::pair<std::string, std::string>>& progression_presets();
// Scale names sorted by character code.
std::vector<std::string> sorted_scale_names();

// Pitch class 0..11 of a key name ("F#", "bb", "G♭"); InvalidArgumentError
// for a name that is not in the table.
int parse_key(std::string_view name);
// Interval list of a scale ("minor", " Dorian "); InvalidArgumentError
// for an unknown name.
const std::vector<int>& get_scale(std::string_view name);
// MIDI pitch of a scale degree of any sign; not clamped.
int scale_pitch(int root, const std::vector<int>& scale, int degree, int octave);

struct ParsedChord {
    std::string symbol;
    int root_pc = 0;
    std::vector<int> intervals;
    bool operator==(const ParsedChord&) const = default;
};

// The most chords one progression holds: far more than any song has, yet
// few enough that every generator walks them in a moment.
inline constexpr std::size_t MAX_PROGRESSION_CHORDS = 4096;

// "i-VI-III-VII" or a preset name, in a key and scale, as chords in order.
// OversizeError as soon as it passes MAX_PROGRESSION_CHORDS chords, so that a
// runaway text is never read whole.
std::vector<ParsedChord> parse_progression(std::string_view progression, std::string_view key,
                                           std::string_view scale_name);

// Pitches of one chord at an octave in the voicing "close", "open", "spread"
// or "drop2" (any other text: the stacked chord); the close voicing is led
// from `previous` (may be null or empty). Ascending, within 0..127: a note
// that the octave or voicing pushes out of that range moves by octaves.
std::vector<int> voice_chord(int root_pc, const std::vector<int>& intervals, int octave,
                             std::string_view voicing, const std::vector<int>* previous);

}  // namespace kestrelune::music
