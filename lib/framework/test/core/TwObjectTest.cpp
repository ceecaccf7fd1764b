#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "TwBuf.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwObject.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwValue.h"

namespace {

// A factory for a test class, registered by hand.
template <class T>
class TestFactory : public TwObjectFactory {
public:
    TestFactory(const char16_t* name, const char16_t* base) : TwObjectFactory(typeid(T), name, base) {}
    std::unique_ptr<TwObject> create() const override { return std::make_unique<T>(); }
    std::unique_ptr<TwObjectFactory> clone() const override {
        return std::unique_ptr<TwObjectFactory>(new TestFactory(*this));
    }
};

// The factory the manager keeps; the one that registered is gone when this returns.
template <class T>
TwObjectFactory* registerType(const char16_t* name, const char16_t* base) {
    TestFactory<T> factory(name, base);
    return TwObjectManager::instance().registerFactory(&factory);
}

std::vector<TwString> components(const TwObjectType& t) { return t.getComponents(); }

// An object with one stored member, listed by hand through the record's field access.
class Counter : public TwObject {
public:
    int64_t count = 0;
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        TwRecord& r = ex.getRecord();
        if (ex.isLoading()) {
            TwValue v;
            TwRecordField f = r.findField("count");
            if (!f.isValid() || !f.getValue(v) || !v.getInt64(count))
                TW_THROW(TwLogManager::instance().getCategory("test"), TwRecordException(u"exchange of count failed"));
        } else {
            r.getOrAddField("count").setValue(TwValue(count), TwRecordField::KEEP_FLAGS);
        }
    }
};
class SpecialCounter : public Counter {};
class Unregistered : public TwObject {};

struct CounterTypes {
    TwObjectFactory* counter = registerType<Counter>(u"TestCounter", u"TwObject");
    TwObjectFactory* special = registerType<SpecialCounter>(u"TestSpecialCounter", u"TestCounter");
};
const CounterTypes& counterTypes() {
    static CounterTypes types;
    return types;
}

TEST(TwObjectType, TextAndComponents) {
    TwObjectType t(u"A.B.");
    EXPECT_EQ(components(t), (std::vector<TwString>{u"A", u"B"}));
    TwObjectType gap(u"A..B");
    EXPECT_EQ(components(gap), (std::vector<TwString>{u"A", u"", u"B"}));
    EXPECT_EQ(gap.getTypePathText(), u"A..B");
    EXPECT_TRUE(TwObjectType(u"TwObject").isEmpty());

    TwObjectType empty;
    EXPECT_EQ(empty.getTypeName(), u"TwObject");
    EXPECT_TRUE(empty.isA(u"TwObject"));
    TwObjectType abc(u"A.B.C");
    EXPECT_TRUE(abc.isA(u"B"));
    EXPECT_FALSE(abc.isA(u"D"));
    TwObjectType base;
    EXPECT_TRUE(abc.getBaseType(base));
    EXPECT_EQ(base.getTypePathText(), u"B.C");
    TwObjectType untouched(u"X");
    EXPECT_FALSE(TwObjectType(u"A").getBaseType(untouched));
    EXPECT_EQ(untouched.getTypePathText(), u"X");

    TwObjectType appended;
    appended.appendTypeName(u"A");
    appended.appendTypeName(u"TwObject");
    appended.appendTypeName(u"B");
    EXPECT_EQ(appended, TwObjectType(u"A.B"));
    EXPECT_EQ(appended.getTypePathText(), u"A.B");
}

TEST(TwObjectType, SerializedFormIsCountedStrings) {
    TwBufChain chain(true, 8);
    TwBufCursor w(chain), r(chain);
    TwObjectType(u"Ab.C\u00e9").writeObject(w);
    std::vector<uint8_t> bytes(static_cast<size_t>(r.remaining()));
    TwBufCursor peekAll(chain);
    peekAll.readExact(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 2, 'A', 'b', 3, 'C', 0xC3, 0xA9}));
    TwObjectType back(u"Old");
    back.readObject(r);
    EXPECT_EQ(back, TwObjectType(u"Ab.C\u00e9"));
}

TEST(TwObjectManager, TypePathsCompleteWhateverTheRegistrationOrder) {
    struct Img : TwObject {};
    struct FileGroup : TwObject {};
    struct DsObject : TwObject {};
    TwObjectFactory* img = registerType<Img>(u"OrderImg", u"OrderFileGroup");
    TwObjectFactory* group = registerType<FileGroup>(u"OrderFileGroup", u"OrderDsObject");
    TwObjectFactory* ds = registerType<DsObject>(u"OrderDsObject", u"TwObject");
    EXPECT_EQ(img->getObjectType().getTypePathText(), u"OrderImg.OrderFileGroup.OrderDsObject");
    EXPECT_EQ(group->getObjectType().getTypePathText(), u"OrderFileGroup.OrderDsObject");
    EXPECT_EQ(components(ds->getObjectType()).size(), 1u) << "a base of TwObject gives one component";
}

TEST(TwObjectManager, FirstRegistrationOfANameWins) {
    struct First : TwObject {};
    struct Second : TwObject {};
    TwObjectFactory* first = registerType<First>(u"DupName", u"TwObject");
    registerType<Second>(u"DupName", u"TwObject");
    auto& m = TwObjectManager::instance();
    EXPECT_EQ(m.findFactory(TwString(u"DupName"), false), first);
    EXPECT_EQ(m.findFactory(std::type_index(typeid(Second)), false), nullptr);
}

// A file-level factory is destroyed at exit while lookups may still run (and a short-lived
// factory may register a name first); the registry used to keep the freed factory. It keeps
// its own copy now, whose creations and type path outlive the factory that registered.
TEST(TwObjectManager, ARegisteredFactoryOutlivesTheObjectThatRegisteredIt) {
    struct Leaf : TwObject {
        int marker = 42;
    };
    struct Trunk : TwObject {};
    {
        auto gone = std::make_unique<TestFactory<Leaf>>(u"LifetimeLeaf", u"LifetimeTrunk");
        TwObjectManager::instance().registerFactory(gone.get());
    }
    registerType<Trunk>(u"LifetimeTrunk", u"TwObject");
    auto& m = TwObjectManager::instance();
    TwObjectFactory* kept = m.findFactory(TwString(u"LifetimeLeaf"), false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->getObjectType().getTypePathText(), u"LifetimeLeaf.LifetimeTrunk");
    EXPECT_EQ(m.findFactory(std::type_index(typeid(Leaf)), false), kept);
    std::unique_ptr<TwObject> object;
    m.createObject(object, TwString(u"LifetimeLeaf"), false);
    ASSERT_NE(dynamic_cast<Leaf*>(object.get()), nullptr);
    EXPECT_EQ(static_cast<Leaf*>(object.get())->marker, 42);
    EXPECT_EQ(object->getObjectType().getTypePathText(), u"LifetimeLeaf.LifetimeTrunk");
}

TEST(TwObjectManager, LookupsAndCreationFallBackToTheNearestAncestor) {
    TwObjectFactory* counter = counterTypes().counter;
    auto& m = TwObjectManager::instance();
    EXPECT_EQ(m.findFactory(TwString(u"TestCounter"), false), counter);
    EXPECT_EQ(m.findFactory(TwString(u"NoSuchType"), false), nullptr);
    TwObjectFactory* fallback = m.findFactory(TwString(u"NoSuchType"), true);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->getTypeName(), u"TwObject");
    EXPECT_EQ(fallback, m.findFactory(std::type_index(typeid(TwObject)), false))
        << "the class of TwObject, registered inside the library, is found from the test program";

    std::unique_ptr<TwObject> obj;
    m.createObject(obj, TwString(u"Unknown.TestCounter"), false);
    EXPECT_NE(dynamic_cast<Counter*>(obj.get()), nullptr);
    m.createObject(obj, TwString(u"TestSpecialCounter"), false);
    EXPECT_NE(dynamic_cast<SpecialCounter*>(obj.get()), nullptr);
    EXPECT_EQ(obj->getObjectType().getTypePathText(), u"TestSpecialCounter.TestCounter");
    m.createObject(obj, TwString(u"Unknown.Other"), true);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(typeid(*obj), typeid(TwObject));
    m.createObject(obj, TwObjectType(), false);
    EXPECT_EQ(obj, nullptr);
    EXPECT_TRUE(Unregistered().getObjectType().isEmpty());
}

TEST(TwObjectManager, CreatesAndLoadsFromARecord) {
    counterTypes();
    TwRecord record;
    record.setObjectType(TwObjectType(u"Newer.TestCounter"));
    record.getOrAddField("count").setValue(TwValue(41), 0);
    std::unique_ptr<TwObject> obj;
    TwObjectManager::instance().createObject(obj, record);
    auto* c = dynamic_cast<Counter*>(obj.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 41);
}

TEST(TwObject, SaveTypesAnUntypedRecordOnly) {
    counterTypes();
    Counter c;
    c.count = 7;
    TwRecord untyped;
    c.save(untyped);
    EXPECT_EQ(untyped.getObjectType().getTypePathText(), u"TestCounter");
    TwRecord typed;
    typed.setObjectType(TwObjectType(u"Other"));
    c.save(typed);
    EXPECT_EQ(typed.getObjectType().getTypePathText(), u"Other");

    Counter loaded;
    loaded.load(untyped);
    EXPECT_EQ(loaded.count, 7);

    TwRecord empty;
    Unregistered u;
    try {
        u.save(empty);
        ADD_FAILURE();
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"tried to set object type to empty");
    }
}

TEST(TwObject, PrintingSavesIntoATemporaryRecord) {
    counterTypes();
    Counter c;
    c.count = 3;
    std::ostringstream s;
    s << static_cast<const TwObject*>(&c);
    EXPECT_EQ(s.str(), "[record \n\totype='TestCounter'\n\tcount='[value int 3]''[ flags=0]'.0.0.0.0\n]");
    std::ostringstream n;
    n << static_cast<const TwObject*>(nullptr);
    EXPECT_EQ(n.str(), "null");

    TwObject plain;
    plain.setName(u"n");
    TwObject copy(plain);
    EXPECT_EQ(copy.getName(), u"n");
    plain.adoptRecord(nullptr);
    plain.adoptRecord(std::make_unique<TwRecord>());
}

}  // namespace
