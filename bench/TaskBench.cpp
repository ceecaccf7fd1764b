// Throughput of tasks through a worker pool, the cost of an idle pool, and the priority
// reader/writer lock under mixed load.
#include <benchmark/benchmark.h>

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

// 100,000 tasks scheduled from one thread and run by a pool of the given size.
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
BENCHMARK(BM_TaskPoolThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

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
