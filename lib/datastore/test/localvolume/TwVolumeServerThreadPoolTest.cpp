// The volume server pools: their thread counts from the default task manager, their names and
// registration, that concurrent first calls build one pool, and that a server volume hands its
// saves' work to the server pool while a client volume builds none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwConfig.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwTaskGroup.h"
#include "TwVolumeServerThreadPool.h"

namespace {

// What one pool looks like once built: its name, whether it listens for configuration, and its
// live workers.
std::string describe(TwThreadTaskManager* pool) {
    return toUtf8(pool->getName()) + (TwConfigManager::instance().isRegistered(pool) ? " registered " : " alone ") +
           std::to_string(pool->getWorkerCount());
}

// Runs in a fresh process: applies the configuration to the default manager, lets several
// threads make the first calls of both accessors at once, then prints both pools. Exits
// normally, so the pools are also torn down at process exit.
[[noreturn]] void buildPoolsAfter(const TwString& config) {
    if (!config.empty())
        test::configureFrom(*TwThreadTaskManager::instance(), config);
    std::atomic<bool> go{false};
    std::vector<TwThreadTaskManager*> servers(6), searches(6);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < servers.size(); ++i)
        callers.emplace_back([&, i]() {
            while (!go.load())
                std::this_thread::yield();
            servers[i] = TwVolumeServerThreadPool::instance();
            searches[i] = TwVolumeServerSearchThreadPool::instance();
        });
    go = true;
    for (std::thread& caller : callers)
        caller.join();
    bool one = true;
    for (size_t i = 0; i < servers.size(); ++i)
        one = one && servers[i] == servers[0] && searches[i] == searches[0];
    std::fprintf(stderr, "pools: %s; %s; %s; end\n", one ? "one" : "several", describe(servers[0]).c_str(),
                 describe(searches[0]).c_str());
    std::exit(0);
}

}  // namespace

TEST(TwVolumeServerThreadPool, CountsComeFromTheDefaultManagerWhenThePoolIsBuilt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string defaults = std::to_string(TwThreadTaskManager::instance()->getNumThreads());
    struct Case {
        TwString config;
        std::string expected;
    } cases[] = {
        // No element: the server pool as many as the default manager, the search pool 20.
        {u"", "one; TwVolumeServerThreadPool registered " + defaults + "; TwVolumeServerSearchThreadPool registered 20"},
        {u"<config><task_manager num_threads='3' search_volume_threads='4' remote_volume_threads='6'/></config>",
         "one; TwVolumeServerThreadPool registered 6; TwVolumeServerSearchThreadPool registered 4"},
        // Without the pool counts both fall back: the worker count, and 20.
        {u"<config><task_manager num_threads='5'/></config>",
         "one; TwVolumeServerThreadPool registered 5; TwVolumeServerSearchThreadPool registered 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.config));
        EXPECT_EXIT(buildPoolsAfter(c.config), ::testing::ExitedWithCode(0), "pools: " + c.expected + "; end");
    }
}

// The pool outlives every volume: what a server volume hands to it runs on its workers, close
// still waits for the handed-off work, and a delayed retry leaves the pool's queue with the
// volume instead of running later against a closed one.
TEST(TwVolumeServerThreadPool, AServerVolumeHandsItsSavesWorkToThePool) {
    lvtest::VolumeFixture f;
    f.open();
    TwThreadTaskManager* pool = TwVolumeServerThreadPool::instance();
    TwTaskGroup* group = f.volume->getTaskGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->getTaskManager(), pool);
    std::atomic<bool> onPool{false};
    group->execute([&]() { onPool = pool->isPoolThread(); }, TwTaskGroup::EXEC_WAIT);
    EXPECT_TRUE(onPool.load());

    const size_t queued = pool->getQueueSize();
    std::atomic<int> attempts{0};
    f.volume->retryLater([&]() { return ++attempts > 0; }, u"a pooled attempt", 1);
    EXPECT_EQ(pool->getQueueSize(), queued + 1);
    std::atomic<bool> ran{false};
    group->execute([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ran = true;
    });
    f.volume->close();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(pool->getQueueSize(), queued);
    EXPECT_EQ(attempts.load(), 0);
}
