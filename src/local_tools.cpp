/*
 * Builds the table of the server's tools and looks a tool up in it by name. The table is a plain
 * vector, so the order of the add calls is the order of the listing. Handlers keep using conn
 * after the build, so it must outlive the table.
 */
#include "local_tools.hpp"

#include "connection.hpp"

namespace kestrelune {

LocalToolTable build_local_tools(kestreluneConnection& conn) {
    LocalToolTable tools;
    // Entered in the fixed listing order; a second entry of a name replaces
    // the first in place.
    auto add = [&tools](LocalTool tool) {
        // With A and B entered, a second A takes the first slot and B stays second, so names stay
        // unique.
        for (auto& existing : tools) {
            if (existing.name == tool.name) {
                existing = std::move(tool);
                return;
            }
        }
        tools.push_back(std::move(tool));
    };
    // The fixed listing order.
    add(make_connection_status_tool(conn));
    add(make_generate_drum_pattern_tool(conn));
    add(make_generate_chords_tool(conn));
    add(make_generate_bassline_tool(conn));
    add(make_generate_melody_tool(conn));
    add(make_music_reference_tool());
    add(make_list_recipes_tool());
    add(make_plan_recipe_tool(conn));
    add(make_run_recipe_tool(conn));
    add(make_analyze_audio_tool());
    add(make_transcribe_audio_to_clip_tool(conn));
    add(make_check_warp_grid_tool(conn));
    add(make_save_clip_to_library_tool(conn));
    add(make_customize_rack_tool());
    add(make_analyze_beatgrid_tool());
    add(make_detect_sections_tool());
    add(make_align_tracks_tool());
    add(make_save_project_tool());
    add(make_wait_for_tool(conn));
    return tools;
}

// The match is exact and case-sensitive; an unknown name gives nullptr. The pointer leads into the
// table itself, so it dangles once the table is destroyed or reallocates.
const LocalTool* find_local_tool(const LocalToolTable& tools, const std::string& name) {
    for (const auto& tool : tools)
        if (tool.name == name) return &tool;
    return nullptr;
}

}  // namespace kestrelune
