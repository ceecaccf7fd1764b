// The bucket-access cache over a real record database in a scratch folder: the flag of a bucket
// without a lock object, of a lock object written "we" false, of a record whose "we" does not
// read, and of a closed database; and one database read for concurrent misses.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TwBucketAccess.h"
#include "TwBucketAccessCache.h"
#include "TwDatabaseTestSupport.h"
#include "TwDsId.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

// A database that counts the record reads of the cache.
class CountingDb : public TwSqliteDatabase {
public:
    using TwSqliteDatabase::TwSqliteDatabase;
    using TwSqliteDatabase::getRecord;
    int getRecord(const TwPath& path, TwRecord& out, TwTxn* txn) override {
        ++reads;
        return TwSqliteDatabase::getRecord(path, out, txn);
    }
    std::atomic<int> reads{0};
};

class BucketAccessCache : public ::testing::Test {
protected:
    BucketAccessCache()
        : db(TwPath(dir.tw("vol")), dbtest::volumeSchema(), u"default_db.sqlite", sqlitetest::kOpenFlags) {
        db.open();
    }
    ~BucketAccessCache() override { db.close(); }

    void saveLock(uint32_t bucket, bool writable) {
        TwBucketAccess lock(writable);
        lock.setPath(TwDsIdManager::instance().getBucketLockDsId(bucket));
        lock.setName(u"lock");
        dbtest::saveAll(db, {*lock.getRecord(true)});
    }

    ScratchDir dir;
    CountingDb db;
};

TEST_F(BucketAccessCache, FlagsFromTheLockObjects) {
    twtest::MessageCapture log("datastore.bucket_access_cache", TW_LEVEL_INFO);
    TwBucketAccessCache cache(db);
    EXPECT_FALSE(cache.isWritable(4294967295u));
    EXPECT_TRUE(log.hasErrorLine("TwBucketAccessCache.cpp", "<isWritable> DS_UID_UNDEFINED"));
    EXPECT_EQ(db.reads, 0) << "nothing is read or cached for the undefined bucket";

    EXPECT_TRUE(cache.isWritable(5)) << "no lock object: writable";
    saveLock(5, false);
    EXPECT_TRUE(cache.isWritable(5)) << "the answer is cached";
    EXPECT_EQ(db.reads, 1);
    cache.setWritable(5, false);
    EXPECT_FALSE(cache.isWritable(5));

    saveLock(6, false);
    EXPECT_FALSE(cache.isWritable(6));

    // A lock object whose "we" does not read makes the bucket read-only.
    TwRecord broken = typestest::without(*TwBucketAccess(true).getRecord(true), "we");
    const TwDsId id7 = TwDsIdManager::instance().getBucketLockDsId(7);
    TwDatastoreObject::setPathOf(broken, id7);
    dbtest::saveAll(db, {broken});
    EXPECT_FALSE(cache.isWritable(7));
    EXPECT_TRUE(log.hasErrorLine("TwBucketAccessCache.cpp", "getFieldValue /tw/7/lock failed with status 2"));
}

// A database error used to answer "writable"; now the write is refused for that call and the
// next call reads again.
TEST_F(BucketAccessCache, ADatabaseErrorRefusesTheWriteAndCachesNothing) {
    twtest::MessageCapture log("datastore.bucket_access_cache", TW_LEVEL_ERROR);
    saveLock(5, true);
    TwBucketAccessCache cache(db);
    db.close();
    EXPECT_FALSE(cache.isWritable(5));
    EXPECT_FALSE(cache.isWritable(5));
    EXPECT_EQ(db.reads, 2) << "nothing was cached";
    EXPECT_FALSE(log.messages().empty());
    db.open();
    EXPECT_TRUE(cache.isWritable(5));
    EXPECT_TRUE(cache.isWritable(5));
    EXPECT_EQ(db.reads, 3);
}


}  // namespace

// Eight threads that miss one bucket at once read the database once.

TEST(BucketAccessCacheThreadSafety, ConcurrentMissesReadTheDatabaseOnce) {
    ScratchDir dir;
    CountingDb db(TwPath(dir.tw("vol")), dbtest::volumeSchema(), u"default_db.sqlite", sqlitetest::kOpenFlags);
    db.open();
    TwBucketAccessCache cache(db);
    std::atomic<bool> go{false};
    std::atomic<int> writable{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            if (cache.isWritable(9))
                ++writable;
            cache.setWritable(10, true);
            cache.isWritable(10);
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(writable, 8);
    EXPECT_EQ(db.reads, 1);
    db.close();
}
