/*
 * Runs a TCP server on the loopback address that speaks the framed JSON protocol and answers from
 * a simulated session, with scripts to make it misbehave. One thread runs the io_context; on it,
 * coroutines accept connections, read frames, answer requests, write and advance jobs. Each
 * command is recorded, matched against its script and then answered in a coroutine of its own.
 * Sockets and peers belong to the loop thread and are reached through on_loop(), while session,
 * scripts, arrivals and jobs are guarded by `mu`. A test thread must not hold `mu` while it waits
 * in on_loop(), as the loop may need that lock to get there.
 */
#include "support/fake_live.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <asio.hpp>

#include "protocol.hpp"
#include "support/fake_live_session.hpp"

namespace kestrelune::testing {

namespace {

using asio::ip::tcp;

// One connection, shared by its reader, its writer and the requests in flight; the shared_ptr
// keeps it alive until the last of them ends. It has no lock because it is touched on the loop
// thread.
struct Peer {
    Peer(tcp::socket s, int n) : socket(std::move(s)), number(n), resume(socket.get_executor()) {}
    tcp::socket socket;
    int number;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closed = false;
    asio::steady_timer resume;  // a stopped reader waits on it

    // Sets the flag before anything else, so coroutines woken by the cancelled timer or the closed
    // socket see it and stop. Errors are ignored, which also makes a second call harmless.
    void shut() {
        closed = true;
        resume.cancel();
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

// `status` is the very object sent to clients by job_status and in progress events, so a member
// added to it shows up on the wire.
struct JobState {
    std::string cmd;
    json params;
    JobScript script;
    json status;
};

json error_object(const FakeLiveError& e) {
    json err{{"code", e.code}, {"message", e.message}};
    if (e.hint) err["hint"] = *e.hint;
    return err;
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

struct FakeLive::Impl {
    // Coroutines refer to the Impl by plain pointer: the io_context, which
    // owns their frames, is torn down first by ~Impl.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    // Keeps the loop thread alive while nothing is pending (after stop()).
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{io->get_executor()};
    std::unique_ptr<tcp::acceptor> acceptor;
    // After stop(): bound to the port but not listening, so connects are
    // refused and no other test process is handed the same port meanwhile.
    std::unique_ptr<tcp::acceptor> reserved;
    std::uint16_t port = 0;
    std::thread thread;

    // Recursive because choosers, handlers and session edits run with it held and may call back
    // into FakeLive methods that lock it again. That is also why the condition variable is the
    // _any kind: the plain one accepts only std::mutex.
    mutable std::recursive_mutex mu;
    mutable std::condition_variable_any arrived;
    Options options;
    std::string boot_id;
    int restarts = 0;
    fake::SessionState state;
    std::map<std::string, CommandScript> scripts;
    std::map<std::string, ScriptChooser> choosers;
    // This command runs as a job by default; script_job() adds others or replaces its script.
    std::map<std::string, JobScript> job_commands{{"sweep_parameter", JobScript{}}};
    std::map<std::string, std::function<json(const json&)>> handlers;
    std::vector<Arrival> arrivals;
    int accepted = 0;
    std::map<std::string, JobState> jobs;
    int next_job = 1;

    // Touched on the loop thread only.
    std::map<int, std::shared_ptr<Peer>> peers;

    // The rest refers to the io_context, so that goes last. Resetting it here in the body, not in
    // the implicit member destruction, ends the suspended coroutines while the mutex, jobs and
    // other members still exist.
    ~Impl() {
        peers.clear();
        keep_running.reset();
        acceptor.reset();
        reserved.reset();
        io.reset();
    }

    template <class F>
    auto on_loop(F f) -> decltype(f()) {
        // On the loop thread the call runs directly, since waiting there for a posted task would
        // block the thread that has to run it.
        if (io->get_executor().running_in_this_thread()) return f();
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(*io, [&task] { task(); });
        // Blocks the caller until the loop has run the task, and passes on its result or
        // exception. The loop must be running: after shutdown() nobody would pick the task up and
        // this would wait forever.
        return result.get();
    }

    void start(std::uint16_t port) {
        acceptor = std::make_unique<tcp::acceptor>(*io);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor->open(endpoint.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        if (options.small_socket_buffers) {
            // Accepted streams inherit both; the segment size also keeps the
            // sender's own buffer small.
            acceptor->set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(536));
            acceptor->set_option(tcp::socket::receive_buffer_size(4096));
        }
        acceptor->bind(endpoint);
        acceptor->listen();
        // Port 0 asks the system for a free port, so the real number is read back after binding.
        // The parameter hides the member, hence `this->`.
        this->port = acceptor->local_endpoint().port();
        asio::co_spawn(*io, accept_loop(this), asio::detached);
        // Started last, when the socket already listens: a client can connect as soon as the
        // constructor returns, and the setup above needs no locking.
        thread = std::thread([this] { io->run(); });
    }

    // Closes the sockets on their own thread first, then stops the loop and joins. stop() abandons
    // waiting timers, so a long scripted delay or an endless job doesn't hold up the end of a
    // test. A second call finds no joinable thread and returns.
    void shutdown() {
        if (!thread.joinable()) return;
        on_loop([this] {
            std::error_code ignored;
            acceptor->close(ignored);
            drop_all();
        });
        keep_running.reset();
        io->stop();
        thread.join();
    }

    // ------------------------------------------------------------ streams

    static asio::awaitable<void> accept_loop(Impl* self) {
        for (;;) {
            std::error_code ec;
            tcp::socket socket = co_await self->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // A closed acceptor is the signal to end; after another error the loop goes on
                // accepting.
                if (!self->acceptor->is_open()) co_return;
                continue;
            }
            int number;
            {
                std::lock_guard lock(self->mu);
                // Numbers start at 1 and are not reused, so an arrival's connection number still
                // identifies its stream after a reconnect.
                number = ++self->accepted;
            }
            std::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto peer = std::make_shared<Peer>(std::move(socket), number);
            self->peers[number] = peer;
            asio::co_spawn(*self->io, serve_peer(self, peer), asio::detached);
        }
    }

    json hello_data() {
        std::lock_guard lock(mu);
        json data{{"boot_id", boot_id}, {"live_version", "12.1.0"}, {"script_version", "fake"}};
        // Merged last, so the options can add members to the hello or override the defaults above.
        for (auto& [k, v] : options.hello_extra.items()) data[k] = v;
        return data;
    }

    static asio::awaitable<void> serve_peer(Impl* self, std::shared_ptr<Peer> peer) {
        if (self->options.send_hello) {
            self->send(peer, encode_frame(json{{"event", "hello"}, {"data", self->hello_data()}}));
        }
        // Lives outside the read loop because a frame may be split over several reads, and the
        // part received so far must survive until the rest comes.
        FrameDecoder decoder;
        std::vector<char> buf(65536);
        while (!peer->closed) {
            std::error_code ec;
            std::size_t n = co_await peer->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto result = decoder.feed(std::string_view(buf.data(), n));
            for (auto& frame : result.frames) {
                // A frame that is no JSON object is dropped without an answer and without being
                // recorded.
                if (!frame.is_object()) continue;
                const json id = frame.value("id", json(nullptr));
                const json cmd_value = frame.value("cmd", json(nullptr));
                const std::string cmd = cmd_value.is_string() ? cmd_value.get<std::string>() : "";
                json params = frame.value("params", json::object());
                // Recorded before a script is chosen or an answer made, so commands that are never
                // answered count as arrived too.
                self->record(cmd, params, id, peer->number);
                // Taken here and not in the request's coroutine, so scripts with a limited number
                // of uses are spent in order of arrival.
                auto script = self->take_script(cmd, params);
                const bool stop = script && script->stop_reading;
                // With a coroutine per request, a delayed answer doesn't hold up the next command,
                // and answers can leave in a different order from the requests.
                asio::co_spawn(*self->io, serve_request(self, peer, id, cmd, std::move(params), std::move(script)),
                               asio::detached);
                // Stuck: the stream stays open, and nothing more is read
                // until resume_reading().
                if (stop) {
                    // The timer never expires by itself; it ends when resume_reading() or shut()
                    // cancels it. Frames already decoded from the same read wait as well.
                    peer->resume.expires_at(asio::steady_timer::time_point::max());
                    std::error_code ignored;
                    co_await peer->resume.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                    if (peer->closed) break;
                }
            }
            if (result.error) break;
        }
        peer->shut();
        // After drop_all() the entry is already gone, and erasing by number then does nothing.
        self->peers.erase(peer->number);
    }

    void send(const std::shared_ptr<Peer>& peer, std::string bytes) {
        if (peer->closed) return;
        peer->outbox.push_back(std::move(bytes));
        // Allows a single write_loop per peer. Two overlapping async_write calls on one socket
        // could mix the bytes of their frames.
        if (!peer->writing) {
            peer->writing = true;
            asio::co_spawn(*io, write_loop(peer), asio::detached);
        }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Peer> peer) {
        std::string batch;  // everything queued so far goes out in one write
        // Frames queued while a write is pending collect in the outbox and are picked up on the
        // next round. `batch` must stay untouched until the write completes, since the socket
        // reads from it.
        while (!peer->outbox.empty() && !peer->closed) {
            batch.clear();
            for (auto& bytes : peer->outbox) batch += bytes;
            peer->outbox.clear();
            std::error_code ec;
            co_await asio::async_write(peer->socket, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) peer->shut();
        }
        peer->writing = false;
    }

    void broadcast(const std::string& bytes) {
        for (auto& [n, peer] : peers) send(peer, bytes);
    }

    void drop_all() {
        // Empties the map before closing, so open_connections() is 0 at once and not only after
        // each reader has noticed.
        auto all = std::exchange(peers, {});
        for (auto& [n, peer] : all) peer->shut();
    }

    // ------------------------------------------------------------ requests

    std::optional<CommandScript> take_script(const std::string& cmd, const json& params) {
        std::lock_guard lock(mu);
        // A chooser sees the parameters and takes precedence; its result is used as it is, without
        // counting down `times`.
        if (auto chooser = choosers.find(cmd); chooser != choosers.end()) return chooser->second(params);
        auto it = scripts.find(cmd);
        if (it == scripts.end()) return std::nullopt;
        CommandScript s = it->second;
        // A positive count is used up: with times = 2 the script serves two commands, and the
        // third gets the normal answer. Zero or a negative value keeps it until it is cleared. The
        // copy is made first because the erase destroys the stored one.
        if (it->second.times > 0 && --it->second.times == 0) scripts.erase(it);
        return s;
    }

    void record(const std::string& cmd, const json& params, const json& id, int connection) {
        {
            std::lock_guard lock(mu);
            arrivals.push_back(Arrival{cmd, params, id, connection});
        }
        arrived.notify_all();
    }

    static json response(const json& id, const json& data) { return json{{"id", id}, {"ok", true}, {"data", data}}; }
    static json failure(const json& id, const json& error) { return json{{"id", id}, {"ok", false}, {"error", error}}; }

    // A script's delay is served first; then the first outcome set decides, in the order tested
    // here, so `raw` beats `error` and `error` beats `data`. A script with nothing but a delay
    // falls through to the simulated session and gives a late but ordinary answer.
    static asio::awaitable<void> serve_request(Impl* self, std::shared_ptr<Peer> peer, json id, std::string cmd,
                                               json params, std::optional<CommandScript> script) {
        if (script && script->delay > 0) {
            asio::steady_timer timer(*self->io, seconds(script->delay));
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // The connection may have gone during the delay. The command is then not executed, so it
        // leaves no trace in the session.
        if (peer->closed) co_return;
        if (script) {
            if (script->never_answer) co_return;
            if (script->close_connection) {
                peer->shut();
                self->peers.erase(peer->number);
                co_return;
            }
            if (script->raw) {
                self->send(peer, *script->raw);
                co_return;
            }
            if (script->response) {
                json out = json{{"id", id}};
                for (auto& [k, v] : script->response->items()) {
                    // The request's own id is kept even if the scripted response names another.
                    if (k != "id") out[k] = v;
                }
                self->send(peer, encode_frame(out));
                co_return;
            }
            if (script->error) {
                self->send(peer, encode_frame(failure(id, *script->error)));
                co_return;
            }
            if (script->data) {
                self->send(peer, encode_frame(response(id, *script->data)));
                co_return;
            }
        }
        json answer;
        try {
            answer = response(id, self->execute(cmd, params));
        } catch (const FakeLiveError& e) {
            answer = failure(id, error_object(e));
        } catch (const std::exception& e) {
            // Turns an unexpected exception into an error answer, so the client isn't left waiting
            // for one.
            answer = failure(id, json{{"code", "INTERNAL"}, {"message", e.what()}});
        }
        self->send(peer, encode_frame(answer));
    }

    // Runs under the lock from start to end, so a command is atomic for test threads reading the
    // session. Handlers come first and can replace even job_status; job commands come before
    // session commands, which is why a command known to both starts a job.
    json execute(const std::string& cmd, const json& params) {
        std::lock_guard lock(mu);
        fake::advance_clock(state);
        if (auto h = handlers.find(cmd); h != handlers.end()) return h->second(params);
        if (cmd == "job_status") return job_status(params);
        if (cmd == "cancel_job") return cancel_job(params);
        if (auto j = job_commands.find(cmd); j != job_commands.end()) return submit_job(cmd, params, j->second);
        const auto& commands = fake::session_commands();
        auto it = commands.find(cmd);
        if (it == commands.end()) throw FakeLiveError{"UNKNOWN_COMMAND", "unknown command '" + cmd + "'", std::nullopt};
        return it->second(state, params);
    }

    // ------------------------------------------------------------ jobs

    JobState& job_of(const json& params) {
        // A missing id, or one that is no string, ends in the same refusal as an unknown job.
        const json id = params.is_object() ? params.value("job_id", json(nullptr)) : json(nullptr);
        auto it = id.is_string() ? jobs.find(id.get<std::string>()) : jobs.end();
        if (it == jobs.end()) throw FakeLiveError{"INVALID_PARAMS", "unknown job " + id.dump(), std::nullopt};
        return it->second;
    }

    json job_status(const json& params) { return job_of(params).status; }

    json cancel_job(const json& params) {
        JobState& job = job_of(params);
        // Jobs that have already ended return their status unchanged. For a running one this just
        // sets the state; run_job() sees it after its next wait and stops.
        if (job.status["state"] == "running") {
            job.status["state"] = "cancelled";
            job.status["message"] = "cancelled";
            if (job.script.push_events) push_job_event(job);
        }
        return job.status;
    }

    json submit_job(const std::string& cmd, const json& params, const JobScript& script) {
        // A dry run on a copy refuses bad parameters at submit time.
        const auto& commands = fake::session_commands();
        // A throw here leaves before an id is used or a job stored. Commands without a session
        // entry are accepted with whatever parameters they bring.
        if (auto it = commands.find(cmd); it != commands.end()) {
            fake::SessionState copy = state;
            it->second(copy, params);
        }
        const std::string job_id = "job-" + std::to_string(next_job++);
        JobState job{cmd, params, script,
                     json{{"job_id", job_id}, {"state", "running"}, {"progress", 0.0}, {"message", "started"}}};
        // Stored before the coroutine starts, which looks the job up by its id.
        jobs[job_id] = job;
        asio::co_spawn(*io, run_job(this, job_id), asio::detached);
        return json{{"job_id", job_id}, {"state", "running"}};
    }

    void push_job_event(const JobState& job) {
        // The frame is built now, so it shows the status at this moment even if the job moves on
        // before it is sent. Because sending is posted, the answer to a cancel_job is queued ahead
        // of its event.
        const std::string frame = encode_frame(json{{"event", "job_progress"}, {"data", job.status}});
        asio::post(*io, [this, frame] { broadcast(frame); });
    }

    static asio::awaitable<void> run_job(Impl* self, std::string job_id) {
        JobScript script;
        {
            std::lock_guard lock(self->mu);
            script = self->jobs[job_id].script;
        }
        asio::steady_timer timer(*self->io);
        // With final state "running" the loop has no end by itself: past the last step it just
        // keeps waking to see whether the job was cancelled. With no steps and another final
        // state, the job finishes without waiting.
        for (int step = 1; step <= script.steps || script.final_state == "running"; ++step) {
            timer.expires_after(seconds(script.step_interval));
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Taken after the wait and released at the end of the round. Held across co_await, it
            // would shut out test threads for the whole interval.
            std::lock_guard lock(self->mu);
            JobState& job = self->jobs[job_id];
            if (job.status["state"] != "running") co_return;
            if (step > script.steps) continue;
            // Dividing by steps + 1 leaves 1.0 for the end: three steps report 0.25, 0.5 and 0.75.
            job.status["progress"] = static_cast<double>(step) / (script.steps + 1);
            job.status["message"] = "step " + std::to_string(step) + " of " + std::to_string(script.steps);
            if (script.push_events) self->push_job_event(job);
        }
        std::lock_guard lock(self->mu);
        JobState& job = self->jobs[job_id];
        if (job.status["state"] != "running") co_return;
        self->finish_job(job);
        if (script.push_events) self->push_job_event(job);
    }

    // The command changes the session here, when the job ends, and not at submit. If the session
    // was altered meanwhile it can be refused despite the dry run, and the job then ends as
    // "failed". States other than "done" and "failed" are set without running it.
    void finish_job(JobState& job) {
        job.status["progress"] = 1.0;
        job.status["state"] = job.script.final_state;
        job.status["message"] = job.script.final_state;
        if (job.script.final_state == "failed") {
            job.status["error"] = job.script.error;
            return;
        }
        if (job.script.final_state != "done") return;
        json result = json::object();
        const auto& commands = fake::session_commands();
        if (auto it = commands.find(job.cmd); it != commands.end()) {
            try {
                result = it->second(state, job.params);
            } catch (const FakeLiveError& e) {
                job.status["state"] = "failed";
                job.status["error"] = error_object(e);
                return;
            }
        }
        // Scripted members are laid over the command's own result and win where both have a key.
        for (auto& [k, v] : job.script.result.items()) result[k] = v;
        job.status["result"] = result;
    }
};

// ---------------------------------------------------------------- public

FakeLive::FakeLive() : FakeLive(Options{}) {}

// The session is filled in before start(), since from then on the loop thread may read it.
FakeLive::FakeLive(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = options;
    impl_->boot_id = options.boot_id;
    impl_->state.song = options.session ? *options.session : default_session();
    impl_->start(options.port);
}

FakeLive::~FakeLive() { impl_->shutdown(); }

std::uint16_t FakeLive::port() const { return impl_->port; }

// A command has either a fixed script or a chooser; setting one removes the other, as a leftover
// chooser would take precedence.
void FakeLive::script(const std::string& cmd, CommandScript script) {
    std::lock_guard lock(impl_->mu);
    impl_->choosers.erase(cmd);
    impl_->scripts[cmd] = std::move(script);
}

void FakeLive::script_each(const std::string& cmd, ScriptChooser choose) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts.erase(cmd);
    impl_->choosers[cmd] = std::move(choose);
}

void FakeLive::clear_script(const std::string& cmd) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts.erase(cmd);
    impl_->choosers.erase(cmd);
}

void FakeLive::clear_scripts() {
    std::lock_guard lock(impl_->mu);
    impl_->scripts.clear();
    impl_->choosers.clear();
}

// Also turns an ordinary command into a job. Jobs already submitted keep the copy of the script
// they started with.
void FakeLive::script_job(const std::string& cmd, JobScript script) {
    std::lock_guard lock(impl_->mu);
    impl_->job_commands[cmd] = std::move(script);
}

void FakeLive::set_handler(const std::string& cmd, std::function<json(const json&)> handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handlers[cmd] = std::move(handler);
}

// Returns once the frame is queued for the connected peers, which doesn't mean that they have
// received it.
void FakeLive::push_event(const std::string& event, const json& data) {
    const std::string frame = encode_frame(json{{"event", event}, {"data", data}});
    impl_->on_loop([this, &frame] { impl_->broadcast(frame); });
}

// The bytes go out without framing, so a test can send broken or partial frames.
void FakeLive::send_raw(const std::string& bytes) {
    impl_->on_loop([this, &bytes] { impl_->broadcast(bytes); });
}

void FakeLive::drop_connections() {
    impl_->on_loop([this] { impl_->drop_all(); });
}

void FakeLive::resume_reading() {
    impl_->on_loop([this] {
        // Wakes the readers that are stopped. For the others no wait is pending, so a later
        // stop_reading still takes effect.
        for (auto& [n, peer] : impl_->peers) peer->resume.cancel();
    });
}

// Looks like a restarted Live to clients: they lose the connection, can reconnect to the same
// port, and read a new boot id in the hello. Without a given id, "abc" becomes "abc-r1", then
// "abc-r2". Session, scripts, arrivals and jobs are kept.
void FakeLive::restart(std::string new_boot_id) {
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->restarts;
        impl_->boot_id = new_boot_id.empty() ? impl_->options.boot_id + "-r" + std::to_string(impl_->restarts)
                                             : std::move(new_boot_id);
    }
    // Called after the lock is released, because it waits for the loop thread, which may itself be
    // waiting for `mu`.
    drop_connections();
}

void FakeLive::stop() {
    impl_->on_loop([this] {
        std::error_code ignored;
        impl_->acceptor->close(ignored);
        impl_->drop_all();
        // The first acceptor must be closed before the port can be bound again; a repeated stop()
        // keeps the existing reservation. The loop goes on running, so counts and arrivals can
        // still be queried.
        if (!impl_->reserved) {
            impl_->reserved = std::make_unique<tcp::acceptor>(*impl_->io);
            tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->port);
            impl_->reserved->open(endpoint.protocol(), ignored);
            impl_->reserved->set_option(tcp::acceptor::reuse_address(true), ignored);
            impl_->reserved->bind(endpoint, ignored);
        }
    });
}

int FakeLive::count(const std::string& cmd) const {
    std::lock_guard lock(impl_->mu);
    int n = 0;
    for (const auto& a : impl_->arrivals) n += a.cmd == cmd;
    return n;
}

std::vector<json> FakeLive::params_of(const std::string& cmd) const {
    std::lock_guard lock(impl_->mu);
    std::vector<json> out;
    for (const auto& a : impl_->arrivals) {
        if (a.cmd == cmd) out.push_back(a.params);
    }
    return out;
}

std::vector<Arrival> FakeLive::arrivals() const {
    std::lock_guard lock(impl_->mu);
    return impl_->arrivals;
}

int FakeLive::connections_accepted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

int FakeLive::open_connections() const {
    // The peer map is read on the loop thread because it has no lock of its own.
    return impl_->on_loop([this] { return static_cast<int>(impl_->peers.size()); });
}

// Counts what the system has received but no reader has fetched, which is how a test can see data
// pile up behind a stop_reading script.
std::size_t FakeLive::unread_bytes() const {
    return impl_->on_loop([this] {
        std::size_t n = 0;
        for (auto& [number, peer] : impl_->peers) {
            std::error_code ignored;
            n += peer->socket.available(ignored);
        }
        return n;
    });
}

void FakeLive::clear_arrivals() {
    std::lock_guard lock(impl_->mu);
    impl_->arrivals.clear();
}

// Returns false on timeout. It counts from the last clear_arrivals() and is content with more than
// n. An arrival is noted before the command is executed, so its effect on the session may come
// slightly later.
bool FakeLive::wait_for_count(const std::string& cmd, int n, double timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->arrived.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
        int seen = 0;
        for (const auto& a : impl_->arrivals) seen += a.cmd == cmd;
        return seen >= n;
    });
}

json FakeLive::session() const {
    std::lock_guard lock(impl_->mu);
    fake::advance_clock(impl_->state);
    return impl_->state.song;
}

void FakeLive::set_session(json session) {
    std::lock_guard lock(impl_->mu);
    impl_->state.song = std::move(session);
    impl_->state.anchor = std::chrono::steady_clock::now();
}

// The edit works on the live session with the lock held, so no command sees it half done; a slow
// edit holds up the answers.
void FakeLive::with_session(const std::function<void(json&)>& edit) {
    std::lock_guard lock(impl_->mu);
    fake::advance_clock(impl_->state);
    edit(impl_->state.song);
}

std::string FakeLive::boot_id() const {
    std::lock_guard lock(impl_->mu);
    return impl_->boot_id;
}

json FakeLive::default_session() { return fake::make_default_session(); }

std::vector<std::string> FakeLive::known_commands() {
    // These two are handled in execute() itself and are missing from the session's table. Commands
    // added through set_handler() or script_job() are not listed.
    std::vector<std::string> names{"job_status", "cancel_job"};
    for (const auto& [name, handler] : fake::session_commands()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Members left out keep the script neutral: no delay, no forced outcome, and a `times` of -1,
// which means no limit.
CommandScript command_script_from(const json& j) {
    CommandScript s;
    s.delay = j.value("delay", 0.0);
    s.never_answer = j.value("never_answer", false);
    s.close_connection = j.value("close_connection", false);
    s.stop_reading = j.value("stop_reading", false);
    if (j.contains("error")) s.error = j["error"];
    if (j.contains("data")) s.data = j["data"];
    if (j.contains("response")) s.response = j["response"];
    if (j.contains("raw")) s.raw = j["raw"].get<std::string>();
    s.times = j.value("times", -1);
    return s;
}

// Absent members fall back to the defaults of JobScript itself, so those are kept in one place.
JobScript job_script_from(const json& j) {
    JobScript s;
    s.steps = j.value("steps", s.steps);
    s.step_interval = j.value("step_interval", s.step_interval);
    s.push_events = j.value("push_events", s.push_events);
    s.final_state = j.value("final_state", s.final_state);
    if (j.contains("result")) s.result = j["result"];
    if (j.contains("error")) s.error = j["error"];
    return s;
}

}  // namespace

// Commands and jobs not named in the file keep the scripts they had, and without a "session"
// member the current session stays.
void FakeLive::apply_script_file(const json& spec) {
    if (spec.contains("session")) set_session(spec["session"]);
    // Named copies: items() of a temporary would outlive it.
    const json commands = spec.value("commands", json::object());
    const json jobs = spec.value("jobs", json::object());
    for (auto& [cmd, s] : commands.items()) script(cmd, command_script_from(s));
    for (auto& [cmd, s] : jobs.items()) script_job(cmd, job_script_from(s));
}

// Binds to port 0 to learn a free number and gives it up on return. Nothing reserves it
// afterwards, so use it soon.
std::uint16_t unused_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace kestrelune::testing
