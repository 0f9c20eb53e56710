#pragma once
// Drum patterns: the thirteen drum roles with their General MIDI pitches and
// pad-name keywords, the eight styles, the mapping of roles onto the pads of
// a drum rack, and the pattern generator.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "music/humanize.hpp"

namespace kestrelune::music {

struct DrumHit {
    int step = 0;
    int velocity = 0;
};

struct DrumExtra {
    std::string role;
    int step = 0;
    int velocity = 0;
    double min_complexity = 0.0;
    double probability = 0.0;
};

struct DrumStyle {
    std::string description;
    std::vector<std::pair<std::string, std::vector<DrumHit>>> core;
    std::vector<DrumExtra> extras;
    bool hat_rolls = false;
};

// Role -> pitch, in order.
using RoleMap = std::vector<std::pair<std::string, int>>;
// Pad note -> pad name (any JSON value; read by its text form).
using DrumPads = std::map<std::int64_t, json>;

const RoleMap& gm_map();                                                          // GM_MAP
const std::vector<std::pair<std::string, std::vector<std::string>>>& role_keywords();  // ROLE_KEYWORDS
const std::vector<std::pair<std::string, DrumStyle>>& drum_style_table();        // STYLES
// Style names sorted by character code.
std::vector<std::string> list_drum_styles();

// Whether a keyword names a pad (name already lower-cased): keywords of two
// characters or fewer match a whole token only, longer ones anywhere.
bool pad_matches(std::string_view pad_name, std::string_view keyword);

struct PadMapping {
    RoleMap roles;            // all thirteen roles
    std::string description;  // "general_midi" or "drum_rack (...)"
};
PadMapping map_roles_to_pads(const std::optional<DrumPads>& drum_pads);

namespace drums {

// A pattern of `bars` 4/4 bars in a style. Fails with InvalidArgumentError
// for an unknown style.
Generated generate(std::string_view style, std::int64_t bars,
                   const std::optional<DrumPads>& drum_pads, const json& seed, double humanize,
                   double swing, double complexity, std::optional<std::int64_t> fill_every);

}  // namespace drums
}  // namespace kestrelune::music
