// The beat-grid tools: tempo, warp grid, downbeat and sections of one file,
// its section report alone, and the bar alignment of two tracks. Each runs
// the engine on a worker thread and returns its record unchanged; engine
// failures pass to the server core. The work captures the handler's locals by
// reference: they live in the coroutine frame until the work has finished.
#include <optional>
#include <string>

#include "audio/beatgrid.hpp"
#include "common/errors.hpp"
#include "common/workers.hpp"
#include "local_tools.hpp"

namespace kestrelune {

namespace {

// Shared by the two schemas here that take a single file.
const char* const FILE_DESCRIPTION = "Absolute path to the audio file";

// Gives nullopt only when the key is absent. A key that is present must hold a number, since its
// value goes straight to get<double>(), and so does an explicit null.
std::optional<double> optional_number(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

// The schema entry for a tempo hint, shared with check_warp_grid so that the tools advertise the
// same range. A null description leaves that key out of the property, as detect_sections does.
json bpm_hint_property(const char* description) {
    json property = {{"type", "number"}, {"minimum", 0}, {"maximum", beatgrid::BPM_HINT_MAX}};
    if (description) property["description"] = description;
    return property;
}

// Turns the engine's reason for refusing a hint into INVALID_PARAMS; no reason means the hint is
// accepted. The handlers call it before any analysis starts, so a bad hint is reported as an
// argument error and costs no decoding or worker time.
void check_bpm_hint_argument(std::optional<double> hint) {
    if (auto why = beatgrid::bpm_hint_refusal(hint)) throw WireError(codes::INVALID_PARAMS, *why);
}

// Builds the most complete of the three tools. Its handler reads and checks the arguments on the
// coroutine, then makes a single analyze_beatgrid call on a worker thread.
LocalTool make_analyze_beatgrid_tool() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"file", {{"type", "string"}, {"description", FILE_DESCRIPTION}}},
          {"bpm_hint", bpm_hint_property("Optional known tempo; only speeds up the search")},
          {"with_sections", {{"type", "boolean"}, {"default", true}}},
          {"downbeat_phase",
           {{"type", "integer"},
            {"minimum", 0},
            {"maximum", 3},
            {"description", "Force which beat is the '1' (0-3) when you already know it, e.g. from align_tracks"}}}}},
        {"required", {"file"}},
    };
    return LocalTool{
        "analyze_beatgrid",
        "Tempo, warp grid, downbeat and arrangement of an audio file. Returns the exact BPM, warp_markers as "
        "(seconds, beat) pairs locked to the measured transients \u2014 beat 0 sits on the downbeat, so the pairs go "
        "straight into a clip's warp grid \u2014 plus the sections (which bar starts something new) on the 8-bar "
        "phrase lattice. grid_quality reports the median transient deviation in ms; downbeat_confidence says how "
        "sure the '1' is (low values mean the drums give no clue, check by ear).",
        std::move(schema),
        [](json args) -> asio::awaitable<json> {
            const std::string path = args.at("file").get<std::string>();
            // The hint stays optional all the way: an absent one is passed through the check and
            // on to the engine as nullopt, not as 0.
            const std::optional<double> hint = optional_number(args, "bpm_hint");
            check_bpm_hint_argument(hint);
            const auto sections_it = args.find("with_sections");
            // Repeats the schema's default, because an absent flag would otherwise have no value
            // here. Sections are therefore computed unless the caller passes false.
            const bool with_sections = sections_it == args.end() ? true : sections_it->get<bool>();
            // The schema asks for an integer, but the value travels as a double because it is read
            // through the same helper as the hint. Phase 2 arrives as 2.0, and phase 0 is a real
            // choice, distinct from an absent phase.
            const std::optional<double> phase = optional_number(args, "downbeat_phase");
            json result =
                co_await run_blocking([&] { return beatgrid::analyze_beatgrid(path, hint, with_sections, phase); });
            co_return result;
        },
    };
}

// Offers the sections without the warp grid. It takes the same hint and the same check as
// analyze_beatgrid, but has neither a switch for sections nor a forced downbeat.
LocalTool make_detect_sections_tool() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"file", {{"type", "string"}, {"description", FILE_DESCRIPTION}}}, {"bpm_hint", bpm_hint_property(nullptr)}}},
        {"required", {"file"}},
    };
    return LocalTool{
        "detect_sections",
        "Just the arrangement of a track: the bars where something new enters (kick in/out, breakdown, drop), "
        "snapped to the 8-bar phrase grid, with the time in seconds. Use it to cue, cut or build an arrangement on "
        "real musical boundaries instead of guessing.",
        std::move(schema),
        [](json args) -> asio::awaitable<json> {
            const std::string path = args.at("file").get<std::string>();
            const std::optional<double> hint = optional_number(args, "bpm_hint");
            check_bpm_hint_argument(hint);
            json result = co_await run_blocking([&] { return beatgrid::detect_sections(path, hint); });
            co_return result;
        },
    };
}

// Compares two files in one engine call and takes no tempo hint, so there is nothing to check
// beyond both paths being present as strings.
LocalTool make_align_tracks_tool() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"file_a", {{"type", "string"}, {"description", "Outgoing track"}}},
          {"file_b", {{"type", "string"}, {"description", "Incoming track"}}}}},
        {"required", {"file_a", "file_b"}},
    };
    return LocalTool{
        "align_tracks",
        "How far to rotate track B's bars so its groove locks into track A's \u2014 the thing that actually decides "
        "whether a blend sounds tight. Needs no downbeat detection: it compares the two average bar patterns "
        "directly. A small margin means both tracks lock equally well either way and the choice does not matter.",
        std::move(schema),
        [](json args) -> asio::awaitable<json> {
            const std::string a = args.at("file_a").get<std::string>();
            const std::string b = args.at("file_b").get<std::string>();
            // The order matters: the first path is the track that stays put and the second is the
            // one whose bars are to be rotated. Swapping them would ask for the rotation of the
            // other track.
            json result = co_await run_blocking([&] { return beatgrid::align_tracks(a, b); });
            co_return result;
        },
    };
}

}  // namespace kestrelune
