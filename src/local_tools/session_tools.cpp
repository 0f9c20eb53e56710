// Tools about the running session as a whole: saving the Live set through
// the operating system, and waiting for playback or job conditions.
#include <algorithm>
#include <chrono>
#include <string>

#include "common/errors.hpp"
#include "common/platform.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/workers.hpp"
#include "connection.hpp"
#include "local_tools.hpp"

namespace kestrelune {

namespace {

// ---- save_project ------------------------------------------------------------------

constexpr double SAVE_TIMEOUT = 15.0;

// The script raises an error when no process name contains "Live", which makes osascript exit with
// a failure that save_project then reports. It brings the first match to the front because a
// keystroke goes to whichever application is frontmost, and the delay gives that switch time to
// happen.
constexpr const char* SAVE_SCRIPT =
    "tell application \"System Events\"\n"
    "  set liveApps to (name of every application process whose name contains \"Live\")\n"
    "  if (count of liveApps) = 0 then error \"Ableton Live is not running\"\n"
    "  set frontmost of application process (item 1 of liveApps) to true\n"
    "  delay 0.3\n"
    "  keystroke \"s\" using command down\n"
    "end tell";

// Cuts from the first to the last character that is not blank. For "  err\n" these are at indexes
// 2 and 4, so 4 - 2 + 1 = 3 characters remain.
std::string trimmed(const std::string& text) {
    constexpr const char* space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    // Text that is empty or all blanks leaves here, so the search from the end below always finds
    // a character.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

json save_success() {
    json result = json::object();
    result["keystroke_sent"] = true;
    // Null rather than true or false: the keystroke went out, but its effect is unknown.
    result["saved"] = nullptr;
    result["note"] =
        "Cmd+S was sent to Ableton Live. Whether the set is on disk is NOT verified: an unsaved set opens a Save "
        "dialog that needs manual input, and Live's API exposes no save state. Check Live's title bar.";
    return result;
}

// Takes no arguments from the caller. The system check comes first, so osascript is never started
// elsewhere; each failure leaves as an exception, and a reply means only that the script ended
// normally.
asio::awaitable<json> save_project(json) {
    if (system_name() != "Darwin") {
        throw WireError(codes::UNSUPPORTED, "save_project is macOS-only for now", "save manually with Ctrl+S");
    }
    // The process is waited for in a blocking call handed to run_blocking, so the event loop can
    // go on serving other requests while this coroutine is suspended.
    ProcessResult run = co_await run_blocking([] {
        ProcessOptions options;
        options.timeout_seconds = SAVE_TIMEOUT;
        return run_process({"osascript", "-e", SAVE_SCRIPT}, options);
    });
    // Not a failure of the save itself: the server answers it as unexpected.
    if (run.timed_out) {
        throw OSError("osascript did not finish within " + format_g(SAVE_TIMEOUT) + " seconds and was stopped");
    }
    // Tested after the time-out, so a script that was stopped is not reported as a failed
    // keystroke.
    if (!run.ok()) {
        throw WireError(codes::LIVE_ERROR, "save keystroke failed: " + trimmed(utf8_replace_invalid(run.err)),
                        "grant your terminal/assistant Accessibility permission in System Settings \u2192 Privacy & "
                        "Security \u2192 Accessibility");
    }
    co_return save_success();
}

// ---- wait_for ------------------------------------------------------------------------

constexpr std::chrono::milliseconds POLL_INTERVAL{250};
// Applied by wait_for itself when the argument is absent. The schema below advertises the same 30
// to clients, so change both together.
constexpr double DEFAULT_WAIT = 30.0;
// A limit beyond any real wait, so the deadline stays representable.
constexpr double LONGEST_WAIT = 1.0e7;

// Builds the success reply, with the reply that satisfied the condition stored under `key`:
// "state" for playback, "job" for a job.
json met(const char* key, json reply) {
    json result = json::object();
    result["met"] = true;
    result[key] = std::move(reply);
    return result;
}

// Judges one playback snapshot. Any condition other than playing or stopped is treated as
// time_reached, so the caller must have checked the name. A null target is never reached.
bool playback_condition_met(const std::string& condition, const json& state, const json& target) {
    const bool playing = state.contains("is_playing") && is_set(state.at("is_playing"));
    if (condition == "playing") return playing;
    if (condition == "stopped") return !playing;
    if (target.is_null()) return false;
    // A snapshot without a position counts as beat 0. With a target of 32, a position of 31.9 is
    // not enough, while 32 or anything beyond it is.
    const json song_time = state.contains("current_song_time") ? state.at("current_song_time") : json(0);
    if (!song_time.is_number() || !target.is_number()) {
        throw InvalidArgumentError("cannot compare song position " + text_form(song_time) + " with " +
                                   text_form(target));
    }
    return song_time.get<double>() >= target.get<double>();
}

// Failed and cancelled count as ended just like done, so the caller must read the state in the
// reply. A missing or non-text state means the job is still going.
bool job_ended(const json& status) {
    auto it = status.find("state");
    if (it == status.end() || !it->is_string()) return false;
    const std::string& state = it->get_ref<const std::string&>();
    return state == "done" || state == "failed" || state == "cancelled";
}

// Polls until the condition holds or the deadline passes. The deadline is tested only between
// polls, so a call already under way can carry the wait past it. With a limit of 0 no poll is made
// and the answer is "not met".
asio::awaitable<json> wait_for(kestreluneConnection& conn, json args) {
    using clock = std::chrono::steady_clock;
    const std::string condition = args.at("condition").get<std::string>();
    const double limit = args.contains("timeout_seconds") ? args.at("timeout_seconds").get<double>() : DEFAULT_WAIT;
    const json target = args.contains("time") ? args.at("time") : json(nullptr);
    const std::string job_id =
        args.contains("job_id") && args.at("job_id").is_string() ? args.at("job_id").get<std::string>() : "";
    // The limit is capped before the conversion to clock ticks, since a huge number of seconds
    // would overflow the integer tick count.
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(std::min(limit, LONGEST_WAIT)));

    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (clock::now() < deadline) {
        if (condition == "playing" || condition == "stopped" || condition == "time_reached") {
            // The final false marks the call as not mutating, as it only reads state.
            json state = co_await conn.call(std::string("get_playback_state"), json::object(), DEFAULT_TIMEOUT, false);
            if (playback_condition_met(condition, state, target)) co_return met("state", std::move(state));
        } else if (condition == "job_done") {
            if (job_id.empty()) throw WireError(codes::INVALID_PARAMS, "job_done needs job_id");
            json params = json::object();
            params["job_id"] = job_id;
            json status = co_await conn.call(std::string("job_status"), std::move(params), DEFAULT_TIMEOUT, false);
            if (job_ended(status)) co_return met("job", std::move(status));
        } else {
            throw WireError(codes::INVALID_PARAMS, "unknown condition " + quote_text(condition));
        }
        // Set again on each round, after the reply has come, so the 250 ms are a gap between polls
        // and not a fixed rate.
        pause.expires_after(POLL_INTERVAL);
        co_await pause.async_wait(asio::use_awaitable);
    }
    // Running out of time is an ordinary result, not an error. It reports the limit as requested,
    // not the time actually spent.
    json result = json::object();
    result["met"] = false;
    result["timed_out_after"] = limit;
    co_return result;
}

// Only condition is required, because time and job_id each matter to a single condition; wait_for
// checks for job_id itself.
json wait_for_schema() {
    return parse_json(R"JSON({
      "type": "object",
      "properties": {
        "condition": {"type": "string", "enum": ["playing", "stopped", "time_reached", "job_done"]},
        "time": {"type": "number", "description": "Beats (for time_reached)"},
        "job_id": {"type": "string"},
        "timeout_seconds": {"type": "number", "default": 30, "maximum": 600}
      },
      "required": ["condition"]
    })JSON");
}

}  // namespace

LocalTool make_save_project_tool() {
    return LocalTool{
        "save_project",
        "Save the current Live set (sends Cmd+S to Ableton via macOS accessibility \u2014 Live's API cannot save "
        "directly).",
        parse_json(R"JSON({"type": "object", "properties": {}})JSON"),
        [](json args) { return save_project(std::move(args)); }};
}

// The handler keeps a reference to the connection, which must therefore outlive the tool. The
// arguments are moved into the wait_for coroutine, so it does not depend on this closure's
// parameters.
LocalTool make_wait_for_tool(kestreluneConnection& conn) {
    return LocalTool{
        "wait_for",
        "Wait until a condition is met: playback started/stopped, song position reached, or a background job "
        "finished. Enables 'record 8 bars then stop' style flows.",
        wait_for_schema(),
        [&conn](json args) { return wait_for(conn, std::move(args)); }};
}

}  // namespace kestrelune
