// The note generator tools and the music reference: each runs the music
// engine on the event loop (pure computation) and writes the notes into a
// session clip through the shared clip writer.
#include <charconv>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "music/api.hpp"
#include "music/theory.hpp"

namespace kestrelune {

namespace {

// An argument as the client sent it, or the handler's default when absent.
json arg(const json& args, const char* key, json fallback) {
    if (args.is_object() && args.contains(key)) return args.at(key);
    return fallback;
}

// An entry the engine does not list gives an empty text instead of an error. Names a and b come
// out as "a, b". The list is read when a tool is built, so the description shows the styles known
// at that moment.
std::string joined_styles(const char* entry) {
    const json styles = music::list_styles();
    std::string out;
    if (!styles.contains(entry)) return out;
    for (const auto& name : styles.at(entry)) out += (out.empty() ? "" : ", ") + name.get<std::string>();
    return out;
}

// Input schema of a note-writing tool: the clip target first, then the
// tool's own properties in order.
json note_tool_schema(const char* own_properties) {
    json properties = clip_target_properties();
    const json own = parse_json(own_properties);
    for (const auto& [key, value] : own.items()) properties[key] = value;
    json schema = json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = json::array({"track", "scene"});
    return schema;
}

// This piece ends in a comma and so must be followed by another property. The literals are joined
// at compile time inside the braces that the caller supplies.
#define KEY_SCALE_PROPERTIES                                                                          \
    R"J("key": {"type": "string", "default": "C", "description": "Root, e.g. 'C', 'F#', 'Bb'"},)J"     \
    R"J("scale": {"type": "string", "default": "minor", "description": "e.g. minor, major, dorian, phrygian, harmonic_minor, melodic_minor, mixolydian, lydian, locrian, minor_pentatonic, major_pentatonic, blues"},)J"
// Ends without a comma, so it has to be the last piece before the closing brace; placed earlier,
// it would make the schema text invalid JSON.
#define SEED_HUMANIZE_PROPERTIES                                                                      \
    R"J("seed": {"type": "integer", "description": "Random seed for reproducible results"},)J"          \
    R"J("humanize": {"type": "number", "default": 0.25, "minimum": 0, "maximum": 1, "description": "0 = machine-tight, 1 = very loose"})J"

// The arguments for the melody's clip writer: the client's own, with
// clip_length set to the phrase length when the client gave none.
json with_clip_length(const json& args, const json& length) {
    if (args.contains("clip_length") && is_set(args.at("clip_length"))) return args;
    if (!is_set(length)) return args;
    json copy = args;
    copy["clip_length"] = length;
    return copy;
}

// Counts four beats to the bar: 2 bars give 8.0. The bar count is read from what the engine
// reports and not from the client's arguments, so defaults are already in it.
double bars_in_beats(const json& meta) { return meta.at("bars").get<double>() * 4.0; }

// A new clip is whole bars around the generator's nominal length, so a trap
// roll or an acid tail that rings past the last bar line adds no bar.
asio::awaitable<json> write(kestreluneConnection& conn, const json& args, const music::Generated& g,
                            double nominal_length) {
    co_return co_await write_notes_to_clip(conn, args, g.notes, g.meta, nominal_length);
}

// One call of the engine. A call that asks for more chords or notes than one
// clip write carries is answered as a bad parameter, with a hint on asking
// for less; the engine's other refusals keep their kind.
template <class Generate>
music::Generated generated(Generate generate) {
    try {
        return generate();
    } catch (const music::OversizeError& e) {
        throw too_many_notes(e.what());
    }
}

// ---- drums ------------------------------------------------------------------------

std::int64_t pad_note(const std::string& key) {
    const std::string_view text = music::trim_space(key);
    std::string_view digits = text.substr(!text.empty() && text[0] == '+' ? 1 : 0);
    std::int64_t note = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), note);
    // The end test refuses trailing text such as "36x", for which from_chars reports success after
    // reading 36.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw InvalidArgumentError("drum pad note is not an integer: " + quote_text(key));
    return note;
}

// The pad map of a get_drum_pads reply: note number -> pad name.
music::DrumPads pads_from_reply(const json& reply) {
    if (!reply.is_object()) throw InvalidArgumentError("get_drum_pads answered " + quoted_form(reply));
    music::DrumPads pads;
    // Missing or unset pads give an empty map, which is not the same answer as the nullopt of
    // drum_rack_pads: here Live replied, but named no pads.
    if (!reply.contains("pads") || !is_set(reply.at("pads"))) return pads;
    const json& entries = reply.at("pads");
    if (!entries.is_object()) throw InvalidArgumentError("drum pads are not a map: " + quoted_form(entries));
    // Two keys that read as the same note, such as "36" and "+36", end up as one pad, with the
    // later name kept.
    for (const auto& [key, name] : entries.items()) pads[pad_note(key)] = name;
    return pads;
}

// Gives nullopt when the request fails with a WireError, so the pattern can still be made without
// a rack. The track argument is read outside the try block, and a missing one is not hidden.
asio::awaitable<std::optional<music::DrumPads>> drum_rack_pads(kestreluneConnection& conn, const json& args) {
    json params = json::object();
    params["track"] = args.at("track");
    json reply;
    bool answered = true;
    try {
        reply = co_await conn.call("get_drum_pads", std::move(params), DEFAULT_TIMEOUT, false);
    } catch (const WireError&) {
        answered = false;  // no rack, no Live, no answer: General MIDI it is
    }
    // The reply is decoded outside the try block on purpose of scope: a malformed answer raises
    // its error to the client and is not mistaken for a track without a rack.
    if (!answered) co_return std::nullopt;
    co_return pads_from_reply(reply);
}

// The pads must be known before the engine runs, since they decide which notes the hits get. With
// use_drum_rack_mapping false, Live is not asked and pads stays empty, the same state as after a
// failed request.
asio::awaitable<json> generate_pattern(kestreluneConnection& conn, json args) {
    check_clip_length_arguments(args);  // before Live is asked for its pads
    std::optional<music::DrumPads> pads;
    if (is_set(arg(args, "use_drum_rack_mapping", true))) pads = co_await drum_rack_pads(conn, args);
    // The engine takes its arguments by position and in another order than the schema lists them,
    // so a new parameter has to be matched against the engine's signature. The defaults here are
    // the ones that count; those in the schema only inform the client.
    const music::Generated g = music::generate_drum_pattern(
        arg(args, "style", "techno"), arg(args, "bars", 2), pads, arg(args, "seed", nullptr),
        arg(args, "humanize", 0.25), arg(args, "swing", 0.0), arg(args, "complexity", 0.5),
        arg(args, "fill_every", nullptr));
    co_return co_await write(conn, args, g, bars_in_beats(g.meta));
}

// ---- chords, bass, melody -----------------------------------------------------------

asio::awaitable<json> generate_chords(kestreluneConnection& conn, json args) {
    const music::Generated g = generated([&] {
        return music::generate_chord_progression(
            arg(args, "key", "C"), arg(args, "scale", "minor"), arg(args, "progression", "i-VI-III-VII"),
            arg(args, "bars_per_chord", 1), arg(args, "voicing", "close"), arg(args, "octave", 4),
            arg(args, "rhythm", "sustained"), arg(args, "velocity", 90), arg(args, "humanize", 0.25),
            arg(args, "seed", nullptr));
    });
    // The nominal length comes straight from the engine's length_beats. A bar count would not do
    // as input here: the length depends on the number of chords and on bars_per_chord, which may
    // be a fraction.
    co_return co_await write(conn, args, g, g.meta.at("length_beats").get<double>());
}

// An absent progression reaches the engine as null. The nominal length follows from the bars: the
// default of 2 gives 8 beats, even if a note rings longer.
asio::awaitable<json> generate_bassline(kestreluneConnection& conn, json args) {
    const music::Generated g = generated([&] {
        return music::generate_bassline(
            arg(args, "key", "C"), arg(args, "scale", "minor"), arg(args, "style", "rolling"), arg(args, "bars", 2),
            arg(args, "octave", 2), arg(args, "complexity", 0.5), arg(args, "swing", 0.0),
            arg(args, "humanize", 0.25), arg(args, "seed", nullptr), arg(args, "progression", nullptr));
    });
    co_return co_await write(conn, args, g, bars_in_beats(g.meta));
}

// Unlike the other generators, this one passes its length as a clip_length argument and not as a
// nominal length, so the phrase length is treated like a length the client asked for, and a
// client's own clip_length still wins.
asio::awaitable<json> generate_melody(kestreluneConnection& conn, json args) {
    const music::Generated g = generated([&] {
        return music::generate_melody(
            arg(args, "key", "C"), arg(args, "scale", "minor"), arg(args, "bars", 4), arg(args, "octave", 5),
            arg(args, "density", 0.5), arg(args, "range_semitones", 12), arg(args, "contour", "arch"),
            arg(args, "humanize", 0.25), arg(args, "seed", nullptr), arg(args, "progression", nullptr));
    });
    // The adjusted arguments are a temporary, which lives until the whole awaited expression is
    // done. Starting the write here and awaiting it in a later statement would leave it with a
    // dangling reference.
    co_return co_await write_notes_to_clip(conn, with_clip_length(args, g.meta.at("length_beats")), g.notes,
                                           g.meta);
}

}  // namespace

// The defaults in the schema repeat those in generate_pattern and must be changed together with
// them, or clients are told one value while the handler uses another. The connection is held by
// reference and must outlive the tool.
LocalTool make_generate_drum_pattern_tool(kestreluneConnection& conn) {
    return {"generate_drum_pattern",
            "Generate a drum pattern in a chosen style and write it into a session clip. Automatically maps hits "
            "to the track's drum rack pads when one is loaded (kick/snare/hat names are matched), else General "
            "MIDI. Styles: " + joined_styles("drums") + ".",
            note_tool_schema("{"
                R"J("style": {"type": "string", "default": "techno"},)J"
                R"J("bars": {"type": "integer", "default": 2, "minimum": 1, "maximum": 64},)J"
                R"J("swing": {"type": "number", "default": 0, "minimum": 0, "maximum": 1},)J"
                R"J("complexity": {"type": "number", "default": 0.5, "minimum": 0, "maximum": 1},)J"
                R"J("fill_every": {"type": "integer", "description": "Add a fill every N bars"},)J"
                R"J("use_drum_rack_mapping": {"type": "boolean", "default": true},)J"
                SEED_HUMANIZE_PROPERTIES "}"),
            [&conn](json args) { return generate_pattern(conn, std::move(args)); }};
}

LocalTool make_generate_chords_tool(kestreluneConnection& conn) {
    // The schema is built first as a variable because one of its limits is a C++ constant, which a
    // raw string literal cannot contain.
    json schema = note_tool_schema("{" KEY_SCALE_PROPERTIES
        R"J("progression": {"type": "string", "default": "i-VI-III-VII", "description": "Roman numerals separated by '-', or a preset (pop, sad, epic, jazz, tension)"},)J"
        R"J("bars_per_chord": {"type": "number", "default": 1},)J"
        R"J("voicing": {"type": "string", "enum": ["close", "open", "spread", "drop2"], "default": "close"},)J"
        R"J("octave": {"type": "integer", "default": 4, "minimum": 1, "maximum": 7},)J"
        R"J("rhythm": {"type": "string", "enum": ["sustained", "stabs", "offbeat", "arpeggio", "pulse"], "default": "sustained"},)J"
        R"J("velocity": {"type": "number", "default": 90},)J"
        SEED_HUMANIZE_PROPERTIES "}");
    // Sets the limit from the engine's constant, so schema and engine cannot drift apart. The
    // property has to exist in the text above under this exact name; otherwise the brackets would
    // create a new one holding only a maximum.
    schema["properties"]["bars_per_chord"]["maximum"] = music::MAX_BARS_PER_CHORD;
    return {"generate_chords",
            "Generate a chord progression (Roman numerals like 'i-VI-III-VII' or a preset name) with proper voice "
            "leading and write it into a clip.",
            std::move(schema), [&conn](json args) { return generate_chords(conn, std::move(args)); }};
}

// Progression has no default in the schema: left out, it reaches the engine as null. The other
// defaults mirror those in generate_bassline.
LocalTool make_generate_bassline_tool(kestreluneConnection& conn) {
    return {"generate_bassline",
            "Generate a bassline and write it into a clip. Can follow a chord progression. Styles: " +
                joined_styles("bass") + ".",
            note_tool_schema("{" KEY_SCALE_PROPERTIES
                R"J("style": {"type": "string", "default": "rolling"},)J"
                R"J("bars": {"type": "integer", "default": 2, "minimum": 1, "maximum": 64},)J"
                R"J("octave": {"type": "integer", "default": 2, "minimum": 0, "maximum": 4},)J"
                R"J("complexity": {"type": "number", "default": 0.5, "minimum": 0, "maximum": 1},)J"
                R"J("swing": {"type": "number", "default": 0, "minimum": 0, "maximum": 1},)J"
                R"J("progression": {"type": "string", "description": "Optional Roman-numeral progression to follow"},)J"
                SEED_HUMANIZE_PROPERTIES "}"),
            [&conn](json args) { return generate_bassline(conn, std::move(args)); }};
}

// The schema does not say that the clip takes the phrase length when clip_length is left out; that
// rule lives in with_clip_length.
LocalTool make_generate_melody_tool(kestreluneConnection& conn) {
    return {"generate_melody",
            "Generate a melody (motif-based, with contour control) and write it into a clip. Ideal for leads, "
            "toplines and audio-logo motifs.",
            note_tool_schema("{" KEY_SCALE_PROPERTIES
                R"J("bars": {"type": "integer", "default": 4, "minimum": 1, "maximum": 32},)J"
                R"J("octave": {"type": "integer", "default": 5, "minimum": 2, "maximum": 7},)J"
                R"J("density": {"type": "number", "default": 0.5, "minimum": 0, "maximum": 1, "description": "Note density: 0 sparse, 1 busy"},)J"
                R"J("range_semitones": {"type": "integer", "default": 12, "minimum": 5, "maximum": 36},)J"
                R"J("contour": {"type": "string", "enum": ["arch", "rise", "fall", "wave", "static"], "default": "arch"},)J"
                R"J("progression": {"type": "string", "description": "Optional progression to target chord tones"},)J"
                SEED_HUMANIZE_PROPERTIES "}"),
            [&conn](json args) { return generate_melody(conn, std::move(args)); }};
}

// Works without a connection, since the answer comes from the engine alone. The handler is itself
// a coroutine but captures nothing, so it does not depend on the lambda object staying alive; the
// arguments are held by value in its frame.
LocalTool make_music_reference_tool() {
    return {"music_reference",
            "Look up the music engine's built-in knowledge: available scales, drum/bass styles, chord progression "
            "presets, and General MIDI drum map.",
            parse_json(R"JSON({"type": "object", "properties": {
                "topic": {"type": "string", "enum": ["all", "scales", "styles", "progressions", "drum_map"], "default": "all"}
            }})JSON"),
            [](json args) -> asio::awaitable<json> { co_return music::reference(arg(args, "topic", "all")); }};
}

}  // namespace kestrelune
