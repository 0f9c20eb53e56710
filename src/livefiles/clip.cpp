// Live clip files (.alc): the clip skeleton filled with one MIDI clip.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "livefiles.hpp"

namespace kestrelune::livefiles {

namespace {

// The leading ".//" lets MainSequencer match at any depth below the root, while the later steps go
// from child to child. ClipSlot stands twice because one such element is nested directly in
// another.
constexpr std::string_view CLIP_PATH = ".//MainSequencer/ClipSlotList/ClipSlot/ClipSlot/Value/MidiClip";
constexpr std::int64_t DEFAULT_VELOCITY = 100;

const xmlChar* xml_text(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Reads in binary mode so the parser gets the bytes unchanged. An empty skeleton gives an empty
// string here and fails later in parse_xml.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot read clip skeleton", path,
                                   std::error_code(errno, std::generic_category()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw fs::filesystem_error("cannot read clip skeleton", path,
                                   std::error_code(errno, std::generic_category()));
    }
    return text.str();
}

// Turns the null of a failed search into a LiveFileError naming the path, so callers can use the
// returned node unchecked. The node belongs to the document tree.
xmlNodePtr locate(xmlNodePtr parent, std::string_view path) {
    xmlNodePtr node = detail::find_path(parent, path);
    if (node == nullptr) throw LiveFileError("skeleton is missing element " + quote_text(path));
    return node;
}

// A number of a note record as the writer reads it; a note without it or
// with a non-number there is no note the writer can place.
double note_number(const json& note, const char* key) {
    auto it = note.find(key);
    if (it == note.end()) throw InvalidArgumentError(std::string("note has no ") + key);
    if (it->is_number()) return it->get<double>();
    // JSON booleans are not numbers to is_number(), so they are read here as 1 and 0. A null or a
    // string falls through to the throw.
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    throw InvalidArgumentError(std::string("note ") + key + " is not a number: " + text_form(*it));
}

std::string integer_text(double value) {
    // Pitches far outside any range still print as whole numbers.
    return std::fabs(value) < 9.0e18 ? std::to_string(static_cast<std::int64_t>(value))
                                     : format_fixed(value, 0);
}

std::int64_t note_pitch(const json& note) {
    // The fraction is cut off before the range test: 60.9 becomes 60 and 127.9 still passes as
    // 127, while 128 is refused. The negated condition also catches NaN, for which both
    // comparisons are false.
    const double raw = std::trunc(note_number(note, "pitch"));
    if (!(raw >= 0 && raw <= 127)) {
        throw LiveFileError("note pitch " + (std::isfinite(raw) ? integer_text(raw) : format_float(raw)) +
                            " outside MIDI range 0..127");
    }
    return static_cast<std::int64_t>(raw);
}

std::string velocity_text(const json& note) {
    // The default applies only when the key is absent; a velocity that is present but null throws
    // in note_number.
    if (!note.contains("velocity")) return std::to_string(DEFAULT_VELOCITY);
    const double velocity = note_number(note, "velocity");
    if (!std::isfinite(velocity)) {
        throw InvalidArgumentError("note velocity is not a finite number: " + format_float(velocity));
    }
    // Rounding comes before clamping: 64.5 goes to the even 64, 0.4 rounds to 0 and is raised to
    // 1, and 200 is lowered to 127.
    return std::to_string(std::clamp<std::int64_t>(round_half_even(velocity), 1, 127));
}

// Points into the caller's notes array without owning anything, so that array must stay alive and
// unchanged until the note is appended.
struct PlacedNote {
    const json* note;
    double start;
    double duration;
};

// The notes of one pitch in start order (ties keep the order passed).
std::vector<PlacedNote> placed_notes(std::int64_t pitch, const std::vector<const json*>& notes) {
    std::vector<PlacedNote> placed;
    for (const json* note : notes) {
        PlacedNote p{note, note_number(*note, "start_time"), note_number(*note, "duration")};
        // Must come before the sort: a NaN start would break the strict ordering that
        // std::stable_sort requires of its comparison.
        if (!std::isfinite(p.start) || !std::isfinite(p.duration)) {
            throw LiveFileError("note at pitch " + std::to_string(pitch) +
                                ": start_time and duration must be finite numbers (got " +
                                format_float(p.start) + ", " + format_float(p.duration) + ")");
        }
        placed.push_back(p);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const PlacedNote& a, const PlacedNote& b) { return a.start < b.start; });
    return placed;
}

void append_note(xmlNodePtr notes_node, std::int64_t pitch, const PlacedNote& p) {
    // A start of exactly 0 is allowed, a duration of 0 is not. A throw here can leave a
    // half-filled tree, which the document's owner frees.
    if (p.start < 0 || p.duration <= 0) {
        throw LiveFileError("note at pitch " + std::to_string(pitch) +
                            ": start_time must be >= 0 and duration > 0 (got " + format_float(p.start) +
                            ", " + format_float(p.duration) + ")");
    }
    const bool muted = p.note->contains("mute") && is_set(p.note->at("mute"));
    xmlNodePtr event = xmlNewChild(notes_node, nullptr, xml_text("MidiNoteEvent"), nullptr);
    // number_text keeps six significant digits, so a start of 1234.5678 is written as 1234.57.
    xmlNewProp(event, xml_text("Time"), xml_text(number_text(p.start).c_str()));
    xmlNewProp(event, xml_text("Duration"), xml_text(number_text(p.duration).c_str()));
    xmlNewProp(event, xml_text("Velocity"), xml_text(velocity_text(*p.note).c_str()));
    xmlNewProp(event, xml_text("OffVelocity"), xml_text("64"));
    xmlNewProp(event, xml_text("IsEnabled"), xml_text(muted ? "false" : "true"));
}

// Drops the container's children from its first element on, with the text
// between them; leading text before the first element stays.
void clear_key_tracks(xmlNodePtr key_tracks) {
    xmlNodePtr child = key_tracks->children;
    while (child != nullptr && child->type != XML_ELEMENT_NODE) child = child->next;
    while (child != nullptr) {
        // The successor is saved first because freeing the child makes its links unusable.
        // Unlinking must precede xmlFreeNode, which does not detach the node from its parent and
        // siblings.
        xmlNodePtr next = child->next;
        xmlUnlinkNode(child);
        xmlFreeNode(child);
        child = next;
    }
}

void build_key_tracks(xmlNodePtr key_tracks, const json& notes) {
    // Every pitch is checked before anything is added.
    std::map<std::int64_t, std::vector<const json*>> by_pitch;
    // Grouping uses the truncated pitch, and the map iterates in ascending order. Pitches 64,
    // 60.2, 60.9 give one KeyTrack for 60 with two notes, then one for 64.
    for (const json& note : notes) by_pitch[note_pitch(note)].push_back(&note);
    for (const auto& [pitch, group] : by_pitch) {
        xmlNodePtr key_track = xmlNewChild(key_tracks, nullptr, xml_text("KeyTrack"), nullptr);
        xmlNodePtr notes_node = xmlNewChild(key_track, nullptr, xml_text("Notes"), nullptr);
        for (const PlacedNote& p : placed_notes(pitch, group)) append_note(notes_node, pitch, p);
        xmlNodePtr key = xmlNewChild(key_track, nullptr, xml_text("MidiKey"), nullptr);
        xmlNewProp(key, xml_text("Value"), xml_text(std::to_string(pitch).c_str()));
    }
}

void check_clip(const ClipSpec& clip) {
    if (!clip.notes.is_array() || clip.notes.empty()) {
        throw LiveFileError("refusing to write a clip with zero notes");
    }
    // Written as a negation so that NaN is refused too; infinity passes this test and needs the
    // separate one below.
    if (!(clip.length_beats > 0)) {
        throw LiveFileError("length_beats must be > 0, got " + format_float(clip.length_beats));
    }
    if (std::isinf(clip.length_beats)) {
        throw LiveFileError("length_beats must be a finite number, got " + format_float(clip.length_beats));
    }
}

}  // namespace

fs::path skeleton_path() { return package_dir() / "data" / "alc_midi_skeleton.xml"; }

// Checks the clip before touching the skeleton, then parses a fresh tree, overwrites its values,
// swaps its key tracks and turns it into text. The node pointers stay valid only while doc lives.
// An element missing from the skeleton or a bad note throws, and no partial text is returned.
std::string build_alc_midi_clip_xml(const ClipSpec& clip, const fs::path& skeleton) {
    check_clip(clip);
    const std::string length = number_text(clip.length_beats);
    const std::string color = std::to_string(clip.color_index);

    detail::XmlDoc doc = detail::parse_xml(read_text_file(skeleton));
    xmlNodePtr root = detail::root_element(doc.get());
    // One setter serves the whole build because it remembers a U+0000 in the clip name, which
    // document_text then reports at the end.
    detail::ValueSetter values;
    auto set = [&](xmlNodePtr parent, std::string_view path, const std::string& value) {
        values.set(locate(parent, path), value);
    };

    xmlNodePtr track = locate(root, "LiveSet/Tracks/MidiTrack");
    set(track, "Name/EffectiveName", clip.name);
    set(track, "ColorIndex", color);

    xmlNodePtr midi_clip = locate(root, CLIP_PATH);
    set(midi_clip, "Name", clip.name);
    set(midi_clip, "ColorIndex", color);
    set(midi_clip, "CurrentStart", "0");
    set(midi_clip, "CurrentEnd", length);
    set(midi_clip, "Loop/LoopStart", "0");
    set(midi_clip, "Loop/LoopEnd", length);
    set(midi_clip, "Loop/StartRelative", "0");
    set(midi_clip, "Loop/LoopOn", clip.loop ? "true" : "false");
    set(midi_clip, "Loop/OutMarker", length);
    set(midi_clip, "Loop/HiddenLoopStart", "0");
    set(midi_clip, "Loop/HiddenLoopEnd", length);

    xmlNodePtr signature = locate(midi_clip, "TimeSignature/TimeSignatures/RemoteableTimeSignature");
    set(signature, "Numerator", std::to_string(clip.signature.first));
    set(signature, "Denominator", std::to_string(clip.signature.second));

    set(midi_clip, "ScrollerTimePreserver/LeftTime", "0");
    set(midi_clip, "ScrollerTimePreserver/RightTime", length);

    xmlNodePtr key_tracks = locate(midi_clip, "Notes/KeyTracks");
    // Clearing must come first, since build_key_tracks only appends and the skeleton's own tracks
    // would otherwise remain beside the new ones.
    clear_key_tracks(key_tracks);
    build_key_tracks(key_tracks, clip.notes);
    return values.document_text(root);
}

fs::path write_alc_midi_clip(const fs::path& dest, const ClipSpec& clip) {
    // The complete text is built before write_gzip_xml is called, so a refused clip leaves dest as
    // it was.
    return write_gzip_xml(build_alc_midi_clip_xml(clip), dest);
}

}  // namespace kestrelune::livefiles
