// The local volume over SQLite beside SQLite's own interface on the same file, both in every
// iteration so that they see the same machine.
//
// BM_LocalVolumeGetRecordVsRaw: getRecord of 100,000 stored records by the owner of their bucket
// (path check, locks, read, decode, access decision) beside the raw statement the database runs,
// on a connection with the database's settings: prepared once, the path bound, stepped, the blob
// read, reset. Target: ratio >= 0.5.
// BM_LocalVolumeChildQueryVsRaw: executeQuery of a child spec over the 10,000 members of one
// collection (in a bucket of its own) beside stepping the SELECT the database generates for it.
// The counter `ratio` is the volume's rate over the raw rate (raw time / volume time).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchVolumeStore.h"
#include "TwAuthToken.h"
#include "TwDatabase.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwMembershipSpec.h"
#include "TwPath.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwSqliteConnection.h"
#include "TwSqliteDatabase.h"
#include "TwSqliteQueryGenerator.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

namespace {

const int kRecords = 100000;
const int kMembers = 10000;
const int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

std::shared_ptr<TwXmlSchemaData> schema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

TwPath recordPath(int i) { return TwPath(u"/tw/12/r" + fromUtf8(std::to_string(i))); }

// A file group in the "children" vector of /tw/13/p.
TwRecord member(int i) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwFileGroup.TwDatastoreObject"));
    r.set("p", TwPath(u"/tw/13/m" + fromUtf8(std::to_string(i))), kKeep);
    r.set("ch", int64_t(1000 + i), kKeep);
    r.set("dn", TwString(u"a file group with a name"), kKeep);
    TwRecord memberships;
    TwRecord m;
    m.setObjectType(TwObjectType(u"TwRefVectorMembership"));
    m.set("vn", TwString(u"children"), kKeep);
    m.set("vp", TwPath(u"/tw/13/p"), kKeep);
    memberships.getOrAddField("children$/tw/13/p").setRecord(m, kKeep);
    r.getOrAddField("vm").setRecord(memberships, kKeep);
    return r;
}

TwRecord plain(int i) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwDatastoreObject"));
    r.set("p", recordPath(i), kKeep);
    r.set("ch", int64_t(1000 + i), kKeep);
    r.set("dn", TwString(u"a record with a display name"), kKeep);
    return r;
}

TwQuery childQuery() {
    TwQuery q;
    q.setPath(TwPath(u"/tw/13"));
    q.setName(u"children of p");
    q.addTestSpec(TwObjectType(u"TwFileGroup.TwDatastoreObject"), nullptr,
                  std::make_unique<TwChildSpec>(TwDsId(u"/tw/13/p"), u"children", false), "", true, -1, 0);
    return q;
}

// One volume database for the whole run: the records and the members, then the volume open on
// it (server volume 5).
BenchVolumeStore& store() {
    static BenchVolumeStore s(schema(), 5, [](const std::function<void(const TwRecord&)>& save) {
        for (int i = 0; i < kRecords; ++i)
            save(plain(i));
        for (int i = 0; i < kMembers; ++i)
            save(member(i));
    });
    return s;
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// SQLite's own interface on the volume's file, opened with the settings the database gives its
// connections.
struct RawDb {
    explicit RawDb(const std::string& folder) : connection(u"default_db.sqlite", fromUtf8(folder), kFlags, u"raw") {
        connection.open();
        db = connection.get();
    }
    TwSqliteConnection connection;
    sqlite3* db = nullptr;
};

void BM_LocalVolumeGetRecordVsRaw(benchmark::State& state) {
    BenchVolumeStore& s = store();
    std::vector<TwPath> paths;
    std::vector<std::string> texts;
    for (int i = 0; i < kRecords; ++i) {
        paths.push_back(recordPath(i));
        texts.push_back(toUtf8(paths.back().getText()));
    }
    const TwAuthToken owner(u"tarnwick", u"owner", 12, 0, u"127.0.0.1", u"bench");
    RawDb raw(s.folder + "/vol");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(raw.db, "SELECT data FROM TwBase WHERE p = ?1;", -1, &select, nullptr);
    double volumeTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (const TwPath& p : paths) {
            std::unique_ptr<TwRecord> out;
            if (s.volume.getRecord(owner, p, out) != 0) {
                state.SkipWithError("getRecord failed");
                break;
            }
            benchmark::DoNotOptimize(out.get());
        }
        const double volumeTime = secondsSince(start);
        start = Clock::now();
        size_t bytes = 0;
        for (const std::string& p : texts) {
            sqlite3_bind_text(select, 1, p.c_str(), static_cast<int>(p.size()), SQLITE_STATIC);
            if (sqlite3_step(select) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_blob(select, 0));
                bytes += static_cast<size_t>(sqlite3_column_bytes(select, 0));
            }
            sqlite3_reset(select);
        }
        benchmark::DoNotOptimize(bytes);
        const double rawTime = secondsSince(start);
        state.SetIterationTime(volumeTime);
        volumeTotal += volumeTime;
        rawTotal += rawTime;
    }
    sqlite3_finalize(select);
    state.counters["raw_ms"] = benchmark::Counter(rawTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(rawTotal / volumeTotal);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LocalVolumeGetRecordVsRaw)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LocalVolumeChildQueryVsRaw(benchmark::State& state) {
    BenchVolumeStore& s = store();
    TwQuery query = childQuery();
    const std::string sql = TwSqliteQueryGenerator(schema(), query, &query.getTestSpecs()[0]).generate().getSql();
    const TwAuthToken owner(u"tarnwick", u"owner", 13, 0, u"127.0.0.1", u"bench");
    RawDb raw(s.folder + "/vol");
    double volumeTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (s.volume.executeQuery(owner, query) != 0)
            state.SkipWithError("executeQuery failed");
        const double volumeTime = secondsSince(start);
        start = Clock::now();
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &select, nullptr);
        int rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(select, 0));
            ++rows;
        }
        sqlite3_finalize(select);
        if (rows != kMembers)
            state.SkipWithError("raw rows missing");
        const double rawTime = secondsSince(start);
        state.SetIterationTime(volumeTime);
        volumeTotal += volumeTime;
        rawTotal += rawTime;
    }
    state.counters["raw_ms"] = benchmark::Counter(rawTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(rawTotal / volumeTotal);
    state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_LocalVolumeChildQueryVsRaw)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
