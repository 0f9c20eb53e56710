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

// The bar of the argument beats_per_bar: absent, null or 0 mean 4 beats;
// anything else must be a number above 0 and at most MAX_BEATS_PER_BAR
// (3.5 for 7/8 included), or it would reach Live as the clip's length.
double bar_length(const json& args) {
    if (!args.contains("beats_per_bar")) return 4.0;
    const json& value = args.at("beats_per_bar");
    if (value.is_null()) return 4.0;
    if (value.is_number()) {
        const double beats = value.get<double>();
        if (beats == 0.0) return 4.0;
        if (beats > 0.0 && beats <= MAX_BEATS_PER_BAR) return beats;  // NaN fails both
    }
    throw WireError(codes::INVALID_PARAMS,
                    "beats_per_bar must be a number above 0 and at most " + format_g(MAX_BEATS_PER_BAR) +
                        ", got " + quoted_form(value),
                    "beats_per_bar counts quarter notes: 4 for 4/4, 3 for 3/4 or 6/8, 3.5 for 7/8; leave it out "
                    "for 4/4");
}

double note_end(const json& note) {
    return note.at("start_time").get<double>() + note.at("duration").get<double>();
}
double note_end(const music::NoteEvent& note) { return note.start_time + note.duration; }

template <class Notes>
double content_end(const Notes& notes) {
    double end = -INFINITY;
    for (const auto& note : notes) end = std::max(end, note_end(note));
    return end;
}

// The length a new clip gets: the client's clip_length, else whole bars
// around the content.
template <class Notes>
double target_length(const json& args, const Notes& notes, std::optional<double> content_length) {
    if (auto length = set_number(args, "clip_length")) return *length;
    const double bar = bar_length(args);
    const double end = content_length ? *content_length : content_end(notes);
    const double bars = std::max(1.0, std::ceil((end - BAR_ALLOWANCE) / bar));
    // A bar so short that the content's count of them overflows leaves the
    // content's own length.
    if (!std::isfinite(bars)) return end - BAR_ALLOWANCE;
    return std::max(bar, bars * bar);
}

// The least one note adds to an add_notes request: its four keys, their
// shortest values, the braces and the comma after it.
constexpr std::size_t MIN_NOTE_BYTES = 53;
// The music engine gives up past this many notes; that loses nothing only
// while so many notes can never fit one frame.
static_assert(music::MAX_NOTES_PER_CALL * MIN_NOTE_BYTES > MAX_FRAME_SIZE);

std::size_t encoded_size(const json& note) { return frame_payload(note).size(); }
std::size_t encoded_size(const music::NoteEvent& note) { return frame_payload(music::to_json(note)).size(); }

// What the encoder puts between two items of a list.
std::size_t item_separator_size() {
    static const std::size_t size = frame_payload(json::array({0, 0})).size() -
                                    frame_payload(json::array({0})).size() - frame_payload(0).size();
    return size;
}

// All notes travel in one add_notes request, so one that cannot be framed
// would fail only after the clip had been made. Measured as the connection
// will frame it, with the widest id it can carry, one note at a time: the
// request of a list that cannot fit is never built.
template <class Notes>
void refuse_unless_one_frame(const json& add_params, const Notes& notes) {
    json request = json::object();
    request["id"] = std::numeric_limits<std::int64_t>::max();
    request["cmd"] = "add_notes";
    request["params"] = add_params;  // its notes still an empty list
    std::size_t size = frame_payload(request).size();
    for (const auto& note : notes) size += encoded_size(note);
    if (!notes.empty()) size += (notes.size() - 1) * item_separator_size();
    if (size > MAX_FRAME_SIZE)
        throw too_many_notes(printf_format(
            "%zu notes do not fit one add_notes request: it would take %zu bytes, over the limit of %u bytes",
            notes.size(), size, MAX_FRAME_SIZE));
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

WireError too_many_notes(std::string message) {
    return WireError(codes::INVALID_PARAMS, std::move(message), "ask for fewer bars or chords, or a sparser rhythm");
}

void check_clip_length_arguments(const json& args) {
    if (!set_number(args, "clip_length")) bar_length(args);
}

namespace {

// What a write sends, worked out and checked before anything is sent.
struct WritePlan {
    json track;
    json scene;
    double target = 0.0;
    json add;  // the add_notes params, its notes still an empty list
};

template <class Notes>
WritePlan plan_write(const json& args, const Notes& notes, std::optional<double> content_length) {
    WritePlan plan{required_arg(args, "track"), required_arg(args, "scene")};
    if (notes.empty())
        throw WireError(codes::INTERNAL, "generator produced no notes", "try different style/complexity settings");
    plan.target = target_length(args, notes, content_length);
    const json replace = args.contains("replace") ? args.at("replace") : json("all");
    plan.add = {{"track", plan.track}, {"scene", plan.scene}, {"notes", json::array()}, {"replace", replace}};
    refuse_unless_one_frame(plan.add, notes);
    return plan;
}

asio::awaitable<json> carry_out(kestreluneConnection& conn, WritePlan plan, json notes, const json& meta) {
    const std::size_t count = notes.size();
    plan.add["notes"] = std::move(notes);
    json details;
    bool slot_empty = false;
    try {
        json probe = {{"track", plan.track}, {"scene", plan.scene}, {"include_notes", false}};
        details = co_await conn.call("get_clip_details", std::move(probe), DEFAULT_TIMEOUT, false);
    } catch (const WireError& e) {
        if (e.code() != codes::NO_CLIP) throw;
        slot_empty = true;
    }
    if (slot_empty) {
        json create = {{"track", plan.track}, {"scene", plan.scene}, {"length", plan.target}};
        co_await conn.call("create_clip", std::move(create), DEFAULT_TIMEOUT, true);
    }
    json reply = co_await conn.call("add_notes", std::move(plan.add), ADD_NOTES_TIMEOUT, true);

    const double clip_length = slot_empty ? plan.target : existing_length(details, plan.target);
    json report = json::object();
    report["notes_written"] = count;
    report["clip_created"] = slot_empty;
    report["clip_length"] = clip_length;
    if (!slot_empty && std::fabs(clip_length - plan.target) > 0.000001)
        report["length_note"] = printf_format(
            "clip already existed with %g beats; the generated content spans %g beats and was not resized",
            clip_length, plan.target);
    report["track"] = plan.track;
    report["scene"] = plan.scene;
    if (meta.is_object())
        for (const auto& [key, value] : meta.items()) report[key] = value;
    if (!reply.empty()) report["notes_result"] = std::move(reply);
    co_return report;
}

}  // namespace

asio::awaitable<json> write_notes_to_clip(kestreluneConnection& conn, const json& args, const json& notes,
                                          const json& meta, std::optional<double> content_length) {
    WritePlan plan = plan_write(args, notes, content_length);
    co_return co_await carry_out(conn, std::move(plan), notes, meta);
}

asio::awaitable<json> write_notes_to_clip(kestreluneConnection& conn, const json& args,
                                          const std::vector<music::NoteEvent>& notes, const json& meta,
                                          std::optional<double> content_length) {
    WritePlan plan = plan_write(args, notes, content_length);
    co_return co_await carry_out(conn, std::move(plan), music::notes_to_json(notes), meta);
}

}  // namespace kestrelune
