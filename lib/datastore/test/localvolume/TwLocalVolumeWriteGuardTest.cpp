// The scope of one write operation of the local volume: the locks it holds and what it frees,
// on every way out of the operation.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "TwLocalVolumeWriteGuard.h"
#include "TwLocalVolumeWriteTestSupport.h"

using namespace lvwrite;

namespace {

// An operation that throws after it recorded a change and kept a record leaves the database
// lock, the volume lock and the bucket lock free: the next write, and a close, go through.
TEST(TwLocalVolumeWriteGuard, AnExceptionInsideAWriteReleasesEveryLockAndFreesTheChanges) {
    VolumeFixture f;
    f.open(true, false);  // in memory: the guard takes the volume's database lock
    const TwAuthToken token = superToken();
    EXPECT_THROW(
        {
            TwLocalVolumeWriteGuard guard(f.volume.get(), 5, token, 0, u"SaveRecord", 0);
            EXPECT_EQ(f.volume->getDbLock().getRefCount(), -1);
            EXPECT_EQ(&guard, TwLocalVolumeWriteGuard::current(f.volume.get()));
            guard.addChange(std::make_unique<TwLocalVolumeChange>(129, 0, newRecord(u"/tw/5/a"), nullptr));
            guard.setHeldRecord(std::make_unique<TwRecord>(newRecord(u"/tw/5/held")));
            throw std::runtime_error("write failed");
        },
        std::runtime_error);
    EXPECT_EQ(f.volume->getDbLock().getRefCount(), 0);
    EXPECT_EQ(nullptr, TwLocalVolumeWriteGuard::current(f.volume.get()));
    std::mutex& bucket = f.volume->getBucketLock(5);
    ASSERT_TRUE(bucket.try_lock());
    bucket.unlock();
    ASSERT_TRUE(f.volume->getVolumeLock().try_lock()) << "the gate is free";
    f.volume->getVolumeLock().unlock();

    TwRecord record = newRecord(u"/tw/5/b");
    EXPECT_EQ(0, f.volume->saveRecord(token, record, 0)) << "the next write goes through";
    EXPECT_NE(nullptr, f.stored(TwPath(u"/tw/5/b", u'/')));
    EXPECT_EQ(nullptr, f.stored(TwPath(u"/tw/5/a", u'/'))) << "the dropped change was never written";
}

}  // namespace
