// The bucket membership cache over a SQLite file in a scratch folder and over the in-memory
// database: what is kept (collections up to the threshold), what is remembered empty (missing
// and deleted records), what is never kept (plain records, failed reads), how saves and
// removals change the entries and what is reported to the owner.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "TwContact.h"
#include "TwMembershipCacheTestSupport.h"
#include "TwTestSupport.h"

using namespace memcachetest;

namespace {

class BucketMembershipCache : public ::testing::TestWithParam<DbKind> {
protected:
    BucketMembershipCache() : db(openDb(GetParam(), probe, dir)), cache(db.get(), &sizes) {}
    ~BucketMembershipCache() override { db->close(); }

    void save(const TwRecord& record) { dbtest::saveAll(*db, {record}); }

    ScratchDir dir;
    DbProbe probe;
    std::unique_ptr<TwDatabase> db;
    SizeRecorder sizes;
    TwBucketMembershipCache cache;
    ThresholdScope threshold{100};
};

TEST_P(BucketMembershipCache, CollectionsUpToTheThresholdAreKept) {
    twtest::MessageCapture log("datastore.bucket_membership_cache", TW_LEVEL_DEBUG2);
    const TwDsId atLimit(u"/tw/5/a"), overLimit(u"/tw/5/b");
    save(collectionRecord(atLimit, 100));
    save(collectionRecord(overLimit, 101));

    TwMembershipListPtr list = cache.getMemberships(atLimit);
    ASSERT_EQ(list->size(), 100u);
    EXPECT_EQ(list->front().getVectorPath().getText(), owner(0)) << "in the order of the membership map";
    EXPECT_EQ(sizes.deltas(), std::vector<int32_t>{100});
    EXPECT_TRUE(dbtest::anyEndsWith(log.messages(), "caching record. dsid = /tw/5/a, number of memberships = 100"));
    EXPECT_EQ(cache.getMemberships(atLimit), list) << "a hit hands out the kept list itself";
    EXPECT_EQ(probe.reads, 1);

    EXPECT_EQ(cache.getMemberships(overLimit)->size(), 101u) << "the caller gets every membership";
    EXPECT_TRUE(dbtest::anyEndsWith(
        log.messages(), "not caching record with too many memberships. dsid = /tw/5/b, number of memberships = 101"));
    EXPECT_TRUE(cache.hasEntry(overLimit)) << "remembered by a null entry";
    EXPECT_EQ(cache.getMemberships(overLimit)->size(), 101u);
    EXPECT_EQ(probe.reads, 3) << "a null entry is a miss: read again";
    EXPECT_EQ(sizes.deltas(), std::vector<int32_t>{100}) << "a null entry costs nothing";
    EXPECT_EQ(cache.getHeldSize(), 100u);
}

TEST_P(BucketMembershipCache, MissingAndDeletedRecordsAreRememberedEmpty) {
    twtest::MessageCapture log("datastore.bucket_membership_cache", TW_LEVEL_DEBUG1);
    const TwDsId missing(u"/tw/5/none"), gone(u"/tw/5/gone");
    save(deleted(collectionRecord(gone, 3)));
    for (const TwDsId& dsid : {missing, gone}) {
        EXPECT_TRUE(cache.getMemberships(dsid)->empty()) << dsid;
        EXPECT_TRUE(cache.getMemberships(dsid)->empty()) << dsid;
        EXPECT_TRUE(cache.hasEntry(dsid)) << dsid;
    }
    EXPECT_EQ(probe.reads, 2) << "each is read once";
    EXPECT_TRUE(sizes.deltas().empty()) << "empty lists cost nothing";
    EXPECT_TRUE(log.hasErrorLine("TwBucketMembershipCache.cpp",
                                 "getRecordFromDb: error getting record for dsid /tw/5/none, status = 1"));
    EXPECT_TRUE(dbtest::anyEndsWith(log.messages(), "getRecordFromDb: record was deleted. dsid = /tw/5/gone"));
}

// A failed read used to be remembered like a missing record, so the collection's memberships
// stayed invisible until the entry went; now nothing is kept and the next lookup reads again.
TEST_P(BucketMembershipCache, AFailedReadIsNotKept) {
    twtest::MessageCapture log("datastore.bucket_membership_cache", TW_LEVEL_ERROR);
    const TwDsId dsid(u"/tw/5/a");
    save(collectionRecord(dsid, 4));
    probe.injectedStatus = 4;
    bool failed = false;
    EXPECT_TRUE(cache.getMemberships(dsid, &failed)->empty());
    EXPECT_TRUE(failed);
    EXPECT_FALSE(cache.hasEntry(dsid));
    EXPECT_TRUE(log.hasErrorLine("TwBucketMembershipCache.cpp",
                                 "getRecordFromDb: error getting record for dsid /tw/5/a, status = 4"));
    EXPECT_TRUE(TwBucketMembershipCache::getMembershipsFromDb(db.get(), dsid, &failed)->empty());
    EXPECT_TRUE(failed);

    probe.injectedStatus = 0;
    EXPECT_EQ(cache.getMemberships(dsid, &failed)->size(), 4u);
    EXPECT_FALSE(failed);
    EXPECT_EQ(sizes.deltas(), std::vector<int32_t>{4});
}

TEST_P(BucketMembershipCache, PlainRecordsAreNeverKept) {
    twtest::MessageCapture log("datastore.bucket_membership_cache", TW_LEVEL_DEBUG1);
    const TwDsId file(u"/tw/5/file");
    save(plainRecord(file, 2));
    EXPECT_EQ(cache.getMemberships(file)->size(), 2u);
    EXPECT_EQ(cache.getMemberships(file)->size(), 2u);
    EXPECT_EQ(probe.reads, 2);
    EXPECT_FALSE(cache.hasEntry(file));
    EXPECT_TRUE(sizes.deltas().empty());
    EXPECT_TRUE(dbtest::anyEndsWith(log.messages(), "not caching non-collection record. dsid = /tw/5/file"));
    EXPECT_EQ(TwBucketMembershipCache::getMembershipsFromDb(db.get(), file)->size(), 2u)
        << "the plain reader makes no type test";

    // A type derived from the collection is kept like one.
    TwContactGroup group;
    group.setPath(TwDsId(u"/tw/5/group"));
    group.setName(u"friends");
    group.addMembership(TwDsId(owner(0)), u"filefolder", 0, false, false);
    save(*group.getRecord(true));
    EXPECT_EQ(cache.getMemberships(TwDsId(u"/tw/5/group"))->size(), 1u);
    EXPECT_EQ(sizes.deltas(), std::vector<int32_t>{1});
}

TEST_P(BucketMembershipCache, SavesAndRemovalsFollowTheEntries) {
    const TwDsId kept(u"/tw/5/a"), unknown(u"/tw/5/b");
    save(collectionRecord(kept, 5));
    cache.getMemberships(kept);
    sizes.clear();

    cache.update(collectionRecord(unknown, 3));
    EXPECT_FALSE(cache.hasEntry(unknown)) << "a save never adds an entry";
    cache.remove(unknown);
    EXPECT_TRUE(sizes.deltas().empty());

    cache.update(collectionRecord(kept, 7));
    EXPECT_EQ(cache.getMemberships(kept)->size(), 7u);
    cache.update(collectionRecord(kept, 101));
    EXPECT_TRUE(cache.hasEntry(kept));
    EXPECT_EQ(sizes.deltas(), (std::vector<int32_t>{2, -7})) << "past the threshold: minus the old length";
    EXPECT_EQ(cache.getHeldSize(), 0u);

    cache.update(collectionRecord(kept, 6));
    cache.remove(kept);
    EXPECT_FALSE(cache.hasEntry(kept));
    EXPECT_EQ(sizes.deltas(), (std::vector<int32_t>{2, -7, 6, -6}));
    const int before = probe.reads;
    cache.getMemberships(kept);
    EXPECT_EQ(probe.reads, before + 1) << "a removed entry is read again";
}

// Gives the test the cache's lock.
class LockableCache : public TwBucketMembershipCache {
public:
    using TwBucketMembershipCache::getLock;
    using TwBucketMembershipCache::TwBucketMembershipCache;
};

TEST_P(BucketMembershipCache, EvictionSkipsABusyCacheAndEmptiesAnIdleOne) {
    LockableCache busy(db.get(), &sizes);
    save(collectionRecord(TwDsId(u"/tw/5/a"), 3));
    save(collectionRecord(TwDsId(u"/tw/5/b"), 2));
    busy.getMemberships(TwDsId(u"/tw/5/a"));
    busy.getMemberships(TwDsId(u"/tw/5/b"));
    sizes.clear();
    {
        std::shared_lock<std::shared_mutex> reader(busy.getLock());
        EXPECT_EQ(std::async(std::launch::async, [&] { return busy.evictAll(); }).get(), 0u);
    }
    EXPECT_TRUE(busy.hasEntry(TwDsId(u"/tw/5/a")));
    EXPECT_TRUE(sizes.deltas().empty());
    EXPECT_EQ(busy.evictAll(), 5u);
    EXPECT_FALSE(busy.hasEntry(TwDsId(u"/tw/5/a")));
    EXPECT_EQ(sizes.deltas(), std::vector<int32_t>{-5});
}

TEST_P(BucketMembershipCache, ReadsWithoutADatabaseOrDsidFailAndKeepNothing) {
    twtest::MessageCapture log("datastore.bucket_membership_cache", TW_LEVEL_ERROR);
    EXPECT_EQ(TwBucketMembershipCache::getRecordFromDb(db.get(), TwDsId()), nullptr);
    EXPECT_TRUE(log.hasErrorLine("TwBucketMembershipCache.cpp", "getRecordFromDb: empty dsid"));
    TwBucketMembershipCache detached(nullptr, &sizes);
    bool failed = false;
    EXPECT_TRUE(detached.getMemberships(TwDsId(u"/tw/5/a"), &failed)->empty());
    EXPECT_TRUE(failed);
    EXPECT_FALSE(detached.hasEntry(TwDsId(u"/tw/5/a")));
    EXPECT_EQ(probe.reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, BucketMembershipCache, ::testing::Values(DbKind::SQLITE, DbKind::MEMORY),
                         [](const ::testing::TestParamInfo<DbKind>& info) { return nameOf(info.param); });

}  // namespace
