// The bandwidth meter's cost on the connections' hot path, one thread:
//   BM_NetworkEventsMeterVsNoListener  network events (alternately sent and received) built and
//                                      posted through the platform event manager with a meter
//                                      registered, against the same posts with no listener at
//                                      all. Both halves run inside each iteration. Counter
//                                      "ratio": the unlistened posts' time over the metered ones'
//                                      (target at least 0.8); "metered_Mevents_per_s" and
//                                      "unlistened_Mevents_per_s" are the two rates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "TwBandwidthMeter.h"
#include "TwPlatformEvent.h"

namespace {

const int kEvents = 200000;

double postEvents() {
    TwPlatformEventManager& manager = TwPlatformEventManager::instance();
    const TwAuthToken token;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i)
        manager.postEvent(std::make_unique<TwNetworkEvent>(token, 1460, (i & 1) != 0), 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NetworkEventsMeterVsNoListener(benchmark::State& state) {
    double metered = 0, unlistened = 0;
    for (auto _ : state) {
        const double u = postEvents();
        double m;
        {
            TwBandwidthMeter meter;
            m = postEvents();
            meter.takeSample();
            benchmark::DoNotOptimize(meter.getUploadRates());
        }
        unlistened += u;
        metered += m;
        state.SetIterationTime(u + m);
    }
    const double events = static_cast<double>(kEvents) * static_cast<double>(state.iterations());
    state.counters["ratio"] = unlistened / metered;
    state.counters["metered_Mevents_per_s"] = events / metered / 1e6;
    state.counters["unlistened_Mevents_per_s"] = events / unlistened / 1e6;
}
BENCHMARK(BM_NetworkEventsMeterVsNoListener)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
