// Cost of log sites: a site whose level is off, one that writes a line to an appender that
// drops it, and one that writes to a rotating log file.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "TwFileAppender.h"
#include "TwLog.h"

namespace {

// The count is kept in slots of a cache line each, every thread adding to one of them: with one
// counter for all, every allocation of every thread would fight for the same line, and the
// benchmarks that spread their work over threads would measure that fight.
struct alignas(64) AllocationSlot {
    std::atomic<uint64_t> count{0};
};
constexpr unsigned kAllocationSlots = 64;
AllocationSlot g_allocations[kAllocationSlots];
std::atomic<unsigned> g_nextSlot{0};

std::atomic<uint64_t>& allocationCounter() {
    thread_local std::atomic<uint64_t>* counter =
        &g_allocations[g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kAllocationSlots].count;
    return *counter;
}

}  // namespace

// The process's heap allocations so far, for the other benchmarks' allocations per item.
uint64_t benchAllocationCount() {
    uint64_t total = 0;
    for (const AllocationSlot& slot : g_allocations)
        total += slot.count.load(std::memory_order_relaxed);
    return total;
}

// Counts heap allocations so that the benchmarks can report allocations per call. Every form
// that the deletes below free is replaced, the nothrow ones too: memory from the library's
// nothrow new freed by these deletes would be an alloc-dealloc mismatch to AddressSanitizer
// (ACE allocates with new (std::nothrow) and frees with delete).
void* operator new(std::size_t n) {
    allocationCounter().fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

class NullAppender : public TwLogAppender {
public:
    void append(const std::string&) override {}
};

void BM_LogSiteOff(benchmark::State& state) {
    TwLogCategory* cat = TwLogManager::instance().getCategory("bench.off.deep.category");
    cat->setLevel(TW_LEVEL_ERROR);
    int value = 42;
    const uint64_t before = benchAllocationCount();
    for (auto _ : state) {
        TW_LOG_DEBUG3(cat, "value " << value);
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(benchAllocationCount() - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSiteOff);

void BM_LogSiteOn(benchmark::State& state) {
    TwLogCategory* cat = TwLogManager::instance().getCategory("bench.on");
    cat->reset();
    cat->setLevel(TW_LEVEL_INFO);
    cat->addAppender(std::make_unique<NullAppender>());
    int value = 42;
    const uint64_t before = benchAllocationCount();
    for (auto _ : state)
        TW_LOG_INFO(cat, "value " << value);
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(benchAllocationCount() - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    cat->reset();
}
BENCHMARK(BM_LogSiteOn);

// A line of about 100 bytes to a file that rotates every MiB (without backups, so each
// rotation replaces the previous rotated file).
void BM_LogSiteRotatingFile(benchmark::State& state) {
    char dir[] = "/tmp/twbench.XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    TwLogCategory* cat = TwLogManager::instance().getCategory("bench.file");
    cat->reset();
    cat->setLevel(TW_LEVEL_INFO);
    cat->addAppender(std::make_unique<TwFileAppender>(fromUtf8(std::string(dir) + "/bench.log"), 1 << 20, 0));
    int value = 42;
    const uint64_t before = benchAllocationCount();
    for (auto _ : state)
        TW_LOG_INFO(cat, "value " << value << " of a line that is about as long as a usual log line");
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(benchAllocationCount() - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    cat->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_LogSiteRotatingFile);

}  // namespace
