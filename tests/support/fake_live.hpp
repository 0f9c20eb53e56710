#pragma once
// The simulated Live: a stand-in for Ableton Live with its remote script,
// speaking the real wire framing on a loopback TCP port. The one fake peer of
// the test suite; grow it rather than writing another.
//
// In-process (GoogleTest):
//
//   kestrelune::testing::FakeLive live;                  // listens on 127.0.0.1:<free port>
//   asio::io_context io;
//   kestrelune::kestreluneConnection conn(io.get_executor(), "127.0.0.1", live.port());
//   live.script("get_notes", {.delay = 0.2});            // answer late
//   live.script("ping", {.error = json{{"code", "BUSY"}, {"message", "busy"}}, .times = 1});
//   live.script("add_notes", {.never_answer = true});
//   live.script("fire_clip", {.close_connection = true});  // drop the stream mid-call
//   live.script("ping", {.stop_reading = true, .times = 1}); // answer, then read nothing more on that stream
//   live.resume_reading();                              // ... until now
//   live.script_each("get_notes", [](const json& p) -> std::optional<CommandScript> {
//       if (p["track"] == 3) return CommandScript{.never_answer = true};
//       return std::nullopt;                              // the session's own answer
//   });
//   ... run the connection on io ...
//   EXPECT_EQ(live.count("ping"), 2);                    // how often it arrived
//   EXPECT_EQ(live.params_of("add_notes")[0]["replace"], "all");
//   live.restart("boot-2");                              // drop streams, greet with a new boot_id
//   live.with_session([](json& s) { s["tracks"][0]["name"] = "Kick"; });
//
// The fake runs on its own thread; every method may be called from any
// thread. On every accepted stream it first pushes {"event": "hello",
// "data": {"boot_id": ...}} (see Options). Requests are served concurrently:
// a delayed answer does not hold up the others, so answers can come back
// out of order.
//
// As a program (tests/support/fake_live_main.cpp, path in KESTRELUNE_FAKE_LIVE):
//   fake-live [--port N] [--boot-id ID] [--session FILE] [--script FILE] [--no-hello]
// prints the port it listens on as the first line of standard output and
// serves until SIGINT/SIGTERM. A script file is a JSON object
//   {"commands": {"<cmd>": {<CommandScript fields>}, ...},
//    "jobs": {"<cmd>": {<JobScript fields>}, ...}, "session": {...}}
//
// The session (see default_session()) holds song tempo/transport, midi and
// audio tracks with devices, drum pads and clip slots, return tracks, scenes
// and background jobs; known_commands() lists every command answered.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kestrelune::testing {

// How one command is answered, instead of the session's own answer.
struct CommandScript {
    double delay = 0.0;                  // seconds before anything below happens
    bool never_answer = false;           // swallow the request
    bool close_connection = false;       // close the stream instead of answering
    // After this request, read nothing more from its stream (a peer that is
    // stuck but keeps the stream open) until resume_reading(): later frames,
    // also those that came in the same read, wait, and the sender's writes
    // pile up until the socket buffers are full. The request itself is
    // served as the other fields say.
    bool stop_reading = false;
    std::optional<json> error = std::nullopt;         // answer {"ok": false, "error": <this>}
    std::optional<json> data = std::nullopt;          // answer {"ok": true, "data": <this>}
    std::optional<json> response = std::nullopt;      // send this frame (its "id" member set to the request's)
    std::optional<std::string> raw = std::nullopt;    // send these bytes as they are (bad frames)
    int times = -1;                      // arrivals it applies to; -1 for all
};

// How a background-job command behaves.
struct JobScript {
    int steps = 3;                       // progress steps before the end
    double step_interval = 0.02;         // seconds between steps
    bool push_events = true;             // push "job_progress" events (else only job_status tells)
    std::string final_state = "done";    // "done", "failed", "cancelled" or "running" (never ends)
    json result = json::object();        // result of a done job (merged over the command's own)
    json error = json::object();         // error object of a failed job
};

struct Arrival {
    std::string cmd;
    json params;
    json id;
    int connection = 0;                  // 1 for the first accepted stream, ...
};

// Raises an error answer from a command handler.
struct FakeLiveError {
    std::string code;
    std::string message;
    std::optional<std::string> hint;
};

class FakeLive {
public:
    struct Options {
        std::uint16_t port = 0;          // 0: any free port
        std::string boot_id = "boot-1";
        bool send_hello = true;
        json hello_extra = json::object();  // further members of the greeting
        std::optional<json> session;     // default_session() when absent
        // Streams that carry little: small segments and a small receive
        // buffer, so that a stream Live stops reading fills the sender's
        // socket after some 50 kB instead of megabytes.
        bool small_socket_buffers = false;
    };

    FakeLive();
    explicit FakeLive(Options options);
    ~FakeLive();
    FakeLive(const FakeLive&) = delete;
    FakeLive& operator=(const FakeLive&) = delete;

    std::uint16_t port() const;

    // Scripting. A script replaces the previous one of the same command.
    void script(const std::string& cmd, CommandScript script);
    // Chooses the script of every arrival of `cmd` from its parameters
    // (nothing: the session's own answer), in place of a fixed script of
    // `cmd`. Called on the fake's thread under its lock, one arrival at a
    // time, so it may keep state of its own; it must call no FakeLive method.
    using ScriptChooser = std::function<std::optional<CommandScript>(const json& params)>;
    void script_each(const std::string& cmd, ScriptChooser choose);
    void clear_script(const std::string& cmd);
    void clear_scripts();
    // Makes `cmd` a job command with this behaviour ("sweep_parameter" is one
    // by default).
    void script_job(const std::string& cmd, JobScript script);
    // Replaces the session's answer of `cmd` (throw FakeLiveError to fail).
    void set_handler(const std::string& cmd, std::function<json(const json& params)> handler);

    // Actions on the open streams.
    void push_event(const std::string& event, const json& data);
    void send_raw(const std::string& bytes);
    void drop_connections();
    // Streams stopped by a `stop_reading` script read again, beginning with
    // the frames that came behind the stopping request.
    void resume_reading();
    // Drops every stream and greets later ones with a new boot_id (a fresh
    // one when empty).
    void restart(std::string new_boot_id = "");
    // Stops accepting and drops every stream; port() stays reserved until
    // destruction.
    void stop();

    // What arrived.
    int count(const std::string& cmd) const;
    std::vector<json> params_of(const std::string& cmd) const;
    std::vector<Arrival> arrivals() const;
    int connections_accepted() const;
    int open_connections() const;
    // Bytes that have come in on the open streams and that Live has not
    // read yet (on a stopped stream: what the sender managed to write).
    std::size_t unread_bytes() const;
    void clear_arrivals();
    // Blocks until `cmd` has arrived `n` times or `timeout` seconds passed.
    bool wait_for_count(const std::string& cmd, int n, double timeout = 10.0) const;

    // The in-memory session.
    json session() const;
    void set_session(json session);
    // Edits the session under the fake's lock: call no other FakeLive method
    // from inside `edit`.
    void with_session(const std::function<void(json&)>& edit);
    std::string boot_id() const;

    static json default_session();
    static std::vector<std::string> known_commands();

    // Reads a script file's object (see the top of this file).
    void apply_script_file(const json& spec);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_port();

}  // namespace kestrelune::testing
