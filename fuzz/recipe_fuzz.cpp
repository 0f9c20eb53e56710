// Recipe loading, template substitution and planning against a fixed
// session snapshot. Input: the first line is the parameters (JSON; empty
// means none), the rest is the recipe file.
#include <cstdlib>
#include <string>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "recipes/engine.hpp"

using namespace kestrelune;

namespace {

// Parsed on the first call and then shared by all runs. The last track has a number as its name
// and an upper-case type, and the last scene has an empty name, so planning also meets values of
// an awkward shape.
const json& session() {
    static const json snapshot = parse_json(R"({
        "song": {"tempo": 124.0, "signature_numerator": 4},
        "tracks": [
            {"index": 0, "name": "Drums", "type": "midi", "clips": [{"scene": 0, "name": "Beat"}]},
            {"index": 1, "name": "Vox", "type": "audio"},
            {"index": 2, "name": "Keys", "type": "midi"},
            {"index": 3, "name": 7, "type": "MIDI"}
        ],
        "return_tracks": [{"index": 0, "name": "A-Reverb"}],
        "scenes": [{"index": 0, "name": "Intro"}, {"index": 1, "name": "Drop"}, {"index": 2, "name": ""}]
    })");
    return snapshot;
}

// Both folders are made once. Nothing here writes into the builtin one, so user/fuzz.json stays
// the only recipe to be found.
const recipes::Folders& folders() {
    static const recipes::Folders f = [] {
        recipes::Folders made{fuzz::scratch_dir() / "builtin", fuzz::scratch_dir() / "user"};
        std::filesystem::create_directories(made.builtin);
        std::filesystem::create_directories(made.user);
        return made;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    // Without a newline the whole input is the recipe and the parameters stay an empty object.
    const std::size_t cut = input.find('\n');
    const std::string_view params_text = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
    const std::string_view recipe_text = cut == std::string_view::npos ? input : input.substr(cut + 1);

    json params = json::object();
    if (!params_text.empty()) {
        try {
            params = parse_json(params_text);
        } catch (const std::exception&) {
            return 0;
        }
    }
    // This must come before the write below, because opening an output file does not create the
    // missing "user" folder.
    const recipes::Folders& where = folders();
    fuzz::write_scratch("user/fuzz.json", recipe_text);

    json listing;
    try {
        listing = recipes::list_recipes(where);
    } catch (const Error&) {
        return 0;
    }
    // Each run overwrites the same file, so one entry is expected even when the recipe is
    // unreadable; such a file is listed with an "error" key.
    if (!listing.is_array() || listing.size() != 1) std::abort();
    (void)listing.dump();
    const json& entry = listing[0];
    if (entry.contains("error")) return 0;  // unreadable files are listed, never planned
    const std::string name = entry.at("name").get<std::string>();
    try {
        const json plan = recipes::plan(name, params, session(), where);
        // A plan that is returned must respect the step limit; a recipe that cannot be planned
        // ends in Error instead.
        if (plan.at("steps").size() > recipes::MAX_PLAN_STEPS) std::abort();
        (void)plan.dump();
    } catch (const Error&) {
    }
    return 0;
}
