#pragma once
// The command line: serve, install-remote-script, connect, status, version.
#include <string>

#include "common/json.hpp"

namespace kestrelune {

// Parses the arguments, runs one subcommand and returns the exit status:
// 0 done, 1 failed, 2 usage error (usage and message on standard error).
int appcli_main(int argc, char** argv);

// The connection check behind "status": one "ping" over a fresh connection
// of its own on an event loop of its own, within timeout + 1 seconds, as the
// report that "status" prints ({"connected": true, "hello": ..., reply
// fields...} or {"connected": false, "error": ..., "code": ...}). Failures
// other than wire, time-out and operating-system errors pass through.
json check_connection(const std::string& host, int port, double timeout_seconds);

}  // namespace kestrelune
