#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "TwTestSupport.h"
#include "TwWorkerThread.h"

namespace {

// What the tasks of a test did, in order, and how many are alive.
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> ran;
    std::atomic<int> alive{0};

    void add(int id) {
        std::lock_guard<std::mutex> g(lock);
        ran.push_back(id);
        changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(5), [&] { return ran.size() >= n; });
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return ran;
    }
};

struct Task {
    Journal* journal;
    int id;
    std::shared_future<void> gate;  // waited for before the task finishes, when valid
    int sleepMillis = 0;
    std::promise<void>* started = nullptr;

    Task(Journal* j, int i, std::shared_future<void> g = {}, int ms = 0) : journal(j), id(i), gate(g), sleepMillis(ms) {
        ++journal->alive;
    }
    ~Task() { --journal->alive; }
    void execute() {
        if (started)
            started->set_value();
        if (gate.valid())
            gate.wait();
        if (sleepMillis)
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMillis));
        journal->add(id);
    }
};

using Worker = TwWorkerThread<Task>;

TEST(TwWorkerThread, UnitsQueuedBeforeStartRunInOrder) {
    Journal j;
    Worker w;
    for (int i = 1; i <= 3; ++i)
        w.enqueue(std::make_unique<Task>(&j, i));
    w.enqueue(nullptr);
    EXPECT_EQ(w.pendingCount(), 3);
    ASSERT_TRUE(w.start());
    EXPECT_FALSE(w.start());
    ASSERT_TRUE(j.waitFor(3));
    w.enqueue(std::make_unique<Task>(&j, 4));
    ASSERT_TRUE(j.waitFor(4));
    EXPECT_EQ(j.snapshot(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(w.isRunning());
}

TEST(TwWorkerThread, DestructionDrainsTheQueueFirst) {
    // Destroying a running worker runs every queued unit before it returns, and never calls
    // into the destroyed derived class.
    Journal j;
    {
        Worker w;
        ASSERT_TRUE(w.start());
        for (int i = 1; i <= 5; ++i)
            w.enqueue(std::make_unique<Task>(&j, i, std::shared_future<void>(), 2));
    }
    EXPECT_EQ(j.snapshot(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(j.alive.load(), 0);

    Journal k;
    Worker w;
    ASSERT_TRUE(w.start());
    w.enqueue(std::make_unique<Task>(&k, 1, std::shared_future<void>(), 2));
    w.enqueue(std::make_unique<Task>(&k, 2));
    w.stopWhenDrained();
    EXPECT_EQ(k.snapshot(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(w.isRunning());
}

TEST(TwWorkerThread, StopNowKeepsTheQueueAndLosesNothingSilently) {
    Journal j;
    twtest::LogCapture cap("framework.worker_thread", TW_LEVEL_WARNING);
    {
        std::promise<void> open, started;
        Worker w;
        ASSERT_TRUE(w.start());
        auto first = std::make_unique<Task>(&j, 1, open.get_future().share());
        first->started = &started;
        w.enqueue(std::move(first));
        for (int i = 2; i <= 4; ++i)
            w.enqueue(std::make_unique<Task>(&j, i));
        // Task 1 is running: it finishes, nothing after it starts.
        started.get_future().wait();
        w.stopNow();
        open.set_value();
        w.join();
        EXPECT_FALSE(w.isRunning());
        EXPECT_EQ(j.snapshot(), std::vector<int>{1});
        EXPECT_EQ(w.pendingCount(), 3);

        // A new start runs what stayed queued.
        ASSERT_TRUE(w.start());
        ASSERT_TRUE(j.waitFor(4));
        EXPECT_EQ(j.snapshot(), (std::vector<int>{1, 2, 3, 4}));

        std::promise<void> hold;
        w.enqueue(std::make_unique<Task>(&j, 5, hold.get_future().share()));
        w.enqueue(std::make_unique<Task>(&j, 6));
        w.enqueue(std::make_unique<Task>(&j, 7));
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            hold.set_value();
        });
        w.stopNowAndJoin();
        opener.join();
    }
    // The tasks that never ran were destroyed with the worker, and reported.
    EXPECT_EQ(j.alive.load(), 0);
    const auto ran = j.snapshot();
    const size_t dropped = 7 - ran.size();
    ASSERT_GE(dropped, 2u);
    auto lines = cap.linesWith("discarded without running");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[" + std::to_string(dropped) + " queued unit(s) of work"), std::string::npos) << lines[0];
}

// Counts the wake-ups that reach runOne; `pending` stands for its queue.
class CountingWorker : public TwWorkerThreadBase {
public:
    ~CountingWorker() override { stopWhenDrained(); }
    int pendingCount() override { return pending.load(); }
    void runOne() override {
        ++calls;
        if (pending.load() > 0)
            --pending;
    }
    std::atomic<int> pending{0};
    std::atomic<int> calls{0};
};

TEST(TwWorkerThread, WakeBeforeStartReleasesNothing) {
    CountingWorker w;
    w.wake();
    w.wake();
    w.stopNow();
    w.join();
    ASSERT_TRUE(w.start());
    // A release kept from before the start would reach runOne in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.calls.load(), 0);
    w.stopWhenDrained();
    EXPECT_EQ(w.calls.load(), 0);

    // Two units while running: two calls, then the stop.
    ASSERT_TRUE(w.start());
    w.pending += 2;
    w.wake();
    w.wake();
    w.stopWhenDrained();
    EXPECT_EQ(w.calls.load(), 2);
}

struct ThrowingTask {
    Journal* journal;
    int id;
    void execute() {
        journal->add(id);
        if (id == 1)
            throw TwIoException(u"task failed");
    }
};

TEST(TwWorkerThread, FailingUnitIsLoggedAndRemoved) {
    Journal j;
    twtest::LogCapture cap("framework.worker_thread", TW_LEVEL_ERROR);
    {
        TwWorkerThread<ThrowingTask> w;
        w.enqueue(std::make_unique<ThrowingTask>(ThrowingTask{&j, 1}));
        w.enqueue(std::make_unique<ThrowingTask>(ThrowingTask{&j, 2}));
        ASSERT_TRUE(w.start());
    }
    EXPECT_EQ(j.snapshot(), (std::vector<int>{1, 2}));
    EXPECT_EQ(cap.linesWith("a unit of work failed: TwIoException: task failed").size(), 1u);
}

struct SelfJoinTask {
    TwWorkerThreadBase* worker;
    std::promise<bool>* returned;
    void execute() {
        worker->join();
        returned->set_value(!worker->isRunning());
    }
};

TEST(TwWorkerThread, JoinOnTheWorkerItselfDoesNotWait) {
    std::promise<bool> returned;
    auto result = returned.get_future();
    TwWorkerThread<SelfJoinTask> w;
    ASSERT_TRUE(w.start());
    w.enqueue(std::make_unique<SelfJoinTask>(SelfJoinTask{&w, &returned}));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // It can be started again.
    EXPECT_TRUE(w.start());
}

TEST(TwWorkerThreadDeathTest, FailedThreadCreationLeavesItStopped) {
    EXPECT_EXIT(
        {
            // Too little address space left for a thread's stack.
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * 4096 + (2 << 20);
            setrlimit(RLIMIT_AS, &lim);
            CountingWorker w;
            const bool started = w.start();
            std::fprintf(stderr, "started=%d running=%d\n", started, w.isRunning());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "could not create the worker thread(.|\n)*started=0 running=0");
}

}  // namespace
