// Throughput of tasks through a worker pool, the cost of an idle pool, and the priority
// reader/writer lock under mixed load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TwCountdown.h"
#include "TwPlatformTime.h"
#include "TwRwPriorityMutex.h"
#include "TwTask.h"

namespace {

class CountingTask : public TwTask {
public:
    CountingTask(TwTaskManager* m, TwCountdown* done) : TwTask(0, m), m_done(done) {}
    void execute() override { m_done->countDown(); }

private:
    TwCountdown* m_done;
};

// About `micros` microseconds of arithmetic, calibrated once on this machine (the fastest of
// several timings, so that a busy machine does not shrink the work).
uint64_t spinIterationsFor(double micros) {
    static const double perMicro = [] {
        double best = 0;
        for (int round = 0; round < 7; ++round) {
            const uint64_t n = 200000;
            const auto start = std::chrono::steady_clock::now();
            uint64_t x = 1;
            for (uint64_t i = 0; i < n; ++i) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                benchmark::DoNotOptimize(x);
            }
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            best = std::max(best, static_cast<double>(n) / us);
        }
        return best;
    }();
    return static_cast<uint64_t>(perMicro * micros);
}

void spin(uint64_t iterations) {
    uint64_t x = 1;
    for (uint64_t i = 0; i < iterations; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(x);
    }
}

// A task that works for a while and marks itself done in its own memory (a counter shared by
// all tasks would be a contended cache line of the benchmark's, not of the pool's); the last
// one queued wakes the benchmark, which then checks the others.
class WorkTask : public TwTask {
public:
    WorkTask(TwTaskManager* m, uint64_t spins) : TwTask(0, m), m_spins(spins) {}
    void execute() override {
        spin(m_spins);
        m_done.store(true, std::memory_order_release);
        if (m_last)
            m_last->countDown();
    }
    std::atomic<bool> m_done{false};
    TwCountdown* m_last = nullptr;

private:
    uint64_t m_spins;
};

// A started pool of the given size with its batch of tasks.
struct PoolRun {
    TwThreadTaskManager mgr;
    std::vector<std::unique_ptr<WorkTask>> tasks;
    TwCountdown done{0};
    PoolRun(int workers, int count, uint64_t spins) : mgr(u"bench") {
        mgr.setNumThreads(workers);
        mgr.start();
        for (int i = 0; i < count; ++i)
            tasks.push_back(std::make_unique<WorkTask>(&mgr, spins));
        tasks.back()->m_last = &done;
    }
    ~PoolRun() { mgr.stop(); }
    // Seconds from the first schedule to the last task's end.
    double run() {
        for (auto& t : tasks)
            t->m_done.store(false, std::memory_order_relaxed);
        done.reset(1);
        const auto start = std::chrono::steady_clock::now();
        for (auto& t : tasks)
            t->schedule();
        done.wait();
        for (auto& t : tasks)
            while (!t->m_done.load(std::memory_order_acquire))
                std::this_thread::yield();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The last tasks may still be between execute and idle.
        for (auto& t : tasks)
            while (t->getRunState() != TwTask::IDLE)
                std::this_thread::yield();
        return s;
    }
};

// The same work without a pool: `threads` plain threads share `count` items of work. Seconds.
double plainThreads(int threads, int count, uint64_t spins) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            for (int i = t; i < count; i += threads)
                spin(spins);
        });
    for (auto& t : pool)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One worker and four workers side by side, the same batch in each iteration: tasks of about
// range(0) microseconds of work (0: empty tasks), scheduled from one thread. "ratio" is the
// four workers' tasks per second over the one worker's; the targets are at least 2.5 for 10 us
// tasks and at least 1 for empty ones. For work, "machine_ratio" is what four plain threads
// gain over one on the same work in the same iteration: the most a pool could reach on the
// machine as it is (a loaded machine gives four threads less than four cores).
void BM_TaskPoolScaling(benchmark::State& state) {
    const int micros = static_cast<int>(state.range(0));
    const int count = micros == 0 ? 100000 : 20000;
    const uint64_t spins = micros == 0 ? 0 : spinIterationsFor(micros);
    PoolRun one(1, count, spins);
    PoolRun four(4, count, spins);
    double oneSeconds = 0, fourSeconds = 0, oneThread = 0, fourThreads = 0;
    for (auto _ : state) {
        const double a = one.run();
        const double b = four.run();
        oneSeconds += a;
        fourSeconds += b;
        state.SetIterationTime(a + b);
        if (spins) {
            oneThread += plainThreads(1, count, spins);
            fourThreads += plainThreads(4, count, spins);
        }
    }
    const double tasks = static_cast<double>(state.iterations()) * count;
    state.counters["one_worker_tasks_per_s"] = tasks / oneSeconds;
    state.counters["four_workers_tasks_per_s"] = tasks / fourSeconds;
    state.counters["ratio"] = oneSeconds / fourSeconds;
    if (spins)
        state.counters["machine_ratio"] = oneThread / fourThreads;
}
BENCHMARK(BM_TaskPoolScaling)->Arg(0)->Arg(10)->ArgName("work_us")->Unit(benchmark::kMillisecond)->UseManualTime();

// 100,000 tasks scheduled from one thread and run by a pool of the given size; each counts
// down one shared latch.
void BM_TaskPoolThroughput(benchmark::State& state) {
    const int kTasks = 100000;
    TwThreadTaskManager mgr(u"bench");
    mgr.setNumThreads(static_cast<int32_t>(state.range(0)));
    mgr.start();
    std::vector<std::unique_ptr<CountingTask>> tasks;
    TwCountdown done(0);
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(std::make_unique<CountingTask>(&mgr, &done));
    for (auto _ : state) {
        done.reset(kTasks);
        for (auto& t : tasks)
            t->schedule();
        done.wait();
        // The last tasks may still be between execute and idle.
        while (mgr.getQueueSize() != 0 || tasks.back()->getRunState() != TwTask::IDLE)
            std::this_thread::yield();
    }
    mgr.stop();
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TaskPoolThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time an idle pool of 8 workers uses in 200 ms, one task due far ahead: sleeping workers
// use next to none; polling ones would show here.
void BM_IdlePoolCpu(benchmark::State& state) {
    TwThreadTaskManager mgr(u"idle");
    mgr.setNumThreads(8);
    mgr.start();
    TwCountdown never(1);
    CountingTask later(&mgr, &never);
    later.setDueTime(TwTimeValue::now() + TwTimeValue(3600, 0));
    later.schedule();
    double cpuMicros = 0;
    for (auto _ : state) {
        TwPlatform::ProcessTimes before = TwPlatform::processTimes();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        TwPlatform::ProcessTimes after = TwPlatform::processTimes();
        cpuMicros += static_cast<double>((after.userMicros + after.kernelMicros) - (before.userMicros + before.kernelMicros));
    }
    later.complete();
    mgr.stop();
    state.counters["idle_cpu_us_per_200ms"] = benchmark::Counter(cpuMicros / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdlePoolCpu)->Iterations(3)->Unit(benchmark::kMillisecond);

// Four threads: three read at both priorities, one writes (every eighth operation a write).
void BM_RwPriorityMutexMixed(benchmark::State& state) {
    static TwRwPriorityMutex lock;
    static long shared = 0;
    long local = 0;
    int i = 0;
    for (auto _ : state) {
        bool write = state.thread_index() == 0 && (++i % 8 == 0);
        int32_t priority = state.thread_index() % 2;
        if (write) {
            TwRwPriorityGuard g(lock, TwRwPriorityGuard::WRITE, priority);
            ++shared;
        } else {
            TwRwPriorityGuard g(lock, TwRwPriorityGuard::READ, priority);
            local += shared;
        }
    }
    benchmark::DoNotOptimize(local);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RwPriorityMutexMixed)->Threads(4)->UseRealTime();

}  // namespace
