#pragma once
// Pipes whose ends a started program never inherits.

namespace kestrelune {

// pipe() with both ends set to close on exec. Returns 0, or -1 with errno set
// (and nothing left open).
// Where the system has no pipe2 (macOS), the ends are marked just after they
// are made: a program that another thread starts in between inherits them
// unless that start closes the descriptors it was not given.
int make_cloexec_pipe(int fds[2]);

}  // namespace kestrelune
