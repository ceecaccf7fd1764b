// The datastore object base: base fields, the backing record, creation from records, the
// memberships map and the raw-record accessors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "TwContigBuf.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreRedirectInfo.h"
#include "TwException.h"
#include "TwRecordTestSupport.h"
#include "TwRedirectInfo.h"
#include "TwTestSupport.h"

namespace {

using twtest::names;
using twtest::sub;

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
using Memberships = TwDatastoreObject::Memberships;

// A record holding the four required base fields.
TwRecord baseRecord(const char* skip = "") {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwDatastoreObject"));
    if (std::string(skip) != "p")
        r.set("p", TwPath(u"/tw/12/abc"), kKeep);
    if (std::string(skip) != "dn")
        r.set("dn", TwString(u"Holiday"), kKeep);
    if (std::string(skip) != "ch")
        r.set("ch", int64_t(41), kKeep);
    if (std::string(skip) != "d")
        r.set("d", false, kKeep);
    return r;
}

TwRecord membershipRecord(const TwString& vn, const TwString& vp, int32_t rank) {
    TwRecord item;
    TwRefVectorMembership(TwPath(vp), vn, static_cast<uint32_t>(rank)).save(item);
    return item;
}

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const TwRecordException& e) {
        return toUtf8(e.getMessage());
    }
    return "(no exception)";
}

// ---------------------------------------------------------------------------------------------
// Base fields

TEST(TwDatastoreObject, NewObjectSavesOnlyRequiredFields) {
    TwDatastoreObject o;
    EXPECT_TRUE(o.getPath().getText().empty());
    EXPECT_EQ(o.getFlags(), 15u);
    EXPECT_EQ(o.getCr(), 0xFFFFFFFFu);
    EXPECT_EQ(o.getSp(), 2000u);
    EXPECT_EQ(o.getBucketId(), -1);
    EXPECT_EQ(o.getRecord(false), nullptr);
    EXPECT_EQ(o.getResultSet(), nullptr);

    TwRecord* r = o.getRecord(true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"ch", "d", "dn", "p"}));
    EXPECT_EQ(r->getObjectType().getTypePathText(), u"TwDatastoreObject");
    EXPECT_EQ(o.getRecord(false), r) << "the object keeps the record";
}

TEST(TwDatastoreObject, LoadGivesDefaultsForMissingAndMistypedFields) {
    TwRecord r = baseRecord();
    r.set("f", int32_t(3), kKeep);  // signed, not the unsigned "f"
    r.set("sp", TwString(u"x"), kKeep);
    TwDatastoreObject o;
    o.setFlags(1);
    o.setSp(7);
    o.setCr(9);
    o.load(r);
    EXPECT_EQ(o.getPath().getText(), u"/tw/12/abc");
    EXPECT_EQ(o.getName(), u"Holiday");
    EXPECT_EQ(o.getChid(), 41);
    EXPECT_FALSE(o.isDeleted());
    EXPECT_EQ(o.getFlags(), 15u);
    EXPECT_EQ(o.getSp(), 2000u);
    EXPECT_EQ(o.getCr(), 0xFFFFFFFFu);
    EXPECT_EQ(o.getRsch(), 0);
    EXPECT_EQ(o.getClch(), 0);
    EXPECT_EQ(o.getTc(), 0);
    EXPECT_FALSE(o.getFs());
    EXPECT_EQ(o.getDf(), 0u);
    EXPECT_TRUE(o.getCa().empty());
    EXPECT_TRUE(o.getMemberships().empty());
    EXPECT_EQ(o.getBucketId(), 12);
}

TEST(TwDatastoreObject, RequiredFieldsFailTheLoad) {
    twtest::LogCapture quiet("framework.record_exchange");
    for (const char* name : {"p", "dn", "ch", "d"}) {
        TwDatastoreObject o;
        EXPECT_EQ(errorOf([&] { o.load(baseRecord(name)); }),
                  std::string("exchange of ") + name + " failed with status 2");
        TwRecord mistyped = baseRecord();
        mistyped.set(name, uint32_t(1), kKeep);
        EXPECT_EQ(errorOf([&] { o.load(mistyped); }), std::string("exchange of ") + name + " failed with status 1");
    }
}

TEST(TwDatastoreObject, FieldsWrittenWithTheirFlagsAndRoundTrip) {
    TwRecord r = baseRecord();
    r.set("rsch", int64_t(3), kKeep);
    r.set("clch", int64_t(4), kKeep);
    r.set("tc", int64_t(1700000000), kKeep);
    r.set("f", uint32_t(12), kKeep);
    r.set("cr", uint32_t(77), kKeep);
    r.set("ca", TwString(u"agent"), kKeep);
    r.set("fs", true, kKeep);
    r.set("sp", uint32_t(5000), kKeep);
    r.set("df", uint32_t(2), kKeep);
    auto o = TwDatastoreObject::createFromRecord(&r);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->getRsch(), 3);
    EXPECT_EQ(o->getClch(), 4);
    EXPECT_EQ(o->getTc(), 1700000000);
    EXPECT_EQ(o->getFlags(), 12u);
    EXPECT_EQ(o->getCr(), 77u);
    EXPECT_EQ(o->getCa(), u"agent");
    EXPECT_TRUE(o->getFs());
    EXPECT_EQ(o->getSp(), 5000u);
    EXPECT_EQ(o->getDf(), 2u);

    TwRecord* saved = o->getRecord(true);
    EXPECT_TRUE(saved->isEqual(r));
    const struct {
        const char* name;
        uint8_t flags;
    } flags[] = {{"p", 0}, {"rsch", 1}, {"clch", 5}, {"tc", 1}, {"f", 0}, {"cr", 0}, {"fs", 1}, {"sp", 0}};
    for (const auto& f : flags)
        EXPECT_EQ(saved->findField(f.name).flags(), f.flags) << f.name;
}

TEST(TwDatastoreObject, UnknownFieldsSurviveLoadChangeSave) {
    TwRecord r = baseRecord();
    r.set("future_field", TwString(u"kept"), TwRecordField::LOCAL);
    TwRecord item = membershipRecord(u"items", u"/tw/12/box", 1024);
    item.set("future_item_field", int64_t(5), kKeep);
    TwRecord vm;
    vm.set("items$/tw/12/box", item, kKeep);
    r.set("vm", vm, kKeep);

    TwDatastoreObject o;
    o.adoptRecord(std::make_unique<TwRecord>(r));
    o.setName(u"Renamed");
    o.addMembership(TwDsId(u"/tw/12/other"), u"items", 7, false, false);
    TwRecord* saved = o.getRecord(true);
    EXPECT_EQ(TwDatastoreObject::nameOf(*saved), u"Renamed");
    TwString future;
    EXPECT_EQ(saved->get("future_field", future), 0);
    EXPECT_EQ(future, u"kept");
    EXPECT_EQ(saved->findField("future_field").flags(), TwRecordField::LOCAL);
    int64_t itemExtra = 0;
    EXPECT_EQ(sub(sub(*saved, "vm"), "items$/tw/12/box").get("future_item_field", itemExtra), 0);
    EXPECT_EQ(itemExtra, 5);
    EXPECT_EQ(names(sub(*saved, "vm")), (std::vector<std::string>{"items$/tw/12/box", "items$/tw/12/other"}));
}

// An unknown field keeps its value and flags through load, rename, refresh and the wire form.
TEST(TwDatastoreObject, UnknownFieldSurvivesTheWireForm) {
    TwRecord r = baseRecord();
    r.set("zz", TwString(u"from elsewhere"), TwRecordField::LOCAL);
    TwDatastoreObject o;
    o.adoptRecord(std::make_unique<TwRecord>(r));
    o.setName(u"Renamed");
    o.refreshRecord();
    TwRecord wire = *o.getRecord(false);
    wire.compact();
    const twtest::Bytes bytes = twtest::bytesOf(wire);
    auto buffer = std::make_shared<TwContigBuf>();
    buffer->appendBytes(bytes.data(), bytes.size());
    TwRecord parsed;
    parsed.fromBuffer(buffer, true);
    TwString zz;
    EXPECT_EQ(parsed.get("zz", zz), 0);
    EXPECT_EQ(zz, u"from elsewhere");
    EXPECT_EQ(parsed.findField("zz").flags(), TwRecordField::LOCAL);
    EXPECT_EQ(TwDatastoreObject::nameOf(parsed), u"Renamed");

    o.setName(u"Again");
    EXPECT_EQ(o.clone()->getName(), u"Again");
    std::ostringstream os;
    writeDatastoreObject(os, &o);
    EXPECT_NE(os.str().find("Again"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("zz="), std::string::npos) << os.str();
}

// The record lines of loads and saves never show secrets.
TEST(TwDatastoreObject, LoadLogHidesSecrets) {
    TwRecord r = baseRecord();
    r.set("password_hash", TwString(u"0xSECRET"), kKeep);
    twtest::LogCapture log("framework.record", TW_LEVEL_DEBUG3);
    TwDatastoreObject o;
    o.load(r);
    ASSERT_TRUE(log.contains("load prec "));
    EXPECT_FALSE(log.contains("0xSECRET")) << log.all();
    EXPECT_TRUE(log.contains("password_hash='<not shown>'")) << log.all();
}

// ---------------------------------------------------------------------------------------------
// The backing record

TEST(TwDatastoreObject, BackingRecordLifecycle) {
    TwDatastoreObject o;
    auto owned = std::make_unique<TwRecord>(baseRecord());
    TwRecord* raw = owned.get();
    o.adoptRecord(std::move(owned));
    EXPECT_EQ(o.getRecord(false), raw);
    o.setName(u"changed");
    EXPECT_EQ(TwDatastoreObject::nameOf(*o.getRecord(false)), u"Holiday") << "no refresh: as last loaded";

    // Adopting the record it holds keeps it (and reloads, dropping the unsaved change).
    o.adoptRecord(std::unique_ptr<TwRecord>(raw));
    EXPECT_EQ(o.getRecord(false), raw);
    EXPECT_EQ(o.getName(), u"Holiday");

    o.setName(u"taken");
    std::unique_ptr<TwRecord> taken = o.takeRecord(true);
    EXPECT_EQ(taken.get(), raw);
    EXPECT_EQ(TwDatastoreObject::nameOf(*taken), u"taken");
    EXPECT_EQ(o.getRecord(false), nullptr);

    // A null record frees the held one and leaves the fields.
    o.refreshRecord();
    ASSERT_NE(o.getRecord(false), nullptr);
    o.adoptRecord(nullptr);
    EXPECT_EQ(o.getRecord(false), nullptr);
    EXPECT_EQ(o.getName(), u"taken");
}

TEST(TwDatastoreObject, FailedLoadLeavesTheRecordAdopted) {
    twtest::LogCapture quiet("framework.record_exchange");
    TwDatastoreObject o;
    auto owned = std::make_unique<TwRecord>(baseRecord("d"));
    TwRecord* raw = owned.get();
    EXPECT_EQ(errorOf([&] { o.adoptRecord(std::move(owned)); }), "exchange of d failed with status 2");
    EXPECT_EQ(o.getRecord(false), raw);
    EXPECT_EQ(o.getChid(), 41) << "fields read before the failure keep their values";
}

TEST(TwDatastoreObject, CloneCopiesTheCurrentState) {
    TwRecord r = baseRecord();
    r.setObjectType(TwObjectType(u"TwDatastoreRedirectInfo.TwDatastoreObject"));
    r.set("future_field", int64_t(1), kKeep);
    auto o = TwDatastoreObject::createFromRecord(&r);
    ASSERT_TRUE(o);
    o->setName(u"fresh");
    std::unique_ptr<TwDatastoreObject> copy = o->clone();
    ASSERT_TRUE(copy);
    EXPECT_NE(dynamic_cast<TwDatastoreRedirectInfo*>(copy.get()), nullptr);
    EXPECT_EQ(copy->getName(), u"fresh");
    ASSERT_NE(copy->getRecord(false), o->getRecord(false));
    EXPECT_TRUE(copy->getRecord(false)->isEqual(*o->getRecord(false)));
    copy->setName(u"other");
    copy->refreshRecord();
    EXPECT_EQ(TwDatastoreObject::nameOf(*o->getRecord(false)), u"fresh") << "the records are separate";
}

TEST(TwDatastoreObject, CreateFromRecord) {
    EXPECT_EQ(TwDatastoreObject::createFromRecord(nullptr), nullptr);
    EXPECT_EQ(TwDatastoreObject::createFromOwnedRecord(nullptr), nullptr);

    // A registered type that is not a datastore object, and an untyped record.
    TwRecord plain;
    TwRedirectInfo(u"h", 1, 0, false).save(plain);
    EXPECT_EQ(TwDatastoreObject::createFromRecord(&plain), nullptr);
    TwRecord untyped = baseRecord();
    untyped.setObjectType(TwObjectType(), true);
    EXPECT_EQ(TwDatastoreObject::createFromRecord(&untyped), nullptr);
    EXPECT_EQ(TwDatastoreObject::createFromOwnedRecord(std::make_unique<TwRecord>(plain)), nullptr);

    // A type this build does not know becomes its nearest registered ancestor and keeps its type.
    TwRecord future = baseRecord();
    future.setObjectType(TwObjectType(u"TwFutureThing.TwDatastoreObject"));
    auto o = TwDatastoreObject::createFromRecord(&future);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->getName(), u"Holiday");
    EXPECT_NE(o->getRecord(false), &future) << "a copy is adopted";
    EXPECT_EQ(o->getRecord(true)->getObjectType().getTypePathText(), u"TwFutureThing.TwDatastoreObject");

    auto fromOwned = TwDatastoreObject::createFromOwnedRecord(std::make_unique<TwRecord>(future));
    ASSERT_TRUE(fromOwned);
    EXPECT_EQ(fromOwned->getChid(), 41);
}

TEST(TwDatastoreObject, WriteDatastoreObject) {
    std::ostringstream none;
    writeDatastoreObject(none, nullptr);
    EXPECT_EQ(none.str(), "null");

    TwDatastoreObject o;
    o.setPath(TwDsId(u"/tw/3/abc"));
    o.setName(u"Printed");
    std::ostringstream os;
    writeDatastoreObject(os, &o) << "|";
    EXPECT_NE(os.str().find("/tw/3/abc"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("Printed"), std::string::npos) << os.str();
    EXPECT_EQ(os.str().back(), '|');
    ASSERT_NE(o.getRecord(false), nullptr) << "printing refreshed the backing record";
}

TEST(TwDatastoreObject, BucketId) {
    twtest::LogCapture quiet("datastore.dsid_manager");
    TwDatastoreObject o;
    EXPECT_EQ(o.getBucketId(), -1);
    o.setPath(TwDsId(u"/tw/12/abc"));
    EXPECT_EQ(o.getBucketId(), 12);
    o.setPath(TwDsId(u"/elsewhere/12/abc"));
    EXPECT_EQ(o.getBucketId(), -1);
}

// ---------------------------------------------------------------------------------------------
// Memberships

TEST(TwDatastoreObject, AddMembershipKeysAndUpdates) {
    TwDatastoreObject o;
    const TwDsId owner(u"/tw/12/box");
    EXPECT_EQ(o.addMembership(owner, u"items", 5, false, false), 0);
    EXPECT_EQ(o.addMembership(owner, u"cover", 6, true, true), 0);
    Memberships& m = o.getMemberships();
    ASSERT_EQ(m.size(), 2u);
    ASSERT_TRUE(m.count(u"items$/tw/12/box"));
    ASSERT_TRUE(m.count(u"cover"));
    EXPECT_TRUE(m[u"cover"].isSingleEntry());
    EXPECT_TRUE(m[u"cover"].isRemoved());
    EXPECT_EQ(m[u"items$/tw/12/box"].getRank(), 5u);

    // Adding again updates the entry: stamps zeroed, orphan kept.
    TwRefVectorMembership& items = m[u"items$/tw/12/box"];
    items.setOrphan(true);
    items.setAddedChangeId(9);
    items.setAddedTime(10);
    items.setRemovedChangeId(11);
    o.addMembership(owner, u"items", -1, false, true);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(items.getRank(), 0xFFFFFFFFu);
    EXPECT_TRUE(items.isRemoved());
    EXPECT_TRUE(items.isOrphan());
    EXPECT_EQ(items.getAddedChangeId(), 0);
    EXPECT_EQ(items.getAddedTime(), 0);
    EXPECT_EQ(items.getRemovedChangeId(), 0);
}

TEST(TwDatastoreObject, RemoveMemberships) {
    struct Case {
        const char16_t* vp;
        const char16_t* vn;
        std::vector<const char16_t*> removedKeys;
    };
    const Case cases[] = {
        {u"/tw/1/a", u"items", {u"items$/tw/1/a"}},
        {u"/tw/1/a", u"", {u"items$/tw/1/a", u"tags$/tw/1/a"}},
        {u"", u"items", {u"items$/tw/1/a", u"items$/tw/1/b"}},
        {u"", u"", {u"items$/tw/1/a", u"items$/tw/1/b", u"tags$/tw/1/a"}},
        {u"/tw/1/a/x", u"", {}},  // exact owner comparison, no descendants
        {u"/tw/1/c", u"items", {}},
    };
    for (const Case& c : cases) {
        TwDatastoreObject o;
        o.addMembership(TwDsId(u"/tw/1/a"), u"items", 1, false, false);
        o.addMembership(TwDsId(u"/tw/1/b"), u"items", 2, false, false);
        o.addMembership(TwDsId(u"/tw/1/a"), u"tags", 3, false, false);
        for (auto& e : o.getMemberships()) {
            e.second.setOrphan(true);
            e.second.setRemovedChangeId(8);
        }
        o.removeMemberships(TwDsId(c.vp), c.vn);
        const std::string label = toUtf8(c.vp) + " " + toUtf8(c.vn);
        EXPECT_EQ(o.getMemberships().size(), 3u) << label;
        for (const auto& e : o.getMemberships()) {
            bool expected = false;
            for (const char16_t* key : c.removedKeys)
                expected = expected || e.first == key;
            EXPECT_EQ(e.second.isRemoved(), expected) << label << " " << toUtf8(e.first);
            EXPECT_EQ(e.second.isOrphan(), !expected) << label;
            EXPECT_EQ(e.second.getRemovedChangeId(), expected ? 0 : 8) << label;
        }
    }
}

TEST(TwDatastoreObject, RemovingASingleEntryMembershipRecordsTheOwner) {
    TwDatastoreObject o;
    o.addMembership(TwDsId(u"/tw/1/a"), u"cover", 4, true, false);
    o.getMemberships()[u"cover"].setAddedChangeId(17);
    // An older owner-qualified entry is replaced by the copy.
    o.getMemberships()[u"cover$/tw/1/a"] = TwRefVectorMembership(TwPath(u"/tw/1/a"), u"cover", 99);
    o.removeMemberships(TwDsId(u"/tw/1/a"), u"cover");

    Memberships& m = o.getMemberships();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m[u"cover"].isRemoved());
    EXPECT_TRUE(m[u"cover"].isSingleEntry());
    const TwRefVectorMembership& copy = m[u"cover$/tw/1/a"];
    EXPECT_TRUE(copy.isRemoved());
    EXPECT_FALSE(copy.isSingleEntry());
    EXPECT_EQ(copy.getRank(), 4u);
    EXPECT_EQ(copy.getAddedChangeId(), 17);

    // The vector name is reused for a new owner; the old owner's removal stays.
    o.addMembership(TwDsId(u"/tw/1/b"), u"cover", 5, true, false);
    EXPECT_EQ(m[u"cover"].getVectorPath().getText(), u"/tw/1/b");
    EXPECT_FALSE(m[u"cover"].isRemoved());
    EXPECT_TRUE(m[u"cover$/tw/1/a"].isRemoved());
}

TEST(TwDatastoreObject, MembershipsReadStatuses) {
    twtest::LogCapture quiet("framework.record_exchange");
    Memberships m;
    m[u"stale"] = TwRefVectorMembership();

    EXPECT_EQ(TwDatastoreObject::membershipsOf(baseRecord(), m), 2);
    EXPECT_TRUE(m.empty());

    TwRecord notARecord = baseRecord();
    notARecord.set("vm", int64_t(3), kKeep);
    m[u"stale"] = TwRefVectorMembership();
    EXPECT_EQ(TwDatastoreObject::membershipsOf(notARecord, m), 1);
    EXPECT_TRUE(m.empty());

    // One item without its vector name costs only itself: it is logged and skipped, the
    // other memberships load, and a save leaves the damaged item as it was.
    TwRecord vm;
    vm.set("a$/tw/1/x", membershipRecord(u"a", u"/tw/1/x", 1), kKeep);
    TwRecord broken = membershipRecord(u"b", u"/tw/1/x", 2);
    broken.findField("vn").setNull(kKeep);
    vm.set("b$/tw/1/x", broken, kKeep);
    TwRecord badItem = baseRecord();
    badItem.set("vm", vm, kKeep);
    {
        twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_ERROR);
        EXPECT_EQ(TwDatastoreObject::membershipsOf(badItem, m), 0);
        EXPECT_TRUE(log.hasErrorLine("TwDatastoreObject.cpp",
                                     "membershipsOf: item b$/tw/1/x does not read as a membership; skipped"));
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, u"a$/tw/1/x");
    TwDatastoreObject o;
    o.adoptRecord(std::make_unique<TwRecord>(badItem));
    EXPECT_EQ(o.getMemberships().size(), 1u);
    EXPECT_EQ(o.getName(), u"Holiday");
    o.addMembership(TwDsId(u"/tw/1/y"), u"c", 3, false, false);
    o.getMemberships().erase(u"a$/tw/1/x");
    const TwRecord saved = sub(*o.getRecord(true), "vm");
    EXPECT_EQ(names(saved), (std::vector<std::string>{"a$/tw/1/x", "b$/tw/1/x", "c$/tw/1/y"}));
    EXPECT_EQ(saved.findField("a$/tw/1/x").valueType(), 0) << "an erased membership becomes a null item";
    EXPECT_EQ(sub(saved, "b$/tw/1/x").findField("rank").valueType(), TwValue::TYPE_INT)
        << "the item the read did not take is untouched";
    EXPECT_EQ(sub(saved, "b$/tw/1/x").findField("vn").valueType(), 0);
    // The raw-record writers keep it too.
    TwRecord raw = badItem;
    TwDatastoreObject::removeMembershipsOf(raw, TwDsId(), u"a");
    EXPECT_EQ(sub(sub(raw, "vm"), "b$/tw/1/x").findField("rank").valueType(), TwValue::TYPE_INT);
    EXPECT_TRUE(TwDatastoreObject::addMembershipTo(raw, TwRefVectorMembership(TwPath(u"/tw/1/z"), u"d", 4)));
    EXPECT_EQ(names(sub(raw, "vm")).size(), 3u);
    EXPECT_EQ(sub(sub(raw, "vm"), "b$/tw/1/x").findField("rank").valueType(), TwValue::TYPE_INT);

    // Null items are skipped; the item name is the key.
    vm.findField("b$/tw/1/x").setNull(kKeep);
    vm.set("c", int64_t(0), kKeep);
    vm.findField("c").setNull(kKeep);
    TwRecord good = baseRecord();
    good.set("vm", vm, kKeep);
    EXPECT_EQ(TwDatastoreObject::membershipsOf(good, m), 0);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, u"a$/tw/1/x");
    EXPECT_EQ(m.begin()->second.getRank(), 1u);
}

TEST(TwDatastoreObject, MembershipsWrite) {
    TwRecord r = baseRecord();
    Memberships m;
    TwDatastoreObject::setMembershipsOf(r, m);
    EXPECT_FALSE(r.findField("vm").isValid()) << "no field for an empty map";

    m[u"a$/tw/1/x"] = TwRefVectorMembership(TwPath(u"/tw/1/x"), u"a", 1);
    m[u"b$/tw/1/x"] = TwRefVectorMembership(TwPath(u"/tw/1/x"), u"b", 2);
    TwDatastoreObject::setMembershipsOf(r, m);
    r.findField("vm").setFlags(TwRecordField::LOCAL);
    m.erase(u"a$/tw/1/x");
    TwDatastoreObject::setMembershipsOf(r, m);
    EXPECT_EQ(r.findField("vm").flags(), TwRecordField::LOCAL) << "the field's flags are kept";

    const TwRecord vm = sub(r, "vm");
    EXPECT_EQ(names(vm), (std::vector<std::string>{"a$/tw/1/x", "b$/tw/1/x"}));
    EXPECT_EQ(vm.findField("a$/tw/1/x").valueType(), 0) << "an erased entry stays as a null item";
    EXPECT_EQ(sub(vm, "b$/tw/1/x").getObjectType().getTypePathText(), u"TwRefVectorMembership");

    Memberships back;
    EXPECT_EQ(TwDatastoreObject::membershipsOf(r, back), 0);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.begin()->first, u"b$/tw/1/x");

    // Emptying the map nulls every item; the field stays.
    TwDatastoreObject::setMembershipsOf(r, Memberships());
    EXPECT_EQ(names(sub(r, "vm")).size(), 2u);
    EXPECT_EQ(TwDatastoreObject::membershipsOf(r, back), 0);
    EXPECT_TRUE(back.empty());
}

TEST(TwDatastoreObject, MembershipsOnRawRecords) {
    twtest::LogCapture quiet("datastore.datastore_object");
    TwRecord r = baseRecord();
    TwRefVectorMembership single(TwPath(u"/tw/1/a"), u"cover", 3);
    single.setSingleEntry(true);
    EXPECT_TRUE(TwDatastoreObject::addMembershipTo(r, single));
    EXPECT_FALSE(TwDatastoreObject::addMembershipTo(r, single)) << "the key is taken";
    EXPECT_TRUE(TwDatastoreObject::addMembershipTo(r, TwRefVectorMembership(TwPath(u"/tw/1/a"), u"items", 4)));

    TwDatastoreObject::removeMembershipsOf(r, TwDsId(u"/tw/1/a"), u"cover");
    Memberships m;
    ASSERT_EQ(TwDatastoreObject::membershipsOf(r, m), 0);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(m[u"cover"].isRemoved());
    EXPECT_TRUE(m[u"cover$/tw/1/a"].isRemoved());
    EXPECT_FALSE(m[u"cover$/tw/1/a"].isSingleEntry());
    EXPECT_FALSE(m[u"items$/tw/1/a"].isRemoved());

    // A "vm" that does not read is left as it is rather than overwritten.
    TwRecord unreadable = baseRecord();
    unreadable.set("vm", int64_t(5), kKeep);
    EXPECT_FALSE(TwDatastoreObject::addMembershipTo(unreadable, single));
    TwDatastoreObject::removeMembershipsOf(unreadable, TwDsId(), u"");
    int64_t still = 0;
    EXPECT_EQ(unreadable.get("vm", still), 0);
    EXPECT_EQ(still, 5);
    EXPECT_EQ(quiet.linesWith("do not read; left as they are").size(), 2u);

    TwRecord none = baseRecord();
    TwDatastoreObject::removeMembershipsOf(none, TwDsId(), u"");
    EXPECT_FALSE(none.findField("vm").isValid());
}

// ---------------------------------------------------------------------------------------------
// Raw-record accessors

TEST(TwDatastoreObject, RawReadersOnAnEmptyRecord) {
    twtest::LogCapture log("datastore.datastore_object");
    const TwRecord empty;
    // Required fields: a cleared value and found false, or a throw without a found flag.
    const struct {
        const char* name;
        std::function<void(bool*)> read;
    } required[] = {
        {"p", [&](bool* f) { EXPECT_TRUE(TwDatastoreObject::pathOf(empty, f).getText().empty()); }},
        {"dn", [&](bool* f) { EXPECT_TRUE(TwDatastoreObject::nameOf(empty, f).empty()); }},
        {"ch", [&](bool* f) { EXPECT_EQ(TwDatastoreObject::chidOf(empty, f), 0); }},
        {"d", [&](bool* f) { EXPECT_FALSE(TwDatastoreObject::isDeletedOf(empty, f)); }},
    };
    for (const auto& c : required) {
        bool found = true;
        c.read(&found);
        EXPECT_FALSE(found) << c.name;
        log.clear();
        EXPECT_EQ(errorOf([&] { c.read(nullptr); }), std::string("field lookup failed: ") + c.name);
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_NE(log.lines()[0].find(std::string("TwDatastoreObject_t.h:")), std::string::npos) << log.lines()[0];
        EXPECT_NE(log.lines()[0].find(std::string("THROW: TwRecordException: field lookup failed: ") + c.name),
                  std::string::npos);
    }
    // Fields with a default: the default, found true.
    const struct {
        const char* name;
        std::function<uint64_t(bool*)> read;
        uint64_t expected;
    } optional[] = {
        {"rsch", [&](bool* f) { return uint64_t(TwDatastoreObject::rschOf(empty, f)); }, 0},
        {"clch", [&](bool* f) { return uint64_t(TwDatastoreObject::clchOf(empty, f)); }, 0},
        {"f", [&](bool* f) { return uint64_t(TwDatastoreObject::flagsOf(empty, f)); }, 15},
        {"cr", [&](bool* f) { return uint64_t(TwDatastoreObject::crOf(empty, f)); }, 0xFFFFFFFF},
        {"ca", [&](bool* f) { return uint64_t(TwDatastoreObject::caOf(empty, f).size()); }, 0},
        {"fs", [&](bool* f) { return uint64_t(TwDatastoreObject::fsOf(empty, f)); }, 0},
        {"sp", [&](bool* f) { return uint64_t(TwDatastoreObject::spOf(empty, f)); }, 2000},
        {"df", [&](bool* f) { return uint64_t(TwDatastoreObject::dfOf(empty, f)); }, 0},
    };
    for (const auto& c : optional) {
        bool found = false;
        EXPECT_EQ(c.read(&found), c.expected) << c.name;
        EXPECT_TRUE(found) << c.name;
        EXPECT_EQ(c.read(nullptr), c.expected) << c.name;
    }
    EXPECT_FALSE(TwDatastoreObject::isLocalObjectRecord(empty));
}

TEST(TwDatastoreObject, RawReadersFindValues) {
    TwRecord r = baseRecord();
    bool found = false;
    EXPECT_EQ(TwDatastoreObject::pathOf(r, &found).getText(), u"/tw/12/abc");
    EXPECT_TRUE(found);
    EXPECT_EQ(TwDatastoreObject::chidOf(r), 41);
    EXPECT_EQ(TwDatastoreObject::getField<TwString>(r, "dn"), u"Holiday");
    TwRecord nested;
    nested.set("x", int64_t(1), kKeep);
    r.set("nested", nested, kKeep);
    EXPECT_TRUE(TwDatastoreObject::getField<TwRecord>(r, "nested", &found).isEqual(nested));
    EXPECT_TRUE(found);
    EXPECT_EQ(TwDatastoreObject::getField<int64_t>(r, "dn", &found), 0) << "another type";
    EXPECT_FALSE(found);
    TwDatastoreObject::setFlagsOf(r, 12);
    EXPECT_TRUE(TwDatastoreObject::isLocalObjectRecord(r));
}

TEST(TwDatastoreObject, RawWritersFollowTheDefaultRule) {
    // Each writer at its default on a record without the field, then at another value.
    const struct {
        const char* name;
        std::function<void(TwRecord&, bool)> write;  // bool: the default value or another
        bool alwaysWritten;
        uint8_t flags;
    } cases[] = {
        {"p", [](TwRecord& r, bool d) { TwDatastoreObject::setPathOf(r, TwDsId(d ? u"" : u"/tw/1/a")); }, true, 0},
        {"ch", [](TwRecord& r, bool d) { TwDatastoreObject::setChidOf(r, d ? 0 : 5); }, true, 0},
        {"d", [](TwRecord& r, bool d) { TwDatastoreObject::setDeletedOf(r, !d); }, true, 0},
        {"ca", [](TwRecord& r, bool d) { TwDatastoreObject::setCaOf(r, d ? u"" : u"agent"); }, true, 0},
        {"rsch", [](TwRecord& r, bool d) { TwDatastoreObject::setRschOf(r, d ? 0 : 2); }, false, 1},
        {"clch", [](TwRecord& r, bool d) { TwDatastoreObject::setClchOf(r, d ? 0 : 2); }, false, 5},
        {"tc", [](TwRecord& r, bool d) { TwDatastoreObject::setTcOf(r, d ? 0 : 2); }, false, 1},
        {"f", [](TwRecord& r, bool d) { TwDatastoreObject::setFlagsOf(r, d ? 15 : 12); }, false, 0},
        {"cr", [](TwRecord& r, bool d) { TwDatastoreObject::setCrOf(r, d ? 0xFFFFFFFF : 3); }, false, 0},
        {"fs", [](TwRecord& r, bool d) { TwDatastoreObject::setFsOf(r, !d); }, false, 1},
        {"df", [](TwRecord& r, bool d) { TwDatastoreObject::setDfOf(r, d ? 0 : 1); }, false, 0},
    };
    for (const auto& c : cases) {
        TwRecord r;
        c.write(r, true);
        EXPECT_EQ(r.findField(c.name).isValid(), c.alwaysWritten) << c.name;
        c.write(r, false);
        ASSERT_TRUE(r.findField(c.name).isValid()) << c.name;
        EXPECT_EQ(r.findField(c.name).flags(), c.flags) << c.name;
        c.write(r, true);
        EXPECT_NE(r.findField(c.name).valueType(), 0) << c.name << ": an existing field is updated";
    }
    TwRecord r;
    TwDatastoreObject::setRschOf(r, 4);
    TwDatastoreObject::setRschOf(r, 0);
    EXPECT_EQ(TwDatastoreObject::rschOf(r), 0);
    EXPECT_TRUE(r.findField("rsch").isValid());
}

}  // namespace
