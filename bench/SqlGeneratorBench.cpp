// The SQL generators beside SQLite's own interface, in the same run: generating the SELECT of a
// query with one specification (an equality and a child membership spec) beside
// sqlite3_prepare_v2 of that SELECT on a database with the datastore's tables; and generating
// the write statements of a file group with four versions and two memberships beside binding and
// stepping the same rows through prepared REPLACE statements (inside one transaction).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TwDsId.h"
#include "TwMembershipSpec.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordSchema.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteInsertGenerator.h"
#include "TwSqliteQueryGenerator.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

std::shared_ptr<TwXmlSchemaData> schemas() {
    static const std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

// A scratch database with the datastore's tables; removed at exit.
sqlite3* database() {
    static sqlite3* db = [] {
        static const std::string dir = [] {
            std::string tmpl = (std::filesystem::temp_directory_path() / "quillow-genbench-XXXXXX").string();
            if (!::mkdtemp(tmpl.data()))
                std::abort();
            std::atexit([] { std::filesystem::remove_all(dir); });
            return tmpl;
        }();
        sqlite3* handle = nullptr;
        if (sqlite3_open((dir + "/bench.sqlite").c_str(), &handle) != SQLITE_OK)
            std::abort();
        sqlite3_exec(handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=1;", nullptr, nullptr, nullptr);
        TwSqliteStatement create;
        TwSqliteCreateGenerator(schemas()).generate(create);
        if (sqlite3_exec(handle, create.getSql().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        return handle;
    }();
    return db;
}

const TwQuery& query() {
    static const TwQuery q = [] {
        TwQuery out;
        out.setPath(TwPath(u"/tw/12"));
        out.setName(u"bench");
        out.addTestSpec(TwObjectType(u"TwFileGroup.TwDatastoreObject"),
                        std::make_unique<TwEqualOp>("over_quota", TwValue(true), false),
                        std::make_unique<TwChildSpec>(TwDsId(u"/tw/12/folder"), u"children", false), "", true, 100, 0);
        return out;
    }();
    return q;
}

std::string selectText() {
    return TwSqliteQueryGenerator(schemas(), query(), &query().getTestSpecs().front()).generate().getSql();
}

void BM_QueryGenerate(benchmark::State& state) {
    const TwQuery& q = query();
    const TwQuery::TestSpec* spec = &q.getTestSpecs().front();
    for (auto _ : state) {
        TwSqliteStatement s = TwSqliteQueryGenerator(schemas(), q, spec).generate();
        benchmark::DoNotOptimize(s.getSql().data());
    }
}
BENCHMARK(BM_QueryGenerate);

void BM_QueryPrepareRaw(benchmark::State& state) {
    sqlite3* db = database();
    const std::string sql = selectText();
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    }
}
BENCHMARK(BM_QueryPrepareRaw);

TwRecord fileGroup() {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwFileGroup.TwDatastoreObject"));
    r.set("p", TwPath(u"/tw/12/group"), kKeep);
    r.set("ch", int64_t(4711), kKeep);
    r.set("d", false, kKeep);
    r.set("over_quota", false, kKeep);
    TwRecord versions;
    for (int i = 0; i < 4; ++i) {
        TwRecord v;
        v.setObjectType(TwObjectType(u"TwFileInfo"));
        v.set("present_on_server", i % 2 == 0, kKeep);
        v.set("have_local_copy", true, kKeep);
        v.set("source_dsid", TwPath(u"/tw/12/source"), kKeep);
        versions.getOrAddField(("v" + std::to_string(i)).c_str()).setRecord(v, kKeep);
    }
    r.getOrAddField("global_map").setRecord(versions, kKeep);
    TwRecord vm;
    for (int i = 0; i < 2; ++i) {
        TwRecord m;
        m.setObjectType(TwObjectType(u"TwRefVectorMembership"));
        m.set("vn", TwString(u"children"), kKeep);
        m.set("vp", TwPath(i ? u"/tw/12/folder2" : u"/tw/12/folder"), kKeep);
        vm.getOrAddField(i ? "children$2" : "children").setRecord(m, kKeep);
    }
    r.getOrAddField("vm").setRecord(vm, kKeep);
    return r;
}

void BM_InsertGenerate(benchmark::State& state) {
    const TwRecord record = fileGroup();
    const TwDsId path(u"/tw/12/group");
    for (auto _ : state) {
        std::vector<TwSqliteWriteStatement> rows;
        TwSqliteInsertGenerator(schemas()).generate(7, path, record, nullptr, rows);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_InsertGenerate);

// The same rows bound into prepared REPLACE statements and stepped, as the connection runs them.
void BM_InsertRunRaw(benchmark::State& state) {
    sqlite3* db = database();
    std::vector<TwSqliteWriteStatement> rows;
    TwSqliteInsertGenerator(schemas()).generate(7, TwDsId(u"/tw/12/group"), fileGroup(), nullptr, rows);
    struct Prepared {
        sqlite3_stmt* stmt;
        std::vector<std::string> values;
    };
    std::vector<Prepared> prepared;
    for (const TwSqliteWriteStatement& row : rows) {
        std::string columns = row.getSql().substr(0, row.getSql().find(" VALUES ("));
        std::string params;
        for (size_t i = 1; i <= row.getValues().size(); ++i)
            params += (i > 1 ? ", ?" : "?") + std::to_string(i);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, (columns + " VALUES (" + params + ");").c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            state.SkipWithError(sqlite3_errmsg(db));
        prepared.push_back({stmt, row.getValues()});
    }
    sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        for (Prepared& p : prepared) {
            for (size_t i = 0; i < p.values.size(); ++i)
                sqlite3_bind_text(p.stmt, int(i + 1), p.values[i].c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(p.stmt) != SQLITE_DONE)
                state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_clear_bindings(p.stmt);
            sqlite3_reset(p.stmt);
        }
    }
    sqlite3_exec(db, "END TRANSACTION;", nullptr, nullptr, nullptr);
    for (Prepared& p : prepared)
        sqlite3_finalize(p.stmt);
}
BENCHMARK(BM_InsertRunRaw);

}  // namespace
