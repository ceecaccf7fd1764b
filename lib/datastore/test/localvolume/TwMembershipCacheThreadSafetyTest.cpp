// The membership caches under concurrent use: two threads missing one dsid read it once, and
// lookups, saves and removals on eight threads while the eviction thread empties buckets keep
// the cache's size equal to what its buckets hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TwMembershipCache.h"
#include "TwMembershipCacheTestSupport.h"

using namespace memcachetest;

namespace {

TEST(BucketMembershipCacheThreadSafety, TwoThreadsMissingOneDsidLoadItOnce) {
    ScratchDir dir;
    DbProbe probe;
    std::unique_ptr<TwDatabase> db = openDb(DbKind::SQLITE, probe, dir);
    const TwDsId dsid(u"/tw/5/a");
    dbtest::saveAll(*db, {collectionRecord(dsid, 4)});
    SizeRecorder owner;
    TwBucketMembershipCache cache(db.get(), &owner);

    Gate gate;
    probe.gate = &gate;
    TwMembershipListPtr first, second;
    std::thread loader([&] { first = cache.getMemberships(dsid); });
    gate.waitForArrivals(1);
    std::thread waiter([&] { second = cache.getMemberships(dsid); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.open();
    loader.join();
    waiter.join();
    probe.gate = nullptr;

    EXPECT_EQ(probe.reads, 1);
    EXPECT_EQ(first, second) << "the second finds the first one's entry";
    EXPECT_EQ(owner.deltas(), std::vector<int32_t>{4}) << "only the loader reports";
    db->close();
}

class MembershipCacheThreadSafety : public ::testing::TestWithParam<DbKind> {};

TEST_P(MembershipCacheThreadSafety, LookupsSavesAndRemovalsBesideEviction) {
    ScratchDir dir;
    DbProbe probe;
    std::unique_ptr<TwDatabase> db = openDb(GetParam(), probe, dir);
    std::vector<TwRecord> records;
    for (int bucket = 1; bucket <= 6; ++bucket)
        for (int i = 0; i < 5; ++i)
            records.push_back(collectionRecord(TwDsId(u"/tw/" + fromUtf8(std::to_string(bucket)) + u"/c" +
                                                      fromUtf8(std::to_string(i))),
                                               1 + i));
    dbtest::saveAll(*db, records);
    {
        TwMembershipCache cache;
        cache.open(21, *db, 2, 100);  // a budget of 20: eviction runs all the time
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 150; ++round) {
                    const TwRecord& record = records[(t * 7 + round) % records.size()];
                    const TwDsId dsid = TwDatastoreObject::pathOf(record);
                    switch ((t + round) % 4) {
                    case 0:
                    case 1: {
                        const size_t n = cache.createLookup()->getMemberships(dsid)->size();
                        if (n != 1 + static_cast<size_t>(dsid.getText().back() - u'0'))
                            ++wrong;
                        break;
                    }
                    case 2:
                        cache.recordSaved(record);
                        break;
                    default:
                        cache.recordRemoved(record);
                    }
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        cache.waitForEvictions();
        EXPECT_EQ(wrong, 0);
        uint64_t held = 0;
        for (int bucket = 1; bucket <= 6; ++bucket)
            held += cache.getBucketMembershipCache(bucket)->getHeldSize();
        EXPECT_EQ(cache.getCacheSize(), held);
        EXPECT_GT(cache.getNumEvictions(), 0u);
    }
    db->close();
}

// The buckets made before a close used to keep reading the database of their first open; a
// volume that reopens on another database object left them reading a freed one.
TEST(MembershipCacheReopenThreadSafety, LookupsNeverReachADatabaseClosedAndFreed) {
    DbProbe firstProbe, secondProbe;
    ScratchDir dir;
    std::unique_ptr<TwDatabase> first = openDb(DbKind::MEMORY, firstProbe, dir);
    std::unique_ptr<TwDatabase> second = openDb(DbKind::MEMORY, secondProbe, dir);
    for (TwDatabase* db : {first.get(), second.get()})
        for (int i = 0; i < 20; ++i)
            dbtest::saveAll(*db, {collectionRecord(TwDsId(u"/tw/5/c" + fromUtf8(std::to_string(i))), 2)});
    TwMembershipCache cache;
    cache.open(22, *first, 100, 100);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; !stop; ++round)
                cache.createLookup()->getMemberships(TwDsId(u"/tw/5/c" + fromUtf8(std::to_string((t + round) % 20))));
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cache.close();
    first->close();
    first.reset();
    cache.open(22, *second, 100, 100);
    // Emptied, the bucket cache kept from before the close reads again, from the new database.
    TwBucketMembershipCache* bucket = cache.getBucketMembershipCache(5);
    ASSERT_NE(bucket, nullptr);
    for (int tries = 0; bucket->evictAll() == 0 && tries < 2000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    cache.waitForEvictions();
    EXPECT_GT(secondProbe.reads, 0);
    cache.close();
    second->close();
}

INSTANTIATE_TEST_SUITE_P(Databases, MembershipCacheThreadSafety, ::testing::Values(DbKind::SQLITE, DbKind::MEMORY),
                         [](const ::testing::TestParamInfo<DbKind>& info) { return nameOf(info.param); });

}  // namespace
