#pragma once
// The command line: serve, install-remote-script, connect, status, version.

namespace kestrelune {

// Parses the arguments, runs one subcommand and returns the exit status.
int appcli_main(int argc, char** argv);

}  // namespace kestrelune
