// The simulated Live as a program, for end-to-end tests of the real binary
// and for trying the server by hand:
//   fake-live [--port N] [--boot-id ID] [--session FILE] [--script FILE] [--no-hello]
// Prints the port it listens on as the first line of standard output, then
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "support/fake_live.hpp"

namespace {

using kestrelune::json;

json read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return kestrelune::parse_json(text.str());
}

int usage() {
    std::cerr << "usage: fake-live [--port N] [--boot-id ID] [--session FILE] [--script FILE] [--no-hello]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kestrelune::testing::FakeLive::Options options;
    std::string script_path;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--port") {
                options.port = static_cast<std::uint16_t>(std::stoul(value()));
            } else if (arg == "--boot-id") {
                options.boot_id = value();
            } else if (arg == "--session") {
                options.session = read_json_file(value());
            } else if (arg == "--script") {
                script_path = value();
            } else if (arg == "--no-hello") {
                options.send_hello = false;
            } else {
                return usage();
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "fake-live: " << e.what() << "\n";
        return usage();
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the server's thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        kestrelune::testing::FakeLive live(options);
        if (!script_path.empty()) live.apply_script_file(read_json_file(script_path));
        std::cout << live.port() << std::endl;
        int sig = 0;
        sigwait(&stop_signals, &sig);
    } catch (const std::exception& e) {
        std::cerr << "fake-live: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
