// Ref vectors on a real result set over a session bound to a test volume: ranks, the reserve
// that renumbers a run, errors that change nothing, iterators, saving and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "TwRecursiveMutex.h"
#include "TwRefVector.h"
#include "TwResultSetTestSupport.h"
#include "TwTestSupport.h"

namespace {

const std::string kOwner = "/tw/5/owner";
const TwString kItems = u"items";

class RefVectorTest : public ::testing::Test, public twtest::ResultSetFixture {
protected:
    RefVectorTest() { owner = add(kOwner); }

    // The ranks of the vector in order.
    static std::vector<uint32_t> ranks(TwRefVector& v) {
        std::vector<uint32_t> out;
        for (TwRefVectorIterator it = v.begin(); it != v.end(); ++it)
            out.push_back(v.getKey((*it)->getPath()).rank);
        return out;
    }
    static std::vector<std::string> paths(TwRefVector& v) {
        std::vector<std::string> out;
        for (TwRefVectorIterator it = v.begin(); it != v.end(); ++it)
            out.push_back(toUtf8(it.getPath().getText()));
        return out;
    }
    // Every member's live membership matches its index key, and keys rise strictly.
    static void expectConsistent(TwRefVector& v, const std::string& ownerPath) {
        std::lock_guard<TwRecursiveMutex> g(v.getLock());
        int64_t previous = -1;
        for (TwRefVectorIterator it = v.begin(); it != v.end(); ++it) {
            TwDatastoreObject* member = *it;
            ASSERT_NE(member, nullptr);
            const TwRefVectorMembership* m = member->findMembership(TwDsId(fromUtf8(ownerPath)), kItems, false);
            ASSERT_NE(m, nullptr) << toUtf8(member->getPath().getText());
            EXPECT_EQ(m->getRank(), it.getKey().rank) << toUtf8(member->getPath().getText());
            EXPECT_GT(int64_t(it.getKey().rank), previous);
            previous = it.getKey().rank;
        }
    }

    TwDatastoreObject* owner = nullptr;
};

TEST_F(RefVectorTest, RanksOfInsertions) {
    TwRefVector v(owner, kItems);
    v.open();
    add("/tw/5/a");
    add("/tw/5/b");
    add("/tw/5/c");
    add("/tw/5/d");
    v.pushBack(TwPath(u"/tw/5/a"), true);
    v.pushBack(TwPath(u"/tw/5/b"), true);
    EXPECT_EQ(ranks(v), (std::vector<uint32_t>{1024, 2048}));
    v.insert(v.begin(), TwPath(u"/tw/5/c"), true);
    EXPECT_EQ(ranks(v), (std::vector<uint32_t>{512, 1024, 2048}));
    v.insert(v.at(1), TwPath(u"/tw/5/d"), true);
    EXPECT_EQ(ranks(v), (std::vector<uint32_t>{512, 768, 1024, 2048}));
    EXPECT_EQ(paths(v), (std::vector<std::string>{"/tw/5/c", "/tw/5/d", "/tw/5/a", "/tw/5/b"}));
    // The saved records carry the memberships.
    TwDatastoreObject::Memberships saved;
    ASSERT_EQ(TwDatastoreObject::membershipsOf(*volume.record("/tw/5/d"), saved), 0);
    EXPECT_EQ(saved.at(u"items$/tw/5/owner").getRank(), 768u);
}

TEST_F(RefVectorTest, RankBetweenNeighbours) {
    struct Case {
        uint32_t left, right, expected;
    };
    const Case cases[] = {{5, 7, 6}, {100, 102, 101}, {1000, 3048, 2024}, {1000, 3049, 2024}, {1000, 9000, 2024}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string ownerPath = "/tw/5/gap" + std::to_string(n++);
        add(ownerPath);
        addMember(ownerPath + "l", ownerPath, kItems, c.left);
        addMember(ownerPath + "r", ownerPath, kItems, c.right);
        add(ownerPath + "new");
        TwRefVector v(&resultSet, TwPath(fromUtf8(ownerPath)), kItems);
        v.open();
        v.insert(v.at(1), TwPath(fromUtf8(ownerPath + "new")), true);
        EXPECT_EQ(ranks(v), (std::vector<uint32_t>{c.left, c.expected, c.right})) << c.left << ".." << c.right;
    }
}

TEST_F(RefVectorTest, InsertWithoutAFreeRankRenumbersTheCheapestRun) {
    // Ranks 1 to 10 leave no room; 5000 closes the run on the right.
    for (uint32_t r = 1; r <= 10; ++r)
        addMember("/tw/5/m" + std::to_string(r), kOwner, kItems, r);
    addMember("/tw/5/top", kOwner, kItems, 5000);
    add("/tw/5/new");
    TwRefVector v(owner, kItems);
    v.open();
    volume.resetCounts();
    const std::vector<std::string> before = paths(v);

    twtest::MessageCapture log("datastore.ref_vector", TW_LEVEL_DEBUG2);
    v.insert(v.find(TwPath(u"/tw/5/m6")), TwPath(u"/tw/5/new"), true);

    std::vector<std::string> expectedOrder = before;
    expectedOrder.insert(expectedOrder.begin() + 5, "/tw/5/new");
    EXPECT_EQ(paths(v), expectedOrder) << "the run keeps its order";
    const std::vector<uint32_t> after = ranks(v);
    EXPECT_GT(after[5], after[4]);
    EXPECT_LT(after[5], after[6]);
    EXPECT_EQ(after, (std::vector<uint32_t>{1, 2, 3, 4, 5, 504, 1004, 2002, 3000, 3998, 4996, 5000}));
    const std::vector<std::string> messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "moreRanksNeeded is 1024"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "save range is (5,10)"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "new rank is 504"), messages.end());
    // The five renumbered members and the new one, each saved once; nobody else.
    EXPECT_EQ(volume.savesByPath(), (std::map<std::string, int>{{"/tw/5/m10", 1},
                                                                {"/tw/5/m6", 1},
                                                                {"/tw/5/m7", 1},
                                                                {"/tw/5/m8", 1},
                                                                {"/tw/5/m9", 1},
                                                                {"/tw/5/new", 1}}));
    expectConsistent(v, kOwner);

    // Enough free ranks: a reserve renumbers and saves nothing.
    volume.resetCounts();
    v.reserve(v.find(TwPath(u"/tw/5/m7")), 10, true);
    EXPECT_EQ(ranks(v), after);
    EXPECT_EQ(volume.totalSaves(), 0);
}

// The right-hand walk frees exactly the shortfall after one member (1027 - 1 - 2 = 1024): the
// run must still be found, going one member further.
TEST_F(RefVectorTest, ARunToTheRightIsFoundWhenItsFirstStepFreesExactlyTheShortfall) {
    addMember("/tw/5/a", kOwner, kItems, 1);
    addMember("/tw/5/b", kOwner, kItems, 1027);
    addMember("/tw/5/c", kOwner, kItems, 5000);
    add("/tw/5/new");
    TwRefVector v(owner, kItems);
    v.open();
    volume.resetCounts();
    v.insert(v.begin(), TwPath(u"/tw/5/new"), true);
    EXPECT_EQ(paths(v), (std::vector<std::string>{"/tw/5/new", "/tw/5/a", "/tw/5/b", "/tw/5/c"}));
    EXPECT_EQ(ranks(v), (std::vector<uint32_t>{1024, 2500, 4999, 5000}));
    EXPECT_EQ(volume.savesByPath(), (std::map<std::string, int>{{"/tw/5/a", 1}, {"/tw/5/b", 1}, {"/tw/5/new", 1}}));
    expectConsistent(v, kOwner);
}

TEST_F(RefVectorTest, AReserveThatNoRunCanServeThrowsAndChangesNothing) {
    addMember("/tw/5/a", kOwner, kItems, 1024);
    addMember("/tw/5/b", kOwner, kItems, 2048);
    TwRefVector v(owner, kItems);
    v.open();
    volume.resetCounts();
    twtest::LogCapture quiet("datastore.result_set");
    EXPECT_EQ(twtest::thrownMessage([&] { v.reserve(v.at(1), 0xFFFFFFFFu, true); }),
              "ref vector has no free ranks left at the position");
    EXPECT_EQ(ranks(v), (std::vector<uint32_t>{1024, 2048}));
    EXPECT_EQ(volume.totalSaves(), 0);
    expectConsistent(v, kOwner);
}

TEST_F(RefVectorTest, ErrorsChangeAndSaveNothing) {
    addMember("/tw/5/a", kOwner, kItems, 1024);
    addMember("/tw/5/b", kOwner, kItems, 2048);
    add("/tw/5/c");
    TwRefVector v(owner, kItems);
    volume.resetCounts();
    twtest::LogCapture throws("datastore.result_set");
    twtest::MessageCapture log("datastore.ref_vector", TW_LEVEL_ERROR);
    const TwPath c(u"/tw/5/c");

    // A closed vector refuses changes and keys, and still reads.
    const std::vector<std::pair<const char*, std::function<void()>>> closedOps = {
        {"insert", [&] { v.insert(v.begin(), c, true); }},
        {"erase", [&] { v.erase(v.begin(), true); }},
        {"clear", [&] { v.clear(true); }},
        {"move", [&] { v.move(v.begin(), v.at(1), true); }},
        {"set", [&] { v.set(v.begin(), c, true); }},
        {"getKey", [&] { v.getKey(TwPath(u"/tw/5/a")); }},
    };
    for (const auto& op : closedOps)
        EXPECT_EQ(twtest::thrownMessage(op.second), "ref vector is not opened") << op.first;
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(paths(v), (std::vector<std::string>{"/tw/5/a", "/tw/5/b"}));
    EXPECT_EQ(v.find(TwPath(u"/tw/5/b")).getIndex(), 1u);

    // Bindings that cannot resolve.
    TwRefVector unbound;
    TwRefVector nullOwner(nullptr, kItems);
    TwDatastoreObject loose;
    loose.setPath(TwDsId(u"/tw/5/loose"));
    TwRefVector noResultSet(&loose, kItems);
    EXPECT_EQ(twtest::thrownMessage([&] { unbound.size(); }), "ref vector is not bound to a result set");
    EXPECT_EQ(twtest::thrownMessage([&] { noResultSet.open(); }), "ref vector is not bound to a result set");
    EXPECT_EQ(twtest::thrownMessage([&] { nullOwner.size(); }), "ref vector owner object is invalid");
    TwDatastoreObject pathless;
    pathless.setResultSet(&resultSet);
    TwRefVector noOwnerPath(&pathless, kItems);
    EXPECT_EQ(twtest::thrownMessage([&] { noOwnerPath.open(); }), "ref vector owner path is invalid");
    EXPECT_TRUE(throws.contains("THROW: TwRefVectorException: ref vector is not opened"));
    EXPECT_FALSE(unbound.isOpen());

    v.open();
    const std::vector<std::string> order = paths(v);
    v.erase(v.end(), true);
    TwRefVector empty(&resultSet, TwPath(u"/tw/5/other"), kItems);
    empty.open();
    empty.popBack(true);
    EXPECT_TRUE(log.hasErrorLine("TwRefVector.cpp", "attempt to erase end"));
    EXPECT_EQ(log.messages().size(), 2u);
    v.insert(v.begin(), TwPath(u"/tw/5/unknown"), true);
    EXPECT_TRUE(log.hasErrorLine("TwRefVector.cpp", "insert called with object that is not in the result set"));
    // Moves onto itself or onto the next entry, and a set to the same path, do nothing.
    v.move(v.begin(), v.begin(), true);
    v.move(v.at(1), v.begin(), true);
    v.set(v.begin(), TwPath(u"/tw/5/a"), true);
    // A set to a path the result set does not hold leaves the old member in place.
    v.set(v.begin(), TwPath(u"/tw/5/unknown"), true);
    EXPECT_TRUE(log.hasErrorLine("TwRefVector.cpp", "set called with object that is not in the result set"));
    EXPECT_TRUE(v.contains(TwPath(u"/tw/5/a")));
    EXPECT_EQ(paths(v), order);
    EXPECT_EQ(volume.totalSaves(), 0);
    expectConsistent(v, kOwner);

    // A real move and set then do their work.
    v.move(v.end(), v.begin(), true);
    EXPECT_EQ(paths(v), (std::vector<std::string>{"/tw/5/b", "/tw/5/a"}));
    v.set(v.begin(), c, true);
    EXPECT_EQ(paths(v), (std::vector<std::string>{"/tw/5/c", "/tw/5/a"}));
    TwDatastoreObject* b = resultSet.findObject(TwPath(u"/tw/5/b"));
    EXPECT_FALSE(b->isMember(TwDsId(fromUtf8(kOwner)), kItems));
    expectConsistent(v, kOwner);
}

TEST_F(RefVectorTest, OpeningAnnouncesTheMembersOncePerChangeToOpen) {
    addMember("/tw/5/a", kOwner, kItems, 1024);
    addMember("/tw/5/b", kOwner, kItems, 2048);
    TwRefVector v(owner, kItems);
    TwRefVector other(&resultSet, TwPath(fromUtf8(kOwner)), kItems);
    listener.clear();
    v.open();
    const std::vector<std::string> announced = {
        "5 1 items /tw/5/a 1024 more", "5 1 items /tw/5/b 2048", "6 1 items /tw/5/a 1024 more",
        "6 1 items /tw/5/b 2048",      "7 1 items /tw/5/a 1024 more", "7 1 items /tw/5/b 2048"};
    EXPECT_EQ(listener.events(), announced);
    EXPECT_TRUE(other.isOpen()) << "handles of one owner and name share the open flag";
    other.open();
    EXPECT_EQ(listener.events().size(), 6u) << "already open: nothing more";
    v.close();
    EXPECT_FALSE(other.isOpen());
    listener.clear();
    other.open();
    EXPECT_EQ(listener.events(), announced);
}

TEST_F(RefVectorTest, Iterators) {
    addMember("/tw/5/a", kOwner, kItems, 1024);
    addMember("/tw/5/b", kOwner, kItems, 2048);
    addMember("/tw/5/c", kOwner, kItems, 3072);
    add("/tw/5/n");
    TwRefVector v(owner, kItems);
    TwRefVector w(&resultSet, TwPath(fromUtf8(kOwner)), kItems);
    v.open();

    EXPECT_NE(v.begin(), w.begin()) << "iterators of two handles are never equal";
    EXPECT_NE(v.end(), w.end());
    TwRefVectorIterator first = v.begin();
    --first;
    EXPECT_EQ(first, v.begin()) << "backward from the first entry stays";
    TwRefVectorIterator last = v.end();
    ++last;
    EXPECT_EQ(last, v.end()) << "forward from the end stays";
    EXPECT_FALSE(v.begin().hasMore(false));
    EXPECT_TRUE(v.begin().hasMore(true));
    EXPECT_EQ(v.at(3), v.end());
    EXPECT_EQ(v.at(99), v.end());
    EXPECT_EQ(*v.end(), nullptr);
    EXPECT_EQ(v.at(2).getIndex(), 2u);
    EXPECT_EQ(v.end().getIndex(), 3u);
    EXPECT_EQ(v.findKey(TwRefVectorKey(2048, TwPath(u"/tw/5/b"))), v.at(1));
    EXPECT_EQ(v.findKey(TwRefVectorKey(2049, TwPath(u"/tw/5/b"))), v.end());

    // An iterator whose member is erased, and one whose member is renumbered, stand at the end.
    TwRefVectorIterator erased = v.at(0);
    TwRefVectorIterator moved = v.at(2);
    v.erase(v.at(0), true);
    v.move(v.begin(), v.find(TwPath(u"/tw/5/c")), true);
    EXPECT_EQ(erased, v.end());
    EXPECT_EQ(moved, v.end());
    EXPECT_EQ(erased, moved);
    EXPECT_EQ(moved.getPath().getText(), u"/tw/5/c") << "the stored path stays";
    EXPECT_EQ(paths(v), (std::vector<std::string>{"/tw/5/c", "/tw/5/b"}));

    twtest::LogCapture quiet("datastore.result_set");
    TwRefVectorIterator invalid;
    EXPECT_EQ(twtest::thrownMessage([&] { ++invalid; }), "The iterator is invalid");
    EXPECT_EQ(twtest::thrownMessage([&] { *invalid; }), "The iterator is invalid");
    EXPECT_EQ(twtest::thrownMessage([&] { v.insert(invalid, TwPath(u"/tw/5/n"), true); }), "The iterator is invalid");
    EXPECT_EQ(twtest::thrownMessage([&] { (void)(invalid == v.end()); }), "The iterator is invalid");
}

TEST_F(RefVectorTest, SaveNowSavesOnTheCallerAfterTheLockAndOtherwiseQueues) {
    add("/tw/5/a");
    add("/tw/5/b");
    TwRefVector v(owner, kItems);
    v.open();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> onCaller{0}, withLock{0}, elsewhere{0};
    volume.onSave([&](TwRecord&) {
        if (std::this_thread::get_id() == caller)
            ++onCaller;
        else
            ++elsewhere;
        if (resultSet.getLock().heldByCaller())
            ++withLock;
    });
    v.pushBack(TwPath(u"/tw/5/a"), true);
    EXPECT_EQ(onCaller.load(), 1);
    EXPECT_EQ(withLock.load(), 0) << "saved after the lock was released";

    v.pushBack(TwPath(u"/tw/5/b"), false);
    resultSet.waitForPendingSaves();
    EXPECT_EQ(elsewhere.load(), 1) << "queued on the result set's worker";
    EXPECT_EQ(onCaller.load(), 1);
    EXPECT_EQ(withLock.load(), 0);
    EXPECT_GT(resultSet.getAwaitedRsch(TwPath(u"/tw/5/b")), 0) << "an older update of b is now suppressed";
    TwDatastoreObject::Memberships saved;
    ASSERT_EQ(TwDatastoreObject::membershipsOf(*volume.record("/tw/5/b"), saved), 0);
    EXPECT_EQ(saved.at(u"items$/tw/5/owner").getRank(), 2048u);
    volume.onSave(nullptr);
}

class RefVectorThreadSafety : public RefVectorTest {};

// Four threads insert, erase and move through two handles on one vector while queued saves
// run; each thread works on members of its own, so every change is one the vector can take.
TEST_F(RefVectorThreadSafety, ConcurrentChangesKeepRanksAndMembershipsInStep) {
    const int kThreads = 4;
    const int kPerThread = 8;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            add("/tw/5/t" + std::to_string(t) + "_" + std::to_string(i));
    TwRefVector byOwner(owner, kItems);
    TwRefVector byPath(&resultSet, TwPath(fromUtf8(kOwner)), kItems);
    byOwner.open();
    twtest::MessageCapture log("datastore.ref_vector", TW_LEVEL_DEBUG2);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TwRefVector& v = (t % 2) ? byPath : byOwner;
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (int step = 0; step < 150; ++step) {
                const TwPath path(fromUtf8("/tw/5/t" + std::to_string(t) + "_" + std::to_string(random() % kPerThread)));
                const bool member = v.contains(path);
                const uint32_t size = v.size();
                // Half the changes go to the front, where the ranks run out and runs are
                // renumbered.
                const uint32_t at = (size && random() % 2) ? static_cast<uint32_t>(random() % (size + 1)) : 0;
                if (!member)
                    v.insert(v.at(at), path, false);
                else if (random() % 3 == 0)
                    v.erase(v.find(path), false);
                else
                    v.move(v.at(at), v.find(path), false);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    resultSet.waitForPendingSaves();
    const std::vector<std::string> messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "moreRanksNeeded is 1024"), messages.end())
        << "some insertion had to renumber";
    expectConsistent(byOwner, kOwner);
    // Objects outside the vector hold no live membership in it.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            const TwPath path(fromUtf8("/tw/5/t" + std::to_string(t) + "_" + std::to_string(i)));
            EXPECT_EQ(resultSet.findObject(path)->isMember(TwDsId(fromUtf8(kOwner)), kItems), byPath.contains(path));
        }
}

}  // namespace
