// Change ids, serial counters, removal and reserved ids of the local volume.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwTestSupport.h"

using namespace lvwrite;

namespace {

class LocalVolumeChids : public ::testing::Test, public VolumeFixture {
protected:
    int64_t storedChidSaved() {
        std::unique_ptr<TwRecord> info = stored(TwDsIdManager::instance().getVolInfoDsId());
        return info ? int64Of(*info, "chid_saved") : -1;
    }
    // Saves new records until the counter stands at the change id.
    void saveUntil(int64_t chid) {
        int n = 0;
        while (currentChid() < chid) {
            TwRecord r = newRecord((u"/tw/5/r" + fromUtf8(std::to_string(n++))).c_str());
            ASSERT_EQ(0, volume->saveRecord(userToken(), r, 0));
        }
    }
};

TEST_F(LocalVolumeChids, WindowIsRaisedInTheTransactionThatReachesIt) {
    open(false);
    EXPECT_EQ(12000, storedChidSaved());
    saveUntil(11999);
    EXPECT_EQ(12000, storedChidSaved());
    saveUntil(12000);
    EXPECT_EQ(13000, storedChidSaved());
    EXPECT_EQ(13000, savedChid());
    reopen();
    EXPECT_EQ(14000, currentChid()) << "counting resumes above the saved window";
    EXPECT_EQ(15000, storedChidSaved());
}

TEST_F(LocalVolumeChids, MovingTheCounterForward) {
    open(false);
    EXPECT_EQ(0, volume->incrChidCounter(superToken(), 0));
    EXPECT_EQ(12000, currentChid()) << "an amount of 0 still moves to the next window";
    EXPECT_EQ(13000, storedChidSaved());
    EXPECT_EQ(0, volume->incrChidCounter(superToken(), 2500));
    EXPECT_EQ(15000, currentChid());
    EXPECT_EQ(3, volume->incrChidCounter(superToken(), -1));
    EXPECT_EQ(2, volume->incrChidCounter(userToken(), 5));
    EXPECT_EQ(15000, currentChid());
}

TEST_F(LocalVolumeChids, SerialCounters) {
    open(false);
    const TwPath p(u"/tw/5/counter", u'/');
    std::unique_ptr<TwDatastoreCounter> counter;
    twtest::MessageCapture log("datastore.local_volume");
    ASSERT_EQ(0, volume->incrCounter(superToken(), p, 5, 3, counter));
    ASSERT_TRUE(counter);
    EXPECT_EQ(5u, counter->getValue()) << "a new counter starts at its initial value";
    EXPECT_TRUE(logged(log, "Created new serial counter /tw/5/counter"));
    ASSERT_EQ(0, volume->incrCounter(superToken(), p, 5, 3, counter));
    EXPECT_EQ(8u, counter->getValue());

    // A lost race is no success: nothing is done and the counter comes back as it stands.
    ASSERT_EQ(1, volume->incrCounterIfEqual(superToken(), p, 0, 7, 1, counter));
    ASSERT_TRUE(counter);
    EXPECT_EQ(8u, counter->getValue());
    ASSERT_EQ(0, volume->incrCounterIfEqual(superToken(), p, 0, 8, 1, counter));
    EXPECT_EQ(9u, counter->getValue());

    EXPECT_EQ(2, volume->incrCounter(userToken(), p, 0, 1, counter));
    EXPECT_EQ(0, volume->getBucketChangeId(superToken(), 0));
}

TEST_F(LocalVolumeChids, OverflowAndForeignRecordsAreRefused) {
    open(false);
    const TwPath p(u"/tw/5/big", u'/');
    std::unique_ptr<TwDatastoreCounter> counter;
    ASSERT_EQ(0, volume->incrCounter(superToken(), p, std::numeric_limits<uint64_t>::max(), 0, counter));
    twtest::MessageCapture log("datastore.local_volume");
    EXPECT_EQ(3, volume->incrCounter(superToken(), p, 0, 1, counter));
    EXPECT_TRUE(logged(log, "incrCounter: overflow detected for counter at /tw/5/big"));
    uint64_t stays = 0;
    stored(p)->get("val", stays);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), stays);

    TwRecord other = newRecord(u"/tw/5/notcounter");
    ASSERT_EQ(0, volume->saveRecord(userToken(), other, 0));
    log.clear();
    EXPECT_EQ(3, volume->incrCounter(superToken(), TwPath(u"/tw/5/notcounter", u'/'), 0, 1, counter));
    int casts = 0;
    for (const std::string& m : log.messages())
        casts += m.find("Error in dynamic cast of TwDatastoreCounter at ") != std::string::npos;
    EXPECT_EQ(10, casts);
}

TEST_F(LocalVolumeChids, NonWritableBucketOfAServerVolume) {
    open(true);
    TwRecord lock;
    lock.setObjectType(TwObjectType(u"TwBucketAccess"));
    TwDatastoreObject::setPathOf(lock, TwDsIdManager::instance().getBucketLockDsId(8));
    lock.set("we", false, 0);
    ASSERT_EQ(0, volume->saveRecord(superToken(), lock, 0));
    std::unique_ptr<TwDatastoreCounter> counter;
    EXPECT_EQ(6, volume->incrCounter(superToken(), TwPath(u"/tw/8/c", u'/'), 0, 1, counter));
    EXPECT_EQ(0, volume->incrCounter(superToken(), TwPath(u"/tw/9/c", u'/'), 0, 1, counter));
}

TEST_F(LocalVolumeChids, FailedBucketLockSaveLeavesTheBucketWritable) {
    open(true);
    TwRecord lock;
    lock.setObjectType(TwObjectType(u"TwBucketAccess"));
    TwDatastoreObject::setPathOf(lock, TwDsIdManager::instance().getBucketLockDsId(8));
    lock.set("we", false, 0);
    // The save passes the permission check and fails afterwards: the bucket stays writable.
    TwDatastoreObject::setDeletedOf(lock, true);
    EXPECT_EQ(1, volume->saveRecord(superToken(), lock, 0));
    std::unique_ptr<TwDatastoreCounter> counter;
    EXPECT_EQ(0, volume->incrCounter(superToken(), TwPath(u"/tw/8/c", u'/'), 0, 1, counter));
}

class LocalVolumeRemove : public ::testing::Test, public VolumeFixture {};

TEST_F(LocalVolumeRemove, SyncedRecordStaysAsATombstone) {
    open(false);
    TwRecord record = newRecord(u"/tw/5/gone");
    ASSERT_EQ(0, volume->saveRecord(userToken(), record, 0));
    bool found = false;
    const int64_t clch = TwDatastoreObject::clchOf(record, &found);
    OpenQuery q(*volume, kUser);
    ASSERT_EQ(0, volume->removeRecord(userToken(), TwPath(u"/tw/5/gone", u'/'), 0, 0x21));
    std::unique_ptr<TwRecord> row = stored(TwPath(u"/tw/5/gone", u'/'));
    ASSERT_TRUE(row);
    EXPECT_TRUE(TwDatastoreObject::isDeletedOf(*row, &found));
    EXPECT_EQ(0x21u, TwDatastoreObject::dfOf(*row, &found));
    EXPECT_GT(TwDatastoreObject::clchOf(*row, &found), clch);
    ASSERT_TRUE(q.recorder.waitFor(1));
    EXPECT_EQ(2, q.recorder.heard()[0].kind);

    EXPECT_EQ(1, volume->removeRecord(userToken(), TwPath(u"/tw/5/gone", u'/'), 0, 0));
    EXPECT_EQ(1, volume->removeRecord(userToken(), TwPath(u"/tw/5/never", u'/'), 0, 0));
}

TEST_F(LocalVolumeRemove, LocalRecordsAndPurgesLoseTheirRow) {
    open(false);
    TwRecord local = newRecord(u"/tw/5/local");
    TwDatastoreObject::setFlagsOf(local, TwDatastoreObject::LOCAL_OBJECT_FLAGS);
    TwRecord purged = newRecord(u"/tw/5/purged");
    ASSERT_EQ(0, volume->saveRecord(userToken(), local, 0));
    ASSERT_EQ(0, volume->saveRecord(userToken(), purged, 0));
    EXPECT_EQ(0, volume->removeRecord(userToken(), TwPath(u"/tw/5/local", u'/'), 0, 0));
    EXPECT_EQ(0, volume->removeRecord(userToken(), TwPath(u"/tw/5/purged", u'/'), 0x40, 0));
    EXPECT_FALSE(stored(TwPath(u"/tw/5/local", u'/')));
    EXPECT_FALSE(stored(TwPath(u"/tw/5/purged", u'/')));
}

TEST_F(LocalVolumeRemove, SyncDownloadOfAnUnconfirmedDeletionIsCarriedOut) {
    open(false);
    TwRecord record = newRecord(u"/tw/5/twice");
    ASSERT_EQ(0, volume->saveRecord(userToken(), record, 0));
    ASSERT_EQ(0, volume->removeRecord(userToken(), TwPath(u"/tw/5/twice", u'/'), 0, 0));
    bool found = false;
    ASSERT_FALSE(TwDatastoreObject::fsOf(*stored(TwPath(u"/tw/5/twice", u'/')), &found));
    EXPECT_EQ(1, volume->removeRecord(userToken(), TwPath(u"/tw/5/twice", u'/'), 0, 0));
    EXPECT_EQ(0, volume->removeRecord(userToken(), TwPath(u"/tw/5/twice", u'/'), 0x10, 0));
    EXPECT_TRUE(TwDatastoreObject::fsOf(*stored(TwPath(u"/tw/5/twice", u'/')), &found));
}

TEST_F(LocalVolumeRemove, ReservedIdsCarryTheWholeChangeId) {
    open(false);
    volume->getVolumeInfo()->setCurrentChid(41);
    int32_t bucket = 7;
    TwDsId first;
    ASSERT_EQ(0, volume->reserveDsId(superToken(), bucket, first));
    EXPECT_EQ(u"/tw/7/3_42", first.getText());
    TwDsId second;
    ASSERT_EQ(0, volume->reserveDsId(superToken(), bucket, second));
    EXPECT_NE(first, second);
    TwDsId denied;
    EXPECT_THROW(volume->reserveDsId(userToken(), bucket, denied), TwVolumeException);

    // Past 2^32 the id keeps every digit instead of repeating an old one.
    volume->getVolumeInfo()->setCurrentChid((int64_t(1) << 32) + 41);
    volume->getVolumeInfo()->setSavedChid((int64_t(1) << 32) + 999);
    TwDsId high;
    ASSERT_EQ(0, volume->reserveDsId(superToken(), bucket, high));
    EXPECT_EQ(u"/tw/7/3_4294967338", high.getText());
}

}  // namespace
