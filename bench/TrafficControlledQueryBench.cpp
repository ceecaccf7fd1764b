// Traffic-controlled queries and result sets, each beside the plain work they wrap, both in
// every iteration so that they see the same machine.
//
// BM_TrafficControlledQueryVsQuery: execute of a traffic-controlled query (batch 2048, watermark
// 1024) over 100,000 objects of a SQLite volume beside one plain TwQuery execution of the same
// test through the same session. Target: ratio >= 0.7.
// BM_ResultSetUpdatesVsObjects: 100,000 query updates applied to a result set through its query
// listener beside turning the same records into objects with no set. Target: ratio >= 0.5.
// The counter `ratio` is the reference's time over the measured time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchVolumeStore.h"
#include "TwAuthToken.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwResultSet.h"
#include "TwRsQueryListener.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTrafficControlledQuery.h"
#include "TwXmlSchema.h"

namespace {

const int kObjects = 100000;

// A datastore object's full record, as a volume stores it.
TwRecord plain(int i) {
    TwDatastoreObject o;
    o.setPath(TwDsId(u"/tw/14/t" + fromUtf8(std::to_string(i))));
    o.setName(u"a record with a display name");
    TwRecord r = *o.getRecord(true);
    TwDatastoreObject::setChidOf(r, 1000 + i);
    return r;
}

// The objects in a SQLite server volume, reached through a session of its own.
struct Store {
    Store()
        : objects(TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData(), 5,
                  [](const std::function<void(const TwRecord&)>& save) {
                      for (int i = 0; i < kObjects; ++i)
                          save(plain(i));
                  }) {
        callbacks.setNumThreads(2);
        callbacks.start();
        session = std::make_unique<TwDatastoreSession>(&objects.volume, &callbacks);
        session->open(TwAuthToken(u"(local)", u"super", 0, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"bench"));
    }
    ~Store() {
        session.reset();
        callbacks.stop();
    }
    BenchVolumeStore objects;
    TwThreadTaskManager callbacks{u"BenchCallbacks"};
    std::unique_ptr<TwDatastoreSession> session;
};

Store& store() {
    static Store s;
    return s;
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class CountingTcqListener : public TwTrafficControlledQueryListener {
public:
    using TwQueryListener::handleUpdate;
    explicit CountingTcqListener(TwDatastoreSession* s) : TwTrafficControlledQueryListener(s) {}
    ~CountingTcqListener() override { shutdown(); }
    void handleUpdate(std::unique_ptr<TwRecord>, std::unique_ptr<TwRecordChanges>, bool) override { ++count; }
    std::atomic<int> count{0};
};

class CountingQueryListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    explicit CountingQueryListener(TwDatastoreSession* s) : TwQueryListener(s) {}
    void handleUpdate(std::unique_ptr<TwRecord>, std::unique_ptr<TwRecordChanges>, bool) override { ++count; }
    std::atomic<int> count{0};
};

void BM_TrafficControlledQueryVsQuery(benchmark::State& state) {
    Store& s = store();
    double tcqTotal = 0, plainTotal = 0;
    for (auto _ : state) {
        CountingTcqListener tcqListener(s.session.get());
        Clock::time_point start = Clock::now();
        {
            TwTrafficControlledQuery q(s.session.get(), false);
            q.setName(u"bench");
            q.setPath(TwPath(u"/tw/14"));
            q.addTest(TwObjectType(u"TwDatastoreObject"), true, nullptr, nullptr);
            q.execute(&tcqListener, 0, 2048, 7, 1024);
        }
        tcqListener.getTaskGroup()->waitForAllTasks();
        const double tcqTime = secondsSince(start);
        if (tcqListener.count != kObjects)
            state.SkipWithError("traffic-controlled query missed objects");

        CountingQueryListener plainListener(s.session.get());
        start = Clock::now();
        TwQuery q(s.session.get(), false);
        q.setName(u"bench");
        q.setPath(TwPath(u"/tw/14"));
        q.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, "ch", true, -1, 0);
        q.execute(&plainListener, 7);
        const double plainTime = secondsSince(start);
        if (plainListener.count != kObjects)
            state.SkipWithError("query missed objects");
        state.SetIterationTime(tcqTime);
        tcqTotal += tcqTime;
        plainTotal += plainTime;
    }
    state.counters["query_ms"] = benchmark::Counter(plainTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(plainTotal / tcqTotal);
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_TrafficControlledQueryVsQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ResultSetUpdatesVsObjects(benchmark::State& state) {
    Store& s = store();
    std::vector<TwRecord> records;
    records.reserve(kObjects);
    for (int i = 0; i < kObjects; ++i)
        records.push_back(plain(i));
    double setTotal = 0, plainTotal = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<TwRecord>> forSet, forObjects;
        forSet.reserve(kObjects);
        forObjects.reserve(kObjects);
        for (const TwRecord& r : records) {
            forSet.push_back(std::make_unique<TwRecord>(r));
            forObjects.push_back(std::make_unique<TwRecord>(r));
        }
        auto resultSet = std::make_unique<TwResultSet>(s.session.get());
        std::unique_ptr<TwRsQueryListener> listener = resultSet->createQueryListener();
        Clock::time_point start = Clock::now();
        for (auto& r : forSet)
            listener->handleUpdate(std::move(r), nullptr, true);
        const double setTime = secondsSince(start);

        std::vector<std::unique_ptr<TwDatastoreObject>> objects;
        objects.reserve(kObjects);
        start = Clock::now();
        for (auto& r : forObjects)
            objects.push_back(TwDatastoreObject::createFromOwnedRecord(std::move(r)));
        const double plainTime = secondsSince(start);
        benchmark::DoNotOptimize(objects.data());
        listener.reset();
        resultSet.reset();
        state.SetIterationTime(setTime);
        setTotal += setTime;
        plainTotal += plainTime;
    }
    state.counters["objects_ms"] = benchmark::Counter(plainTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(plainTotal / setTotal);
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ResultSetUpdatesVsObjects)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
