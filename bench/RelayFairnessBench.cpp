// The relay fairness module: a quiet channel's get latency while another channel floods the
// module with 10,000 gets, beside the same quiet gets with nothing else queued, both in every
// iteration. Each request is a relay task on the volume server pool that reads one record of
// a server volume in memory and then sends its finished notice, as the relay server's get
// tasks do. The quiet channel sends one request at a time and waits for its answer.
// Target: ratio (median latency under the flood over the median without it) <= 3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "TwAuthToken.h"
#include "TwLocalVolume.h"
#include "TwMemDatabase.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwTask.h"
#include "TwVolumeRelayFairnessModule.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kFlood = 10000;
const int kQuietRequests = 200;

struct Latch {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    void add() {
        std::lock_guard<std::mutex> g(lock);
        ++count;
        changed.notify_all();
    }
    void waitFor(int n) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return count >= n; });
    }
};

const TwAuthToken& owner() {
    static const TwAuthToken token(u"tarnwick", u"owner", 5, 0, u"127.0.0.1", u"bench");
    return token;
}

// One get of the record, then the notice, then the answer.
class GetTask : public TwVolumeRelayTask {
public:
    GetTask(TwLocalVolume& volume, int32_t bucket, Latch& done)
        : TwVolumeRelayTask(bucket, nullptr, false), m_volume(volume), m_done(done) {}
    void execute() override {
        std::unique_ptr<TwRecord> record;
        m_volume.getRecord(owner(), TwPath(u"/tw/5/doc", u'/'), record);
        notifyFinished();
        m_done.add();
    }

private:
    TwLocalVolume& m_volume;
    Latch& m_done;
};

double medianMicros(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The quiet channel's median latency in microseconds.
double quietMedian(TwVolumeRelayFairScheduler& quiet, TwLocalVolume& volume) {
    std::vector<double> samples;
    Latch done;
    for (int i = 0; i < kQuietRequests; ++i) {
        const Clock::time_point start = Clock::now();
        quiet.schedule(new GetTask(volume, 5, done));
        done.waitFor(i + 1);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return medianMicros(samples);
}

void BM_RelayFairnessQuietChannelUnderFlood(benchmark::State& state) {
    TwLocalVolume volume;
    volume.setDatabase(std::make_unique<TwMemDatabase>());
    volume.setServer(true);
    volume.setVolumeId(5);
    volume.open();
    TwRecord doc;
    doc.setObjectType(TwObjectType(u"TwDatastoreObject"), true);
    doc.set("p", TwPath(u"/tw/5/doc"), 128);
    volume.saveRecord(owner(), doc, 0);

    static std::atomic<uint32_t> nextKey{0x60000000};
    TwVolumeRelayFairScheduler quiet(++nextKey, 1, TwTimeValue::zero());
    TwVolumeRelayFairScheduler flood(++nextKey, 2, TwTimeValue::zero());
    double quietTotal = 0;
    double floodTotal = 0;
    for (auto _ : state) {
        quietTotal += quietMedian(quiet, volume);
        Latch flooded;
        for (int i = 0; i < kFlood; ++i)
            flood.schedule(new GetTask(volume, 6, flooded));
        floodTotal += quietMedian(quiet, volume);
        flooded.waitFor(kFlood);
    }
    quiet.close();
    flood.close();
    volume.close();
    state.counters["quiet_us"] = benchmark::Counter(quietTotal / state.iterations());
    state.counters["flood_us"] = benchmark::Counter(floodTotal / state.iterations());
    state.counters["ratio"] = benchmark::Counter(floodTotal / quietTotal);
}
BENCHMARK(BM_RelayFairnessQuietChannelUnderFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
