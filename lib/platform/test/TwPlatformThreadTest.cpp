#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "TwPlatformThread.h"

namespace {

std::string nameOf(pthread_t t) {
    char buf[32] = {};
    pthread_getname_np(t, buf, sizeof buf);
    return buf;
}

TEST(TwPlatformThread, NamesAreCutAtACharacterBoundary) {
    const struct {
        std::string given;
        std::string kept;
    } cases[] = {
        {"short", "short"},
        {std::string(13, 'a') + "\xc3\xa9", std::string(13, 'a') + "\xc3\xa9"},  // exactly 15 bytes
        {std::string(14, 'a') + "\xc3\xa9", std::string(14, 'a')},              // e-acute would be cut
        {std::string(13, 'a') + "\xe2\x82\xac", std::string(13, 'a')},          // the euro sign would be cut
        {std::string(12, 'a') + "\xe2\x82\xac" "b", std::string(12, 'a') + "\xe2\x82\xac"},
        {std::string(20, 'x'), std::string(15, 'x')},
    };
    for (auto& c : cases) {
        // The calling thread and another thread of the process take the same name.
        TwPlatform::setThreadName(TwPlatform::currentThreadId(), c.given);
        EXPECT_EQ(nameOf(pthread_self()), c.kept) << c.given;

        int64_t other = 0;
        bool named = false, done = false;
        std::mutex m;
        std::condition_variable cv;
        std::thread t([&] {
            std::unique_lock<std::mutex> l(m);
            other = TwPlatform::currentThreadId();
            cv.notify_all();
            cv.wait(l, [&] { return named; });
            EXPECT_EQ(nameOf(pthread_self()), c.kept) << c.given;
            done = true;
        });
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return other != 0; });
        }
        TwPlatform::setThreadName(other, c.given);
        {
            std::lock_guard<std::mutex> l(m);
            named = true;
        }
        cv.notify_all();
        t.join();
        EXPECT_TRUE(done);
    }
}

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
