// The field exchange and the factory templates.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwException.h"
#include "TwObjectManager.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwRecordTestSupport.h"
#include "TwRecordExchange.h"
#include "TwValue.h"
#include "TwVersion.h"

namespace {

using twtest::names;
using twtest::sub;

using twtest::loadError;

class Item : public TwObject {
public:
    TwString label;
    int32_t weight = 0;
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        ex.exchange("label", label, TwRecordField::KEEP_FLAGS);
        ex.exchangeWithDefault("weight", weight, 0, TwRecordField::KEEP_FLAGS);
    }
};
class SpecialItem : public Item {};
class Unrelated : public TwObject {};

const TwObjectFactoryT<Item> s_itemFactory(typeid(Item), u"ExTestItem", u"TwObject");
const TwObjectFactoryT<SpecialItem> s_specialFactory(typeid(SpecialItem), u"ExTestSpecialItem", u"ExTestItem");
const TwObjectFactoryT<Unrelated> s_unrelatedFactory(typeid(Unrelated), u"ExTestUnrelated", u"TwObject");

enum class Color { RED, GREEN, BLUE };

// One member of every kind.
class Everything : public TwObject {
public:
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int64_t i64 = 0;
    bool flag = false;
    std::string narrow;
    TwString wide;
    TwPath path;
    TwValue value;
    TwVersion version;
    std::unique_ptr<Item> owned;
    std::unique_ptr<TwRecord> raw;
    std::vector<TwString> words;
    std::vector<Item> items;
    std::map<TwString, int32_t> counts;
    Color color = Color::RED;

    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        ex.exchange("i8", i8, TwRecordField::KEEP_FLAGS);
        ex.exchange("u16", u16, TwRecordField::KEEP_FLAGS);
        ex.exchange("i64", i64, TwRecordField::KEEP_FLAGS);
        ex.exchange("flag", flag, TwRecordField::KEEP_FLAGS);
        ex.exchange("narrow", narrow, TwRecordField::KEEP_FLAGS);
        ex.exchange("wide", wide, TwRecordField::KEEP_FLAGS);
        ex.exchange("path", path, TwRecordField::KEEP_FLAGS);
        ex.exchange("value", value, TwRecordField::KEEP_FLAGS);
        ex.exchange("version", version, TwRecordField::KEEP_FLAGS);
        ex.exchange("owned", owned, TwRecordField::KEEP_FLAGS);
        ex.exchange("raw", raw, TwRecordField::KEEP_FLAGS);
        ex.exchange("words", words, TwRecordField::KEEP_FLAGS);
        ex.exchange("items", items, TwRecordField::KEEP_FLAGS);
        ex.exchange("counts", counts, TwRecordField::KEEP_FLAGS);
        exchangeEnum(ex, "color", color, 3);
    }
};
const TwObjectFactoryT<Everything> s_everythingFactory(typeid(Everything), u"ExTestEverything", u"TwObject");

Everything filled() {
    Everything e;
    e.i8 = -3;
    e.u16 = 40000;
    e.i64 = -5000000000;
    e.flag = true;
    e.narrow = "n";
    e.wide = u"w\u00e9";
    e.path = TwPath(u"/a/b");
    e.value = TwValue(uint32_t(17));
    e.version = TwVersion(5, 2, 1, 9, 20240101);
    e.owned = std::make_unique<SpecialItem>();
    e.owned->label = u"special";
    e.raw = std::make_unique<TwRecord>();
    e.raw->set("r", int32_t(1), 0);
    e.words = {u"x", u"y"};
    e.items.resize(2);
    e.items[0].label = u"first";
    e.items[1].label = u"second";
    e.items[1].weight = 2;
    e.counts = {{u"k1", 1}, {u"k2", 2}};
    e.color = Color::BLUE;
    return e;
}

TEST(TwRecordExchange, EveryMemberKindRoundTrips) {
    Everything e = filled();
    TwRecord r;
    e.save(r);
    EXPECT_EQ(r.getObjectType().getTypePathText(), u"ExTestEverything");

    Everything back;
    back.load(r);
    EXPECT_EQ(back.i8, -3);
    EXPECT_EQ(back.u16, 40000);
    EXPECT_EQ(back.i64, -5000000000);
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(back.narrow, "n");
    EXPECT_EQ(back.wide, u"w\u00e9");
    EXPECT_EQ(back.path.getText(), u"/a/b");
    EXPECT_TRUE(back.value.equals(TwValue(uint32_t(17))));
    EXPECT_EQ(back.version, TwVersion(5, 2, 1, 9));
    EXPECT_EQ(back.version.getBuildDate(), 20240101u);
    ASSERT_NE(back.owned, nullptr);
    EXPECT_NE(dynamic_cast<SpecialItem*>(back.owned.get()), nullptr) << "created through the factory of its type";
    EXPECT_EQ(back.owned->label, u"special");
    ASSERT_NE(back.raw, nullptr);
    int32_t rv = 0;
    EXPECT_EQ(back.raw->get("r", rv), 0);
    EXPECT_EQ(rv, 1);
    EXPECT_EQ(back.words, (std::vector<TwString>{u"x", u"y"}));
    ASSERT_EQ(back.items.size(), 2u);
    EXPECT_EQ(back.items[1].label, u"second");
    EXPECT_EQ(back.items[1].weight, 2);
    EXPECT_EQ(back.counts, (std::map<TwString, int32_t>{{u"k1", 1}, {u"k2", 2}}));
    EXPECT_EQ(back.color, Color::BLUE);

    // The stored forms of the containers.
    EXPECT_EQ(names(sub(r, "words")), (std::vector<std::string>{"0000000000", "0000000001", "0000000002"}));
    EXPECT_EQ(sub(r, "words").findField("0000000002").valueType(), TwValue::TYPE_NULL) << "the end of the list";
    EXPECT_EQ(names(sub(r, "counts")), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(sub(sub(r, "items"), "0000000000").getObjectType().getTypePathText(), u"ExTestItem");
}

TEST(TwRecordExchange, NullPointersStoreNullsAndLoadAsNull) {
    Everything e = filled();
    e.owned.reset();
    e.raw.reset();
    TwRecord r;
    e.save(r);
    EXPECT_EQ(r.findField("owned").valueType(), TwValue::TYPE_NULL);
    EXPECT_EQ(r.findField("raw").valueType(), TwValue::TYPE_NULL);
    Everything back = filled();
    back.load(r);
    EXPECT_EQ(back.owned, nullptr);
    EXPECT_EQ(back.raw, nullptr);
}

TEST(TwRecordExchange, RequiredFieldFailures) {
    test::LogCapture log("framework.record_exchange", TW_LEVEL_ERROR);
    TwRecord base;
    filled().save(base);
    const struct {
        const char* what;
        std::function<void(TwRecord&)> change;
        const char16_t* message;
    } cases[] = {
        {"missing field", [](TwRecord& r) { r = TwRecord(); }, u"exchange of i8 failed with status 2"},
        {"text into an integer", [](TwRecord& r) { r.set("u16", TwString(u"7"), 0); }, u"exchange of u16 failed with status 1"},
        {"unsigned into signed", [](TwRecord& r) { r.set("i64", uint64_t(7), 0); }, u"exchange of i64 failed with status 1"},
        {"value is a sub-record", [](TwRecord& r) { r.getOrAddField("value").setRecord(TwRecord(), 0); }, u"exchange of value failed with status 1"},
        {"version not a sub-record", [](TwRecord& r) { r.set("version", int32_t(5), 0); }, u"exchange of version failed with status 1"},
        {"object of an unrelated class", [](TwRecord& r) { r.getOrAddField("owned").setRecord(TwRecord(), 0); TwRecord v(TwRecord::noStorage); r.findField("owned").openRecord(v); v.setObjectType(TwObjectType(u"ExTestUnrelated")); }, u"exchange of owned failed with status 1"},
        {"list not a sub-record", [](TwRecord& r) { r.set("words", TwString(u"x"), 0); }, u"exchange of words failed with status 1"},
        {"map entry of another type", [](TwRecord& r) { TwRecord c = sub(r, "counts"); c.set("k3", TwString(u"x"), 0); r.getOrAddField("counts").setRecord(c, 0); }, u"exchange of counts failed with status 1"},
        {"enumeration out of range", [](TwRecord& r) { r.set("color", int32_t(3), 0); }, u"exchange of color failed: 3 is not a value of the enumeration"},
        {"negative enumeration", [](TwRecord& r) { r.set("color", int32_t(-1), 0); }, u"exchange of color failed: -1 is not a value of the enumeration"},
    };
    for (const auto& c : cases) {
        TwRecord r(base);
        c.change(r);
        Everything e;
        e.color = Color::GREEN;
        EXPECT_EQ(loadError(e, r), c.message) << c.what;
    }
    EXPECT_TRUE(log.contains("TwRecordExchangeT.cpp:")) << "logged before the throw, naming the source";
    EXPECT_TRUE(log.contains("THROW: TwRecordException: exchange of u16 failed with status 1"));

    // The members before the failing one keep their loaded values, the failing one is cleared,
    // an enumeration out of range keeps its value.
    TwRecord r;
    r.set("i8", int8_t(1), 0);
    r.set("u16", uint16_t(2), 0);
    Everything e;
    e.i64 = 99;
    EXPECT_EQ(loadError(e, r), u"exchange of i64 failed with status 2");
    EXPECT_EQ(e.u16, 2);
    EXPECT_EQ(e.i64, 0);
    r = base;
    r.set("color", int32_t(3), 0);
    e.color = Color::GREEN;
    loadError(e, r);
    EXPECT_EQ(e.color, Color::GREEN);
}

class Optional : public TwObject {
public:
    int64_t big = -1;
    TwString text = u"none";
    std::unique_ptr<Item> item;
    Color color = Color::RED;
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        ex.exchangeWithDefault("big", big, int32_t(-1), TwRecordField::KEEP_FLAGS);
        ex.exchangeWithDefault("text", text, u"none", TwRecordField::KEEP_FLAGS);
        ex.exchangeWithDefault("item", item, nullptr, TwRecordField::KEEP_FLAGS);
        exchangeEnumWithDefault(ex, "color", color, 3, TwRecordField::KEEP_FLAGS);
    }
};
const TwObjectFactoryT<Optional> s_optionalFactory(typeid(Optional), u"ExTestOptional", u"TwObject");

TEST(TwRecordExchange, OptionalFields) {
    Optional o;
    TwRecord empty;
    o.save(empty);
    EXPECT_EQ(empty.fieldCount(), 0u) << "defaults create no fields";

    TwRecord existing;
    existing.set("big", int64_t(5), 0);
    existing.set("text", TwString(u"t"), 0);
    o.save(existing);
    int64_t big = 0;
    EXPECT_EQ(existing.get("big", big), 0);
    EXPECT_EQ(big, -1) << "an existing field takes the default";

    Optional loaded;
    loaded.big = 3;
    loaded.text = u"x";
    loaded.item = std::make_unique<Item>();
    TwRecord wrong;
    wrong.set("big", uint64_t(5), 0);
    wrong.set("color", uint32_t(3), 0);
    loaded.load(wrong);
    EXPECT_EQ(loaded.big, -1) << "a mistyped field loads the sign-extended default";
    EXPECT_EQ(loaded.text, u"none");
    EXPECT_EQ(loaded.item, nullptr);
    EXPECT_EQ(loaded.color, Color::RED) << "a number at or above the bound loads as 0";
    wrong.set("color", uint32_t(2), 0);
    loaded.load(wrong);
    EXPECT_EQ(loaded.color, Color::BLUE);
}

TEST(TwRecordExchange, ContainersShrinkAndStopAtGaps) {
    Everything e = filled();
    e.words = {u"a", u"b", u"c"};
    TwRecord r;
    e.save(r);
    e.words = {u"z"};
    e.counts.erase(u"k1");
    e.save(r);
    const TwRecord words = sub(r, "words");
    EXPECT_EQ(names(words).size(), 4u);
    EXPECT_EQ(words.findField("0000000001").valueType(), TwValue::TYPE_NULL);
    EXPECT_EQ(words.findField("0000000002").valueType(), TwValue::TYPE_NULL) << "left over from the longer list";
    EXPECT_EQ(sub(r, "counts").findField("k1").valueType(), TwValue::TYPE_NULL) << "a removed key becomes null";
    Everything back;
    back.load(r);
    EXPECT_EQ(back.words, (std::vector<TwString>{u"z"}));
    EXPECT_EQ(back.counts, (std::map<TwString, int32_t>{{u"k2", 2}}));

    // A gap ends the list.
    TwRecord list;
    list.set("0000000000", TwString(u"a"), 0);
    list.set("0000000002", TwString(u"c"), 0);
    r.getOrAddField("words").setRecord(list, 0);
    back.load(r);
    EXPECT_EQ(back.words, (std::vector<TwString>{u"a"}));
}

TEST(TwRecordExchange, UnlistedFieldsSurviveLoadAndSave) {
    TwRecord r;
    Item item;
    item.label = u"l";
    item.save(r);
    r.set("unlisted", TwString(u"kept"), 0x08);
    TwRecord nested;
    nested.set("deep", int32_t(1), 0);
    r.set("unlistedRecord", nested, 0);

    Item loaded;
    loaded.load(r);
    loaded.label = u"changed";
    loaded.save(r);
    TwString kept;
    EXPECT_EQ(r.get("unlisted", kept), 0);
    EXPECT_EQ(kept, u"kept");
    EXPECT_EQ(r.findField("unlisted").flags(), 0x08);
    EXPECT_TRUE(sub(r, "unlistedRecord").isEqual(nested));

    // The same for an object held inside another object's record.
    Everything e = filled();
    TwRecord outer;
    e.save(outer);
    TwRecord version(TwRecord::noStorage);
    outer.findField("version").openRecord(version);
    version.set("extraInfo", int32_t(3), 0);
    Everything back;
    back.load(outer);
    back.save(outer);
    int32_t extra = 0;
    EXPECT_EQ(sub(outer, "version").get("extraInfo", extra), 0);
}

TEST(TwRecordExchange, FlagsPassedToTheRecord) {
    class Flagged : public TwObject {
    public:
        int32_t keep = 1, local = 2, resolved = 3;
        void exchange(TwRecordExchange& ex) override {
            ex.exchange("keep", keep, TwRecordField::KEEP_FLAGS);
            ex.exchange("local", local, 0x01);
            ex.exchange("resolved", resolved, 0x05);
        }
    } f;
    TwRecord r;
    r.setObjectType(TwObjectType(u"Flagged"));  // the class is not registered
    r.set("keep", int32_t(0), 0x08);
    f.save(r);
    EXPECT_EQ(r.findField("keep").flags(), 0x08);
    EXPECT_EQ(r.findField("local").flags(), 0x01);
    EXPECT_EQ(r.findField("resolved").flags(), 0x05);
}

// ---------------------------------------------------------------------------------------------
// Factory templates

// Memory handed out dirty, so that members left uninitialised would show.
class Dirty : public TwObject {
public:
    int32_t number;
    bool flag;
    static void* operator new(size_t n) {
        void* p = ::operator new(n);
        std::memset(p, 0xAB, n);
        return p;
    }
    static void operator delete(void* p) { ::operator delete(p); }
};
const TwObjectFactoryT<Dirty> s_dirtyFactory(typeid(Dirty), u"ExTestDirty", u"TwObject");

class Shape : public TwObject {
public:
    virtual int corners() const = 0;
};
// Derived before its base: the type paths complete when the base registers.
class Square : public Shape {
public:
    int corners() const override { return 4; }
};
const TwObjectFactoryT<Square> s_squareFactory(typeid(Square), u"ExTestSquare", u"ExTestShape");
const TwObjectFactoryAbstractT<Shape> s_shapeFactory(typeid(Shape), u"ExTestShape", u"TwObject");

TEST(TwObjectFactoryT, CreatesRegistersAndRefusesAbstractClasses) {
    std::unique_ptr<TwObject> a = s_itemFactory.create();
    std::unique_ptr<TwObject> b = s_itemFactory.create();
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(dynamic_cast<Item*>(a.get()), nullptr);
    // The registry keeps its own copy of the factory, found by name and by class.
    TwObjectFactory* kept = TwObjectManager::instance().findFactory(u"ExTestItem", false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->getClassIdentity(), std::type_index(typeid(Item)));
    EXPECT_EQ(TwObjectManager::instance().findFactory(std::type_index(typeid(Item)), false), kept);

    EXPECT_EQ(TwObjectManager::instance().findFactory(u"ExTestSquare", false)->getObjectType().getTypePathText(),
              u"ExTestSquare.ExTestShape");
    EXPECT_EQ(Square().getObjectType().getTypePathText(), u"ExTestSquare.ExTestShape");

    test::LogCapture log("framework.object_manager", TW_LEVEL_ERROR);
    try {
        s_shapeFactory.create();
        ADD_FAILURE() << "an abstract class was created";
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"Cannot instantiate abstract class: ExTestShape");
    }
    EXPECT_TRUE(log.contains("THROW: TwRecordException: Cannot instantiate abstract class: ExTestShape"));

    {
        const TwObjectFactoryT<Unrelated> second(typeid(Unrelated), u"ExTestItem", u"TwObject");
    }
    EXPECT_EQ(TwObjectManager::instance().findFactory(u"ExTestItem", false), kept)
        << "a second factory of a taken name is not stored";
}

TEST(TwObjectFactoryT, CreatedObjectsHaveDefinedMembers) {
    std::unique_ptr<TwObject> object = s_dirtyFactory.create();
    auto* dirty = dynamic_cast<Dirty*>(object.get());
    ASSERT_NE(dirty, nullptr);
    EXPECT_EQ(dirty->number, 0);
    EXPECT_FALSE(dirty->flag);
}

}  // namespace
