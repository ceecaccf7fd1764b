// The orphan manager of a server volume over memory: stored update records found at start and
// run last first, finished records deleted outright, a failing query reported, a failing volume
// retried with a growing pause until stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "TwTestSupport.h"
#include "TwFatalEvent.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwOrphanManager.h"
#include "TwOrphanUpdateRecord.h"

using namespace lvwrite;

namespace {

// Saves and queries that answer a set status while one is set.
class FailingDb : public FailingSaves {
public:
    using FailingSaves::FailingSaves;
    int executeQuery(TwQuery& query, TwDatabaseListener& listener) override {
        return m_queryStatus != 0 ? m_queryStatus.load() : FailingSaves::executeQuery(query, listener);
    }
    std::atomic<int> m_queryStatus{0};
};

std::mutex s_eventLock;
std::vector<std::string> s_events;
void keepEvent(const TwString& name, const TwString& text) {
    std::lock_guard<std::mutex> g(s_eventLock);
    s_events.push_back(toUtf8(name) + "/" + toUtf8(text));
}

std::vector<std::string> matching(const twtest::MessageCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& m : log.messages())
        if (m.find(prefix) != std::string::npos)
            out.push_back(m.substr(m.find(prefix) + prefix.size()));
    return out;
}

class OrphanManagerTest : public ::testing::Test, public VolumeFixture {
protected:
    void SetUp() override {
        logInAsUser5();
        auto db = std::make_unique<FailingDb>(std::make_unique<TwMemDatabase>());
        this->db = db.get();
        volume = std::make_unique<TwLocalVolume>();
        volume->setDatabase(std::move(db));
        volume->setVolumeId(kVolumeId);
        volume->setServer(true);
        ASSERT_TRUE(volume->open());
    }
    // Stores an update record of the collection at the record's own path.
    void storeUpdate(const char16_t* path, const char16_t* collection) {
        TwOrphanUpdateRecord item{TwDsId(collection)};
        item.setPath(TwDsId(path));
        ASSERT_EQ(0, volume->saveRecord(superToken(), *item.getRecord(true), 0));
    }
    std::unique_ptr<TwOrphanUpdateRecord> update(const char16_t* path, const char16_t* collection) {
        auto item = std::make_unique<TwOrphanUpdateRecord>(TwDsId(collection));
        item->setPath(TwDsId(path));
        return item;
    }
    bool gone(const char16_t* path) {
        return test::waitFor([&] { return stored(TwPath(path, u'/')) == nullptr; });
    }
    FailingDb* db = nullptr;
};

TEST_F(OrphanManagerTest, StoredRecordsRunLastFirstAndAreDeletedOutright) {
    TwRecord coll = newRecord(u"/tw/5/coll", u"TwCollection.TwDatastoreObject");
    ASSERT_EQ(0, volume->saveRecord(superToken(), coll, 0));
    // An existing collection without members (0) and two that are gone (1).
    storeUpdate(u"/tw/5/u1", u"/tw/5/coll");
    storeUpdate(u"/tw/5/u2", u"/tw/5/none2");
    storeUpdate(u"/tw/5/u3", u"/tw/5/none3");
    // The order in which the volume returns them.
    TwQuery query;
    query.setPath(TwPath(u"/"));
    query.addTest(TwObjectType(u"TwOrphanUpdateRecord"), nullptr);
    struct Order : TwDatabaseListener {
        std::vector<std::string> collections;
        void handleRecord(TwQuery&, std::unique_ptr<TwRecord> r) override {
            TwOrphanUpdateRecord item;
            item.load(*r);
            collections.push_back(toUtf8(item.getCollection().getText()));
        }
    } order;
    ASSERT_EQ(0, volume->getDatabase()->executeQuery(query, order));
    ASSERT_EQ(3u, order.collections.size());

    twtest::MessageCapture log("datastore.orphan_mgr", TW_LEVEL_DEBUG1);
    TwOrphanManager manager(*volume);
    manager.start();
    EXPECT_EQ(std::vector<std::string>{"3 orphan update records"}, matching(log, "found "));
    std::vector<std::string> expected(order.collections.rbegin(), order.collections.rend());
    EXPECT_EQ(expected, matching(log, "scheduling orphan update for dsid "));
    // Not left behind as deleted records: the rows are gone.
    for (const char16_t* path : {u"/tw/5/u1", u"/tw/5/u2", u"/tw/5/u3"})
        EXPECT_TRUE(gone(path)) << toUtf8(path);
    manager.stop();
    manager.stop();
    EXPECT_FALSE(manager.isStarted());
}

TEST_F(OrphanManagerTest, AFailingQueryIsReportedAndTheManagerStillRuns) {
    storeUpdate(u"/tw/5/u1", u"/tw/5/none");
    TwFatalEventReporter previous = setFatalEventReporter(&keepEvent);
    s_events.clear();
    twtest::MessageCapture log("datastore.orphan_mgr");
    db->m_queryStatus = 3;
    TwOrphanManager manager(*volume);
    // Scheduled before start: it waits for the group's start.
    manager.scheduleOrphanUpdate(update(u"/tw/5/u1", u"/tw/5/none"));
    manager.stop();  // before start: nothing
    manager.start();
    db->m_queryStatus = 0;
    setFatalEventReporter(previous);
    EXPECT_TRUE(log.hasErrorLine("TwOrphanManager.cpp", "error retrieving orphan update records"));
    EXPECT_EQ(std::vector<std::string>{"volume/orphan update retrieval failed"}, s_events);
    EXPECT_TRUE(manager.isStarted());
    EXPECT_TRUE(gone(u"/tw/5/u1"));
}

TEST_F(OrphanManagerTest, AFailingVolumeIsRetriedWithAGrowingPauseUntilStop) {
    TwRecord coll = newRecord(u"/tw/5/coll", u"TwCollection.TwDatastoreObject");
    ASSERT_EQ(0, volume->saveRecord(superToken(), coll, 0));
    storeUpdate(u"/tw/5/u1", u"/tw/5/coll");
    TwOrphanManager manager(*volume);
    {
        twtest::MessageCapture quiet("datastore.orphan_mgr");
        // The members' query fails from now on: every attempt is a volume failure.
        db->m_queryStatus = 3;
        manager.start();
    }
    twtest::MessageCapture log("datastore.orphan_mgr");
    manager.scheduleOrphanUpdate(update(u"/tw/5/u1", u"/tw/5/coll"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The attempt at once and the one a second later; at once as often as it fails would be
    // thousands.
    const size_t retries = matching(log, "re-scheduling orphan update for collection at /tw/5/coll").size();
    EXPECT_GE(retries, 1u);
    EXPECT_LE(retries, 3u);
    manager.stop();
    const size_t afterStop = matching(log, "re-scheduling").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(afterStop, matching(log, "re-scheduling").size()) << "stop ends the retries";
    db->m_queryStatus = 0;
    EXPECT_NE(nullptr, stored(TwPath(u"/tw/5/u1", u'/'))) << "kept for the next start";
}

TEST(OrphanMarkerTask, RetryPausesDoubleFromOneSecondToAMinute) {
    const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 1}, {1, 2}, {2, 4}, {16, 32}, {32, 60}, {60, 60}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, TwOrphanMarkerTask::nextRetryDelay(c.first)) << c.first;
}

class OrphanUpdateStorage : public ::testing::Test, public VolumeFixture {};

TEST_F(OrphanUpdateStorage, ARecordLoadsBackUnchangedFromTheVolume) {
    open(true);
    TwOrphanUpdateRecord item(TwDsId(u"/tw/5/coll"));
    item.setPath(TwDsId(u"/tw/5/orphan_1"));
    uint32_t flags = 0;
    ASSERT_EQ(item.getRecord(true)->get("f", flags), 0);
    EXPECT_EQ(flags, 12u);
    ASSERT_EQ(volume->saveRecord(superToken(), *item.getRecord(true), 0), 0);

    std::unique_ptr<TwRecord> stored = this->stored(TwPath(u"/tw/5/orphan_1"));
    ASSERT_NE(stored, nullptr);
    std::unique_ptr<TwDatastoreObject> loaded = TwDatastoreObject::createFromOwnedRecord(std::move(stored));
    auto* typed = dynamic_cast<TwOrphanUpdateRecord*>(loaded.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->getCollection().getText(), u"/tw/5/coll");
    EXPECT_EQ(typed->getFlags(), 12u);
}

TEST_F(OrphanUpdateStorage, AClientVolumeHasNoManagerAndAnUnstartedOneFreesItsTasks) {
    open(false);
    EXPECT_EQ(volume->getOrphanManager(), nullptr);
    // A task scheduled into a manager that never starts is freed with it (AddressSanitizer).
    TwOrphanManager manager(*volume);
    manager.scheduleOrphanUpdate(std::make_unique<TwOrphanUpdateRecord>(TwDsId(u"/tw/5/coll")));
    EXPECT_FALSE(manager.isStarted());
}

}  // namespace
