#pragma once
// Helpers of the SQL generators' tests: records of the datastore schema's types with their maps,
// and databases made by the create generator from a schema text, on which records are saved
// through the insert generator and queries run through the query generator and the bridge.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TwDsId.h"
#include "TwRecordSchema.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteDbListenerImpl.h"
#include "TwSqliteInsertGenerator.h"
#include "TwSqliteQueryGenerator.h"
#include "TwSqliteTestSupport.h"
#include "TwXmlSchema.h"

namespace gentest {

using namespace sqlitetest;

inline const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
inline const char16_t* const kRootFolder = u"TwRootFolder.TwFolder.TwCollection.TwDatastoreObject";
inline const char16_t* const kFileGroup = u"TwFileGroup.TwDatastoreObject";

inline TwRecord object(const char16_t* type, const char16_t* path, int64_t ch = 3) {
    TwRecord r;
    r.setObjectType(TwObjectType(type));
    r.set("p", TwPath(path), kKeep);
    r.set("ch", ch, kKeep);
    r.set("d", false, kKeep);
    return r;
}

inline TwRecord membership(const char16_t* vp, const TwString& vn, int rm = -1) {
    TwRecord m;
    m.setObjectType(TwObjectType(u"TwRefVectorMembership"));
    m.set("vn", vn, kKeep);
    m.set("vp", TwPath(vp), kKeep);
    if (rm >= 0)
        m.set("rm", rm == 1, kKeep);
    return m;
}

inline TwRecord fileInfo(bool present) {
    TwRecord f;
    f.setObjectType(TwObjectType(u"TwFileInfo"));
    f.set("present_on_server", present, kKeep);
    return f;
}

inline void setMap(TwRecord& r, const char* name, const std::vector<std::pair<std::string, TwRecord>>& entries) {
    TwRecord map;
    for (const auto& e : entries)
        map.getOrAddField(e.first.c_str()).setRecord(e.second, kKeep);
    r.getOrAddField(name).setRecord(map, kKeep);
}

inline std::shared_ptr<TwXmlSchemaData> schemaOf(const char16_t* text) { return TwXmlSchema(text).getSchemaData(); }

inline std::vector<std::string> sqlOf(const std::vector<TwSqliteWriteStatement>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.getSql());
    return out;
}

// A database file with the tables of one schema text, its connection and its schema data.
struct Db {
    explicit Db(const char16_t* text) : data(schemaOf(text)), c(openConnection(dir)) {
        TwSqliteStatement create;
        TwSqliteCreateGenerator(data).generate(create);
        EXPECT_EQ(0, c->executeStatements(create.getSql()));
    }
    // Saves the record's base row and the generators' rows; its id.
    int64_t save(const TwRecord& record, const TwRecord* previous = nullptr) {
        TwPath p;
        record.get("p", p);
        int64_t id = -1;
        c->getBaseTableID(TwDsId(p), id);
        EXPECT_EQ(0, c->insertBaseTable(id, TwDsId(p), bytesOf(record)));
        std::vector<TwSqliteWriteStatement> rows;
        TwSqliteInsertGenerator(data).generate(id, TwDsId(p), record, previous, rows);
        EXPECT_EQ(0, c->executeWriteStatement(rows));
        return id;
    }
    // SQLite's message when the text does not prepare or run; empty when it does.
    std::string runs(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(c->get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return sqlite3_errmsg(c->get()) + std::string(" in ") + sql;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(c->get()) + std::string(" in ") + sql;
    }
    std::string sql(const TwQuery& query, const TwQuery::TestSpec* spec) {
        return TwSqliteQueryGenerator(data, query, spec).generate().getSql();
    }
    // The paths the query delivers through the generated SELECTs and the result bridge, one
    // SELECT per test specification.
    std::vector<std::u16string> results(TwQuery& query) {
        KeepingListener keep;
        TwSqliteDbListenerImpl bridge(query, keep);
        if (query.size() == 0) {
            EXPECT_EQ(0, c->executeQuery(TwSqliteQueryGenerator(data, query, nullptr).generate(), bridge));
        } else {
            TwQuery::TestSpecIterator it(query);
            const TwQuery::TestSpec* spec = nullptr;
            while (it.next(spec)) {
                const TwSqliteStatement s = TwSqliteQueryGenerator(data, query, spec).generate();
                EXPECT_EQ("", runs(s.getSql()));
                EXPECT_EQ(0, c->executeQuery(s, bridge));
            }
        }
        return keep.paths();
    }
    std::string cliQuery(const std::string& text) { return cli(dir, dbFile(dir), text); }

    ScratchDir dir;
    std::shared_ptr<TwXmlSchemaData> data;
    std::unique_ptr<TwSqliteConnection> c;
};

inline TwRecord rootFolder() {
    TwRecord r = object(kRootFolder, u"/tw/5/x");
    setMap(r, "vm", {{"k", membership(u"/tw/5/p", u"children")}});
    TwRecord perms;
    perms.setObjectType(TwObjectType(u"TwPermissionsSet"));
    setMap(r, "permset_map", {{"ps", perms}});
    return r;
}

}  // namespace gentest
