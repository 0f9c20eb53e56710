// The shared step of every tool that puts notes into Live: make sure the
// target slot holds a clip, write all notes with one command and report.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "music/humanize.hpp"
#include "protocol.hpp"

namespace kestrelune {

namespace {

constexpr double ADD_NOTES_TIMEOUT = 20.0;
// Content that ends a hair after a bar line claims no further bar.
constexpr double BAR_ALLOWANCE = 0.000001;

const json& required_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        throw InvalidArgumentError(std::string("writing notes needs the argument '") + key + "'");
    return args.at(key);
}

// A number argument that counts only when set (absent, null and 0 do not).
std::optional<double> set_number(const json& args, const char* key) {
    if (!args.contains(key) || !is_set(args.at(key))) return std::nullopt;
    const json& value = args.at(key);
    if (!value.is_number())
        throw InvalidArgumentError(std::string(key) + " must be a number, got " + quoted_form(value));
    return value.get<double>();
}

double content_end(const json& notes) {
    double end = -INFINITY;
    for (const auto& note : notes)
        end = std::max(end, note.at("start_time").get<double>() + note.at("duration").get<double>());
    return end;
}

// The length a new clip gets: the client's clip_length, else whole bars
// around the content.
double target_length(const json& args, const json& notes, std::optional<double> content_length) {
    if (auto length = set_number(args, "clip_length")) return *length;
    const double bar = set_number(args, "beats_per_bar").value_or(4.0);
    const double end = content_length ? *content_length : content_end(notes);
    const double bars = std::max(1.0, std::ceil((end - BAR_ALLOWANCE) / bar));
    return std::max(bar, bars * bar);
}

// The least one note adds to an add_notes request: its four keys, their
// shortest values, the braces and the comma after it.
constexpr std::size_t MIN_NOTE_BYTES = 53;
// The music engine gives up past this many notes; that loses nothing only
// while so many notes can never fit one frame.
static_assert(music::MAX_NOTES_PER_CALL * MIN_NOTE_BYTES > MAX_FRAME_SIZE);

// All notes travel in one add_notes request, so one that cannot be framed
// would fail only after the clip had been made. Measured as the connection
// will frame it, with the widest id it can carry.
void refuse_unless_one_frame(json& add_params) {
    json request = json::object();
    request["id"] = std::numeric_limits<std::int64_t>::max();
    request["cmd"] = "add_notes";
    request["params"] = std::move(add_params);
    const std::size_t size = frame_payload(request).size();
    add_params = std::move(request["params"]);
    if (size > MAX_FRAME_SIZE)
        throw WireError(codes::INVALID_PARAMS,
                        printf_format("%zu notes do not fit one add_notes request: it would take %zu bytes, over "
                                      "the limit of %u bytes",
                                      add_params.at("notes").size(), size, MAX_FRAME_SIZE),
                        "ask for fewer bars or chords, or a sparser rhythm");
}

// The existing clip's length from the probe, or the target when it has none.
double existing_length(const json& details, double target) {
    if (!details.is_object() || !details.contains("length")) return target;
    const json& length = details.at("length");
    if (!length.is_number() || !is_set(length)) return target;
    return length.get<double>();
}

}  // namespace

json clip_target_properties() {
    return parse_json(R"JSON({
        "track": {"type": "integer", "description": "Target track index"},
        "scene": {"type": "integer", "description": "Target scene index"},
        "replace": {"type": "string", "enum": ["none", "range", "all"], "default": "all",
                    "description": "What to do with existing notes in the clip"},
        "clip_length": {"type": "number",
                        "description": "Clip length in beats if a clip must be created (default: generated content length)"}
    })JSON");
}

asio::awaitable<json> write_notes_to_clip(kestreluneConnection& conn, const json& args,
                                          const json& notes, const json& meta,
                                          std::optional<double> content_length) {
    const json track = required_arg(args, "track");
    const json scene = required_arg(args, "scene");
    if (notes.empty())
        throw WireError(codes::INTERNAL, "generator produced no notes", "try different style/complexity settings");
    const double target = target_length(args, notes, content_length);
    const json replace = args.contains("replace") ? args.at("replace") : json("all");
    json add = {{"track", track}, {"scene", scene}, {"notes", notes}, {"replace", replace}};
    refuse_unless_one_frame(add);

    json details;
    bool slot_empty = false;
    try {
        json probe = {{"track", track}, {"scene", scene}, {"include_notes", false}};
        details = co_await conn.call("get_clip_details", std::move(probe), DEFAULT_TIMEOUT, false);
    } catch (const WireError& e) {
        if (e.code() != codes::NO_CLIP) throw;
        slot_empty = true;
    }
    if (slot_empty) {
        json create = {{"track", track}, {"scene", scene}, {"length", target}};
        co_await conn.call("create_clip", std::move(create), DEFAULT_TIMEOUT, true);
    }
    json reply = co_await conn.call("add_notes", std::move(add), ADD_NOTES_TIMEOUT, true);

    const double clip_length = slot_empty ? target : existing_length(details, target);
    json report = json::object();
    report["notes_written"] = notes.size();
    report["clip_created"] = slot_empty;
    report["clip_length"] = clip_length;
    if (!slot_empty && std::fabs(clip_length - target) > 0.000001)
        report["length_note"] = printf_format(
            "clip already existed with %g beats; the generated content spans %g beats and was not resized",
            clip_length, target);
    report["track"] = track;
    report["scene"] = scene;
    if (meta.is_object())
        for (const auto& [key, value] : meta.items()) report[key] = value;
    if (!reply.empty()) report["notes_result"] = std::move(reply);
    co_return report;
}

}  // namespace kestrelune
