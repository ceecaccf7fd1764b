// The upload priority queue's serving order: larger priorities first, arrival order within one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwUploadPriorityQueue.h"

namespace {

std::vector<std::string> order(const TwUploadPriorityQueue& q) {
    std::vector<std::string> out;
    q.forEach([&](const TwPath& p, uint32_t) { out.push_back(toUtf8(p.getText())); });
    return out;
}

TEST(UploadPriorityQueue, ServesLargerPrioritiesFirstAndEqualOnesInArrivalOrder) {
    TwUploadPriorityQueue q;
    q.insert(TwPath(u"/a"), 0, false);
    q.insert(TwPath(u"/b"), 0, false);
    q.insert(TwPath(u"/c"), 0, false);
    q.insert(TwPath(u"/d"), 5, false);
    q.insert(TwPath(u"/big"), 0x80000000u, false);  // unsigned: above 5
    q.insert(TwPath(u"/e"), 0, true);                // at the head of its list
    EXPECT_EQ((std::vector<std::string>{"/big", "/d", "/e", "/a", "/b", "/c"}), order(q));
    EXPECT_EQ(6u, q.size());

    TwPath p;
    uint32_t prio = 0;
    ASSERT_TRUE(q.front(p, prio));
    EXPECT_EQ(TwPath(u"/big"), p);
    ASSERT_TRUE(q.back(p, prio));
    EXPECT_EQ(TwPath(u"/c"), p);
    // Across priorities both ways.
    ASSERT_TRUE(q.next(TwPath(u"/d"), p, prio));
    EXPECT_EQ(TwPath(u"/e"), p);
    EXPECT_EQ(0u, prio);
    ASSERT_TRUE(q.previous(TwPath(u"/e"), p, prio));
    EXPECT_EQ(TwPath(u"/d"), p);
    EXPECT_EQ(5u, prio);
    EXPECT_FALSE(q.previous(TwPath(u"/big"), p, prio));
    EXPECT_FALSE(q.next(TwPath(u"/c"), p, prio));
    EXPECT_FALSE(q.next(TwPath(u"/absent"), p, prio));
}

TEST(UploadPriorityQueue, InsertMovesAHeldPathAndEmptiedListsAreSkipped) {
    TwUploadPriorityQueue q;
    q.insert(TwPath(u"/a"), 0, false);
    q.insert(TwPath(u"/b"), 7, false);
    q.insert(TwPath(u"/a"), 9, false);  // moved, not held twice
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), order(q));
    EXPECT_EQ(2u, q.size());

    q.remove(TwPath(u"/a"));
    q.remove(TwPath(u"/absent"));
    TwPath p;
    uint32_t prio = 0;
    ASSERT_TRUE(q.front(p, prio));  // the empty list of 9 is passed over
    EXPECT_EQ(TwPath(u"/b"), p);
    EXPECT_FALSE(q.previous(TwPath(u"/b"), p, prio));
    q.remove(TwPath(u"/b"));
    EXPECT_TRUE(q.isEmpty());
    EXPECT_FALSE(q.front(p, prio));
    EXPECT_FALSE(q.back(p, prio));
    EXPECT_FALSE(q.contains(TwPath(u"/b")));
}

}  // namespace
