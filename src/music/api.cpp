/*
 * Turns JSON parameters into checked C++ values for the drum, chord, bass and melody generators,
 * and collects the style names and theory tables into JSON objects. The helpers in the unnamed
 * namespace do the conversion and throw InvalidArgumentError with the parameter's name and the
 * offending value. Each generator wrapper converts its required numbers first, in separate
 * statements, then its texts and nullable values inside the call, and returns what the generator
 * gives. The seed goes through as raw JSON, and nothing is kept between calls.
 */
#include "music/api.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "music/bass.hpp"
#include "music/harmony.hpp"
#include "music/melody.hpp"
#include "music/theory.hpp"

namespace kestrelune::music {

namespace {

// Accepts booleans as 0 or 1 and numbers within the int32 range. A real loses its fraction toward
// zero, so 2.9 gives 2 and -2.9 gives -2. A number that fails its range test falls through to the
// last throw, which keeps the two errors apart: wrong type, or out of range.
std::int64_t to_integer(const char* name, const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned is tested before integer because is_number_integer() is also true for unsigned
    // values, and reading a huge one as int64 could turn it negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i >= std::numeric_limits<std::int32_t>::min() &&
            i <= std::numeric_limits<std::int32_t>::max())
            return i;
    } else if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // NaN fails both comparisons and an infinity fails one, so neither reaches the cast, which
        // would be undefined for them.
        if (d >= std::numeric_limits<std::int32_t>::min() &&
            d <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int64_t>(d);
    } else {
        throw InvalidArgumentError(std::string(name) + " must be a number, got " + quoted_form(value));
    }
    throw InvalidArgumentError(std::string(name) + " is out of range: " + quoted_form(value));
}

// An octave far outside MIDI would overflow the pitch arithmetic.
int to_octave(const json& value) {
    const std::int64_t octave = to_integer("octave", value);
    // Past this check 12 * (octave + 1) is at most 12000012, well inside an int.
    if (octave < -1000000 || octave > 1000000)
        throw InvalidArgumentError("octave is out of range: " + quoted_form(value));
    return static_cast<int>(octave);
}

// Applies no range test. A caller that needs a bound checks the result itself, as
// generate_chord_progression does with bars_per_chord.
double to_real(const char* name, const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    throw InvalidArgumentError(std::string(name) + " must be a number, got " + quoted_form(value));
}

std::string text(const char* name, const json& value) {
    if (value.is_string()) return value.get<std::string>();
    throw InvalidArgumentError(std::string(name) + " must be a text, got " + quoted_form(value));
}

// Only null means absent; an empty text comes back as a present but empty value.
std::optional<std::string> optional_text(const char* name, const json& value) {
    if (value.is_null()) return std::nullopt;
    return text(name, value);
}

// Stricter than to_integer: booleans and fractions are refused instead of converted, so 4.0 gives
// 4 while 4.5 and true throw. Whole reals still pass through the range test there, which also
// catches infinity, since infinity equals its own truncation.
std::optional<std::int64_t> optional_integer(const char* name, const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number_integer() || (value.is_number_float() && value.get<double>() == std::trunc(value.get<double>())))
        return to_integer(name, value);
    throw InvalidArgumentError(std::string(name) + " must be an integer or null, got " + quoted_form(value));
}

// Sorts its own copy; the return turns the vector into a JSON array.
json sorted_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

json list_styles() {
    std::vector<std::string> presets;
    for (const auto& [name, _] : progression_presets()) presets.push_back(name);
    json out = json::object();
    // Drum styles arrive sorted by name and bass styles in table order, so only the preset names
    // need sorting here.
    out["drums"] = list_drum_styles();
    out["bass"] = bass_styles();
    out["chord_rhythms"] = chord_rhythms();
    out["melody_contours"] = melody_contours();
    out["progressions"] = sorted_names(presets);
    out["scales"] = sorted_scale_names();
    return out;
}

json reference(const json& topic) {
    // The is_string() test has to come first, because get<std::string>() throws on other JSON
    // types. A topic that is not a string matches no section.
    const auto is = [&](const char* name) {
        return topic.is_string() && (topic.get<std::string>() == "all" || topic.get<std::string>() == name);
    };
    json out = json::object();
    if (is("scales")) {
        json scales = json::object();
        for (const auto& name : sorted_scale_names()) scales[name] = get_scale(name);
        out["scales"] = std::move(scales);
    }
    if (is("styles")) {
        json styles = json::object();
        // The style table is a list of pairs in build order, so each sorted name is found by a
        // scan.
        for (const auto& name : list_drum_styles())
            for (const auto& [key, style] : drum_style_table())
                if (key == name) styles[name] = style.description;
        out["drum_styles"] = std::move(styles);
        out["bass_styles"] = bass_styles();
        out["chord_rhythms"] = chord_rhythms();
        out["melody_contours"] = melody_contours();
    }
    if (is("progressions")) {
        json presets = json::object();
        for (const auto& [name, progression] : progression_presets()) presets[name] = progression;
        out["progression_presets"] = std::move(presets);
        out["progression_syntax"] =
            "Roman numerals joined by '-': upper=major (I, IV), lower=minor (i, vi), \u00b0 or "
            "dim=diminished, +=augmented, leading b/# borrows (bVII), suffixes: 7, maj7, sus2, "
            "sus4. Example: i-VI-III-VII";
    }
    if (is("drum_map")) {
        json gm = json::object();
        for (const auto& [role, pitch] : gm_map()) gm[role] = pitch;
        json keywords = json::object();
        for (const auto& [role, words] : role_keywords()) keywords[role] = words;
        out["general_midi_drum_map"] = std::move(gm);
        out["drum_rack_role_keywords"] = std::move(keywords);
    }
    return out;
}

Generated generate_drum_pattern(const json& style, const json& bars,
                                const std::optional<DrumPads>& drum_pads, const json& seed,
                                const json& humanize, const json& swing,
                                const json& complexity, const json& fill_every) {
    // Statements run in order while call arguments may be evaluated in any order, so when both
    // bars and swing are bad the error names bars.
    const std::int64_t n_bars = to_integer("bars", bars);
    const double h = to_real("humanize", humanize);
    const double sw = to_real("swing", swing);
    const double cx = to_real("complexity", complexity);
    // A null fill_every reaches the generator as no value, which means no fill bars.
    return drums::generate(text("style", style), n_bars, drum_pads, seed, h, sw, cx,
                           optional_integer("fill_every", fill_every));
}

Generated generate_chord_progression(const json& key, const json& scale,
                                     const json& progression, const json& bars_per_chord,
                                     const json& voicing, const json& octave,
                                     const json& rhythm, const json& velocity,
                                     const json& humanize, const json& seed) {
    const double bpc = to_real("bars_per_chord", bars_per_chord);
    // A value of 64 passes and 64.5 throws, before any chord is built.
    if (!(bpc <= MAX_BARS_PER_CHORD))  // NaN too
        throw InvalidArgumentError("bars_per_chord is out of range: " + quoted_form(bars_per_chord) + " (at most " +
                                   std::to_string(MAX_BARS_PER_CHORD) + ")");
    const int oct = to_octave(octave);
    const std::int64_t vel = to_integer("velocity", velocity);
    const double h = to_real("humanize", humanize);
    return harmony::generate(text("key", key), text("scale", scale), text("progression", progression),
                             bpc, text("voicing", voicing), oct, text("rhythm", rhythm), vel, h,
                             seed);
}

Generated generate_bassline(const json& key, const json& scale, const json& style,
                            const json& bars, const json& octave, const json& complexity,
                            const json& swing, const json& humanize, const json& seed,
                            const json& progression) {
    const std::int64_t n_bars = to_integer("bars", bars);
    const int oct = to_octave(octave);
    const double cx = to_real("complexity", complexity);
    const double sw = to_real("swing", swing);
    const double h = to_real("humanize", humanize);
    // A null progression becomes no value, and the bass generator then plays over the tonic alone.
    return bass::generate(text("key", key), text("scale", scale), text("style", style), n_bars,
                          oct, cx, sw, h, seed, optional_text("progression", progression));
}

Generated generate_melody(const json& key, const json& scale, const json& bars,
                          const json& octave, const json& density, const json& range_semitones,
                          const json& contour, const json& humanize, const json& seed,
                          const json& progression) {
    const std::int64_t n_bars = to_integer("bars", bars);
    const int oct = to_octave(octave);
    const double d = to_real("density", density);
    // A fractional range is cut down, so 12.7 semitones becomes 12.
    const std::int64_t range = to_integer("range_semitones", range_semitones);
    const double h = to_real("humanize", humanize);
    // The numbers are already converted here, so a density of the wrong type is reported ahead of
    // a bad contour.
    return melody::generate(text("key", key), text("scale", scale), n_bars, oct, d, range,
                            text("contour", contour), h, seed,
                            optional_text("progression", progression));
}

}  // namespace kestrelune::music
