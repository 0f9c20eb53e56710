// The MCP side of the server core, without Live: the real command spec and
// local tools behind the real line reader, fed the input as a client's
// lines through a pipe. Every line the server writes must be one JSON object.
//
// Nothing reaches Live or the machine: tools/call lines for spec commands
// are dropped before the server sees them (they would only wait for a
// connection), and every local tool except the pure ones keeps its name and
// schema (so arguments are still validated) but answers with a stand-in
// instead of writing files, running programs or calling Live. HOME is a
// private scratch folder. (The working folder stays: libFuzzer keeps reading
// and writing its corpus by relative paths, and no tool that runs resolves one.)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <asio.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/pipe.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "main.hpp"
#include "spec_loader.hpp"

using namespace kestrelune;
using namespace std::chrono_literals;

namespace {

// Local tools that only compute or read the program's own data.
const std::set<std::string> PURE_TOOLS = {"music_reference", "list_recipes"};
// Bound of one input's run.
constexpr auto INPUT_DEADLINE = 3s;

struct Setup {
    json spec;
    std::set<std::string> wire_names;
};

const Setup& setup() {
    static const Setup s = [] {
        const fuzz::fs::path home = fuzz::scratch_dir() / "home";
        fuzz::fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        configure_logging(LogLevel::CRITICAL);
        Setup made;
        made.spec = load_spec();
        for (const json& entry : made.spec.at("commands"))
            if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
                made.wire_names.insert(entry["name"].get<std::string>());
        return made;
    }();
    return s;
}

LocalToolTable safe_local_tools(kestreluneConnection& conn) {
    LocalToolTable tools = build_local_tools(conn);
    for (LocalTool& tool : tools) {
        if (PURE_TOOLS.count(tool.name)) continue;
        tool.handler = [name = tool.name](json) -> asio::awaitable<json> { co_return json{{"stand_in", name}}; };
    }
    return tools;
}

bool calls_wire(const json& message, const std::set<std::string>& wire_names) {
    if (!message.is_object() || message.value("method", json()) != "tools/call") return false;
    const json params = message.value("params", json());
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) return false;
    return wire_names.count(params["name"].get<std::string>()) > 0;
}

// The input without the lines that would call Live.
std::string client_lines(std::string_view input, const std::set<std::string>& wire_names) {
    std::string out;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t end = input.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last) end = input.size();
        const std::string line(input.substr(at, end - at));
        bool drop = false;
        try {
            drop = calls_wire(parse_json(utf8_replace_invalid(line)), wire_names);
        } catch (const std::exception&) {
        }
        if (!drop) {
            out += line;
            if (!last) out += '\n';
        }
        at = end + 1;
    }
    return out;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what the server writes until it closes, on a thread of its own (the
// server writes with blocking writes, as to a client's pipe); every line must
// be one JSON-RPC message.
void check_output(int fd) {
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            json message;
            try {
                message = parse_json(line);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "server wrote a line that is not JSON (%s): %s\n", e.what(), line.c_str());
                std::abort();
            }
            if (!message.is_object() || message.value("jsonrpc", json()) != "2.0") {
                std::fprintf(stderr, "server wrote a line that is not a JSON-RPC message: %s\n", line.c_str());
                std::abort();
            }
        }
    }
    if (!pending.empty()) {
        std::fprintf(stderr, "server output ends inside a line: %s\n", pending.c_str());
        std::abort();
    }
}

std::size_t unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Setup& s = setup();
    const std::string lines = client_lines(fuzz::as_text(data, size), s.wire_names);

    int in[2], out[2];
    if (make_cloexec_pipe(in) != 0 || make_cloexec_pipe(out) != 0) std::abort();
    set_nonblocking(in[1]);
    std::thread reader(check_output, out[0]);
    // Connections go nowhere: every tool that would use one is a stand-in.
    asio::io_context io;
    auto core = std::make_unique<ServerCore>(io.get_executor(), s.spec, "127.0.0.1", 9, safe_local_tools);
    bool done = false;
    asio::co_spawn(io, core->mcp().run(in[0], out[1]), [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
    });

    const auto deadline = std::chrono::steady_clock::now() + INPUT_DEADLINE;
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::size_t written = 0;
    // Feed the lines, then let every request finish before the input ends.
    while (in_time()) {
        if (written < lines.size()) {
            const ssize_t n = ::write(in[1], lines.data() + written, lines.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        io.run_for(1ms);
        if (written == lines.size() && unread(in[0]) == 0 && core->mcp().in_flight() == 0) break;
    }
    ::close(in[1]);
    while (!done && in_time()) {
        io.run_for(1ms);
    }
    if (!done) {
        // Cancelled requests still unwinding: give them the server's grace.
        for (int i = 0; i < 2000 && !done; ++i) io.run_for(1ms);
        if (!done) {
            std::fprintf(stderr, "the server did not stop after its input ended\n");
            std::abort();
        }
    }
    core.reset();
    io.restart();
    io.poll();
    ::close(in[0]);
    ::close(out[1]);
    reader.join();
    ::close(out[0]);
    return 0;
}
