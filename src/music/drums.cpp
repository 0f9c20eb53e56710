/*
 * Builds drum clips from a table of one-bar patterns of sixteen steps and maps drum roles to
 * pitches, either General MIDI ones or the pads of a given drum rack. Roles are the link between
 * the two halves: the styles name roles, and map_roles_to_pads() decides which pitch each role
 * sounds. generate() repeats the core hits bar by bar, adds random extras, hat rolls and fills,
 * then merges, humanizes and sorts the notes. One Rng runs through all of it, so the order of the
 * draws is part of what a seed reproduces.
 */
#include "music/drums.hpp"

#include <algorithm>
#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "music/theory.hpp"

namespace kestrelune::music {

// ---------------------------------------------------------------- tables

const RoleMap& gm_map() {
    // Holds each role the styles and fills use. pitch_of() depends on that, so a new role must be
    // added here as well as in the keyword table.
    static const RoleMap table = {
        {"kick", 36},  {"snare", 38}, {"clap", 39},  {"rim", 37},   {"ch", 42},
        {"oh", 46},    {"shaker", 70}, {"ride", 51}, {"crash", 49}, {"tom_l", 41},
        {"tom_m", 45}, {"tom_h", 48}, {"perc", 63},
    };
    return table;
}

// Order matters twice. Earlier roles claim pads first, and within a role earlier keywords are
// preferred. The open hat stands before the closed one because the closed hat's broad keyword
// "hat" would also match a pad called "open hat"; likewise "ride" goes before the crash's
// "cymbal". Keywords are lower case because pad names are lower-cased before the comparison.
const std::vector<std::pair<std::string, std::vector<std::string>>>& role_keywords() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"kick", {"kick", "bd", "bassdrum", "bass drum", "808 kick", "909 kick"}},
        {"snare", {"snare", "sd", "sn "}},
        {"clap", {"clap", "cp", "handclap"}},
        {"rim", {"rim", "sidestick", "side stick", "cross"}},
        {"oh", {"open hat", "open hh", "oh", "openhat", "hh open", "hat open"}},
        {"ch", {"closed hat", "closed hh", "ch", "hihat", "hi-hat", "hh", "hat"}},
        {"ride", {"ride"}},
        {"crash", {"crash", "cymbal"}},
        {"shaker", {"shaker", "maraca", "cabasa", "tamb"}},
        {"tom_l", {"low tom", "tom low", "floor tom", "tom l"}},
        {"tom_m", {"mid tom", "tom mid", "tom m"}},
        {"tom_h", {"high tom", "hi tom", "tom high", "tom h"}},
        {"perc", {"perc", "conga", "bongo", "block", "cowbell", "clave"}},
    };
    return table;
}

namespace {

// Hits on every step 0..15: `on_beat` on steps divisible by `every`, else `off`.
std::vector<DrumHit> every_step(int every, int on_beat, int off) {
    // For example every_step(4, 72, 58) puts 72 on steps 0, 4, 8 and 12 and 58 on the other
    // twelve. The divisor must not be zero.
    std::vector<DrumHit> hits;
    for (int s = 0; s < 16; ++s) hits.push_back({s, s % every == 0 ? on_beat : off});
    return hits;
}

// Steps count sixteenths from the start of a bar, so step 4 is the second beat and step 8 the
// third. Core hits play in each bar, apart from those a fill cuts, while extras depend on
// complexity and chance. The order here is the table's own order; list_drum_styles() sorts
// separately.
std::vector<std::pair<std::string, DrumStyle>> build_styles() {
    std::vector<std::pair<std::string, DrumStyle>> t;
    t.push_back({"techno",
                 {"Four-to-the-floor, offbeat open hats, driving 16th hats",
                  {{"kick", {{0, 118}, {4, 116}, {8, 118}, {12, 116}}},
                   {"clap", {{4, 100}, {12, 102}}},
                   {"oh", {{2, 92}, {6, 90}, {10, 92}, {14, 90}}},
                   {"ch", every_step(4, 72, 58)}},
                  {{"rim", 7, 66, 0.4, 0.8},
                   {"rim", 15, 62, 0.55, 0.7},
                   {"perc", 3, 58, 0.6, 0.7},
                   {"perc", 11, 60, 0.6, 0.7},
                   {"shaker", 1, 44, 0.75, 0.9},
                   {"shaker", 5, 42, 0.75, 0.9},
                   {"shaker", 9, 44, 0.75, 0.9},
                   {"shaker", 13, 42, 0.75, 0.9}},
                  false}});
    // The closed hats sit on the odd steps only, leaving the even ones to the kick, clap and open
    // hat.
    t.push_back({"house",
                 {"Four-to-the-floor with swung hats and ghost snares",
                  {{"kick", {{0, 116}, {4, 112}, {8, 116}, {12, 112}}},
                   {"clap", {{4, 102}, {12, 104}}},
                   {"oh", {{2, 96}, {6, 94}, {10, 96}, {14, 94}}},
                   {"ch", {{1, 52}, {3, 60}, {5, 52}, {7, 62}, {9, 52}, {11, 60}, {13, 52}, {15, 64}}}},
                  {{"snare", 7, 38, 0.35, 0.7},
                   {"snare", 15, 42, 0.35, 0.8},
                   {"perc", 5, 62, 0.6, 0.75},
                   {"perc", 14, 58, 0.7, 0.6}},
                  false}});
    // The kick on step 7 falls between the hats, which keep to the even steps.
    t.push_back({"hiphop_boom_bap",
                 {"Boom bap: syncopated kick, backbeat snare, swung hats",
                  {{"kick", {{0, 120}, {7, 104}, {10, 112}}},
                   {"snare", {{4, 118}, {12, 118}}},
                   {"ch", {{0, 66}, {2, 58}, {4, 66}, {6, 58}, {8, 66}, {10, 58}, {12, 66}, {14, 58}}}},
                  {{"kick", 13, 96, 0.45, 0.8},
                   {"snare", 15, 44, 0.55, 0.6},
                   {"oh", 14, 78, 0.5, 0.7},
                   {"rim", 6, 52, 0.7, 0.6}},
                  false}});
    // The closed hats already fill all sixteen steps, so the extra hat on step 15 doubles one of
    // them and relies on the later merge. This is the one style that turns hat rolls on.
    t.push_back({"trap",
                 {"Trap: sparse 808 kicks, snare on 3, rolling hats",
                  {{"kick", {{0, 122}, {6, 110}, {11, 114}}},
                   {"snare", {{8, 120}}},
                   {"ch", every_step(2, 62, 48)}},
                  {{"ch", 15, 70, 0.3, 1.0},
                   {"oh", 7, 80, 0.55, 0.8},
                   {"kick", 14, 100, 0.65, 0.6},
                   {"rim", 3, 50, 0.75, 0.5}},
                  true}});
    t.push_back({"dnb",
                 {"Drum & bass two-step: kick 1 & 2.75, snares 2 and 4",
                  {{"kick", {{0, 120}, {10, 112}}},
                   {"snare", {{4, 122}, {12, 122}}},
                   {"ch", {{0, 60}, {2, 54}, {4, 60}, {6, 54}, {8, 60}, {10, 54}, {12, 60}, {14, 54}}}},
                  {{"snare", 7, 42, 0.4, 0.7},
                   {"snare", 11, 38, 0.55, 0.6},
                   {"ride", 2, 58, 0.6, 0.8},
                   {"ride", 6, 56, 0.6, 0.8},
                   {"ride", 10, 58, 0.6, 0.8},
                   {"ride", 14, 56, 0.6, 0.8}},
                  false}});
    // In a fill bar the hats on steps 10 and 14 drop out, while the kick and the rim carry on
    // beneath the fill.
    t.push_back({"minimal",
                 {"Minimal: sparse kick, offbeat percussion, lots of air",
                  {{"kick", {{0, 112}, {4, 108}, {8, 112}, {12, 108}}},
                   {"ch", {{2, 54}, {6, 56}, {10, 54}, {14, 58}}},
                   {"rim", {{4, 68}, {12, 66}}}},
                  {{"perc", 7, 58, 0.35, 0.8},
                   {"perc", 13, 54, 0.5, 0.6},
                   {"shaker", 3, 40, 0.6, 0.8},
                   {"shaker", 11, 42, 0.6, 0.8}},
                  false}});
    // The extra snares, at 36 to 44, are ghost notes far under the backbeat at 120 and 118.
    t.push_back({"funk_breaks",
                 {"Funk break: syncopated kick, ghost snares, open-hat accents",
                  {{"kick", {{0, 118}, {2, 96}, {7, 104}, {10, 110}}},
                   {"snare", {{4, 120}, {12, 118}}},
                   {"ch", {{0, 62}, {2, 56}, {4, 62}, {6, 56}, {8, 62}, {10, 56}, {12, 62}, {14, 56}}}},
                  {{"snare", 6, 40, 0.3, 0.85},
                   {"snare", 9, 36, 0.3, 0.8},
                   {"snare", 15, 44, 0.45, 0.75},
                   {"oh", 8, 84, 0.5, 0.7},
                   {"kick", 13, 92, 0.6, 0.6}},
                  false}});
    // The core has no snare or hats, so a fill bar keeps all of its core hits and the fill is laid
    // on top.
    t.push_back({"ambient_perc",
                 {"Sparse atmospheric percussion, no backbeat",
                  {{"kick", {{0, 96}}},
                   {"perc", {{6, 64}, {13, 58}}},
                   {"shaker", {{2, 40}, {10, 42}}}},
                  {{"rim", 9, 48, 0.4, 0.6},
                   {"tom_l", 14, 60, 0.55, 0.5},
                   {"ride", 4, 44, 0.7, 0.5}},
                  false}});
    return t;
}

}  // namespace

// Built once, on the first call, and kept for the life of the program, which is why find_style()
// can return a reference into it.
const std::vector<std::pair<std::string, DrumStyle>>& drum_style_table() {
    static const std::vector<std::pair<std::string, DrumStyle>> table = build_styles();
    return table;
}

std::vector<std::string> list_drum_styles() {
    std::vector<std::string> names;
    for (const auto& [name, _] : drum_style_table()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- pad mapping

bool pad_matches(std::string_view pad_name, std::string_view keyword) {
    // Keywords of three or more characters may appear anywhere in the name. Shorter ones must
    // equal a whole word, or "ch" would match "punch".
    if (keyword.size() > 2) return pad_name.find(keyword) != std::string_view::npos;
    // Upper-case letters count as separators here, so the name must already be in lower case.
    // Digits belong to the word: "bd 1" matches "bd", but "bd1" does not.
    const auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    std::size_t i = 0;
    while (i < pad_name.size()) {
        while (i < pad_name.size() && !is_word(pad_name[i])) ++i;
        const std::size_t begin = i;
        while (i < pad_name.size() && is_word(pad_name[i])) ++i;
        // The length test covers a name that ends in separators, where the last run is empty.
        if (i > begin && pad_name.substr(begin, i - begin) == keyword) return true;
    }
    return false;
}

// Gives each role a pitch: first from pads whose names match, then from General MIDI for the roles
// left over. With no pads at all the General MIDI table is used as it is.
PadMapping map_roles_to_pads(const std::optional<DrumPads>& drum_pads) {
    if (!drum_pads || drum_pads->empty()) return {gm_map(), "general_midi"};

    std::vector<std::pair<std::int64_t, std::string>> pads;  // ascending by note (std::map order)
    for (const auto& [note, name] : *drum_pads) pads.emplace_back(note, to_lower(text_form(name)));

    RoleMap roles;
    std::set<std::int64_t> taken;
    for (const auto& [role, keywords] : role_keywords()) {
        for (const auto& keyword : keywords) {
            // Takes the lowest free pad for this keyword. The keyword loop is the outer one, so an
            // earlier keyword wins even when its pad has a higher note. With pads 42 "hihat" and
            // 46 "open hat", the open hat role takes 46 first and the closed hat then gets 42.
            const auto hit = std::find_if(pads.begin(), pads.end(), [&](const auto& pad) {
                return !taken.count(pad.first) && pad_matches(pad.second, keyword);
            });
            if (hit != pads.end()) {
                roles.emplace_back(role, static_cast<int>(hit->first));
                // A claimed pad is closed to later roles, so two matched roles do not share one.
                taken.insert(hit->first);
                break;
            }
        }
    }
    // The matched names are copied before the fallbacks are appended to the same list; afterwards
    // the two groups could not be told apart.
    std::vector<std::string> matched;
    for (const auto& [role, _] : roles) matched.push_back(role);
    std::vector<std::string> unmapped;
    for (const auto& [role, pitch] : gm_map()) {
        if (std::find(matched.begin(), matched.end(), role) != matched.end()) continue;
        unmapped.push_back(role);
        // A fallback pitch can equal a matched pad's note. With a single pad 38 named "kick", both
        // kick and snare end up on 38.
        roles.emplace_back(role, pitch);
    }
    // Sorted for the description only; the order of the role map itself stays as built.
    std::sort(matched.begin(), matched.end());
    std::sort(unmapped.begin(), unmapped.end());
    std::string desc = "drum_rack (" + std::to_string(matched.size()) +
                       " roles matched: " + (matched.empty() ? "none" : join_names(matched)) + ")";
    if (!unmapped.empty())
        desc += "; no pad found for " + join_names(unmapped) +
                " \u2014 these fall back to General MIDI pitches and may hit empty pads";
    return {std::move(roles), std::move(desc)};
}

// ---------------------------------------------------------------- generator

namespace drums {

namespace {

// Leaves a tenth of a step free before the next hit, and a closed hat in the core pattern lasts
// only half a step.
constexpr double HIT_LEN = SIXTEENTH * 0.9;
constexpr double HAT_LEN = SIXTEENTH * 0.5;

int pitch_of(const RoleMap& roles, std::string_view role) {
    for (const auto& [name, pitch] : roles)
        if (name == role) return pitch;
    return 0;  // every role map holds all thirteen roles
}

// These roles make way for the fill in the second half of the bar. Other core roles, such as the
// kick and the clap, play through it.
bool is_cut_in_fill(std::string_view role) { return role == "snare" || role == "ch" || role == "oh"; }

// The eight rising notes on steps 8..15 of a fill bar.
void append_fill(std::vector<NoteEvent>& notes, const RoleMap& roles, double bar_start, Rng& rng) {
    // Snares alternate with toms that descend from high to low on steps 10, 12 and 14.
    static const char* const fill_roles[8] = {"snare", "snare", "tom_h", "snare",
                                              "tom_m", "snare", "tom_l", "snare"};
    for (int i = 0; i < 8; ++i) {
        const int step = 8 + i;
        // The centre climbs by 8 a step, from 58 to 114. With an offset of at most 4 either way a
        // hit is never softer than the one before: 58 + 4 and 66 - 4 both give 62. Each fill uses
        // eight draws.
        const auto velocity = static_cast<double>(58 + 8 * i + rng.integer(-4, 4));
        notes.push_back(make_note(pitch_of(roles, fill_roles[i]), bar_start + step * SIXTEENTH,
                                  HIT_LEN, velocity));
    }
}

const DrumStyle& find_style(std::string_view style) {
    // Case and outer spaces are ignored, so " Techno " finds techno.
    const std::string name = to_lower(trim_space(style));
    for (const auto& [key, value] : drum_style_table())
        if (key == name) return value;
    throw InvalidArgumentError("unknown drum style " + quote_text(style) +
                               "; available: " + join_names(list_drum_styles()));
}

}  // namespace

// Zero or fewer bars give an empty clip. An unknown style throws before anything is drawn or
// mapped.
Generated generate(std::string_view style, std::int64_t bars,
                   const std::optional<DrumPads>& drum_pads, const json& seed, double humanize,
                   double swing, double complexity, std::optional<std::int64_t> fill_every) {
    const DrumStyle& st = find_style(style);
    Rng rng = make_rng(seed);
    const PadMapping mapping = map_roles_to_pads(drum_pads);
    const RoleMap& roles = mapping.roles;

    std::vector<NoteEvent> notes;
    for (std::int64_t bar = 0; bar < bars; ++bar) {
        const double bar_start = static_cast<double>(bar) * 4.0;
        // Bars count from 0, so fill_every 4 makes bars 3, 7 and 11 the fill bars. No value or 0
        // means no fills, and testing for 0 first avoids a division by zero. The sign has no
        // effect: -4 acts like 4.
        const bool is_fill = fill_every && *fill_every != 0 && (bar + 1) % *fill_every == 0;
        for (const auto& [role, hits] : st.core) {
            const int pitch = pitch_of(roles, role);
            const double len = role == "ch" ? HAT_LEN : HIT_LEN;
            for (const auto& hit : hits) {
                // Steps 0 to 7 of a fill bar stay as written.
                if (is_fill && hit.step >= 8 && is_cut_in_fill(role)) continue;
                notes.push_back(make_note(pitch, bar_start + hit.step * SIXTEENTH, len, hit.velocity));
            }
        }
        for (const auto& extra : st.extras) {
            // Both gates come before the draw, so a skipped extra uses no random number. Changing
            // complexity or fill_every therefore shifts later draws even with the same seed. An
            // extra with min_complexity 0.6 is left out at 0.5.
            if (complexity < extra.min_complexity) continue;
            // Unlike the core hits, extras of every role are dropped in the second half of a fill
            // bar.
            if (is_fill && extra.step >= 8) continue;
            if (rng.uniform() <= extra.probability)
                notes.push_back(make_note(pitch_of(roles, extra.role),
                                          bar_start + extra.step * SIXTEENTH, HIT_LEN, extra.velocity));
        }
        // Rolls come in every second bar, starting with the second, and a one-bar clip gets one
        // too since it has no second bar. Fill bars go without.
        if (st.hat_rolls && complexity >= 0.4 && !is_fill && (bar % 2 == 1 || bars == 1)) {
            // Four hats start half a step apart and last 0.4 of a step, so they do not overlap.
            // Their velocities rise through 50, 60, 70 and 80.
            for (int j = 0; j < 4; ++j)
                notes.push_back(make_note(pitch_of(roles, "ch"),
                                          bar_start + 15 * SIXTEENTH + j * SIXTEENTH / 2,
                                          SIXTEENTH / 2.5, 50 + 10 * j));
        }
        // The fill draws after the extras of its bar, which fixes its place in the random
        // sequence.
        if (is_fill) append_fill(notes, roles, bar_start, rng);
    }
    // One crash opens the clip, not each bar, and only when the clip has at least four bars.
    if (bars >= 4 && complexity >= 0.5) notes.push_back(make_note(pitch_of(roles, "crash"), 0.0, 1.0, 96));

    // Trap's extra hat and its rolls land on steps that already hold a hat,
    // and two roles may share a pad: one note per pitch and step.
    merge_doubled_notes(notes);
    // Runs after the merge, which needs doubled hits to still share the exact start they were
    // written with. It goes on drawing from the same Rng as the hits.
    humanize_notes(notes, humanize, rng, swing);
    sort_notes(notes);

    json meta = json::object();
    // The style is given back as the caller wrote it, not in the trimmed, lower-case form used for
    // the lookup.
    meta["style"] = std::string(style);
    meta["bars"] = bars;
    meta["mapping"] = mapping.description;
    meta["description"] = st.description;
    meta["complexity"] = complexity;
    meta["swing"] = swing;
    return {std::move(notes), std::move(meta)};
}

}  // namespace drums
}  // namespace kestrelune::music
