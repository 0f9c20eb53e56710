#include "local_tools.hpp"

#include "connection.hpp"

namespace kestrelune {

json clip_target_properties() {
    return json{
        {"track", json{{"type", "integer"}, {"description", "Target track index"}}},
        {"scene", json{{"type", "integer"}, {"description", "Target scene index"}}},
        {"replace", json{{"type", "string"},
                         {"enum", json::array({"none", "range", "all"})},
                         {"default", "all"},
                         {"description", "What to do with existing notes in the clip"}}},
        {"clip_length", json{{"type", "number"},
                             {"description", "Clip length in beats if a clip must be created (default: "
                                             "generated content length)"}}},
    };
}

json musical_common_properties() {
    return json{
        {"key", json{{"type", "string"}, {"default", "C"}, {"description", "Root, e.g. 'C', 'F#', 'Bb'"}}},
        {"scale", json{{"type", "string"},
                       {"default", "minor"},
                       {"description", "e.g. minor, major, dorian, phrygian, harmonic_minor, melodic_minor, "
                                       "mixolydian, lydian, locrian, minor_pentatonic, major_pentatonic, blues"}}},
        {"seed", json{{"type", "integer"}, {"description", "Random seed for reproducible results"}}},
        {"humanize", json{{"type", "number"},
                          {"default", 0.25},
                          {"minimum", 0},
                          {"maximum", 1},
                          {"description", "0 = machine-tight, 1 = very loose"}}},
    };
}

json object_schema(json properties, std::vector<std::string> required) {
    json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = required;
    return schema;
}

json merge_properties(std::initializer_list<json> parts) {
    json out = json::object();
    for (const auto& part : parts)
        for (auto it = part.begin(); it != part.end(); ++it) out[it.key()] = it.value();
    return out;
}

LocalToolTable build_local_tools(kestreluneConnection& conn) {
    LocalToolTable tools;
    // Entered in the fixed listing order; a second entry of a name replaces
    // the first in place.
    auto add = [&tools](LocalTool tool) {
        for (auto& existing : tools) {
            if (existing.name == tool.name) {
                existing = std::move(tool);
                return;
            }
        }
        tools.push_back(std::move(tool));
    };
    // The fixed order: connection_status, generate_drum_pattern,
    // generate_chords, generate_bassline, generate_melody, music_reference,
    // list_recipes, plan_recipe, run_recipe, analyze_audio,
    // transcribe_audio_to_clip, check_warp_grid, save_clip_to_library,
    // customize_rack, analyze_beatgrid, detect_sections, align_tracks,
    // save_project, wait_for. A tool is entered once its handler exists.
    add(make_connection_status_tool(conn));
    return tools;
}

const LocalTool* find_local_tool(const LocalToolTable& tools, const std::string& name) {
    for (const auto& tool : tools)
        if (tool.name == name) return &tool;
    return nullptr;
}

}  // namespace kestrelune
