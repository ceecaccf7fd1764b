// Quota usage, memberships, deletion info and orphan flags of the local volume.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwOrphanManager.h"
#include "TwOrphanUpdateRecord.h"
#include "TwQuota.h"
#include "TwRecordResourceUsage.h"
#include "TwRefVectorMembership.h"
#include "TwTagManager.h"
#include "TwTestSupport.h"

using namespace lvwrite;

namespace {

// A file group whose latest version has the size, on the server or not.
TwRecord fileGroup(const char16_t* path, int64_t size, bool onServer) {
    TwFileGroup group;
    group.setPath(TwDsId(path));
    TwFileInfo version;
    version.setTotalSize(size);
    version.setPresentOnServer(onServer);
    group.addGlobalFile(u"!3_1", version);
    group.setLastKey(u"!3_1");
    return *group.getRecord(true);
}

// The same group record with a new size and server state of its latest version.
TwRecord resized(const TwRecord& stored, int64_t size, bool onServer) {
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(&stored);
    auto* group = dynamic_cast<TwFileGroup*>(object.get());
    TwFileInfo* version = group->getFileInfo(u"!3_1");
    version->setTotalSize(size);
    version->setPresentOnServer(onServer);
    return *group->getRecord(true);
}

class LocalVolumeQuota : public ::testing::Test, public VolumeFixture {
protected:
    void createMetrics(int32_t bucket) {
        TwResourceMetrics metrics;
        metrics.setPath(TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(bucket)));
        TwRecord record = *metrics.getRecord(true);
        ASSERT_EQ(0, volume->saveRecord(superToken(), record, 0));
    }
    int64_t usage(int32_t bucket, int32_t kind) {
        std::unique_ptr<TwRecord> record = stored(TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(bucket)));
        if (!record)
            return -1;
        std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(record.get());
        return dynamic_cast<TwResourceMetrics&>(*object).getUsage(kind);
    }
};

TEST_F(LocalVolumeQuota, SavesChargeTheLatestVersionOfFileGroups) {
    open(false);
    createMetrics(kUser);
    TwRecord group = fileGroup(u"/tw/5/f", 100, true);
    ASSERT_EQ(0, volume->saveRecord(userToken(), group, 0));
    EXPECT_EQ(100, usage(kUser, TW_RESOURCE_COMMITTED_FILE_STORAGE));
    TwRecord bigger = resized(group, 150, true);
    ASSERT_EQ(0, volume->saveRecord(userToken(), bigger, 0));
    EXPECT_EQ(150, usage(kUser, TW_RESOURCE_COMMITTED_FILE_STORAGE)) << "the change of 50 is added";

    TwRecord pending = fileGroup(u"/tw/5/g", 100, false);
    ASSERT_EQ(0, volume->saveRecord(userToken(), pending, 0));
    EXPECT_EQ(100, usage(kUser, TW_RESOURCE_PENDING_FILE_STORAGE));
    OpenQuery q(*volume, kUser);
    TwRecord committed = resized(pending, 100, true);
    ASSERT_EQ(0, volume->saveRecord(userToken(), committed, 0));
    EXPECT_EQ(0, usage(kUser, TW_RESOURCE_PENDING_FILE_STORAGE));
    EXPECT_EQ(250, usage(kUser, TW_RESOURCE_COMMITTED_FILE_STORAGE));
    ASSERT_TRUE(q.recorder.waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int metricsWrites = 0;
    for (const Recorder::Heard& h : q.recorder.heard())
        metricsWrites += h.path == u"/tw/5/quota";
    EXPECT_EQ(1, metricsWrites) << "moving between kinds writes the metrics record once";

    // Records of other buckets count nothing on a client.
    TwRecord foreign = fileGroup(u"/tw/6/f", 100, true);
    EXPECT_EQ(0, volume->saveRecord(superToken(), foreign, 0));
}

// What a group record counts, read from the version that "last_key" names.
TEST(TwRecordResourceUsage, CountsTheLatestVersionFromEitherMap) {
    auto count = [](const TwRecord& record) {
        int32_t kind = -1;
        int64_t amount = -1;
        TwRecordResourceUsage::get(record, kind, amount);
        return std::make_pair(kind, amount);
    };
    using Usage = std::pair<int32_t, int64_t>;
    EXPECT_EQ(count(fileGroup(u"/tw/5/f", 100, true)), Usage(TW_RESOURCE_COMMITTED_FILE_STORAGE, 100));
    EXPECT_EQ(count(fileGroup(u"/tw/5/f", 100, false)), Usage(TW_RESOURCE_PENDING_FILE_STORAGE, 100));
    EXPECT_EQ(count(fileGroup(u"/tw/5/f", -1, false)), Usage(TW_RESOURCE_PENDING_FILE_STORAGE, 0));

    TwFileGroup local;
    local.setPath(TwDsId(u"/tw/5/l"));
    TwFileInfo version;
    version.setTotalSize(70);
    version.setPresentOnServer(true);
    local.addLocalFile(u"!3_2", version);
    local.setLastKey(u"!3_2");
    EXPECT_EQ(count(*local.getRecord(true)), Usage(TW_RESOURCE_COMMITTED_FILE_STORAGE, 70)) << "the local map";
    local.setLastKey(u"!3_9");
    EXPECT_EQ(count(*local.getRecord(true)), Usage(TW_RESOURCE_NONE, 0)) << "no version under the last key";

    // A version without its size is refused as loading it is.
    TwRecord group = fileGroup(u"/tw/5/f", 100, true);
    TwRecord sizeless;
    sizeless.set("present_on_server", true, 0);
    TwRecord map;
    map.set("!3_1", sizeless, 0);
    group.set("global_map", map, 0);
    EXPECT_THROW(count(group), TwRecordException);
}

TEST_F(LocalVolumeQuota, BucketWithoutMetricsFailsSavesThatChangeUsage) {
    open(false);
    twtest::MessageCapture log("datastore.local_volume");
    TwRecord group = fileGroup(u"/tw/5/f", 100, true);
    EXPECT_EQ(3, volume->saveRecord(userToken(), group, 0));
    EXPECT_TRUE(logged(log, "resource metric lookup failed at /tw/5/quota"));
    EXPECT_FALSE(stored(TwPath(u"/tw/5/f", u'/')));
    TwRecord plain = newRecord(u"/tw/5/plain");
    EXPECT_EQ(0, volume->saveRecord(userToken(), plain, 0)) << "a record without usage needs no metrics";
}

TEST_F(LocalVolumeQuota, BatchWritesTheMetricsOnce) {
    open(false);
    createMetrics(kUser);
    std::vector<TwRecord> records;
    for (int i = 0; i < 5; ++i)
        records.push_back(fileGroup((u"/tw/5/b" + fromUtf8(std::to_string(i))).c_str(), 10, true));
    std::vector<TwRecord*> pointers;
    for (TwRecord& r : records)
        pointers.push_back(&r);
    OpenQuery q(*volume, kUser);
    TwVolume::SaveFailures failures;
    TwString error;
    ASSERT_EQ(0, volume->saveRecords(userToken(), kUser, pointers, 0, 5, 0, failures, error));
    EXPECT_EQ(50, usage(kUser, TW_RESOURCE_COMMITTED_FILE_STORAGE));
    ASSERT_TRUE(q.recorder.waitFor(6));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int metricsWrites = 0;
    for (const Recorder::Heard& h : q.recorder.heard())
        metricsWrites += h.path == u"/tw/5/quota";
    EXPECT_EQ(1, metricsWrites);
}

TEST_F(LocalVolumeQuota, RemovalGivesTheUsageBack) {
    open(false);
    createMetrics(kUser);
    TwRecord group = fileGroup(u"/tw/5/f", 100, true);
    ASSERT_EQ(0, volume->saveRecord(userToken(), group, 0));
    ASSERT_EQ(0, volume->removeRecord(userToken(), TwPath(u"/tw/5/f", u'/'), 0, 0));
    EXPECT_EQ(0, usage(kUser, TW_RESOURCE_COMMITTED_FILE_STORAGE));
}

TEST_F(LocalVolumeQuota, AdjustQuotaCommitsBeforeQueriesHear) {
    open(false);
    createMetrics(kUser);
    OpenQuery q(*volume, kUser);
    // What a query hears of is committed: a second connection to the file already sees it.
    auto second = sqliteDatabase(dir);
    second->open();
    std::atomic<int64_t> seen{-1};
    q.recorder.onUpdate = [&](const TwRecord&) {
        TwRecord committed(TwRecord::noStorage);
        if (second->getRecord(TwDsIdManager::instance().getQuotaDsId(kUser), committed, nullptr) == 0) {
            std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(&committed);
            seen = dynamic_cast<TwResourceMetrics&>(*object).getUsage(TW_RESOURCE_COMMITTED_FILE_STORAGE);
        }
    };
    ASSERT_TRUE(volume->adjustQuota(userToken(), 4096));
    EXPECT_EQ(4096, usage(kUser, TW_RESOURCE_COMMITTED_FILE_STORAGE));
    ASSERT_TRUE(q.recorder.waitFor(1));
    EXPECT_EQ(4096, seen.load());
    q.query.close();
    second->close();

    TwLoginManagerTestAccess::reset();
    twtest::MessageCapture log("datastore.local_volume");
    EXPECT_FALSE(volume->adjustQuota(userToken(), 1));
    EXPECT_TRUE(logged(log, "unable to get user id, failed to update local user quota to1"));
    EXPECT_EQ(4096, usage(kUser, TW_RESOURCE_COMMITTED_FILE_STORAGE));
}

class LocalVolumeMemberships : public ::testing::TestWithParam<bool>, public VolumeFixture {
protected:
    void SetUp() override { open(true, GetParam()); }

    void saveCollection(const char16_t* path) {
        TwRecord c = newRecord(path, u"TwCollection.TwDatastoreObject");
        ASSERT_EQ(0, volume->saveRecord(superToken(), c, 0));
    }
    void saveChild(const std::u16string& path, const std::vector<const char16_t*>& owners) {
        TwDatastoreObject object;
        object.setPath(TwDsId(path));
        for (const char16_t* owner : owners)
            object.addMembership(TwDsId(owner), u"items", 0, false, false);
        TwRecord record = *object.getRecord(true);
        ASSERT_EQ(0, volume->saveRecord(superToken(), record, 0)) << toUtf8(path);
    }
    TwRefVectorMembership membership(const std::u16string& path, const char16_t* owner) {
        TwDatastoreObject::Memberships map;
        TwDatastoreObject::membershipsOf(*stored(TwPath(path, u'/')), map);
        for (const auto& e : map)
            if (e.second.getVectorPath().getText() == owner && e.second.getVectorName() == u"items")
                return e.second;
        ADD_FAILURE() << "no membership in " << owner;
        return TwRefVectorMembership();
    }
    int orphansOf(const char16_t* owner, int children) {
        int orphans = 0;
        for (int i = 0; i < children; ++i)
            orphans += membership(u"/tw/5/k" + fromUtf8(std::to_string(i)), owner).isOrphan();
        return orphans;
    }
};

TEST_P(LocalVolumeMemberships, ServerStampsAdditionsAndFlagsOrphans) {
    saveCollection(u"/tw/5/coll");
    TwRecord gone = newRecord(u"/tw/5/gone", u"TwCollection.TwDatastoreObject");
    ASSERT_EQ(0, volume->saveRecord(superToken(), gone, 0));
    ASSERT_EQ(0, volume->removeRecord(superToken(), TwPath(u"/tw/5/gone", u'/'), 0, 0));
    saveChild(u"/tw/5/child", {u"/tw/5/coll", u"/tw/5/missing", u"/tw/5/gone"});
    bool found = false;
    const int64_t ch = TwDatastoreObject::chidOf(*stored(TwPath(u"/tw/5/child", u'/')), &found);
    EXPECT_GT(ch, 0) << "a server-mode volume stamps ch itself";
    EXPECT_FALSE(membership(u"/tw/5/child", u"/tw/5/coll").isOrphan());
    EXPECT_TRUE(membership(u"/tw/5/child", u"/tw/5/missing").isOrphan());
    EXPECT_TRUE(membership(u"/tw/5/child", u"/tw/5/gone").isOrphan());

    // Removing a membership stamps "rmch" and clears its orphan flag.
    std::unique_ptr<TwDatastoreObject> object =
        TwDatastoreObject::createFromRecord(stored(TwPath(u"/tw/5/child", u'/')).get());
    object->removeMemberships(TwDsId(u"/tw/5/missing"), u"items");
    TwRecord edited = *object->getRecord(true);
    ASSERT_EQ(0, volume->saveRecord(superToken(), edited, 0));
    const int64_t removalCh = TwDatastoreObject::chidOf(*stored(TwPath(u"/tw/5/child", u'/')), &found);
    const TwRefVectorMembership removed = membership(u"/tw/5/child", u"/tw/5/missing");
    EXPECT_TRUE(removed.isRemoved());
    EXPECT_EQ(removalCh, removed.getRemovedChangeId()) << "rmch is the change id of the save";
    EXPECT_FALSE(removed.isOrphan());
    EXPECT_EQ(0, membership(u"/tw/5/child", u"/tw/5/coll").getRemovedChangeId());

    // A membership added by an update gets that save's change id as "addch".
    saveCollection(u"/tw/5/second");
    object = TwDatastoreObject::createFromRecord(stored(TwPath(u"/tw/5/child", u'/')).get());
    object->addMembership(TwDsId(u"/tw/5/second"), u"items", 1, false, false);
    TwRecord added = *object->getRecord(true);
    ASSERT_EQ(0, volume->saveRecord(superToken(), added, 0));
    const int64_t additionCh = TwDatastoreObject::chidOf(*stored(TwPath(u"/tw/5/child", u'/')), &found);
    EXPECT_EQ(additionCh, membership(u"/tw/5/child", u"/tw/5/second").getAddedChangeId());
    EXPECT_FALSE(membership(u"/tw/5/child", u"/tw/5/second").isOrphan());
    EXPECT_EQ(0, membership(u"/tw/5/child", u"/tw/5/coll").getAddedChangeId()) << "unchanged: not stamped";
}

TEST_P(LocalVolumeMemberships, RemovalFilesDeletionInfoUnderTheTokensOwnBucket) {
    TwRecord a = newRecord(u"/tw/5/a");
    ASSERT_EQ(0, volume->saveRecord(superToken(), a, 0));
    TwAuthToken token = userToken();
    token.setAgentName(u"web");
    // A client cannot name another bucket's object as the deleting owner.
    token.setAgentHostInfo(u"/tw/1/admin");
    ASSERT_EQ(0, volume->removeRecord(token, TwPath(u"/tw/5/a", u'/'), 0, 0));
    TwDatastoreObject::Memberships map;
    TwDatastoreObject::membershipsOf(*stored(TwPath(u"/tw/5/a", u'/')), map);
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(u"deleted_by_web", map.begin()->second.getVectorName());
    EXPECT_EQ(u"/tw/5", map.begin()->second.getVectorPath().getText());

    TwRecord b = newRecord(u"/tw/5/b");
    ASSERT_EQ(0, volume->saveRecord(superToken(), b, 0));
    token.setAgentHostInfo(u"/tw/5/device");
    ASSERT_EQ(0, volume->removeRecord(token, TwPath(u"/tw/5/b", u'/'), 0, 0));
    TwDatastoreObject::membershipsOf(*stored(TwPath(u"/tw/5/b", u'/')), map);
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(u"/tw/5/device", map.begin()->second.getVectorPath().getText());
}

TEST_P(LocalVolumeMemberships, RemovingALargeCollectionFlagsItsChildrenInBatches) {
    saveCollection(u"/tw/5/big");
    for (int i = 0; i < 60; ++i)
        saveChild(u"/tw/5/k" + fromUtf8(std::to_string(i)), {u"/tw/5/big"});
    ASSERT_EQ(0, orphansOf(u"/tw/5/big", 60));

    twtest::MessageCapture log("datastore.local_volume", TW_LEVEL_DEBUG1);
    ASSERT_EQ(0, volume->removeRecord(superToken(), TwPath(u"/tw/5/big", u'/'), 0, 0));
    EXPECT_GE(orphansOf(u"/tw/5/big", 60), 25) << "the first batch runs in the removal's transaction";

    // Each full batch leaves a stored work item, which the orphan manager runs: 25 more, then
    // the last 10, and no item is left.
    const std::string updated = "updateOrphanChildren for collection at /tw/5/big updated ";
    std::vector<std::string> batches;
    for (int i = 0; i < 500 && batches.size() < 3; ++i) {
        batches.clear();
        for (const std::string& m : log.messages())
            if (m.rfind(updated, 0) == 0)
                batches.push_back(m.substr(updated.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((std::vector<std::string>{"25 children", "25 children", "10 children"}), batches);
    EXPECT_EQ(60, orphansOf(u"/tw/5/big", 60));
    TwQuery query;
    query.setPath(TwDsIdManager::instance().getWorkingDsId(kUser));
    query.addTest(TwObjectType(u"TwOrphanUpdateRecord"), nullptr);
    struct Keep : TwDatabaseListener {
        int count = 0;
        void handleRecord(TwQuery&, std::unique_ptr<TwRecord>) override { ++count; }
    } items;
    for (int i = 0; i < 200; ++i) {
        items.count = 0;
        ASSERT_EQ(0, volume->getDatabase()->executeQuery(query, items));
        if (items.count == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, items.count);
}

// Tags a record with "tagged"; throws for records named "boom".
class MarkTagger : public TwTagger {
public:
    using TwTagger::TwTagger;
    bool tag(TwRecord& record) override {
        TwString name;
        record.get("dn", name);
        if (name == u"boom")
            throw TwDatastoreException(u"tagger failed");
        record.set("tagged", true, 0);
        return true;
    }
};

TEST(LocalVolumeTags, TaggersAreRegisteredOncePerName) {
    TwTagManager::instance().registerTagger(TwObjectType(u"TwTaggedThing"), std::make_unique<MarkTagger>(u"mark"));
    EXPECT_THROW(TwTagManager::instance().registerTagger(TwObjectType(u"TwOtherThing"),
                                                         std::make_unique<MarkTagger>(u"mark")),
                 TwDatastoreException);
    int entries = 0;
    for (TwTagManager::Reader reader; !reader.atEnd(); reader.next())
        ++entries;
    EXPECT_GE(entries, 1);

    VolumeFixture f;
    f.open(true);
    TwRecord tagged = newRecord(u"/tw/5/t", u"TwTaggedThing.TwDatastoreObject");
    ASSERT_EQ(0, f.volume->saveRecord(superToken(), tagged, 0));
    bool value = false;
    EXPECT_EQ(0, f.stored(TwPath(u"/tw/5/t", u'/'))->get("tagged", value));
    EXPECT_TRUE(value);
    TwRecord plain = newRecord(u"/tw/5/plain");
    ASSERT_EQ(0, f.volume->saveRecord(superToken(), plain, 0));
    EXPECT_EQ(2, f.stored(TwPath(u"/tw/5/plain", u'/'))->get("tagged", value)) << "other types are not tagged";

    twtest::MessageCapture log("datastore.local_volume");
    TwRecord boom = newRecord(u"/tw/5/boom", u"TwTaggedThing.TwDatastoreObject");
    boom.set("dn", TwString(u"boom"), 0);
    EXPECT_EQ(0, f.volume->saveRecord(superToken(), boom, 0)) << "a failing tagger does not stop the save";
    EXPECT_TRUE(logged(log, "exception caught generating tags for /tw/5/boom"));
}

TEST(OrphanUpdateRecord, CarriesItsCollectionThroughTheFactory) {
    TwOrphanUpdateRecord item(TwDsId(u"/tw/5/coll"));
    item.setPath(TwDsId(u"/tw/5/3_7"));
    EXPECT_EQ(uint32_t(TwDatastoreObject::LOCAL_OBJECT_FLAGS), item.getFlags());
    std::unique_ptr<TwDatastoreObject> loaded = TwDatastoreObject::createFromRecord(item.getRecord(true));
    auto* typed = dynamic_cast<TwOrphanUpdateRecord*>(loaded.get());
    ASSERT_TRUE(typed);
    EXPECT_EQ(u"/tw/5/coll", typed->getCollection().getText());
}

INSTANTIATE_TEST_SUITE_P(SqliteAndMemory, LocalVolumeMemberships, ::testing::Values(true, false));

}  // namespace
