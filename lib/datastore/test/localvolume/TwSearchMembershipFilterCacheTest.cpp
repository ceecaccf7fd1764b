// The local volume's search membership filter cache: entries shared by user, criteria and
// bucket, merges of what searches learn, invalidation by saved collections, and eviction of
// idle entries within the budget.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TwCollection.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwSearchMembershipFilterCache.h"

namespace {

using Handle = std::unique_ptr<TwSearchMembershipFilterHandle>;
using Specs = std::vector<TwMembershipSpec>;

const Specs kF{TwMembershipSpec(TwDsId(u"/tw/5/f"), u"c", true, false)};
const Specs kG{TwMembershipSpec(TwDsId(u"/tw/5/g"), u"c", true, false)};

// The cache's clean-up and invalidation run on the process's default task manager.
class TwSearchMembershipFilterCacheTest : public ::testing::Test {
protected:
    void SetUp() override { TwThreadTaskManager::instance()->start(); }
};

// Teaches the handle that the path a < b leads to an include match.
void learn(TwSearchMembershipFilterHandle& handle, const TwString& a, const TwString& b) {
    handle.check(TwDsId(a));
    handle.check(TwDsId(b));
    handle.commitIncluded();
    handle.pop();
    handle.pop();
}

TEST_F(TwSearchMembershipFilterCacheTest, EntriesAreSharedByUserCriteriaAndBucketOnly) {
    TwSearchMembershipFilterCache cache;
    Handle first = cache.acquire(5, 5, kF, kG);
    learn(*first, u"/tw/5/a", u"/tw/5/f");
    Handle second = cache.acquire(5, 5, kF, kG);
    EXPECT_EQ(second->getEntry(), first->getEntry());
    EXPECT_EQ(second->getIncluded().size(), 2u);  // committed before it was acquired
    EXPECT_EQ(second->check(TwDsId(u"/tw/5/a")), TwSearchMembershipFilterHandle::INCLUDE);
    second->pop();

    Handle swapped = cache.acquire(5, 5, kG, kF);
    Handle otherUser = cache.acquire(6, 5, kF, kG);
    Handle otherBucket = cache.acquire(5, 7, kF, kG);
    EXPECT_NE(swapped->getEntry(), first->getEntry());
    EXPECT_NE(otherUser->getEntry(), first->getEntry());
    EXPECT_NE(otherBucket->getEntry(), first->getEntry());
    EXPECT_TRUE(swapped->getIncluded().empty());
    EXPECT_EQ(cache.getEntryCount(5), 3u);

    // An entry released empty goes at once; one that learnt something stays idle.
    swapped.reset();
    EXPECT_EQ(cache.getEntryCount(5), 2u);
    first.reset();
    second.reset();
    EXPECT_EQ(cache.getIdleEntries(), 1);
    EXPECT_EQ(cache.getIdleDsIds(), 2);
    EXPECT_EQ(cache.getEstimatedSize(), 432u + 2 * 92u);
}

TEST_F(TwSearchMembershipFilterCacheTest, ASavedCollectionStalesOnlyItsOwnBucket) {
    lvwrite::VolumeFixture fixture;
    fixture.open(false, false);
    TwSearchMembershipFilterCache& cache = fixture.volume->getSearchCache();
    {
        Handle idle = cache.acquire(5, 7, kF, {});
        learn(*idle, u"/tw/7/a", u"/tw/7/b");
    }
    Handle held = cache.acquire(5, 5, kF, {});
    learn(*held, u"/tw/5/a", u"/tw/5/f");
    {
        Handle idle = cache.acquire(6, 5, kF, {});
        learn(*idle, u"/tw/5/a", u"/tw/5/f");
    }
    TwRecord plain = lvwrite::newRecord(u"/tw/5/plain");
    ASSERT_EQ(fixture.volume->saveRecord(lvwrite::userToken(), plain, 0), 0);
    cache.waitForTasks();
    EXPECT_EQ(cache.getEntryCount(5), 2u);  // no collection, nothing changes

    TwRecord folder = lvwrite::newRecord(u"/tw/5/f", u"TwCollection");
    ASSERT_EQ(fixture.volume->saveRecord(lvwrite::userToken(), folder, 0), 0);
    cache.waitForTasks();
    EXPECT_EQ(cache.getEntryCount(5), 1u);  // the idle entry went, the held one is stale
    EXPECT_EQ(cache.getEntryCount(7), 1u);
    EXPECT_EQ(held->getIncluded().size(), 2u);  // the search keeps its own copy
    held.reset();
    cache.waitForTasks();
    EXPECT_EQ(cache.getEntryCount(5), 0u);
    EXPECT_FALSE(cache.hasBucket(5));
    EXPECT_TRUE(cache.hasBucket(7));
}

// A walk that ends at an owner the search's copy knows marks its whole path in that copy; the
// release hands those owners to the entry, unless the bucket changed while the search ran.
TEST_F(TwSearchMembershipFilterCacheTest, WhatACopyAnsweredJoinsTheEntryOnRelease) {
    TwSearchMembershipFilterCache cache;
    auto walkThroughKnownOwner = [](TwSearchMembershipFilterHandle& handle, const TwString& start) {
        EXPECT_EQ(handle.check(TwDsId(start)), TwSearchMembershipFilterHandle::UNDECIDED);
        EXPECT_EQ(handle.check(TwDsId(u"/tw/5/a")), TwSearchMembershipFilterHandle::INCLUDE);
        handle.pop();
        handle.pop();
    };
    {
        Handle first = cache.acquire(5, 5, kF, {});
        learn(*first, u"/tw/5/a", u"/tw/5/f");
        walkThroughKnownOwner(*first, u"/tw/5/b");
        EXPECT_EQ(first->getEntry()->included.size(), 2u);  // only the commit reached it so far
    }
    EXPECT_EQ(cache.getIdleDsIds(), 3);
    Handle second = cache.acquire(5, 5, kF, {});
    EXPECT_EQ(second->check(TwDsId(u"/tw/5/b")), TwSearchMembershipFilterHandle::INCLUDE);
    second->pop();

    // A collection of the bucket saved meanwhile: nothing the copy answered is kept.
    walkThroughKnownOwner(*second, u"/tw/5/c");
    TwCollection folder;
    folder.setPath(TwDsId(u"/tw/5/f"));
    ASSERT_TRUE(cache.invalidateIfCollection(*folder.getRecord(true)));
    second.reset();
    cache.waitForTasks();
    Handle third = cache.acquire(5, 5, kF, {});
    EXPECT_TRUE(third->getIncluded().empty());
}

TEST_F(TwSearchMembershipFilterCacheTest, EvictionStopsAtTheFirstEntryInUse) {
    TwSearchMembershipFilterCache cache;
    EXPECT_EQ(cache.getBudget(), 104857600u);
    cache.setBudget(4096000);
    EXPECT_EQ(cache.getBudget(), 4194304000u);

    cache.setBudget(0);
    {
        Handle oldest = cache.acquire(1, 5, kF, {});
        learn(*oldest, u"/tw/5/a", u"/tw/5/f");
    }
    cache.waitForTasks();
    EXPECT_EQ(cache.getEntryCount(5), 0u);  // budget 0: every idle entry goes

    {
        Handle oldest = cache.acquire(1, 5, kF, {});
        learn(*oldest, u"/tw/5/a", u"/tw/5/f");
        cache.setBudget(1024);  // room for the first entry only while the walk runs
    }
    cache.waitForTasks();
    cache.setBudget(0);
    Handle inUse = cache.acquire(2, 5, kF, {});
    {
        Handle newest = cache.acquire(3, 6, kF, {});
        learn(*newest, u"/tw/6/a", u"/tw/6/f");
    }
    cache.waitForTasks();
    // The oldest went; the walk stopped at the entry in use, so the newest idle one stays.
    EXPECT_EQ(cache.getEntryCount(5), 1u);
    EXPECT_EQ(cache.getEntryCount(6), 1u);
    EXPECT_EQ(cache.getIdleEntries(), 1);
}

}  // namespace
