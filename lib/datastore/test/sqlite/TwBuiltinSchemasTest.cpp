// The three record schema texts compiled into the program: their form, what they declare, that
// xmllint takes them as XML, and the tables SQLite makes of the datastore text.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "TwRecordSchema.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteTestSupport.h"
#include "TwXmlSchema.h"

namespace {

using namespace sqlitetest;

const struct {
    const char* name;
    const char16_t* text;
    size_t length;
    size_t schemas;
} kTexts[] = {
    {"empty", TwBuiltinSchemas::EMPTY, 62, 0},
    {"file-system", TwBuiltinSchemas::FS_SYNC, 647, 1},
    {"datastore", TwBuiltinSchemas::LOCAL_VOLUME, 4847, 6},
};

TEST(TwBuiltinSchemas, FormAndDeclarations) {
    size_t unique = 0;
    for (const auto& t : kTexts) {
        const TwString text(t.text);
        EXPECT_EQ(text.size(), t.length) << t.name;
        EXPECT_EQ(text.find(u'"'), TwString::npos) << t.name;
        EXPECT_EQ(text.find(u'\n'), TwString::npos) << t.name;
        TwXmlSchema reader(text);
        EXPECT_EQ(reader.getSchemaData()->getSchemas()->size(), t.schemas) << t.name;
        for (const auto& schema : *reader.getSchemaData()->getSchemas())
            for (const auto& index : schema.second->indexes())
                if (index.second.isUnique()) {
                    ++unique;
                    EXPECT_EQ(index.first, u"idx_dsid");
                }
    }
    EXPECT_EQ(unique, 1u);

    TwXmlSchema volume(TwBuiltinSchemas::LOCAL_VOLUME);
    EXPECT_EQ(volume.findSchema(u"TwDatastoreObject")->fields().at(u"f").getDefault(), u"15");
    EXPECT_EQ(volume.findSchema(u"TwDatastoreObject")->fields().at(u"clch").getDefault(), u"0");
    for (const char16_t* name : {u"idx_b_rm_orph", u"idx_b_vp_vn_rm", u"idx_b_vn_rm"})
        EXPECT_TRUE(volume.findSchema(u"TwRefVectorMembership")->indexes().at(name).isUser()) << toUtf8(name);
    EXPECT_TRUE(volume.findSchema(u"TwFileInfo")->indexes().at(u"idx_b_ps_lc_src").isUser());
    EXPECT_FALSE(volume.findSchema(u"TwFileInfo")->indexes().at(u"idx_lc").isUser());
    EXPECT_TRUE(volume.findSchema(u"TwFileGroup")->indexes().at(u"idx_b_mon_tmp").isUser());
    EXPECT_TRUE(volume.findSchema(u"TwPermissionsSet")->fields().empty());
    EXPECT_TRUE(volume.findSchema(u"TwPermissionsSet")->indexes().empty());
    const TwString datastore(TwBuiltinSchemas::LOCAL_VOLUME);
    for (const char16_t* note : {u"<!-- TwDiffSyncManager Query -->", u"<!-- default=0xf volumeSync -->",
                                 u"<!-- QTwGraveyardQuery -->", u"<!-- fs-tempmon -->"})
        EXPECT_NE(datastore.find(note), TwString::npos) << toUtf8(note);
    EXPECT_EQ(TwXmlSchema(TwBuiltinSchemas::FS_SYNC).findSchema(u"TwFsInfo")->fields().at(u"reco_chid").getDefault(),
              u"0");
}

TEST(TwBuiltinSchemas, XmllintAcceptsEveryText) {
    ScratchDir dir;
    for (const auto& t : kTexts) {
        dir.write("schema.xml", toUtf8(t.text));
        const std::string command = "xmllint --noout '" + dir.native("schema.xml") + "' 2>&1";
        std::string out;
        int status = -1;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[512];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
                out.append(buffer, n);
            status = ::pclose(p);
        }
        EXPECT_EQ(status, 0) << t.name << ": " << out;
        EXPECT_EQ(out, "") << t.name;
    }
}

TEST(TwBuiltinSchemas, DatastoreTextMakesTheStoreTables) {
    ScratchDir dir;
    TwXmlSchema reader(TwBuiltinSchemas::LOCAL_VOLUME);
    TwSqliteStatement statement(std::string(), u"");
    TwSqliteCreateGenerator(reader.getSchemaData()).generate(statement);
    const std::string file = dir.native("volume.sqlite");
    EXPECT_EQ(cli(dir, file, statement.getSql()), "");
    const std::string schema = cli(dir, file, ".schema");
    for (const char* table : {"TwBase", "TwDatastoreObject", "TwRefVectorMembership", "TwFileInfo", "TwFileGroup",
                              "TwCollection", "TwPermissionsSet"})
        EXPECT_NE(schema.find(std::string("CREATE TABLE ") + table + " "), std::string::npos) << table << "\n" << schema;
    EXPECT_NE(schema.find("CREATE INDEX idx_b_over_quota ON TwFileGroup(`bucket_id`, `over_quota`)"), std::string::npos)
        << schema;
}

}  // namespace
