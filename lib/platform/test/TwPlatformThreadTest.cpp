#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "TwPlatformThread.h"

namespace {

TEST(TwPlatformThread, ThreadIdsAreTheKernelsAndFollowFork) {
    const int64_t mine = TwPlatform::currentThreadId();
    EXPECT_EQ(mine, TwPlatform::currentThreadId());
    int64_t other = 0;
    std::thread([&] { other = TwPlatform::currentThreadId(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_GT(other, 0);

    // The only thread of a forked child is its main thread, whose id is the child's pid.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(TwPlatform::currentThreadId() == ::getpid() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
