// The cost of the file groups' prune callbacks on a server volume's save path, one thread:
//   BM_PruneCallbacksSaveVsPlain  a file group of 10,000 versions, each kept (immunized), saved
//                                 changed through a server volume on SQLite that runs the file
//                                 filter and the pruning callback, against the same save on a
//                                 second server volume without callbacks. Both saves run inside
//                                 each iteration, each in its own transaction. Counter "ratio":
//                                 the plain save's time over the pruned one's (target at least
//                                 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "BenchScratch.h"
#include "TwAuthToken.h"
#include "TwDsId.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalVolume.h"
#include "TwPruneCheck.h"
#include "TwQuota.h"
#include "TwRecord.h"
#include "TwSqliteDatabase.h"
#include "TwXmlSchema.h"

namespace {

const int kVersions = 10000;

std::unique_ptr<TwLocalVolume> serverVolume(const std::string& dir, bool withCallbacks) {
    static std::shared_ptr<TwXmlSchemaData> schema = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    auto volume = std::make_unique<TwLocalVolume>();
    volume->setDatabase(std::make_unique<TwSqliteDatabase>(TwPath(fromUtf8(dir)), schema, u"default_db.sqlite",
                                                           0x6 /* read-write, create */));
    volume->setVolumeId(3);
    volume->setServer(true);
    if (withCallbacks) {
        // What the volume manager registers on a server volume.
        const TwObjectType type(u"TwFileGroup");
        volume->addPruningCallback(
            type, std::make_unique<TwPruningCallback>(std::make_unique<TwBasicPruneCheckFactory<TwServerPruneCheck>>(),
                                                      TwPrunedVersionsField::SERVER, true, true));
        volume->addFileFilterCallback(type, std::make_unique<TwFileFilterCallback>(TwPrunedVersionsField::SERVER));
    }
    volume->open();
    TwResourceMetrics metrics;
    metrics.setPath(TwDsIdManager::instance().getQuotaDsId(12));
    TwRecord record = *metrics.getRecord(true);
    volume->saveRecord(benchSuperToken(), record, 0);
    return volume;
}

// The group with its 10,000 versions in one chain, every one on the server and immunized.
TwRecord bigGroup() {
    TwRecord group;
    group.setObjectType(TwFileGroup().getObjectType());
    TwDatastoreObject::setPathOf(group, TwDsId(u"/tw/12/big"));
    group.set("dn", TwString(u"big"), 0);
    TwRecord map;
    for (int i = 1; i <= kVersions; ++i) {
        TwRecord version;
        TwFileInfo().save(version);
        version.set("present_on_server", true, 0);
        version.set("immune_from_pruning", true, 0);
        if (i > 1)
            version.set("local_previous_key", u"!3_" + fromUtf8(std::to_string(i - 1)), TwRecordField::LOCAL);
        map.set(("!3_" + std::to_string(i)).c_str(), version, 0);
    }
    group.set("global_map", map, 0);
    return group;
}

using Clock = std::chrono::steady_clock;

double timedSave(TwLocalVolume& volume, const TwRecord& group, int round) {
    TwRecord changed(group);
    changed.set("dn", u"big " + fromUtf8(std::to_string(round)), 0);
    const auto start = Clock::now();
    volume.saveRecord(benchSuperToken(), changed, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PruneCallbacksSaveVsPlain(benchmark::State& state) {
    BenchFolder prunedDir, plainDir;
    std::unique_ptr<TwLocalVolume> pruned = serverVolume(prunedDir.path, true);
    std::unique_ptr<TwLocalVolume> plain = serverVolume(plainDir.path, false);
    TwRecord group = bigGroup();
    for (TwLocalVolume* volume : {pruned.get(), plain.get()}) {
        TwRecord first(group);
        volume->saveRecord(benchSuperToken(), first, 0);
    }
    double prunedTotal = 0, plainTotal = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const double p = timedSave(*plain, group, round);
        const double q = timedSave(*pruned, group, round);
        plainTotal += p;
        prunedTotal += q;
        state.SetIterationTime(p + q);
    }
    state.counters["ratio"] = plainTotal / prunedTotal;
    state.counters["pruned_ms"] = prunedTotal * 1000 / static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plainTotal * 1000 / static_cast<double>(state.iterations());
    pruned->close();
    plain->close();
}
BENCHMARK(BM_PruneCallbacksSaveVsPlain)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
