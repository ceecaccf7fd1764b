// Collections and the sharing records: the vectors and permission sets of a collection, its
// share bookkeeping over a result set, the requests' collection lists and memberships, and the
// received-share info's description, hash and dsid.
#include <gtest/gtest.h>

#include <cstdio>

#include "TwCollection.h"
#include "TwContact.h"
#include "TwRecordTestSupport.h"
#include "TwRecordTypesTestSupport.h"
#include "TwResultSetTestSupport.h"
#include "TwSharing.h"
#include "TwTestSupport.h"

namespace {

std::vector<TwString> vectorNames(const TwCollection& c) {
    std::vector<TwString> names;
    c.getRefVectorNames(names);
    return names;
}

TEST(TwCollection, NewCollection) {
    TwCollection c;
    EXPECT_EQ(vectorNames(c), (std::vector<TwString>{u"comments", u"pending_access_updates", u"pending_shares",
                                                     u"pending_unshares", u"share_list", u"share_recv_info"}));
    EXPECT_EQ(c.getSp(), 3000u);
    const TwRecord r = *c.getRecord(true);
    EXPECT_FALSE(r.findField("permset_map").isValid());
    EXPECT_TRUE(r.findField("reshare").isValid());

    EXPECT_EQ(c.getRefVector(u"absent", false), nullptr);
    EXPECT_EQ(vectorNames(c).size(), 6u);
    std::vector<TwString> names{u"first"};
    c.getRefVectorNames(names);
    EXPECT_EQ(names.size(), 7u) << "names are appended";

    EXPECT_EQ(TwCollection::shareListVectorName(u"default_perms"), u"share_list");
    EXPECT_EQ(TwCollection::shareListVectorName(u"sharefolder_perms"), u"share_list_sharefolder_perms");
    EXPECT_EQ(TwCollection::shareListVectorName(u""), u"share_list_");

    c.removeRefVector(u"comments");
    EXPECT_EQ(c.getRefVector(u"comments", false), nullptr);
    EXPECT_NE(c.getRefVector(u"comments", true), nullptr);
}

TEST(TwCollection, PermissionSets) {
    TwCollection c;
    TwPermissionsSet set;
    set.setPermission(u"filefolder", 1);
    set.setPermission(u"graveyard", 4);
    c.setPermissionsSet(u"default_perms", set);
    EXPECT_TRUE(c.hasPermission(u"default_perms", u"filefolder", 3));
    EXPECT_FALSE(c.hasPermission(u"default_perms", u"graveyard", 3));
    EXPECT_FALSE(c.hasPermission(u"default_perms", u"comments", 3));
    EXPECT_FALSE(c.hasPermission(u"public", u"filefolder", 3));

    twtest::MessageCapture log("datastore.collection", TW_LEVEL_ERROR);
    EXPECT_EQ(twtest::thrownMessage([&] { c.getPermissionsSet(u"public"); }), "perm set not found");
    EXPECT_TRUE(log.hasErrorLine("TwCollection.cpp", "perm set not found with key public"));

    TwPermissionsSet replacement;
    replacement.setColPerms(7);
    c.setPermissionsSet(u"default_perms", replacement);
    EXPECT_EQ(c.getPermissionsSet(u"default_perms"), replacement);
}

TEST(TwCollection, StoredFields) {
    TwCollection c;
    c.setPath(TwDsId(u"/tw/5/col"));
    TwPermissionsSet set;
    set.setPermission(u"filefolder", 1);
    set.setColPerms(3);
    c.setPermissionsSet(u"sharefolder_perms", set);
    c.setReshare(true);
    c.setCoverImage(TwPath(u"/tw/5/img"));
    const TwRecord r = *c.getRecord(true);

    TwCollection loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_EQ(loaded.getPermissionsSet(u"sharefolder_perms"), set);
    EXPECT_TRUE(loaded.getReshare());
    EXPECT_FALSE(loaded.getNoti());
    EXPECT_EQ(loaded.getCoverImage(), TwPath(u"/tw/5/img"));

    TwCollection target;
    EXPECT_EQ(twtest::thrownMessage(
                  [&] { target.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "reshare"))); }),
              "exchange of reshare failed with status 2");

    // A set without "col_perms" fails the load.
    TwRecord sets = twtest::sub(r, "permset_map");
    TwRecord broken;
    broken.set("sharefolder_perms", typestest::without(twtest::sub(sets, "sharefolder_perms"), "col_perms"),
               TwRecordField::KEEP_FLAGS);
    TwRecord bad = typestest::without(r, "permset_map");
    bad.set("permset_map", broken, TwRecordField::KEEP_FLAGS);
    TwCollection other;
    EXPECT_EQ(twtest::thrownMessage([&] { other.adoptRecord(std::make_unique<TwRecord>(bad)); }),
              "exchange of col_perms failed with status 2");
}

// One damaged set used to empty the whole map, and the next save nulled every stored set.
TEST(TwCollection, ADamagedSetCostsOnlyThatSet) {
    TwCollection c;
    TwPermissionsSet set;
    set.setPermission(u"filefolder", 1);
    c.setPermissionsSet(u"default_perms", set);
    c.setPermissionsSet(u"public", set);
    TwRecord r = *c.getRecord(true);
    TwRecord sets = twtest::sub(r, "permset_map");
    sets.set("anon", TwString(u"not a set"), TwRecordField::KEEP_FLAGS);
    r.set("permset_map", sets, TwRecordField::KEEP_FLAGS);

    TwCollection loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_EQ(loaded.getPermissionSets().size(), 2u);
    EXPECT_FALSE(loaded.hasPermissionsSet(u"anon"));
    const TwRecord saved = *loaded.getRecord(true);
    const TwRecord out = twtest::sub(saved, "permset_map");
    EXPECT_EQ(out.findField("default_perms").valueType(), TwValue::TYPE_RECORD);
    EXPECT_EQ(out.findField("public").valueType(), TwValue::TYPE_RECORD);
    EXPECT_EQ(out.findField("anon").valueType(), TwValue::TYPE_STRING);
}

class ShareBookkeeping : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = std::make_unique<TwCollection>();
        c->setPath(TwDsId(u"/tw/5/col"));
        collection = static_cast<TwCollection*>(fx.resultSet.applyObject(std::move(c)));
    }
    void addElem(const std::string& path, const char16_t* recipient, const char16_t* vector = u"share_list") {
        auto e = std::make_unique<TwShareListElem>(7, 8, u"owner@x.com", recipient);
        e->setPath(TwDsId(fromUtf8(path)));
        e->addMembership(TwDsId(u"/tw/5/col"), vector, static_cast<int32_t>(++rank), false, false);
        fx.resultSet.applyObject(std::move(e));
    }
    void addShare(const std::string& path, const char16_t* recipient, const char16_t* key) {
        auto r = std::make_unique<TwShareListAddRequest>();
        r->setPath(TwDsId(fromUtf8(path)));
        r->setRecipientName(recipient);
        r->setPermissionSetKey(key);
        r->addCollectionPath(TwPath(u"/tw/5/col"));
        fx.resultSet.applyObject(std::move(r));
    }
    void addUnshare(const std::string& path, const char16_t* recipient, const char16_t* key) {
        auto r = std::make_unique<TwShareListRmvRequest>();
        r->setPath(TwDsId(fromUtf8(path)));
        r->setRecipientName(recipient);
        r->setPermissionSetKey(key);
        r->addCollectionPath(TwPath(u"/tw/5/col"));
        fx.resultSet.applyObject(std::move(r));
    }

    twtest::ResultSetFixture fx;
    TwCollection* collection = nullptr;
    int rank = 0;
};

TEST_F(ShareBookkeeping, RecipientsAndPendingRequests) {
    addElem("/tw/5/e1", u"bob@x.com");
    addElem("/tw/5/e2", u"carol@x.com");
    addShare("/tw/5/s1", u"dave@x.com", u"sharefolder_perms");
    addUnshare("/tw/5/u1", u"carol@x.com", u"default_perms");

    // Closed pending vectors are not looked at.
    EXPECT_EQ(collection->findPendingShare(u"dave@x.com", u"sharefolder_perms"), nullptr);
    EXPECT_TRUE(collection->isSharedWith(u"carol@x.com", u"default_perms", true));

    collection->openShareVectors(&fx.resultSet, u"default_perms");
    EXPECT_NE(collection->findPendingShare(u"dave@x.com", u"sharefolder_perms"), nullptr);
    EXPECT_EQ(collection->findPendingShare(u"dave@x.com", u"default_perms"), nullptr);
    EXPECT_FALSE(collection->isSharedWith(u"carol@x.com", u"default_perms", true));
    EXPECT_TRUE(collection->isSharedWith(u"carol@x.com", u"default_perms", false));
    EXPECT_TRUE(collection->isSharedWith(u"bob@x.com", u"default_perms", true));
    EXPECT_FALSE(collection->isSharedWith(u"eve@x.com", u"default_perms", true));

    std::vector<TwShareRecipient> recipients{TwShareRecipient(u"stale", u"", 0)};
    collection->getShareRecipients(recipients, u"default_perms");
    ASSERT_EQ(recipients.size(), 2u);
    EXPECT_EQ(recipients[0].getRecipient(), u"bob@x.com");
    EXPECT_EQ(recipients[0].getSharer(), u"owner@x.com");
    EXPECT_EQ(recipients[0].getPending(), 0);
    EXPECT_EQ(recipients[1].getRecipient(), u"dave@x.com") << "pending shares of every key come after";
    EXPECT_EQ(recipients[1].getSharer(), u"");
    EXPECT_EQ(recipients[1].getPending(), 1);

    EXPECT_TRUE(collection->hasShares(u"default_perms"));
    EXPECT_TRUE(collection->hasShares(u"sharefolder_perms"));
    EXPECT_FALSE(collection->hasShares(u"public"));
}

TEST(TwCollection, AShareListOutsideAResultSetThrows) {
    TwCollection c;
    c.setPath(TwDsId(u"/tw/5/col"));
    EXPECT_EQ(twtest::thrownMessage([&] { c.isSharedWith(u"a@b.com", u"default_perms", false); }),
              "ref vector is not bound to a result set");
}

TEST(TwShareRequest, CollectionPathsAndMemberships) {
    TwShareListAddRequest add;
    add.addCollectionPath(TwPath(u"/tw/5/a"));
    add.addCollectionPath(TwPath(u"/tw/5/a"));
    add.addCollectionPath(TwPath(u"/tw/5/b"));
    EXPECT_EQ(add.getCollectionPaths().size(), 3u);
    EXPECT_EQ(add.getMemberships().size(), 2u) << "one membership per collection";
    EXPECT_TRUE(add.isMember(TwDsId(u"/tw/5/a"), u"pending_shares"));

    add.removeCollectionPath(TwPath(u"/tw/5/b"));
    EXPECT_EQ(add.getCollectionPaths().size(), 2u);
    EXPECT_FALSE(add.isMember(TwDsId(u"/tw/5/b"), u"pending_shares"));
    add.leaveCollections();
    EXPECT_FALSE(add.isMember(TwDsId(u"/tw/5/a"), u"pending_shares"));

    TwShareUpdateNotificationRequest note;
    note.addCollectionPath(TwPath(u"/tw/5/a"));
    EXPECT_TRUE(note.getMemberships().empty());
    EXPECT_EQ(TwShareListRmvRequest().getVectorName(), u"pending_unshares");
    EXPECT_EQ(TwPermSetUpdateRequest().getVectorName(), u"pending_access_updates");

    add.setRecipientName(u"Bob@Example.COM");
    add.setPermissionSetKey(u"Sharefolder_Perms");
    EXPECT_EQ(add.getRecipientName(), u"bob@example.com");
    EXPECT_EQ(add.getPermissionSetKey(), u"Sharefolder_Perms");
    TwUnresolvedShare unresolved;
    unresolved.setRecipient(u"A@B.com");
    EXPECT_EQ(unresolved.getRecipient(), u"a@b.com");
}

TEST(TwShareRequest, AsynchronousCollectionLoading) {
    twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_DEBUG2);
    TwShareListAddRequest r;
    for (const char16_t* p : {u"/tw/5/a", u"/tw/5/b", u"/tw/5/c"})
        r.addCollectionPath(TwPath(p));
    EXPECT_EQ(r.handleCollectionResult(nullptr, 1, 0), TwShareRequestBase::LOAD_SAME_INDEX);
    EXPECT_EQ(r.getCollectionPaths().front(), TwPath(u"/tw/5/b"));
    EXPECT_TRUE(log.hasErrorLine("TwSharing.cpp", "collection at /tw/5/a not found"));

    auto b = std::make_unique<TwCollection>();
    b->setPath(TwDsId(u"/tw/5/b"));
    EXPECT_EQ(r.handleCollectionResult(std::move(b), 0, 0), TwShareRequestBase::LOAD_NEXT_INDEX);
    EXPECT_EQ(r.getLoadedCollectionCount(), 1u);
    EXPECT_EQ(twtest::thrownMessage([&] { r.handleCollectionResult(std::make_unique<TwDatastoreObject>(), 0, 1); }),
              "invalid object");
    EXPECT_EQ(twtest::thrownMessage([&] { r.handleCollectionResult(nullptr, 3, 1); }), "get failed");
    EXPECT_EQ(r.handleCollectionResult(nullptr, 1, 1), TwShareRequestBase::LOAD_COMPLETE);
    EXPECT_EQ(r.getCollectionPaths().size(), 1u);

    r.removeCollectionPath(TwPath(u"/tw/5/b"));
    EXPECT_EQ(r.getLoadedCollectionCount(), 0u) << "the loaded collection of a removed path is freed";
}

TEST(TwReceivedShareInfo, DescriptionHashAndSetup) {
    TwReceivedShareInfo info;
    EXPECT_EQ(info.describe(), u"time received=0;permissions=;colperms=0;");
    EXPECT_EQ(info.computeShareHash(), u"B0D4D4CB06C4BDD3F80F2BED6235C724");

    // The hash is the MD5 of the description: compare with md5sum of the same text.
    info.setHidden(true);
    info.setUnread(true);
    info.setRecvTime(1700000000);
    info.getPermissionSet().setPermission(u"filefolder", 3);
    info.getPermissionSet().setColPerms(1);
    const std::string text = toUtf8(info.describe());
    EXPECT_EQ(text, "hidden;unread;time received=1700000000;permissions=filefolder,3,;colperms=1;");
    FILE* md5 = popen(("printf '%s' '" + text + "' | md5sum").c_str(), "r");
    ASSERT_NE(md5, nullptr);
    char digits[33] = {};
    ASSERT_EQ(fread(digits, 1, 32, md5), 32u);
    pclose(md5);
    std::string upper(digits);
    for (char& ch : upper)
        ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(toUtf8(info.computeShareHash()), upper);

    TwCollection collection;
    collection.setPath(TwDsId(u"/tw/7/xyz"));
    TwReceivedShareInfo fresh;
    {
        typestest::FixedClock clock(1234567000000);
        fresh.setup(collection, u"sharefolder_perms", 5);
    }
    EXPECT_EQ(fresh.getPath().getText(), u"/tw/5/ri_sharefolder_perms_7_xyz");
    EXPECT_TRUE(fresh.isMember(TwDsId(u"/tw/7/xyz"), u"share_recv_info"));
    EXPECT_EQ(fresh.getRecvTime(), 1234567);
    EXPECT_TRUE(fresh.isUnread());
    EXPECT_FALSE(fresh.isAlbumShare());
    fresh.setup(collection, u"default_perms", 5);
    EXPECT_TRUE(fresh.isAlbumShare());
}

TEST(TwReceivedShareInfo, SyncStatusIsLocalAndDefaultsToMinusOne) {
    TwReceivedShareInfo info;
    info.setSyncStatus(4);
    const TwRecord r = *info.getRecord(true);
    EXPECT_EQ(r.findField("syncStatus").flags() & 1, 1) << "never carried by record sync";
    TwReceivedShareInfo loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "syncStatus")));
    EXPECT_EQ(loaded.getSyncStatus(), -1);
}

TEST(TwSharingIds, WellKnownDsIds) {
    EXPECT_EQ(unresolvedSharesDsId().getText(), u"/tw/2");
    EXPECT_EQ(unresolvedContactsDsId().getText(), u"/tw/3");
    EXPECT_EQ(sharesListDsId(5, u"pending_shares").getText(), u"/tw/5/pending_shares");
    EXPECT_EQ(sharesListDsId(5, u"blocked_shares").getText(), u"/tw/5/blocked_shares");
    EXPECT_EQ(sharesListDsId(5, u"other").getText(), u"/tw/5/accepted_shares");
}

}  // namespace
