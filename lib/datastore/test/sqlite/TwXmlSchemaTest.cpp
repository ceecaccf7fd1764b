// Reading record schemas for SQL: the built-in texts, lookups, flags, and the texts refused.
#include <gtest/gtest.h>

#include "TwException.h"
#include "TwRecordSchema.h"
#include "TwTestSupport.h"
#include "TwXmlSchema.h"

namespace {

const char* const kCategory = "datastore.xmlschemaparser";

// A text with a datastore base type and the given record schemas.
TwString withSchemas(const std::string& schemas) {
    return fromUtf8("<tw_conf><record_schemas><base_type name=\"TwDatastoreObject\" useBucketIndex=\"true\"/>" +
                    schemas + "</record_schemas></tw_conf>");
}

TEST(TwXmlSchema, DatastoreTextGivesSixShreddedSchemas) {
    twtest::MessageCapture log(kCategory, TW_LEVEL_INFO);
    TwXmlSchema reader(TwBuiltinSchemas::LOCAL_VOLUME);
    const auto data = reader.getSchemaData();
    EXPECT_EQ(u"TwDatastoreObject", data->getBaseType());
    EXPECT_TRUE(data->useBucketIndex());
    std::vector<TwString> names;
    for (const auto& entry : *data->getSchemas()) {
        names.push_back(entry.first);
        EXPECT_TRUE(entry.second->isShredded()) << toUtf8(entry.first);
    }
    EXPECT_EQ((std::vector<TwString>{u"TwCollection", u"TwDatastoreObject", u"TwFileGroup", u"TwFileInfo",
                                     u"TwPermissionsSet", u"TwRefVectorMembership"}),
              names);
    for (const char16_t* sub : {u"TwFileInfo", u"TwPermissionsSet", u"TwRefVectorMembership"})
        EXPECT_TRUE(data->getSchema(sub)->isSubrecord()) << toUtf8(sub);
    for (const char16_t* top : {u"TwCollection", u"TwDatastoreObject", u"TwFileGroup"})
        EXPECT_FALSE(data->getSchema(top)->isSubrecord()) << toUtf8(top);
    EXPECT_TRUE(log.messages().empty());

    ASSERT_NE(nullptr, data->getSchema(u"TwFileGroup"));
    EXPECT_EQ(u"TwFileGroup.TwDatastoreObject", data->getSchema(u"TwFileGroup")->getType().getTypePathText());
    EXPECT_EQ(nullptr, data->getSchema(u"TwFileGroup.TwDatastoreObject"));
    EXPECT_EQ(nullptr, data->getSchema(u"twfilegroup"));
    EXPECT_EQ(data->getSchema(u"TwFileGroup"), reader.findSchema(u"TwFileGroup"));

    const TwRecordSchema& group = *data->getSchema(u"TwFileGroup");
    EXPECT_TRUE(group.indexes().at(u"idx_b_over_quota").isUser());
    EXPECT_FALSE(group.indexes().at(u"idx_shrf_over_quota").isUser());
    const TwFieldSchema& map = group.fields().at(u"global_map");
    EXPECT_TRUE(map.isMap());
    EXPECT_EQ(u"TwFileInfo", map.getSubtype().getTypeName());
    EXPECT_EQ(u"15", data->getSchema(u"TwDatastoreObject")->fields().at(u"f").getDefault());
}

TEST(TwXmlSchema, SyncAndEmptyTexts) {
    TwXmlSchema sync(TwBuiltinSchemas::FS_SYNC);
    EXPECT_EQ(u"TwFsInfo", sync.getSchemaData()->getBaseType());
    EXPECT_FALSE(sync.getSchemaData()->useBucketIndex());
    ASSERT_NE(nullptr, sync.findSchema(u"TwFsInfo"));
    EXPECT_FALSE(sync.findSchema(u"TwFsInfo")->isSubrecord());
    EXPECT_TRUE(sync.findSchema(u"TwFsInfo")->indexes().at(u"idx_dsid").isUnique());

    TwXmlSchema empty(TwBuiltinSchemas::EMPTY);
    EXPECT_TRUE(empty.getSchemaData()->getSchemas()->empty());
    EXPECT_TRUE(empty.getSchemaData()->getBaseType().empty());
    EXPECT_FALSE(empty.getSchemaData()->useBucketIndex());
    EXPECT_EQ(nullptr, empty.getSchemaData()->getSchema(u"TwDatastoreObject"));
}

TEST(TwXmlSchema, ShredFlagsSubRecordsAndDuplicates) {
    TwXmlSchema reader(withSchemas(
        "<record_schema type=\"TwA\"><field name=\"x\" type=\"int\"/></record_schema>"
        "<record_schema type=\"TwB\" shred=\"false\"><field name=\"x\" type=\"int\" shred=\"true\"/></record_schema>"
        "<record_schema type=\"TwC.TwDatastoreObject\" shred=\"true\">"
        "<field name=\"r\" type=\"record\" realtype=\"TwNowhere\" default=\"ignored\"/>"
        "<index name=\"s\" special=\"true\"><field name=\"not_an_item\"/></index></record_schema>"
        "<record_schema type=\"TwA\" shred=\"true\"/>"));
    const auto data = reader.getSchemaData();
    EXPECT_FALSE(data->getSchema(u"TwA")->isShredded());  // the first TwA is kept
    EXPECT_TRUE(data->getSchema(u"TwA")->isSubrecord());
    EXPECT_TRUE(data->getSchema(u"TwB")->isShredded());
    EXPECT_TRUE(data->getSchema(u"TwC")->isShredded());
    EXPECT_FALSE(data->getSchema(u"TwC")->isSubrecord());
    EXPECT_EQ(std::vector<TwString>{u"not_an_item"}, data->getSchema(u"TwC")->indexes().at(u"s").fields());

    // Without a base type every schema is a sub-record.
    TwXmlSchema noBase(u"<tw_conf><record_schemas><record_schema type=\"TwDatastoreObject\"/></record_schemas></tw_conf>");
    EXPECT_TRUE(noBase.findSchema(u"TwDatastoreObject")->isSubrecord());
}

TEST(TwXmlSchema, DefaultsAreChecked) {
    struct Case {
        const char* type;
        const char* value;
        bool valid;
    } cases[] = {
        {"int", "1.5", false},  {"int", " 7 ", false}, {"int", "abc", false},  {"int", "0xf", false},
        {"int", "-1", true},    {"int", "0", true},    {"uint", "15", true},   {"bool", "True", false},
        {"bool", "false", true}, {"string", " any ", true}, {"path", "x y", true},
    };
    for (const Case& c : cases) {
        const TwString text = withSchemas(std::string("<record_schema type=\"TwA\"><field name=\"x\" type=\"") + c.type +
                                          "\" default=\"" + c.value + "\"/></record_schema>");
        const std::string error = twtest::thrownMessage([&] { TwXmlSchema reader(text); });
        if (c.valid)
            EXPECT_EQ("(none)", error) << c.type << " " << c.value;
        else
            EXPECT_NE(std::string::npos,
                      error.find(std::string("default value of field is an invalid format: ") + c.value))
                << c.type << " " << c.value << ": " << error;
    }
}

TEST(TwXmlSchema, ContentErrorsEndTheConstructor) {
    try {
        TwXmlSchema reader(withSchemas("<record_schema type=\"TwA\"><field name=\"x\" type=\"int\"/>"
                                       "<index name=\"i\"><field name=\"x\"/></index></record_schema>"));
        FAIL() << "no exception";
    } catch (const TwRecordSchemaException& e) {
        EXPECT_EQ(2, e.getCode());
        EXPECT_EQ(u"index entry references an unshredded field: x", e.getMessage());
    }
    try {
        TwXmlSchema reader(withSchemas("<record_schema type=\"TwA\"><field name=\"x\" type=\"int\" shred=\"true\"/>"
                                       "<index name=\"i\"><field name=\"y\"/></index></record_schema>"));
        FAIL() << "no exception";
    } catch (const TwRecordSchemaException& e) {
        EXPECT_EQ(u"index entry references an undefined field: y", e.getMessage());
    }
    try {
        TwXmlSchema reader(
            withSchemas("<record_schema type=\"TwA\"><field name=\"m\" type=\"map\" realtype=\"TwFoo\"/></record_schema>"));
        FAIL() << "no exception";
    } catch (const TwRecordSchemaException& e) {
        EXPECT_EQ(6, e.getCode());
        EXPECT_EQ(u"schema map entry references an undefined type: TwA.m", e.getMessage());
    }
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"<tw_conf/>", "Error, required element not found"},
        {"<tw_conf><record_schemas><record_schema/></record_schemas></tw_conf>", "required attribute not found: type"},
        {toUtf8(withSchemas("<record_schema type=\"TwA\"><field name=\"x\" type=\"float\"/></record_schema>")),
         "Unknown type 'float'"},
        {toUtf8(withSchemas("<record_schema type=\"TwA\" shred=\"yes\"/>")), "Boolean value required: shred=\"yes\""},
        {toUtf8(withSchemas("<record_schema type=\"TwA\"><field name=\"m\" type=\"map\"/></record_schema>")),
         "required attribute not found: realtype"},
    };
    for (const Case& c : cases) {
        const std::string error = twtest::thrownMessage([&] { TwXmlSchema reader(fromUtf8(c.text)); });
        EXPECT_NE(std::string::npos, error.find(c.message)) << c.text << ": " << error;
    }
}

TEST(TwXmlSchema, SupertypeSchemaOfASubRecordTypeIsReported) {
    twtest::MessageCapture log(kCategory, TW_LEVEL_INFO);
    TwXmlSchema reader(withSchemas("<record_schema type=\"TwA\"><field name=\"m\" type=\"map\" shred=\"true\" "
                                   "realtype=\"TwSub.TwSuper\"/></record_schema>"
                                   "<record_schema type=\"TwSub.TwSuper\"/><record_schema type=\"TwSuper\"/>"));
    ASSERT_EQ(1u, log.messages().size());
    EXPECT_EQ("WARNING: Supertype schema was specified for a type derived from TwObject. The schema may not be used. "
              "Derived type is TwSub. Supertype is TwSuper.",
              log.messages()[0]);
}

TEST(TwXmlSchema, TextThatDoesNotLoadThrowsWithTheParsersMessage) {
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    try {
        TwXmlSchema reader(u"/usr/share/quillow/schemas.xml");
        FAIL() << "no exception";
    } catch (const TwSqliteSchemaException& e) {
        EXPECT_FALSE(e.getMessage().empty());
        ASSERT_FALSE(log.messages().empty());
        const std::string line = log.messages()[0];
        EXPECT_NE(std::string::npos, line.find("Xerces sax exception:" + toUtf8(e.getMessage()))) << line;
    }
}

}  // namespace
