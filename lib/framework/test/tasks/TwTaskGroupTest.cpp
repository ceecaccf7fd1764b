#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwConfig.h"
#include "TwTaskGroup.h"
#include "TwTaskMetricManager.h"

namespace {

TwTimeValue inSeconds(int s) {
    return TwTimeValue::now() + TwTimeValue(s, 0);
}

// A task that records its runs, may block until released, and counts its deletions.
class GroupTask : public TwTask {
public:
    GroupTask(TwTaskManager* m, std::function<void()> fn, std::atomic<int>* deleted = nullptr, int32_t priority = 0)
        : TwTask(priority, m), m_fn(std::move(fn)), m_deleted(deleted) {}
    ~GroupTask() override {
        if (m_deleted)
            ++*m_deleted;
    }
    void execute() override { m_fn(); }

private:
    std::function<void()> m_fn;
    std::atomic<int>* m_deleted;
};

// Observes how many tasks of a group run at once and in which order.
struct Concurrency {
    std::mutex lock;
    int running = 0;
    int maxRunning = 0;
    std::vector<int> order;
    void enter(int id) {
        std::lock_guard<std::mutex> lk(lock);
        order.push_back(id);
        maxRunning = std::max(maxRunning, ++running);
    }
    void leave() {
        std::lock_guard<std::mutex> lk(lock);
        --running;
    }
};

TEST(TwTaskGroup, SerialGroupHandsOverOneTaskAtATimeInOrder) {
    TwThreadTaskManager mgr(u"serial");
    mgr.setNumThreads(4);
    TwTaskGroup group(true, true, &mgr);
    Concurrency c;
    std::atomic<int> deleted{0};
    // Scheduled while stopped, in reverse priority order: the group runs them by priority.
    for (int i = 0; i < 3; ++i)
        group.schedule(new GroupTask(&mgr, [&c, i] {
            c.enter(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            c.leave();
        }, &deleted, i));
    EXPECT_EQ(mgr.getQueueSize(), 0u);
    group.start();
    EXPECT_EQ(mgr.getQueueSize(), 1u);  // only the first task reaches the manager
    mgr.start();
    ASSERT_TRUE(test::waitFor([&] { return deleted == 3; }));
    EXPECT_EQ(c.order, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(c.maxRunning, 1);
    EXPECT_EQ(group.getPendingCount(), 0u);
    mgr.stop();
}

TEST(TwTaskGroup, ParallelGroupHoldsTasksUntilStartThenSpreadsThem) {
    TwThreadTaskManager mgr(u"parallel");
    mgr.setNumThreads(3);
    mgr.start();
    TwTaskGroup group(true, false, &mgr);
    TwCountdown allRunning(3);
    for (int i = 0; i < 3; ++i)
        group.schedule(new GroupTask(&mgr, [&] {
            allRunning.countDown();
            allRunning.wait();
        }));
    EXPECT_EQ(group.getPendingCount(), 3u);
    EXPECT_EQ(allRunning.getCount(), 3);
    group.start();
    // Each task waits until all three run at once.
    EXPECT_TRUE(allRunning.timedWait(inSeconds(10)));
    group.waitForAllTasks();
    EXPECT_EQ(group.getPendingCount(), 0u);
    mgr.stop();
}

TEST(TwTaskGroup, StopWaitsForTheRunningTaskAndDeletesOwnedTasks) {
    for (bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "owning" : "not owning");
        TwThreadTaskManager mgr(u"stop");
        mgr.setNumThreads(2);
        mgr.start();
        auto group = std::make_unique<TwTaskGroup>(owns, true, &mgr);
        std::atomic<int> deleted{0}, ran{0};
        TwCountdown started(1);
        std::atomic<bool> finished{false};
        // The first task runs until stop has begun, so the second is still pending then
        // however the threads are scheduled.
        auto* first = new GroupTask(&mgr, [&] {
            started.countDown();
            test::waitFor([&] { return !group->isStarted(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
        }, &deleted);
        auto* second = new GroupTask(&mgr, [&] { ++ran; }, &deleted);
        group->schedule(first);
        group->schedule(second);
        group->start();
        started.wait();
        group->stop();
        EXPECT_TRUE(finished);
        EXPECT_EQ(ran, 0);
        EXPECT_EQ(group->getPendingCount(), 0u);
        EXPECT_FALSE(group->isStarted());
        EXPECT_EQ(deleted, owns ? 2 : 0);
        if (!owns) {
            delete first;
            delete second;
        }
        mgr.stop();
    }
}

TEST(TwTaskGroup, CancelAllKeepsOnlyTheRunningTask) {
    TwThreadTaskManager mgr(u"cancel");
    mgr.setNumThreads(2);
    mgr.start();
    TwTaskGroup group(true, true, &mgr);
    std::atomic<int> deleted{0}, ran{0};
    TwCountdown started(1), proceed(1);
    group.start();
    group.schedule(new GroupTask(&mgr, [&] {
        started.countDown();
        proceed.wait();
        ++ran;
    }, &deleted));
    group.schedule(new GroupTask(&mgr, [&] { ++ran; }, &deleted));
    group.schedule(new GroupTask(&mgr, [&] { ++ran; }, &deleted));
    started.wait();
    group.cancelAll(false);
    EXPECT_EQ(deleted, 2);
    EXPECT_TRUE(group.isStarted());
    proceed.countDown();
    group.waitForAllTasks();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(test::waitFor([&] { return deleted == 3; }));

    // cancelAll(true) also stops the group: later tasks are only collected.
    group.cancelAll(true);
    EXPECT_FALSE(group.isStarted());
    group.schedule(new GroupTask(&mgr, [&] { ++ran; }, &deleted));
    group.waitForAllTasks();  // not started: returns at once
    EXPECT_EQ(group.getPendingCount(), 1u);
    mgr.stop();
}

void addTo(std::atomic<int>* target, int amount) {
    *target += amount;
}
void appendTo(std::string& held, std::shared_ptr<std::string> out) {
    held += "!";
    *out = held;
}

TEST(TwTaskGroup, ExecuteInlineOnPoolThreadsOtherwiseQueued) {
    TwThreadTaskManager mgr(u"execute");
    mgr.setNumThreads(2);
    mgr.start();
    TwTaskGroup group(true, false, &mgr);
    group.start();

    // On a worker of the group's manager, flag 1 runs the call before execute returns.
    std::atomic<int> value{0};
    std::atomic<int> seenInline{-1};
    group.execute([&] {
        group.execute(&addTo, &value, 5, TwTaskGroup::EXEC_INLINE_ON_POOL);
        seenInline = value.load();
    }, TwTaskGroup::EXEC_WAIT);
    EXPECT_EQ(seenInline, 5);

    // Elsewhere flag 1 only queues; flags 3 queue and wait.
    group.execute(&addTo, &value, 10, TwTaskGroup::EXEC_INLINE_ON_POOL | TwTaskGroup::EXEC_WAIT);
    EXPECT_EQ(value, 15);

    // Arguments are held by value; a reference parameter sees the held copy.
    std::string original = "a";
    auto out = std::make_shared<std::string>();
    group.execute(&appendTo, original, out, TwTaskGroup::EXEC_WAIT);
    EXPECT_EQ(*out, "a!");
    EXPECT_EQ(original, "a");
    EXPECT_TRUE(test::waitFor([&] { return out.use_count() == 1; }));  // the task released its copy
    mgr.stop();
}

TEST(TwTaskGroup, PendingCountIsLoggedEveryThousandTasks) {
    test::LogCapture capture("framework.task_manager", TW_LEVEL_DEBUG1);
    TwThreadTaskManager mgr(u"many");
    TwTaskGroup group(true, false, &mgr);
    for (int i = 0; i < 2000; ++i)
        group.schedule(new GroupTask(&mgr, [] {}));
    EXPECT_EQ(capture.count("Number of tasks pending="), 2u);
    EXPECT_TRUE(capture.contains("Number of tasks pending=2000"));
}

// The task metric manager is a registered configuration listener that reads nothing and
// hands no group a task metric, whatever the configuration says.
TEST(TwTaskMetricManager, ConfigurationLeavesItWithoutTaskMetrics) {
    TwTaskMetricManager& metrics = TwTaskMetricManager::instance();
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(&metrics));
    test::configureFrom(metrics, u"<config><task_metrics enabled='true'/><task_manager num_threads='2'/></config>");
    test::configureFrom(metrics, u"<config/>", true, true);
    TwThreadTaskManager mgr(u"measured");
    TwTaskGroup group(false, true, &mgr);
    EXPECT_EQ(metrics.addTaskGroup(&group), nullptr);
    metrics.removeTaskGroup(&group);
}

TEST(TwCountdown, WakesEveryWaiterAtZero) {
    TwCountdown latch(2);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            latch.wait();
            ++woken;
        });
    latch.countDown();
    EXPECT_FALSE(latch.timedWait(TwTimeValue::now() - TwTimeValue(1, 0)));
    EXPECT_EQ(woken, 0);
    latch.countDown();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(latch.timedWait(TwTimeValue::now()));
    latch.reset(1);
    latch.countUp();
    EXPECT_EQ(latch.getCount(), 2);
    latch.reset(0);
    latch.wait();
}

// --- Thread safety: synchronous execute and stop (also run under ThreadSanitizer) ---

TEST(TwTaskGroupThreadSafety, SynchronousCallerWakesOnEveryPath) {
    test::LogCapture capture("framework.task_manager", TW_LEVEL_CRITICAL);
    enum Path { THROWS, STOPPED, CANCELLED, GROUP_DESTROYED };
    for (Path path : {THROWS, STOPPED, CANCELLED, GROUP_DESTROYED}) {
        SCOPED_TRACE(path);
        TwThreadTaskManager mgr(u"sync");
        mgr.setNumThreads(2);
        mgr.start();
        auto group = std::make_unique<TwTaskGroup>(true, true, &mgr);
        TwCountdown blockerStarted(1), releaseBlocker(1);
        std::atomic<bool> called{false};
        if (path != GROUP_DESTROYED) {
            group->start();
            // A running task ahead of it keeps the synchronous call waiting in the group.
            group->execute([&] {
                blockerStarted.countDown();
                releaseBlocker.wait();
            });
            blockerStarted.wait();
        }
        std::thread caller([&] {
            if (path == THROWS)
                group->execute([&] {
                    called = true;
                    throw TwIoException(u"failed call");
                }, TwTaskGroup::EXEC_WAIT);
            else
                group->execute([&] { called = true; }, TwTaskGroup::EXEC_WAIT);
        });
        ASSERT_TRUE(test::waitFor([&] { return group->getPendingCount() == (path == GROUP_DESTROYED ? 1u : 2u); }));
        switch (path) {
        case THROWS:
            releaseBlocker.countDown();
            break;
        case STOPPED:
            releaseBlocker.countDown();
            group->stop();
            break;
        case CANCELLED:
            group->cancelAll(false);
            releaseBlocker.countDown();
            break;
        case GROUP_DESTROYED:
            group.reset();
            break;
        }
        caller.join();
        if (path == THROWS) {
            EXPECT_TRUE(called);
            // The caller wakes while the exception unwinds; the worker logs it right after.
            EXPECT_TRUE(test::waitFor([&] { return capture.contains("Unhandled Exception: TwIoException: failed call"); }));
        } else if (path != STOPPED) {
            EXPECT_FALSE(called);
        }
        group.reset();
        mgr.stop();
    }
}

TEST(TwTaskGroupThreadSafety, ManyThreadsExecuteSynchronouslyWhileTheGroupStopsAndStarts) {
    TwThreadTaskManager mgr(u"many-sync");
    mgr.setNumThreads(3);
    mgr.start();
    TwTaskGroup group(true, true, &mgr);
    group.start();
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        while (!done) {
            group.stop();
            group.start();
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                group.execute([&] { ++calls; }, TwTaskGroup::EXEC_WAIT);
        });
    for (auto& c : callers)
        c.join();
    done = true;
    toggler.join();
    group.start();
    group.waitForAllTasks();
    EXPECT_GT(calls.load(), 0);
    EXPECT_LE(calls.load(), 400);
    mgr.stop();
}

}  // namespace
