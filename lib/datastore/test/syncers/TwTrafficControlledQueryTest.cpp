// Traffic-controlled queries over a SQLite local volume reached through a real session: batches
// and their sizes, the backlog watermarks, the open modes and their restarts, change ids, the
// refusals and the life of queries and listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwDatastoreSession.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwRecord.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTestSupport.h"
#include "TwTrafficControlledQuery.h"
#include "TwTrafficControlledQueryInternals.h"

namespace {

using twtcq_internal::QueryCallbackMediator;

TwThreadTaskManager* callbackManager() {
    static TwThreadTaskManager manager(u"TcqTestCallbacks");
    static const bool started = (manager.setNumThreads(2), manager.start(), true);
    (void)started;
    return &manager;
}

// Keeps what it hears; its callbacks can be slowed down and its own backlog set.
class Keeper : public TwTrafficControlledQueryListener {
public:
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleUpdate;
    explicit Keeper(TwDatastoreSession* session) : TwTrafficControlledQueryListener(session) {}
    // The callbacks reach the members below: they end first.
    ~Keeper() override { shutdown(); }

    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        if (delayMs.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        if (onUpdate)
            onUpdate();
        std::lock_guard<std::mutex> g(m_lock);
        m_paths.push_back(record ? toUtf8(TwDatastoreObject::pathOf(*record).getText()) : "(null)");
    }
    void handleRemove(std::unique_ptr<TwRecord>, bool) override { ++removes; }
    void handleUpdatesComplete() override { ++completes; }
    void handleReopening() override { ++reopenings; }
    void handleError() override { ++errors; }
    uint32_t pendingCallbacks() override { return pending.load(); }

    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_paths;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_paths.size();
    }
    bool waitForCount(size_t n) {
        return test::waitFor([&] { return count() >= n; });
    }
    void waitIdle() {
        if (TwTaskGroup* group = getTaskGroup())
            group->waitForAllTasks();
    }

    std::atomic<int> delayMs{0};
    std::atomic<uint32_t> pending{0};
    std::atomic<int> completes{0};
    std::atomic<int> reopenings{0};
    std::atomic<int> errors{0};
    std::atomic<int> removes{0};
    std::function<void()> onUpdate;

private:
    std::mutex m_lock;
    std::vector<std::string> m_paths;
};

std::string pathOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "/tw/5/o%05d", i);
    return text;
}

class TrafficControlledQuery : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.open();
        session.open(lvtest::superUser());
    }

    // Objects /tw/5/o00000... stored with the change ids first, first + 1, ... (all first when
    // shared).
    void putObjects(int count, int64_t firstChid = 1, bool sharedChid = false, int from = 0) {
        std::vector<TwRecord> records;
        for (int i = from; i < from + count; ++i)
            records.push_back(lvtest::record(fromUtf8(pathOf(i)), 15, sharedChid ? firstChid : firstChid + i - from));
        fixture.put(records);
    }
    std::unique_ptr<TwTrafficControlledQuery> makeQuery(bool useClientChid = false, bool applyStartChid = true) {
        auto q = std::make_unique<TwTrafficControlledQuery>(&session, useClientChid);
        q->setName(u"tcq");
        q->setPath(TwPath(u"/tw/5"));
        q->addTest(TwObjectType(u"TwDatastoreObject"), applyStartChid, nullptr, nullptr);
        return q;
    }
    // The results each batch accepted, from the mediator's updates-complete lines.
    static std::vector<int> batchCallbacks(const twtest::MessageCapture& log) {
        std::vector<int> out;
        for (const std::string& m : log.messages()) {
            if (m.find("::updatesComplete. batchSize=") == std::string::npos)
                continue;
            const size_t at = m.find("callbacks=");
            out.push_back(std::stoi(m.substr(at + 10)));
        }
        return out;
    }
    // Saves an object through the session, as a client's change.
    void saveThroughSession(const std::string& path) {
        TwDatastoreObject o;
        o.setPath(TwDsId(fromUtf8(path)));
        ASSERT_EQ(0, session.saveObject(o, 0));
    }

    lvtest::VolumeFixture fixture;
    TwDatastoreSession session{fixture.volume.get(), callbackManager()};
};

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(TrafficControlledQuery, ExecuteRunsInBatchesBoundedByTheBatchSize) {
    struct Case {
        int objects;
        int32_t batch;
        std::vector<int> batches;
    } cases[] = {
        {5000, 2048, {2048, 2048, 904}},
        {2048, 2048, {2048, 0}},
        {99, 100, {99}},
        {100, 100, {100, 0}},
    };
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.objects) + " objects, batch " + std::to_string(c.batch));
        // Every case runs over its own objects: those of earlier cases lie below the start.
        const int64_t start = 100000 * (stored + 1);
        putObjects(c.objects, start + 1, false, stored);
        stored += c.objects;
        Keeper keeper(&session);
        auto q = makeQuery();
        twtest::MessageCapture log("datastore.traffic_controlled_query", TW_LEVEL_INFO);
        q->execute(&keeper, start, c.batch, 7, 0);
        EXPECT_FALSE(q->isRunning());
        EXPECT_EQ(q->getBatchCount(), c.batches.size());
        EXPECT_EQ(batchCallbacks(log), c.batches);
        keeper.waitIdle();
        const std::vector<std::string> paths = keeper.paths();
        EXPECT_EQ(paths.size(), static_cast<size_t>(c.objects));
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size()) << "each once";
        EXPECT_EQ(keeper.completes.load(), 1);
    }
}

TEST_F(TrafficControlledQuery, RecordsSharingTheBoundaryChangeIdAreAllDeliveredOnce) {
    putObjects(3000, 42, true);
    putObjects(10, 43, false, 3000);
    Keeper keeper(&session);
    auto q = makeQuery();
    q->execute(&keeper, 0, 2048, 7, 0);
    keeper.waitIdle();
    const std::vector<std::string> paths = keeper.paths();
    EXPECT_EQ(paths.size(), 3010u);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 3010u);
    EXPECT_EQ(keeper.completes.load(), 1);
}

TEST_F(TrafficControlledQuery, ATestWithoutTheStartBoundReadsBelowItInTheFirstBatchOnly) {
    putObjects(10, 1);
    for (bool apply : {true, false}) {
        Keeper keeper(&session);
        auto q = makeQuery(false, apply);
        q->execute(&keeper, 8, 4, 7, 0);
        keeper.waitIdle();
        const std::vector<std::string> paths = keeper.paths();
        if (apply) {
            EXPECT_EQ(paths, (std::vector<std::string>{pathOf(8), pathOf(9)}));
        } else {
            // The lowest four, then on from the start change id.
            EXPECT_EQ(paths, (std::vector<std::string>{pathOf(0), pathOf(1), pathOf(2), pathOf(3), pathOf(8),
                                                       pathOf(9)}));
            EXPECT_EQ(q->getBatchCount(), 2u);
        }
    }
}

TEST_F(TrafficControlledQuery, WatermarkZeroStartsABatchOnlyOnceTheListenerHasCaughtUp) {
    putObjects(60, 1);
    Keeper keeper(&session);
    keeper.delayMs = 2;
    const int before = fixture.db->queries();
    std::vector<int> seen;
    keeper.onUpdate = [&] { seen.push_back(fixture.db->queries() - before); };
    auto q = makeQuery();
    q->execute(&keeper, 0, 20, 7, 0);
    keeper.waitIdle();
    ASSERT_EQ(seen.size(), 60u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], static_cast<int>(i / 20) + 1) << "callback " << i << " ran beside a later batch";
}

// ---------------------------------------------------------------------------------------------
// Refusals and settings

TEST_F(TrafficControlledQuery, RefusedStarts) {
    putObjects(3, 1);
    Keeper keeper(&session);
    auto q = makeQuery();
    twtest::MessageCapture log("datastore.traffic_controlled_query", TW_LEVEL_ERROR);
    q->open(&keeper, 0, 2048, 1024, 100, 0x101, false);
    EXPECT_TRUE(log.hasErrorLine("TwTrafficControlledQuery.cpp",
                                 "tcq TwTrafficControlledQuery::open Cannot used for fail test spec."));
    EXPECT_FALSE(q->isRunning());
    q->open(nullptr, 0, 2048, 1024, 100, 3, false);
    EXPECT_TRUE(log.hasErrorLine("TwTrafficControlledQuery.cpp", "tcq TwTrafficControlledQuery::open Cannot start query."));
    q->execute(nullptr, 0, 100, 7, 0);
    EXPECT_TRUE(log.hasErrorLine("TwTrafficControlledQuery.cpp",
                                 "tcq TwTrafficControlledQuery::execute Cannot start query."));
    EXPECT_EQ(keeper.count(), 0u);
    EXPECT_EQ(fixture.db->queries(), 0);

    q->open(&keeper, 0, 2048, 1024, 100, 3, false);
    ASSERT_TRUE(keeper.waitForCount(3));
    log.clear();
    q->open(&keeper, 0, 2048, 1024, 100, 3, false);
    EXPECT_TRUE(log.hasErrorLine("TwTrafficControlledQuery.cpp", "tcq TwTrafficControlledQuery::open Cannot start query."));
    q->addTest(TwObjectType(u"TwCollection"), true, nullptr, nullptr);
    EXPECT_TRUE(log.hasErrorLine("TwTrafficControlledQuery.cpp",
                                 "tcq TwTrafficControlledQuery::addTest. Already running. Cannot add test."));
    q->close();
    EXPECT_FALSE(q->isRunning());
}

TEST_F(TrafficControlledQuery, ATestAddedAfterCloseCountsForTheNextRun) {
    fixture.put({lvtest::record(u"/tw/5/low", 15, 3), lvtest::record(u"/tw/5/high", 15, 7)});
    Keeper keeper(&session);
    TwTrafficControlledQuery q(&session, false);
    q.setName(u"tcq");
    q.setPath(TwPath(u"/tw/5"));
    q.addTest(TwObjectType(u"TwDatastoreObject"), true, std::make_unique<TwGreaterThanOp>("ch", TwValue(int64_t(5)), false),
              nullptr);
    q.open(&keeper, 0, 2048, 1024, 100, 3, false);
    ASSERT_TRUE(test::waitFor([&] { return keeper.completes.load() == 1; }));
    EXPECT_EQ(keeper.paths(), (std::vector<std::string>{"/tw/5/high"}));
    q.addTest(TwObjectType(u"TwDatastoreObject"), true, nullptr, nullptr);  // refused: running
    q.close();
    q.addTest(TwObjectType(u"TwDatastoreObject"), true, nullptr, nullptr);
    q.execute(&keeper, 0, 100, 7, 0);
    keeper.waitIdle();
    const std::vector<std::string> paths = keeper.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/tw/5/low"), 1) << "only the test added after close finds it";
}

TEST(TrafficControlledQueryMediator, TheInternalThreadHasAShortName) {
    TwDatastoreSession session(static_cast<TwVolume*>(nullptr), callbackManager());
    Keeper keeper(&session);
    EXPECT_EQ(toUtf8(keeper.getInternalTaskManager().getName()), "_TwTrafficControlledQuery_internalQueryListenerThread");
    std::string comm;
    TwTaskGroup group(true, true, &keeper.getInternalTaskManager());
    group.start();
    group.execute([&] { std::getline(std::ifstream("/proc/thread-self/comm"), comm); }, TwTaskGroup::EXEC_WAIT);
    EXPECT_EQ(comm, "TwTcqListener");
}

TEST(TrafficControlledQueryMediator, WatermarksStoreLowZeroWhenTheyLeaveNoRoom) {
    TwDatastoreSession session(static_cast<TwVolume*>(nullptr), callbackManager());
    Keeper keeper(&session);
    struct Case {
        uint32_t high, low, storedLow;
    } cases[] = {{1024, 2048, 0}, {1000, 1000, 0}, {0, 10, 0}, {2048, 1024, 1024}};
    for (const Case& c : cases) {
        keeper.getMediator().prepareForPureOpenQuery(nullptr, c.high, c.low, false);
        uint32_t high = 0, low = 99;
        keeper.getMediator().getWatermarks(high, low);
        EXPECT_EQ(high, c.high);
        EXPECT_EQ(low, c.storedLow) << c.high << "/" << c.low;
    }
}

// ---------------------------------------------------------------------------------------------
// Open modes

TEST_F(TrafficControlledQuery, OpenWithInitialExecutionThenStaysOpen) {
    putObjects(10, 1);
    Keeper keeper(&session);
    auto q = makeQuery();
    q->open(&keeper, 5, 2048, 1024, 2, 3, false);
    ASSERT_TRUE(keeper.waitForCount(5));
    ASSERT_TRUE(test::waitFor([&] { return keeper.completes.load() == 1; }));
    EXPECT_EQ(keeper.paths(), (std::vector<std::string>{pathOf(5), pathOf(6), pathOf(7), pathOf(8), pathOf(9)}));
    EXPECT_TRUE(q->isRunning());
    saveThroughSession("/tw/5/later");
    ASSERT_TRUE(keeper.waitForCount(6));
    EXPECT_EQ(keeper.paths().back(), "/tw/5/later");
    q->close();
    EXPECT_EQ(keeper.completes.load(), 1);
}

TEST_F(TrafficControlledQuery, WithoutAHighWatermarkTheInitialBatchesKeepTheirSize) {
    putObjects(10, 1);
    Keeper keeper(&session);
    auto q = makeQuery();
    twtest::MessageCapture log("datastore.traffic_controlled_query", TW_LEVEL_INFO);
    q->open(&keeper, 0, 0, 0, 4, 3, false);
    ASSERT_TRUE(test::waitFor([&] { return keeper.completes.load() == 1; }));
    EXPECT_EQ(batchCallbacks(log), (std::vector<int>{4, 4, 2}));
    EXPECT_EQ(keeper.count(), 10u);
    q->close();
}

TEST_F(TrafficControlledQuery, PureOpenDeliversChangesOnly) {
    putObjects(5, 1);
    Keeper keeper(&session);
    auto q = makeQuery();
    // Mask 2: the removals of objects, from now on; the start change id and batch size are
    // not used.
    q->open(&keeper, 3, 2048, 1024, 1, 2, false);
    ASSERT_EQ(0, session.removeRecord(TwDsId(fromUtf8(pathOf(1))), 0, 0));
    ASSERT_TRUE(test::waitFor([&] { return keeper.count() + keeper.removes.load() == 1; }));
    q->close();
    keeper.waitIdle();
    EXPECT_EQ(keeper.count() + keeper.removes.load(), 1u);
    EXPECT_EQ(keeper.completes.load(), 0);

    // Live objects with mask 130 (still no initial execution).
    q->open(&keeper, 0, 2048, 1024, 1, 130, false);
    saveThroughSession("/tw/5/later");
    ASSERT_TRUE(test::waitFor([&] {
        const std::vector<std::string> p = keeper.paths();
        return !p.empty() && p.back() == "/tw/5/later";
    }));
    q->close();
    EXPECT_EQ(keeper.completes.load(), 0);
}

TEST_F(TrafficControlledQuery, ABackloggedPureOpenIsReopenedFromTheLastChangeIdDelivered) {
    Keeper keeper(&session);
    auto q = makeQuery();
    twtest::MessageCapture log("datastore.traffic_controlled_query", TW_LEVEL_INFO);
    q->open(&keeper, 0, 2048, 1024, 100, 130, false);
    saveThroughSession("/tw/5/first");
    ASSERT_TRUE(keeper.waitForCount(1));
    keeper.waitIdle();
    keeper.pending = 2048;  // the listener's own queue is full
    saveThroughSession("/tw/5/second");
    ASSERT_TRUE(test::waitFor([&] {
        for (const std::string& m : log.messages())
            if (m.find("restartQuery. requesting restart query.") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_EQ(keeper.count(), 1u) << "the result that found the backlog full is withheld";
    keeper.getMediator().handleReopening();  // while reporting is off
    keeper.pending = 0;
    ASSERT_TRUE(keeper.waitForCount(2));
    EXPECT_EQ(keeper.paths(), (std::vector<std::string>{"/tw/5/first", "/tw/5/second"}));
    saveThroughSession("/tw/5/third");
    ASSERT_TRUE(keeper.waitForCount(3));
    keeper.getMediator().handleReopening();  // open
    q->close();
    keeper.waitIdle();
    EXPECT_EQ(keeper.completes.load(), 0);
    EXPECT_EQ(keeper.reopenings.load(), 2);
}

// ---------------------------------------------------------------------------------------------
// Change ids

TEST_F(TrafficControlledQuery, ClientChangeIdsOrderTheBatches) {
    std::vector<TwRecord> records;
    const int64_t clch[] = {30, 10, 0, 20};
    for (int i = 0; i < 4; ++i) {
        TwRecord r = lvtest::record(fromUtf8(pathOf(i)), 15, 100 - i);
        if (clch[i])
            TwDatastoreObject::setClchOf(r, clch[i]);
        records.push_back(r);
    }
    fixture.put(records);
    Keeper keeper(&session);
    auto q = makeQuery(true);
    twtest::MessageCapture log("datastore.traffic_controlled_query", TW_LEVEL_ERROR);
    q->execute(&keeper, -1, 2, 7, 0);
    keeper.waitIdle();
    // The bound needs the field: the record without one is not selected.
    EXPECT_EQ(keeper.paths(), (std::vector<std::string>{pathOf(1), pathOf(3), pathOf(0)}));
    EXPECT_TRUE(log.messages().empty());

    // The batch queries carry the client change-id hints; an open without initial execution
    // keeps the template's.
    twtcq_internal::QueryInfo info(&session, true);
    info.getTemplate().setHints(u"idx_b_rm_orph");
    info.addTest(TwObjectType(u"TwDatastoreObject"), true, nullptr, nullptr);
    std::unique_ptr<TwQuery> batch;
    info.recreateQuery(batch);
    info.setTestOpWithChidOpToQuery(*batch, 7, true, false);
    EXPECT_EQ(batch->getHints(), u"qhints_client_chid");
    EXPECT_EQ(batch->getTestSpecs()[0].getOrderByField(), "clch");
    EXPECT_TRUE(batch->getTestSpecs()[0].getOrderAscending());
    info.recreateQuery(batch);
    info.setTestOpAsIsToQuery(*batch);
    EXPECT_EQ(batch->getHints(), u"idx_b_rm_orph");
}

TEST(TrafficControlledQueryMediator, TheLastChangeIdOnlyGrowsAndOddRecordsStillArrive) {
    TwDatastoreSession session(static_cast<TwVolume*>(nullptr), callbackManager());
    Keeper keeper(&session);
    keeper.resume();
    QueryCallbackMediator& mediator = keeper.getMediator();
    mediator.prepareForExecQuery(nullptr, 0, 100, 0, false);
    mediator.handleReopening();
    mediator.handleUpdate(std::make_unique<TwRecord>(lvtest::record(u"/tw/5/a", 15, 50)), nullptr, true);
    mediator.handleUpdate(std::make_unique<TwRecord>(lvtest::record(u"/tw/5/b", 15, 40)), nullptr, true);
    EXPECT_EQ(mediator.getLastChid(), 50);

    twtest::MessageCapture log("datastore.traffic_controlled_query", TW_LEVEL_ERROR);
    mediator.handleUpdate(std::unique_ptr<TwRecord>(), nullptr, true);
    TwRecord noChid;
    noChid.setObjectType(TwObjectType(u"TwDatastoreObject"));
    noChid.set("p", TwPath(u"/tw/5/c"), TwRecordField::KEEP_FLAGS);
    mediator.handleUpdate(std::make_unique<TwRecord>(noChid), nullptr, false);
    EXPECT_TRUE(log.hasErrorLine("TwTrafficControlledQuery.cpp", " TwRecord is NULL"));
    EXPECT_TRUE(log.hasErrorLine("TwTrafficControlledQuery.cpp", " TwRecord does not contain change id"));
    EXPECT_EQ(mediator.getLastChid(), 50);
    EXPECT_EQ(mediator.getCallbacks(), 4u);
    keeper.waitIdle();
    EXPECT_EQ(keeper.paths(), (std::vector<std::string>{"/tw/5/a", "/tw/5/b", "(null)", "/tw/5/c"}));
    EXPECT_EQ(keeper.reopenings.load(), 1) << "also while executing";

    // With the client change id a record without "clch" counts 0, silently.
    log.clear();
    mediator.prepareForExecQuery(nullptr, 0, 100, 0, true);
    TwRecord withClch = lvtest::record(u"/tw/5/d", 15, 90);
    TwDatastoreObject::setClchOf(withClch, 12);
    mediator.handleUpdate(std::make_unique<TwRecord>(withClch), nullptr, true);
    mediator.handleUpdate(std::make_unique<TwRecord>(lvtest::record(u"/tw/5/e", 15, 95)), nullptr, false);
    EXPECT_EQ(mediator.getLastChid(), 12);
    EXPECT_EQ(mediator.getChid(&noChid), 0);
    EXPECT_TRUE(log.messages().empty());
}

// ---------------------------------------------------------------------------------------------
// Life

TEST_F(TrafficControlledQuery, DestroyingAQueryEndsARestartThatWaitsForTheBacklog) {
    Keeper keeper(&session);
    {
        auto q = makeQuery();
        twtest::MessageCapture log("datastore.traffic_controlled_query", TW_LEVEL_INFO);
        q->open(&keeper, 0, 4, 2, 100, 130, false);
        keeper.pending = 100;  // never drains
        saveThroughSession("/tw/5/x");
        ASSERT_TRUE(test::waitFor([&] {
            for (const std::string& m : log.messages())
                if (m.find("QueryControlTask. mediator canceled. closing TwQuery.") != std::string::npos)
                    return true;
            return false;
        }));
        const int queries = fixture.db->queries();
        const auto start = std::chrono::steady_clock::now();
        q.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(fixture.db->queries(), queries) << "nothing was reopened";
        bool aborted = false;
        for (const std::string& m : log.messages())
            aborted = aborted || (m.find("waitForLowWatermark end.") != std::string::npos &&
                                  m.find(" aborted:1") != std::string::npos);
        EXPECT_TRUE(aborted);
    }
    EXPECT_EQ(keeper.count(), 0u);
}

TEST_F(TrafficControlledQuery, ABatchEndAfterCloseStartsNothing) {
    putObjects(10, 1);
    Keeper keeper(&session);
    auto q = makeQuery();
    q->open(&keeper, 0, 2048, 1024, 100, 3, false);
    ASSERT_TRUE(test::waitFor([&] { return keeper.completes.load() == 1; }));
    q->close();
    const uint32_t batches = q->getBatchCount();
    const int queries = fixture.db->queries();
    keeper.getMediator().prepareForAnotherBatch();
    keeper.getMediator().handleUpdatesComplete();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(q->getBatchCount(), batches);
    EXPECT_EQ(fixture.db->queries(), queries);
}

TEST_F(TrafficControlledQuery, AListenerDestroyedAfterItsQueryLeavesNoTaskBehind) {
    putObjects(300, 1);
    auto keeper = std::make_unique<Keeper>(&session);
    keeper->delayMs = 1;
    auto q = makeQuery();
    q->open(keeper.get(), 0, 2048, 1024, 100, 3, false);
    ASSERT_TRUE(keeper->waitForCount(10));
    q.reset();
    keeper.reset();
    // A callback task left behind would now reach the freed listener.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
