// The query generator and the translation of test operators: exact statement texts, the texts of
// the conditions, failures, every statement prepared and run with SQLite's own interface on the
// databases of the three schema texts, and a differential check of the pre-selection with the
// result bridge against the in-memory test alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "TestSupport.h"
#include "TwException.h"
#include "TwMembershipSpec.h"
#include "TwSqliteGeneratorTestSupport.h"
#include "TwTestOpTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace gentest;

const char* const kCategory = "datastore.sqlite.queryGenerator";

TwQuery queryOn(const char16_t* path, const char16_t* name = u"q") {
    TwQuery q;
    q.setPath(TwPath(path));
    q.setName(name);
    return q;
}

std::unique_ptr<TwTestOp> eq(const char* f, const TwValue& v, bool d = false) {
    return std::make_unique<TwEqualOp>(f, v, d);
}

// The one specification of a query.
const TwQuery::TestSpec* only(const TwQuery& q) { return &q.getTestSpecs().at(0); }

struct Generated {
    Db db{TwBuiltinSchemas::LOCAL_VOLUME};
    std::string sql(const TwQuery& q) { return db.sql(q, q.size() ? only(q) : nullptr); }
    // The statement, which must prepare and run on the datastore database.
    std::string checked(const TwQuery& q) {
        const std::string text = sql(q);
        EXPECT_EQ("", db.runs(text));
        return text;
    }
};

const std::string kOverQuota =
    "SELECT /* q */ data FROM 'TwBase', 'TwDatastoreObject', 'TwFileGroup' WHERE 'TwBase'.'id' = "
    "'TwDatastoreObject'.'id' AND  ('TwFileGroup'.'over_quota' = '1')  AND ('TwDatastoreObject'.'bucket_id' = 5) AND "
    "('TwDatastoreObject'.'typename' LIKE 'TwFileGroup.%') AND ('TwDatastoreObject'.'d' = 0) AND "
    "('TwDatastoreObject'.id = 'TwFileGroup'.id) AND ('TwFileGroup'.'bucket_id' = 5)";

TwQuery overQuota() {
    TwQuery q = queryOn(u"/tw/5/a1");
    q.addTest(TwObjectType(kFileGroup), eq("over_quota", TwValue(true)));
    return q;
}

TEST(TwSqliteQueryGenerator, ShortcutAndFixedTexts) {
    Generated g;
    TwQuery single = queryOn(u"/tw/5/a1");
    const TwSqliteStatement s = TwSqliteQueryGenerator(g.db.data, single, nullptr).generate();
    EXPECT_EQ("SELECT /* no testspec */ data FROM 'TwBase' WHERE p = '/tw/5/a1';", s.getSql());
    EXPECT_EQ(u"no testspec", s.getName());
    EXPECT_EQ("", g.db.runs(s.getSql()));

    TwQuery q = overQuota();
    EXPECT_EQ(kOverQuota, g.checked(q));
    EXPECT_EQ(u"q", TwSqliteQueryGenerator(g.db.data, q, only(q)).generate().getName());

    q.setNotifyMask(7);
    EXPECT_EQ(std::string::npos, g.checked(q).find("'d' = 0"));
    q.setNotifyMask(3);
    q.setChidMin(42, false);
    EXPECT_NE(std::string::npos,
              g.checked(q).find("AND ('TwDatastoreObject'.'d' = 0) AND ('TwDatastoreObject'.'ch' >= 42) AND"));
    q.setChidMin(42, true);
    EXPECT_EQ(std::string::npos, g.checked(q).find("'ch' >="));

    TwQuery base = queryOn(u"/tw/5/a1");
    base.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    EXPECT_EQ(std::string::npos, g.checked(base).find("typename"));

    TwQuery hinted = overQuota();
    hinted.setHints(u"idx_b_over_quota");
    EXPECT_NE(std::string::npos, g.checked(hinted).find("'TwFileGroup' indexed by idx_b_over_quota WHERE"));
    hinted.setHints(u"idx_b_mon_tmp");
    EXPECT_NE(std::string::npos, g.checked(hinted).find(" indexed by idx_b_mon_tmp"));
    hinted.setHints(u"IDX_B_MON_TMP");
    EXPECT_EQ(kOverQuota, g.checked(hinted));
}

TEST(TwSqliteQueryGenerator, PathConditions) {
    Generated g;
    TwQuery root = queryOn(u"/");
    root.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    EXPECT_EQ("SELECT /* q */ data FROM 'TwBase', 'TwDatastoreObject' WHERE 'TwBase'.'id' = 'TwDatastoreObject'.'id' "
              " AND 1 AND ('TwDatastoreObject'.'d' = 0)",
              g.checked(root));
    TwQuery rootGroup = queryOn(u"/");
    rootGroup.addTest(TwObjectType(kFileGroup), eq("over_quota", TwValue(true)));
    EXPECT_EQ(std::string::npos, g.checked(rootGroup).find("'bucket_id'"));

    TwQuery quoted = queryOn(u"/x/it's");
    quoted.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    EXPECT_NE(std::string::npos, g.checked(quoted).find("AND ('TwBase'.'p' LIKE '/x/it''s/%')"));
    TwQuery noBucket = queryOn(u"/tw/0/a");
    noBucket.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    EXPECT_NE(std::string::npos, g.checked(noBucket).find("('TwBase'.'p' LIKE '/tw/0/a/%')"));
}

TEST(TwSqliteQueryGenerator, NoSpecificationJoinsTheBaseTableItNames) {
    Generated g;
    TwQuery bucket = queryOn(u"/tw/5");
    EXPECT_EQ("SELECT /* q */ data FROM 'TwBase', 'TwDatastoreObject' WHERE 'TwBase'.'id' = 'TwDatastoreObject'.'id' "
              " AND ('TwDatastoreObject'.'bucket_id' = 5) AND ('TwDatastoreObject'.'d' = 0)",
              g.checked(bucket));
    TwQuery root = queryOn(u"/");
    root.setNotifyMask(7);
    EXPECT_EQ("SELECT /* q */ data FROM 'TwBase' WHERE 1", g.checked(root));

    // Without a base type (the cache database) TwBase stands alone and the record test decides
    // the type.
    Db cache(TwBuiltinSchemas::EMPTY);
    TwQuery typed = queryOn(u"/tw/5");
    typed.addTest(TwObjectType(kFileGroup), eq("over_quota", TwValue(true)), 3, 0);
    const std::string text = cache.sql(typed, only(typed));
    EXPECT_EQ("SELECT /* q */ data FROM 'TwBase' WHERE ('TwBase'.'p' LIKE '/tw/5/%')", text);
    EXPECT_EQ("", cache.runs(text));
    EXPECT_EQ("SELECT /* q */ data FROM 'TwBase' WHERE ('TwBase'.'p' LIKE '/tw/5/%')", cache.sql(bucket, nullptr));
}

TEST(TwSqliteQueryGenerator, OrderAndWindow) {
    Generated g;
    TwQuery q = queryOn(u"/tw/5/a1");
    q.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, "ch", false, 10, 20);
    // The path below the bucket leaves rows for the in-memory test: no LIMIT.
    std::string text = g.checked(q);
    EXPECT_EQ(text.size() - std::string(" ORDER BY 'TwDatastoreObject'.'ch' DESC").size(),
              text.rfind(" ORDER BY 'TwDatastoreObject'.'ch' DESC"));
    TwQuery bucket = queryOn(u"/tw/5");
    bucket.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, "ch", false, 10, 20);
    text = g.checked(bucket);
    EXPECT_EQ(text.size() - std::string(" ORDER BY 'TwDatastoreObject'.'ch' DESC LIMIT 30").size(),
              text.rfind(" ORDER BY 'TwDatastoreObject'.'ch' DESC LIMIT 30"));

    TwQuery group = queryOn(u"/tw/5/a1");
    group.addTestSpec(TwObjectType(kFileGroup), nullptr, "over_quota", true, -1, 0);
    text = g.checked(group);
    EXPECT_NE(std::string::npos, text.find("FROM 'TwBase', 'TwDatastoreObject', 'TwFileGroup' WHERE"));
    EXPECT_NE(std::string::npos, text.find("AND ('TwDatastoreObject'.id = 'TwFileGroup'.id) AND "
                                           "('TwFileGroup'.'bucket_id' = 5) ORDER BY 'TwFileGroup'.'over_quota'"));

    TwQuery wrong = queryOn(u"/tw/5/a1");
    wrong.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, "over_quota", true, -1, 0);
    EXPECT_EQ("could not generate order by: table not found for field: over_quota",
              twtest::thrownMessage([&] { g.sql(wrong); }));
    TwQuery rank = queryOn(u"/tw/5/a1");
    rank.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, "rank", true, -1, 0);
    EXPECT_EQ("unsupported order-by:rank", twtest::thrownMessage([&] { g.sql(rank); }));
}

TEST(TwSqliteQueryGenerator, NamesCannotEndTheComment) {
    Generated g;
    TwQuery q = overQuota();
    q.setName(u"x */ DELETE FROM TwBase; /*");
    const std::string text = g.checked(q);
    EXPECT_EQ(0u, text.find("SELECT /* x * / DELETE FROM TwBase; /* */ data FROM"));
    TwQuery shortcut = queryOn(u"/tw/5/a1", u"*/*/");
    shortcut.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    EXPECT_EQ(0u, g.checked(shortcut).find("SELECT /* * /* / */ data"));
    TwQuery nul = overQuota();
    nul.setName(TwString(u"a\0b", 3));
    EXPECT_EQ(0u, g.checked(nul).find("SELECT /* a */ data"));

    // Type names come with the query's record: quotes in them stay inside the literal.
    TwQuery typed = queryOn(u"/tw/5/a1");
    typed.addTest(TwObjectType(u"Tw'X.TwDatastoreObject"), nullptr);
    EXPECT_NE(std::string::npos, g.checked(typed).find("('TwDatastoreObject'.'typename' LIKE 'Tw''X.%')"));
}

TEST(TwSqliteQueryGenerator, EscapeSqlString) {
    EXPECT_EQ("abc", TwSqliteQueryGenerator::escapeSqlString("abc"));
    EXPECT_EQ("it''s", TwSqliteQueryGenerator::escapeSqlString("it's"));
    EXPECT_EQ("abc", TwSqliteQueryGenerator::escapeSqlString("'abc'"));
    EXPECT_EQ("", TwSqliteQueryGenerator::escapeSqlString("'"));
    EXPECT_EQ("", TwSqliteQueryGenerator::escapeSqlString("''"));
}

TEST(TwSqliteQueryGenerator, UnsupportedQueriesThrowTheirTexts) {
    Generated g;
    TwQuery q = overQuota();
    TwSqliteQueryGenerator gen(g.db.data, q, only(q));
    EXPECT_THROW(gen.generateBucketChidSql(), TwString);
    EXPECT_THROW(gen.generateResultCountQuerySql(), TwString);
}

// ---------------------------------------------------------------------------------------------
// Translation

// An operator that a database may not translate.
class NotEvaluable : public TwFieldIsTestOp {
public:
    NotEvaluable() : TwFieldIsTestOp("ch", 4) {}
    bool isEvaluable() const override { return false; }
};
// Registered, so that the query's copy of its specification keeps the class.
const TwObjectFactoryT<NotEvaluable> s_notEvaluable(typeid(NotEvaluable), u"NotEvaluable", u"TwFieldIsTestOp");

// The condition text of one operator on a specification of the type, in bucket 5.
std::string conditionOf(Generated& g, std::unique_ptr<TwTestOp> op, const char16_t* type = u"TwDatastoreObject") {
    TwQuery q = queryOn(u"/tw/5/a1");
    q.addTest(TwObjectType(type), std::move(op));
    const std::string text = g.checked(q);
    const std::string head = "'TwBase'.'id' = '" + std::string("TwDatastoreObject") + "'.'id' ";
    const size_t from = text.find(head);
    const size_t to = text.find(" AND ('TwDatastoreObject'.'bucket_id' = 5)");
    if (from == std::string::npos || to == std::string::npos)
        return text;
    std::string cond = text.substr(from + head.size(), to - from - head.size());
    return cond.rfind("AND ", 0) == 0 ? cond.substr(4) : cond;
}

TEST(TwSqliteQueryTranslation, ComparisonTexts) {
    Generated g;
    TwValue null;
    struct Case {
        const char* what;
        std::function<std::unique_ptr<TwTestOp>()> op;
        std::string condition;
    } cases[] = {
        {"null equal", [&] { return eq("ch", null); }, " ('TwDatastoreObject'.'ch' IS 'NULL') "},
        {"null not equal", [&] { return std::make_unique<TwNotEqualOp>("ch", null, false); },
         " ('TwDatastoreObject'.'ch' IS NOT 'NULL') "},
        {"signed on uint", [] { return eq("f", TwValue(int64_t(5))); }, "FALSE"},
        {"equal on a map", [] { return eq("vm", TwValue(int64_t(5))); }, "FALSE"},
        {"less than on a string", [] { return std::make_unique<TwLessThanOp>("typename", TwValue("x"), false); }, ""},
        {"less than inside AND",
         [] {
             return std::make_unique<TwAndOp>(std::make_unique<TwLessThanOp>("typename", TwValue("x"), false),
                                              eq("ch", TwValue(int64_t(4))));
         },
         " (1 AND  ('TwDatastoreObject'.'ch' = '4') )"},
        {"AND without left", [] { return std::make_unique<TwAndOp>(nullptr, eq("ch", TwValue(int64_t(4)))); },
         " (1 AND  ('TwDatastoreObject'.'ch' = '4') )"},
        {"OR whose right fails",
         [] {
             return std::make_unique<TwOrOp>(eq("ch", TwValue(int64_t(4))),
                                             std::make_unique<TwLessThanOp>("typename", TwValue("x"), false));
         },
         " ( ('TwDatastoreObject'.'ch' = '4')  OR 1)"},
        {"caseless is left to the record test",
         [] { return std::make_unique<TwCaselessCompareOp>("typename", TwValue("X"), false); }, ""},
        {"greater than", [] { return std::make_unique<TwGreaterThanOp>("ch", TwValue(int64_t(4)), false); },
         " ('TwDatastoreObject'.'ch' > '4') "},
        {"greater equal", [] { return std::make_unique<TwGreaterThanEqualOp>("ch", TwValue(int64_t(4)), false); },
         " ('TwDatastoreObject'.'ch' >= '4') "},
        {"less equal", [] { return std::make_unique<TwLessThanEqualOp>("ch", TwValue(int64_t(4)), false); },
         " ('TwDatastoreObject'.'ch' <= '4') "},
        {"not equal number", [] { return std::make_unique<TwNotEqualOp>("ch", TwValue(int64_t(4)), false); },
         " ('TwDatastoreObject'.'ch' != '4') "},
        {"true default that a missing field does not meet", [] { return eq("ch", TwValue(int64_t(4)), true); }, ""},
        {"path value", [] { return eq("p", TwValue(TwPath(u"/tw/5/it's"))); }, " ('TwBase'.'p' = '/tw/5/it''s') "},
        {"fields not equal", [] { return std::make_unique<TwFieldsNotEqualOp>("ch", "clch", false); },
         " ('TwDatastoreObject'.'ch' <> 'TwDatastoreObject'.'clch')"},
        {"fields not equal with a true default", [] { return std::make_unique<TwFieldsNotEqualOp>("ch", "clch", true); },
         ""},
        {"less than", [] { return std::make_unique<TwLessThanOp>("ch", TwValue(int64_t(4)), false); },
         " ('TwDatastoreObject'.'ch' < '4') "},
        {"parent field test", [] { return std::make_unique<TwFieldAndParentFieldNotEqualOp>("ch", "clch", false); }, ""},
        {"not evaluable", [] { return std::make_unique<NotEvaluable>(); }, ""},
        {"not evaluable inside AND",
         [] { return std::make_unique<TwAndOp>(std::make_unique<NotEvaluable>(), eq("ch", TwValue(int64_t(4)))); },
         " (1 AND  ('TwDatastoreObject'.'ch' = '4') )"},
    };
    for (Case& c : cases)
        EXPECT_EQ(c.condition, conditionOf(g, c.op())) << c.what;

    test::LogCapture capture(kCategory, TW_LEVEL_ERROR);
    conditionOf(g, eq("f", TwValue(int64_t(5))));
    EXPECT_TRUE(capture.contains("could not generate test op sql. the field is the wrong type: f"));
}

TEST(TwSqliteQueryTranslation, StoredStringsArePreSelected) {
    Generated g;
    // "it's" is stored as it''s: the literal reads back as exactly that.
    const std::string cond = conditionOf(g, std::make_unique<TwMapOp>("vm", 2, eq("vn", TwValue("it's"))));
    EXPECT_EQ(" ('TwRefVectorMembership'.'vn' = 'it''''s')  AND ('TwRefVectorMembership'.'field_context' = 'vm.')",
              cond);
    EXPECT_EQ(" ('TwRefVectorMembership'.'vn' = 'abc')  AND ('TwRefVectorMembership'.'field_context' = 'vm.')",
              conditionOf(g, std::make_unique<TwMapOp>("vm", 2, eq("vn", TwValue("'abc'")))));
    EXPECT_EQ(" ('TwRefVectorMembership'.'rm' = '0')  AND ('TwRefVectorMembership'.'field_context' = 'vm.')",
              conditionOf(g, std::make_unique<TwMapOp>("vm", 2, eq("rm", TwValue(false), true))));
}

TEST(TwSqliteQueryTranslation, MapTests) {
    Generated g;
    EXPECT_EQ(" 1 AND ('TwFileInfo'.'field_context' = 'global_map.') AND ('TwFileInfo'.'field_name' = 'k')",
              conditionOf(g, std::make_unique<TwMapOp>("global_map", TwString(u"k"), nullptr), kFileGroup));
    EXPECT_EQ(" 1 AND ('TwFileInfo'.'field_context' = 'global_map.') AND ('TwFileInfo'.'field_name' = 'o''k')",
              conditionOf(g, std::make_unique<TwMapOp>("global_map", TwString(u"o'k"), nullptr), kFileGroup));
    EXPECT_EQ(" 1 AND ('TwFileInfo'.'field_context' = 'global_map.')",
              conditionOf(g, std::make_unique<TwMapOp>("global_map", 2, nullptr), kFileGroup));
    // Mode 3 names a field of the record: no key condition.
    EXPECT_EQ(" 1 AND ('TwFileInfo'.'field_context' = 'global_map.')",
              conditionOf(g, std::make_unique<TwMapOp>("global_map", TwString(u"kf"), 3, nullptr), kFileGroup));

    test::LogCapture capture(kCategory, TW_LEVEL_INFO);
    EXPECT_EQ("", conditionOf(g, std::make_unique<TwSubObjectOp>("vm", nullptr)));
    EXPECT_EQ("", conditionOf(g, std::make_unique<TwMapOp>("ch", 2, nullptr)));
    EXPECT_TRUE(capture.contains("could not generate Map/Member/or SubObject op sql : vm"));
    EXPECT_TRUE(capture.contains("could not generate Map/Member/or SubObject op sql : ch"));

    // Inside AND and OR a map test becomes a sub-select over its entry table.
    const std::string inAnd = conditionOf(
        g, std::make_unique<TwAndOp>(eq("over_quota", TwValue(false)),
                                     std::make_unique<TwMapOp>("global_map", 2, eq("present_on_server", TwValue(true)))),
        kFileGroup);
    EXPECT_EQ(" ( ('TwFileGroup'.'over_quota' = '0')  AND ('TwBase'.'id' IN (SELECT 'TwFileInfo'.'id' FROM "
              "'TwFileInfo' WHERE ('TwFileInfo'.'bucket_id' = 5) AND  ('TwFileInfo'.'present_on_server' = '1')  AND "
              "('TwFileInfo'.'field_context' = 'global_map.'))))",
              inAnd);
    const std::string inOr = conditionOf(
        g, std::make_unique<TwOrOp>(std::make_unique<TwMemberOp>(TwPath(u"/tw/5/p"), TwString(u"a"), false),
                                    std::make_unique<TwMapOp>("global_map", TwString(u"k"), nullptr)),
        kFileGroup);
    EXPECT_NE(std::string::npos, inOr.find(" OR ('TwBase'.'id' IN (SELECT 'TwFileInfo'.'id' FROM 'TwFileInfo' WHERE "));
    EXPECT_NE(std::string::npos, inOr.find("AND ('TwFileInfo'.'field_name' = 'k')))"));
}

TEST(TwSqliteQueryTranslation, MembershipSpecifications) {
    Generated g;
    TwQuery child = queryOn(u"/tw/5");
    child.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                      std::make_unique<TwChildSpec>(TwDsId(u"/tw/5/a1"), u"children", false), "", true, -1, 0);
    std::string text = g.checked(child);
    EXPECT_NE(std::string::npos,
              text.find(" AND  ( ( ('TwRefVectorMembership'.'vp' = '/tw/5/a1')  AND  ('TwRefVectorMembership'.'vn' = "
                        "'children') ) AND  ('TwRefVectorMembership'.'rm' = '0') ) AND "
                        "('TwRefVectorMembership'.'field_context' = 'vm.') AND"))
        << text;
    EXPECT_NE(std::string::npos, text.find("AND ('TwDatastoreObject'.id = 'TwRefVectorMembership'.id) AND "
                                           "('TwRefVectorMembership'.'bucket_id' = 5)"));

    TwQuery parent = queryOn(u"/tw/5/a1", u"name");
    parent.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, std::make_unique<TwParentSpec>(u"children"), "",
                       true, -1, 0);
    EXPECT_EQ("SELECT /* name */ DISTINCT data FROM 'TwBase', 'TwDatastoreObject', 'TwRefVectorMembership' WHERE "
              "'TwBase'.'id' = 'TwDatastoreObject'.'id'  AND ('TwDatastoreObject'.'bucket_id' = 5) AND "
              "('TwDatastoreObject'.'d' = 0) AND TwBase.p = TwRefVectorMembership.vp AND "
              "TwRefVectorMembership.field_context = 'vm.'  AND TwRefVectorMembership.rm = 0 AND "
              "TwRefVectorMembership.vn = 'children' AND TwRefVectorMembership.'bucket_id' = 5",
              g.checked(parent));

    TwQuery quotedParent = queryOn(u"/tw/5/a1", u"name");
    quotedParent.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, std::make_unique<TwParentSpec>(u"it's"), "",
                             true, -1, 0);
    EXPECT_NE(std::string::npos, g.checked(quotedParent).find("TwRefVectorMembership.vn = 'it''''s'"));

    TwQuery unscoped = queryOn(u"/x");
    unscoped.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, std::make_unique<TwParentSpec>(u"children"), "",
                         true, -1, 0);
    EXPECT_EQ("parent op not scoped to valid bucket id", twtest::thrownMessage([&] { g.sql(unscoped); }));

    TwQuery recursive = queryOn(u"/tw/5");
    recursive.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                          std::make_unique<TwRecursiveChildSpec>(TwDsId(u"/tw/5/a1"), u"children", false), "", true,
                          -1, 0);
    try {
        g.sql(recursive);
        ADD_FAILURE() << "no throw";
    } catch (const TwString& text) {
        EXPECT_EQ(u"recursive membership specification query generation", text);
    }
}

// No-spec queries on "/" and on a bucket, and test-spec queries, run on each database.
TEST(TwSqliteQueryGenerator, RunsOnEverySchema) {
    for (const char16_t* text : {TwBuiltinSchemas::LOCAL_VOLUME, TwBuiltinSchemas::FS_SYNC, TwBuiltinSchemas::EMPTY}) {
        Db db(text);
        std::vector<TwQuery> queries;
        for (const char16_t* path : {u"/", u"/tw/5", u"/x/y"}) {
            queries.push_back(queryOn(path));
            TwQuery spec = queryOn(path);
            spec.addTestSpec(TwObjectType(kFileGroup),
                             std::make_unique<TwAndOp>(eq("over_quota", TwValue(true)),
                                                       std::make_unique<TwMemberOp>(TwPath(u"/tw/5/p"), TwString(u"v"), false)),
                             "", true, 5, 1);
            queries.push_back(spec);
            TwQuery fs = queryOn(path);
            fs.addTest(TwObjectType(u"TwFsInfo"), eq("fs_id", TwValue(int64_t(3))), 2, 0);
            queries.push_back(fs);
        }
        for (TwQuery& q : queries)
            EXPECT_EQ("", db.runs(db.sql(q, q.size() ? only(q) : nullptr)));
    }
}

// ---------------------------------------------------------------------------------------------
// Differential: the generated pre-selection with the bridge gives what the in-memory test gives
// alone.

struct Corpus {
    Db db{TwBuiltinSchemas::LOCAL_VOLUME};
    std::vector<TwRecord> records;  // in "ch" order
    Corpus() {
        for (int i = 0; i < 200; ++i) {
            const int bucket = i % 10 == 9 ? 6 : 5;
            TwString path = i % 20 == 19 ? u"/x/it's/o" : u"/tw/" + toWideFromUtf8(std::to_string(bucket).c_str()) + u"/o";
            path += toWideFromUtf8(std::to_string(i).c_str());
            const char16_t* type = i % 3 == 0 ? kFileGroup : (i % 3 == 1 ? kRootFolder : u"TwDatastoreObject");
            TwRecord r = object(type, path.c_str(), i + 1);
            r.set("d", i % 7 == 0, kKeep);
            if (i % 3 == 0) {
                if (i % 4 == 0)
                    r.set("over_quota", true, kKeep);
                else if (i % 4 == 1)
                    r.set("over_quota", false, kKeep);
                if (i % 5 == 0)
                    r.set("mon_tmp", true, kKeep);
                if (i % 6 == 0)
                    setMap(r, "global_map", {{"k1", fileInfo(true)}, {"k2", fileInfo(false)}});
                else if (i % 6 == 3)
                    setMap(r, "global_map", {{"k2", fileInfo(true)}});
                r.set("kf", i % 4 < 2 ? "k1" : "k2", kKeep);
            }
            std::vector<std::pair<std::string, TwRecord>> vm;
            switch (i % 5) {
            case 0: vm.push_back({"children", membership(u"/tw/5/p", u"children")}); break;
            case 1: vm.push_back({"children", membership(u"/tw/5/p", u"children", 1)}); break;
            case 2: vm.push_back({"q", membership(u"/tw/5/q", u"it's", 0)}); break;
            case 3: vm.push_back({"q", membership(u"/tw/5/q", i % 10 == 3 ? u"'abc'" : u"abc")}); break;
            default: break;
            }
            if (i % 8 == 0)
                vm.push_back({"children$2", membership(u"/tw/5/p2", u"children")});
            if (!vm.empty())
                setMap(r, "vm", vm);
            if (i % 2 == 0)
                r.set("clch", int64_t(i % 4 == 0 ? i + 1 : 0), kKeep);
            db.save(r);
            records.push_back(r);
        }
    }
    std::vector<std::u16string> inMemory(const TwQuery& q) const {
        TwQuery::ResultCounters counters;
        q.initResultCounters(counters);
        std::vector<std::u16string> out;
        for (const TwRecord& r : records) {
            if (q.size() && q.resultsComplete(counters))
                break;
            if (q.testRecord(TwRecord(r), &counters, false)) {
                TwPath p;
                r.get("p", p);
                out.push_back(p.getText());
            }
        }
        return out;
    }
};

TEST(TwSqliteQueryGenerator, PreSelectionAgreesWithTheRecordTest) {
    Corpus corpus;
    struct Case {
        const char* what;
        std::function<TwQuery()> make;
        bool ordered;
    };
    auto spec = [](const char16_t* path, const char16_t* type, std::unique_ptr<TwTestOp> op,
                   std::unique_ptr<TwMembershipSpec> member = nullptr, int32_t resmax = -1, int32_t resfirst = 0,
                   const char* order = "") {
        TwQuery q = queryOn(path);
        q.addTestSpec(TwObjectType(type), std::move(op), std::move(member), order, true, resmax, resfirst);
        return q;
    };
    const char16_t* base = u"TwDatastoreObject";
    Case cases[] = {
        {"equality", [&] { return spec(u"/tw/5", kFileGroup, eq("over_quota", TwValue(true))); }, false},
        {"default true met by the stored default",
         [&] { return spec(u"/tw/5", kFileGroup, eq("over_quota", TwValue(false), true)); }, false},
        {"default true not met by it", [&] { return spec(u"/tw/5", kFileGroup, eq("over_quota", TwValue(true), true)); },
         false},
        {"null", [&] { return spec(u"/tw/5", base, std::make_unique<TwNotEqualOp>("ch", TwValue(), false)); }, false},
        {"caseless",
         [&] {
             return spec(u"/tw/5", base,
                         std::make_unique<TwMapOp>("vm", 2, std::make_unique<TwCaselessCompareOp>("vn", TwValue("CHILDREN"), false)));
         },
         false},
        {"path prefix in a bucket", [&] { return spec(u"/tw/5/o1", base, nullptr); }, false},
        {"path prefix without bucket", [&] { return spec(u"/x/it's", base, nullptr); }, false},
        {"value it's", [&] { return spec(u"/", base, std::make_unique<TwMapOp>("vm", 2, eq("vn", TwValue("it's")))); },
         false},
        {"value 'abc'",
         [&] { return spec(u"/", base, std::make_unique<TwMapOp>("vm", 2, eq("vn", TwValue("'abc'")))); }, false},
        {"map mode 1",
         [&] {
             return spec(u"/tw/5", kFileGroup,
                         std::make_unique<TwMapOp>("global_map", TwString(u"k1"), eq("present_on_server", TwValue(true))));
         },
         false},
        {"map mode 2",
         [&] {
             return spec(u"/tw/5", kFileGroup,
                         std::make_unique<TwMapOp>("global_map", 2, eq("present_on_server", TwValue(true))));
         },
         false},
        {"map mode 3",
         [&] {
             return spec(u"/tw/5", kFileGroup,
                         std::make_unique<TwMapOp>("global_map", TwString(u"kf"), 3, eq("present_on_server", TwValue(true))));
         },
         false},
        {"child spec", [&] { return spec(u"/tw/5", base, nullptr, std::make_unique<TwChildSpec>(TwDsId(u"/tw/5/p"), u"children", false)); },
         false},
        {"child spec of any owner, removed included",
         [&] { return spec(u"/tw/5", base, nullptr, std::make_unique<TwChildSpec>(TwDsId(), u"children", true)); }, false},
        {"map test inside AND",
         [&] {
             return spec(u"/tw/5", kFileGroup,
                         std::make_unique<TwAndOp>(eq("over_quota", TwValue(true)),
                                                   std::make_unique<TwMapOp>("global_map", 2, eq("present_on_server", TwValue(false)))));
         },
         false},
        {"map test inside OR",
         [&] {
             return spec(u"/tw/5", base,
                         std::make_unique<TwOrOp>(eq("ch", TwValue(int64_t(4))),
                                                  std::make_unique<TwMemberOp>(TwPath(u"/tw/5/q"), TwString(u"it's"), false)));
         },
         false},
        {"mask 7",
         [&] {
             TwQuery q = spec(u"/tw/5", base, std::make_unique<TwLessThanOp>("ch", TwValue(int64_t(60)), false));
             q.setNotifyMask(7);
             return q;
         },
         false},
        {"chid_min",
         [&] {
             TwQuery q = spec(u"/tw/5", kFileGroup, nullptr);
             q.setChidMin(100, false);
             return q;
         },
         false},
        {"fields differ", [&] { return spec(u"/tw/5", base, std::make_unique<TwFieldsNotEqualOp>("ch", "clch", false)); },
         false},
        {"window of an exact selection", [&] { return spec(u"/tw/5", base, nullptr, nullptr, 5, 3, "ch"); }, true},
        {"window of an exact comparison",
         [&] { return spec(u"/tw/5", kFileGroup, eq("over_quota", TwValue(true)), nullptr, 4, 2, "ch"); }, true},
        {"window above a pre-selection",
         [&] { return spec(u"/tw/5", base, nullptr, std::make_unique<TwChildSpec>(TwDsId(u"/tw/5/p"), u"children", false), 3, 20, "ch"); },
         true},
        {"no specification", [&] { return queryOn(u"/tw/5"); }, false},
    };
    for (Case& c : cases) {
        TwQuery q = c.make();
        std::vector<std::u16string> expected = corpus.inMemory(q);
        std::vector<std::u16string> got = corpus.db.results(q);
        if (!c.ordered) {
            std::sort(expected.begin(), expected.end());
            std::sort(got.begin(), got.end());
        }
        EXPECT_FALSE(expected.empty()) << c.what;
        EXPECT_EQ(expected, got) << c.what << "\n" << corpus.db.sql(q, q.size() ? only(q) : nullptr);
    }
}

}  // namespace
