// The membership cache of a local volume over a SQLite file and over the in-memory database:
// its budget and the eviction runs on its own thread, the temporary mode, the lookups, the
// closed cache, and its metrics as the metrics agent lists them.
#include <gtest/gtest.h>

#include <thread>

#include "TwCacheMetricProvider.h"
#include "TwMembershipCache.h"
#include "TwMembershipCacheTestSupport.h"
#include "TwTestSupport.h"

using namespace memcachetest;

namespace {

class MembershipCache : public ::testing::TestWithParam<DbKind> {
protected:
    MembershipCache() : db(openDb(GetParam(), probe, dir)) {}
    ~MembershipCache() override {
        cache.reset();
        db->close();
    }

    void save(const TwRecord& record) { dbtest::saveAll(*db, {record}); }
    // The record is saved and reported as the local volume does.
    void saveAndReport(const TwRecord& record) {
        save(record);
        cache->recordSaved(record);
    }
    size_t lookUp(const TwDsId& dsid) { return cache->createLookup()->getMemberships(dsid)->size(); }

    ScratchDir dir;
    DbProbe probe;
    std::unique_ptr<TwDatabase> db;
    std::unique_ptr<TwMembershipCache> cache = std::make_unique<TwMembershipCache>();
    ThresholdScope threshold{100};
};

TEST_P(MembershipCache, OpenSetsBudgetModeAndThreshold) {
    twtest::MessageCapture log("datastore.membership_cache", TW_LEVEL_INFO);
    EXPECT_TRUE(cache->isTempCache()) << "a new cache is temporary";
    EXPECT_EQ(cache->getMaxCacheSize(), 100000u);
    cache->open(7, *db, 4096000, 100);
    EXPECT_EQ(log.messages().back(),
              "cacheSizeInKB: 4096000 KB, m_maxCacheSize: 40960000, m_membershipsThreshold: 100, m_bTempCache: 0");
    EXPECT_FALSE(cache->isTempCache());
    cache->open(7, *db, 1, 3);
    EXPECT_EQ(log.messages().back(), "cacheSizeInKB: 1 KB, m_maxCacheSize: 10, m_membershipsThreshold: 3, m_bTempCache: 0");
    EXPECT_EQ(TwBucketMembershipCache::getMembershipsThreshold(), 3u) << "one threshold for the process";
    cache->open(7, *db, 0, 100);
    EXPECT_EQ(log.messages().back(), "cacheSizeInKB: 0 KB, m_maxCacheSize: 0, m_membershipsThreshold: 100, m_bTempCache: 1");
}

TEST_P(MembershipCache, AChangePastTheBudgetEvictsTheLeastRecentBucketsOnTheEvictionThread) {
    twtest::MessageCapture log("datastore.membership_cache", TW_LEVEL_DEBUG2);
    cache->open(11, *db, 1, 100);  // a budget of 10 memberships
    save(collectionRecord(TwDsId(u"/tw/5/a"), 6));
    save(collectionRecord(TwDsId(u"/tw/6/b"), 4));
    save(collectionRecord(TwDsId(u"/tw/7/c"), 1));

    EXPECT_EQ(lookUp(TwDsId(u"/tw/5/a")), 6u);
    EXPECT_EQ(lookUp(TwDsId(u"/tw/6/b")), 4u);
    cache->waitForEvictions();
    EXPECT_EQ(cache->getCacheSize(), 10u);
    EXPECT_EQ(cache->getNumEvictions(), 0u) << "exactly the budget is not over it";
    EXPECT_EQ(metricValue("/volume/11/cache/size"), 10);
    EXPECT_EQ(metricValue("/volume/11/cache/size_kb"), 1);

    EXPECT_EQ(lookUp(TwDsId(u"/tw/7/c")), 1u);
    cache->waitForEvictions();
    EXPECT_TRUE(dbtest::anyEndsWith(log.messages(), "start cache eviction. sizeToEvict = 2"))
        << "a fifth of the size, not the excess";
    EXPECT_TRUE(dbtest::anyEndsWith(log.messages(), "evictCache: bucket = 5, evicted = 6"));
    EXPECT_FALSE(dbtest::anyContains(log.messages(), "evictCache: bucket = 6")) << "one bucket was enough";
    EXPECT_TRUE(dbtest::anyEndsWith(log.messages(), "end cache eviction. sizeEvicted = 6"));
    EXPECT_EQ(cache->getCacheSize(), 5u);
    EXPECT_EQ(cache->getNumEvictions(), 1u);
    EXPECT_EQ(metricValue("/volume/11/cache/size"), 5);
    EXPECT_EQ(metricValue("/volume/11/cache/num_evictions"), 1);
    EXPECT_EQ(metricValue("/volume/11/cache/evicted_size"), 6);
    EXPECT_EQ(metricValue("/volume/11/cache/avg_eviction_time_minutes"), 0);

    const int before = probe.reads;
    EXPECT_EQ(lookUp(TwDsId(u"/tw/6/b")), 4u);
    EXPECT_EQ(lookUp(TwDsId(u"/tw/7/c")), 1u);
    EXPECT_EQ(probe.reads, before) << "the other buckets stayed";
    EXPECT_EQ(lookUp(TwDsId(u"/tw/5/a")), 6u);
    EXPECT_EQ(probe.reads, before + 1) << "the evicted bucket is read again";
}

TEST_P(MembershipCache, TemporaryModeKeepsNothingBeyondALookup) {
    cache->open(12, *db, 0, 100);
    const TwDsId dsid(u"/tw/5/a");
    saveAndReport(collectionRecord(dsid, 3));
    std::unique_ptr<TwMembershipLookup> lookup = cache->createLookup();
    EXPECT_TRUE(lookup->isTemporary());
    EXPECT_EQ(lookup->getMemberships(dsid)->size(), 3u);
    EXPECT_EQ(lookup->getMemberships(dsid)->size(), 3u);
    EXPECT_EQ(probe.reads, 1) << "one read per lookup";
    EXPECT_EQ(lookUp(dsid), 3u);
    EXPECT_EQ(probe.reads, 2) << "a second lookup reads again";
    cache->recordRemoved(collectionRecord(dsid, 3));
    EXPECT_EQ(cache->getCacheSize(), 0u);
    EXPECT_EQ(metricValue("/volume/12/cache/size"), 0);
}

TEST_P(MembershipCache, PermanentLookupsShareTheBucketEntries) {
    cache->open(13, *db, 100, 100);
    const TwDsId dsid(u"/tw/5/a");
    save(collectionRecord(dsid, 3));
    std::unique_ptr<TwMembershipLookup> lookup = cache->createLookup();
    EXPECT_FALSE(lookup->isTemporary());
    EXPECT_EQ(lookup->getMemberships(dsid)->size(), 3u);
    EXPECT_EQ(lookUp(dsid), 3u);
    EXPECT_EQ(probe.reads, 1);

    // A lookup sees the record as it first read it; a new lookup sees the update.
    cache->recordSaved(collectionRecord(dsid, 2));
    EXPECT_EQ(lookup->getMemberships(dsid)->size(), 3u);
    EXPECT_EQ(lookUp(dsid), 2u);
    cache->recordRemoved(collectionRecord(dsid, 2));
    EXPECT_EQ(lookUp(dsid), 3u) << "read again after the removal";
    EXPECT_EQ(probe.reads, 2);

    cache->recordSaved(plainRecord(TwDsId(u"/tw/5/file"), 2));
    EXPECT_EQ(cache->getCacheSize(), 3u) << "plain records are not reported to the buckets";
}

// A dsid looked up before its record existed used to stay empty until the record changed
// again, since the first save was not reported; reported, the entry follows the record.
TEST_P(MembershipCache, TheFirstSaveOfALookedUpRecordRefreshesItsEntry) {
    cache->open(14, *db, 100, 100);
    const TwDsId dsid(u"/tw/5/new");
    EXPECT_EQ(lookUp(dsid), 0u);
    saveAndReport(collectionRecord(dsid, 2));
    EXPECT_EQ(lookUp(dsid), 2u);
    EXPECT_EQ(probe.reads, 1);
    EXPECT_EQ(cache->getCacheSize(), 2u);
}

// A failed read used to be remembered as "no memberships" for the whole life of the entry.
TEST_P(MembershipCache, AFailedReadIsRememberedNeitherByTheLookupNorByTheCache) {
    cache->open(15, *db, 100, 100);
    const TwDsId dsid(u"/tw/5/a");
    save(collectionRecord(dsid, 3));
    for (uint32_t size : {0u, 100u}) {
        cache->open(15, *db, size, 100);
        probe.injectedStatus = 4;
        std::unique_ptr<TwMembershipLookup> lookup = cache->createLookup();
        EXPECT_EQ(lookup->getMemberships(dsid)->size(), 0u);
        probe.injectedStatus = 0;
        EXPECT_EQ(lookup->getMemberships(dsid)->size(), 3u) << "size " << size;
    }
}

TEST_P(MembershipCache, UnparsableDsidsAndAClosedCacheGiveEmptyLists) {
    twtest::MessageCapture lookupLog("datastore.membership_lookup", TW_LEVEL_ERROR);
    twtest::MessageCapture log("datastore.membership_cache", TW_LEVEL_ERROR);
    EXPECT_EQ(cache->getBucketMembershipCache(5), nullptr);
    EXPECT_TRUE(log.hasErrorLine("TwMembershipCache.cpp", "getBucketMembershipCache: cache not yet opened"));
    cache->open(16, *db, 100, 100);
    const TwDsId dsid(u"/tw/5/a");
    save(collectionRecord(dsid, 3));
    EXPECT_EQ(lookUp(dsid), 3u);

    std::unique_ptr<TwMembershipLookup> lookup = cache->createLookup();
    lookup->getMemberships(TwDsId(u"nonsense"));
    lookup->getMemberships(TwDsId(u"nonsense"));
    EXPECT_EQ(lookupLog.messages().size(), 2u) << "not remembered: logged each time";
    EXPECT_TRUE(lookupLog.hasErrorLine("TwMembershipCache.cpp", "getMemberships: undefined bucket. dsId = nonsense"));
    EXPECT_EQ(cache->getBucketMembershipCache(-1), nullptr);
    EXPECT_TRUE(log.hasErrorLine("TwMembershipCache.cpp", "getBucketMembershipCache: undefined dsid"));

    cache->close();
    log.clear();
    EXPECT_EQ(lookUp(dsid), 0u);
    EXPECT_TRUE(log.hasErrorLine("TwMembershipCache.cpp", "getBucketMembershipCache: cache not yet opened"));
    cache->recordSaved(collectionRecord(dsid, 1));
    EXPECT_EQ(cache->getCacheSize(), 3u) << "entries and size stay over a close";

    cache->open(16, *db, 100, 100);
    EXPECT_EQ(lookUp(dsid), 3u) << "the kept entry serves after reopening";
    EXPECT_EQ(probe.reads, 1);
}

TEST_P(MembershipCache, ASizeBelowZeroIsLoggedAndClampedToZero) {
    twtest::MessageCapture log("datastore.membership_cache", TW_LEVEL_ERROR);
    cache->open(17, *db, 100, 100);
    cache->sizeChanged(3);
    cache->sizeChanged(-5);
    EXPECT_TRUE(log.hasErrorLine("TwMembershipCache.cpp", "new cache size is negative. m_cacheSize = 3, sizeChanged = -5"));
    EXPECT_EQ(cache->getCacheSize(), 0u);
}

TEST_P(MembershipCache, ARunThatFindsEveryBucketBusyEndsAfterOneRound) {
    twtest::MessageCapture log("datastore.membership_cache", TW_LEVEL_INFO);
    cache->open(18, *db, 1, 100);
    save(collectionRecord(TwDsId(u"/tw/5/a"), 4));
    save(collectionRecord(TwDsId(u"/tw/6/b"), 4));
    EXPECT_EQ(lookUp(TwDsId(u"/tw/5/a")), 4u);
    EXPECT_EQ(lookUp(TwDsId(u"/tw/6/b")), 4u);

    // A load in each bucket holds its lock while it waits at the gate.
    Gate gate;
    probe.gate = &gate;
    std::thread first([&] { lookUp(TwDsId(u"/tw/5/x")); });
    std::thread second([&] { lookUp(TwDsId(u"/tw/6/x")); });
    gate.waitForArrivals(2);
    log.clear();
    cache->evictCache(2);
    gate.open();
    first.join();
    second.join();
    probe.gate = nullptr;

    EXPECT_TRUE(log.hasErrorLine("TwMembershipCache.cpp", "evictCache: unable to evict enough cache within one round."));
    EXPECT_FALSE(dbtest::anyContains(log.messages(), "end cache eviction"));
    EXPECT_EQ(cache->getNumEvictions(), 1u);
    EXPECT_EQ(metricValue("/volume/18/cache/num_evictions"), 1);
    EXPECT_EQ(metricValue("/volume/18/cache/evicted_size"), 0);
    EXPECT_EQ(cache->getCacheSize(), 8u);
}

TEST_P(MembershipCache, TheMetricsAgentNeverListsAFreedMetric) {
    cache->open(19, *db, 100, 100);
    cache->open(19, *db, 100, 100);
    EXPECT_EQ(metricLines("/volume/19/").size(), 5u) << "a second open replaces the metrics";
    save(collectionRecord(TwDsId(u"/tw/5/a"), 3));
    EXPECT_EQ(lookUp(TwDsId(u"/tw/5/a")), 3u);
    EXPECT_EQ(metricValue("/volume/19/cache/size"), 3);
    cache.reset();
    EXPECT_TRUE(metricLines("/volume/19/").empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, MembershipCache, ::testing::Values(DbKind::SQLITE, DbKind::MEMORY),
                         [](const ::testing::TestParamInfo<DbKind>& info) { return nameOf(info.param); });

TEST(LRUCacheInfo, TouchMovesABucketToTheRecentEnd) {
    TwLRUCacheInfo lru;
    EXPECT_EQ(lru.getLRUBucket(), -1);
    lru.touch(3);
    lru.touch(4);
    lru.touch(5);
    lru.touch(5);
    EXPECT_EQ(lru.getLRUBucket(), 3);
    lru.touch(3);
    EXPECT_EQ(lru.getLRUBucket(), 4);
    lru.touch(4);
    EXPECT_EQ(lru.getLRUBucket(), 5);
}

}  // namespace
