// Saves through the local volume on SQLite beside SQLite's own interface replaying the same
// statements, both in every iteration so that they see the same machine. 500 file groups are
// saved new, then each is saved changed, every save in its own transaction. The statements the
// volume issues (reads, writes, BEGIN and END included) are captured once with sqlite3_trace_v2
// on every connection the process opens; the raw side prepares them all up front on a
// connection with the same PRAGMAs over a second file with the same tables and steps them save
// by save. The counter `ratio` is the volume's rate over the raw rate (raw time / volume
// time); the target is at least 0.5. BM_LocalVolumeSaveWithOpenQueries reports a save with
// 1000 open queries in its bucket.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "TwAuthToken.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalVolume.h"
#include "TwLoginManager.h"
#include "TwQuery.h"
#include "TwQuota.h"
#include "TwRecord.h"
#include "TwSqliteConnection.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteDatabase.h"
#include "TwSqliteStatement.h"
#include "TwTask.h"
#include "TwXmlSchema.h"

namespace {

const int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
const int kRecords = 500;

std::shared_ptr<TwXmlSchemaData> schema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

using Folder = BenchFolder;

TwAuthToken superToken() { return benchSuperToken(); }

// A file group of bucket 12 with one version.
TwRecord fileGroup(int i, int64_t size) {
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/12/g" + fromUtf8(std::to_string(i))));
    group.setName(u"a file group with a name");
    TwFileInfo version;
    version.setTotalSize(size);
    group.addGlobalFile(u"!3_1", version);
    group.setLastKey(u"!3_1");
    return *group.getRecord(true);
}

std::unique_ptr<TwLocalVolume> openVolume(const std::string& dir) {
    auto volume = std::make_unique<TwLocalVolume>();
    volume->setDatabase(std::make_unique<TwSqliteDatabase>(TwPath(fromUtf8(dir)), schema(), u"default_db.sqlite",
                                                           kFlags));
    volume->setVolumeId(3);
    volume->setServer(true);  // no login needed to open; saves take the same road
    volume->open();
    // A server volume charges every file group to its bucket's metrics record.
    TwResourceMetrics metrics;
    metrics.setPath(TwDsIdManager::instance().getQuotaDsId(12));
    TwRecord record = *metrics.getRecord(true);
    volume->saveRecord(superToken(), record, 0);
    return volume;
}

// The statements every connection of the process runs while capturing is on.
struct Capture {
    std::mutex lock;
    bool on = false;
    std::vector<std::string> statements;
    static Capture& instance() {
        static Capture c;
        return c;
    }
};

int traceStatement(unsigned, void*, void* statement, void* text) {
    if (static_cast<const char*>(text)[0] == '-' && static_cast<const char*>(text)[1] == '-')
        return 0;  // a trigger's line
    Capture& c = Capture::instance();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.on)
        return 0;
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (expanded) {
        c.statements.emplace_back(expanded);
        sqlite3_free(expanded);
    }
    return 0;
}

int installTrace(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
    return SQLITE_OK;
}

// The statements of each save of the run: new records first, then their changes.
struct Replay {
    std::vector<std::vector<std::string>> saves;
};

const Replay& captured() {
    static Replay replay = [] {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(installTrace));
        Folder folder;
        std::unique_ptr<TwLocalVolume> volume = openVolume(folder.path);
        Replay r;
        Capture& c = Capture::instance();
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < kRecords; ++i) {
                TwRecord record = pass == 0 ? fileGroup(i, 4096) : fileGroup(i, 8192);
                {
                    std::lock_guard<std::mutex> g(c.lock);
                    c.statements.clear();
                    c.on = true;
                }
                volume->saveRecord(superToken(), record, 0);
                std::lock_guard<std::mutex> g(c.lock);
                c.on = false;
                r.saves.push_back(c.statements);
            }
        }
        volume->close();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(installTrace));
        return r;
    }();
    return replay;
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_LocalVolumeSaveVsRaw(benchmark::State& state) {
    const Replay& replay = captured();
    std::vector<TwRecord> fresh, changed;
    for (int i = 0; i < kRecords; ++i) {
        fresh.push_back(fileGroup(i, 4096));
        changed.push_back(fileGroup(i, 8192));
    }
    double volumeTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        Folder folder;
        std::unique_ptr<TwLocalVolume> volume = openVolume(folder.path + "/volume");

        TwSqliteConnection raw(u"default_db.sqlite", fromUtf8(folder.path + "/raw"), kFlags, u"raw");
        raw.open();  // the same PRAGMAs as the volume's connections
        TwSqliteStatement create;
        TwSqliteCreateGenerator(schema()).generate(create);
        raw.executeStatements(create.getSql());
        std::vector<std::vector<sqlite3_stmt*>> prepared;
        for (const std::vector<std::string>& save : replay.saves) {
            prepared.emplace_back();
            for (const std::string& sql : save) {
                sqlite3_stmt* s = nullptr;
                sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &s, nullptr);
                if (s)
                    prepared.back().push_back(s);
            }
        }

        Clock::time_point start = Clock::now();
        for (TwRecord& r : fresh) {
            TwRecord copy(r);
            if (volume->saveRecord(superToken(), copy, 0) != 0)
                state.SkipWithError("save failed");
        }
        for (TwRecord& r : changed) {
            TwRecord copy(r);
            if (volume->saveRecord(superToken(), copy, 0) != 0)
                state.SkipWithError("save failed");
        }
        const double volumeTime = secondsSince(start);

        start = Clock::now();
        for (std::vector<sqlite3_stmt*>& save : prepared)
            for (sqlite3_stmt* s : save) {
                while (sqlite3_step(s) == SQLITE_ROW) {
                }
                sqlite3_reset(s);
            }
        const double rawTime = secondsSince(start);
        for (std::vector<sqlite3_stmt*>& save : prepared)
            for (sqlite3_stmt* s : save)
                sqlite3_finalize(s);
        volume->close();

        state.SetIterationTime(volumeTime);
        volumeTotal += volumeTime;
        rawTotal += rawTime;
    }
    state.counters["raw_ms"] = benchmark::Counter(rawTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(rawTotal / volumeTotal);
    state.SetItemsProcessed(state.iterations() * 2 * kRecords);
}
BENCHMARK(BM_LocalVolumeSaveVsRaw)->UseManualTime()->Unit(benchmark::kMillisecond);

// A save into a bucket with 1000 open queries, each of which hears of it.
void BM_LocalVolumeSaveWithOpenQueries(benchmark::State& state) {
    Folder folder;
    std::unique_ptr<TwLocalVolume> volume = openVolume(folder.path);
    TwThreadTaskManager callbacks(u"LocalVolumeBench");
    callbacks.start();
    TwDatastoreSession session(volume.get(), &callbacks);
    session.open(superToken());
    std::vector<std::unique_ptr<TwQuery>> queries;
    std::vector<std::unique_ptr<TwQueryListener>> listeners;
    for (int i = 0; i < 1000; ++i) {
        auto query = std::make_unique<TwQuery>(&session);
        query->setPath(TwDsIdManager::instance().getWorkingDsId(12));
        query->addTest(TwObjectType(u"TwFileGroup"), nullptr);
        auto listener = std::make_unique<TwQueryListener>(&session);
        listener->resume();
        query->open(listener.get(), TwQuery::NOTIFY_LIVE, false);
        queries.push_back(std::move(query));
        listeners.push_back(std::move(listener));
    }
    int i = 0;
    for (auto _ : state) {
        TwRecord record = fileGroup(i++, 4096);
        if (volume->saveRecord(superToken(), record, 0) != 0)
            state.SkipWithError("save failed");
    }
    for (auto& q : queries)
        q->close();
    listeners.clear();
    volume->close();
    callbacks.stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalVolumeSaveWithOpenQueries)->Unit(benchmark::kMicrosecond);

}  // namespace
