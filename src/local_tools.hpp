#pragma once
// The server's own tools: their records, the registry and the shared step
// that writes generated notes into a session clip.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "common/json.hpp"

namespace kestrelune {

class kestreluneConnection;
class WireError;
namespace recipes {
struct Folders;
}
namespace music {
struct NoteEvent;
}

struct LocalTool {
    std::string name;
    std::string description;
    json schema;  // JSON Schema of the argument object
    std::function<asio::awaitable<json>(json args)> handler;
};

// The local tools in their fixed listing order.
using LocalToolTable = std::vector<LocalTool>;

// Builds every local tool once; handlers that talk to Live close over conn.
LocalToolTable build_local_tools(kestreluneConnection& conn);
const LocalTool* find_local_tool(const LocalToolTable& tools, const std::string& name);

// The longest bar Live's time signatures allow, in beats: the bound of the
// argument beats_per_bar wherever a tool reads it.
inline constexpr int MAX_BEATS_PER_BAR = 99;

// The shared schema fragment of the tools that write notes into a clip:
// track, scene, replace, clip_length (in this order).
json clip_target_properties();

// The `bpm_hint` property of the tools that run the beat grid, bounded as the
// engine bounds it (no description when `description` is null), and the
// handlers' own check: a hint the engine would refuse is INVALID_PARAMS.
json bpm_hint_property(const char* description);
void check_bpm_hint_argument(std::optional<double> hint);

// Writes notes into the session clip at (track, scene) of args and returns
// the ClipWriteReport. A clip it creates is whole bars (of the argument
// beats_per_bar, default 4) around the content: the span from 0 to
// `content_length` when given (a generator's nominal length, so a note that
// rings past the last bar claims no further bar), else to the end of the
// last note; the argument clip_length overrides both. Before anything is
// sent it refuses (INVALID_PARAMS) a beats_per_bar that it would read and
// that is no bar, and notes that would not fit one add_notes frame, measured
// a note at a time so that their request is never built. The engine's notes
// are turned into JSON only once they are known to fit.
asio::awaitable<json> write_notes_to_clip(kestreluneConnection& conn, const json& args,
                                          const json& notes, const json& meta,
                                          std::optional<double> content_length = std::nullopt);
asio::awaitable<json> write_notes_to_clip(kestreluneConnection& conn, const json& args,
                                          const std::vector<music::NoteEvent>& notes, const json& meta,
                                          std::optional<double> content_length = std::nullopt);

// Refuses, as write_notes_to_clip would, a clip-length argument of args that
// it could not use; for a tool that asks Live something before it writes.
void check_clip_length_arguments(const json& args);

// The answer to a call that asks for more notes (or chords) than one clip
// write carries: INVALID_PARAMS with the message and a hint on asking for
// less.
WireError too_many_notes(std::string message);

// One factory per tool (grouped by the source file that holds them).
LocalTool make_connection_status_tool(kestreluneConnection& conn);
LocalTool make_generate_drum_pattern_tool(kestreluneConnection& conn);
LocalTool make_generate_chords_tool(kestreluneConnection& conn);
LocalTool make_generate_bassline_tool(kestreluneConnection& conn);
LocalTool make_generate_melody_tool(kestreluneConnection& conn);
LocalTool make_music_reference_tool();
LocalTool make_list_recipes_tool();
LocalTool make_plan_recipe_tool(kestreluneConnection& conn);
LocalTool make_run_recipe_tool(kestreluneConnection& conn);
// The recipe tools over other recipe folders than the program's own.
LocalTool make_list_recipes_tool(const recipes::Folders& folders);
LocalTool make_plan_recipe_tool(kestreluneConnection& conn, const recipes::Folders& folders);
LocalTool make_run_recipe_tool(kestreluneConnection& conn, const recipes::Folders& folders);
LocalTool make_analyze_audio_tool();
LocalTool make_transcribe_audio_to_clip_tool(kestreluneConnection& conn);
LocalTool make_check_warp_grid_tool(kestreluneConnection& conn);
LocalTool make_save_clip_to_library_tool(kestreluneConnection& conn);
LocalTool make_customize_rack_tool();
LocalTool make_analyze_beatgrid_tool();
LocalTool make_detect_sections_tool();
LocalTool make_align_tracks_tool();
LocalTool make_save_project_tool();
LocalTool make_wait_for_tool(kestreluneConnection& conn);

}  // namespace kestrelune
