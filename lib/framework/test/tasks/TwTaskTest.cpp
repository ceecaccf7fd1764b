#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwConfig.h"
#include "TwCountdown.h"
#include "TwPlatformProcessors.h"
#include "TwTask.h"

namespace {

// Records the order in which tasks run.
struct RunLog {
    std::mutex lock;
    std::vector<std::string> names;
    void add(const std::string& n) {
        std::lock_guard<std::mutex> lk(lock);
        names.push_back(n);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lk(lock);
        return names;
    }
};

class FnTask : public TwTask {
public:
    FnTask(TwTaskManager* m, std::function<void()> fn, int32_t priority = 0, TwTimeValue delay = TwTimeValue::zero())
        : TwTask(priority, m, delay), m_fn(std::move(fn)) {}
    ~FnTask() override { complete(); }
    void execute() override { m_fn(); }
    void release() override { ++releases; }
    std::atomic<int> releases{0};

private:
    std::function<void()> m_fn;
};

TEST(TwThreadTaskManager, RunsByDueTimeThenPriorityThenArrival) {
    TwThreadTaskManager mgr(u"order");
    mgr.setNumThreads(1);
    RunLog log;
    TwCountdown done(6);
    auto make = [&](const char* name, int32_t prio) {
        return std::make_unique<FnTask>(&mgr, [&log, &done, name] { log.add(name); done.countDown(); }, prio);
    };
    TwTimeValue now = TwTimeValue::now();
    auto lateLow = make("past-5s", 2);
    lateLow->setDueTime(now - TwTimeValue(5, 0));
    auto earlyLow = make("past-10s", -2);
    earlyLow->setDueTime(now - TwTimeValue(10, 0));
    auto zeroLow = make("zero-low", -2);
    auto zeroHighA = make("zero-high-a", 1);
    auto zeroHighB = make("zero-high-b", 1);
    auto pastTie = make("past-10s-prio", 0);
    pastTie->setDueTime(now - TwTimeValue(10, 0));
    for (auto* t : {lateLow.get(), earlyLow.get(), zeroLow.get(), zeroHighA.get(), zeroHighB.get(), pastTie.get()})
        t->schedule();
    mgr.start();
    done.wait();
    mgr.stop();
    // The zero time precedes every real time whatever the priorities; equal due times go by
    // priority, then by arrival.
    EXPECT_EQ(log.get(), (std::vector<std::string>{"zero-high-a", "zero-high-b", "zero-low", "past-10s-prio", "past-10s",
                                                   "past-5s"}));
}

TEST(TwThreadTaskManager, WorkerCountsAndParallelRuns) {
    int procs = TwPlatform::onlineProcessorCount();
    TwThreadTaskManager named(u"named");
    EXPECT_EQ(named.getThreadCount(), std::max(procs + 1, 3));
    EXPECT_EQ(named.getNumThreads(), named.getThreadCount());
    EXPECT_EQ(named.getSearchThreads(), 20);

    // Three workers run three tasks at once: each waits until all three have started.
    named.setNumThreads(3);
    named.start();
    EXPECT_EQ(named.getWorkerCount(), 3u);
    TwCountdown allRunning(3);
    std::vector<std::unique_ptr<FnTask>> tasks;
    for (int i = 0; i < 3; ++i)
        tasks.push_back(std::make_unique<FnTask>(&named, [&] {
            allRunning.countDown();
            allRunning.wait();
        }));
    for (auto& t : tasks)
        t->schedule();
    EXPECT_TRUE(allRunning.timedWait(TwTimeValue::now() + TwTimeValue(10, 0)));
    named.stop();
    EXPECT_EQ(named.getWorkerCount(), 0u);
}

// Tasks due at once wait in one list per priority, delayed ones in a tree: withdrawing tasks
// from the middle, the front and the end of a list keeps the order of the rest, and delayed
// tasks whose time has come still run after every task due at once.
TEST(TwThreadTaskManager, WithdrawnTasksLeaveTheRestInOrder) {
    TwThreadTaskManager mgr(u"order");
    mgr.setNumThreads(1);
    RunLog log;
    std::vector<std::unique_ptr<FnTask>> tasks;
    const int priorities[] = {0, 1, 0, -1, 1, 0, 2, 0};
    for (int i = 0; i < 8; ++i)
        tasks.push_back(std::make_unique<FnTask>(&mgr, [&log, i] { log.add("t" + std::to_string(i)); }, priorities[i]));
    FnTask late(&mgr, [&log] { log.add("late"); }, 5, TwTimeValue(0, 1));
    late.schedule();
    for (auto& t : tasks)
        t->schedule();
    EXPECT_EQ(mgr.getQueueSize(), 9u);
    tasks[0]->complete();  // the front of priority 0
    tasks[2]->complete();  // the middle of priority 0
    tasks[7]->complete();  // the end of priority 0
    tasks[6]->complete();  // the only one of priority 2
    EXPECT_EQ(mgr.getQueueSize(), 5u);
    tasks[2]->schedule();  // queued again: last of its priority
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mgr.start();
    ASSERT_TRUE(test::waitFor([&] { return log.get().size() == 6; }));
    mgr.stop();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"t1", "t4", "t5", "t2", "t3", "late"}));
}

TEST(TwThreadTaskManager, ThrowingTaskIsLoggedAndWorkerSurvives) {
    test::LogCapture capture("framework.task_manager", TW_LEVEL_CRITICAL);
    TwThreadTaskManager mgr(u"throwing");
    mgr.setNumThreads(1);
    mgr.start();
    struct Case {
        std::function<void()> fn;
        std::string line;
    } cases[] = {
        {[] { throw TwIoException(u"disk gone"); }, "Unhandled Exception: TwIoException: disk gone"},
        {[] { throw std::runtime_error("bad state"); }, "Unhandled Exception (STL) bad state"},
        {[] { throw 42; }, "Unhandled Exception (not an TwException)"},
    };
    for (auto& c : cases) {
        TwCountdown ran(1);
        FnTask thrower(&mgr, c.fn);
        FnTask after(&mgr, [&] { ran.countDown(); });
        thrower.schedule();
        after.schedule();
        ASSERT_TRUE(ran.timedWait(TwTimeValue::now() + TwTimeValue(10, 0))) << c.line;
        EXPECT_TRUE(capture.contains(c.line)) << c.line;
        EXPECT_TRUE(test::waitFor([&] { return thrower.releases == 1; }));
    }
    mgr.stop();
}

TEST(TwThreadTaskManager, StopRunsWhatIsDueAndKeepsTheRest) {
    TwThreadTaskManager mgr(u"stopping");
    mgr.setNumThreads(2);
    std::atomic<int> dueRan{0}, laterRan{0};
    FnTask due(&mgr, [&] { ++dueRan; });
    FnTask later(&mgr, [&] { ++laterRan; }, 5, TwTimeValue(3600, 0));
    due.schedule();
    later.schedule();
    later.schedule();  // already queued: stays queued once
    EXPECT_EQ(mgr.getQueueSize(), 2u);
    mgr.start();
    mgr.stop();
    EXPECT_EQ(dueRan, 1);
    EXPECT_EQ(laterRan, 0);
    EXPECT_EQ(later.getRunState(), TwTask::QUEUED);
    EXPECT_EQ(mgr.getQueueSize(), 1u);
    // A restarted manager keeps waiting for the due time; withdrawing the task ends it unrun.
    mgr.start();
    later.complete();
    EXPECT_EQ(later.getRunState(), TwTask::IDLE);
    EXPECT_EQ(later.releases, 1);
    mgr.stop();
    EXPECT_EQ(laterRan, 0);
    EXPECT_EQ(mgr.getQueueSize(), 0u);
}

TEST(TwThreadTaskManager, IsPoolThreadOnlyOnItsOwnWorkers) {
    TwThreadTaskManager a(u"a"), b(u"b");
    a.setNumThreads(1);
    b.setNumThreads(1);
    a.start();
    b.start();
    std::atomic<int> onA{-1}, onB{-1};
    TwCountdown done(1);
    FnTask probe(&b, [&] {
        onA = a.isPoolThread();
        onB = b.isPoolThread();
        done.countDown();
    });
    probe.schedule();
    done.wait();
    EXPECT_FALSE(a.isPoolThread());
    EXPECT_EQ(onA, 0);
    EXPECT_EQ(onB, 1);
    a.stop();
    b.stop();
}

// The default instance is process-wide: one test walks its whole configuration story.
TEST(TwThreadTaskManager, DefaultInstanceIsConfiguredOnce) {
    TwThreadTaskManager* mgr = TwThreadTaskManager::instance();
    ASSERT_EQ(mgr, TwThreadTaskManager::instance());
    EXPECT_EQ(mgr->getName(), u"TwThreadTaskManager");
    EXPECT_EQ(mgr->getThreadCount(), TwPlatform::onlineProcessorCount() + 1);
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(mgr));

    // No element: valid, and nothing applies, so a later configuration still may.
    test::configureFrom(*mgr, u"<config/>");
    EXPECT_FALSE(mgr->isConfigured());

    // The rule refuses a count that is not above 0 before configure runs.
    try {
        test::configureFrom(*mgr, u"<config><task_manager num_threads='0'/></config>");
        ADD_FAILURE() << "no validation failure";
    } catch (const TwInvalidConfigException& e) {
        EXPECT_EQ(e.getMessage(), u"Elem , attribute num_threads with value '[value int 0]' must be greater than "
                                  u"'[value int 0]' (for context 'TwThreadTaskManager')");
    }
    EXPECT_FALSE(mgr->isConfigured());

    // Without validation configure itself insists on num_threads and changes nothing.
    EXPECT_THROW(test::configureFrom(*mgr, u"<config><task_manager remote_volume_threads='7'/></config>", false),
                 TwConfigElementException);
    EXPECT_FALSE(mgr->isConfigured());
    EXPECT_EQ(mgr->getNumThreads(), mgr->getThreadCount());

    test::configureFrom(*mgr, u"<config><task_manager num_threads='4' search_volume_threads='6'/></config>");
    EXPECT_TRUE(mgr->isConfigured());
    EXPECT_EQ(mgr->getThreadCount(), 4);
    EXPECT_EQ(mgr->getNumThreads(), 4);
    EXPECT_EQ(mgr->getSearchThreads(), 6);

    const TwString again = u"<config><task_manager num_threads='9' remote_volume_threads='2'/></config>";
    test::configureFrom(*mgr, again);
    test::configureFrom(*mgr, again, true, true);  // a reconfiguration changes nothing either
    EXPECT_EQ(mgr->getThreadCount(), 4);
    EXPECT_EQ(mgr->getNumThreads(), 4);

    // A named manager never reads the element, registered or not.
    TwThreadTaskManager named(u"named", true);
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(&named));
    int32_t before = named.getThreadCount();
    test::configureFrom(named, again);
    EXPECT_EQ(named.getThreadCount(), before);
    EXPECT_EQ(named.getNumThreads(), before);
    TwThreadTaskManager quiet(u"quiet");
    EXPECT_FALSE(TwConfigManager::instance().isRegistered(&quiet));
}

class Lifecycle : public TwLifecycleManager {};

TEST(TwThreadTaskManager, TheLifecycleStartsAndStopsTheWorkers) {
    TwThreadTaskManager mgr(u"driven");
    mgr.setNumThreads(2);
    Lifecycle lifecycle;
    lifecycle.registerListener(&mgr);
    ASSERT_EQ(lifecycle.initialize(), TwLifecycleManager::RESULT_OK);
    ASSERT_EQ(lifecycle.start(), TwLifecycleManager::RESULT_OK);
    EXPECT_EQ(mgr.getWorkerCount(), 2u);
    TwCountdown ran(1);
    FnTask task(&mgr, [&] { ran.countDown(); });
    task.schedule();
    EXPECT_TRUE(ran.timedWait(TwTimeValue::now() + TwTimeValue(10, 0)));
    ASSERT_EQ(lifecycle.stop(), TwLifecycleManager::RESULT_OK);
    EXPECT_EQ(mgr.getWorkerCount(), 0u);
    EXPECT_EQ(lifecycle.cleanup(), TwLifecycleManager::RESULT_OK);
}

// --- Thread safety: complete, stop and withdrawal races (also run under ThreadSanitizer) ---

TEST(TwTaskThreadSafety, CompleteReturnsOnlyAfterTheRunningTaskFinished) {
    TwThreadTaskManager mgr(u"complete");
    mgr.setNumThreads(2);
    mgr.start();
    TwCountdown started(1), proceed(1);
    std::atomic<bool> finished{false};
    FnTask task(&mgr, [&] {
        started.countDown();
        proceed.wait();
        finished = true;
    });
    task.schedule();
    started.wait();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        proceed.countDown();
    });
    task.complete();
    EXPECT_TRUE(finished);
    EXPECT_EQ(task.releases, 1);  // released by complete, not by the worker
    releaser.join();

    // The waiter was cleared: the task runs again and its worker releases it.
    proceed.reset(0);
    started.reset(1);
    task.schedule();
    started.wait();
    EXPECT_TRUE(test::waitFor([&] { return task.releases == 2; }));
    mgr.stop();
}

TEST(TwTaskThreadSafety, CompleteFromInsideExecuteDoesNotWaitForItself) {
    TwThreadTaskManager mgr(u"self");
    mgr.setNumThreads(1);
    mgr.start();
    TwCountdown done(1);
    FnTask* self = nullptr;
    FnTask task(&mgr, [&] {
        self->complete();
        done.countDown();
    });
    self = &task;
    task.schedule();
    ASSERT_TRUE(done.timedWait(TwTimeValue::now() + TwTimeValue(10, 0)));
    // The worker finishes the task once execute returned: one release, idle again.
    EXPECT_TRUE(test::waitFor([&] { return task.releases == 1 && task.getRunState() == TwTask::IDLE; }));
    mgr.stop();
    EXPECT_EQ(task.releases, 1);
}

TEST(TwTaskThreadSafety, ConcurrentScheduleCompleteAndStop) {
    TwThreadTaskManager mgr(u"stress");
    mgr.setNumThreads(3);
    mgr.start();
    std::atomic<int> runs{0};
    const int kTasks = 64;
    std::vector<std::unique_ptr<FnTask>> tasks;
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(std::make_unique<FnTask>(&mgr, [&] { ++runs; }, i % 3 - 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (int i = t; i < kTasks; i += 4) {
                    tasks[i]->schedule();
                    if ((i + round) % 3 == 0)
                        tasks[i]->complete();
                }
            }
        });
    }
    // Meanwhile the pool is stopped and started again and again.
    std::atomic<bool> stopToggling{false};
    std::thread toggler([&] {
        while (!stopToggling) {
            mgr.stop();
            mgr.start();
        }
    });
    for (auto& th : threads)
        th.join();
    stopToggling = true;
    toggler.join();
    mgr.stop();
    // Every task is either idle now or still queued for a later start; none is running.
    for (auto& t : tasks)
        EXPECT_NE(t->getRunState(), TwTask::RUNNING);
    EXPECT_GT(runs.load(), 0);
    for (auto& t : tasks)
        t->complete();
    EXPECT_EQ(mgr.getQueueSize(), 0u);
}

// Producers queue bursts of tasks with pauses between them, longer and shorter than the time a
// worker that ran out of work keeps looking for more: every task runs exactly once, none waits
// for a wake-up that never comes.
TEST(TwTaskThreadSafety, EveryTaskRunsOnceWhetherWorkersLookOrSleep) {
    TwThreadTaskManager mgr(u"bursts");
    mgr.setNumThreads(4);
    mgr.start();
    const int kProducers = 3, kPerProducer = 40, kRounds = 12;
    std::vector<std::unique_ptr<FnTask>> tasks;
    std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
    for (int i = 0; i < kProducers * kPerProducer; ++i)
        tasks.push_back(std::make_unique<FnTask>(&mgr, [&runs, i] { ++runs[i]; }, i % 3 - 1));
    const int pausesMicros[] = {0, 20, 45, 55, 120, 1000};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p, round] {
                for (int i = 0; i < kPerProducer; ++i) {
                    tasks[p * kPerProducer + i]->schedule();
                    if (i % 8 == (round + p) % 8)
                        std::this_thread::sleep_for(std::chrono::microseconds(pausesMicros[(i + round) % 6]));
                }
            });
        }
        for (auto& t : producers)
            t.join();
        ASSERT_TRUE(test::waitFor([&] {
            for (auto& r : runs)
                if (r.load() != round + 1)
                    return false;
            return mgr.getQueueSize() == 0;
        })) << "round " << round;
        for (auto& t : tasks)
            ASSERT_TRUE(test::waitFor([&] { return t->getRunState() == TwTask::IDLE; }));
        std::this_thread::sleep_for(std::chrono::microseconds(pausesMicros[round % 6]));
    }
    mgr.stop();
    for (auto& r : runs)
        EXPECT_EQ(r.load(), kRounds);
}

// One task at a time from one thread, each scheduled after the previous one ran and after a
// pause around the looking time: the pool never sleeps through a queued task.
TEST(TwTaskThreadSafety, ASingleQueuedTaskAlwaysWakesAWorker) {
    TwThreadTaskManager mgr(u"single");
    mgr.setNumThreads(4);
    mgr.start();
    std::atomic<int> runs{0};
    FnTask task(&mgr, [&] { ++runs; });
    for (int i = 0; i < 300; ++i) {
        task.schedule();
        ASSERT_TRUE(test::waitFor([&] { return runs.load() == i + 1 && task.getRunState() == TwTask::IDLE; }))
            << "run " << i;
        std::this_thread::sleep_for(std::chrono::microseconds((i * 7) % 80));
    }
    mgr.stop();
}

}  // namespace
