#pragma once
// The one connection to the remote script inside Ableton Live.
//
// One TCP stream carries length-prefixed JSON frames both ways. Nothing
// connects at construction: every call first makes sure the stream is up
// (three attempts with growing pauses) and a lost stream is opened again on
// the next call. One reader task per stream routes each response to the call
// waiting for its id and fans push events ("hello", job events) out to the
// subscribers, so any number of calls can share the stream.
//
// Everything runs on the event loop of the executor given at construction,
// on one thread; the object is not thread-safe. Log lines go to the logger
// "kestrelune.connection".
//
// Failures reach callers as WireError (common/errors.hpp):
//   NOT_CONNECTED  cannot connect, connection lost/closed, sending failed
//   TIMEOUT        no answer in time (never retried)
//   anything else  the remote script's own error object, unchanged
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace kestrelune {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 9878;

// Default response time-out of one call, in seconds.
inline constexpr double DEFAULT_TIMEOUT = 10.0;
// Connect attempts of one connect sequence and the pause after each failed
// attempt (the last value repeats for any further attempt).
inline constexpr int CONNECT_ATTEMPTS = 3;
inline constexpr double CONNECT_BACKOFF[] = {0.3, 1.0, 2.5};
// Limit of one connect attempt, name resolution included, in seconds.
inline constexpr double CONNECT_TIMEOUT = 3.0;
// The most the reader takes from the stream in one read.
inline constexpr std::size_t READ_SIZE = 65536;

// Defaults of call_job.
inline constexpr double JOB_SUBMIT_TIMEOUT = 10.0;
inline constexpr double JOB_OVERALL_TIMEOUT = 600.0;
inline constexpr double JOB_POLL_INTERVAL = 0.5;
// Time-out of one job_status poll.
inline constexpr double JOB_STATUS_TIMEOUT = 10.0;

class kestreluneConnection {
public:
    // Receives every pushed event: its name and its data (an object; an empty
    // one when the event carried none). Runs on the reader task and must
    // return without waiting; a subscriber that throws is logged and skipped.
    using EventCallback = std::function<void(const std::string& event, const json& data)>;
    using SubscriptionId = std::uint64_t;

    // Awaited with every JobStatus that call_job obtains, the final one
    // included. An ordinary failure is logged and the job is followed on.
    using ProgressCallback = std::function<asio::awaitable<void>(const json& status)>;

    // Opens nothing and starts nothing.
    kestreluneConnection(asio::any_io_executor executor, std::string host = DEFAULT_HOST,
                         int port = DEFAULT_PORT);
    // Closes the stream (see close()).
    ~kestreluneConnection();
    kestreluneConnection(const kestreluneConnection&) = delete;
    kestreluneConnection& operator=(const kestreluneConnection&) = delete;

    const std::string& host() const;
    int port() const;

    // True while a stream is open and not closing.
    bool connected() const;

    // The data of the last "hello" event on any stream of this object, or
    // null before the first one. No loss, reconnect or close resets it.
    json hello() const;

    // Returns once the stream is up, connecting first when needed. Fails with
    // NOT_CONNECTED after CONNECT_ATTEMPTS failed attempts. Callers that come
    // while a connect sequence is under way wait for it and share its
    // outcome, the same failure included, provided that one of its attempts
    // began after they came; a caller for whom every attempt began earlier
    // goes on with a sequence of its own (shared in turn with those who come
    // meanwhile). A call after a failed sequence starts a new one.
    asio::awaitable<void> ensure_connected();

    // Sends one wire command and returns the `data` of its answer.
    // `timeout` bounds one attempt from the moment its frame is handed to the
    // stream: the write and the wait for the answer (0 or less gives up at
    // once unless the answer is already there; a frame the socket takes at
    // once is sent all the same). A caller that stops waiting before its
    // frame went out, by time-out or cancellation, takes the frame back, so
    // it is never sent. One whose frame is partly out leaves half a frame
    // behind: the stream is closed as lost at once, and the frames queued
    // behind it, of which nothing went out, go on the next stream within
    // their own time-outs. A command that is not `mutating` is sent a second
    // time, under a new id, only when its first attempt failed with
    // NOT_CONNECTED after the stream had been opened; nothing else is ever
    // sent twice. A cancelled caller gets the cancellation (its pending entry
    // is removed).
    asio::awaitable<json> call(std::string cmd, json params = json::object(),
                               double timeout = DEFAULT_TIMEOUT, bool mutating = true);

    // Submits a background-job command and follows the job (push events
    // first, job_status polls after `poll_interval` quiet seconds) until it
    // ends, at most `overall_timeout` seconds after the submit answered.
    // Returns the job's `result`, or the submit answer unchanged when it
    // names no job_id. Fails with TIMEOUT (overall limit), LIVE_ERROR
    // (cancelled, or failed without a code) or the job's own error.
    asio::awaitable<json> call_job(std::string cmd, json params = json::object(),
                                   double submit_timeout = JOB_SUBMIT_TIMEOUT,
                                   double overall_timeout = JOB_OVERALL_TIMEOUT,
                                   ProgressCallback on_progress = {},
                                   double poll_interval = JOB_POLL_INTERVAL);

    // Adds a subscriber at the end of the list; remove it again with
    // unsubscribe. Changes take effect from the next event on.
    SubscriptionId subscribe(EventCallback callback);
    void unsubscribe(SubscriptionId id);

    // Stops the reader, closes the stream and fails every waiting call with
    // NOT_CONNECTED "connection closed". Never fails, never waits, may be
    // called any number of times; the object stays usable (the next call
    // connects anew). `hello`, the id counter and the subscribers are kept.
    void close();

    // Number of calls currently waiting for an answer (diagnostics, tests).
    std::size_t pending_count() const;

    // Connect timing in place of CONNECT_TIMEOUT and CONNECT_BACKOFF, for
    // tests: short limits and pauses keep them fast, and `on_attempt` runs
    // each time an attempt is about to hand its connect to the socket (in
    // the same turn of the loop, so a test can hold the loop right after).
    struct ConnectTiming {
        double limit = CONNECT_TIMEOUT;
        std::array<double, 3> backoff{CONNECT_BACKOFF[0], CONNECT_BACKOFF[1], CONNECT_BACKOFF[2]};
        std::function<void()> on_attempt;
    };
    void set_connect_timing(ConnectTiming timing);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrelune
