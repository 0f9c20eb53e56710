/*
 * Checks that make_cloexec_pipe fills in the read end first and the write end second, both marked
 * so that a program started by exec does not inherit them.
 */
#include "common/pipe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace kestrelune {
namespace {

TEST(MakeCloexecPipe, GivesAWorkingPipeWhoseEndsCloseOnExec) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(make_cloexec_pipe(fds), 0);
    for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kestrelune
