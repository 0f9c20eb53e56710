/*
 * Checks drum generation in two stages: first how roles such as kick or ch are matched to the
 * named pads of a rack, then how a style's pattern is turned into notes on the pitches chosen. The
 * mapping tests call the matching functions directly, while most pattern tests go through
 * drums_of, which passes no pads and so gets General MIDI pitches. Timing and velocity jitter are
 * off by default, which lets tests compare exact starts and pick out instruments by pitch. The
 * final test pins a run with jitter and swing for one seed.
 */
#include "music/drums.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "music_test_util.hpp"

namespace kestrelune::music {
namespace {

using testing::invalid_argument_of;
using testing::NoteTuple;
using testing::tuples_of;

// RoleMap is an ordered list of pairs, hence the linear search. A missing role is recorded as a
// failure without stopping the test, and -1 then also fails the caller's comparison.
int role_pitch(const RoleMap& roles, const std::string& role) {
    for (const auto& [name, pitch] : roles)
        if (name == role) return pitch;
    ADD_FAILURE() << "no role " << role;
    return -1;
}

TEST(DrumTables, StylesRolesAndKeywords) {
    EXPECT_EQ(list_drum_styles(), (std::vector<std::string>{"ambient_perc", "dnb", "funk_breaks",
                                                            "hiphop_boom_bap", "house", "minimal",
                                                            "techno", "trap"}));
    // Sets are compared because the two tables need not list their roles in the same order.
    // Equality means that a role added to one table must be added to the other too.
    std::set<std::string> gm_roles, keyword_roles;
    for (const auto& [role, _] : gm_map()) gm_roles.insert(role);
    for (const auto& [role, _] : role_keywords()) keyword_roles.insert(role);
    EXPECT_EQ(gm_roles.size(), 13u);
    EXPECT_EQ(gm_roles, keyword_roles);
    for (const auto& [name, style] : drum_style_table()) {
        EXPECT_EQ(style.hat_rolls, name == "trap") << name;
        // Each role a style uses, in its core or its extras, must exist in the General MIDI table;
        // otherwise it could have no fallback pitch.
        for (const auto& [role, _] : style.core) EXPECT_TRUE(gm_roles.count(role)) << name << role;
        for (const auto& extra : style.extras) EXPECT_TRUE(gm_roles.count(extra.role)) << name << extra.role;
    }
}

// One rack and what must come of it. The expected pitches cover just the roles of interest, but
// the description is compared in full, so it also proves which roles were not matched.
struct PadCase {
    const char* label;
    DrumPads pads;
    std::vector<std::pair<std::string, int>> expect;  // selected roles
    std::string description;
};

TEST(MapRolesToPads, MatchesNamesByKeywordOrderThenNoteOrder) {
    const std::string fallback = " \u2014 these fall back to General MIDI pitches and may hit empty pads";
    const PadCase cases[] = {
        {"typical kit",
         {{36, "Kick 808"}, {38, "Snare"}, {42, "Closed Hat"}, {46, "Open Hat"}},
         {{"kick", 36}, {"snare", 38}, {"oh", 46}, {"ch", 42}, {"clap", 39}},
         "drum_rack (4 roles matched: ch, kick, oh, snare); no pad found for clap, crash, perc, ride, "
         "rim, shaker, tom_h, tom_l, tom_m" + fallback},
        {"hh tokens",
         {{36, "HH Open"}, {37, "HH Closed"}},
         {{"oh", 36}, {"ch", 37}, {"kick", 36}},
         "drum_rack (2 roles matched: ch, oh); no pad found for clap, crash, kick, perc, ride, rim, "
         "shaker, snare, tom_h, tom_l, tom_m" + fallback},
        {"punch is no closed hat",
         {{36, "Punch"}, {37, "Crash"}},
         {{"crash", 37}, {"rim", 37}, {"kick", 36}, {"ch", 42}},
         "drum_rack (1 roles matched: crash); no pad found for ch, clap, kick, oh, perc, ride, rim, "
         "shaker, snare, tom_h, tom_l, tom_m" + fallback},
        {"lowest free note wins",
         {{40, "Snare 1"}, {60, "Snare 2"}},
         {{"snare", 40}},
         "drum_rack (1 roles matched: snare); no pad found for ch, clap, crash, kick, oh, perc, ride, "
         "rim, shaker, tom_h, tom_l, tom_m" + fallback},
        {"keyword order outranks note order",
         {{36, "BD 1"}, {48, "Kick 2"}},
         {{"kick", 48}},
         "drum_rack (1 roles matched: kick); no pad found for ch, clap, crash, oh, perc, ride, rim, "
         "shaker, snare, tom_h, tom_l, tom_m" + fallback},
        {"nothing matches",
         {{36, "Foo"}},
         {{"kick", 36}, {"snare", 38}},
         "drum_rack (0 roles matched: none); no pad found for ch, clap, crash, kick, oh, perc, ride, "
         "rim, shaker, snare, tom_h, tom_l, tom_m" + fallback},
        {"case and non-ASCII separators",
         {{50, "KICK"}, {51, "sn\u00e9ch"}},
         {{"kick", 50}, {"ch", 51}},
         "drum_rack (2 roles matched: ch, kick); no pad found for clap, crash, oh, perc, ride, rim, "
         "shaker, snare, tom_h, tom_l, tom_m" + fallback},
        {"names that are not text",
         {{60, json(nullptr)}, {61, json(808)}},
         {{"kick", 36}},
         "drum_rack (0 roles matched: none); no pad found for ch, clap, crash, kick, oh, perc, ride, "
         "rim, shaker, snare, tom_h, tom_l, tom_m" + fallback},
    };
    for (const auto& c : cases) {
        const PadMapping m = map_roles_to_pads(c.pads);
        // The mapping is complete whatever the rack holds, so pattern code can look up any of the
        // 13 roles.
        EXPECT_EQ(m.roles.size(), 13u) << c.label;
        for (const auto& [role, pitch] : c.expect) EXPECT_EQ(role_pitch(m.roles, role), pitch) << c.label << " " << role;
        EXPECT_EQ(m.description, c.description) << c.label;
    }
}

TEST(MapRolesToPads, MatchedRolesComeFirstAndAFullRackHasNoFallbackPart) {
    DrumPads full;
    const char* names[] = {"kick", "snare", "clap", "rim", "open hat", "closed hat", "ride",
                           "crash", "shaker", "low tom", "mid tom", "high tom", "conga"};
    for (int i = 0; i < 13; ++i) full[40 + i] = names[i];
    const PadMapping m = map_roles_to_pads(full);
    EXPECT_EQ(m.roles.front(), (std::pair<std::string, int>{"kick", 40}));
    // The list follows the order in which roles are matched, with the open hat fifth, while the
    // description sorts the role names alphabetically.
    EXPECT_EQ(m.roles[4], (std::pair<std::string, int>{"oh", 44}));
    EXPECT_EQ(m.description,
              "drum_rack (13 roles matched: ch, clap, crash, kick, oh, perc, ride, rim, shaker, "
              "snare, tom_h, tom_l, tom_m)");
}

TEST(MapRolesToPads, NoPadsGiveGeneralMidi) {
    // A missing rack and a rack without pads are treated alike: plain General MIDI, with none of
    // the "drum_rack" wording that an unmatched pad name brings.
    for (const auto& pads : {std::optional<DrumPads>{}, std::optional<DrumPads>{DrumPads{}}}) {
        const PadMapping m = map_roles_to_pads(pads);
        EXPECT_EQ(m.roles, gm_map());
        EXPECT_EQ(m.description, "general_midi");
    }
}

// A two-letter keyword must be a whole token, with spaces and hyphens as separators. Plain
// substring search would make "punch" a closed hat because it contains "ch". The keyword "sn "
// carries its own space, so "snare" does not contain it.
TEST(PadMatches, ShortKeywordsNeedWholeTokens) {
    EXPECT_TRUE(pad_matches("sn 2", "sn "));
    EXPECT_FALSE(pad_matches("snare", "sn "));
    EXPECT_FALSE(pad_matches("punch", "ch"));
    EXPECT_TRUE(pad_matches("hh closed", "hh"));
    EXPECT_TRUE(pad_matches("hh-1", "hh"));
    EXPECT_FALSE(pad_matches("hhat", "hh"));
    EXPECT_TRUE(pad_matches("--bd--", "bd"));
}

// The argument order is not that of drums::generate, which takes the pads third and the seed
// fourth. Tests that need a rack call drums::generate themselves.
Generated drums_of(const std::string& style, std::int64_t bars, double complexity,
                   std::optional<std::int64_t> fill_every = std::nullopt, double humanize = 0.0,
                   double swing = 0.0, const json& seed = 1) {
    return drums::generate(style, bars, std::nullopt, seed, humanize, swing, complexity, fill_every);
}

TEST(DrumGenerate, TechnoBarAtLowComplexity) {
    const Generated g = drums_of("techno", 1, 0.3);
    // Of the 26 notes, 4 are kicks and 16 closed hats, which leaves 6 for the other roles.
    // Stopping here on a wrong count keeps later failures readable.
    ASSERT_EQ(g.notes.size(), 26u);
    std::vector<NoteTuple> kicks, hats;
    for (const auto& n : g.notes) {
        if (n.pitch == 36) kicks.push_back(testing::tuple_of(n));
        if (n.pitch == 42) hats.push_back(testing::tuple_of(n));
        if (n.pitch != 42) {
            // Hits last 90% of a sixteenth, 0.25 x 0.9 = 0.225; closed hats last half a sixteenth,
            // 0.125.
            EXPECT_EQ(n.duration, 0.225);
        }
    }
    EXPECT_EQ(kicks, (std::vector<NoteTuple>{{36, 0.0, 0.225, 118}, {36, 1.0, 0.225, 116},
                                             {36, 2.0, 0.225, 118}, {36, 3.0, 0.225, 116}}));
    ASSERT_EQ(hats.size(), 16u);
    for (int s = 0; s < 16; ++s) EXPECT_EQ(hats[s], (NoteTuple{42, s * 0.25, 0.125, s % 4 == 0 ? 72 : 58}));
    // Notes must come out sorted by start and then by pitch. The checks below lean on this when
    // they take the closed hat (42) as front and the open hat (46) as back of the notes at 0.5.
    for (std::size_t i = 1; i < g.notes.size(); ++i) {
        const auto& a = g.notes[i - 1];
        const auto& b = g.notes[i];
        EXPECT_TRUE(a.start_time < b.start_time || (a.start_time == b.start_time && a.pitch <= b.pitch));
    }
    EXPECT_EQ(testing::at_time(g.notes, 0.5).front().pitch, 42);
    EXPECT_EQ(testing::at_time(g.notes, 0.5).back().pitch, 46);
    // Comparing the serialised text also fixes the key order and that swing is written as 0.0, not
    // 0.
    EXPECT_EQ(dump_message(g.meta),
              R"({"style":"techno","bars":1,"mapping":"general_midi","description":"Four-to-the-floor, offbeat open hats, driving 16th hats","complexity":0.3,"swing":0.0})");
}

TEST(DrumGenerate, StyleLookupFoldsButMetaKeepsTheText) {
    // The bass generator stores the normalised style name in its metadata; here the caller's own
    // text is kept, spaces and capitals included.
    EXPECT_EQ(drums_of(" TECHNO ", 1, 0.3).meta["style"], " TECHNO ");
    EXPECT_EQ(invalid_argument_of([] { drums_of("polka", 1, 0.5); }),
              "unknown drum style 'polka'; available: ambient_perc, dnb, funk_breaks, "
              "hiphop_boom_bap, house, minimal, techno, trap");
}

// Starts of the closed hats from 3.75 beats into the bar on (the roll's span).
std::vector<double> hat_starts_from(const Generated& g, double from) {
    std::vector<double> out;
    for (const auto& n : g.notes)
        if (n.pitch == 42 && n.start_time >= from) out.push_back(n.start_time);
    return out;
}

TEST(DrumGenerate, TrapHatRolls) {
    // The roll begins on the last sixteenth of the bar, 4 + 3.75 = 7.75, and has four hats 0.125
    // apart. The last two therefore land beyond the 8 beats of the clip.
    EXPECT_EQ(hat_starts_from(drums_of("trap", 2, 0.5), 7.75), (std::vector<double>{7.75, 7.875, 8.0, 8.125}));
    EXPECT_EQ(hat_starts_from(drums_of("trap", 1, 0.4), 3.75), (std::vector<double>{3.75, 3.875, 4.0, 4.125}));
    const Generated four = drums_of("trap", 4, 0.4);
    EXPECT_EQ(hat_starts_from(four, 15.75), (std::vector<double>{15.75, 15.875, 16.0, 16.125}));
    // No roll without complexity 0.4, and none in a fill bar.
    EXPECT_EQ(hat_starts_from(drums_of("trap", 2, 0.39), 7.75), (std::vector<double>{7.75}));
    // With fill_every 2 the second bar is a fill. Its second half drops the closed hats, so even
    // the ordinary hat at 7.75 is gone.
    EXPECT_EQ(hat_starts_from(drums_of("trap", 2, 0.5, 2), 7.75), (std::vector<double>{}));
    double last_end = 0;
    for (const auto& n : drums_of("trap", 2, 0.5).notes) last_end = std::max(last_end, n.start_time + n.duration);
    // Roll notes last 0.1, so the final one ends at 8.125 + 0.1 = 8.225. Code that uses these
    // notes must allow for sound after the last bar line.
    EXPECT_DOUBLE_EQ(last_end, 8.225);
}

// Hits of one pitch on one step sound once, as the louder of them.
TEST(DrumGenerate, DoubledHitsMergeIntoTheLouder) {
    struct Case {
        const char* label;
        Generated g;
        double at;
        std::vector<NoteTuple> want;  // every note at that start
    };
    // At 3.75 the louder extra hat wins, keeping its own length of 0.225. At 8.0 the roll's hat
    // (0.1 long) replaces the next bar's downbeat hat. In the fill case bar 3 is the fill, but a
    // fill changes only the second half of a bar, so its downbeat is unaffected. In the last case
    // the clap finds no pad and falls back to 39, where the kick already sits.
    const Case cases[] = {
        {"trap: core hat and the extra hat on step 15", drums_of("trap", 1, 0.3), 3.75, {{42, 3.75, 0.225, 70}}},
        {"trap: core hat, extra hat and the roll's first note", drums_of("trap", 1, 0.4), 3.75,
         {{42, 3.75, 0.225, 70}}},
        {"trap: the roll on the next bar's downbeat and its hat", drums_of("trap", 4, 0.4), 8.0,
         {{36, 8.0, 0.225, 122}, {42, 8.0, 0.1, 70}}},
        {"trap: the roll into a fill bar", drums_of("trap", 4, 0.4, 3), 8.0,
         {{36, 8.0, 0.225, 122}, {42, 8.0, 0.1, 70}}},
        {"a rack that leaves the clap on the kick's pad",
         drums::generate("house", 1, DrumPads{{39, "Kick"}}, 1, 0, 0, 0.3, std::nullopt), 1.0,
         {{39, 1.0, 0.225, 112}}},
    };
    // The whole list of notes at that start is compared, so a quieter double left behind would
    // fail the test.
    for (const auto& c : cases) EXPECT_EQ(tuples_of(testing::at_time(c.g.notes, c.at)), c.want) << c.label;
}

TEST(DrumGenerate, FillBarsReplaceTheSecondHalf) {
    const Generated g = drums_of("techno", 8, 1.0, 4);
    for (const auto& n : g.notes) {
        // Truncation gives the bar: a note at 14.5 is in bar 14.5 / 4 = 3, at position 2.5. This
        // holds only without jitter, which could push a note across a bar line.
        const int bar = static_cast<int>(n.start_time / 4.0);
        const double pos = n.start_time - bar * 4.0;
        if ((bar == 3 || bar == 7) && pos >= 2.0) {
            // Kick (36) and clap (39) play on through a fill; 38, 41, 45 and 48 are the fill's own
            // snare and toms. Hats must not appear.
            EXPECT_TRUE(n.pitch == 36 || n.pitch == 39 || n.pitch == 38 || n.pitch == 41 ||
                        n.pitch == 45 || n.pitch == 48)
                << n.pitch << " at " << n.start_time;
        }
    }
    // Eight fill notes with rising velocities in each fill bar.
    std::vector<int> fill_velocities;
    // Bar index 3 starts at beat 12, so its second half is 14 to 16. Kick and clap are left out
    // because they belong to the pattern and not to the fill.
    for (const auto& n : g.notes)
        if (n.start_time >= 14.0 && n.start_time < 16.0 && n.pitch != 36 && n.pitch != 39)
            fill_velocities.push_back(n.velocity);
    ASSERT_EQ(fill_velocities.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        // Each velocity may vary by 4 around 58 + 8i: the first lies in 54 to 62, the second in 62
        // to 70. The ranges only touch, so the fill never gets quieter from one note to the next.
        EXPECT_GE(fill_velocities[i], 54 + 8 * i);
        EXPECT_LE(fill_velocities[i], 62 + 8 * i);
    }
    auto count = [](const Generated& x) { return x.notes.size(); };
    // The sign of fill_every is ignored, and 0 means no fills, the same as leaving it out.
    EXPECT_EQ(count(drums_of("techno", 8, 0.3, -4)), count(drums_of("techno", 8, 0.3, 4)));
    EXPECT_EQ(count(drums_of("techno", 2, 0.3, 0)), count(drums_of("techno", 2, 0.3)));
    // The ten notes lost per bar include the eight closed hats of the second half. That gives 26 -
    // 10 + 8 = 24 a bar and 48 for two.
    EXPECT_EQ(count(drums_of("techno", 2, 0.3, 1)), 48u);  // every bar a fill: 26 - 10 + 8
}

TEST(DrumGenerate, CrashOpensLongBusyPatterns) {
    const auto crash = [](const Generated& g) {
        return std::count_if(g.notes.begin(), g.notes.end(), [](const NoteEvent& n) { return n.pitch == 49; });
    };
    // Both limits are met exactly here, 4 bars and complexity 0.5. The calls below go just under
    // each in turn, 3 bars and 0.49, and must have no crash.
    const Generated g = drums_of("house", 4, 0.5);
    EXPECT_EQ(crash(g), 1);
    const auto first = testing::at_time(g.notes, 0.0);
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const NoteEvent& n) {
        return n.pitch == 49 && n.duration == 1.0 && n.velocity == 96;
    }));
    EXPECT_EQ(crash(drums_of("house", 3, 0.5)), 0);
    EXPECT_EQ(crash(drums_of("house", 4, 0.49)), 0);
    // Even at full complexity a clip without bars stays empty.
    EXPECT_TRUE(drums_of("house", 0, 1.0).notes.empty());
}

TEST(DrumGenerate, UnmatchedRackUsesGeneralMidiPitches) {
    const Generated g = drums::generate("techno", 1, DrumPads{{36, "Foo"}}, 1, 0, 0, 0.3, std::nullopt);
    EXPECT_EQ(g.notes.front().pitch, 36);
    // The mapping text still says drum_rack although nothing matched, so a reader of the metadata
    // can tell this from a clip made without a rack.
    EXPECT_EQ(g.meta["mapping"].get<std::string>().rfind("drum_rack (0 roles matched: none); no pad found for ch,", 0), 0u);
}

// Pinned output: a change of draw order or arithmetic shows here.
const std::vector<NoteTuple> GOLDEN_DRUMS = {
    {36, 0, 0.225, 118},
    {49, 0.001311, 1, 91},
    {42, 0.00387, 0.125, 66},
    {42, 0.500077, 0.125, 58},
    {36, 0.501241, 0.225, 98},
    {38, 0.993618, 0.225, 124},
    {42, 1.002554, 0.125, 67},
    {38, 1.50356, 0.225, 41},
    {42, 1.504786, 0.125, 51},
    {36, 1.775817, 0.225, 104},
    {42, 1.998628, 0.125, 64},
    {46, 2.003457, 0.225, 80},
};

TEST(DrumGenerate, SameSeedSameNotesAndPinnedDrawOrder) {
    const Generated a = drums_of("funk_breaks", 4, 0.8, 4, 0.25, 0.3, 2024);
    const Generated b = drums_of("funk_breaks", 4, 0.8, 4, 0.25, 0.3, 2024);
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.meta, b.meta);
    // The list is sorted by the shifted starts: the crash (49) at 0.001311 precedes the hat (42)
    // at 0.00387, though both belong to beat 0. The crash is there because 4 bars at 0.8 meet its
    // conditions.
    EXPECT_EQ(tuples_of(a.notes, 12), GOLDEN_DRUMS);
    // fill_every 4 makes the last bar a fill, far beyond the twelve pinned notes, so the total is
    // what covers it.
    EXPECT_EQ(a.notes.size(), 72u);
}

}  // namespace
}  // namespace kestrelune::music
