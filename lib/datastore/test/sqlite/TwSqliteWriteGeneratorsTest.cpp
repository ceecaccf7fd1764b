// The write generators: the rows of a saved record (insert) and the deletes of a removed one,
// checked as texts and on a database made by the create generator, read back with the sqlite3
// tool.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "TestSupport.h"
#include "TwException.h"
#include "TwSqliteDeleteGenerator.h"
#include "TwSqliteGeneratorTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace gentest;

// ---------------------------------------------------------------------------------------------
// Insert

TEST(TwSqliteInsertGenerator, RootFolderRowsInOrderAndAsStored) {
    Db db(TwBuiltinSchemas::LOCAL_VOLUME);
    std::vector<TwSqliteWriteStatement> rows;
    TwSqliteInsertGenerator(db.data).generate(7, TwDsId(u"/tw/5/x"), rootFolder(), nullptr, rows);
    EXPECT_EQ((std::vector<std::string>{
                  "REPLACE INTO `TwCollection` (id, bucket_id) VALUES (7, 5);",
                  "REPLACE INTO `TwPermissionsSet` (id, bucket_id, field_context, field_name) VALUES (7, 5, "
                  "permset_map., ps);",
                  "REPLACE INTO `TwDatastoreObject` (id, bucket_id, typename, ch, clch, d, f, fs) VALUES (7, 5, "
                  "TwCollection.TwFolder.TwRootFolder., 3, 0, 0, 15, 0);",
                  "REPLACE INTO `TwRefVectorMembership` (id, bucket_id, field_context, field_name, orphan, rm, vn, vp) "
                  "VALUES (7, 5, vm., k, 0, 0, children, /tw/5/p);",
              }),
              sqlOf(rows));
    EXPECT_EQ(TwSqliteWriteStatement::REPLACE, rows[0].getKind());
    EXPECT_EQ(u"TwCollection", rows[0].getTable());

    const int64_t id = db.save(rootFolder());
    const std::string n = std::to_string(id);
    EXPECT_EQ(n + "|5|TwCollection.TwFolder.TwRootFolder.|3|0|0|15|0\n",
              db.cliQuery("SELECT id, bucket_id, typename, ch, clch, d, f, fs FROM TwDatastoreObject;"));
    EXPECT_EQ(n + "|5|vm.|k|0|0|children|/tw/5/p\n", db.cliQuery("SELECT * FROM TwRefVectorMembership;"));
    EXPECT_EQ(n + "|5|permset_map.|ps\n", db.cliQuery("SELECT * FROM TwPermissionsSet;"));
}

// With the category traced the texts are made as the rows are built, otherwise when asked for:
// both give the same rows, and the stored version's value-only rows carry the same values.
TEST(TwSqliteInsertGenerator, TracedAndUntracedRowsAgree) {
    auto data = schemaOf(TwBuiltinSchemas::LOCAL_VOLUME);
    TwRecord folder = rootFolder();
    setMap(folder, "vm", {{"k1", membership(u"/tw/5/p", u"it's")}, {"k2", membership(u"/tw/5/q", u"b")}});
    auto rowsOf = [&](bool traced, bool valuesOnly) {
        TwLogCategory* category = TwLogManager::instance().getCategory("datastore.sqlite.insert");
        const int32_t level = category->getLevel();
        category->setLevel(traced ? TW_LEVEL_DEBUG1 : TW_LEVEL_NONE);
        std::vector<TwSqliteWriteStatement> rows;
        if (valuesOnly)
            TwSqliteInsertGenerator(data).generateValues(7, TwDsId(u"/tw/5/x"), folder, rows);
        else
            TwSqliteInsertGenerator(data).generate(7, TwDsId(u"/tw/5/x"), folder, nullptr, rows);
        category->setLevel(level);
        return rows;
    };
    const std::vector<TwSqliteWriteStatement> traced = rowsOf(true, false);
    const std::vector<TwSqliteWriteStatement> plain = rowsOf(false, false);
    const std::vector<TwSqliteWriteStatement> values = rowsOf(false, true);
    ASSERT_EQ(5u, traced.size());
    EXPECT_EQ(sqlOf(traced), sqlOf(plain));
    std::string all;
    for (const std::string& text : sqlOf(plain))
        all += text;
    EXPECT_NE(std::string::npos, all.find("it''s")) << all;
    ASSERT_EQ(traced.size(), values.size());
    for (size_t i = 0; i < traced.size(); ++i) {
        EXPECT_EQ(traced[i].getTable(), values[i].getTable());
        EXPECT_EQ(traced[i].getValues(), plain[i].getValues());
        EXPECT_EQ(traced[i].getValues(), values[i].getValues());
    }
}

TEST(TwSqliteInsertGenerator, ValuesDefaultsAndEscaping) {
    auto data = schemaOf(TwBuiltinSchemas::LOCAL_VOLUME);
    TwSqliteInsertGenerator gen(data);
    TwRecord r;
    TwFieldSchema d(u"d", TwFieldSchema::BOOL);
    EXPECT_EQ("NULL", gen.getFieldValue(r, d));
    TwFieldSchema f(u"f", TwFieldSchema::UINT);
    f.setDefault(u"15");
    EXPECT_EQ("15", gen.getFieldValue(r, f));
    TwFieldSchema b(u"b", TwFieldSchema::BOOL);
    b.setDefault(u"True");
    EXPECT_EQ("0", gen.getFieldValue(r, b));
    b.setDefault(u"true");
    EXPECT_EQ("1", gen.getFieldValue(r, b));
    TwFieldSchema s(u"s", TwFieldSchema::STRING);
    r.set("s", "it's", kKeep);
    EXPECT_EQ("it''s", gen.getFieldValue(r, s));
    r.set("s", "'abc'", kKeep);
    EXPECT_EQ("abc", gen.getFieldValue(r, s));

    std::vector<TwSqliteWriteStatement> rows;
    gen.generate(9, TwDsId(u"/x/y"), object(u"TwDatastoreObject", u"/x/y"), nullptr, rows);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("9", rows[0].getValues()[0]);
    EXPECT_EQ("4294967295", rows[0].getValues()[1]);
    EXPECT_EQ("", rows[0].getValues()[2]);  // the base type's own typename
}

TEST(TwSqliteInsertGenerator, PrunedEntriesAreDeletedFirst) {
    auto data = schemaOf(TwBuiltinSchemas::LOCAL_VOLUME);
    TwRecord old = object(u"TwDatastoreObject", u"/tw/5/x");
    setMap(old, "vm", {{"k1", membership(u"/tw/5/p", u"a")}, {"k2", membership(u"/tw/5/p", u"b")}});
    TwRecord now = object(u"TwDatastoreObject", u"/tw/5/x");
    setMap(now, "vm", {{"k2", membership(u"/tw/5/p", u"b")}});
    std::vector<TwSqliteWriteStatement> rows;
    TwSqliteInsertGenerator(data).generate(7, TwDsId(u"/tw/5/x"), now, &old, rows);
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ("DELETE FROM `TwRefVectorMembership` WHERE id = 7 AND field_context = 'vm.' AND field_name = 'k1';",
              rows[1].getSql());
    EXPECT_EQ(-1, rows[1].getRowId());
    EXPECT_NE(std::string::npos, rows[2].getSql().find("vm., k2"));

    rows.clear();
    const TwRecord gone = object(u"TwDatastoreObject", u"/tw/5/x");
    TwSqliteInsertGenerator(data).generate(7, TwDsId(u"/tw/5/x"), gone, &old, rows);
    ASSERT_EQ(3u, rows.size());
    EXPECT_NE(std::string::npos, rows[1].getSql().find("'k1'"));
    EXPECT_NE(std::string::npos, rows[2].getSql().find("'k2'"));
    rows.clear();
    TwSqliteInsertGenerator(data).generate(7, TwDsId(u"/tw/5/x"), gone, nullptr, rows);
    EXPECT_EQ(1u, rows.size());

    // On the database: the pruned entry's row goes.
    Db db(TwBuiltinSchemas::LOCAL_VOLUME);
    db.save(old);
    db.save(now, &old);
    EXPECT_EQ("k2\n", db.cliQuery("SELECT field_name FROM TwRefVectorMembership;"));
}

TEST(TwSqliteInsertGenerator, MismatchedTypeFails) {
    auto data = schemaOf(TwBuiltinSchemas::LOCAL_VOLUME);
    TwRecord r = object(u"TwDatastoreObject", u"/tw/5/x");
    r.set("ch", "three", kKeep);
    std::vector<TwSqliteWriteStatement> rows;
    test::LogCapture capture("datastore.sqlite.insert", TW_LEVEL_ERROR);
    EXPECT_EQ("Sqlite insert generateType failed ",
              twtest::thrownMessage([&] { TwSqliteInsertGenerator(data).generate(7, TwDsId(u"/tw/5/x"), r, nullptr, rows); }));
    EXPECT_TRUE(capture.contains("type of field ch in record does not match the type specified in schema"));
    EXPECT_TRUE(capture.contains("could not generate insert sqlite query for object /tw/5/x: Field type in record does "
                                 "not match type specified in schema"));
    EXPECT_TRUE(rows.empty());
}

// ---------------------------------------------------------------------------------------------
// Delete

TEST(TwSqliteDeleteGenerator, StatementsOfRecordsAndEntries) {
    auto data = schemaOf(TwBuiltinSchemas::LOCAL_VOLUME);
    TwSqliteDeleteGenerator gen(data);
    std::vector<TwSqliteWriteStatement> rows;
    TwSqliteStatement all;
    gen.generate(all, TwDsId(u"/tw/5/x"), rootFolder(), 7, rows);
    EXPECT_EQ("DELETE FROM `TwCollection` WHERE id = 7;DELETE FROM `TwPermissionsSet` WHERE id = 7;"
              "DELETE FROM `TwDatastoreObject` WHERE id = 7;DELETE FROM `TwRefVectorMembership` WHERE id = 7;"
              "DELETE FROM `TwBase` WHERE id = 7;",
              all.getSql());
    EXPECT_EQ(5u, rows.size());
    EXPECT_EQ(7, rows[0].getRowId());

    rows.clear();
    gen.generate(all, TwDsId(u"/tw/5/g"), object(kFileGroup, u"/tw/5/g"), 7, rows);
    EXPECT_EQ("DELETE FROM `TwFileGroup` WHERE id = 7;DELETE FROM `TwFileInfo` WHERE id = 7;"
              "DELETE FROM `TwDatastoreObject` WHERE id = 7;DELETE FROM `TwRefVectorMembership` WHERE id = 7;"
              "DELETE FROM `TwBase` WHERE id = 7;",
              all.getSql());

    rows.clear();
    std::string log;
    EXPECT_EQ(0, gen.sqlDeleteType(log, rows, TwObjectType(u"TwRefVectorMembership"), TwDsId(u"/tw/5/x"), "vm.", "o'k", 7));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("DELETE FROM `TwRefVectorMembership` WHERE id = 7 AND field_context = 'vm.' AND field_name = 'o''k';",
              rows[0].getSql());
    EXPECT_EQ(-1, rows[0].getRowId());

    rows.clear();
    test::LogCapture capture("datastore.sqlite.deleteGenerator", TW_LEVEL_ERROR);
    EXPECT_EQ("TwSqliteDeleteGenerator failed",
              twtest::thrownMessage([&] { gen.generate(all, TwDsId(u"/tw/5/x"), rootFolder(), 0, rows); }));
    EXPECT_TRUE(capture.contains("iRecordId can not be 0, mutiple table delete is not suported by sqlite"));
    EXPECT_TRUE(rows.empty());

    TwRecord cache;
    cache.setObjectType(TwObjectType(u"TwFileCacheRecord"));
    gen.generate(all, TwDsId(u"/c"), cache, 0, rows);
    EXPECT_EQ("DELETE FROM `TwBase` WHERE id = 0;", all.getSql());
    ASSERT_EQ(1u, rows.size());

    rows.clear();
    TwRecord plain;
    plain.setObjectType(TwObjectType(u"TwUser"));
    gen.generate(all, TwDsId(u"/u"), plain, 3, rows);
    EXPECT_EQ("", all.getSql());
    EXPECT_TRUE(rows.empty());
}

TEST(TwSqliteDeleteGenerator, RemovesEveryRowOnTheDatabase) {
    Db db(TwBuiltinSchemas::LOCAL_VOLUME);
    const int64_t id = db.save(rootFolder());
    std::vector<TwSqliteWriteStatement> rows;
    TwSqliteStatement all;
    TwSqliteDeleteGenerator(db.data).generate(all, TwDsId(u"/tw/5/x"), rootFolder(), id, rows);
    EXPECT_EQ(0, db.c->executeWriteStatement(rows));
    EXPECT_EQ("0|0|0|0|0\n", db.cliQuery("SELECT (SELECT count(*) FROM TwBase), (SELECT count(*) FROM TwCollection), "
                                         "(SELECT count(*) FROM TwPermissionsSet), (SELECT count(*) FROM "
                                         "TwDatastoreObject), (SELECT count(*) FROM TwRefVectorMembership);"));
}

}  // namespace
