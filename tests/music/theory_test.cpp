/*
 * Checks the music theory functions that turn text into numbers and numbers into MIDI pitches: key
 * and scale names, scale degrees, Roman numeral progressions and chord voicings. Names become
 * pitch classes (0 to 11, C = 0) and semitone offsets, a progression combines the two into chords,
 * and voicing places a chord's offsets in an octave. Failures are tested through the exact text of
 * the error, which the helpers return as a string. The tests share no mutable state and can run in
 * any order.
 */
#include "music/theory.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "music_test_util.hpp"

namespace kestrelune::music {
namespace {

using testing::failure_of;
using testing::invalid_argument_of;

// The names in alphabetical order, as the unknown-scale message prints them. Adding or renaming a
// scale changes that message, so this text has to change with it.
const char* const SCALE_LIST =
    "blues, dorian, harmonic_minor, locrian, lydian, major, major_pentatonic, melodic_minor, "
    "minor, minor_pentatonic, mixolydian, natural_minor, phrygian";

TEST(ParseKey, FoldsCaseSpaceAndMusicSigns) {
    // An accidental moves the letter by one semitone and the result wraps within 0..11: Cb is 0 -
    // 1, so 11, and B# is 11 + 1, so 0. In "bb" the first letter is the note B and the second the
    // flat, giving 11 - 1 = 10. The last case needs trimming that knows the no-break space.
    const std::pair<const char*, int> cases[] = {
        {" f# ", 6}, {"Gb", 6}, {"G\u266d", 6}, {"gb", 6}, {"E#", 5}, {"Fb", 4}, {"Cb", 11},
        {"B#", 0},   {"c\u266f", 1}, {"Bb", 10}, {"bb", 10}, {"b\u266d", 10}, {"db", 1},
        {"\u00a0A\t", 9},
    };
    for (const auto& [name, pc] : cases) EXPECT_EQ(parse_key(name), pc) << name;
}

TEST(ParseKey, RefusesUnknownNamesShowingTheArgumentAsPassed) {
    const std::string tail = "; use one of C, C#/Db, D, ... B (optionally with #/b)";
    EXPECT_EQ(invalid_argument_of([] { parse_key("H"); }), "unknown key 'H'" + tail);
    EXPECT_EQ(invalid_argument_of([] { parse_key(" x "); }), "unknown key ' x '" + tail);
    // A name holding an apostrophe is shown in double quotes, so the quoting in the message
    // depends on the argument.
    EXPECT_EQ(invalid_argument_of([] { parse_key("C'"); }), "unknown key \"C'\"" + tail);
    // Double sharps, chord suffixes, inner spaces and the empty string are refused; the helper
    // returns an empty string when nothing is thrown, hence the check for a non-empty message.
    for (const char* name : {"C##", "Am", "C #", ""})
        EXPECT_FALSE(invalid_argument_of([&] { parse_key(name); }).empty()) << name;
}

TEST(GetScale, FoldsCaseAndSpaceOnly) {
    EXPECT_EQ(get_scale(" Dorian "), (std::vector<int>{0, 2, 3, 5, 7, 9, 10}));
    EXPECT_EQ(get_scale("minor"), get_scale("natural_minor"));
    EXPECT_EQ(get_scale("blues"), (std::vector<int>{0, 3, 5, 6, 7, 10}));
    // Trimming touches the ends alone: an inner space or a hyphen is not taken for the underscore.
    EXPECT_EQ(invalid_argument_of([] { get_scale("natural minor"); }),
              std::string("unknown scale 'natural minor'; available: ") + SCALE_LIST);
    EXPECT_FALSE(invalid_argument_of([] { get_scale("harmonic-minor"); }).empty());
}

TEST(ScalePitch, WalksDegreesOfAnySign) {
    const auto& major = get_scale("major");
    // Octave 4 starts at 60. Degree 9 in a seven-note scale is one octave plus degree 2, so 60 +
    // 12 + 4 = 76. Negative degrees need floor division: -1 is the last step of the octave below,
    // 60 - 12 + 11 = 59.
    const std::pair<int, int> cases[] = {{0, 60}, {2, 64}, {7, 72}, {9, 76}, {-1, 59}, {-7, 48}};
    for (const auto& [degree, pitch] : cases) EXPECT_EQ(scale_pitch(0, major, degree, 4), pitch) << degree;
    const auto& penta = get_scale("minor_pentatonic");
    // The octave comes after as many degrees as the scale has notes, here five rather than seven.
    EXPECT_EQ(scale_pitch(0, penta, 5, 4), 72);
    EXPECT_EQ(scale_pitch(0, penta, -1, 4), 58);
    EXPECT_EQ(scale_pitch(11, major, 7, 10), 12 * 11 + 11 + 12);  // not clamped
}

// Reduces chords to their roots, for tests where quality and symbol don't matter.
std::vector<int> roots(const std::vector<ParsedChord>& chords) {
    std::vector<int> out;
    for (const auto& c : chords) out.push_back(c.root_pc);
    return out;
}

TEST(ParseProgression, PresetsInKeys) {
    const auto sad = parse_progression("sad", "C", "minor");
    ASSERT_EQ(sad.size(), 4u);
    // The numeral's case sets the third (lower case 3, upper case 4), while the scale sets the
    // root: VI in C minor is 8. The symbol keeps the spelling of the token.
    EXPECT_EQ(sad[0], (ParsedChord{"i", 0, {0, 3, 7}}));
    EXPECT_EQ(sad[1], (ParsedChord{"VI", 8, {0, 4, 7}}));
    EXPECT_EQ(sad[2], (ParsedChord{"III", 3, {0, 4, 7}}));
    EXPECT_EQ(sad[3], (ParsedChord{"VII", 10, {0, 4, 7}}));

    const auto tension = parse_progression("tension", "C", "minor");
    EXPECT_EQ(tension[1], (ParsedChord{"bII", 1, {0, 4, 7}}));
    EXPECT_EQ(tension[3], (ParsedChord{"vii\u00b0", 10, {0, 3, 6}}));

    const auto jazz = parse_progression("jazz", "C", "major");
    EXPECT_EQ(jazz[0], (ParsedChord{"ii7", 2, {0, 3, 7, 10}}));
    EXPECT_EQ(jazz[1], (ParsedChord{"V7", 7, {0, 4, 7, 10}}));
    EXPECT_EQ(jazz[2], (ParsedChord{"Imaj7", 0, {0, 4, 7, 11}}));
    EXPECT_EQ(jazz[3], (ParsedChord{"vi7", 9, {0, 3, 7, 10}}));

    // Preset names are folded like scale names. I, V, vi and IV above D (2) give 2, 9, 11 and 2 +
    // 5 = 7.
    EXPECT_EQ(roots(parse_progression(" Pop ", "D", "major")), (std::vector<int>{2, 9, 11, 7}));
}

TEST(ParseProgression, AccidentalsAndShortScales) {
    // A flat or sharp shifts the degree of the scale in use, so bVII is 11 - 1 = 10 in major but
    // 10 - 1 = 9 in minor.
    EXPECT_EQ(parse_progression("bVII", "C", "major")[0].root_pc, 10);
    EXPECT_EQ(parse_progression("bVII", "C", "minor")[0].root_pc, 9);
    EXPECT_EQ(parse_progression("#IV", "C", "major")[0].root_pc, 6);
    EXPECT_EQ(parse_progression("bI", "C", "major")[0].root_pc, 11);
    // Five- and six-note scales have no usable seventh degree, so the numeral is read in a full
    // scale: minor for these, giving (9 + 10) % 12 = 7, and major for major_pentatonic, giving (9
    // + 11) % 12 = 8. The choice has to be made on the folded name, or the odd spellings here
    // would miss it.
    for (const char* scale : {"minor_pentatonic", "Minor_Pentatonic", " Blues "})
        EXPECT_EQ(parse_progression("VII", "A", scale)[0].root_pc, 7) << scale;
    EXPECT_EQ(parse_progression("VII", "A", "major_pentatonic")[0].root_pc, 8);
}

TEST(ParseProgression, SeparatorsAndSpaces) {
    // Empty pieces between, before or after separators are skipped, and the en dash separates like
    // the hyphen.
    for (const char* text : {"I--V", "-I-V-", "I \u2013 V"}) {
        const auto chords = parse_progression(text, "C", "major");
        ASSERT_EQ(chords.size(), 2u) << text;
        EXPECT_EQ(chords[0].symbol, "I");
        EXPECT_EQ(chords[1].symbol, "V");
    }
    // Spaces alone don't separate chords: the text is one token, read by its leading I, and the
    // symbol keeps all of it.
    const auto one = parse_progression("I V vi IV", "C", "major");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (ParsedChord{"I V vi IV", 0, {0, 4, 7}}));
}

TEST(ParseProgression, IntervalsByToken) {
    // A sus suffix replaces the third and leaves the fifth as it was, so a diminished chord with
    // sus4 is {0, 5, 6}. An augmented sign forces the major third even on a lower-case numeral.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"vii\u00f87", {0, 3, 7, 10}}, {"Im7", {0, 4, 7, 10}},  {"iM7", {0, 3, 7, 10}},
        {"vii\u00b07", {0, 3, 6, 10}}, {"VII\u00b07", {0, 3, 6, 9}}, {"Vdim7", {0, 3, 6, 9}},
        {"viio", {0, 3, 6}},           {"imaj7", {0, 3, 7, 11}}, {"vii\u00b0sus4", {0, 5, 6}},
        {"V7sus4", {0, 5, 7, 10}},     {"VIIsus2", {0, 2, 7}},   {"IIIaug", {0, 4, 8}},
        {"iii+", {0, 4, 8}},           {"IMAJ7", {0, 4, 7, 11}}, {"Iv", {0, 4, 7}},
    };
    for (const auto& [token, intervals] : cases)
        EXPECT_EQ(parse_progression(token, "C", "major")[0].intervals, intervals) << token;
    EXPECT_EQ(parse_progression("Iv", "C", "major")[0].root_pc, 5);  // the numeral IV
}

TEST(ParseProgression, Errors) {
    EXPECT_EQ(invalid_argument_of([] { parse_progression("", "C", "major"); }), "empty progression ''");
    EXPECT_EQ(invalid_argument_of([] { parse_progression(" - ", "C", "major"); }), "empty progression ' - '");
    // A preset name counts when it is the whole text; as one token among others it is parsed as a
    // numeral and fails.
    EXPECT_EQ(invalid_argument_of([] { parse_progression("pop-IV", "C", "major"); }),
              "cannot parse Roman numeral 'pop'");
    // The flat sign is a lower-case b, so "BVII" is refused, and a lone "b" has no numeral to
    // alter.
    for (const char* token : {"IIII", "X7", "b", "BVII"})
        EXPECT_EQ(invalid_argument_of([&] { parse_progression(token, "C", "major"); }),
                  std::string("cannot parse Roman numeral '") + token + "'");
    // The message shows the token trimmed, unlike the empty-progression message, which quotes the
    // text as passed.
    EXPECT_EQ(invalid_argument_of([] { parse_progression("I- IIV -V", "C", "major"); }),
              "cannot parse Roman numeral 'IIV'");
    // The key is checked before the scale, the scale before the tokens.
    EXPECT_EQ(invalid_argument_of([] { parse_progression("", "H", "nope"); }).rfind("unknown key 'H'", 0), 0u);
    EXPECT_EQ(invalid_argument_of([] { parse_progression("X", "C", "nope"); }).rfind("unknown scale 'nope'", 0), 0u);
}

// n chords "i", parted by "-" and en dashes in turn.
std::string chords_of(std::size_t n) {
    std::string out = "i";
    for (std::size_t i = 1; i < n; ++i) out += i % 2 ? "-i" : " \u2013 i";
    return out;
}

TEST(ParseProgression, StopsReadingOnceItPassesTheMostChords) {
    // The bound is inclusive and counts chords, so the empty pieces from the extra hyphens don't
    // use it up.
    EXPECT_EQ(parse_progression("--" + chords_of(MAX_PROGRESSION_CHORDS) + "-", "C", "minor").size(),
              MAX_PROGRESSION_CHORDS);
    const std::string too_many = "progression has more than " + std::to_string(MAX_PROGRESSION_CHORDS) + " chords";
    // What lies past the bound is not read: neither a bad token nor the rest.
    for (const std::string& text : {chords_of(MAX_PROGRESSION_CHORDS + 1), chords_of(MAX_PROGRESSION_CHORDS) + "-X",
                                    chords_of(MAX_PROGRESSION_CHORDS) + "-" + chords_of(100000)})
        EXPECT_EQ(failure_of<OversizeError>([&] { parse_progression(text, "C", "minor"); }), too_many);
    // A bad token within the bound is reported as ever.
    EXPECT_EQ(invalid_argument_of([] { parse_progression("X-" + chords_of(MAX_PROGRESSION_CHORDS), "C", "minor"); }),
              "cannot parse Roman numeral 'X'");
}

TEST(VoiceChord, Voicings) {
    const std::vector<int> triad = {0, 4, 7}, seventh = {0, 4, 7, 10};
    struct Case { std::vector<int> intervals; int root, octave; const char* voicing; std::vector<int> want; };
    // From C at 60, "open" lifts the second note an octave (64 to 76). "spread" lowers the root
    // and lifts everything from the fifth up. "drop2" lowers the second note from the top, 67 to
    // 55, and leaves a triad alone. In the B7 spread, 129 folds down to 117, and sorting then puts
    // it before 126.
    const Case cases[] = {
        {triad, 0, 4, "close", {60, 64, 67}},
        {triad, 0, 4, "open", {60, 67, 76}},
        {seventh, 0, 4, "open", {60, 67, 70, 76}},
        {triad, 0, 4, "spread", {48, 64, 79}},
        {seventh, 0, 4, "spread", {48, 64, 79, 82}},
        {seventh, 0, 4, "drop2", {55, 60, 64, 70}},
        {triad, 0, 4, "drop2", {60, 64, 67}},
        // Notes pushed out of 0..127 move by octaves and stay chord tones.
        {triad, 0, -1, "spread", {0, 4, 19}},
        {seventh, 11, 7, "spread", {95, 111, 117, 126}},
        {seventh, 7, 9, "close", {119, 122, 125, 127}},
        {triad, 0, -2, "open", {0, 4, 7}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voice_chord(c.root, c.intervals, c.octave, c.voicing, nullptr), c.want) << c.voicing;
}

TEST(VoiceChord, EveryVoicingKeepsTheChordsPitchClassesInRange) {
    const std::vector<std::vector<int>> chords = {{0, 4, 7}, {0, 3, 6}, {0, 4, 8}, {0, 5, 7, 10}, {0, 4, 7, 11}};
    for (const char* voicing : {"close", "open", "spread", "drop2"})
        for (const auto& intervals : chords)
            for (int root = 0; root < 12; ++root)
                for (int octave = -3; octave <= 11; ++octave) {
                    // A very high previous chord draws voice leading towards the upper limit,
                    // where a candidate could leave the range.
                    const std::vector<int> previous = {120, 124, 127};
                    const std::vector<int> p = voice_chord(root, intervals, octave, voicing, &previous);
                    // Sets of pitch classes are compared because folding and inversion may reorder
                    // the notes but must not lose or alter a chord tone.
                    std::set<int> want, got;
                    for (int iv : intervals) want.insert((root + iv) % 12);
                    for (int pitch : p) {
                        EXPECT_TRUE(pitch >= 0 && pitch <= 127) << voicing << " " << root << " " << octave;
                        got.insert(pitch % 12);
                    }
                    EXPECT_EQ(got, want) << voicing << " root " << root << " octave " << octave;
                    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
                }
}

TEST(VoiceChord, VoiceLeadingPicksTheNearestMeanFirstOnTies) {
    const std::vector<int> triad = {0, 4, 7}, seventh = {0, 4, 7, 10};
    const std::vector<int> empty;
    // An empty previous chord has no mean to compare with, so it acts like none at all.
    EXPECT_EQ(voice_chord(0, triad, 4, "close", &empty), (std::vector<int>{60, 64, 67}));
    const std::vector<int> g = {67, 71, 74};
    // The previous mean is about 70.7. Root position averages 63.7 and the second inversion 71.7,
    // so the inversion wins.
    EXPECT_EQ(voice_chord(0, triad, 4, "close", &g), (std::vector<int>{67, 72, 76}));
    // The mean is 66.75. Root position averages 65.25 and the first inversion 68.25, both 1.5
    // away, so the earlier candidate is kept.
    const std::vector<int> tie = {65, 68, 67, 67};
    EXPECT_EQ(voice_chord(0, seventh, 4, "close", &tie), (std::vector<int>{60, 64, 67, 70}));
    EXPECT_EQ(voice_chord(0, seventh, 4, "open", &tie), (std::vector<int>{60, 67, 70, 76}));
    // Voicing names are case-sensitive: an unknown one gives plain close position and ignores the
    // previous chord.
    EXPECT_EQ(voice_chord(0, triad, 4, "Close", &g), (std::vector<int>{60, 64, 67}));
    EXPECT_EQ(voice_chord(0, triad, 4, "wide", &g), (std::vector<int>{60, 64, 67}));
    const std::vector<int> low = {48, 52, 55};
    // {48, 52, 57} would lie nearer to the previous mean of about 51.7, so this also pins how far
    // down the search goes.
    EXPECT_EQ(voice_chord(9, {0, 3, 7}, 4, "close", &low), (std::vector<int>{60, 64, 69}));
}

TEST(Folding, TrimRemovesUnicodeWhiteSpace) {
    // White space outside ASCII takes several bytes in UTF-8, so trimming works on characters and
    // must leave a multi-byte letter whole.
    EXPECT_EQ(trim_space("\u3000 minor\u00a0\n"), "minor");
    EXPECT_EQ(trim_space("   "), "");
    EXPECT_EQ(trim_space("\u00e9"), "\u00e9");
}

}  // namespace
}  // namespace kestrelune::music
