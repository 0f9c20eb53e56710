#include "main.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "spec_loader.hpp"

namespace kestrelune {

namespace {

// Reads an environment variable; set-but-empty counts as set.
std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::string trim(const std::string& s) {
    const char* blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

int parse_port(const std::string& text) {
    std::string t = trim(text);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool digits = i < t.size() && std::all_of(t.begin() + static_cast<long>(i), t.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
    errno = 0;
    long long v = digits ? std::strtoll(t.c_str(), nullptr, 10) : 0;
    if (!digits || errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw InvalidArgumentError("KESTRELUNE_PORT is not an integer: " + quote_text(text));
    return static_cast<int>(v);
}

const std::string& text_member(const json& entry, const char* key, const std::string& name) {
    auto it = entry.find(key);
    if (it == entry.end()) throw InvalidArgumentError("spec command " + quote_text(name) + " has no " + key);
    if (!it->is_string()) throw InvalidArgumentError("spec command " + quote_text(name) + ": " + key + " is not a text");
    return it->get_ref<const std::string&>();
}

// A run_batch step carries a spec command's arguments in an open object,
// which the MCP layer's conversion does not look into: its whole-number
// floats are converted by that command's own input schema, as they would be
// for a direct call of it (Live indexes lists with them).
void batch_steps_to_integers(const std::map<std::string, json>& commands, json& arguments) {
    if (!arguments.is_object()) return;
    auto steps = arguments.find("steps");
    if (steps == arguments.end() || !steps->is_array()) return;
    for (json& step : *steps) {
        if (!step.is_object()) continue;
        auto cmd = step.find("cmd");
        auto params = step.find("params");
        if (cmd == step.end() || !cmd->is_string() || params == step.end() || !params->is_object()) continue;
        auto entry = commands.find(cmd->get<std::string>());
        if (entry == commands.end()) continue;
        if (auto schema = entry->second.find("params"); schema != entry->second.end() && schema->is_object())
            mcp::whole_numbers_to_integers(*schema, *params);
    }
}

// No child and no temporary folder of ours outlives serving, also when work
// that started them still runs. Safe from any thread, more than once.
void end_what_serving_started() {
    end_all_children();
    remove_all_private_folders();
}

// Ends the process as `sig` would have before serving took it over: an
// interrupt through the command line's own ending, the others as a process
// killed by them. Nothing here touches stdio: a thread stuck in a write may
// hold a stream's lock, and whatever serving writes is flushed line by line.
[[noreturn]] void end_as_signalled(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

// SIGTERM, SIGINT and SIGHUP end serving however busy or stuck the loop is
// (a client that stops reading leaves it in a write that never returns):
// every thread blocks them, and one thread of their own waits for them, ends
// what serving started and ends the process. A signal that was ignored when
// serving began (SIGINT in a background job, SIGHUP under nohup) stays
// ignored. Must run before any other thread starts, so that each one
// inherits the blocked signals.
void take_ending_signals() {
    sigset_t taken;
    sigemptyset(&taken);
    bool any = false;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) != 0) continue;
        if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN) continue;
        sigaddset(&taken, sig);
        any = true;
    }
    if (!any) return;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &taken, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    std::thread([taken] {
        int sig = 0;
        while (::sigwait(&taken, &sig) != 0) {
        }
        end_what_serving_started();
        end_as_signalled(sig);
    }).detach();
}

}  // namespace

ServerConfig read_server_config() {
    ServerConfig cfg;
    cfg.log_level = parse_log_level(env("KESTRELUNE_LOG").value_or("INFO"));
    cfg.host = env("KESTRELUNE_HOST").value_or(DEFAULT_HOST);
    cfg.port = parse_port(env("KESTRELUNE_PORT").value_or("9878"));
    return cfg;
}

double to_seconds(const json& value, const char* what) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        std::string t = trim(value.get<std::string>());
        if (!t.empty()) {
            char* end = nullptr;
            errno = 0;
            double v = std::strtod(t.c_str(), &end);
            bool hex = t.find_first_of("xX") != std::string::npos;
            if (end == t.c_str() + t.size() && !hex) return v;
        }
        throw InvalidArgumentError(std::string(what) + " is not a number: " + quote_text(value.get<std::string>()));
    }
    throw InvalidArgumentError(std::string(what) + " must be a number, not " + text_form(value));
}

json dump_result(const json& data) {
    std::string text = data.is_string() ? data.get<std::string>() : dump_indented(data);
    return json::array({json{{"type", "text"}, {"text", std::move(text)}}});
}

ServerCore::ServerCore(asio::any_io_executor executor, json spec, const std::string& host, int port,
                       const LocalToolFactory& make_local_tools)
    : spec_(std::move(spec)) {
    conn_ = std::make_unique<kestreluneConnection>(executor, host, port);

    auto commands = spec_.is_object() ? spec_.find("commands") : spec_.end();
    if (!spec_.is_object() || commands == spec_.end() || !commands->is_array())
        throw InvalidArgumentError("the command spec has no 'commands' list");
    for (const auto& entry : *commands) {
        if (!entry.is_object()) throw InvalidArgumentError("a spec command is not an object");
        auto name = entry.find("name");
        if (name == entry.end() || name->is_object() || name->is_array() || name->is_null())
            throw InvalidArgumentError("a spec command has no name");
        // A later entry of the same name wins; names that are no text can
        // never be called (and make every listing fail).
        if (name->is_string()) wire_commands_[name->get<std::string>()] = entry;
    }

    local_tools_ = make_local_tools(*conn_);

    std::vector<std::string> clashes;
    for (const auto& tool : local_tools_)
        if (wire_commands_.count(tool.name)) clashes.push_back(quote_text(tool.name));
    if (!clashes.empty()) {
        std::string set = "{";
        for (std::size_t i = 0; i < clashes.size(); ++i) set += (i ? ", " : "") + clashes[i];
        throw std::runtime_error("tool name collision between spec and local tools: " + set + "}");
    }

    mcp_ = std::make_unique<mcp::Server>(executor, SERVER_NAME, SERVER_VERSION);
    mcp_->on_list_tools([this]() -> asio::awaitable<std::vector<mcp::ToolDefinition>> { co_return list_tools(); });
    mcp_->on_call_tool(
        [this](const std::string& name, json args, mcp::RequestContext& ctx) {
            return call_tool(name, std::move(args), ctx);
        },
        /*validate_input=*/true);
}

std::vector<mcp::ToolDefinition> ServerCore::list_tools() const {
    std::vector<mcp::ToolDefinition> tools;
    for (const auto& entry : spec_["commands"]) {
        const json& name_value = entry["name"];
        if (!name_value.is_string())
            throw InvalidArgumentError("spec command name is not a text: " + text_form(name_value));
        const std::string& name = name_value.get_ref<const std::string&>();
        std::string description = text_member(entry, "description", name);
        if (is_set(entry.value("destructive", json()))) description += DESTRUCTIVE_SUFFIX;
        if (is_set(entry.value("job", json()))) description += JOB_SUFFIX;
        json schema = json{{"type", "object"}, {"properties", json::object()}};
        if (auto p = entry.find("params"); p != entry.end()) {
            if (!p->is_object())
                throw InvalidArgumentError("spec command " + quote_text(name) + ": params is not an object");
            schema = *p;
        }
        tools.push_back({name, std::move(description), std::move(schema)});
    }
    for (const auto& tool : local_tools_) tools.push_back({tool.name, tool.description, tool.schema});
    return tools;
}

asio::awaitable<json> ServerCore::call_tool(const std::string& name, json arguments, mcp::RequestContext& ctx) {
    if (arguments.is_null() || (arguments.is_object() && arguments.empty())) arguments = json::object();
    std::exception_ptr failure;
    try {
        if (const LocalTool* tool = find_local_tool(local_tools_, name)) {
            json result = co_await tool->handler(std::move(arguments));
            co_return dump_result(result);
        }
        auto entry = wire_commands_.find(name);
        if (entry == wire_commands_.end()) throw WireError(codes::UNKNOWN_COMMAND, "no tool named " + quote_text(name));
        json data = co_await call_wire(name, entry->second, std::move(arguments), ctx);
        co_return dump_result(data);
    } catch (const WireError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (mcp::is_cancellation(failure) || state.cancelled() != asio::cancellation_type::none)
        std::rethrow_exception(failure);
    log_.exception(printf_format("tool %s failed", name.c_str()), failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::throw_with_nested(WireError(codes::INTERNAL, describe(e)));
    } catch (...) {
        std::throw_with_nested(WireError(codes::INTERNAL, "Exception: unknown failure"));
    }
}

asio::awaitable<json> ServerCore::call_wire(const std::string& name, const json& entry, json arguments,
                                            mcp::RequestContext& ctx) {
    if (name == "run_batch") batch_steps_to_integers(wire_commands_, arguments);
    double timeout = DEFAULT_WIRE_TIMEOUT;
    if (auto t = entry.find("timeout"); t != entry.end()) timeout = to_seconds(*t, "timeout");
    if (is_set(entry.value("job", json()))) {
        double overall = std::max(JOB_OVERALL_TIMEOUT, timeout);
        if (name == "sweep_parameter") {
            double duration = 10.0;
            if (arguments.is_object())
                if (auto d = arguments.find("duration_seconds"); d != arguments.end())
                    duration = to_seconds(*d, "duration_seconds");
            overall = duration + 30.0;
        }
        auto on_progress = [this, &ctx](const json& status) { return notify_progress(ctx, status); };
        co_return co_await conn_->call_job(name, std::move(arguments), timeout, overall, on_progress);
    }
    bool mutating = true;
    if (auto m = entry.find("mutating"); m != entry.end()) mutating = is_set(*m);
    co_return co_await conn_->call(name, std::move(arguments), timeout, mutating);
}

asio::awaitable<void> ServerCore::notify_progress(mcp::RequestContext& ctx, const json& status) {
    const json& token = ctx.progress_token();
    if (token.is_null()) co_return;
    try {
        double progress = 0.0;
        if (status.is_object())
            if (auto p = status.find("progress"); p != status.end()) progress = to_seconds(*p, "progress");
        json params = {{"progressToken", token}, {"progress", progress}, {"total", 1.0}};
        if (status.is_object()) {
            if (auto m = status.find("message"); m != status.end() && is_set(*m)) {
                if (!m->is_string()) throw InvalidArgumentError("progress message is not a text");
                params["message"] = *m;
            }
        }
        ctx.send_notification("notifications/progress", std::move(params));
    } catch (const std::exception& e) {
        log_.exception_at(LogLevel::DEBUG, "progress notification failed", e);
    }
}

std::unique_ptr<ServerCore> create_server(asio::any_io_executor executor, const ServerConfig& config,
                                          const LocalToolFactory& make_local_tools) {
    json spec = load_spec();
    return std::make_unique<ServerCore>(std::move(executor), std::move(spec), config.host, config.port,
                                        make_local_tools);
}

int serve_main() {
    // Logging first, before anything can be logged.
    configure_logging(parse_log_level(env("KESTRELUNE_LOG").value_or("INFO")));
    ServerConfig config = read_server_config();
    // A client that goes away must not kill us in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    take_ending_signals();

    auto ctx = std::make_unique<asio::io_context>(1);
    std::unique_ptr<ServerCore> core;
    std::exception_ptr failure;
    asio::co_spawn(
        *ctx,
        [&]() -> asio::awaitable<void> {
            core = create_server(ctx->get_executor(), config);
            // The end of input ends the server: the calls it cancels answer
            // nothing, so their children and folders need not wait for them.
            core->mcp().at_input_end(end_what_serving_started);
            co_await core->mcp().run(STDIN_FILENO, STDOUT_FILENO);
        },
        [&](std::exception_ptr e) {
            failure = e;
            ctx->stop();
        });
    ctx->run();
    end_what_serving_started();
    if (failure) std::rethrow_exception(failure);

    if (core->mcp().in_flight() != 0) {
        // Something still runs (blocking work in a worker thread that a
        // cancelled call was waiting for). Neither wait for it nor tear the
        // loop down under it: end the process here, as serving ends.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace kestrelune
