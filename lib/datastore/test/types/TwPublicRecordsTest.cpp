// Bulletins, client push configurations and quota pools: the parent links of each class in its
// own vector, their one failure (an empty parent id), the child specs and the quota pool's
// optional counts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "TwDatastoreObject.h"
#include "TwObjectManager.h"
#include "TwPublicBulletin.h"
#include "TwPublicClientPushConfig.h"
#include "TwQuotaPool.h"
#include "TwTestSupport.h"

namespace {

// The live (not removed) memberships of the child in the vector.
int live(const TwDatastoreObject& child, const TwString& owner, const TwString& vector) {
    int n = 0;
    for (const auto& entry : child.getMemberships()) {
        const TwRefVectorMembership& m = entry.second;
        if (m.getVectorName() == vector && (owner.empty() || m.getVectorPath().getText() == owner) && !m.isRemoved())
            ++n;
    }
    return n;
}

struct Links {
    const char* className;
    const char16_t* vector;
    const char* category;
    std::function<bool(TwDatastoreObject&, const TwDsId&)> setParent;
    std::function<std::unique_ptr<TwChildSpec>(const TwDsId&)> childSpec;
};

const Links kLinks[] = {
    {"TwPublicBulletin", u"bulletin", "datastore.public_bulletin",
     [](TwDatastoreObject& c, const TwDsId& p) { return TwPublicBulletin::setParent(c, p); },
     [](const TwDsId& p) { return TwPublicBulletin::childSpec(p); }},
    {"TwPublicClientPushConfig", u"client_push_config", "datastore.public_client_push_config",
     [](TwDatastoreObject& c, const TwDsId& p) { return TwPublicClientPushConfig::setParent(c, p); },
     [](const TwDsId& p) { return TwPublicClientPushConfig::childSpec(p); }},
    {"TwQuotaPool", u"groupuser", "datastore.quota_pool",
     [](TwDatastoreObject& c, const TwDsId& p) { return TwQuotaPool::setParent(c, p); },
     [](const TwDsId& p) { return TwQuotaPool::childSpec(p); }},
};

TEST(TwPublicRecords, SetParentOncePerOwnerAndNeverWithoutOne) {
    for (const Links& links : kLinks) {
        SCOPED_TRACE(links.className);
        twtest::MessageCapture log(links.category, TW_LEVEL_ERROR);
        TwDatastoreObject child;
        child.setPath(TwDsId(u"/tw/5/child"));
        child.setName(u"news");
        EXPECT_FALSE(links.setParent(child, TwDsId()));
        EXPECT_TRUE(child.getMemberships().empty());
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_NE(log.messages()[0].find(" cannot set parent with empty parent dsid. child name: news, child dsid: "
                                         "/tw/5/child"),
                  std::string::npos)
            << log.messages()[0];

        EXPECT_TRUE(links.setParent(child, TwDsId(u"/tw/5/owner")));
        EXPECT_TRUE(links.setParent(child, TwDsId(u"/tw/5/owner")));
        EXPECT_EQ(child.getMemberships().size(), 1u) << "single entry, updated in place";
        const TwRefVectorMembership& m = child.getMemberships().begin()->second;
        EXPECT_EQ(m.getVectorName(), links.vector);
        EXPECT_EQ(m.getRank(), 0u);
        EXPECT_TRUE(m.isSingleEntry());

        std::unique_ptr<TwChildSpec> spec = links.childSpec(TwDsId(u"/tw/5/owner"));
        EXPECT_EQ(spec->getVectorId().getText(), u"/tw/5/owner");
        EXPECT_EQ(spec->getVectorName(), links.vector);
        EXPECT_TRUE(spec->isSingleEntry());
        EXPECT_TRUE(spec->testRecord(*child.getRecord(true)));

        std::unique_ptr<TwObject> created;
        TwObjectManager::instance().createObject(created, fromUtf8(links.className), false);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(toUtf8(created->getObjectType().getTypePathText()),
                  std::string(links.className) + ".TwCollection.TwDatastoreObject");
    }
}

TEST(TwPublicRecords, RemoveAndChangeParent) {
    twtest::MessageCapture log("datastore.public_bulletin", TW_LEVEL_ERROR);
    TwDatastoreObject child;
    const TwDsId a(u"/tw/5/a"), b(u"/tw/5/b");
    ASSERT_TRUE(TwPublicBulletin::setParent(child, a));

    EXPECT_FALSE(TwPublicBulletin::changeParent(child, b, TwDsId()));
    EXPECT_EQ(live(child, u"/tw/5/b", u"bulletin"), 0) << "an empty old parent attaches nothing";
    EXPECT_EQ(live(child, u"/tw/5/a", u"bulletin"), 1);
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_NE(log.messages()[0].find("cannot remove parent with empty parent dsid. child name: "), std::string::npos);

    EXPECT_TRUE(TwPublicBulletin::changeParent(child, b, a));
    EXPECT_EQ(live(child, u"/tw/5/a", u"bulletin"), 0);
    EXPECT_EQ(live(child, u"/tw/5/b", u"bulletin"), 1);

    TwDatastoreObject parent;
    parent.setPath(b);
    EXPECT_TRUE(TwPublicBulletin::removeParent(child, parent));
    EXPECT_EQ(live(child, u"", u"bulletin"), 0);

    TwDatastoreObject config;
    EXPECT_TRUE(TwPublicClientPushConfig::setParent(config, parent));
    EXPECT_FALSE(TwPublicClientPushConfig::changeParent(config, TwDsId(), b)) << "no new parent";
    EXPECT_EQ(live(config, u"", u"client_push_config"), 0) << "the old link is gone once removed";
}

TEST(TwQuotaPool, LeavesEveryGroupUserVectorAndReadsMissingCountsAsZero) {
    TwDatastoreObject child;
    ASSERT_TRUE(TwQuotaPool::setParent(child, TwDsId(u"/tw/5/a")));
    // Memberships in other owners' "groupuser" vectors, made elsewhere.
    child.addMembership(TwDsId(u"/tw/6/b"), u"groupuser", 3, false, false);
    child.addMembership(TwDsId(u"/tw/7/c"), u"groupuser", 4, false, false);
    child.addMembership(TwDsId(u"/tw/5/a"), u"other", 0, false, false);
    EXPECT_EQ(live(child, u"", u"groupuser"), 3);
    TwQuotaPool::removeFromAllParents(child);
    EXPECT_EQ(live(child, u"", u"groupuser"), 0);
    EXPECT_EQ(live(child, u"", u"other"), 1) << "other vectors stay";

    TwQuotaPool pool(1234);
    pool.setPath(TwDsId(u"/tw/5/pool"));
    pool.setCs(9);
    TwRecord record = *pool.getRecord(true);
    for (const char* key : {"ts", "cs"})
        EXPECT_EQ(record.findField(key).flags(), 0) << key << " is a synced field";
    EXPECT_FALSE(record.findField("ps").isValid()) << "0 is the default and not written";
    TwQuotaPool loaded;
    loaded.load(record);
    EXPECT_EQ(loaded.getTs(), 1234);
    EXPECT_EQ(loaded.getPs(), 0);
    EXPECT_EQ(loaded.getCs(), 9);
    TwQuotaPool fresh;
    TwRecord bare = *TwQuotaPool().getRecord(true);
    fresh.setTs(5);
    fresh.load(bare);
    EXPECT_EQ(fresh.getTs(), 0) << "a missing \"ts\" reads 0";
}

}  // namespace
