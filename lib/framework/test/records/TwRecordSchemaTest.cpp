// Record schemas read from the record_schemas vocabulary.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestSupport.h"
#include "TwConfigElement.h"
#include "TwException.h"
#include "TwRecordSchema.h"
#include "TwXercesFileParser.h"

namespace {

// A manager of the test's own, so that the process-wide table stays untouched.
class Manager : public TwRecordSchemaManager {
public:
    Manager() = default;

    void load(const TwString& text) {
        TwXmlFileParser<TwConfigElement> parser;
        TwConfigElement* root = parser.parseString(text);
        ASSERT_NE(parser.getDocument(), nullptr) << toUtf8(text);
        configure(root);
    }
    void load(const std::string& text) { load(fromUtf8(text)); }

    // The message of the exception that loading throws.
    template <class E>
    std::string failure(const std::string& text) {
        try {
            load(text);
        } catch (const E& e) {
            return toUtf8(e.getMessage());
        }
        return "(no exception)";
    }

    size_t count() const {
        size_t n = 0;
        for (const char16_t* name : {u"TwDatastoreObject", u"A", u"B", u"C", u"TwPermissionsSet", u"TwFileInfo"})
            n += findSchema(name) ? 1 : 0;
        return n;
    }
};

std::string schemas(const std::string& body) { return "<tw_conf><record_schemas>" + body + "</record_schemas></tw_conf>"; }

TEST(TwRecordSchemaManager, TableAndDefaultObjectSchema) {
    Manager m;
    m.load(std::string("<tw_conf><other/></tw_conf>"));
    EXPECT_EQ(m.findSchema(u"TwDatastoreObject"), nullptr) << "no record_schemas: nothing changes";
    m.load(schemas(""));
    const TwRecordSchema* base = m.findSchema(u"TwDatastoreObject");
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(base->isShredded());
    EXPECT_TRUE(base->fields().empty());
    EXPECT_EQ(m.count(), 1u);

    m.load(schemas("<record_schema type='A'><field name='x' type='int'/><field name='x' type='string' shred='true'/></record_schema>"
                   "<record_schema type='TwPermissionsSet' shred='true'/>"
                   "<record_schema type='B'/>"));
    const TwRecordSchema* a = m.findSchema(u"A");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->fields().size(), 1u);
    EXPECT_EQ(a->fields().at(u"x").getType(), TwFieldSchema::STRING) << "the later field wins";
    EXPECT_TRUE(a->isShredded()) << "a shredded field makes the schema shredded";
    EXPECT_TRUE(m.findSchema(u"TwPermissionsSet")->isShredded());
    EXPECT_FALSE(m.findSchema(u"B")->isShredded());
    EXPECT_TRUE(a->isSubrecord());

    m.load(schemas("<record_schema type='A.TwDatastoreObject' shred='false'><field name='y' type='bool' shred='true'/></record_schema>"));
    EXPECT_EQ(m.findSchema(u"A")->fields().count(u"y"), 1u) << "a later schema of the type replaces the earlier";
    EXPECT_FALSE(m.findSchema(u"A")->isSubrecord());
    EXPECT_TRUE(m.findSchema(u"A")->isShredded());
    EXPECT_NE(m.findSchema(u"B"), nullptr) << "schemas of other types stay";
}

TEST(TwRecordSchemaManager, FieldTypesAndDefaults) {
    const struct {
        const char* type;
        const char* value;
        bool accepted;
    } defaults[] = {
        {"int", "", true},       {"int", "12x", false},  {"int", "1.5", false}, {"int", " 7", true},
        {"int", "7 ", false},    {"int", "-7", true},    {"uint", "15", true},  {"uint", "-1", false},
        {"uint", "4294967296", false}, {"bool", "True", false}, {"bool", "false", true}, {"string", " any <", true},
        {"path", "", true},
    };
    for (const auto& d : defaults) {
        Manager m;
        const std::string text = schemas(std::string("<record_schema type='A'><field name='f' type='") + d.type +
                                         "' default='" + (std::string(d.value) == " any <" ? " any &lt;" : d.value) +
                                         "'/></record_schema>");
        const std::string message = m.failure<TwConfigElementException>(text);
        if (d.accepted) {
            EXPECT_EQ(message, "(no exception)") << d.type << " '" << d.value << "'";
            ASSERT_NE(m.findSchema(u"A"), nullptr);
            EXPECT_EQ(toUtf8(m.findSchema(u"A")->fields().at(u"f").getDefault()), d.value);
        } else {
            EXPECT_NE(message.find(std::string("(default value of field is an invalid format: ") + d.value + ")"),
                      std::string::npos)
                << d.type << " '" << d.value << "': " << message;
        }
    }
    for (const char* type : {"Int", "Map", "float"}) {
        Manager m;
        EXPECT_NE(m.failure<TwConfigElementException>(schemas(std::string("<record_schema type='A'><field name='f' type='") +
                                                              type + "'/></record_schema>"))
                      .find(std::string("(Unknown type '") + type + "')"),
                  std::string::npos)
            << type;
    }
    Manager m;
    EXPECT_NE(m.failure<TwConfigElementException>(schemas("<record_schema type='A'><field name='r' type='record'/></record_schema>"))
                  .find("required attribute not found: realtype"),
              std::string::npos);
}

TEST(TwRecordSchemaManager, IndexAndMapChecks) {
    const struct {
        const char* body;
        int code;
        const char* message;
    } cases[] = {
        {"<record_schema type='A'><field name='x' type='int' shred='true'/><index name='i'><field name='y'/></index></record_schema>",
         2, "index entry references an undefined field: y"},
        {"<record_schema type='A'><field name='x' type='int'/><index name='i'><field name='x'/></index></record_schema>",
         2, "index entry references an unshredded field: x"},
        {"<record_schema type='A'><field name='m' type='map' realtype='C'/></record_schema>",
         6, "schema map entry references an undefined type: A.m"},
        {"<record_schema type='A'><field name='m' type='map' realtype='B'/></record_schema><record_schema type='B.TwDatastoreObject'/>",
         6, "schema map entry references an object that is not a subrecord: A.m"},
    };
    test::LogCapture log("framework.record.schema_manager", TW_LEVEL_ERROR);
    for (const auto& c : cases) {
        Manager m;
        try {
            m.load(schemas(c.body));
            ADD_FAILURE() << c.body;
        } catch (const TwRecordSchemaException& e) {
            EXPECT_EQ(e.getCode(), c.code) << c.body;
            EXPECT_EQ(toUtf8(e.getMessage()), c.message);
        }
    }
    EXPECT_TRUE(log.contains("TwRecordSchema.cpp:"));

    // The schema that fails is not added; those before it stay.
    Manager m;
    EXPECT_EQ(m.failure<TwRecordSchemaException>(schemas(
                  "<record_schema type='B'/><record_schema type='A'><index name='i'><field name='y'/></index></record_schema>")),
              "index entry references an undefined field: y");
    EXPECT_NE(m.findSchema(u"B"), nullptr);
    EXPECT_EQ(m.findSchema(u"A"), nullptr);

    // Special indexes are taken as written; a record field may name a type without a schema.
    Manager ok;
    ok.load(schemas("<record_schema type='A'><field name='x' type='int'/><field name='r' type='record' realtype='C'/>"
                    "<index name='i' special='true' unique='true' user='false'><field name='x'/><field name='zz'/><field name='x'/></index>"
                    "</record_schema>"));
    const TwIndexSchema& index = ok.findSchema(u"A")->indexes().at(u"i");
    EXPECT_EQ(index.fields(), (std::vector<TwString>{u"x", u"zz", u"x"}));
    EXPECT_TRUE(index.isSpecial());
    EXPECT_TRUE(index.isUnique());
    EXPECT_FALSE(index.isUser());
    EXPECT_FALSE(index.isAnyMap());
}

TEST(TwRecordSchemaManager, SupertypeSchemaWarning) {
    test::LogCapture log("framework.record.schema_manager", TW_LEVEL_INFO);
    Manager m;
    m.load(schemas("<record_schema type='A'><field name='r' type='record' realtype='C.B'/></record_schema>"
                   "<record_schema type='B'/>"));
    EXPECT_EQ(log.count("WARNING: Supertype schema was specified for a type derived from TwObject. The schema may "
                        "not be used. Derived type is C. Supertype is B."),
              1u);
}

TEST(TwRecordSchema, EntriesRefuseWhatTheirTypeCannotHave) {
    TwFieldSchema record(u"r", TwFieldSchema::RECORD);
    TwFieldSchema number(u"n", TwFieldSchema::INT);
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { record.setDefault(u"1"); }, "subrecord fields can't have default values"},
        {[&] { record.getDefault(); }, "subrecord fields can't have default values"},
        {[&] { number.setSubtype(u"T"); }, "only subrecord fields can have a subtype"},
        {[&] { number.getSubtype(); }, "only subrecord fields can have a subtype"},
        {[&] { number.setSchema(TwRecordSchema()); }, "can't set schema for non-subrecord fields"},
    };
    test::LogCapture log("framework.record.schema", TW_LEVEL_ERROR);
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const TwRecordSchemaException& e) {
            EXPECT_EQ(e.getCode(), 5);
            EXPECT_EQ(toUtf8(e.getMessage()), c.message);
        }
    }
    EXPECT_EQ(log.count("THROW: TwRecordSchemaException"), 5u);
    record.setSubtype(u"X.Y");
    record.setSchema(TwRecordSchema());
    EXPECT_EQ(record.getSubtype().getTypePathText(), u"X.Y");
}

TEST(TwRecordSchemaManager, BuiltInSchemasLoad) {
    Manager empty;
    empty.load(TwString(TwBuiltinSchemas::EMPTY));
    EXPECT_EQ(empty.count(), 1u);

    Manager fs;
    fs.load(TwString(TwBuiltinSchemas::FS_SYNC));
    const TwRecordSchema* info = fs.findSchema(u"TwFsInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fields().at(u"reco_chid").getDefault(), u"0");
    EXPECT_TRUE(info->indexes().at(u"idx_dsid").isUnique());
    EXPECT_FALSE(info->indexes().at(u"idx_dsid").isUser());

    Manager volume;
    volume.load(TwString(TwBuiltinSchemas::LOCAL_VOLUME));
    const TwRecordSchema* object = volume.findSchema(u"TwDatastoreObject");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->fields().size(), 7u);
    EXPECT_TRUE(object->fields().at(u"vm").isMap());
    EXPECT_EQ(object->fields().at(u"vm").getSubtype().getTypeName(), u"TwRefVectorMembership");
    EXPECT_EQ(object->fields().at(u"f").getDefault(), u"15");
    EXPECT_EQ(object->indexes().at(u"idx_b_d_tn").fields(), (std::vector<TwString>{u"d", u"typename"}));
    EXPECT_FALSE(object->indexes().at(u"idx_clch").isUser());
    EXPECT_TRUE(volume.findSchema(u"TwFileInfo")->isSubrecord());
    EXPECT_TRUE(volume.findSchema(u"TwFileInfo")->indexes().at(u"idx_ps_lc_dl").isAnyMap());
    const TwRecordSchema* group = volume.findSchema(u"TwFileGroup");
    ASSERT_NE(group, nullptr);
    EXPECT_FALSE(group->isSubrecord());
    EXPECT_EQ(group->getType().getTypePathText(), u"TwFileGroup.TwDatastoreObject");
    EXPECT_EQ(volume.findSchema(u"TwRefVectorMembership")->indexes().size(), 3u);
    EXPECT_TRUE(volume.findSchema(u"TwPermissionsSet")->isShredded());
    EXPECT_TRUE(volume.findSchema(u"TwPermissionsSet")->fields().empty());
    EXPECT_EQ(volume.findSchema(u"TwCollection")->fields().at(u"permset_map").getSubtype().getTypeName(),
              u"TwPermissionsSet");
}

TEST(TwRecordSchemaManager, OneManagerPerProcess) {
    EXPECT_EQ(&TwRecordSchemaManager::instance(), &TwRecordSchemaManager::instance());
    EXPECT_EQ(TwRecordSchemaManager::instance().getName(), u"TwRecordSchemaManager");
}

}  // namespace
