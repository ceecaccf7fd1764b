// Records on a connection: base rows in TwBase, the prepared per-table writes, deletes by id or
// by their own SQL, and queries with the three prepared statements chosen by their builders.
#include <gtest/gtest.h>

#include "TwDsId.h"
#include "TwException.h"
#include "TwRecordSchema.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteTestSupport.h"
#include "TwTestSupport.h"
#include "TwXmlSchema.h"

namespace {

using namespace sqlitetest;

const char* const kCategory = "datastore.sqlite.connection";

// A connection on a database with the tables of the datastore and the sync schemas.
struct Store {
    Store() : c(openConnection(dir)) {
        for (const char16_t* text : {TwBuiltinSchemas::LOCAL_VOLUME, TwBuiltinSchemas::FS_SYNC}) {
            TwXmlSchema schema(text);
            TwSqliteStatement create;
            TwSqliteCreateGenerator(schema.getSchemaData()).generate(create);
            EXPECT_EQ(0, c->executeStatements(create.getSql()));
        }
    }
    int64_t insert(const TwRecord& record) {
        TwPath p;
        record.get("p", p);
        int64_t id = -1;
        EXPECT_EQ(0, c->insertBaseTable(id, TwDsId(p), bytesOf(record)));
        return id;
    }
    std::string query(const std::string& sql) { return cli(dir, dbFile(dir), sql); }

    ScratchDir dir;
    std::unique_ptr<TwSqliteConnection> c;
};

TEST(TwSqliteRecordRows, BaseRowsAreInsertedLookedUpAndUpdatedInPlace) {
    Store s;
    int64_t id = 99;
    EXPECT_EQ(1, s.c->getBaseTableID(TwDsId(u"/tw/1/a"), id));
    EXPECT_EQ(-1, id);

    const TwRecord first = objectRecord(u"/tw/1/a", 1);
    ASSERT_EQ(0, s.c->insertBaseTable(id, TwDsId(u"/tw/1/a"), bytesOf(first)));
    EXPECT_NE(-1, id);
    int64_t found = -1;
    EXPECT_EQ(0, s.c->getBaseTableID(TwDsId(u"/tw/1/a"), found));
    EXPECT_EQ(id, found);

    const TwRecord second = objectRecord(u"/tw/1/a", 2);
    const int64_t before = id;
    ASSERT_EQ(0, s.c->insertBaseTable(id, TwDsId(u"/tw/1/a"), bytesOf(second)));
    EXPECT_EQ(before, id);
    const TwBuf stored = bytesOf(second);
    std::string hex;
    for (size_t i = 0; i < stored.length(); ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", stored.data()[i]);
        hex += b;
    }
    EXPECT_EQ(std::to_string(id) + "|" + hex + "\n", s.query("SELECT id, hex(data) FROM TwBase;"));

    TwBuf read;
    ASSERT_EQ(0, s.c->getRecord(TwDsId(u"/tw/1/a"), read));
    EXPECT_TRUE(read == stored);
    TwRecord record(TwRecord::noStorage);
    ASSERT_EQ(0, s.c->getBaseTableIDAndRecord(TwDsId(u"/tw/1/a"), found, record));
    EXPECT_EQ(id, found);
    int64_t ch = 0;
    record.get("ch", ch);
    EXPECT_EQ(2, ch);
    EXPECT_EQ(u"TwDatastoreObject", record.getObjectType().getTypeName());
    EXPECT_EQ(1, s.c->getRecord(TwDsId(u"/tw/1/b"), read));
    EXPECT_EQ(1, s.c->getBaseTableIDAndRecord(TwDsId(u"/tw/1/b"), found, record));
    EXPECT_EQ(-1, found);
}

TEST(TwSqliteRecordRows, InsertOfAStoredPathThrowsAndUpdateOfAnAbsentOneWritesNothing) {
    Store s;
    s.insert(objectRecord(u"/tw/1/a", 1));
    try {
        s.c->saveRecord(TwDsId(u"/tw/1/a"), bytesOf(objectRecord(u"/tw/1/a", 2)), true);
        FAIL() << "insert succeeded";
    } catch (const TwSqliteException& e) {
        EXPECT_EQ(SQLITE_CONSTRAINT, e.getCode());
    }
    EXPECT_EQ(0, s.c->saveRecord(TwDsId(u"/tw/1/b"), bytesOf(objectRecord(u"/tw/1/b", 2)), false));
    EXPECT_EQ("1\n", s.query("SELECT count(*) FROM TwBase;"));
    // The statements stay usable after the failure.
    int64_t id = -1;
    EXPECT_EQ(0, s.c->insertBaseTable(id, TwDsId(u"/tw/1/b"), bytesOf(objectRecord(u"/tw/1/b", 2))));
}

TEST(TwSqliteRecordRows, ReplacesLandInTheirTablesWithFullSixtyFourBitValues) {
    Store s;
    const int64_t id = s.insert(objectRecord(u"/tw/4294967295/a", 1));
    const std::string i = std::to_string(id);
    const std::string bucket = "4294967295";
    const std::string ch = "1099511627776";
    using W = TwSqliteWriteStatement;
    std::vector<W> writes = {
        W(W::REPLACE, u"TwFsInfo", {i, "/tw/5/x", ch, "7"}, std::string("REPLACE INTO `TwFsInfo` ...")),
        W(W::REPLACE, u"TwCollection", {i, bucket}, std::string("REPLACE INTO `TwCollection` ...")),
        W(W::REPLACE, u"TwPermissionsSet", {i, bucket, "permset_map", "k1"}, std::string("...")),
        W(W::REPLACE, u"TwFileGroup", {i, bucket, "1", "0", "1"}, std::string("...")),
        W(W::REPLACE, u"TwFileInfo", {i, bucket, "global_map", "v1", "1", "0", "1", "0", "1", "/tw/5/src"},
          std::string("...")),
        W(W::REPLACE, u"TwDatastoreObject", {i, bucket, "TwFileGroup.TwDatastoreObject", ch, "1099511627777", "0", "15",
                                             "1"},
          std::string("...")),
        W(W::REPLACE, u"TwRefVectorMembership", {i, bucket, "vm", "files$/tw/5/o", "0", "1", "files", "/tw/5/o"},
          std::string("...")),
    };
    ASSERT_EQ(0, s.c->executeWriteStatement(writes));
    EXPECT_EQ(i + "|/tw/5/x|" + ch + "|7\n", s.query("SELECT id, dsid, fs_id, reco_chid FROM TwFsInfo;"));
    EXPECT_EQ(i + "|" + bucket + "\n", s.query("SELECT * FROM TwCollection;"));
    EXPECT_EQ(i + "|" + bucket + "|permset_map|k1\n", s.query("SELECT * FROM TwPermissionsSet;"));
    EXPECT_EQ(i + "|" + bucket + "|1|0|1\n",
              s.query("SELECT id, bucket_id, mon_tmp, over_quota, shrf_over_quota FROM TwFileGroup;"));
    EXPECT_EQ(i + "|" + bucket + "|global_map|v1|1|0|1|0|1|/tw/5/src\n",
              s.query("SELECT id, bucket_id, field_context, field_name, download_requested, have_local_copy, "
                      "locked_by_user, present_on_server, res_dl_requested, source_dsid FROM TwFileInfo;"));
    EXPECT_EQ(i + "|" + bucket + "|TwFileGroup.TwDatastoreObject|" + ch + "|1099511627777|0|15|1\n",
              s.query("SELECT id, bucket_id, typename, ch, clch, d, f, fs FROM TwDatastoreObject;"));
    EXPECT_EQ(i + "|" + bucket + "|vm|files$/tw/5/o|0|1|files|/tw/5/o\n",
              s.query("SELECT id, bucket_id, field_context, field_name, orphan, rm, vn, vp FROM "
                      "TwRefVectorMembership;"));
}

TEST(TwSqliteRecordRows, WriteListStopsAtAReplaceItCannotBind) {
    Store s;
    using W = TwSqliteWriteStatement;
    struct Case {
        W bad;
        const char* logged;
    } cases[] = {
        {W(W::REPLACE, u"TwFoo", {"1", "2"}, std::string("REPLACE INTO `TwFoo` (id) VALUES (1);")),
         "wong table, sql=REPLACE INTO `TwFoo` (id) VALUES (1);"},
        {W(W::REPLACE, u"TwCollection", {"1"}, std::string("short")), "wrong value count 1 for 2 parameters"},
        {W(W::REPLACE, u"twcollection", {"1", "2"}, std::string("lower case")), "wong table, sql=lower case"},
    };
    int64_t n = 0;
    for (const Case& c : cases) {
        ++n;
        std::vector<W> writes = {W(W::REPLACE, u"TwCollection", {std::to_string(n), "7"}, std::string("ok")), c.bad,
                                 W(W::REPLACE, u"TwCollection", {"100", "7"}, std::string("after"))};
        twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
        EXPECT_EQ(4, s.c->executeWriteStatement(writes));
        bool logged = false;
        for (const auto& m : log.messages())
            logged = logged || m.find(c.logged) != std::string::npos;
        EXPECT_TRUE(logged) << c.logged;
    }
    // Each list's first write stayed done, none of the writes after the refused one ran.
    EXPECT_EQ("1\n2\n3\n", s.query("SELECT id FROM TwCollection ORDER BY id;"));
}

TEST(TwSqliteRecordRows, DeletesGoByIdWhereTheyCanAndByTheirOwnSqlOtherwise) {
    Store s;
    const int64_t a = s.insert(objectRecord(u"/tw/1/a", 1));
    s.insert(objectRecord(u"/tw/1/b", 1));
    using W = TwSqliteWriteStatement;
    twtest::MessageCapture log(kCategory, TW_LEVEL_DEBUG2);
    // With an id the prepared statement runs and the statement's text is only logged.
    ASSERT_EQ(0, s.c->executeWriteStatement({W(W::DELETE, u"TwBase", a, std::string("DELETE nothing by id"))}));
    EXPECT_EQ("/tw/1/b\n", s.query("SELECT p FROM TwBase;"));
    for (const auto& m : log.messages())
        EXPECT_EQ(std::string::npos, m.find("Delete. prepare each time: "));
    ASSERT_EQ(0, s.c->executeWriteStatement(
                     {W(W::DELETE, u"TwBase", int64_t(-1), std::string("DELETE FROM `TwBase` WHERE p = '/tw/1/b';"))}));
    EXPECT_EQ("", s.query("SELECT p FROM TwBase;"));
    bool prepared = false;
    for (const auto& m : log.messages())
        prepared = prepared || m == "Delete. prepare each time: DELETE FROM `TwBase` WHERE p = '/tw/1/b';";
    EXPECT_TRUE(prepared);
    EXPECT_EQ(4, s.c->executeWriteStatement({W(W::DELETE, u"TwFileInfo", int64_t(-1), std::string(" "))}));
}

TEST(TwSqliteRecordRows, PreparedQueriesAreChosenByTheirBuildersNotByName) {
    Store s;
    const int64_t fs = s.insert(objectRecord(u"/tw/5/fsinfo", 1, u"TwFsInfo"));
    const int64_t pool = s.insert(objectRecord(u"/tw/5/pool", 1));
    const int64_t root = s.insert(objectRecord(u"/tw/5/root", 1));
    s.insert(objectRecord(u"/tw/5/other", 1));
    using W = TwSqliteWriteStatement;
    ASSERT_EQ(0, s.c->executeWriteStatement(
                     {W(W::REPLACE, u"TwFsInfo", {std::to_string(fs), "/tw/5/x", "3", "0"}, std::string("fs")),
                      W(W::REPLACE, u"TwDatastoreObject",
                        {std::to_string(pool), "5", "TwCollection.TwQuotaPool.TwDatastoreObject", "1", "0", "0", "15",
                         "0"},
                        std::string("pool")),
                      W(W::REPLACE, u"TwDatastoreObject",
                        {std::to_string(root), "5", "TwCollection.TwFolder.TwRootFolder.TwDatastoreObject", "1", "0",
                         "0", "15", "0"},
                        std::string("root"))}));

    struct Case {
        TwSqliteStatement statement;
        std::vector<std::u16string> paths;
    } cases[] = {
        {TwSqliteStatement::getFsInfo(TwDsId(u"/tw/5/x")), {u"/tw/5/fsinfo"}},
        {TwSqliteStatement::getFsInfo(TwDsId(u"/tw/5/x' OR '1'='1")), {}},
        {TwSqliteStatement::quotaPool(5), {u"/tw/5/pool"}},
        {TwSqliteStatement::quotaPool(6), {}},
        {TwSqliteStatement::rootFolders(5), {u"/tw/5/root"}},
        // A generated statement runs its own text, whatever its name says.
        {TwSqliteStatement(std::string("SELECT data FROM TwBase WHERE p = '/tw/5/other';"), u"getFsInfo"),
         {u"/tw/5/other"}},
        {TwSqliteStatement(std::string("SELECT data FROM TwBase WHERE p = '/tw/5/other';"), u"QTwRootFolderQuery"),
         {u"/tw/5/other"}},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < 2; ++run) {  // prepared statements are reset for their next use
            RowListener rows;
            EXPECT_EQ(0, s.c->executeQuery(c.statement, rows));
            EXPECT_EQ(c.paths, rows.paths()) << c.statement.getSql();
        }
    }
}

TEST(TwSqliteRecordRows, QueryStopsWhenTheListenerIsSatisfiedAndRefusesAnEmptyText) {
    Store s;
    for (int n = 0; n < 4; ++n)
        s.insert(objectRecord(u"/tw/1/" + std::u16string(1, char16_t(u'a' + n)), n));
    const TwSqliteStatement all(std::string("SELECT data FROM TwBase ORDER BY id;"), u"all");
    RowListener none(0);
    EXPECT_EQ(0, s.c->executeQuery(all, none));
    EXPECT_TRUE(none.records.empty());
    RowListener two(2);
    EXPECT_EQ(0, s.c->executeQuery(all, two));
    EXPECT_EQ((std::vector<std::u16string>{u"/tw/1/a", u"/tw/1/b"}), two.paths());
    RowListener rows;
    EXPECT_EQ(4, s.c->executeQuery(TwSqliteStatement(std::string("  "), u"blank"), rows));
    EXPECT_THROW(s.c->executeQuery(TwSqliteStatement(std::string("SELECT id FROM TwBase;"), u"ids"), rows),
                 TwSqliteException);
}

}  // namespace
