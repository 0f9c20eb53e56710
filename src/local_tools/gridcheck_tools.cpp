// check_warp_grid: compares a warp grid (a clip's real markers from Live, or
// our own analysis of a file) with the independent beat tracker and reports
// where the two disagree. It only reads; nothing in Live is changed.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/beatgrid.hpp"
#include "audio/gridcheck.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/workers.hpp"
#include "connection.hpp"
#include "local_tools.hpp"

namespace kestrelune {
namespace {

using MarkerPairs = std::vector<std::pair<double, double>>;

// Returned as the reason in a normal report with checked set to false, not thrown as an error.
const char* const kUnwarpedReason = "this clip is not warped — there is no grid to check";
// Goes into each report of a completed check, whatever the verdict says.
const char* const kReportNote =
    "Agreement between two INDEPENDENT methods — it does not prove the grid is right, and disagreement does not say "
    "which side is wrong. Listen to the bars listed before changing anything.";

// Lets null stand for "not given". The contains test has to run first, because operator[] on a
// const json must not meet a missing key.
bool present(const json& args, const char* key) { return args.contains(key) && !args[key].is_null(); }

// Lists no required keys, since either file or track will do and the schema does not express that
// choice; read_clip refuses a call that has neither.
json schema() {
    json props = json::object();
    props["file"] = {{"type", "string"}, {"description", "Absolute path of an audio file to check"}};
    props["track"] = {{"type", "integer"}, {"description", "Check a clip in Live instead of a file"}};
    props["scene"] = {{"type", "integer"}, {"description", "Session clip: scene index"}};
    props["arrangement_index"] = {{"type", "integer"}, {"description", "Arrangement clip index on the track"}};
    props["beats_per_bar"] = {{"type", "integer"}, {"default", 4}};
    props["bpm_hint"] = bpm_hint_property("Known tempo, speeds up file-mode analysis");
    return json{{"type", "object"}, {"properties", std::move(props)}};
}

// Fetches the clip's warp data and guarantees its caller a non-empty string in file_path, which
// check reads without testing again. It is called only when no file was given, hence the wording
// of the first error.
asio::awaitable<json> read_clip(kestreluneConnection& conn, const json& args) {
    if (!present(args, "track")) {
        throw WireError(codes::INVALID_PARAMS,
                        "pass 'file' (audio on disk) or 'track' plus 'scene'/'arrangement_index' (a clip in Live)");
    }
    json request = json::object();
    request["track"] = args["track"];
    // Scene and arrangement index are forwarded only when given, so a null never reaches Live as
    // an index.
    if (present(args, "scene")) request["scene"] = args["scene"];
    if (present(args, "arrangement_index")) request["arrangement_index"] = args["arrangement_index"];
    json info = co_await conn.call("get_warp_markers", std::move(request), 20.0, false);
    json path = info.contains("file_path") ? info["file_path"] : json(nullptr);
    if (!path.is_string() || path.get<std::string>().empty()) {
        throw WireError(codes::UNSUPPORTED,
                        "Live did not report a file path for this clip, so the audio cannot be analysed independently");
    }
    co_return info;
}

// A reply without the warping key counts as warped. The check then goes on, and clip_grid still
// refuses a clip that has too few markers.
bool is_warped(const json& info) {
    if (!info.contains("warping")) return true;
    return is_set(info["warping"]);
}

json unwarped_report(const json& info) {
    json out = json::object();
    out["checked"] = false;
    out["reason"] = kUnwarpedReason;
    out["clip"] = info.contains("name") ? info["name"] : json(nullptr);
    return out;
}

// The grid of a clip: its markers, narrowed to the clip's start and end.
audio::Grid clip_grid(const json& info) {
    MarkerPairs markers;
    if (info.contains("markers") && info["markers"].is_array()) {
        for (const auto& m : info["markers"]) {
            // Pairs are stored as (beat, seconds), the order in which both grid builders pass them
            // to grid_times_from_markers.
            markers.emplace_back(m.at("beat_time").get<double>(), m.at("sample_time").get<double>());
        }
    }
    // Two markers are the least that define a tempo between them. This test also makes the front()
    // calls below valid.
    if (markers.size() < 2) throw WireError(codes::UNSUPPORTED, "clip has fewer than 2 warp markers");
    // The range is found by scanning for the smallest and largest beat, so it does not depend on
    // the order in which Live lists the markers.
    double first = markers.front().first, last = markers.front().first;
    for (const auto& [beat, seconds] : markers) {
        first = std::min(first, beat);
        last = std::max(last, beat);
    }
    if (present(info, "start_marker") && present(info, "end_marker")) {
        double start = info["start_marker"].get<double>(), end = info["end_marker"].get<double>();
        // Start and end count only as a real span; with end at or before start the full marker
        // range stays in use.
        if (end > start) {
            // Narrows the range and never widens it. With markers from beat 0 to 64, a clip from 4
            // to 36 gives 4 to 36, while a clip from -4 to 100 still gives 0 to 64.
            first = std::max(first, start);
            last = std::min(last, end);
        }
    }
    return audio::grid_times_from_markers(markers, first, last);
}

// The grid of our own analysis: its [seconds, beat] markers turned round.
audio::Grid analysis_grid(const json& result) {
    MarkerPairs pairs;
    // The analysis lists seconds first, so a marker [0.5, 0] becomes the pair (0, 0.5), meaning
    // beat 0 at half a second.
    for (const auto& m : result.at("warp_markers")) pairs.emplace_back(m.at(1).get<double>(), m.at(0).get<double>());
    // Guards front() and back() on the next line, which are undefined on an empty vector. The
    // AudioError is caught in check and reaches the client as UNSUPPORTED.
    if (pairs.empty()) throw AudioError("need at least 2 warp markers to reconstruct a grid");
    // Takes the range from the first and last marker, which relies on the analysis listing them by
    // rising beat; clip_grid makes no such assumption.
    return audio::grid_times_from_markers(pairs, pairs.front().first, pairs.back().first);
}

// The grid's bar in its beats: absent, null or 0 mean 4; anything else must
// be a whole number from 1 to MAX_BEATS_PER_BAR. The bar-line check counts
// every beat of the bar, so a longer one costs time and memory for nothing.
int beats_per_bar_of(const json& args) {
    if (!present(args, "beats_per_bar")) return 4;
    const json& value = args["beats_per_bar"];
    if (value.is_number()) {
        // Whole numbers far outside the range stay far outside it as doubles.
        const double beats = value.get<double>();
        if (beats == 0.0) return 4;
        // The range test comes before the cast, so the conversion to int cannot overflow. 7 and
        // 7.0 both give 7, while 3.5 fails the trunc test, although the note-writing tools accept
        // it as a bar length.
        if (beats >= 1.0 && beats <= MAX_BEATS_PER_BAR && std::trunc(beats) == beats)  // NaN fails
            return static_cast<int>(beats);
    }
    throw WireError(codes::INVALID_PARAMS,
                    "beats_per_bar must be a whole number from 1 to " + std::to_string(MAX_BEATS_PER_BAR) +
                        ", got " + quoted_form(value),
                    "beats_per_bar counts the grid's beats in one bar: 4 for 4/4, 3 for 3/4; leave it out for 4/4");
}

// Runs the whole comparison for both modes: arguments, source, independent reference, grid, then
// the report. It takes args by value so that they live in its own coroutine frame across every
// suspension.
asio::awaitable<json> check(kestreluneConnection& conn, json args) {
    std::optional<double> bpm_hint;
    if (present(args, "bpm_hint")) bpm_hint = args["bpm_hint"].get<double>();
    // The hint is checked in clip mode too, although only the file analysis uses it.
    check_bpm_hint_argument(bpm_hint);
    const int beats_per_bar = beats_per_bar_of(args);  // before Live is asked or the tracker runs
    std::string source;
    // Doubles as the mode flag: it holds a value only when a clip in Live is being checked, and
    // the later branches test it.
    std::optional<json> clip;
    // A given file wins over track, in which case Live is not asked at all.
    if (present(args, "file")) {
        source = args["file"].get<std::string>();
    } else {
        clip = co_await read_clip(conn, args);
        source = (*clip)["file_path"].get<std::string>();
        // Leaves before the tracker starts, as an unwarped clip has no grid to compare.
        if (!is_warped(*clip)) co_return unwarped_report(*clip);
    }

    json reference, stats, phase;
    try {
        // Work lambdas are named before they are awaited: GCC 12 destroys a
        // capturing temporary in a co_await operand twice.
        auto fetch_reference = [source] { return audio::beat_reference(source); };
        // The reference comes first in both modes; if it fails, no time is spent on building the
        // grid.
        reference = co_await run_blocking(std::move(fetch_reference));
        audio::Grid grid;
        if (clip) {
            grid = clip_grid(*clip);
        } else {
            auto analyse = [source, bpm_hint] { return beatgrid::analyze_beatgrid(source, bpm_hint, false, std::nullopt); };
            json own = co_await run_blocking(std::move(analyse));
            grid = analysis_grid(own);
        }
        // Both calls must get the same grid, reference and bar length, because verdict weighs
        // their two results together.
        stats = audio::compare(grid.beats, grid.times, reference, beats_per_bar);
        phase = audio::downbeat_phase(grid.beats, grid.times, reference, beats_per_bar);
    } catch (const AudioError& e) {
        throw WireError(codes::UNSUPPORTED, e.what());
    }
    json out = json::object();
    out["checked"] = true;
    out["file"] = source;
    out["grid_source"] = clip ? "live_clip" : "kestrelune_analysis";
    // Null in file mode, and also when Live's reply carries no name, so the key is present in each
    // completed report.
    out["clip"] = clip && clip->contains("name") ? (*clip)["name"] : json(nullptr);
    out["reference_engine"] = reference["engine"];
    out["agreement"] = stats;
    out["downbeat_phase"] = phase;
    out["verdict"] = audio::verdict(stats, phase);
    out["note"] = kReportNote;
    co_return out;
}

}  // namespace

// The tool keeps only a reference to conn, which must outlive it. The handler moves its arguments
// into check, which does all the work.
LocalTool make_check_warp_grid_tool(kestreluneConnection& conn) {
    return LocalTool{
        "check_warp_grid",
        "Cross-check a warp grid against an INDEPENDENT beat reference (beat-this, ISMIR 2024) and report the bars "
        "where the two disagree. Works on a clip in Live (reads its real warp markers) or on an audio file (checks "
        "kestrelune's own analysis). Assistance, not automation: it never moves a marker — it tells you where to "
        "listen. Needs the optional 'beat-this' package.",
        schema(),
        [&conn](json args) -> asio::awaitable<json> { co_return co_await check(conn, std::move(args)); },
    };
}

}  // namespace kestrelune
