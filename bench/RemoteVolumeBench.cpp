// Asynchronous saves and gets through a remote volume whose relay runs over TLS on loopback to
// the project's relay server, beside the same calls made on the server's volume directly, both
// in every iteration so that they see the same machine. The server's volume is an in-memory
// server volume mounted at "/". The counter `ratio` is the remote rate over the direct one
// (direct time / remote time); the target is at least 0.4.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchLoopback.h"
#include "TwAuthToken.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwMemDatabase.h"
#include "TwRecord.h"
#include "TwTask.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kCalls = 10000;
const uint32_t kUser = 5;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts the answers and wakes the benchmark once the awaited number has arrived.
class CountingListener : public TwDatastoreResponseListener {
public:
    CountingListener() : TwDatastoreResponseListener(static_cast<TwThreadTaskManager*>(nullptr)) {
        // Opened once: the benchmark issues from one thread and counts the answers only.
        TwPendingResponseRef(this).release();
    }
    void handleGetResponse(std::unique_ptr<TwRecord>, int status) override { add(status); }
    void handleSaveResponse(std::unique_ptr<TwRecord>, int status) override { add(status); }
    void waitFor(int n) {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait(g, [&] { return m_count >= n; });
    }
    void reset() {
        std::lock_guard<std::mutex> g(m_lock);
        m_count = 0;
    }
    std::atomic<int> failures{0};

private:
    void add(int status) {
        if (status != 0)
            ++failures;
        std::lock_guard<std::mutex> g(m_lock);
        if (++m_count % 1000 == 0 || m_count == kCalls)
            m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_count = 0;
};

struct Setup {
    Setup() : server(makeServer()), relay(std::make_unique<BenchRelay>(*server, u"ann", kUser, 5)) {
        for (int i = 0; i < kCalls; ++i) {
            remotePaths.emplace_back(u"/tw/5/r" + fromUtf8(std::to_string(i)));
            directPaths.emplace_back(u"/tw/5/d" + fromUtf8(std::to_string(i)));
        }
    }
    ~Setup() {
        relay.reset();
        server->close();
    }
    static std::unique_ptr<TwLocalVolume> makeServer() {
        auto owned = std::make_unique<TwLocalVolume>();
        owned->setDatabase(std::make_unique<TwMemDatabase>());
        owned->setVolumeId(5);
        owned->setServer(true);
        owned->open();
        return owned;
    }
    static TwRecord recordAt(const TwPath& path) {
        TwDatastoreObject object;
        object.setPath(TwDsId(path));
        object.setName(u"a record with a name");
        return *object.getRecord(true);
    }
    // The time of kCalls saves then kCalls gets on the volume, answered on the listener.
    double run(TwVolume& volume, const std::vector<TwPath>& paths, CountingListener& listener) {
        const auto start = Clock::now();
        listener.reset();
        for (const TwPath& path : paths)
            volume.saveRecord(token, recordAt(path), &listener, 0);
        listener.waitFor(kCalls);
        listener.reset();
        for (const TwPath& path : paths)
            volume.getRecord(token, path, &listener);
        listener.waitFor(kCalls);
        return secondsSince(start);
    }

    std::unique_ptr<TwLocalVolume> server;
    std::unique_ptr<BenchRelay> relay;
    TwAuthToken token{kTwServiceLoginDomain, u"", kUser, 0, u"127.0.0.1", u"bench"};
    std::vector<TwPath> remotePaths;
    std::vector<TwPath> directPaths;
};

void BM_RemoteVolumeSaveGetVsServerVolume(benchmark::State& state) {
    Setup s;
    CountingListener remoteListener, directListener;
    double remoteTotal = 0, directTotal = 0;
    for (auto _ : state) {
        const double direct = s.run(*s.server, s.directPaths, directListener);
        const double remote = s.run(*s.relay->remote, s.remotePaths, remoteListener);
        state.SetIterationTime(remote);
        remoteTotal += remote;
        directTotal += direct;
    }
    if (remoteListener.failures || directListener.failures)
        state.SkipWithError("an operation failed");
    state.counters["direct_ms"] = benchmark::Counter(directTotal * 1e3 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(directTotal / remoteTotal);
    state.SetItemsProcessed(state.iterations() * kCalls * 2);
}
BENCHMARK(BM_RemoteVolumeSaveGetVsServerVolume)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
