/*
 * Turns text names of keys, scales and progressions into numbers, and those into MIDI pitches.
 * Names are trimmed and case-folded before lookup in static tables, which are never changed, so
 * references and views into them stay valid. parse_progression expands a preset, resolves key and
 * scale, then cuts the text at separators and turns every non-empty piece into a root pitch class
 * and intervals. voice_chord stacks one such pair at an octave, reshapes or leads it, and last
 * folds stray notes into 0..127. No state passes between calls: for voice leading the caller hands
 * in the previous chord.
 */
#include "music/theory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace kestrelune::music {

// ---------------------------------------------------------------- folding

namespace {

// Length of the white-space character that starts (or, backwards, ends) the
// text; 0 when there is none. White space as Python's str.strip() knows it.
bool is_space_cp(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 ||
           c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes just enough UTF-8 to test one character. The code points in is_space_cp need at most
// three bytes, so a four-byte lead, a stray continuation byte or a cut-off sequence counts as no
// space. For example, E2 80 89 decodes to U+2009 and gives 3.
std::size_t leading_space(std::string_view t) {
    if (t.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(t[0]);
    if (b0 < 0x80) return is_space_cp(b0) ? 1 : 0;
    std::size_t len = (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : 0;
    if (len == 0 || t.size() < len) return 0;
    char32_t cp = len == 2 ? (b0 & 0x1f) : (b0 & 0x0f);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    return is_space_cp(cp) ? len : 0;
}

// Walks back over at most two continuation bytes to a lead byte, then lets leading_space decode
// from there. The result must equal the bytes walked, so that a shorter character followed by
// stray bytes is not taken for a space.
std::size_t trailing_space(std::string_view t) {
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
        const auto b = static_cast<unsigned char>(t[t.size() - len]);
        if (len == 1 && b < 0x80) return is_space_cp(b) ? 1 : 0;
        if ((b & 0xc0) != 0x80) return leading_space(t.substr(t.size() - len)) == len ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The Kelvin sign folds to a plain k, as Unicode lower-casing does.
        if (text.substr(i, 3) == "\u212a") {
            // The match covers three bytes; the loop's own increment skips the third. This is the
            // one case where the result is shorter than the input, and expand_preset's length test
            // counts on that ratio.
            out += 'k';
            i += 2;
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

// Changes ASCII letters only; the bytes of other characters pass through, so parse_key can still
// find the sharp and flat signs afterwards.
std::string to_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

int pitch_class(std::int64_t pitch) { return static_cast<int>(floor_mod(pitch, std::int64_t{12})); }

// ---------------------------------------------------------------- tables

const std::vector<std::pair<std::string, int>>& note_names() {
    // Names are upper-case because parse_key folds its input that way, hence "DB" for D flat. B#
    // and CB wrap round the octave to 0 and 11.
    static const std::vector<std::pair<std::string, int>> table = {
        {"C", 0},   {"B#", 0}, {"C#", 1},  {"DB", 1}, {"D", 2},   {"D#", 3},  {"EB", 3},
        {"E", 4},   {"FB", 4}, {"E#", 5},  {"F", 5},  {"F#", 6},  {"GB", 6},  {"G", 7},
        {"G#", 8},  {"AB", 8}, {"A", 9},   {"A#", 10}, {"BB", 10}, {"B", 11}, {"CB", 11},
    };
    return table;
}

const std::vector<std::pair<std::string, std::vector<int>>>& scale_table() {
    // Each list holds semitones above the root, ascending from 0 and below 12, so scale_pitch can
    // add whole octaves on top. The names must stay lower-case, since find_scale compares them
    // with folded text.
    static const std::vector<std::pair<std::string, std::vector<int>>> table = {
        {"major", {0, 2, 4, 5, 7, 9, 11}},
        {"minor", {0, 2, 3, 5, 7, 8, 10}},
        {"natural_minor", {0, 2, 3, 5, 7, 8, 10}},
        {"harmonic_minor", {0, 2, 3, 5, 7, 8, 11}},
        {"melodic_minor", {0, 2, 3, 5, 7, 9, 11}},
        {"dorian", {0, 2, 3, 5, 7, 9, 10}},
        {"phrygian", {0, 1, 3, 5, 7, 8, 10}},
        {"lydian", {0, 2, 4, 6, 7, 9, 11}},
        {"mixolydian", {0, 2, 4, 5, 7, 9, 10}},
        {"locrian", {0, 1, 3, 5, 6, 8, 10}},
        {"minor_pentatonic", {0, 3, 5, 7, 10}},
        {"major_pentatonic", {0, 2, 4, 7, 9}},
        {"blues", {0, 3, 5, 6, 7, 10}},
    };
    return table;
}

const std::vector<std::pair<std::string, std::string>>& progression_presets() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"pop", "I-V-vi-IV"},
        {"sad", "i-VI-III-VII"},
        {"epic", "i-VII-VI-VII"},
        {"jazz", "ii7-V7-Imaj7-vi7"},
        {"tension", "i-bII-i-vii\u00b0"},
    };
    return table;
}

std::vector<std::string> sorted_scale_names() {
    std::vector<std::string> names;
    for (const auto& [name, _] : scale_table()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The pointer leads into the static table and is null for an unknown name; get_scale turns that
// null into the error.
const std::pair<std::string, std::vector<int>>* find_scale(std::string_view name) {
    const std::string folded = to_lower(trim_space(name));
    for (const auto& entry : scale_table())
        if (entry.first == folded) return &entry;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- keys and scales

int parse_key(std::string_view name) {
    // Both spellings of an accidental end up as the table's: " g♭ " becomes "G♭", then "GB", which
    // gives 6. The flat sign is replaced by a capital B because the text is already upper-case by
    // then.
    std::string folded = to_upper(trim_space(name));
    folded = replace_all(folded, "\u266f", "#");
    folded = replace_all(folded, "\u266d", "B");
    for (const auto& [note, pc] : note_names())
        if (note == folded) return pc;
    throw InvalidArgumentError("unknown key " + quote_text(name) +
                               "; use one of C, C#/Db, D, ... B (optionally with #/b)");
}

const std::vector<int>& get_scale(std::string_view name) {
    if (const auto* entry = find_scale(name)) return entry->second;
    throw InvalidArgumentError("unknown scale " + quote_text(name) +
                               "; available: " + join_names(sorted_scale_names()));
}

// Floor division keeps the index within the scale for negative degrees too. In C major at octave
// 4, degree -1 gives oct_shift -1 and idx 6, so 60 + 11 - 12 = 59, the B below middle C. The scale
// must not be empty, as its size is the divisor.
int scale_pitch(int root, const std::vector<int>& scale, int degree, int octave) {
    const auto span = static_cast<std::int64_t>(scale.size());
    const std::int64_t oct_shift = floor_div(std::int64_t{degree}, span);
    const std::int64_t idx = degree - oct_shift * span;
    return static_cast<int>(12 * (static_cast<std::int64_t>(octave) + 1) + root +
                            scale[static_cast<std::size_t>(idx)] + 12 * oct_shift);
}

// ---------------------------------------------------------------- progressions

namespace {

constexpr std::string_view DEGREE_SIGN = "\u00b0";

int roman_value(const std::string& numeral) {
    static const std::vector<std::pair<std::string, int>> values = {
        {"I", 0}, {"II", 1}, {"III", 2}, {"IV", 3}, {"V", 4}, {"VI", 5}, {"VII", 6}};
    for (const auto& [name, degree] : values)
        if (name == numeral) return degree;
    return -1;
}

struct Numeral {
    // Semitones from the key's root, accidentals included, and not folded: "bI" gives -1.
    // parse_progression reduces it to 0..11 through pitch_class.
    int root_offset = 0;
    int degree = 0;
    // Semitones above the chord's root in the order root, third, fifth and, if present, seventh.
    std::vector<int> intervals;
};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Reads from left to right: accidentals, then numeral letters, then a quality suffix. In a major
// scale "V7" gives degree 4, root offset 7 and intervals 0, 4, 7, 10. The scale must not be empty.
Numeral parse_numeral(std::string_view received, const std::vector<int>& scale) {
    std::string_view token = trim_space(received);
    const auto fail = [&] {
        return InvalidArgumentError("cannot parse Roman numeral " + quote_text(token));
    };
    std::string_view rest = token;
    int accidental = 0;
    // Accidentals add up, so "bb" lowers the root by two semitones.
    while (!rest.empty() && (rest[0] == 'b' || rest[0] == '#')) {
        accidental += rest[0] == 'b' ? -1 : 1;
        rest.remove_prefix(1);
    }
    std::string numeral;
    while (!rest.empty() && (rest[0] == 'I' || rest[0] == 'V' || rest[0] == 'i' || rest[0] == 'v')) {
        numeral += rest[0];
        rest.remove_prefix(1);
    }
    if (numeral.empty()) throw fail();
    // Must be taken before the numeral is upper-cased for the lookup, because letter case alone
    // carries minor or major. A numeral in mixed case counts as major.
    const bool is_minor_case = numeral == to_lower(numeral);
    const int degree = roman_value(to_upper(numeral));
    if (degree < 0) throw fail();
    const std::string suffix = to_lower(rest);

    // The degree sign is also searched for in the whole piece, so "vii7°" is diminished although
    // its suffix starts with 7.
    const bool diminished = starts_with(suffix, DEGREE_SIGN) || starts_with(suffix, "o") ||
                            starts_with(suffix, "dim") ||
                            received.find(DEGREE_SIGN) != std::string_view::npos;
    const bool augmented = starts_with(suffix, "+") || starts_with(suffix, "aug");
    // Case sets the default third; a diminished or augmented mark then overrides both third and
    // fifth, and diminished wins if both are present.
    int third = is_minor_case ? 3 : 4;
    int fifth = 7;
    if (diminished) {
        third = 3;
        fifth = 6;
    } else if (augmented) {
        third = 4;
        fifth = 8;
    }
    std::vector<int> seventh;
    // Tested before the bare 7, which "maj7" also contains; in the other order a major seventh
    // would become 10.
    if (suffix.find("maj7") != std::string::npos) {
        seventh.push_back(11);
    } else if (suffix.find('7') != std::string::npos) {
        seventh.push_back(!is_minor_case && diminished ? 9 : 10);
    }
    // A suspension replaces only the third, whatever set it before: "V7sus4" gives 0, 5, 7, 10.
    if (suffix.find("sus2") != std::string::npos) {
        third = 2;
    } else if (suffix.find("sus4") != std::string::npos) {
        third = 5;
    }
    Numeral out;
    out.intervals = {0, third, fifth};
    out.intervals.insert(out.intervals.end(), seventh.begin(), seventh.end());
    out.degree = degree;
    // The accidental counts from the scale's own degree: "bII" in minor is 2 - 1 = 1. The modulo
    // keeps the index valid for a scale of fewer than seven notes.
    out.root_offset = scale[static_cast<std::size_t>(degree) % scale.size()] + accidental;
    return out;
}

constexpr std::string_view EN_DASH = "\u2013";

// The progression of the preset that the text names in any letter case, else
// the text itself.
std::string_view expand_preset(std::string_view text) {
    // The returned view points either into the static table or into the caller's text, so nothing
    // is copied. For "pop", a text of more than 9 bytes is passed over by its length alone.
    for (const auto& [name, preset] : progression_presets())
        // Lower-casing leaves at least a third of a text's bytes, so a long
        // progression is never copied for the comparison.
        if (text.size() <= 3 * name.size() && to_lower(text) == name) return preset;
    return text;
}

// Length of the chord separator ("-" or an en dash) that starts the text; 0
// when there is none.
std::size_t separator_at(std::string_view text) {
    if (text.starts_with('-')) return 1;
    return text.starts_with(EN_DASH) ? EN_DASH.size() : 0;
}

}  // namespace

// Key and scale are resolved before the first chord is read, so their errors come ahead of a
// numeral's. "I-V" in G major has root 7 and gives pitch classes 7 and (7 + 7) mod 12 = 2.
std::vector<ParsedChord> parse_progression(std::string_view progression, std::string_view key,
                                           std::string_view scale_name) {
    const std::string_view text = expand_preset(trim_space(progression));

    const int root = parse_key(key);
    const std::vector<int>* scale = &get_scale(scale_name);
    // Numerals reach up to VII and so need seven degrees. Shorter scales borrow a full one:
    // minor_pentatonic and blues take minor, major_pentatonic takes major.
    if (scale->size() < 7) {
        const std::string folded = to_lower(trim_space(scale_name));
        const bool minor = folded.find("minor") != std::string::npos || folded == "blues";
        scale = &get_scale(minor ? "minor" : "major");
    }

    // Read in place, a chord at a time: a text of millions of chords is
    // refused once it passes the bound, neither copied nor split whole.
    std::vector<ParsedChord> chords;
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = begin;
        std::size_t separator = 0;
        while (end < text.size() && (separator = separator_at(text.substr(end))) == 0) ++end;
        const std::string_view piece = trim_space(text.substr(begin, end - begin));
        // Empty pieces, as in "I--V" or after a trailing dash, are skipped and do not count
        // towards the bound. The count is tested before parsing, so exactly MAX_PROGRESSION_CHORDS
        // chords pass and the next one throws.
        if (!piece.empty()) {
            if (chords.size() == MAX_PROGRESSION_CHORDS)
                throw OversizeError("progression has more than " + std::to_string(MAX_PROGRESSION_CHORDS) +
                                    " chords");
            Numeral n = parse_numeral(piece, *scale);
            chords.push_back({std::string(piece), pitch_class(root + n.root_offset), std::move(n.intervals)});
        }
        // A separator of 0 means that the scan reached the end of the text, so this piece was the
        // last.
        if (separator == 0) break;
        begin = end + separator;
    }
    // Reached when the text holds nothing but white space and separators; the message quotes the
    // argument as it was given.
    if (chords.empty()) throw InvalidArgumentError("empty progression " + quote_text(progression));
    return chords;
}

// ---------------------------------------------------------------- voicing

namespace {

// The list must not be empty; voice_chord checks both chords before it calls lead_voices.
double mean(const std::vector<int>& pitches) {
    double sum = 0.0;
    for (int p : pitches) sum += p;
    return sum / static_cast<double>(pitches.size());
}

// Works on the stacked chord, where index 1 is the third. From 60, 64, 67, open gives 60, 67, 76
// and spread gives 48, 64, 79. Drop2 lowers the second-highest note: 60, 64, 67, 70 becomes 55,
// 60, 64, 70. With too few notes or another voicing the chord stays as it is.
void reshape(std::vector<int>& pitches, std::string_view voicing) {
    const std::size_t n = pitches.size();
    if (voicing == "open" && n >= 3) {
        pitches[1] += 12;
        std::sort(pitches.begin(), pitches.end());
    } else if (voicing == "spread" && n >= 3) {
        pitches[0] -= 12;
        for (std::size_t i = 2; i < n; ++i) pitches[i] += 12;
        std::sort(pitches.begin(), pitches.end());
    } else if (voicing == "drop2" && n >= 4) {
        std::sort(pitches.begin(), pitches.end());
        pitches[n - 2] -= 12;
        std::sort(pitches.begin(), pitches.end());
    }
}

// The inversion (or its octave-lower copy) whose mean pitch lies nearest to
// the previous chord's; the first candidate wins a tie.
std::vector<int> lead_voices(const std::vector<int>& pitches, const std::vector<int>& previous) {
    // Going from 60, 64, 67 (mean 63.67) to 67, 71, 74 (mean 70.67), the first inversion lowered
    // by an octave, 59, 62, 67, has mean 62.67 and wins at distance 1. The uninverted chord
    // competes only at its own octave.
    const double prev_mean = mean(previous);
    std::vector<int> best = pitches;
    double best_dist = std::fabs(mean(pitches) - prev_mean);
    std::vector<int> candidate = pitches;
    for (std::size_t k = 1; k < pitches.size(); ++k) {
        const int lowest = candidate.front();
        candidate.erase(candidate.begin());
        candidate.push_back(lowest + 12);
        // Keeps the lowest note in front for the next round, even when the chord spans more than
        // an octave.
        std::sort(candidate.begin(), candidate.end());
        std::vector<int> down = candidate;
        for (int& p : down) p -= 12;
        for (const auto* option : {&candidate, &down}) {
            const double dist = std::fabs(mean(*option) - prev_mean);
            if (dist < best_dist) {
                best = *option;
                best_dist = dist;
            }
        }
    }
    return best;
}

// The pitch moved by whole octaves into 0..127.
int into_midi_range(int pitch) {
    // Moves by the fewest octaves that bring the pitch back: 128 becomes 116 and 139 becomes 127.
    // Below zero, -1 becomes 11 and -13 becomes 11 as well.
    if (pitch > 127) return pitch - 12 * static_cast<int>(floor_div(pitch - 116, 12));
    if (pitch < 0) return pitch + 12 * static_cast<int>(floor_div(11 - pitch, 12));
    return pitch;
}

}  // namespace

std::vector<int> voice_chord(int root_pc, const std::vector<int>& intervals, int octave,
                             std::string_view voicing, const std::vector<int>* previous) {
    // Octave 4 with root 0 gives 60, the numbering scale_pitch uses too.
    const int base = 12 * (octave + 1) + root_pc;
    std::vector<int> pitches;
    pitches.reserve(intervals.size());
    for (int iv : intervals) pitches.push_back(base + iv);
    reshape(pitches, voicing);
    if (voicing == "close" && previous && !previous->empty() && !pitches.empty())
        pitches = lead_voices(pitches, *previous);
    // Moved by octaves rather than clamped, so every note stays a chord tone;
    // a chord that never left the range keeps its pitches and order.
    bool moved = false;
    for (int& p : pitches) {
        const int inside = into_midi_range(p);
        moved = moved || inside != p;
        p = inside;
    }
    // Folding can break the order: 124, 128, 131 becomes 124, 116, 119 and is sorted to 116, 119,
    // 124.
    if (moved) std::sort(pitches.begin(), pitches.end());
    return pitches;
}

}  // namespace kestrelune::music
