// The create generator: the exact text of the built-in schemas' tables and indexes, the
// automatic bucket indexes, and the tables SQLite makes of it.
#include <gtest/gtest.h>

#include "TwException.h"
#include "TwRecordSchema.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteTestSupport.h"
#include "TwXmlSchema.h"

namespace {

using namespace sqlitetest;

std::string createText(const TwString& schemaText) {
    TwXmlSchema reader(schemaText);
    TwSqliteStatement statement(std::string("old"), u"old name");
    TwSqliteCreateGenerator(reader.getSchemaData()).generate(statement);
    EXPECT_TRUE(statement.getName().empty());
    return statement.getSql();
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TwSqliteCreateGenerator, EmptySchemaCreatesOnlyTheBaseTable) {
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS TwBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,data BLOB NOT "
              "NULL);CREATE UNIQUE INDEX IF NOT EXISTS idx_p ON TwBase(p);",
              createText(TwBuiltinSchemas::EMPTY));
}

TEST(TwSqliteCreateGenerator, DatastoreSchemaTables) {
    const std::string text = createText(TwBuiltinSchemas::LOCAL_VOLUME);
    EXPECT_TRUE(holds(text, " CREATE TABLE IF NOT EXISTS TwFileGroup ( id INTEGER NOT NULL, bucket_id INTEGER, "
                            "`mon_tmp` INTEGER, `over_quota` INTEGER, `shrf_over_quota` INTEGER, PRIMARY KEY(id)); "
                            "CREATE INDEX IF NOT EXISTS idx_b_mon_tmp ON TwFileGroup(`bucket_id`, `mon_tmp`);"))
        << text;
    EXPECT_TRUE(holds(text, " CREATE TABLE IF NOT EXISTS TwCollection ( id INTEGER NOT NULL, bucket_id INTEGER, "
                            "PRIMARY KEY(id)); CREATE INDEX IF NOT EXISTS idx_b_TwCollection ON "
                            "TwCollection(bucket_id);"));
    EXPECT_TRUE(holds(text, " CREATE TABLE IF NOT EXISTS TwPermissionsSet ( id INTEGER NOT NULL, bucket_id INTEGER, "
                            "field_context TEXT NOT NULL, field_name TEXT NOT NULL, PRIMARY KEY(id, field_context, "
                            "field_name)); CREATE INDEX IF NOT EXISTS idx_b_fc_TwPermissionsSet ON "
                            "TwPermissionsSet(bucket_id, field_context); CREATE INDEX IF NOT EXISTS "
                            "idx_b_fn_fc_TwPermissionsSet ON TwPermissionsSet(bucket_id, field_name, field_context);"));
    EXPECT_TRUE(holds(text, "idx_b_fn_fc_TwFileInfo ON TwFileInfo(bucket_id, field_name, field_context);"));
    EXPECT_FALSE(holds(text, "idx_b_fc_TwFileInfo"));
    EXPECT_FALSE(holds(text, "idx_b_TwDatastoreObject"));
    EXPECT_TRUE(holds(text, " CREATE INDEX IF NOT EXISTS idx_b_ps_lc_src ON TwFileInfo(`bucket_id`, `field_context`, "
                            "`present_on_server`, `have_local_copy`, `source_dsid`);"));
    EXPECT_TRUE(holds(text, " CREATE INDEX IF NOT EXISTS idx_b_rm_orph ON TwRefVectorMembership(`bucket_id`, "
                            "`field_context`, `field_name`, `rm`, `orphan`);"));
    EXPECT_TRUE(holds(text, " CREATE TABLE IF NOT EXISTS TwDatastoreObject ( id INTEGER NOT NULL, bucket_id INTEGER, "
                            "`ch` INTEGER, `clch` INTEGER, `d` INTEGER, `f` INTEGER, `fs` INTEGER, `typename` TEXT, "
                            "PRIMARY KEY(id));"));
}

TEST(TwSqliteCreateGenerator, SyncSchemaHasNoBucketColumns) {
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS TwBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,data BLOB NOT "
              "NULL);CREATE UNIQUE INDEX IF NOT EXISTS idx_p ON TwBase(p); CREATE TABLE IF NOT EXISTS TwFsInfo ( id "
              "INTEGER NOT NULL, `dsid` TEXT, `fs_id` INTEGER, `reco_chid` INTEGER, PRIMARY KEY(id)); CREATE UNIQUE "
              "INDEX IF NOT EXISTS idx_dsid ON TwFsInfo(`dsid`); CREATE INDEX IF NOT EXISTS idx_fs_id ON "
              "TwFsInfo(`fs_id`); CREATE INDEX IF NOT EXISTS idx_reco_chid ON TwFsInfo(`reco_chid`);",
              createText(TwBuiltinSchemas::FS_SYNC));
}

TEST(TwSqliteCreateGenerator, UnshreddedTypesAndEmptySpecialIndexesGiveNothing) {
    const std::string text = createText(
        u"<tw_conf><record_schemas><base_type name=\"TwDatastoreObject\" useBucketIndex=\"true\"/>"
        u"<record_schema type=\"TwPlain.TwDatastoreObject\"><field name=\"x\" type=\"int\"/></record_schema>"
        u"<record_schema type=\"TwOwn.TwDatastoreObject\"><field name=\"x\" type=\"int\" shred=\"true\"/>"
        u"<field name=\"sub\" type=\"record\" shred=\"true\" realtype=\"TwPlain\"/>"
        u"<index name=\"idx_none\" special=\"true\"/>"
        u"<index name=\"idx_own\" special=\"true\"><field name=\"x\"/><field name=\"y\"/></index>"
        u"</record_schema></record_schemas></tw_conf>");
    EXPECT_FALSE(holds(text, "TwPlain"));
    EXPECT_FALSE(holds(text, "idx_none"));
    EXPECT_FALSE(holds(text, "`sub`"));
    EXPECT_TRUE(holds(text, " CREATE INDEX IF NOT EXISTS idx_own ON TwOwn(`x`, `y`);"));
    EXPECT_TRUE(holds(text, "idx_b_TwOwn ON TwOwn(bucket_id);"));
}

TEST(TwSqliteCreateGenerator, SqliteMakesTheSevenTablesOnceAndKeepsThem) {
    ScratchDir dir;
    auto c = openConnection(dir);
    const std::string text = createText(TwBuiltinSchemas::LOCAL_VOLUME);
    ASSERT_EQ(0, c->executeStatements(text));
    const std::string schema = cli(dir, dbFile(dir), ".schema");
    for (const char* table : {"TwBase", "TwCollection", "TwDatastoreObject", "TwFileGroup", "TwFileInfo",
                              "TwPermissionsSet", "TwRefVectorMembership"})
        EXPECT_TRUE(holds(schema, std::string("CREATE TABLE ") + table + " (")) << table;
    for (const char* index :
         {"idx_p", "idx_b_TwCollection", "idx_b_d_tn", "idx_b_fs_f", "idx_clch", "idx_user_ch", "idx_b_mon_tmp",
          "idx_b_over_quota", "idx_shrf_over_quota", "idx_b_ps_lc_src", "idx_dl", "idx_lc", "idx_locked_by_user",
          "idx_ps_lc_dl", "idx_ps_lc_src", "idx_res_dl_requested", "idx_b_fn_fc_TwFileInfo",
          "idx_b_fc_TwPermissionsSet", "idx_b_fn_fc_TwPermissionsSet", "idx_b_rm_orph", "idx_b_vn_rm",
          "idx_b_vp_vn_rm", "idx_b_fn_fc_TwRefVectorMembership"})
        EXPECT_TRUE(holds(schema, std::string("INDEX ") + index + " ON")) << index;
    ASSERT_EQ(0, c->executeStatements(text));
    EXPECT_EQ(schema, cli(dir, dbFile(dir), ".schema"));
}

}  // namespace
