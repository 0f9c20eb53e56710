// The two tools that write Live files into the user's library: a session
// clip saved as a clip file, and a rack preset copied with new macros.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "connection.hpp"
#include "livefiles.hpp"
#include "local_tools.hpp"

namespace kestrelune {

namespace {

namespace fs = std::filesystem;
using livefiles::MacroNames;
using livefiles::MacroValues;

constexpr double NOTES_TIMEOUT = 20.0;
constexpr const char* DEFAULT_CLIP_NAME = "kestrelune Clip";
constexpr const char* CLIP_HINT =
    "appears in Live's browser under User Library \u203a kestrelune \u203a Clips (rescan/collapse-expand if not "
    "visible); verify by loading it once";
constexpr const char* RACK_HINT = "load via Live's browser: User Library \u203a kestrelune \u203a Racks";

// ---- reading values the way the tools take them -----------------------------

// An argument or reply field that is present and set (not null, 0, "", ...).
const json* set_field(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && is_set(*it) ? &*it : nullptr;
}

// A string is taken as it is and any other kind goes through text_form, so a client that sends the
// number 12 as a name is served instead of refused.
std::string as_text(const json& value) { return value.is_string() ? value.get<std::string>() : text_form(value); }

// Booleans count as numbers here, true as 1.0 and false as 0.0. Strings are refused even when they
// hold digits. The word passed in what starts the error text, so the client learns which field was
// wrong.
double as_real(const json& value, const char* what) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    throw InvalidArgumentError(std::string(what) + " is not a number: " + text_form(value));
}

// A JSON integer is taken directly and does not pass through a double, which would lose digits
// above 2^53. Other numbers are cut toward zero: 3.7 gives 3 and -3.7 gives -3.
std::int64_t as_integer(const json& value, const char* what) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    double real = as_real(value, what);
    // The cast below is undefined for NaN, infinity and values outside 64 bits. The bound of
    // 9.0e18 sits a little under the largest int64, about 9.22e18, so what passes it fits.
    if (!std::isfinite(real) || std::fabs(real) > 9.0e18) {
        throw InvalidArgumentError(std::string(what) + " is not a whole number: " + text_form(value));
    }
    return static_cast<std::int64_t>(real);
}

// Looser than set_field: only a missing key or null counts as not given, and an empty string is
// passed on as a value.
std::optional<std::string> optional_text(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return as_text(*it);
}

// Builds the error without throwing it, so the throw stays visible in each catch block. Both tools
// report file trouble as bad parameters through this one place, with the original message kept.
WireError live_file_failure(const LiveFileError& e) { return WireError(codes::INVALID_PARAMS, e.what()); }

// ---- save_clip_to_library -------------------------------------------------------

// The end of the last-ending note: the clip length when nothing else gives one.
double notes_end(const json& notes) {
    double end = 0.0;
    bool first = true;
    for (const json& note : notes) {
        double e = as_real(note.at("start_time"), "note start_time") + as_real(note.at("duration"), "note duration");
        // The first note sets the end outright, so the 0.0 above is returned only for an empty
        // list and never competes with real note ends.
        end = first ? e : std::max(end, e);
        first = false;
    }
    return end;
}

// A missing or unset signature means 4/4, while one that is set but malformed is an error and not
// a silent 4/4. [6, 8] gives {6, 8}; entries after the second are ignored.
std::pair<std::int64_t, std::int64_t> clip_signature(const json& clip) {
    const json* signature = set_field(clip, "signature");
    if (signature == nullptr) return {4, 4};
    if (!signature->is_array() || signature->size() < 2) {
        throw InvalidArgumentError("clip signature needs a numerator and a denominator: " + text_form(*signature));
    }
    return {as_integer((*signature)[0], "signature numerator"), as_integer((*signature)[1], "signature denominator")};
}

// Name and length each have three sources in falling order: the caller's argument, the clip's own
// value, then a fallback. Because set_field skips 0 and empty strings, length_beats 0 or an empty
// name moves on to the next source.
livefiles::ClipSpec clip_spec(const json& args, const json& clip, const json& notes) {
    livefiles::ClipSpec spec;
    if (const json* name = set_field(args, "name")) {
        spec.name = as_text(*name);
    } else if (const json* clip_name = set_field(clip, "name")) {
        spec.name = as_text(*clip_name);
    } else {
        spec.name = DEFAULT_CLIP_NAME;
    }
    spec.notes = notes;
    if (const json* length = set_field(args, "length_beats")) {
        spec.length_beats = as_real(*length, "length_beats");
    } else if (const json* clip_length = set_field(clip, "length")) {
        spec.length_beats = as_real(*clip_length, "clip length");
    } else {
        spec.length_beats = notes_end(notes);
    }
    spec.signature = clip_signature(clip);
    // Tested with contains and not set_field, because 0 is a color index of its own and would
    // otherwise turn into 13. In the same way, looping false has to stay false; only a missing
    // field means a looping clip.
    spec.color_index = clip.contains("color_index") ? as_integer(clip.at("color_index"), "clip color_index") : 13;
    spec.loop = clip.contains("looping") ? is_set(clip.at("looping")) : true;
    return spec;
}

// Chooses the file name and writes the clip, all without yielding, so two
// calls of this server never pick the same name.
std::pair<fs::path, bool> write_clip_file(const std::optional<std::string>& dest_dir, const livefiles::ClipSpec& spec) {
    try {
        fs::path folder = livefiles::resolve_dest(dest_dir, "Clips");
        fs::path wanted = folder / (livefiles::safe_filename(spec.name) + ".alc");
        fs::path first = livefiles::unique_path(wanted).first;
        return livefiles::write_gzip_xml_new(livefiles::build_alc_midi_clip_xml(spec), first, wanted);
    } catch (const LiveFileError& e) {
        throw live_file_failure(e);
    }
}

// The arguments are taken by value because the coroutine is suspended twice while Live answers,
// and its frame must own them until the end. The connection is only referenced and has to outlive
// the call.
asio::awaitable<json> save_clip_to_library(kestreluneConnection& conn, json args) {
    const json slot{{"track", args.at("track")}, {"scene", args.at("scene")}};
    json probe = slot;
    // The first request leaves the notes out: it only has to tell the clip's kind, name, length
    // and looks. An audio clip is thus turned away before the notes are asked for.
    probe["include_notes"] = false;
    json clip = co_await conn.call("get_clip_details", probe, DEFAULT_TIMEOUT, false);
    // A reply without is_midi is let through; only a field that is present and unset marks the
    // clip as audio.
    if (clip.contains("is_midi") && !is_set(clip.at("is_midi"))) {
        throw WireError(codes::UNSUPPORTED, "save_clip_to_library handles MIDI clips only",
                        "audio clips reference sample files \u2014 export those from Live directly");
    }
    json reply = co_await conn.call("get_notes", slot, NOTES_TIMEOUT, false);
    // A missing notes field is turned into null, so that missing, null and an empty array all end
    // in the same error and no file is written for them.
    json notes = reply.contains("notes") ? reply.at("notes") : json(nullptr);
    if (notes.is_null() || (notes.is_array() && notes.empty())) {
        throw WireError(codes::INVALID_PARAMS, "clip has no notes to save");
    }
    livefiles::ClipSpec spec = clip_spec(args, clip, notes);
    auto [path, renamed] = write_clip_file(optional_text(args, "dest_dir"), spec);

    json result = json::object();
    // Both values come from the write and the spec, not from the arguments, so the client sees the
    // file name after any renaming and the length that was chosen from the fallbacks.
    result["path"] = path.string();
    result["name"] = spec.name;
    result["notes_saved"] = notes.size();
    result["length_beats"] = spec.length_beats;
    result["renamed_to_avoid_overwrite"] = renamed;
    result["verified"] = "structural";
    result["hint"] = CLIP_HINT;
    co_return result;
}

json save_clip_schema() {
    return parse_json(R"JSON({
      "type": "object",
      "properties": {
        "track": {"type": "integer"},
        "scene": {"type": "integer"},
        "name": {"type": "string", "description": "File/clip name (default: clip name)"},
        "length_beats": {"type": "number", "description": "Override clip length"},
        "dest_dir": {"type": "string", "description": "Override destination folder (default: User Library/kestrelune/Clips)"}
      },
      "required": ["track", "scene"]
    })JSON");
}

// ---- customize_rack -----------------------------------------------------------------

// A map entry that cannot be turned into a macro index or value.
class MalformedMacros : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result is a view into the caller's text, which must outlive it. For two spaces, "a b" and
// one more space, first is 2 and the last kept position is 4, so 4 - 2 + 1 = 3 characters remain.
// Text of spaces alone gives an empty view.
std::string_view trim_space(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A key read as a whole number in base 10 (" +01 " reads as 1).
std::int64_t macro_index(const std::string& key) {
    std::string_view digits = trim_space(key);
    const bool negative = !digits.empty() && digits.front() == '-';
    // One sign is taken off by hand because from_chars does not accept a plus. The digit check
    // below then refuses a second sign: "--5" leaves "-5", which from_chars alone would read as a
    // number.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    std::int64_t index = 0;
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
        throw MalformedMacros("macro index " + quote_text(key) + " is not a whole number");
    }
    // Negative indexes are returned as they are; no range is checked here.
    return negative ? -index : index;
}

// Takes numbers, booleans and numeric text, so 64, "64" and " +64 " all give 64.0. The index
// serves only the error messages.
double macro_value(std::int64_t index, const json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const std::string& raw = value.get_ref<const std::string&>();
        std::string_view text = trim_space(raw);
        // A leading plus is dropped unless a minus follows, so "+-5" is not quietly turned into
        // "-5".
        if (!text.empty() && text.front() == '+' && (text.size() < 2 || text[1] != '-')) text.remove_prefix(1);
        double number = 0.0;
        auto [end, ec] = float_from_chars(text.data(), text.data() + text.size(), number);
        // The parse has to use up the whole text. "64%" stops at the percent sign and falls
        // through to the error.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return number;
        throw MalformedMacros("macro value " + quote_text(raw) + " for index " + std::to_string(index) +
                              " is not a number");
    }
    throw MalformedMacros("macro value for index " + std::to_string(index) + " must be a number, got " +
                          text_form(value));
}

// Entries in the object's order; a later key naming the same index replaces
// the value of the earlier one and keeps its place.
template <class T, class Convert>
std::vector<std::pair<std::int64_t, T>> macro_map(const json& args, const char* key, Convert convert) {
    std::vector<std::pair<std::int64_t, T>> out;
    auto it = args.find(key);
    // A missing map, null or a value of another kind counts as no changes. The caller raises its
    // own error when both maps come out empty.
    if (it == args.end() || !it->is_object()) return out;
    for (const auto& [k, v] : it->items()) {
        std::int64_t index = macro_index(k);
        T converted = convert(index, v);
        // Compared by number and not by key text: "1" and "01" are different JSON keys but the
        // same macro, and only one entry may remain for it.
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == index; });
        if (same != out.end()) {
            same->second = std::move(converted);
        } else {
            out.emplace_back(index, std::move(converted));
        }
    }
    return out;
}

// Both maps are converted in full before anything is returned, so one bad entry in either refuses
// the whole call.
std::pair<MacroNames, MacroValues> macro_changes(const json& args) {
    try {
        MacroNames names = macro_map<std::string>(args, "macro_names",
                                                  [](std::int64_t, const json& v) { return as_text(v); });
        MacroValues values = macro_map<double>(args, "macro_values", macro_value);
        return {std::move(names), std::move(values)};
    } catch (const MalformedMacros& e) {
        throw WireError(codes::INVALID_PARAMS, std::string("macro_names/macro_values malformed: ") + e.what(),
                        "expected e.g. {\"0\": \"Cutoff\"} / {\"0\": 64}");
    }
}

// Never suspends, so picking the file name and writing it happen in one go, as in write_clip_file.
// The macro changes are checked before the source or the destination is touched.
asio::awaitable<json> customize_rack(json args) {
    const fs::path source = args.at("source").get<std::string>();
    auto [names, values] = macro_changes(args);
    if (names.empty() && values.empty()) {
        throw WireError(codes::INVALID_PARAMS, "nothing to change: pass macro_names and/or macro_values");
    }
    const json* name_arg = set_field(args, "name");
    // Without a name, the source's file name minus its extension is used: "Warm Pad.adg" gives
    // "Warm Pad (kestrelune)".
    const std::string name = name_arg ? as_text(*name_arg) : source.stem().string() + " (kestrelune)";

    json result = json::object();
    try {
        fs::path folder = livefiles::resolve_dest(optional_text(args, "dest_dir"), "Racks");
        fs::path wanted = folder / (livefiles::safe_filename(name) + ".adg");
        fs::path first = livefiles::unique_path(wanted).first;
        // The edit is made in memory before the write, so a source that cannot be edited leaves no
        // new rack file behind.
        livefiles::RackEdit edit = livefiles::edit_adg(source, names, values);
        auto [path, renamed] = livefiles::write_gzip_xml_new(edit.xml_text, first, wanted);
        result["path"] = path.string();
        // Merges the edit's own report into the answer. The fields set after this line win over
        // any of the same name in that report.
        result.update(edit.result.to_json());
        result["verified"] = "structural";
        result["renamed_to_avoid_overwrite"] = renamed;
    } catch (const LiveFileError& e) {
        throw live_file_failure(e);
    }
    result["hint"] = RACK_HINT;
    co_return result;
}

json customize_rack_schema() {
    return parse_json(R"JSON({
      "type": "object",
      "properties": {
        "source": {"type": "string", "description": "Absolute path of the source .adg"},
        "name": {"type": "string", "description": "Name of the new rack"},
        "macro_names": {"type": "object", "description": "Macro index (0-15) -> new display name, e.g. {\"0\": \"Cutoff\"}"},
        "macro_values": {"type": "object", "description": "Macro index (0-15) -> value 0..127"},
        "dest_dir": {"type": "string", "description": "Override destination folder (default: User Library/kestrelune/Racks)"}
      },
      "required": ["source"]
    })JSON");
}

}  // namespace

// The handler keeps a reference to the connection, so the connection must outlive the tool. Each
// call moves its arguments into the coroutine, which owns them from then on.
LocalTool make_save_clip_to_library_tool(kestreluneConnection& conn) {
    return LocalTool{
        "save_clip_to_library",
        "Save a session MIDI clip from Live into the Ableton User Library as a .alc Live Clip file (name, notes, "
        "loop, color, signature survive \u2014 something Live's API itself cannot do). The clip can then be loaded "
        "via the browser into any project.",
        save_clip_schema(),
        [&conn](json args) { return save_clip_to_library(conn, std::move(args)); }};
}

// Needs no connection: the rack is read from and written to disk, so the tool works without asking
// Live.
LocalTool make_customize_rack_tool() {
    return LocalTool{
        "customize_rack",
        "Copy an Ableton rack preset (.adg \u2014 Instrument/Audio Effect/MIDI Effect/Drum Rack) with renamed macros "
        "and/or changed macro values, into the User Library. Point it at any rack saved from Live to derive preset "
        "variants programmatically.",
        customize_rack_schema(),
        [](json args) { return customize_rack(std::move(args)); }};
}

}  // namespace kestrelune
