// The relay server's configuration, the bucket task queues and the fairness module driven
// through fair schedulers, and a relay server with fairness on over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "TwRelayFairnessTestSupport.h"
#include "TwRelayMessages.h"
#include "TwRelayTestSupport.h"
#include "TwTestSupport.h"

using namespace fairtest;

namespace {

TEST(VolumeRelayServerConfig, ReadsFairnessDelayAndVolumeId) {
    struct Case {
        const char16_t* xml;
        bool fairness;
        int64_t delayMicros;
        uint32_t volumeId;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {u"<config><volume_relay_server fairnessEnabled=\"true\" delay=\"250000\"/>"
         u"<volume_manager><local_volume id=\"5\"/></volume_manager></config>",
         true, 250000, 5,
         {"Volume Relay Server Fairness Enabled", "Volume Relay Server Running with config added delay of:250000"}},
        {u"<config><volume_relay_server fairnessEnabled=\"false\" delay=\"0\"/>"
         u"<volume_manager><local_volume/></volume_manager></config>",
         false, 0, 0,
         {"Volume Relay Server Fairness Disabled",
          "Volume Relay Server did not find a volume id. Id set to default value of 0"}},
        {u"<config><volume_manager/></config>", false, 0, 0,
         {"Volume Relay Server could not find any local volume specification. Id set to default value of 0"}},
        {u"<config/>", false, 0, 0,
         {"Volume Relay Server could not find any volume manager specification. Id set to default value of 0"}},
    };
    for (const Case& c : cases) {
        twtest::MessageCapture log("datastore.volumerelayserver.config");
        TwVolumeRelayServerConfig config;
        test::configureFrom(config, c.xml, false);
        EXPECT_EQ(c.fairness, config.fairnessEnabled()) << toUtf8(c.xml);
        EXPECT_EQ(c.delayMicros, config.delay().toMicros()) << toUtf8(c.xml);
        EXPECT_EQ(c.volumeId, config.getVolumeId()) << toUtf8(c.xml);
        EXPECT_EQ(c.lines, log.messages()) << toUtf8(c.xml);
    }
}

TEST(VolumeRelayTask, BucketZeroCountsAsOne) {
    Journal journal;
    JournalTask zero(journal, "zero", 0);
    JournalTask seven(journal, "seven", 7);
    EXPECT_EQ(1, zero.getRelayBucket());
    EXPECT_EQ(7, seven.getRelayBucket());
    EXPECT_EQ(0u, zero.getKey());
}

// The bucket task queues on the test thread, over a pool of their own.
class BucketTaskQueues : public ::testing::Test {
protected:
    void SetUp() override {
        TwVolumeRelayFairnessModule::instance();  // its gauges register first
        pool.setNumThreads(1);
        pool.start();
    }
    void TearDown() override { pool.stop(); }
    TwVolumeRelayTaskMessageBlock* block(TwVolumeRelayTask* task) {
        auto* b = new TwVolumeRelayTaskMessageBlock();
        b->setTask(task);
        return b;
    }
    TwThreadTaskManager pool{u"BucketTaskQueuesTest"};
    Journal journal;
};

TEST_F(BucketTaskQueues, StartRoundRobinAcrossBucketsUpToTheLimit) {
    TwVolumeRelayBucketTaskQueueManager queues(u"test", &pool, 2, false);
    for (const char* name : {"A1", "A2", "A3"})
        queues.addTask(block(new JournalTask(journal, name, 10, false, nullptr, JournalTask::NOTIFY, &pool)));
    queues.addTask(block(new JournalTask(journal, "B1", 20, false, nullptr, JournalTask::NOTIFY, &pool)));
    queues.dispatch();
    EXPECT_EQ(2u, queues.getOutstanding());
    ASSERT_TRUE(test::waitFor([&] { return journal.snapshot().size() == 2; }));
    queues.dispatch();  // at the limit: nothing starts
    EXPECT_EQ(2u, queues.waitingCount());
    queues.taskFinished();
    queues.dispatch();
    ASSERT_TRUE(test::waitFor([&] { return journal.snapshot().size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"A1", "B1", "A2"}), journal.snapshot());
    // B left the rotation with its last task: A's next comes without B in between.
    queues.taskFinished();
    queues.dispatch();
    ASSERT_TRUE(test::waitFor([&] { return journal.snapshot().size() == 4; }));
    EXPECT_EQ("A3", journal.snapshot().back());
}

TEST_F(BucketTaskQueues, ACompletedTaskIsDeletedUnrunAndTakesNoSlot) {
    TwVolumeRelayBucketTaskQueueManager queues(u"test", &pool, 2, false);
    auto* completed = new JournalTask(journal, "completed", 3, false, nullptr, JournalTask::NOTIFY, &pool);
    completed->complete();
    queues.addTask(block(completed));
    queues.addTask(block(new JournalTask(journal, "live", 4, false, nullptr, JournalTask::NOTIFY, &pool)));
    queues.dispatch();
    EXPECT_EQ(1u, queues.getOutstanding());
    ASSERT_TRUE(test::waitFor([&] { return journal.deleted == 2; }));
    EXPECT_EQ(std::vector<std::string>{"live"}, journal.snapshot());
}

TEST_F(BucketTaskQueues, TheSearchQueuesStartAtMostTwenty) {
    TwVolumeRelayBucketTaskQueueManager search(u"searchTaskGroup");
    EXPECT_EQ(20u, search.getLimit());
    for (int i = 0; i < 25; ++i)
        search.addTask(block(new JournalTask(journal, "s" + std::to_string(i), 100 + i, true)));
    search.dispatch();
    EXPECT_EQ(20u, search.getOutstanding());
    EXPECT_EQ(5u, search.waitingCount());
}

// The fairness module, fed through fair schedulers of the tests' own keys.
class FairnessModule : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(settled()); }
    void TearDown() override {
        gate.release();
        other.release();
        for (auto& s : schedulers)
            s->close();
        EXPECT_TRUE(settled());
        EXPECT_TRUE(test::waitFor([&] { return journal.deleted == journal.created; }));
    }
    TwVolumeRelayFairScheduler& channel(const TwTimeValue& delay = TwTimeValue::zero()) {
        schedulers.push_back(std::make_unique<TwVolumeRelayFairScheduler>(testKeyLow(), 3, delay));
        return *schedulers.back();
    }
    Journal journal;
    // Tasks of the tests wait at these until the test ends.
    Gate gate;
    Gate other;
    std::vector<std::unique_ptr<TwVolumeRelayFairScheduler>> schedulers;
};

TEST_F(FairnessModule, AChannelsSecondTaskWaitsForTheFirstsNoticeButItsSearchDoesNot) {
    TwVolumeRelayFairScheduler& c = channel();
    c.schedule(new JournalTask(journal, "first", 5, false, &gate));
    c.schedule(new JournalTask(journal, "second", 5));
    c.schedule(new JournalTask(journal, "search", 5, true));
    ASSERT_TRUE(test::waitFor([&] { return journal.hasRun("first") && journal.hasRun("search"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(journal.hasRun("second"));
    EXPECT_EQ(2u, TwVolumeRelayFairnessModule::instance()->getTasksHeld());
    gate.release();
    EXPECT_TRUE(test::waitFor([&] { return journal.hasRun("second"); }));
}

// However the first task ends, its notice goes out once and the channel's next task runs.
TEST_F(FairnessModule, EveryEndingOfAHandedOnTaskFreesItsChannelOnce) {
    for (int ending = 0; ending < 3; ++ending) {
        SCOPED_TRACE(ending);
        TwVolumeRelayFairScheduler& c = channel();
        auto* first = new JournalTask(journal, "first" + std::to_string(ending), 5, false, nullptr,
                                      ending == 1 ? JournalTask::RETURN_EARLY : JournalTask::NOTIFY);
        if (ending == 2)
            first->complete();  // deleted unrun when its turn comes
        c.schedule(first);
        c.schedule(new JournalTask(journal, "next" + std::to_string(ending), 5));
        EXPECT_TRUE(test::waitFor([&] { return journal.hasRun("next" + std::to_string(ending)); }));
        EXPECT_EQ(ending != 2, journal.hasRun("first" + std::to_string(ending)));
        EXPECT_TRUE(settled());
    }
}

TEST_F(FairnessModule, ClosingDeletesTheWaitingTasksAndCountsTheHandedOnOneOnce) {
    // Another channel holds a task throughout, so that a double count would show.
    TwVolumeRelayFairScheduler& busy = channel();
    busy.schedule(new JournalTask(journal, "other", 9, false, &other));
    TwVolumeRelayFairScheduler& c = channel();
    c.schedule(new JournalTask(journal, "running", 5, false, &gate));
    for (const char* name : {"w1", "w2", "w3"})
        c.schedule(new JournalTask(journal, name, 5));
    ASSERT_TRUE(test::waitFor([&] { return journal.hasRun("running") && journal.hasRun("other"); }));
    ASSERT_TRUE(test::waitFor([] { return TwVolumeRelayFairnessModule::instance()->getTasksHeld() == 5; }));
    twtest::MessageCapture log("TwVolumeRelayFairnessModule");
    c.close();
    ASSERT_TRUE(test::waitFor([&] { return journal.deleted == 3; }));
    EXPECT_TRUE(test::waitFor([&] {
        for (const std::string& m : log.messages())
            if (m == "Cancelling outstanding task initiated from fairness module")
                return true;
        return false;
    }));
    // The closed channel schedules nothing more.
    c.schedule(new JournalTask(journal, "late", 5));
    gate.release();
    // Only the other channel's task is held and holds a slot; the notice of the cancelled
    // channel's task gave its slot back without counting it off tasks_held a second time.
    EXPECT_TRUE(test::waitFor([] {
        return TwVolumeRelayFairnessModule::instance()->getTasksHeld() == 1 &&
               gauge("gauge:/fairness/bucket/outstanding_tasks") == 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, TwVolumeRelayFairnessModule::instance()->getTasksHeld());
    for (const char* name : {"w1", "w2", "w3", "late"})
        EXPECT_FALSE(journal.hasRun(name)) << name;
}

TEST_F(FairnessModule, ADelayedChannelsTaskIsDueThatLongAfterItWasScheduled) {
    struct Times {
        std::mutex lock;
        TwTimeValue ranAt, due;
    } times;
    struct Timed : JournalTask {
        Timed(Journal& j, Times& t) : JournalTask(j, "timed", 5), times(t) {}
        void execute() override {
            {
                std::lock_guard<std::mutex> g(times.lock);
                times.ranAt = TwTimeValue::now();
                times.due = getDueTime();
            }
            JournalTask::execute();
        }
        Times& times;
    };
    TwVolumeRelayFairScheduler& c = channel(TwTimeValue::fromMicros(250000));
    const TwTimeValue scheduled = TwTimeValue::now();
    c.schedule(new Timed(journal, times));
    ASSERT_TRUE(test::waitFor([&] { return journal.hasRun("timed"); }));
    std::lock_guard<std::mutex> g(times.lock);
    const int64_t after = (times.due - scheduled).toMicros();
    EXPECT_GE(after, 250000);
    EXPECT_LT(after, 350000);
    EXPECT_LE(times.due, times.ranAt);
}

// A relay server with fairness on: its requests go through the module (the added delay shows
// it) and are answered; the closed channel leaves nothing held.
class FairRelayServer : public relaytest::RelayEndpoint {
protected:
    void SetUp() override {
        RelayEndpoint::SetUp();
        test::configureFrom(*TwVolumeRelayServerConfig::instance(),
                            u"<config><volume_relay_server fairnessEnabled=\"true\" delay=\"200000\"/>"
                            u"<volume_manager><local_volume id=\"5\"/></volume_manager></config>",
                            false);
    }
    void TearDown() override {
        test::configureFrom(*TwVolumeRelayServerConfig::instance(),
                            u"<config><volume_relay_server fairnessEnabled=\"false\" delay=\"0\"/></config>",
                            false);
        RelayEndpoint::TearDown();
    }
};

TEST_F(FairRelayServer, RequestsRunThroughTheModuleAndTheClosedChannelHoldsNothing) {
    TwAuthToken ann(kTwServiceLoginDomain, u"", relaytest::USER_A, 0, u"127.0.0.1", u"test");
    TwRecord doc;
    doc.setObjectType(TwObjectType(u"TwDatastoreObject"), true);
    doc.set("p", TwPath(u"/tw/5/doc"), 128);
    ASSERT_EQ(0, volume->saveRecord(ann, doc, 0));
    relaytest::ScriptedClient& client = open(u"ann");
    std::vector<uint32_t> ids;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        TwPathMsg get(TwPath(u"/tw/5/doc"), ann, 0, 0, 5);
        ids.push_back(client.send(u"GetObject", get));
    }
    for (uint32_t id : ids)
        ASSERT_TRUE(client.log->waitFor(id, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(200));
    for (const relaytest::Reply& r : client.log->snapshot())
        if (r.type == u"GetObject") {
            TwDatastoreMsg body;
            body.load(*r.body);
            EXPECT_EQ(0u, body.m_status);
        }
    client.closeChannel(nullptr, false);
    EXPECT_TRUE(settled());
}

}  // namespace
