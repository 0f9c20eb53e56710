/*
 * Answers Live commands from an in-memory JSON session: each command name maps to a handler that
 * reads or edits the song in SessionState and returns the reply data. Handlers pass request
 * parameters through small checking helpers, which throw FakeLiveError on bad input, then follow
 * references into the song so that edits land in the shared state. Tracks, scenes and clip slots
 * are tied together by position alone, so a change to the scene list must be matched in the slot
 * list of each track. run_batch sends several commands through the same table and lets a step use
 * the results of earlier ones. Nothing here takes a lock, so callers must keep two threads from
 * using one SessionState at once.
 */
#include "support/fake_live_session.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "support/fake_live.hpp"

namespace kestrelune::testing::fake {

namespace {

// Being noreturn, it lets callers use a value right after their check, and lets parameter_of() end
// without a return. FakeLiveError does not derive from std::exception, so a handler for that type
// does not catch it.
[[noreturn]] void invalid(const std::string& message) { throw FakeLiveError{"INVALID_PARAMS", message, std::nullopt}; }

std::int64_t int_param(const json& p, const char* key) {
    if (!p.is_object() || !p.contains(key)) invalid(std::string("missing parameter '") + key + "'");
    const json& v = p[key];
    // Only JSON integers pass: 2 is accepted, while 2.0 and "2" are refused. number_param() is
    // wider and takes both 2 and 2.0.
    if (!v.is_number_integer()) invalid(std::string("parameter '") + key + "' must be an integer");
    return v.get<std::int64_t>();
}

std::int64_t int_param_or(const json& p, const char* key, std::int64_t fallback) {
    // An explicit null counts as absent and gives the fallback, but a value of the wrong type
    // still fails in int_param().
    return p.is_object() && p.contains(key) && !p[key].is_null() ? int_param(p, key) : fallback;
}

double number_param(const json& p, const char* key) {
    if (!p.is_object() || !p.contains(key) || !p[key].is_number()) {
        invalid(std::string("parameter '") + key + "' must be a number");
    }
    return p[key].get<double>();
}

std::string text_param_or(const json& p, const char* key, const std::string& fallback) {
    if (!p.is_object() || !p.contains(key) || p[key].is_null()) return fallback;
    if (!p[key].is_string()) invalid(std::string("parameter '") + key + "' must be a string");
    return p[key].get<std::string>();
}

// Returns a reference into the list itself, so writes through it change the session. The reference
// is good only until the list gains or loses elements. A negative index is refused, not counted
// from the end.
json& element(json& list, std::int64_t index, const char* what) {
    if (index < 0 || index >= static_cast<std::int64_t>(list.size())) {
        invalid(std::string(what) + " index " + std::to_string(index) + " out of range");
    }
    return list[static_cast<std::size_t>(index)];
}

json& track_of(SessionState& st, const json& p) { return element(st.song["tracks"], int_param(p, "track"), "track"); }

json& slot_of(SessionState& st, const json& p) {
    json& track = track_of(st, p);
    return element(track["clip_slots"], int_param(p, "scene"), "scene");
}

// An empty slot is stored as null, and this turns it into NO_CLIP. Indexes out of range have
// already failed in slot_of() with INVALID_PARAMS, so the two cases reach the client under
// different codes.
json& clip_of(SessionState& st, const json& p) {
    json& slot = slot_of(st, p);
    if (slot.is_null()) {
        throw FakeLiveError{"NO_CLIP",
                            "no clip in track " + std::to_string(int_param(p, "track")) + " slot " +
                                std::to_string(int_param(p, "scene")),
                            std::nullopt};
    }
    return slot;
}

json& midi_clip_of(SessionState& st, const json& p) {
    json& clip = clip_of(st, p);
    // A clip without the is_midi member is taken as MIDI, which matters for sessions written by
    // hand. The audio-only commands use the same default and so refuse such a clip.
    if (!clip.value("is_midi", true)) invalid("clip is not a MIDI clip");
    return clip;
}

json song_info(const SessionState& st) {
    json out = json::object();
    // The state is const here, so the lookup cannot add a missing key: the song must already hold
    // all five members.
    for (const char* k : {"tempo", "is_playing", "current_song_time", "signature_numerator", "signature_denominator"}) {
        out[k] = st.song[k];
    }
    return out;
}

// Builds one null per scene. The vector is converted to a JSON array, so a count of 0 gives an
// empty array, not null.
json empty_clip_slot_list(std::size_t scenes) { return json(std::vector<json>(scenes, json(nullptr))); }

// The scene count must be the current length of the song's scene list, because slot i of a track
// belongs to scene i.
json new_track(const std::string& type, const std::string& name, std::size_t scenes) {
    return json{{"name", name}, {"type", type}, {"volume", 0.85}, {"pan", 0.0}, {"mute", false},
                {"solo", false}, {"arm", false}, {"devices", json::array()},
                {"clip_slots", empty_clip_slot_list(scenes)}};
}

// The loop covers the whole clip at first, so a length of 4.0 gives loop_start 0.0 and loop_end
// 4.0. MIDI and audio clips carry different members: notes exist only on the former, warp data
// only on the latter.
json new_clip(const std::string& name, double length, bool is_midi) {
    json clip{{"name", name}, {"length", length}, {"is_midi", is_midi}, {"looping", true},
              {"loop_start", 0.0}, {"loop_end", length}, {"signature", json::array({4, 4})},
              {"color_index", 13}, {"is_playing", false}};
    if (is_midi) {
        clip["notes"] = json::array();
    } else {
        clip["file_path"] = "";
        clip["warping"] = true;
        clip["warp_markers"] = json::array();
    }
    return clip;
}

// Unlike element(), this does not fail on an index out of range but appends. With three tracks,
// index 1 stays 1, while 9, -1 or no index at all gives 3; an index equal to the size is a valid
// insert position.
std::int64_t insert_index(const json& p, std::size_t size) {
    std::int64_t index = int_param_or(p, "index", -1);
    if (index < 0 || index > static_cast<std::int64_t>(size)) index = static_cast<std::int64_t>(size);
    return index;
}

json create_track(SessionState& st, const json& p, const std::string& type) {
    json& tracks = st.song["tracks"];
    const std::int64_t index = insert_index(p, tracks.size());
    // The default name counts the tracks there are, not the insert position: with three tracks a
    // new MIDI track is called "4-MIDI" even when it goes in at index 0.
    const std::string fallback = std::to_string(tracks.size() + 1) + (type == "midi" ? "-MIDI" : "-Audio");
    json track = new_track(type, text_param_or(p, "name", fallback), st.song["scenes"].size());
    tracks.insert(tracks.begin() + index, track);
    return json{{"index", index}, {"name", track["name"]}, {"type", type}};
}

// Stores the value as given, so range and type checks are up to the caller and must come first.
// The reply echoes the track index, which track_of() has shown to be an integer.
json set_track_field(SessionState& st, const json& p, const char* field, const json& value) {
    json& track = track_of(st, p);
    track[field] = value;
    return json{{"track", p["track"]}, {field, value}};
}

bool bool_param(const json& p, const char* key) {
    if (!p.is_object() || !p.contains(key) || !p[key].is_boolean()) {
        invalid(std::string("parameter '") + key + "' must be a boolean");
    }
    return p[key].get<bool>();
}

// Returns the note unchanged, with any further members it carries, so these are stored and come
// back from get_notes. Both pitch limits are allowed, and a duration of exactly 0 is refused.
json validated_note(const json& n) {
    if (!n.is_object()) invalid("a note must be an object");
    for (const char* k : {"pitch", "start_time", "duration", "velocity"}) {
        if (!n.contains(k) || !n[k].is_number()) invalid(std::string("note needs a numeric '") + k + "'");
    }
    const double pitch = n["pitch"].get<double>();
    if (pitch < 0 || pitch > 127) invalid("note pitch out of range");
    if (n["duration"].get<double>() <= 0) invalid("note duration must be above 0");
    return n;
}

double note_end(const json& n) { return n["start_time"].get<double>() + n["duration"].get<double>(); }

json add_notes(SessionState& st, const json& p) {
    json& clip = midi_clip_of(st, p);
    if (!p.contains("notes") || !p["notes"].is_array()) invalid("parameter 'notes' must be a list");
    // The whole list is checked before the clip is touched, so one bad note leaves the clip as it
    // was.
    json incoming = json::array();
    for (const auto& n : p["notes"]) incoming.push_back(validated_note(n));
    const std::string replace = text_param_or(p, "replace", "none");
    json& notes = clip["notes"];
    // With an empty incoming list this mode simply clears the clip, whereas "range" then removes
    // nothing, as there is no span to clear.
    if (replace == "all") {
        notes = json::array();
    } else if (replace == "range" && !incoming.empty()) {
        // The span runs from the earliest start to the latest end of the new notes. New notes at
        // 1.0 lasting 1.0 and at 2.5 lasting 0.5 give 1.0 to 3.0: old notes starting at 1.0 or 2.0
        // go, those starting at 0.0 or 3.0 stay.
        double lo = 1e300, hi = -1e300;
        for (const auto& n : incoming) {
            lo = std::min(lo, n["start_time"].get<double>());
            hi = std::max(hi, note_end(n));
        }
        json kept = json::array();
        for (const auto& n : notes) {
            const double s = n["start_time"].get<double>();
            // Only the start of an old note decides, so one that begins before the span and sounds
            // into it is kept.
            if (s < lo || s >= hi) kept.push_back(n);
        }
        notes = kept;
    } else if (replace != "none" && replace != "range") {
        invalid("replace must be 'none', 'range' or 'all'");
    }
    // New notes go behind the old ones without sorting, so the stored order is order of arrival,
    // not of time.
    for (auto& n : incoming) notes.push_back(n);
    return json{{"notes_added", incoming.size()}, {"total_notes", notes.size()}};
}

// The notes inside the optional start_time/time_span window and
// pitch_from..pitch_to range of a request.
bool note_selected(const json& n, const json& p) {
    // The time window includes its start and excludes its end, while both pitch limits are
    // included. For notes at 0.0 and 2.0, start_time 0 with time_span 2 selects only the first. A
    // request with none of these parameters selects the whole clip, which makes remove_notes empty
    // it.
    const double from = p.contains("start_time") ? p["start_time"].get<double>() : -1e300;
    const double to = p.contains("time_span") ? from + p["time_span"].get<double>() : 1e300;
    const double start = n["start_time"].get<double>();
    const auto pitch = n["pitch"].get<double>();
    return start >= from && start < to && pitch >= p.value("pitch_from", 0) && pitch <= p.value("pitch_to", 127);
}

json get_notes(SessionState& st, const json& p) {
    json notes = json::array();
    for (const auto& n : midi_clip_of(st, p)["notes"]) {
        if (note_selected(n, p)) notes.push_back(n);
    }
    return json{{"notes", notes}};
}

json remove_notes(SessionState& st, const json& p) {
    json& clip = midi_clip_of(st, p);
    json kept = json::array();
    std::size_t removed = 0;
    for (const auto& n : clip["notes"]) {
        if (note_selected(n, p)) {
            ++removed;
        } else {
            kept.push_back(n);
        }
    }
    clip["notes"] = kept;
    return json{{"notes_removed", removed}, {"total_notes", kept.size()}};
}

json set_warp_markers(SessionState& st, const json& p) {
    json& clip = clip_of(st, p);
    if (clip.value("is_midi", true)) invalid("clip is not an audio clip");
    if (!p.contains("markers") || !p["markers"].is_array() || p["markers"].size() < 2) {
        invalid("parameter 'markers' must be a list of at least two markers");
    }
    // The new list is built in full before it replaces the old one, so a bad marker changes
    // nothing. Only the two named members are copied; others in the request are dropped.
    json markers = json::array();
    for (const auto& m : p["markers"]) {
        if (!m.is_object() || !m.contains("beat_time") || !m.contains("sample_time")) {
            invalid("a marker needs beat_time and sample_time");
        }
        markers.push_back(json{{"beat_time", m["beat_time"]}, {"sample_time", m["sample_time"]}});
    }
    clip["warp_markers"] = markers;
    return json{{"markers_set", markers.size()}};
}

json clip_details(SessionState& st, const json& p) {
    // Taken as a copy on purpose: the erasures and additions below shape the reply and must not
    // reach the stored clip.
    json clip = clip_of(st, p);
    const bool with_notes = p.value("include_notes", false);
    if (!with_notes) clip.erase("notes");
    clip.erase("warp_markers");
    clip["track"] = p["track"];
    clip["scene"] = p["scene"];
    return clip;
}

json create_clip(SessionState& st, const json& p) {
    json& track = track_of(st, p);
    json& slot = slot_of(st, p);
    if (track["type"] != "midi") invalid("clips can only be created on MIDI tracks");
    if (!slot.is_null()) invalid("clip slot already has a clip");
    const double length = p.contains("length") ? number_param(p, "length") : 4.0;
    if (length <= 0) invalid("length must be above 0");
    // The slot is a reference into the track, so this assignment puts the clip into the session.
    // It comes last, after the checks that could still refuse the request.
    slot = new_clip(text_param_or(p, "name", ""), length, true);
    return json{{"created", true}, {"track", p["track"]}, {"scene", p["scene"]}, {"length", length}};
}

// Picks the clip in order of precedence: the slot at scene, then the entry at arrangement_index,
// then the first filled slot of the track. On the default session, track 2 alone finds "Drum
// Loop".
json warp_markers(SessionState& st, const json& p) {
    json clip;
    if (p.contains("scene") && !p["scene"].is_null()) {
        clip = clip_of(st, p);
    } else if (p.contains("arrangement_index") && !p["arrangement_index"].is_null()) {
        json& track = track_of(st, p);
        json& arrangement = track["arrangement_clips"];
        // The lookup above adds the member as null when the track lacks it. Making it an array
        // gives element() an empty list, so the request ends in an out of range error.
        if (!arrangement.is_array()) arrangement = json::array();
        clip = element(arrangement, int_param(p, "arrangement_index"), "arrangement clip");
    } else {
        json& track = track_of(st, p);
        for (auto& slot : track["clip_slots"]) {
            if (!slot.is_null()) {
                clip = slot;
                break;
            }
        }
        // The clip is still the null it was declared as if the loop found no filled slot.
        if (clip.is_null()) throw FakeLiveError{"NO_CLIP", "track has no clip", std::nullopt};
    }
    if (clip.value("is_midi", true)) invalid("clip is not an audio clip");
    const json markers = clip.value("warp_markers", json::array());
    return json{{"name", clip.value("name", "")},
                {"file_path", clip.value("file_path", "")},
                {"warping", clip.value("warping", true)},
                {"markers", markers},
                {"start_marker", clip.value("loop_start", 0.0)},
                {"end_marker", clip.value("loop_end", clip.value("length", 0.0))}};
}

json snapshot(SessionState& st, const json& p) {
    const bool devices = p.value("include_devices", false);
    const bool clips = p.value("include_clips", false);
    json tracks = json::array();
    std::size_t index = 0;
    for (const auto& t : st.song["tracks"]) {
        json out{{"index", index++}, {"name", t["name"]}, {"type", t["type"]}, {"volume", t["volume"]},
                 {"pan", t["pan"]}, {"mute", t["mute"]}, {"solo", t["solo"]}, {"arm", t["arm"]}};
        if (devices) {
            json list = json::array();
            std::size_t d = 0;
            for (const auto& dev : t["devices"]) {
                list.push_back(json{{"index", d++}, {"name", dev["name"]}, {"class_name", dev["class_name"]}});
            }
            out["devices"] = list;
        }
        if (clips) {
            json list = json::array();
            std::size_t scene = 0;
            for (const auto& slot : t["clip_slots"]) {
                if (!slot.is_null()) {
                    // Empty slots are left out, so the position in this list says nothing about
                    // the scene; the scene member carries the real row.
                    list.push_back(json{{"scene", scene}, {"name", slot["name"]}, {"length", slot["length"]},
                                        {"is_midi", slot["is_midi"]}, {"is_playing", slot["is_playing"]}});
                }
                ++scene;
            }
            out["clips"] = list;
        }
        tracks.push_back(out);
    }
    json returns = json::array();
    std::size_t r = 0;
    for (const auto& t : st.song["return_tracks"]) returns.push_back(json{{"index", r++}, {"name", t["name"]}});
    json scenes = json::array();
    std::size_t s = 0;
    for (const auto& sc : st.song["scenes"]) scenes.push_back(json{{"index", s++}, {"name", sc["name"]}});
    return json{{"song", song_info(st)}, {"tempo", st.song["tempo"]}, {"tracks", tracks},
                {"return_tracks", returns}, {"scenes", scenes}};
}

json drum_pads(SessionState& st, const json& p) {
    json& track = track_of(st, p);
    json pads = json::object();
    bool has_rack = false;
    // A rack is recognised by its drum_pads member, not by its class name. Pads of several racks
    // on a track share one object keyed by note, such as "36", so a later rack overwrites an
    // earlier name on the same note.
    for (const auto& dev : track["devices"]) {
        if (dev.contains("drum_pads")) {
            has_rack = true;
            for (const auto& pad : dev["drum_pads"]) pads[std::to_string(pad["note"].get<int>())] = pad["name"];
        }
    }
    return json{{"track", p["track"]}, {"has_drum_rack", has_rack}, {"pads", pads}};
}

json& device_of(SessionState& st, const json& p) {
    json& track = track_of(st, p);
    return element(track["devices"], int_param(p, "device"), "device");
}

// The device must be a reference into the session, since callers write through the result. An
// integer is taken as an index; anything else is compared with the names, and the first match
// wins.
json& parameter_of(json& device, const json& p) {
    if (!p.contains("parameter")) invalid("missing parameter 'parameter'");
    const json& which = p["parameter"];
    json& params = device["parameters"];
    if (which.is_number_integer()) return element(params, which.get<std::int64_t>(), "parameter");
    for (auto& candidate : params) {
        if (candidate["name"] == which) return candidate;
    }
    invalid("no parameter named " + which.dump());
}

json set_parameter(SessionState& st, const json& p) {
    json& param = parameter_of(device_of(st, p), p);
    const double value = number_param(p, "value");
    if (value < param["min"].get<double>() || value > param["max"].get<double>()) invalid("value out of range");
    param["value"] = value;
    return json{{"name", param["name"]}, {"value", value}};
}

// Jumps to the end value in one step, with no values in between. The steps and duration are only
// echoed in the reply, and without start_value the current value is reported as the start.
json sweep_parameter(SessionState& st, const json& p) {
    json& param = parameter_of(device_of(st, p), p);
    const double end = number_param(p, "end_value");
    const double start = p.contains("start_value") ? number_param(p, "start_value") : param["value"].get<double>();
    // Both ends are checked against the limits before the parameter is written, so a refused sweep
    // leaves it alone.
    for (double v : {start, end}) {
        if (v < param["min"].get<double>() || v > param["max"].get<double>()) invalid("value out of range");
    }
    param["value"] = end;
    return json{{"parameter", param["name"]}, {"start_value", start}, {"final_value", end},
                {"steps", p.value("steps", 100)}, {"duration_seconds", p.value("duration_seconds", 10.0)}};
}

json set_transport(SessionState& st, bool playing) {
    st.song["is_playing"] = playing;
    return song_info(st);
}

json fire_scene(SessionState& st, const json& p) {
    const std::int64_t scene = int_param(p, "scene");
    // Called for its range check alone; the returned scene is not needed.
    element(st.song["scenes"], scene, "scene");
    for (auto& t : st.song["tracks"]) {
        for (std::size_t i = 0; i < t["clip_slots"].size(); ++i) {
            json& slot = t["clip_slots"][i];
            // Clips in other rows are stopped by the same assignment, also on tracks whose slot in
            // the fired row is empty. On the default session, scene 0 starts both clips, and
            // firing scene 1 then stops them while the song plays on.
            if (!slot.is_null()) slot["is_playing"] = static_cast<std::int64_t>(i) == scene;
        }
    }
    st.song["is_playing"] = true;
    return json{{"fired", scene}};
}

// Declared early because the table refers to run_batch, which in turn looks commands up in that
// table.
json run_batch(SessionState& st, const json& p);

// Must not call session_commands(), whose static is still being initialised while this runs.
// run_batch does call it, but only when a batch is executed, by which time the table is complete.
std::map<std::string, CommandHandler> build_commands() {
    std::map<std::string, CommandHandler> c;
    c["ping"] = [](SessionState& st, const json&) {
        return json{{"pong", true}, {"live_version", "12.1.0"}, {"tempo", st.song["tempo"]}};
    };
    // transport
    c["start_playback"] = [](SessionState& st, const json&) { return set_transport(st, true); };
    c["stop_playback"] = [](SessionState& st, const json&) { return set_transport(st, false); };
    c["get_playback_state"] = [](SessionState& st, const json&) { return song_info(st); };
    c["set_tempo"] = [](SessionState& st, const json& p) {
        const double tempo = number_param(p, "tempo");
        if (tempo < 20 || tempo > 999) invalid("tempo must be between 20 and 999");
        st.song["tempo"] = tempo;
        return json{{"tempo", tempo}};
    };
    c["get_session_snapshot"] = snapshot;
    // tracks
    c["create_midi_track"] = [](SessionState& st, const json& p) { return create_track(st, p, "midi"); };
    c["create_audio_track"] = [](SessionState& st, const json& p) { return create_track(st, p, "audio"); };
    c["set_track_name"] = [](SessionState& st, const json& p) {
        return set_track_field(st, p, "name", text_param_or(p, "name", ""));
    };
    c["delete_track"] = [](SessionState& st, const json& p) {
        json& tracks = st.song["tracks"];
        const std::int64_t index = int_param(p, "track");
        // Guards the erase below, for which an iterator outside the array would be undefined
        // behaviour. Deleting moves later tracks down by one, so indexes a client holds for them
        // change.
        element(tracks, index, "track");
        tracks.erase(tracks.begin() + index);
        return json{{"deleted", index}};
    };
    c["set_track_volume"] = [](SessionState& st, const json& p) {
        const double v = number_param(p, "volume");
        if (v < 0 || v > 1) invalid("volume must be between 0 and 1");
        return set_track_field(st, p, "volume", v);
    };
    c["set_track_pan"] = [](SessionState& st, const json& p) {
        const double v = number_param(p, "pan");
        if (v < -1 || v > 1) invalid("pan must be between -1 and 1");
        return set_track_field(st, p, "pan", v);
    };
    for (const char* flag : {"mute", "solo", "arm"}) {
        // Capturing the pointer by value is enough: it points to a string literal, which outlives
        // the table.
        c[std::string("set_track_") + flag] = [flag](SessionState& st, const json& p) {
            return set_track_field(st, p, flag, bool_param(p, flag));
        };
    }
    // scenes
    c["create_scene"] = [](SessionState& st, const json& p) {
        json& scenes = st.song["scenes"];
        const std::int64_t index = insert_index(p, scenes.size());
        scenes.insert(scenes.begin() + index, json{{"name", text_param_or(p, "name", "")}});
        // Keeps slot i paired with scene i on each track. Without it, clips behind the new scene
        // would answer to the wrong row, and the last scene would have no slot.
        for (auto& t : st.song["tracks"]) t["clip_slots"].insert(t["clip_slots"].begin() + index, json(nullptr));
        return json{{"index", index}};
    };
    c["fire_scene"] = fire_scene;
    c["set_scene_name"] = [](SessionState& st, const json& p) {
        json& scene = element(st.song["scenes"], int_param(p, "scene"), "scene");
        scene["name"] = text_param_or(p, "name", "");
        return json{{"scene", p["scene"]}, {"name", scene["name"]}};
    };
    // clips
    c["create_clip"] = create_clip;
    c["delete_clip"] = [](SessionState& st, const json& p) {
        // Called only so that an empty slot raises NO_CLIP instead of being reported as deleted.
        clip_of(st, p);
        slot_of(st, p) = nullptr;
        return json{{"deleted", true}};
    };
    c["fire_clip"] = [](SessionState& st, const json& p) {
        clip_of(st, p)["is_playing"] = true;
        st.song["is_playing"] = true;
        return json{{"fired", true}};
    };
    c["stop_clip"] = [](SessionState& st, const json& p) {
        clip_of(st, p)["is_playing"] = false;
        return json{{"stopped", true}};
    };
    c["get_clip_details"] = clip_details;
    c["set_clip_name"] = [](SessionState& st, const json& p) {
        json& clip = clip_of(st, p);
        clip["name"] = text_param_or(p, "name", "");
        return json{{"name", clip["name"]}};
    };
    c["set_clip_loop"] = [](SessionState& st, const json& p) {
        json& clip = clip_of(st, p);
        for (const char* k : {"loop_start", "loop_end"}) {
            if (p.contains(k)) clip[k] = number_param(p, k);
        }
        if (p.contains("looping")) clip["looping"] = bool_param(p, "looping");
        if (clip["loop_end"].get<double>() <= clip["loop_start"].get<double>()) invalid("loop_end must be after loop_start");
        return json{{"looping", clip["looping"]}, {"loop_start", clip["loop_start"]}, {"loop_end", clip["loop_end"]}};
    };
    c["add_notes"] = add_notes;
    c["get_notes"] = get_notes;
    c["remove_notes"] = remove_notes;
    c["get_warp_markers"] = warp_markers;
    c["set_warp_markers"] = set_warp_markers;
    // devices
    c["get_track_devices"] = [](SessionState& st, const json& p) {
        json list = json::array();
        std::size_t d = 0;
        for (const auto& dev : track_of(st, p)["devices"]) {
            list.push_back(json{{"index", d++}, {"name", dev["name"]}, {"class_name", dev["class_name"]}});
        }
        return json{{"track", p["track"]}, {"devices", list}};
    };
    c["get_device_parameters"] = [](SessionState& st, const json& p) {
        json& dev = device_of(st, p);
        json list = json::array();
        std::size_t i = 0;
        for (const auto& prm : dev["parameters"]) {
            json entry{{"index", i++}};
            entry.update(prm);
            list.push_back(entry);
        }
        return json{{"device", dev["name"]}, {"parameters", list}};
    };
    c["set_device_parameter"] = set_parameter;
    c["get_drum_pads"] = drum_pads;
    c["sweep_parameter"] = sweep_parameter;
    c["run_batch"] = run_batch;
    return c;
}

json run_batch(SessionState& st, const json& p) {
    if (!p.contains("steps") || !p["steps"].is_array()) invalid("parameter 'steps' must be a list");
    const bool atomic = p.value("atomic", false);
    const bool stop_on_error = p.value("stop_on_error", true);
    // A full copy of the song, taken before the first step, is what makes the rollback possible.
    const json before = st.song;
    json results = json::array();
    json errors = json::array();
    const auto& commands = session_commands();
    for (std::size_t i = 0; i < p["steps"].size(); ++i) {
        const json& step = p["steps"][i];
        const std::string cmd = step.value("cmd", "");
        try {
            auto it = commands.find(cmd);
            // A nested batch is refused as if the command did not exist, so a batch cannot
            // recurse.
            if (it == commands.end() || cmd == "run_batch") {
                throw FakeLiveError{"UNKNOWN_COMMAND", "unknown command '" + cmd + "'", std::nullopt};
            }
            // Results holds exactly one entry per finished step here, so "$0.index" refers to the
            // first step. References are resolved just before the call, because they depend on
            // what earlier steps returned.
            results.push_back(it->second(st, resolve_batch_refs(step.value("params", json::object()), results)));
        } catch (const FakeLiveError& e) {
            errors.push_back(json{{"step", i}, {"cmd", cmd}, {"code", e.code}, {"message", e.message}});
            // The null keeps result positions equal to step positions when the batch goes on after
            // an error. It also means steps_run counts the failed step.
            results.push_back(nullptr);
            if (stop_on_error) break;
        }
    }
    // With atomic set but stop_on_error off, the remaining steps still run after an error, and
    // their effects are undone along with the rest. The reply keeps their results even so.
    const bool rolled_back = atomic && !errors.empty();
    if (rolled_back) st.song = before;
    return json{{"label", p.value("label", "")}, {"steps_run", results.size()}, {"results", results},
                {"errors", errors}, {"rolled_back", rolled_back}};
}

json demo_track_devices_drums() {
    json pads = json::array();
    for (auto [note, name] : std::vector<std::pair<int, const char*>>{
             {36, "Kick"}, {38, "Snare"}, {42, "Closed Hat"}, {46, "Open Hat"}, {39, "Clap"}}) {
        pads.push_back(json{{"note", note}, {"name", name}});
    }
    return json::array({json{{"name", "Drum Rack"}, {"class_name", "DrumGroupDevice"},
                             {"parameters", json::array({json{{"name", "Device On"}, {"value", 1.0}, {"min", 0.0}, {"max", 1.0}}})},
                             {"drum_pads", pads}}});
}

json demo_track_devices_synth() {
    return json::array({json{{"name", "Wavetable"}, {"class_name", "InstrumentVector"},
                             {"parameters", json::array({json{{"name", "Device On"}, {"value", 1.0}, {"min", 0.0}, {"max", 1.0}},
                                                         json{{"name", "Filter 1 Freq"}, {"value", 0.5}, {"min", 0.0}, {"max", 1.0}}})}}});
}

}  // namespace

// The table is built on first use, and C++ guarantees that this happens once even with several
// threads. The reference stays valid until the program ends.
const std::map<std::string, CommandHandler>& session_commands() {
    static const std::map<std::string, CommandHandler> commands = build_commands();
    return commands;
}

json make_default_session() {
    const std::size_t scenes = 4;
    json drums = new_track("midi", "Drums", scenes);
    drums["devices"] = demo_track_devices_drums();
    json bass = new_track("midi", "Bass", scenes);
    bass["devices"] = demo_track_devices_synth();
    json bass_clip = new_clip("Bassline", 4.0, true);
    // These notes are not passed through validated_note(), so they must have the numeric members
    // that the note commands read without checking.
    bass_clip["notes"] = json::array({json{{"pitch", 36}, {"start_time", 0.0}, {"duration", 1.0}, {"velocity", 100}},
                                      json{{"pitch", 43}, {"start_time", 2.0}, {"duration", 1.0}, {"velocity", 90}}});
    bass["clip_slots"][0] = bass_clip;
    json audio = new_track("audio", "Loop", scenes);
    json loop = new_clip("Drum Loop", 8.0, false);
    loop["warp_markers"] = json::array({json{{"beat_time", 0.0}, {"sample_time", 0.0}},
                                        json{{"beat_time", 8.0}, {"sample_time", 4.0}}});
    audio["clip_slots"][0] = loop;
    json scene_list = json::array();
    // Uses the same count as the slot lists made by new_track() above; the two must stay equal.
    for (std::size_t i = 0; i < scenes; ++i) scene_list.push_back(json{{"name", ""}});
    return json{{"tempo", 120.0}, {"is_playing", false}, {"current_song_time", 0.0},
                {"signature_numerator", 4}, {"signature_denominator", 4},
                {"tracks", json::array({drums, bass, audio})},
                {"return_tracks", json::array({json{{"name", "A-Reverb"}}, json{{"name", "B-Delay"}}})},
                {"scenes", scene_list}};
}

// Charges all time since the last call at the current tempo: 0.5 s at 120 gives 1 beat. It
// therefore has to run before a command changes the tempo or the play state, or the time already
// elapsed is counted under the new setting.
void advance_clock(SessionState& st) {
    const auto now = std::chrono::steady_clock::now();
    if (st.song.value("is_playing", false)) {
        const double seconds = std::chrono::duration<double>(now - st.anchor).count();
        const double beats = seconds * st.song.value("tempo", 120.0) / 60.0;
        st.song["current_song_time"] = st.song.value("current_song_time", 0.0) + beats;
    }
    // Moved even while stopped, so that a pause is not added to the song position once playback
    // starts.
    st.anchor = now;
}

// Replaces strings of the form "$n.field" by that member of result n, keeping its JSON type. After
// a create_midi_track as step 0 on the default session, "$0.index" becomes the number 3, which
// int_param() accepts as a track.
json resolve_batch_refs(const json& params, const json& results) {
    if (params.is_string()) {
        const std::string text = params.get<std::string>();
        const auto dot = text.find('.');
        // The dot must sit behind at least one character after the dollar sign, since std::stoul
        // throws on empty text. Only the first dot splits, so the rest of the string, further dots
        // included, is the member name.
        if (text.size() > 1 && text[0] == '$' && dot != std::string::npos && dot > 1) {
            const std::string digits = text.substr(1, dot - 1);
            if (std::all_of(digits.begin(), digits.end(), ::isdigit)) {
                const std::size_t n = std::stoul(digits);
                const std::string field = text.substr(dot + 1);
                // A reference to a failed step, a step not yet run or an unknown member is not an
                // error here: the text is passed on as it is, and the command's own parameter
                // check then decides.
                if (n < results.size() && results[n].is_object() && results[n].contains(field)) return results[n][field];
            }
        }
        return params;
    }
    if (params.is_array() || params.is_object()) {
        json out = params;
        // Walks nested arrays and objects, so a reference may stand at any depth. Object keys are
        // left as they are, and the request itself stays unchanged because this works on a copy.
        for (auto& [key, value] : out.items()) value = resolve_batch_refs(value, results);
        return out;
    }
    return params;
}

}  // namespace kestrelune::testing::fake
