/*
 * Runs analyze_file on small WAV files written to a temporary folder and checks the JSON it
 * returns, then feeds hand-built reports to verdicts and compares the German lines. The first part
 * goes through the whole analysis and covers key order, value types and the edge cases of a single
 * sample and of silence. The second part needs no audio: a parameter table supplies a report and
 * the expected lines for each case. The report helpers leave out what a case does not set, so one
 * threshold can be tried without the others.
 */
#include <string>

#include <gtest/gtest.h>

#include "audio/analyze.hpp"
#include "audio/audio_test_util.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune::audio {
namespace {

using namespace kestrelune::testing;

// Returns the keys in stored order, so comparing with a list checks their sequence as well as
// their presence.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> k;
    for (auto& [key, v] : j.items()) k.push_back(key);
    return k;
}

TEST(AnalyzeFile, WrongKindComesBeforeTheFile) {
    try {
        // Both arguments are bad, and the message names the kind. So the kind is checked before
        // the file is touched; with a valid kind the same path fails because of the file.
        analyze_file("/no/such/file.wav", "fft");
        FAIL();
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "unknown analysis kind 'fft'");
    }
    EXPECT_THROW(analyze_file("/no/such/file.wav", "overview"), AudioError);
}

TEST(AnalyzeFile, KeysOfEveryKind) {
    TempDir dir;
    const std::string path = tmp_path(dir, "mix.wav");
    write_wav(path, {sine(440.0, 0.5, 1.0, 44100), sine(660.0, 0.5, 1.0, 44100)}, 44100, 16);
    const std::vector<std::string> head = {"file", "kind", "sample_rate", "channels", "duration_seconds", "engine"};
    // Appends the keys of one kind to the head that all kinds share. It works on a copy, so head
    // stays unchanged for the next call.
    auto with = [&](std::vector<std::string> extra) {
        auto k = head;
        k.insert(k.end(), extra.begin(), extra.end());
        return k;
    };
    EXPECT_EQ(keys_of(analyze_file(path)), with({"loudness", "levels", "spectrum", "stereo", "verdicts"}));
    // The loudness kind also brings the levels. The tempo passed along adds no key here; only the
    // chords result reports it.
    EXPECT_EQ(keys_of(analyze_file(path, "loudness", 120.0)), with({"loudness", "levels"}));
    EXPECT_EQ(keys_of(analyze_file(path, "spectrum")), with({"spectrum"}));
    EXPECT_EQ(keys_of(analyze_file(path, "stereo")), with({"stereo"}));
    const json chords = analyze_file(path, "chords", 120.0);
    EXPECT_EQ(keys_of(chords), with({"chords"}));
    EXPECT_EQ(chords["chords"]["tempo_bpm"], 120.0);

    const json r = analyze_file(path);
    EXPECT_EQ(r["file"], path);
    EXPECT_EQ(r["kind"], "overview");
    EXPECT_EQ(r["sample_rate"], 44100);
    EXPECT_EQ(r["channels"], 2);
    EXPECT_EQ(r["duration_seconds"], 1.0);
    EXPECT_EQ(r["engine"], ENGINE_FULL);
    // The comparison with 1.0 would also accept the integer 1, since JSON numbers compare by
    // value. The type is checked separately so that the duration is written as 1.0.
    EXPECT_TRUE(r["duration_seconds"].is_number_float());
}

TEST(AnalyzeFile, MonoOverviewHasTheMonoStereoForm) {
    TempDir dir;
    const std::string path = tmp_path(dir, "mono.wav");
    // One sample at 48000 Hz lasts about 0.00002 s, which is reported as 0.0. That is too short
    // for a spectrum or an integrated loudness, yet the sections exist and say so.
    write_wav(path, {std::vector<double>{0.5}}, 48000, 16);
    const json r = analyze_file(path);
    EXPECT_EQ(r["duration_seconds"], 0.0);
    EXPECT_EQ(r["stereo"]["channels"], 1);
    EXPECT_EQ(r["spectrum"]["available"], false);
    EXPECT_TRUE(r["loudness"]["integrated_lufs_approx"].is_null());
    EXPECT_EQ(r["verdicts"], json::array());
}

TEST(AnalyzeFile, SilentStereoHasNoVerdicts) {
    TempDir dir;
    const std::string path = tmp_path(dir, "silence.wav");
    write_wav(path, {std::vector<double>(48000, 0.0), std::vector<double>(48000, 0.0)}, 48000, 16);
    const json r = analyze_file(path);
    EXPECT_TRUE(r["loudness"]["integrated_lufs_approx"].is_null());
    // Digital silence has no finite level in decibels, and JSON has no infinity, so null stands
    // in. Tilt and correlation get the neutral values 0.0 and 1.0, which lie inside the limits and
    // cause no verdict.
    EXPECT_TRUE(r["levels"]["sample_peak_dbfs"].is_null());
    EXPECT_EQ(r["spectrum"]["low_vs_high_tilt_db"], 0.0);
    EXPECT_EQ(r["stereo"]["lr_correlation"], 1.0);
    EXPECT_EQ(r["verdicts"], json::array());
}

// A null argument leaves its whole section out, so verdicts has to cope with missing sections.
// Starting from json::object() makes the report with four nulls an empty object and not a JSON
// null.
json report(json loudness, json peak, json spectrum, json stereo) {
    json r = json::object();
    if (!loudness.is_null()) r["loudness"] = {{"integrated_lufs_approx", loudness}};
    if (!peak.is_null()) r["levels"] = {{"sample_peak_dbfs", peak}};
    if (!spectrum.is_null()) r["spectrum"] = spectrum;
    if (!stereo.is_null()) r["stereo"] = stereo;
    return r;
}

json tilt(double t) { return {{"available", true}, {"low_vs_high_tilt_db", t}}; }
// The text is independent of the number, so a case can pair them freely. With WIDE a correlation
// of 0.5 gives no line while 0.2 gives the text itself, which shows that the number decides and
// the text is only passed on.
json corr(double c, const char* text) {
    return {{"channels", 2}, {"width_side_to_mid", 0.5}, {"lr_correlation", c}, {"mono_compatibility", text}};
}

struct VerdictCase {
    // Becomes part of the test's name through the lambda at the end of the table. It must be
    // unique and consist of letters, digits and underscores.
    const char* name;
    json report;
    json lines;
};

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

// Compares whole arrays, so the order of the lines counts: loudness, peak, tilt, then stereo, as
// in the case all_four.
TEST_P(Verdicts, Lines) { EXPECT_EQ(verdicts(GetParam().report), GetParam().lines); }

const char* WIDE = "sehr breit — Mono-Kompatibilität prüfen";
const char* PHASE = "Phasenprobleme — Mono-Summe löscht Signalanteile aus";

// The cases sit on both sides of each limit. -16.0 and -12.0 still belong to the target range,
// -9.0 and -20.0 get the plain line, and -8.99 and -20.01 are just beyond. A peak of -0.3 is
// silent and -0.29 warns; tilts of 12.0 and -6.0 are silent, 12.1 and -6.1 are not. Negative zero
// keeps its sign in the text.
INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    ::testing::Values(
        VerdictCase{"target_low_edge", report(-16.0, nullptr, nullptr, nullptr),
                    {"Loudness -16.0 LUFS: im Streaming-Zielbereich (~-14)"}},
        VerdictCase{"target_high_edge", report(-12.0, nullptr, nullptr, nullptr),
                    {"Loudness -12.0 LUFS: im Streaming-Zielbereich (~-14)"}},
        VerdictCase{"plain_at_minus_9", report(-9.0, nullptr, nullptr, nullptr), {"Loudness -9.0 LUFS"}},
        VerdictCase{"very_loud", report(-8.99, nullptr, nullptr, nullptr),
                    {"Loudness -8.99 LUFS: sehr laut — Dynamik prüfen"}},
        VerdictCase{"plain_at_minus_20", report(-20.0, nullptr, nullptr, nullptr), {"Loudness -20.0 LUFS"}},
        VerdictCase{"quiet", report(-20.01, nullptr, nullptr, nullptr),
                    {"Loudness -20.01 LUFS: leise — für Streaming anheben"}},
        VerdictCase{"peak_at_limit", report(nullptr, -0.3, nullptr, nullptr), json::array()},
        VerdictCase{"peak_above_limit", report(nullptr, -0.29, nullptr, nullptr),
                    {"Sample-Peak -0.29 dBFS: Clipping-Gefahr — True-Peak-Limiter empfohlen"}},
        VerdictCase{"peak_negative_zero", report(nullptr, -0.0, nullptr, nullptr),
                    {"Sample-Peak -0.0 dBFS: Clipping-Gefahr — True-Peak-Limiter empfohlen"}},
        VerdictCase{"tilt_edges", report(nullptr, nullptr, tilt(12.0), nullptr), json::array()},
        VerdictCase{"tilt_low_edge", report(nullptr, nullptr, tilt(-6.0), nullptr), json::array()},
        VerdictCase{"bass_heavy", report(nullptr, nullptr, tilt(12.1), nullptr),
                    {"Klangbild bassbetont (starker Low-Tilt)"}},
        VerdictCase{"thin", report(nullptr, nullptr, tilt(-6.1), nullptr), {"Klangbild höhenbetont/dünn im Bass"}},
        VerdictCase{"spectrum_unavailable", report(nullptr, nullptr, {{"available", false}, {"note", "x"}}, nullptr),
                    json::array()},
        VerdictCase{"rounded_correlation_half", report(nullptr, nullptr, nullptr, corr(0.5, WIDE)), json::array()},
        VerdictCase{"correlation_negative_zero", report(nullptr, nullptr, nullptr, corr(-0.0, PHASE)), {PHASE}},
        VerdictCase{"mono_record", report(nullptr, nullptr, nullptr, {{"channels", 1}, {"note", "mono"}}),
                    json::array()},
        VerdictCase{"well_mastered", report(-14.0, -1.0, tilt(5.0), corr(0.8, "mono-kompatibel")),
                    {"Loudness -14.0 LUFS: im Streaming-Zielbereich (~-14)"}},
        VerdictCase{"all_four", report(-7.5, 0.0, tilt(13.0), corr(0.2, WIDE)),
                    {"Loudness -7.5 LUFS: sehr laut — Dynamik prüfen",
                     "Sample-Peak 0.0 dBFS: Clipping-Gefahr — True-Peak-Limiter empfohlen",
                     "Klangbild bassbetont (starker Low-Tilt)", WIDE}},
        VerdictCase{"nulls_give_nothing", report(nullptr, nullptr, nullptr, nullptr), json::array()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelune::audio
