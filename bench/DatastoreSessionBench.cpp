// Record reads and saves through a datastore session beside the same calls made on the volume
// directly, both in every iteration so that they see the same machine. The volume is a local
// volume over memory mounted at "/" in a volume manager, as in the desktop client; the session
// resolves every call through the manager. The two sides take turns at going first. The counter `ratio` is the session's rate over the
// volume's (volume time / session time); the target is at least 0.9: the session's own cost is
// the figure. Argument 0 resolves every call through the manager (the desktop's road, the
// manager's lookup included), argument 1 binds the session to the volume (the session alone).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TwAuthToken.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLoginManager.h"
#include "TwMemDatabase.h"
#include "TwRecord.h"
#include "TwTask.h"
#include "TwVolumeManager.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kRecords = 200;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TwAuthToken superToken() {
    return TwAuthToken(u"(local)", u"bench", 0, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"bench");
}

class NoLoginStore : public TwLoginStore {
public:
    bool openSession() override { return true; }
    void closeSession() override {}
    int getSavedLogin(TwLoginInfo&) override { return 1; }
    int saveLogin(const TwLoginInfo&) override { return 0; }
};

// A manager with an in-memory server volume at "/" and records of bucket 12 in it; the session
// resolves through the manager, or is bound to the volume (argument 1).
struct Setup {
    explicit Setup(bool fixed) {
        manager.setLoginStore(&store);
        auto owned = std::make_unique<TwLocalVolume>();
        owned->setDatabase(std::make_unique<TwMemDatabase>());
        owned->setVolumeId(3);
        owned->setServer(true);
        volume = owned.get();
        manager.addVolume(TwPath(u"/"), owned.release());
        manager.start();
        for (int i = 0; i < kRecords; ++i) {
            paths.emplace_back(u"/tw/12/r" + fromUtf8(std::to_string(i)));
            TwDatastoreObject object;
            object.setPath(TwDsId(paths.back()));
            object.setName(u"a record with a name");
            records.push_back(*object.getRecord(true));
            volume->saveRecord(token, records.back(), 0);
        }
        if (fixed)
            session.setVolume(volume);
        session.open(token);
    }
    ~Setup() {
        session.close();
        manager.stop();
        TwLoginManager::instance().enableDatastoreAccess(nullptr);
    }
    NoLoginStore store;
    TwVolumeManager manager{false};
    TwLocalVolume* volume = nullptr;
    TwAuthToken token = superToken();
    TwDatastoreSession session{manager, TwThreadTaskManager::instance()};
    std::vector<TwPath> paths;
    std::vector<TwRecord> records;
};

void BM_SessionGetRecordVsVolume(benchmark::State& state) {
    Setup s(state.range(0) == 1);
    double sessionTotal = 0, volumeTotal = 0;
    std::unique_ptr<TwRecord> out;
    bool volumeFirst = true;
    for (auto _ : state) {
        double volumeTime = 0, sessionTime = 0;
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            if ((side == 0) == volumeFirst) {
                for (const TwPath& path : s.paths)
                    if (s.volume->getRecord(s.token, path, out) != 0)
                        state.SkipWithError("volume read failed");
                volumeTime = secondsSince(start);
            } else {
                for (const TwPath& path : s.paths)
                    if (s.session.getRecord(path, out) != 0)
                        state.SkipWithError("session read failed");
                sessionTime = secondsSince(start);
            }
        }
        volumeFirst = !volumeFirst;
        state.SetIterationTime(sessionTime);
        sessionTotal += sessionTime;
        volumeTotal += volumeTime;
    }
    state.counters["volume_us"] = benchmark::Counter(volumeTotal * 1e6 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(volumeTotal / sessionTotal);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SessionGetRecordVsVolume)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SessionSaveRecordVsVolume(benchmark::State& state) {
    Setup s(state.range(0) == 1);
    double sessionTotal = 0, volumeTotal = 0;
    bool volumeFirst = true;
    for (auto _ : state) {
        double volumeTime = 0, sessionTime = 0;
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            if ((side == 0) == volumeFirst) {
                for (TwRecord& record : s.records)
                    if (s.volume->saveRecord(s.token, record, 0) != 0)
                        state.SkipWithError("volume save failed");
                volumeTime = secondsSince(start);
            } else {
                for (TwRecord& record : s.records)
                    if (s.session.saveRecord(record, 0) != 0)
                        state.SkipWithError("session save failed");
                sessionTime = secondsSince(start);
            }
        }
        volumeFirst = !volumeFirst;
        state.SetIterationTime(sessionTime);
        sessionTotal += sessionTime;
        volumeTotal += volumeTime;
    }
    state.counters["volume_us"] = benchmark::Counter(volumeTotal * 1e6 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(volumeTotal / sessionTotal);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SessionSaveRecordVsVolume)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
