// The SQLite record store beside SQLite's own interface, in the same run: 10,000 records saved
// in one transaction (a TwBase insert, one TwDatastoreObject row and two TwRefVectorMembership
// rows each), then read back by one SELECT. The store goes through its connection, its prepared
// statements, executeWriteStatement, executeQuery and the query result bridge; the raw side
// prepares the same statements once and binds and steps them itself.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwDatabaseListener.h"
#include "TwDsId.h"
#include "TwPath.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordSchema.h"
#include "TwSqliteConnection.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteDbListenerImpl.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

namespace {

const int kRecords = 10000;
const int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
const char* const kSelect = "SELECT data FROM TwBase ORDER BY id;";

// One record to save: its path, its stored bytes and the column values of its rows.
struct Item {
    std::string path;
    TwBuf data;
    std::string typeName = "TwFileGroup.TwDatastoreObject";
    std::string ch;
    std::string bucket = "12";
};

const std::vector<Item>& items() {
    static const std::vector<Item> all = [] {
        std::vector<Item> out(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            Item& item = out[i];
            item.path = "/tw/12/obj" + std::to_string(i);
            item.ch = std::to_string(1000 + i);
            TwRecord r;
            r.setObjectType(TwObjectType(u"TwFileGroup.TwDatastoreObject"));
            r.set("p", TwPath(fromUtf8(item.path)), TwRecordField::KEEP_FLAGS);
            r.set("dn", TwString(u"a file group with a name"), TwRecordField::KEEP_FLAGS);
            r.set("ch", int64_t(1000 + i), TwRecordField::KEEP_FLAGS);
            r.set("d", false, TwRecordField::KEEP_FLAGS);
            r.compact();
            r.copyRawBytes(item.data);
        }
        return out;
    }();
    return all;
}

// A fresh database file with the datastore schema's tables; removed with its folder.
struct Database {
    Database() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillow-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        TwSqliteConnection c(u"store.sqlite", fromUtf8(dir), kFlags, u"setup");
        c.open();
        TwXmlSchema schema(TwBuiltinSchemas::LOCAL_VOLUME);
        TwSqliteStatement create;
        TwSqliteCreateGenerator(schema.getSchemaData()).generate(create);
        c.executeStatements(create.getSql());
    }
    ~Database() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file() const { return dir + "/store.sqlite"; }
    std::string dir;
};

std::vector<TwSqliteWriteStatement> rowsOf(const Item& item, int64_t id) {
    using W = TwSqliteWriteStatement;
    const std::string i = std::to_string(id);
    return {W(W::REPLACE, u"TwDatastoreObject", {i, item.bucket, item.typeName, item.ch, "0", "0", "15", "0"},
              std::string("REPLACE INTO `TwDatastoreObject` ...")),
            W(W::REPLACE, u"TwRefVectorMembership", {i, item.bucket, "vm", "files$/tw/12/a", "0", "0", "files", "/tw/12/a"},
              std::string("REPLACE INTO `TwRefVectorMembership` ...")),
            W(W::REPLACE, u"TwRefVectorMembership", {i, item.bucket, "vm", "photos$/tw/12/b", "0", "0", "photos", "/tw/12/b"},
              std::string("REPLACE INTO `TwRefVectorMembership` ..."))};
}

void storeInsertAll(TwSqliteConnection& c) {
    c.beginTxn();
    for (const Item& item : items()) {
        int64_t id = -1;
        c.insertBaseTable(id, TwDsId(fromUtf8(item.path)), item.data);
        c.executeWriteStatement(rowsOf(item, id));
    }
    c.commitTxn();
}

// The raw side: the statements of the store's slots, prepared once per connection.
struct RawStatements {
    explicit RawStatements(sqlite3* db) {
        sqlite3_prepare_v2(db, TwSqliteConnection::slotSql(TwSqliteConnection::INSERT_BASE_STMT), -1, &insert, nullptr);
        sqlite3_prepare_v2(db, TwSqliteConnection::slotSql(TwSqliteConnection::REPLACE_DATASTORE_OBJECT_STMT), -1,
                           &object, nullptr);
        sqlite3_prepare_v2(db, TwSqliteConnection::slotSql(TwSqliteConnection::REPLACE_REF_VECTOR_MEMBERSHIP_STMT), -1,
                           &membership, nullptr);
        sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr);
    }
    ~RawStatements() {
        for (sqlite3_stmt* s : {insert, object, membership, select})
            sqlite3_finalize(s);
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* object = nullptr;
    sqlite3_stmt* membership = nullptr;
    sqlite3_stmt* select = nullptr;
};

void stepAndReset(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_clear_bindings(s);
    sqlite3_reset(s);
}

void rawMembership(sqlite3_stmt* s, int64_t id, const char* name, const char* vn, const char* vp) {
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, 12);
    sqlite3_bind_text(s, 3, "vm", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, name, -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 5, 0);
    sqlite3_bind_int(s, 6, 0);
    sqlite3_bind_text(s, 7, vn, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 8, vp, -1, SQLITE_STATIC);
    stepAndReset(s);
}

void rawInsertAll(sqlite3* db, RawStatements& s) {
    sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    int n = 0;
    for (const Item& item : items()) {
        sqlite3_bind_text(s.insert, 1, item.path.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(s.insert, 2, item.data.data(), static_cast<int>(item.data.length()), SQLITE_STATIC);
        stepAndReset(s.insert);
        const int64_t id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(s.object, 1, id);
        sqlite3_bind_int64(s.object, 2, 12);
        sqlite3_bind_text(s.object, 3, item.typeName.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(s.object, 4, 1000 + n++);
        sqlite3_bind_int64(s.object, 5, 0);
        sqlite3_bind_int(s.object, 6, 0);
        sqlite3_bind_int(s.object, 7, 15);
        sqlite3_bind_int(s.object, 8, 0);
        stepAndReset(s.object);
        rawMembership(s.membership, id, "files$/tw/12/a", "files", "/tw/12/a");
        rawMembership(s.membership, id, "photos$/tw/12/b", "photos", "/tw/12/b");
    }
    sqlite3_exec(db, "END TRANSACTION;", nullptr, nullptr, nullptr);
}

void BM_SqliteStoreInsert(benchmark::State& state) {
    items();
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<Database>();
        TwSqliteConnection c(u"store.sqlite", fromUtf8(db->dir), kFlags, u"write1");
        c.open();
        state.ResumeTiming();
        storeInsertAll(c);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SqliteStoreInsert)->Unit(benchmark::kMillisecond);

void BM_SqliteRawInsert(benchmark::State& state) {
    items();
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<Database>();
        TwSqliteConnection c(u"store.sqlite", fromUtf8(db->dir), kFlags, u"raw");
        c.open();  // the same settings on the raw side
        RawStatements s(c.get());
        state.ResumeTiming();
        rawInsertAll(c.get(), s);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SqliteRawInsert)->Unit(benchmark::kMillisecond);

// Counts and frees what the bridge hands on.
struct CountingListener : TwDatabaseListener {
    void handleRecord(TwQuery&, std::unique_ptr<TwRecord>) override { ++count; }
    int count = 0;
};

// A database holding the 10,000 records, shared by the two read benchmarks.
Database& filled() {
    static Database db;
    static bool done = [] {
        TwSqliteConnection c(u"store.sqlite", fromUtf8(db.dir), kFlags, u"fill");
        c.open();
        storeInsertAll(c);
        return true;
    }();
    (void)done;
    return db;
}

void BM_SqliteStoreSelect(benchmark::State& state) {
    TwSqliteConnection c(u"store.sqlite", fromUtf8(filled().dir), kFlags, u"read1");
    c.open();
    TwQuery query;
    query.setPath(TwPath(u"/tw/12"));
    query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    const TwSqliteStatement select(std::string(kSelect), u"all");
    for (auto _ : state) {
        CountingListener target;
        TwSqliteDbListenerImpl bridge(query, target);
        c.executeQuery(select, bridge);
        if (target.count != kRecords)
            state.SkipWithError("records missing");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SqliteStoreSelect)->Unit(benchmark::kMillisecond);

void BM_SqliteRawSelect(benchmark::State& state) {
    TwSqliteConnection c(u"store.sqlite", fromUtf8(filled().dir), kFlags, u"raw");
    c.open();
    RawStatements s(c.get());
    for (auto _ : state) {
        int rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(s.select) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(s.select, 0));
            bytes += static_cast<size_t>(sqlite3_column_bytes(s.select, 0));
            ++rows;
        }
        sqlite3_reset(s.select);
        benchmark::DoNotOptimize(bytes);
        if (rows != kRecords)
            state.SkipWithError("records missing");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SqliteRawSelect)->Unit(benchmark::kMillisecond);

}  // namespace
