/*
 * Makes a close-on-exec pipe, in one call on Linux and by marking each end with fcntl elsewhere.
 */
#include "common/pipe.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kestrelune {

int make_cloexec_pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            // close() may overwrite errno, so the fcntl error is kept for the caller.
            const int saved = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = saved;
            return -1;
        }
    }
    return 0;
#endif
}

}  // namespace kestrelune
