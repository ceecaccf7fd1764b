// The record test operators: comparisons and their value rules, AND and OR, field pairs, map
// modes, the membership test, sub-object tests, and every operator through its record.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "TwTestSupport.h"
#include "TwException.h"
#include "TwMembershipSpec.h"
#include "TwObjectManager.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwTestOp.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

TwRecord withField(const char* name, const TwValue& value) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwDatastoreObject"));
    r.set(name, value, kKeep);
    return r;
}

TwRecord membership(const char16_t* vp, const char16_t* vn, int rm) {
    TwRecord m;
    m.setObjectType(TwObjectType(u"TwRefVectorMembership"));
    m.set("vp", TwPath(vp), kKeep);
    m.set("vn", TwString(vn), kKeep);
    if (rm >= 0)
        m.set("rm", rm == 1, kKeep);
    return m;
}

TwRecord withMap(const char* mapName, const std::vector<std::pair<std::string, TwRecord>>& entries) {
    TwRecord map;
    for (const auto& e : entries)
        map.getOrAddField(e.first.c_str()).setRecord(e.second, kKeep);
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwDatastoreObject"));
    r.getOrAddField(mapName).setRecord(map, kKeep);
    return r;
}

std::unique_ptr<TwTestOp> eq(const char* f, const TwValue& v, bool d = false) {
    return std::make_unique<TwEqualOp>(f, v, d);
}

TEST(TwTestOp, ComparisonCases) {
    TwRecord sub;
    sub.set("x", 1, kKeep);
    TwRecord holdsSub;
    holdsSub.getOrAddField("f").setRecord(sub, kKeep);
    TwValue nullValue;
    struct Case {
        const char* what;
        std::function<std::unique_ptr<TwTestOp>()> op;
        TwRecord record;
        bool expected;
    } cases[] = {
        {"null value passes a null field", [&] { return std::make_unique<TwEqualOp>("f", nullValue, false); },
         withField("f", nullValue), true},
        {"null value, missing field: default", [&] { return std::make_unique<TwEqualOp>("f", nullValue, true); },
         withField("g", TwValue(1)), true},
        {"null value, sub-record: default", [&] { return std::make_unique<TwEqualOp>("f", nullValue, true); }, holdsSub,
         true},
        {"signed 5 against unsigned 5: default", [] { return eq("f", TwValue(int64_t(5)), true); },
         withField("f", TwValue(uint64_t(5))), true},
        {"signed 5 against unsigned 5: default false", [] { return eq("f", TwValue(int64_t(5)), false); },
         withField("f", TwValue(uint64_t(5))), false},
        {"signed 5 equals signed 5", [] { return eq("f", TwValue(int64_t(5))); }, withField("f", TwValue(5)), true},
        {"not-equal string on an integer: default",
         [] { return std::make_unique<TwNotEqualOp>("f", TwValue("a"), false); }, withField("f", TwValue(3)), false},
        {"less than 10 on -3", [] { return std::make_unique<TwLessThanOp>("f", TwValue(10), false); },
         withField("f", TwValue(-3)), true},
        {"less than 10 on a string: default", [] { return std::make_unique<TwLessThanOp>("f", TwValue(10), true); },
         withField("f", TwValue("x")), true},
        {"Z before a", [] { return std::make_unique<TwLessThanOp>("f", TwValue("a"), false); },
         withField("f", TwValue("Z")), true},
        {"ab before abc", [] { return std::make_unique<TwLessThanOp>("f", TwValue("abc"), false); },
         withField("f", TwValue("ab")), true},
        {"abc not before ab", [] { return std::make_unique<TwLessThanOp>("f", TwValue("ab"), false); },
         withField("f", TwValue("abc")), false},
        {"greater than bytes compares stored bytes",
         [] { return std::make_unique<TwGreaterThanOp>("f", TwValue("\x01", 1), false); },
         withField("f", TwValue(uint64_t(2))), true},
        {"bytes field less than any value's bytes",
         [] { return std::make_unique<TwLessThanOp>("f", TwValue(uint64_t(3)), false); },
         withField("f", TwValue("\x02", 1)), true},
        {"greater-equal on equal ints", [] { return std::make_unique<TwGreaterThanEqualOp>("f", TwValue(4), false); },
         withField("f", TwValue(4)), true},
        {"less-equal 3 on 4", [] { return std::make_unique<TwLessThanEqualOp>("f", TwValue(3), false); },
         withField("f", TwValue(4)), false},
        {"caseless AbC against abc", [] { return std::make_unique<TwCaselessCompareOp>("f", TwValue("abc"), false); },
         withField("f", TwValue("AbC")), true},
        {"caseless on a bool: default", [] { return std::make_unique<TwCaselessCompareOp>("f", TwValue("x"), true); },
         withField("f", TwValue(true)), true},
        {"caseless non-string value passes only empty text",
         [] { return std::make_unique<TwCaselessCompareOp>("f", TwValue(1), false); }, withField("f", TwValue("")),
         true},
        {"AND without operands", [] { return std::make_unique<TwAndOp>(nullptr, nullptr); }, withField("f", TwValue(1)),
         true},
        {"OR with only a right operand", [] { return std::make_unique<TwOrOp>(nullptr, eq("f", TwValue(2))); },
         withField("f", TwValue(1)), false},
        {"two null fields are not unequal",
         [] { return std::make_unique<TwFieldsNotEqualOp>("a", "b", true); },
         [] {
             TwRecord r;
             r.set("a", TwValue(), kKeep);
             r.set("b", TwValue(), kKeep);
             return r;
         }(),
         false},
        {"fields of different kinds: default", [] { return std::make_unique<TwFieldsNotEqualOp>("a", "b", true); },
         [] {
             TwRecord r;
             r.set("a", 1, kKeep);
             r.set("b", "1", kKeep);
             return r;
         }(),
         true},
        {"parent-field test in a map without the parent field",
         [] {
             return std::make_unique<TwMapOp>("m", 2, std::make_unique<TwFieldAndParentFieldNotEqualOp>("pf", "x", true));
         },
         withMap("m", {{"k", withField("x", TwValue(1))}}), false},
    };
    for (Case& c : cases)
        EXPECT_EQ(c.expected, c.op()->test(c.record)) << c.what;
}

TEST(TwTestOp, ParentFieldIsHandedDown) {
    TwRecord r = withMap("m", {{"k", withField("x", TwValue(1))}});
    r.set("pf", 1, kKeep);
    TwMapOp same("m", 2, std::make_unique<TwFieldAndParentFieldNotEqualOp>("pf", "x", false));
    EXPECT_FALSE(same.test(r));
    r.set("pf", 2, kKeep);
    EXPECT_TRUE(same.test(r));
    // A clone starts without the handed-down value.
    auto clone = same.getEntryOp()->clone();
    EXPECT_TRUE(dynamic_cast<TwNestedTestRequiresParentField*>(clone.get())->getParentFieldValue().isNull());
}

TEST(TwTestOp, MapModes) {
    const TwRecord entry = withField("x", TwValue(7));
    const TwRecord one = withMap("m", {{"k", entry}});
    TwRecord keyField = one;
    keyField.set("kf", "k", kKeep);
    TwRecord badKeyField = one;
    badKeyField.set("kf", 3, kKeep);
    const TwRecord empty = withMap("m", {});
    const TwRecord none = withField("y", TwValue(1));

    EXPECT_TRUE(TwMapOp("m", TwString(u"k"), eq("x", TwValue(7))).test(one));
    EXPECT_FALSE(TwMapOp("m", TwString(u"k"), eq("x", TwValue(8))).test(one));
    EXPECT_FALSE(TwMapOp("m", TwString(u"other"), nullptr).test(one));
    EXPECT_TRUE(TwMapOp("m", 2, nullptr).test(one));
    EXPECT_FALSE(TwMapOp("m", 2, nullptr).test(empty));
    EXPECT_FALSE(TwMapOp("m", 2, nullptr).test(none));
    EXPECT_TRUE(TwMapOp("m", TwString(u"kf"), 3, nullptr).test(keyField));
    EXPECT_FALSE(TwMapOp("m", TwString(u"kf"), 3, nullptr).test(one));
    EXPECT_FALSE(TwMapOp("m", TwString(u"kf"), 3, nullptr).test(badKeyField));
    EXPECT_FALSE(TwMapOp("m", 0, nullptr).test(one));
}

TEST(TwTestOp, SubObjectTest) {
    TwRecord inner = withField("x", TwValue(7));
    TwRecord r;
    r.getOrAddField("s").setRecord(inner, kKeep);
    EXPECT_TRUE(TwSubObjectOp("s", eq("x", TwValue(7))).test(r));
    EXPECT_FALSE(TwSubObjectOp("s", eq("x", TwValue(8))).test(r));
    EXPECT_TRUE(TwSubObjectOp("s", nullptr).test(r));
    EXPECT_FALSE(TwSubObjectOp("missing", nullptr).test(r));
}

TEST(TwTestOp, MembershipTest) {
    const TwRecord plain = withMap("vm", {{"children", membership(u"/tw/5/p", u"children", -1)}});
    const TwRecord removed = withMap("vm", {{"children", membership(u"/tw/5/p", u"children", 1)}});
    EXPECT_TRUE(TwMemberOp(TwPath(u"/tw/5/p"), TwString(u"children"), false).test(plain));
    EXPECT_FALSE(TwMemberOp(TwPath(u"/tw/5/p"), TwString(u"children"), false).test(removed));
    EXPECT_TRUE(TwMemberOp(TwPath(u"/tw/5/p"), TwString(u"children"), true).test(removed));
    EXPECT_FALSE(TwMemberOp(TwPath(u"/tw/5/q"), TwString(u"children"), false).test(plain));
    EXPECT_TRUE(TwMemberOp(TwPath(), TwString(u"children"), false).test(plain));
    EXPECT_TRUE(TwMemberOp(TwPath(u"/tw/5/p"), TwString(), false).test(plain));
    EXPECT_TRUE(TwMemberOp(TwPath(u"/tw/5/p"), std::vector<TwString>{u"a", u"children"}, false).test(plain));
    EXPECT_FALSE(TwMemberOp(TwPath(u"/tw/5/p"), std::vector<TwString>{u"a", u"b"}, false).test(plain));
    EXPECT_TRUE(TwChildSpec(TwDsId(u"/tw/5/p"), u"children", false).testRecord(plain));
    EXPECT_FALSE(TwChildSpec(TwDsId(u"/tw/5/p"), u"children", false).testRecord(removed));
    EXPECT_TRUE(TwChildSpec(TwDsId(u"/tw/5/p"), u"children", true).testRecord(removed));

    test::LogCapture capture("datastore.testop", TW_LEVEL_ERROR);
    TwMemberOp any{TwPath(), TwString(), false};
    EXPECT_TRUE(capture.contains("Invalid TwMemberOp: no vector path and name specified."));
    EXPECT_TRUE(any.test(plain));
    EXPECT_FALSE(any.test(removed));
    EXPECT_TRUE(TwMemberOp(TwPath(), TwString(), true).test(removed));
}

// Every concrete operator saved, created from its record through the factory and cloned keeps
// its class and its stored fields.
TEST(TwTestOp, RoundTripsThroughRecordAndClone) {
    std::vector<std::unique_ptr<TwTestOp>> ops;
    ops.push_back(std::make_unique<TwEqualOp>("a", TwValue(5), true));
    ops.push_back(std::make_unique<TwNotEqualOp>("a", TwValue("x"), false));
    ops.push_back(std::make_unique<TwGreaterThanOp>("a", TwValue(uint64_t(5)), false));
    ops.push_back(std::make_unique<TwGreaterThanEqualOp>("a", TwValue(TwPath(u"/tw/5")), false));
    ops.push_back(std::make_unique<TwLessThanOp>("a", TwValue(true), false));
    ops.push_back(std::make_unique<TwLessThanEqualOp>("a", TwValue(), true));
    ops.push_back(std::make_unique<TwCaselessCompareOp>("a", TwValue("AbC"), false));
    ops.push_back(std::make_unique<TwAndOp>(eq("a", TwValue(1)), nullptr));
    ops.push_back(std::make_unique<TwOrOp>(nullptr, eq("b", TwValue(2))));
    ops.push_back(std::make_unique<TwFieldsNotEqualOp>("a", "b", true));
    ops.push_back(std::make_unique<TwFieldAndParentFieldNotEqualOp>("pa", "b", true));
    ops.push_back(std::make_unique<TwMapOp>("m", TwString(u"kf"), 3, eq("x", TwValue(1))));
    ops.push_back(std::make_unique<TwMemberOp>(TwPath(u"/tw/5/p"), TwString(u"v"), false));
    ops.push_back(std::make_unique<TwSubObjectOp>("s", eq("x", TwValue(1))));
    for (auto& op : ops) {
        TwRecord saved;
        op->save(saved);
        std::unique_ptr<TwObject> loaded;
        TwObjectManager::instance().createObject(loaded, saved);
        ASSERT_TRUE(loaded) << saved;
        EXPECT_EQ(typeid(*op), typeid(*loaded));
        TwRecord again;
        loaded->save(again);
        EXPECT_TRUE(saved.isEqual(again)) << saved;
        std::unique_ptr<TwTestOp> clone = op->clone();
        EXPECT_EQ(typeid(*op), typeid(*clone));
        TwRecord cloned;
        clone->save(cloned);
        EXPECT_TRUE(saved.isEqual(cloned)) << saved;
    }
}

TEST(TwTestOp, AbstractRootCannotBeCreated) {
    std::unique_ptr<TwObject> object;
    const std::string message = twtest::thrownMessage(
        [&] { TwObjectManager::instance().createObject(object, TwString(u"TwTestOp"), false); });
    EXPECT_EQ("Cannot instantiate abstract class: TwTestOp", message);
}

TEST(TwMembershipSpec, EqualityCloneAndLoading) {
    TwChildSpec child(TwDsId(u"/tw/5/p"), u"v", false);
    TwRecursiveChildSpec recursive(TwDsId(u"/tw/5/p"), u"v", false);
    TwMembershipSpec plain(TwDsId(u"/tw/5/p"), u"v", false, false);
    EXPECT_FALSE(child == recursive);
    EXPECT_TRUE(child == plain);
    TwChildSpec single = child;
    single.setSingleEntry();
    EXPECT_TRUE(single == child);
    for (TwMembershipSpec* spec : std::vector<TwMembershipSpec*>{&child, &recursive, &plain}) {
        auto clone = spec->clone();
        ASSERT_TRUE(clone);
        EXPECT_EQ(typeid(*spec), typeid(*clone));
        EXPECT_TRUE(*clone == *spec);
    }
    TwParentSpec parent(u"children");
    auto parentClone = parent.clone();
    ASSERT_TRUE(dynamic_cast<TwParentSpec*>(parentClone.get()));
    EXPECT_EQ(u"children", parentClone->getVectorName());

    // Missing "include_removed" loads false; "vec_id", "vec_name" and "recursive" are required.
    for (const char* key : {"vec_id", "vec_name", "recursive"}) {
        TwRecord partial;
        partial.setObjectType(TwObjectType(u"TwChildSpec"));
        if (std::string(key) != "vec_id")
            partial.set("vec_id", TwPath(u"/tw/5/p"), kKeep);
        if (std::string(key) != "vec_name")
            partial.set("vec_name", TwString(u"v"), kKeep);
        if (std::string(key) != "recursive")
            partial.set("recursive", false, kKeep);
        TwChildSpec spec;
        EXPECT_THROW(spec.load(partial), TwRecordException) << key;
        if (std::string(key) == "recursive") {
            partial.set("recursive", false, kKeep);
            spec.load(partial);
            EXPECT_FALSE(spec.includesRemoved());
        }
    }

    TwRecord noName;
    noName.setObjectType(TwObjectType(u"TwChildSpec"));
    noName.set("vec_id", TwPath(u"/tw/5/p"), kKeep);
    noName.set("recursive", false, kKeep);
    TwChildSpec loaded;
    EXPECT_THROW(loaded.load(noName), TwRecordException);
}

// A query's specification keeps its membership spec through copies and tests child specs in
// memory; a recursive child spec needs the volume's tester.
TEST(TwMembershipSpec, InTestSpecifications) {
    TwRecord member = withMap("vm", {{"children", membership(u"/tw/5/p", u"children", -1)}});
    member.set("p", TwPath(u"/tw/5/m"), kKeep);
    TwRecord other = withMap("vm", {{"x", membership(u"/tw/5/q", u"children", -1)}});
    other.set("p", TwPath(u"/tw/5/o"), kKeep);

    TwQuery q;
    q.setPath(TwPath(u"/tw/5"));
    q.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                  std::make_unique<TwChildSpec>(TwDsId(u"/tw/5/p"), u"children", false), "", true, -1, 0);
    TwQuery copy(q);
    ASSERT_TRUE(dynamic_cast<TwChildSpec*>(copy.getTestSpecs().at(0).getMemberSpec()));
    EXPECT_TRUE(copy.testRecord(member, nullptr, false));
    EXPECT_FALSE(copy.testRecord(other, nullptr, false));

    TwQuery parent;
    parent.setPath(TwPath(u"/tw/5"));
    parent.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, std::make_unique<TwParentSpec>(u"children"), "",
                       true, -1, 0);
    EXPECT_TRUE(TwQuery(parent).testRecord(other, nullptr, false));

    TwQuery recursive;
    recursive.setPath(TwPath(u"/tw/5"));
    recursive.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                          std::make_unique<TwRecursiveChildSpec>(TwDsId(u"/tw/5/p"), u"children", false), "", true,
                          -1, 0);
    EXPECT_EQ("recursive membership tester not provided for query with recursive child spec",
              twtest::thrownMessage([&] { recursive.testRecord(member, nullptr, false); }));
}

}  // namespace
