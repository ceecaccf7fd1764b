// The SQLite record database beside SQLite's own interface, both in every iteration so that they
// see the same machine: 10,000 file groups (two versions and two memberships each) saved through
// updateRecord in one transaction, then a child-spec query that returns 1,000 of them through
// executeQuery. The raw side runs the same statements, generated once up front, through prepared
// statements in one transaction, and steps the same SELECT. The counter `ratio` is the
// database's rate over the raw rate (raw time / database time); the target is at least 0.5.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "TwBuf.h"
#include "TwDatabase.h"
#include "TwDsId.h"
#include "TwMembershipSpec.h"
#include "TwPath.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordSchema.h"
#include "TwSqliteConnection.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteDatabase.h"
#include "TwSqliteInsertGenerator.h"
#include "TwSqliteQueryGenerator.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

namespace {

const int kGroups = 10000;
const int kParents = 10;  // each parent has 1,000 children
const int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

std::shared_ptr<TwXmlSchemaData> schema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

TwRecord entry(const char16_t* type) {
    TwRecord r;
    r.setObjectType(TwObjectType(type));
    return r;
}

TwRecord fileGroup(int i) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwFileGroup.TwDatastoreObject"));
    r.set("p", TwPath(u"/tw/12/g" + fromUtf8(std::to_string(i))), kKeep);
    r.set("ch", int64_t(1000 + i), kKeep);
    r.set("d", false, kKeep);
    r.set("dn", TwString(u"a file group with a name"), kKeep);
    TwRecord versions;
    for (int v = 0; v < 2; ++v) {
        TwRecord info = entry(u"TwFileInfo");
        info.set("present_on_server", v == 0, kKeep);
        info.set("size", int64_t(4096 * (v + 1)), kKeep);
        versions.getOrAddField(("!" + std::to_string(v) + "_1").c_str()).setRecord(info, kKeep);
    }
    r.getOrAddField("global_map").setRecord(versions, kKeep);
    TwRecord memberships;
    for (int m = 0; m < 2; ++m) {
        TwRecord member = entry(u"TwRefVectorMembership");
        const TwString owner = m == 0 ? u"/tw/12/p" + fromUtf8(std::to_string(i % kParents)) : TwString(u"/tw/12/all");
        member.set("vn", TwString(m == 0 ? u"children" : u"index"), kKeep);
        member.set("vp", TwPath(owner), kKeep);
        memberships.getOrAddField((m == 0 ? "children$" : "index$") + toUtf8(owner)).setRecord(member, kKeep);
    }
    r.getOrAddField("vm").setRecord(memberships, kKeep);
    return r;
}

struct Group {
    TwPath path;
    TwRecord record;
    TwBuf data;
    std::vector<TwSqliteWriteStatement> rows;  // generated once, for base row id index + 1
};

const std::vector<Group>& groups() {
    static const std::vector<Group> all = [] {
        std::vector<Group> out(kGroups);
        for (int i = 0; i < kGroups; ++i) {
            Group& g = out[i];
            g.record = fileGroup(i);
            g.record.get("p", g.path);
            TwDatabase::packRecord(g.record, g.data);
            TwSqliteInsertGenerator(schema()).generate(i + 1, TwDsId(g.path), g.record, nullptr, g.rows);
        }
        return out;
    }();
    return all;
}

TwQuery childQuery() {
    TwQuery q;
    q.setPath(TwPath(u"/tw/12"));
    q.setName(u"children of p3");
    q.addTestSpec(TwObjectType(u"TwFileGroup.TwDatastoreObject"), nullptr,
                  std::make_unique<TwChildSpec>(TwDsId(u"/tw/12/p3"), u"children", false), "", true, -1, 0);
    return q;
}

using Folder = BenchFolder;

// The raw side's statements: the connection's slot texts, bound by each table's column kinds.
struct RawTable {
    int slot;
    const char* kinds;
};
const std::map<TwString, RawTable>& rawTables() {
    static const std::map<TwString, RawTable> tables = {
        {u"TwFileGroup", {TwSqliteConnection::REPLACE_FILE_GROUP_STMT, "LLIII"}},
        {u"TwFileInfo", {TwSqliteConnection::REPLACE_FILE_INFO_STMT, "LLTTIIIIIT"}},
        {u"TwDatastoreObject", {TwSqliteConnection::REPLACE_DATASTORE_OBJECT_STMT, "LLTLLIII"}},
        {u"TwRefVectorMembership", {TwSqliteConnection::REPLACE_REF_VECTOR_MEMBERSHIP_STMT, "LLTTIITT"}},
    };
    return tables;
}

struct Raw {
    explicit Raw(sqlite3* db) : db(db) {
        sqlite3_prepare_v2(db, TwSqliteConnection::slotSql(TwSqliteConnection::INSERT_BASE_STMT), -1, &insert, nullptr);
        for (const auto& t : rawTables())
            sqlite3_prepare_v2(db, TwSqliteConnection::slotSql(t.second.slot), -1, &replace[t.first], nullptr);
    }
    ~Raw() {
        sqlite3_finalize(insert);
        for (auto& r : replace)
            sqlite3_finalize(r.second);
    }
    static void stepAndReset(sqlite3_stmt* s) {
        sqlite3_step(s);
        sqlite3_clear_bindings(s);
        sqlite3_reset(s);
    }
    void saveAll() {
        sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
        for (const Group& g : groups()) {
            const std::string p = toUtf8(g.path.getText());
            sqlite3_bind_text(insert, 1, p.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, g.data.data(), static_cast<int>(g.data.length()), SQLITE_STATIC);
            stepAndReset(insert);
            for (const TwSqliteWriteStatement& row : g.rows) {
                const RawTable& table = rawTables().at(row.getTable());
                sqlite3_stmt* s = replace[row.getTable()];
                const std::vector<std::string>& values = row.getValues();
                for (size_t i = 0; i < values.size(); ++i) {
                    const int index = static_cast<int>(i + 1);
                    if (table.kinds[i] == 'T')
                        sqlite3_bind_text(s, index, values[i].c_str(), -1, SQLITE_STATIC);
                    else
                        sqlite3_bind_int64(s, index, std::strtoll(values[i].c_str(), nullptr, 10));
                }
                stepAndReset(s);
            }
        }
        sqlite3_exec(db, "END TRANSACTION;", nullptr, nullptr, nullptr);
    }
    int select(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        int rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(s, 0));
            bytes += static_cast<size_t>(sqlite3_column_bytes(s, 0));
            ++rows;
        }
        sqlite3_finalize(s);
        benchmark::DoNotOptimize(bytes);
        return rows;
    }
    sqlite3* db;
    sqlite3_stmt* insert = nullptr;
    std::map<TwString, sqlite3_stmt*> replace;
};

struct Counter : TwDatabaseListener {
    void handleRecord(TwQuery&, std::unique_ptr<TwRecord>) override { ++count; }
    int count = 0;
};

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Saves: the database's updateRecord in one transaction beside the raw statements.
void BM_SqliteDatabaseSaveVsRaw(benchmark::State& state) {
    groups();
    double storeTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        Folder folder;
        TwSqliteDatabase db(TwPath(fromUtf8(folder.path + "/store")), schema(), u"default_db.sqlite", kFlags);
        db.open();
        TwSqliteConnection raw(u"default_db.sqlite", fromUtf8(folder.path + "/raw"), kFlags, u"raw");
        raw.open();  // the same settings on the raw side
        TwSqliteStatement create;
        TwSqliteCreateGenerator(schema()).generate(create);
        raw.executeStatements(create.getSql());
        Raw statements(raw.get());

        Clock::time_point start = Clock::now();
        std::unique_ptr<TwTxn> txn = db.createTxn();
        txn->start();
        for (const Group& g : groups())
            if (db.updateRecord(g.path, nullptr, g.record, txn.get()) != 0)
                state.SkipWithError("save failed");
        txn->commit();
        txn.reset();
        const double store = secondsSince(start);

        start = Clock::now();
        statements.saveAll();
        const double rawTime = secondsSince(start);
        state.SetIterationTime(store);
        storeTotal += store;
        rawTotal += rawTime;
    }
    state.counters["raw_ms"] = benchmark::Counter(rawTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(rawTotal / storeTotal);
    state.SetItemsProcessed(state.iterations() * kGroups);
}
BENCHMARK(BM_SqliteDatabaseSaveVsRaw)->UseManualTime()->Unit(benchmark::kMillisecond);

// The child-spec query: executeQuery (SELECT, decoding and the in-memory test of every row)
// beside stepping the same SELECT.
void BM_SqliteDatabaseChildQueryVsRaw(benchmark::State& state) {
    Folder folder;
    TwSqliteDatabase db(TwPath(fromUtf8(folder.path + "/store")), schema(), u"default_db.sqlite", kFlags);
    db.open();
    {
        std::unique_ptr<TwTxn> txn = db.createTxn();
        txn->start();
        for (const Group& g : groups())
            db.updateRecord(g.path, nullptr, g.record, txn.get());
        txn->commit();
    }
    TwQuery query = childQuery();
    const std::string sql = TwSqliteQueryGenerator(schema(), query, &query.getTestSpecs()[0]).generate().getSql();
    TwSqliteConnection raw(u"default_db.sqlite", fromUtf8(folder.path + "/store"), kFlags, u"raw");
    raw.open();
    Raw statements(raw.get());
    double storeTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        Counter counter;
        if (db.executeQuery(query, counter) != 0 || counter.count != kGroups / kParents)
            state.SkipWithError("query failed");
        const double store = secondsSince(start);
        start = Clock::now();
        if (statements.select(sql) != kGroups / kParents)
            state.SkipWithError("raw rows missing");
        const double rawTime = secondsSince(start);
        state.SetIterationTime(store);
        storeTotal += store;
        rawTotal += rawTime;
    }
    state.counters["raw_ms"] = benchmark::Counter(rawTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(rawTotal / storeTotal);
    state.SetItemsProcessed(state.iterations() * (kGroups / kParents));
}
BENCHMARK(BM_SqliteDatabaseChildQueryVsRaw)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
