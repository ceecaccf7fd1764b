// Concurrent calls of the pool accessors from many threads, while the pools may still be in
// the making, all get the same two pools, which run what is handed to them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TwTaskGroup.h"
#include "TwVolumeServerThreadPool.h"

TEST(TwVolumeServerThreadPoolThreadSafety, ConcurrentCallersShareOnePoolEach) {
    constexpr int kCallers = 8;
    std::atomic<bool> go{false};
    std::atomic<int> ran{0};
    std::vector<TwThreadTaskManager*> servers(kCallers), searches(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i]() {
            while (!go.load())
                std::this_thread::yield();
            servers[i] = TwVolumeServerThreadPool::instance();
            searches[i] = TwVolumeServerSearchThreadPool::instance();
            TwTaskGroup group(true, false, i % 2 ? servers[i] : searches[i]);
            group.start();
            group.execute([&]() { ++ran; }, TwTaskGroup::EXEC_WAIT);
            group.stop();
        });
    go = true;
    for (std::thread& caller : callers)
        caller.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(servers[i], servers[0]);
        EXPECT_EQ(searches[i], searches[0]);
    }
    EXPECT_NE(servers[0], searches[0]);
    EXPECT_EQ(ran.load(), kCallers);
}
