// Relayed "GetObject" and "SaveObject": a scripted relay client of the project sends them over
// TLS on 127.0.0.1 to the relay server, which runs them on its server volume (SQLite), keeping
// 32 requests in flight; beside them, in the same iterations, the same calls through a
// datastore session on that volume directly, 32 in flight as well. The "ratio" counter is the
// relayed calls' rate over the direct calls' rate (the target is at least 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwRelayMessages.h"
#include "TwRelayTestSupport.h"

namespace {

const int kInFlight = 32;
const int kCallsPerIteration = 512;

TwAuthToken annToken() { return TwAuthToken(kTwServiceLoginDomain, u"", relaytest::USER_A, 0, u"127.0.0.1", u"bench"); }

TwRecord objectRecord(int i) {
    TwDatastoreObject object;
    object.setPath(TwDsId(u"/tw/5/doc" + fromUtf8(std::to_string(i % 64))));
    object.setName(u"doc");
    return *object.getRecord(true);
}

// The endpoint of the relay's tests, started and stopped by hand.
class Endpoint : public relaytest::RelayEndpoint {
public:
    void start() { SetUp(); }
    void finish() { TearDown(); }
    relaytest::ScriptedClient& client() { return open(u"ann"); }
    TwLocalVolume& serverVolume() { return *volume; }
    void TestBody() override {}
};

// Counts the answers of the direct calls.
class Counting : public TwDatastoreResponseListener {
public:
    explicit Counting(TwThreadTaskManager* manager) : TwDatastoreResponseListener(manager) {}
    void handleGetResponse(std::unique_ptr<TwRecord>, int) override { add(); }
    void handleSaveResponse(std::unique_ptr<TwRecord>, int) override { add(); }
    void add() {
        std::lock_guard<std::mutex> g(lock);
        ++answers;
        changed.notify_all();
    }
    // Waits until no more than n calls are unanswered.
    void waitOutstanding(int issued, int n) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return issued - answers <= n; });
    }
    std::mutex lock;
    std::condition_variable changed;
    int answers = 0;
};

// Waits until no more than n of the client's requests are unanswered (the schema message that
// the server sends first is not counted).
void waitOutstanding(relaytest::ScriptedClient& client, size_t base, int issued, int n) {
    std::unique_lock<std::mutex> g(client.log->lock);
    client.log->changed.wait(g, [&] { return issued - static_cast<int>(client.log->replies.size() - base) <= n; });
}

using Clock = std::chrono::steady_clock;

template <class Relayed, class Direct>
void runPair(benchmark::State& state, Relayed relayed, Direct direct) {
    TwLogManager::instance().getRoot()->setLevel(TW_LEVEL_NONE);
    Endpoint endpoint;
    endpoint.start();
    relaytest::ScriptedClient& ann = endpoint.client();
    ann.log->waitFor(0, 1);
    TwThreadTaskManager listeners(u"BenchListeners");
    listeners.setNumThreads(2);
    listeners.start();
    TwDatastoreSession session(TwThreadTaskManager::instance());
    session.open(annToken(), 1);
    // Every document exists before the first get.
    for (int i = 0; i < 64; ++i) {
        TwRecord record = objectRecord(i);
        endpoint.serverVolume().saveRecord(annToken(), record, 0);
    }
    double relayedSeconds = 0;
    double directSeconds = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(ann.log->lock);
            ann.log->replies.clear();
        }
        const auto t0 = Clock::now();
        for (int i = 0; i < kCallsPerIteration; ++i) {
            waitOutstanding(ann, 0, i, kInFlight - 1);
            relayed(ann, i);
        }
        waitOutstanding(ann, 0, kCallsPerIteration, 0);
        const auto t1 = Clock::now();
        Counting counting(&listeners);
        std::vector<TwRecord> records;
        records.reserve(kCallsPerIteration);
        for (int i = 0; i < kCallsPerIteration; ++i) {
            counting.waitOutstanding(i, kInFlight - 1);
            direct(session, counting, records, i);
        }
        counting.waitOutstanding(kCallsPerIteration, 0);
        const auto t2 = Clock::now();
        relayedSeconds += std::chrono::duration<double>(t1 - t0).count();
        directSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double calls = static_cast<double>(state.iterations()) * kCallsPerIteration;
    state.counters["relayed_per_s"] = calls / relayedSeconds;
    state.counters["direct_per_s"] = calls / directSeconds;
    state.counters["ratio"] = directSeconds / relayedSeconds;
    session.close();
    listeners.stop();
    endpoint.finish();
}

void BM_RelayedGetObject(benchmark::State& state) {
    runPair(
        state,
        [](relaytest::ScriptedClient& client, int i) {
            TwPathMsg get(TwPath(u"/tw/5/doc" + fromUtf8(std::to_string(i % 64))), annToken(), 0, 0, 5);
            client.send(u"GetObject", get);
        },
        [](TwDatastoreSession& session, Counting& listener, std::vector<TwRecord>&, int i) {
            session.getRecordAsync(TwPath(u"/tw/5/doc" + fromUtf8(std::to_string(i % 64))), &listener);
        });
}
BENCHMARK(BM_RelayedGetObject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayedSaveObject(benchmark::State& state) {
    runPair(
        state,
        [](relaytest::ScriptedClient& client, int i) {
            TwDatastoreMsg save(annToken(), objectRecord(i), 0, 0, 5);
            client.send(u"SaveObject", save);
        },
        [](TwDatastoreSession& session, Counting& listener, std::vector<TwRecord>& records, int i) {
            records.push_back(objectRecord(i));
            session.saveRecordAsync(records.back(), &listener, 0);
        });
}
BENCHMARK(BM_RelayedSaveObject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
