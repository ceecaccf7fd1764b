// Typed field access, the merge of a record into a field, equality and the change questions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TwByteSpan.h"
#include "TwContigBuf.h"
#include "TwException.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwRecordTestSupport.h"
#include "TwRecordExchange.h"
#include "TwValue.h"

namespace {

using twtest::bytesOf;
using twtest::names;
using twtest::sub;

using twtest::Bytes;

class Point : public TwObject {
public:
    int32_t x = 0;
    int32_t y = 0;
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        ex.exchange("x", x, TwRecordField::KEEP_FLAGS);
        ex.exchange("y", y, TwRecordField::KEEP_FLAGS);
    }
};
class Other : public TwObject {};
const TwObjectFactoryT<Point> s_pointFactory(typeid(Point), u"AccessTestPoint", u"TwObject");
const TwObjectFactoryT<Other> s_otherFactory(typeid(Other), u"AccessTestOther", u"TwObject");

// ---------------------------------------------------------------------------------------------
// Typed reads and writes

TEST(TwRecordTypedAccess, IntegerKindsAndWidths) {
    TwRecord r;
    r.set("s8", int8_t(-1), 0);
    r.set("u16", uint16_t(65535), 0);
    r.set("big", int64_t(300), 0);
    r.getOrAddField("null", nullptr, true);

    int64_t i64 = 7;
    EXPECT_EQ(r.get("s8", i64), 0);
    EXPECT_EQ(i64, -1) << "an 8-bit signed write reads back whole into 64 bits";
    uint64_t u64 = 7;
    EXPECT_EQ(r.get("s8", u64), 1) << "signedness is part of the kind";
    EXPECT_EQ(u64, 0u);
    EXPECT_EQ(r.get("u16", u64), 0);
    EXPECT_EQ(u64, 65535u);
    int32_t i32 = 7;
    EXPECT_EQ(r.get("u16", i32), 1);
    EXPECT_EQ(i32, 0);
    int8_t i8 = 0;
    EXPECT_EQ(r.get("big", i8), 0);
    EXPECT_EQ(i8, 44) << "low bits, no range check";
    i32 = 7;
    EXPECT_EQ(r.get("null", i32), 1);
    EXPECT_EQ(i32, 0);
    i32 = 7;
    EXPECT_EQ(r.get("missing", i32), 2);
    EXPECT_EQ(i32, 0);
    EXPECT_EQ(r.get("missing", i32, -5), 2);
    EXPECT_EQ(i32, -5);
    bool b = true;
    EXPECT_EQ(r.get("big", b), 1);
    EXPECT_FALSE(b);
}

TEST(TwRecordTypedAccess, TextsPathsAndBytes) {
    TwRecord r;
    r.set("narrow", std::string("a\xff" "b"), 0);
    r.set("wide", TwString(u"caf\u00e9"), 0);
    r.set("literal", "x", 0);
    r.set("path", TwPath(u"/a//b/./c"), 0);
    const uint8_t raw[3] = {1, 0, 2};
    r.set("bytes", TwValue(raw, 3), 0);

    std::string narrow;
    EXPECT_EQ(r.get("narrow", narrow), 0);
    EXPECT_EQ(narrow, "a\xff" "b") << "narrow text is stored byte for byte";
    EXPECT_EQ(r.get("wide", narrow), 0);
    EXPECT_EQ(narrow, "caf\xc3\xa9");
    TwString wide;
    EXPECT_EQ(r.get("wide", wide), 0);
    EXPECT_EQ(wide, u"caf\u00e9");
    EXPECT_EQ(r.get("literal", wide), 0);
    EXPECT_EQ(wide, u"x");
    TwPath path;
    EXPECT_EQ(r.get("path", path), 0);
    EXPECT_EQ(path.getText(), u"/a/b/c");
    EXPECT_EQ(r.get("wide", path), 1);
    EXPECT_TRUE(path.isEmpty());

    TwByteSpan span;
    EXPECT_EQ(r.get("bytes", span), 0);
    EXPECT_EQ(Bytes(span.data, span.data + span.length), (Bytes{1, 0, 2}));
    EXPECT_EQ(r.get("literal", span), 0) << "any value but a sub-record gives its payload";
    EXPECT_EQ(span.length, 2u);
    r.getOrAddField("null", nullptr, true);
    EXPECT_EQ(r.get("null", span), 0);
    EXPECT_TRUE(span.empty());
    r.getOrAddField("rec").makeRecord(4);
    EXPECT_EQ(r.get("rec", span), 1);
    TwValue v(5);
    EXPECT_EQ(r.get("rec", v), 1);
    EXPECT_TRUE(v.isNull());
}

TEST(TwRecordTypedAccess, PointerForms) {
    TwRecord r;
    r.getOrAddField("null", nullptr, true);
    r.set("n", int32_t(9), 0);
    auto owned = std::make_unique<int32_t>(1);
    EXPECT_EQ(r.get("null", owned), 0);
    EXPECT_EQ(owned, nullptr) << "a null field reads as a null pointer";
    std::shared_ptr<int32_t> shared;
    EXPECT_EQ(r.get("n", shared), 0);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(*shared, 9);
    std::unique_ptr<TwString> text;
    EXPECT_EQ(r.get("n", text), 1);
    EXPECT_EQ(text, nullptr) << "access by name clears the pointer";

    std::unique_ptr<int64_t> none;
    r.set("n", none, 0);
    EXPECT_EQ(r.findField("n").valueType(), TwValue::TYPE_NULL);
    r.set("p", std::make_unique<TwPath>(u"/x"), 0);
    std::unique_ptr<TwPath> back;
    EXPECT_EQ(r.get("p", back), 0);
    EXPECT_EQ(back->getText(), u"/x");
}

TEST(TwRecordTypedAccess, SetsAreFieldNamesOfASubRecord) {
    TwRecord r;
    r.set("s", std::set<TwString>{u"b", u"a"}, 0);
    const TwRecord members = sub(r, "s");
    EXPECT_EQ(names(members), (std::vector<std::string>{"a", "b"}));
    bool flag = true;
    EXPECT_EQ(members.get("a", flag), 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(members.findField("a").flags(), 0);

    TwRecord view(TwRecord::noStorage);
    r.findField("s").openRecord(view);
    view.getOrAddField("c", nullptr, true);  // a null member is not one
    std::set<TwString> back;
    EXPECT_EQ(r.get("s", back), 0);
    EXPECT_EQ(back, (std::set<TwString>{u"a", u"b"}));

    r.set("paths", std::set<TwPath>{TwPath(u"/p/q")}, 0);
    std::set<TwPath> paths;
    EXPECT_EQ(r.get("paths", paths), 0);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths.begin()->getText(), u"/p/q");
    r.set("n", int32_t(1), 0);
    EXPECT_EQ(r.get("n", paths), 1);
    EXPECT_TRUE(paths.empty());
}

TEST(TwRecordTypedAccess, RecordsAndObjectsReadFromSubRecordsAndStoredRecords) {
    Point p;
    p.x = 3;
    p.y = 4;
    TwRecord r;
    r.getOrAddField("nested").setObject(p, 0);
    r.getOrAddField("blob").setObject(p, TwRecordField::BLOB);
    r.set("n", int32_t(1), 0);
    const Bytes before = bytesOf(r);

    for (const char* name : {"nested", "blob"}) {
        TwRecord copy(TwRecord::noStorage);
        ASSERT_EQ(r.get(name, copy), 0) << name;
        copy.set("x", int32_t(100), 0);
        EXPECT_EQ(bytesOf(r), before) << "a sub-record read is a copy";

        std::unique_ptr<TwObject> object;
        ASSERT_EQ(r.get(name, object), 0) << name;
        auto* point = dynamic_cast<Point*>(object.get());
        ASSERT_NE(point, nullptr) << "created from the sub-record's type";
        EXPECT_EQ(point->y, 4);
        std::shared_ptr<Point> typed;
        EXPECT_EQ(r.get(name, typed), 0);
        EXPECT_EQ(typed->x, 3);
        std::unique_ptr<Other> wrong;
        EXPECT_EQ(r.get(name, wrong), 1) << "an object of another class is refused";
        EXPECT_EQ(wrong, nullptr);
    }
    TwRecord cleared;
    cleared.set("junk", int32_t(1), 0);
    EXPECT_EQ(r.get("n", cleared), 1);
    EXPECT_EQ(cleared.fieldCount(), 0u);

    // A type that names no registered class becomes a plain object, which is no Point.
    TwRecord unknown;
    unknown.setObjectType(TwObjectType(u"NoSuchType"));
    r.set("unknown", unknown, 0);
    std::unique_ptr<Point> refused;
    EXPECT_EQ(r.get("unknown", refused), 1);
    std::unique_ptr<TwObject> plain;
    EXPECT_EQ(r.get("unknown", plain), 0);
    EXPECT_EQ(typeid(*plain), typeid(TwObject));
}

TEST(TwRecordTypedAccess, WriteWithADefault) {
    TwRecord r;
    r.set("a", int32_t(0), 0, 0);
    r.set("b", TwString(u""), u"", 0);
    EXPECT_EQ(r.fieldCount(), 0u) << "a missing field is not created for its default";
    r.set("a", int32_t(2), 0, 0);
    EXPECT_EQ(names(r), (std::vector<std::string>{"a"}));
    r.set("a", int32_t(0), 0, 0);
    int32_t a = 9;
    EXPECT_EQ(r.get("a", a), 0);
    EXPECT_EQ(a, 0) << "an existing field is always written";
}

// ---------------------------------------------------------------------------------------------
// The walk in name order

TEST(TwRecordMergeJoin, VisitsNamesOfBothSidesInOrder) {
    TwRecord a, b;
    a.set("a", int32_t(1), 0);
    a.set("c", int32_t(1), 0);
    b.set("b", int32_t(1), 0);
    b.set("c", int32_t(1), 0);
    std::vector<std::string> steps;
    TwRecordFieldIterator ia = a.begin(), ib = b.begin();
    twMergeJoin(ia, ib, [&](TwRecordField* fa, TwRecordField* fb, TwRecordFieldIterator&, TwRecordFieldIterator&) {
        steps.push_back((fa ? fa->name() : "-") + "," + (fb ? fb->name() : "-"));
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"a,-", "-,b", "c,c"}));
}

// ---------------------------------------------------------------------------------------------
// Merging a record into a field

TwRecord synced(std::initializer_list<std::pair<const char*, int32_t>> fields) {
    TwRecord r;
    for (const auto& f : fields) {
        r.set(f.first, f.second, 0);
        r.findField(f.first).setRevision(TwRevision{{4, 7}, {4, 7}});
    }
    return r;
}

TEST(TwRecordSetRecord, UnchangedRecordWritesNothing) {
    TwRecord parent;
    TwRecordField field = parent.getOrAddField("sub");
    field.setRecord(synced({{"a", 1}, {"b", 2}}), 0);
    TwRecord view(TwRecord::noStorage);
    field.openRecord(view);
    view.findField("a").setRevision(TwRevision{{4, 7}, {4, 7}});
    view.findField("b").setRevision(TwRevision{{4, 7}, {4, 7}});
    field.setRevision(TwRevision{{4, 7}, {4, 7}});
    const Bytes before = bytesOf(parent);
    field.setRecord(synced({{"a", 1}, {"b", 2}}), 0);
    EXPECT_EQ(bytesOf(parent), before);
    EXPECT_TRUE(parent.isUnchanged());
}

TEST(TwRecordSetRecord, MergesFieldByField) {
    TwRecord parent;
    TwRecordField field = parent.getOrAddField("sub");
    TwRecord old;
    old.set("a", int32_t(1), 0);
    old.set("b", int32_t(2), 0x08);
    old.set("d", int32_t(4), 0);
    field.setRecord(old, 0);

    TwRecord next;
    next.set("a", int32_t(1), 0);
    next.set("c", int32_t(3), 0);
    next.set("e", int32_t(5), 0);
    field.setRecord(next, 0x01);
    const TwRecord merged = sub(parent, "sub");
    EXPECT_EQ(names(merged), (std::vector<std::string>{"a", "b", "c", "d", "e"})) << "added in their sorted places";
    EXPECT_EQ(merged.findField("b").valueType(), TwValue::TYPE_NULL) << "a field only in the stored record becomes null";
    EXPECT_EQ(merged.findField("b").flags(), 0x08) << "and keeps its flags";
    int32_t c = 0;
    EXPECT_EQ(merged.get("c", c), 0);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(parent.findField("sub").flags(), 0x01);
}

TEST(TwRecordSetRecord, TypesNestingLiveViewsAndBlobs) {
    TwRecord parent;
    TwRecord inner;
    inner.setObjectType(TwObjectType(u"Inner"));
    inner.set("deep", int32_t(1), 0);
    TwRecord outer;
    outer.setObjectType(TwObjectType(u"Outer"));
    outer.set("inner", inner, 0);
    TwRecordField field = parent.getOrAddField("sub");
    field.setRecord(outer, 0);
    EXPECT_EQ(sub(parent, "sub").getObjectType().getTypePathText(), u"Outer");
    EXPECT_EQ(sub(sub(parent, "sub"), "inner").getObjectType().getTypePathText(), u"Inner");
    EXPECT_TRUE(sub(parent, "sub").isEqual(outer));

    // A live view of the record itself as the source.
    TwRecord live(TwRecord::noStorage);
    field.openRecord(live);
    parent.getOrAddField("copy").setRecord(live, 0);
    EXPECT_TRUE(sub(parent, "copy").isEqual(outer));
    field.setRecord(live, 0);
    EXPECT_TRUE(sub(parent, "sub").isEqual(outer));

    TwRecordField blob = parent.getOrAddField("blob");
    blob.setRecord(outer, TwRecordField::BLOB | 0x01);
    EXPECT_EQ(blob.valueType(), TwValue::TYPE_BINARY);
    EXPECT_EQ(blob.flags(), 0x01);
    TwRecord back(TwRecord::noStorage);
    ASSERT_TRUE(blob.getRecord(back));
    EXPECT_EQ(back.getRoot(), 0u) << "a stand-alone tree with its root at offset 0";
    EXPECT_TRUE(back.isEqual(outer));
}

// ---------------------------------------------------------------------------------------------
// Equality and change questions

TEST(TwRecordCompare, EqualityIgnoresFlagsRevisionsAndTypes) {
    const auto make = [](const std::function<void(TwRecord&)>& fill) {
        TwRecord r;
        fill(r);
        return r;
    };
    const TwRecord a1 = make([](TwRecord& r) { r.set("a", int32_t(1), 0); });
    const struct {
        const char* what;
        TwRecord other;
        bool equal;
    } cases[] = {
        {"same", make([](TwRecord& r) { r.set("a", int32_t(1), 0x05); r.findField("a").setRevision({{1, 2}, {3, 4}}); r.setObjectType(TwObjectType(u"T")); }), true},
        {"extra null field", make([](TwRecord& r) { r.set("a", int32_t(1), 0); r.getOrAddField("b", nullptr, true); }), false},
        {"uint", make([](TwRecord& r) { r.set("a", uint32_t(1), 0); }), false},
        {"other value", make([](TwRecord& r) { r.set("a", int32_t(2), 0); }), false},
        {"sub-record", make([](TwRecord& r) { TwRecord s; s.set("a", int32_t(1), 0); r.set("a", s, 0); }), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a1.isEqual(c.other), c.equal) << c.what;
        EXPECT_EQ(c.other == a1, c.equal) << c.what;
    }
    TwRecord n1, n2;
    TwRecord s1, s2;
    s1.set("x", int32_t(1), 0);
    s2.set("x", int32_t(2), 0);
    n1.set("s", s1, 0);
    n2.set("s", s2, 0);
    EXPECT_NE(n1, n2) << "sub-records compare field by field";
    EXPECT_TRUE(TwRecord(TwRecord::noStorage) == TwRecord());
}

TEST(TwRecordCompare, UnchangedAndLocalChanges) {
    const struct {
        TwRevision revision;
        uint8_t flags;
        bool unchanged;
    } cases[] = {
        {{{4, 7}, {4, 7}}, 0, true},
        {{{4, 7}, {0, 7}}, 0, false},
        {{{4, 7}, {4, 8}}, 0, false},
        {{{4, 7}, {0, 7}}, 0x04, true},
        {{{4, 7}, {0, 7}}, 0x01, true},
        {{{4, 7}, {0, 7}}, 0x08, false},
    };
    for (const auto& c : cases) {
        TwRecord r;
        r.set("f", int32_t(1), c.flags);
        r.findField("f").setRevision(c.revision);
        EXPECT_EQ(r.findField("f").isUnchanged(), c.unchanged) << int(c.flags);
        EXPECT_EQ(r.isUnchanged(), c.unchanged) << int(c.flags);
    }

    TwRecord r = synced({{"a", 1}});
    r.set("s", synced({{"deep", 1}}), 0);
    r.findField("s").setRevision({{4, 7}, {4, 7}});
    TwRecord inner(TwRecord::noStorage);
    r.findField("s").openRecord(inner);
    inner.findField("deep").setRevision({{4, 7}, {0, 7}});
    EXPECT_FALSE(r.findField("s").isLocallyChanged());
    EXPECT_FALSE(r.isUnchanged()) << "a changed field below a sub-record";
    EXPECT_TRUE(r.hasLocalChanges(0));
    r.findField("s").setFlags(0x01);
    r.findField("s").setRevision({{4, 7}, {4, 7}});
    EXPECT_FALSE(r.hasLocalChanges(0x01)) << "an excluded field is skipped with everything below it";
    EXPECT_TRUE(r.hasLocalChanges(0x04));
}

}  // namespace
