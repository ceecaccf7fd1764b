// Access lists and permission sets: granting, revoking and reading elements, the principals'
// dsids, and how the element map and the permission map are stored and loaded.
#include <gtest/gtest.h>

#include "TwAcl.h"
#include "TwPermissionsSet.h"
#include "TwRecordTestSupport.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

const TwPath kCol(u"/tw/5/col");

TwRecord savedAcl(TwAcl& acl) { return *acl.getRecord(true); }

TEST(TwAcl, GrantAndRevokeElements) {
    TwAcl acl;
    EXPECT_EQ(acl.getFlags(), 12u);
    EXPECT_FALSE(acl.hasElements());

    acl.revoke(kCol, u"comments", 0xFFFFFFFFu);
    EXPECT_FALSE(acl.hasElements()) << "revoking an absent element creates nothing";

    acl.grant(kCol, u"comments", 0);
    ASSERT_TRUE(acl.hasElements());
    const TwAcl::AclElem& elem = acl.getElems().at(TwAcl::elemKey(kCol, u"comments"));
    EXPECT_EQ(elem.getMask(), 0u);
    EXPECT_EQ(elem.getMaskHistory(), 0u);
    EXPECT_EQ(elem.getUpdateChid(), 0);

    acl.grant(kCol, u"comments", 3);
    acl.revoke(kCol, u"comments", 0xFFFFFFFFu);
    EXPECT_EQ(acl.getMask(kCol, u"comments"), 0u);
    EXPECT_TRUE(acl.hasElements()) << "an element of mask 0 stays";
    acl.grant(kCol, u"comments", 8);
    EXPECT_EQ(acl.getMask(kCol, u"comments"), 8u);
    EXPECT_EQ(acl.getMaskHistory(kCol, u"comments"), 11u);

    acl.grant(kCol, u"Comments", 1);
    EXPECT_EQ(acl.getElems().size(), 2u) << "vector names differing in case are two elements";
    EXPECT_EQ(acl.getMask(kCol, u"Comments"), 1u);

    std::map<TwPath, uint32_t> masks;
    masks[TwPath(u"/tw/5/stale")] = 4;
    acl.getVectorMasks(u"comments", masks);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[kCol], 8u);
}

TEST(TwAcl, AbsentElementsReadZeroAndOnlyTheChangeIdLogs) {
    twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_DEBUG2);
    TwAcl acl;
    EXPECT_EQ(acl.getMask(kCol, u"x"), 0u);
    EXPECT_EQ(acl.getMaskHistory(kCol, u"x"), 0u);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(acl.getUpdateChid(kCol, u"x"), 0);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "getUpdateChid: entry not found for key /tw/5/col$x");
}

TEST(TwAcl, ElementEqualityIgnoresTheUpdateChangeId) {
    TwAcl::AclElem a(kCol, u"self", 3);
    TwAcl::AclElem b(a);
    b.setUpdateChid(99);
    EXPECT_EQ(a, b);
    b.setMaskHistory(7);
    EXPECT_NE(a, b);
}

TEST(TwAcl, PrincipalDsIds) {
    EXPECT_EQ(makeNumericDsId(5, 42).getText(), u"/tw/5/acl_42");
    EXPECT_EQ(makeAnonDsId(5).getText(), u"/tw/5/acl_anon");
    EXPECT_EQ(makePublicDsId(5).getText(), u"/tw/5/acl_public");
    EXPECT_EQ(makeNumericDsId(5, 0xFFFFFFFFu).getText(), u"/tw/5/acl_4294967295");
}

TEST(TwAcl, ElementsRoundTripAndAnEmptyListWritesNoField) {
    TwAcl empty;
    EXPECT_FALSE(savedAcl(empty).findField("elems").isValid());

    TwAcl acl;
    acl.setPath(makeNumericDsId(5, 42));
    acl.grant(kCol, u"filefolder", 9);
    acl.grant(kCol, TwAcl::SELF, 1);
    TwRecord r = savedAcl(acl);
    TwAcl::ElemMap elems;
    TwAcl::elemsOf(r, elems);
    elems.begin()->second.setUpdateChid(77);
    TwAcl::setElemsOf(r, elems);

    TwAcl loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_EQ(loaded.getElems(), elems);
    EXPECT_EQ(loaded.getUpdateChid(kCol, u"filefolder"), 77);
    EXPECT_EQ(loaded.getMask(kCol, TwAcl::SELF), 1u);
}

TEST(TwAcl, AnElementWithoutAFieldFailsTheLoad) {
    TwAcl acl;
    acl.grant(kCol, u"comments", 1);
    TwRecord r = savedAcl(acl);
    TwRecord elems = twtest::sub(r, "elems");
    const std::string key = toUtf8(TwAcl::elemKey(kCol, u"comments"));
    TwRecord fresh;
    fresh.set(key.c_str(), typestest::without(twtest::sub(elems, key.c_str()), "update_chid"), TwRecordField::KEEP_FLAGS);
    r = typestest::without(r, "elems");
    r.set("elems", fresh, TwRecordField::KEEP_FLAGS);
    TwAcl target;
    EXPECT_EQ(twtest::thrownMessage([&] { target.adoptRecord(std::make_unique<TwRecord>(r)); }),
              "exchange of update_chid failed with status 2");
}

// One damaged entry used to empty the whole map on loading, and the next save then nulled
// every stored element; now only that entry is skipped and it is stored back as it was.
TEST(TwAcl, ADamagedEntryCostsOnlyThatEntry) {
    twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_ERROR);
    TwAcl acl;
    acl.grant(kCol, u"a", 1);
    acl.grant(kCol, u"b", 2);
    TwRecord r = savedAcl(acl);
    TwRecord elems = twtest::sub(r, "elems");
    elems.set("damaged", int64_t(5), TwRecordField::KEEP_FLAGS);
    r.set("elems", elems, TwRecordField::KEEP_FLAGS);

    TwAcl loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_EQ(loaded.getElems().size(), 2u);
    EXPECT_EQ(loaded.getMask(kCol, u"b"), 2u);
    EXPECT_FALSE(log.messages().empty());

    loaded.revoke(kCol, u"b", 2);
    loaded.grant(kCol, u"c", 4);
    const TwRecord saved = *loaded.getRecord(true);
    const TwRecord out = twtest::sub(saved, "elems");
    int64_t damaged = 0;
    EXPECT_EQ(out.get("damaged", damaged), 0) << "an entry the load skipped stays as stored";
    EXPECT_EQ(damaged, 5);
    TwAcl again;
    again.adoptRecord(std::make_unique<TwRecord>(saved));
    EXPECT_EQ(again.getElems().size(), 3u);
    EXPECT_EQ(again.getMask(kCol, u"a"), 1u);
    EXPECT_EQ(again.getMask(kCol, u"b"), 0u);
    EXPECT_EQ(again.getMask(kCol, u"c"), 4u);

    // An element the program dropped becomes null and does not come back.
    TwAcl::ElemMap fewer = again.getElems();
    fewer.erase(TwAcl::elemKey(kCol, u"a"));
    TwRecord raw(saved);
    TwAcl::setElemsOf(raw, fewer);
    TwAcl::ElemMap reread;
    TwAcl::elemsOf(raw, reread);
    EXPECT_EQ(reread.size(), 2u);
    EXPECT_EQ(twtest::sub(raw, "elems").findField(toUtf8(TwAcl::elemKey(kCol, u"a"))).valueType(), 0);
}

TEST(TwPermissionsSet, EntriesMergeAndEquality) {
    TwPermissionsSet set;
    set.setPermission(u"filefolder", 0);
    uint32_t mask = 99;
    EXPECT_TRUE(set.getPermission(u"filefolder", mask));
    EXPECT_EQ(mask, 0u);
    EXPECT_TRUE(set.hasPermission(u"filefolder"));
    mask = 99;
    EXPECT_FALSE(set.getPermission(u"comments", mask));
    EXPECT_EQ(mask, 99u);

    set.setColPerms(3);
    TwPermissionsSet other;
    other.setColPerms(0);
    TwPermissionsSet before(set);
    set.merge(other);
    EXPECT_EQ(set.getPermissionMap(), before.getPermissionMap()) << "an empty set changes only col_perms";
    EXPECT_EQ(set.getColPerms(), 0u);

    other.setPermission(u"filefolder", 1);
    other.setPermission(u"comments", 2);
    other.setColPerms(5);
    set.setPermission(u"graveyard", 8);
    set.merge(other);
    EXPECT_EQ(set.getPermissionMap().size(), 3u);
    EXPECT_EQ(set.getPermissionMap().at(u"filefolder"), 1u);
    EXPECT_EQ(set.getColPerms(), 5u);

    TwPermissionsSet named(set);
    named.setName(u"other name");
    EXPECT_EQ(named, set);
    named.setPermission(u"graveyard", 9);
    EXPECT_NE(named, set);

    TwPermissionsSet::Iterator it(set);
    TwString name;
    std::vector<TwString> order;
    while (it.next(name, mask))
        order.push_back(name);
    EXPECT_EQ(order, (std::vector<TwString>{u"comments", u"filefolder", u"graveyard"}));

    set.removePermission(u"absent");
    EXPECT_EQ(set.getPermissionMap().size(), 3u);
    set.clear();
    EXPECT_TRUE(set.getPermissionMap().empty());
    EXPECT_EQ(set.getColPerms(), 0u);
}

TEST(TwPermissionsSet, StoredForm) {
    TwPermissionsSet empty;
    TwRecord r;
    empty.save(r);
    EXPECT_EQ(twtest::names(r), (std::vector<std::string>{"col_perms", "map"}));
    EXPECT_EQ(twtest::sub(r, "map").fieldCount(), 0u);
    TwPermissionsSet loaded;
    loaded.setPermission(u"x", 1);
    loaded.load(r);
    EXPECT_TRUE(loaded.getPermissionMap().empty());

    for (const char* key : {"map", "col_perms"}) {
        TwRecord without;
        if (std::string(key) == "map")
            without.set("col_perms", uint32_t(1), TwRecordField::KEEP_FLAGS);
        else
            without.set("map", TwRecord(), TwRecordField::KEEP_FLAGS);
        TwPermissionsSet target;
        EXPECT_EQ(twtest::thrownMessage([&] { target.load(without); }),
                  std::string("exchange of ") + key + " failed with status 2");
    }
}

}  // namespace
