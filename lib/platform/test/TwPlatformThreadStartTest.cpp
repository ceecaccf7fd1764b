#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <fstream>
#include <string>

#include "TwPlatformProcessors.h"
#include "TwPlatformStackTrace.h"
#include "TwPlatformThread.h"
#include "TwPlatformThreadStart.h"

namespace {

TEST(TwPlatformThreadStart, StartsANamedJoinableThread) {
    std::atomic<int64_t> tid{0};
    std::string comm;
    TwPlatform::ThreadHandle handle = 0;
    ASSERT_EQ(TwPlatform::startThread(
                  [&] {
                      std::ifstream f("/proc/thread-self/comm");
                      std::getline(f, comm);
                      tid = TwPlatform::currentThreadId();
                  },
                  256000, 0, "pool-worker-name-too-long", handle),
              0);
    EXPECT_FALSE(TwPlatform::isCurrentThread(handle));
    EXPECT_EQ(TwPlatform::joinThread(handle), 0);
    EXPECT_EQ(comm, "pool-worker-nam");  // the kernel keeps 15 bytes
    EXPECT_NE(tid.load(), TwPlatform::currentThreadId());
}

TEST(TwPlatformThreadStart, AThreadDoesNotJoinItself) {
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    TwPlatform::ThreadHandle handle = 0;
    std::atomic<TwPlatform::ThreadHandle> shared{0};
    ASSERT_EQ(TwPlatform::startThread(
                  [&] {
                      while (shared.load() == 0) {
                      }
                      result = TwPlatform::joinThread(shared.load());
                      done = true;
                  },
                  0, 0, "self", handle),
              0);
    shared.store(handle);
    while (!done) {
    }
    EXPECT_EQ(result, EDEADLK);  // detached instead
}

TEST(TwPlatformDiagnostics, ProcessorsAndStackTrace) {
    EXPECT_GE(TwPlatform::onlineProcessorCount(), 1);
    std::string trace = TwPlatform::stackTrace();
    EXPECT_EQ(trace.rfind("#0 ", 0), 0u) << trace;
}

}  // namespace
