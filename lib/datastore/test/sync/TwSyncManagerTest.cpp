// The sync manager over a real client volume and a mute peer on 127.0.0.1: configuration,
// start and stop, the sync permission from the counters, pause, resume, restarts and the
// change-id reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fstream>
#include <sstream>

#include <xercesc/dom/DOM.hpp>

#include "TwAuditDump.h"
#include "TwBucketAccess.h"
#include "TwClientFileTransferFailureReporter.h"
#include "TwConfigElement.h"
#include "TwConfig.h"
#include "TwException.h"
#include "TwFileUploadQueue.h"
#include "TwRemoteVolume.h"
#include "TwSyncManagerTasks.h"
#include "TwSyncManagerTestSupport.h"

namespace {

using synctest::Events;
using synctest::kUser;
using SyncManager = synctest::SyncManagerFixture;

using synctest::countLogged;
using synctest::logged;

const char* const kLog = "datastore.sync.manager";

TEST_F(SyncManager, StartNeedsAnAddressAndALocalVolumeAtTheRoot) {
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    TwSyncManager& m = makeManager();
    m.start();
    EXPECT_TRUE(logged(log, "start() - not configured"));
    EXPECT_EQ(m.getTaskManager()->getWorkerCount(), 0u);
    EXPECT_EQ(m.getRemoteVolume(), nullptr);
    EXPECT_EQ(m.getLocalSession(), nullptr);
    EXPECT_EQ(TwFileUploadQueue::instance()->countUploadListener(&m), 0u);

    configure();
    EXPECT_TRUE(m.isConfigured());
    try {
        m.start();
        ADD_FAILURE() << "started without a volume at the root";
    } catch (const TwInvalidConfigException& e) {
        EXPECT_NE(toUtf8(e.getMessage()).find("no local volume at root"), std::string::npos);
        EXPECT_EQ(e.getContext(), u"default");
    }
    EXPECT_TRUE(logged(log, "Cannot configure Sync Manager - no local volume mounted at root path."));
    EXPECT_EQ(m.getTaskManager()->getWorkerCount(), 0u);
    EXPECT_FALSE(m.isRunning());

    // Mounted, the next start brings up every pool with one thread and the sessions; the upload
    // queue holds one registration however often the manager started.
    mountRoot();
    m.start();
    EXPECT_TRUE(m.isRunning());
    EXPECT_EQ(m.getVolume(), 3);
    for (TwThreadTaskManager* pool : {m.getTaskManager(), m.getBackgroundTaskManager(), m.getRestartTaskManager(),
                                      m.getExecQueryTaskManager(), m.getRemoteBackgroundTaskManager()})
        EXPECT_EQ(pool->getWorkerCount(), 1u) << toUtf8(pool->getName());
    EXPECT_NE(m.getRemoteSession(), nullptr);
    EXPECT_EQ(TwFileUploadQueue::instance()->countUploadListener(&m), 1u);
    m.stopSyncManager();
    m.startSyncManager();
    EXPECT_EQ(TwFileUploadQueue::instance()->countUploadListener(&m), 1u);
    // Without a manual start request, start added the user's own bucket.
    EXPECT_EQ(m.getSyncSets().count(kUser), 1u);
}

TEST_F(SyncManager, ConfigurationReadsTheSyncServer) {
    TwSyncManager& m = makeManager();
    struct Case {
        const char* xml;
        bool configured;
        const char16_t* host;
        uint16_t port;
        bool ssl;
    } cases[] = {
        {"<config/>", false, u"", 0, false},
        {"<config><sync_manager><sync_server hostname='sync.example' port='70000'/></sync_manager></config>", true,
         u"sync.example", 4464, false},
        {"<config><sync_manager><sync_server hostname='s2.example' port='443' ssl='true'/></sync_manager></config>",
         true, u"s2.example", 443, true},
        // Missing parts fail and leave the previous address.
        {"<config><sync_manager><sync_server port='1'/></sync_manager></config>", true, u"s2.example", 443, true},
        {"<config><sync_manager/></config>", true, u"s2.example", 443, true},
        {"<config><sync_manager><sync_server hostname='x' port='p'/></sync_manager></config>", true, u"s2.example",
         443, true},
    };
    for (const Case& c : cases) {
        TwConfigManager config;
        try {
            config.loadString(fromUtf8(c.xml), &m, false, false, TwConfigManager::LOCAL);
        } catch (const TwConfigException&) {
        }
        EXPECT_EQ(m.isConfigured(), c.configured) << c.xml;
        EXPECT_EQ(m.getServerAddress().getHost(), c.host) << c.xml;
        EXPECT_EQ(m.getServerAddress().getPort(), c.port) << c.xml;
        EXPECT_EQ(m.getServerAddress().getSsl(), c.ssl) << c.xml;
    }
    EXPECT_EQ(m.getServerAddress().getText(), u"s2.example:443");
}

TEST_F(SyncManager, StopSyncOfTheWorkingPathStopsEverythingAndTheVolumeGoesLater) {
    mountRoot();
    TwSyncManager& m = makeManager(3600, 1);
    configure();
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    m.start();
    TwRemoteVolume* first = m.getRemoteVolume();
    ASSERT_NE(first, nullptr);
    m.startSyncManager();  // already running: nothing new
    EXPECT_EQ(m.getRemoteVolume(), first);
    EXPECT_EQ(countLogged(log, "Starting sync manager"), 1u);
    ASSERT_NE(m.getUploadFailureReporter(), nullptr);
    EXPECT_TRUE(m.getUploadFailureReporter()->isStarted());
    EXPECT_EQ(m.getUploadFailureReporter()->getName(), u"upload");

    m.stopSync(working());
    EXPECT_FALSE(m.getUploadFailureReporter()->isStarted());
    EXPECT_FALSE(m.isRunning());
    EXPECT_EQ(m.getRemoteVolume(), nullptr);
    EXPECT_EQ(m.getLocalSession(), nullptr);
    EXPECT_EQ(m.getRemoteSession(), nullptr);
    EXPECT_EQ(m.getRemoteBackgroundSession(), nullptr);
    std::ostringstream address;
    address << static_cast<const void*>(first);
    m.startSync(working());
    EXPECT_TRUE(m.isRunning());
    EXPECT_NE(m.getRemoteSession(), nullptr);
    // The old volume is deleted once its delay has passed, also with a new one running.
    EXPECT_TRUE(test::waitFor([&] { return logged(log, "deallocating memory at " + address.str()); }));

    // A bucket without a set only logs.
    twtest::MessageCapture errors(kLog, TW_LEVEL_ERROR);
    m.stopSync(TwDsIdManager::instance().getWorkingDsId(77));
    EXPECT_TRUE(logged(errors, "unable to find syncset for path /tw/77"));

    m.stop();
    EXPECT_FALSE(m.isRunning());
    EXPECT_EQ(m.getTaskManager()->getWorkerCount(), 0u);
    EXPECT_EQ(m.getBackgroundTaskManager()->getWorkerCount(), 0u);
    EXPECT_EQ(m.getRestartTaskManager()->getWorkerCount(), 1u);
    const auto before = std::chrono::steady_clock::now();
    m.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST_F(SyncManager, WithoutAClientCounterSyncIsAllowedAtOnce) {
    twtest::MessageCapture log(kLog, TW_LEVEL_INFO);
    TwSyncManager& m = started();
    EXPECT_TRUE(m.isSyncAllowed());
    EXPECT_TRUE(logged(log, "sync allowed: 1, syncing for the first time."));
    EXPECT_FALSE(logged(log, "getServerSyncCounter"));
    EXPECT_EQ(clientCounter(), 1u);
    EXPECT_TRUE(m.getSyncStatus().syncAllowed);
}

TEST_F(SyncManager, AServerThatNeverAnswersLeavesThePermissionOpen) {
    mountRoot();
    setClientCounter(7);
    twtest::MessageCapture log(kLog, TW_LEVEL_INFO);
    makeManager();
    configure();
    sync->start();
    EXPECT_TRUE(logged(log, "getServerSyncCounter timed out. counterDsId = /tw/42/"));
    EXPECT_FALSE(sync->isSyncAllowed());
    EXPECT_TRUE(sync->isRestartScheduled(working()));
    EXPECT_TRUE(logged(log, "restartWithDelay: schedule restart of path " + toUtf8(working().getText()) +
                                ", delay = 3600 sec"));
    EXPECT_FALSE(logged(log, "sync allowed:"));
    EXPECT_FALSE(sync->getSyncStatus().syncAllowed);
    EXPECT_EQ(clientCounter(), 7u);  // nothing changed
}

TEST_F(SyncManager, AFailedLocalIncrementLeavesThePermissionOpen) {
    mountRoot();
    // Something other than a counter where the client counter lives: reads as none, and its
    // increment fails.
    TwDatastoreObject other;
    other.setPath(TwDsIdManager::instance().getClientSyncCounterDsId(kUser, 3));
    ASSERT_EQ(0, session()->saveObject(other, 0));
    twtest::MessageCapture log(kLog, TW_LEVEL_INFO);
    makeManager();
    configure();
    sync->start();
    EXPECT_TRUE(logged(log, "Client sync counter has wrong object type."));
    EXPECT_TRUE(logged(log, "Unable to increment sync counter."));
    EXPECT_FALSE(sync->isSyncAllowed());
    EXPECT_TRUE(sync->isRestartScheduled(working()));
    EXPECT_FALSE(logged(log, "sync allowed: 0"));
}

TEST_F(SyncManager, PauseAndResume) {
    TwSyncManager& m = started();
    Events events;
    twtest::MessageCapture log(kLog, TW_LEVEL_INFO);
    m.pause();
    EXPECT_EQ(m.getPauseState(), 2);
    EXPECT_FALSE(m.isRunning());
    auto sync = events.sync();
    ASSERT_EQ(sync.size(), 2u);
    EXPECT_EQ(sync[0].code, 256);
    EXPECT_EQ(sync[0].pauseState, 1);
    EXPECT_EQ(sync[1].code, 256);
    EXPECT_EQ(sync[1].pauseState, 2);
    EXPECT_EQ(m.getSyncStatus().statusCode, 0);

    // Paused: a restart only clears its mark.
    m.restartWithDelay(working(), 0);
    EXPECT_TRUE(logged(log, "because restart is disabled."));
    m.restart(working());
    EXPECT_TRUE(logged(log, "restart: skip restart of path " + toUtf8(working().getText())));
    EXPECT_FALSE(m.isRunning());
    m.pause();
    EXPECT_TRUE(logged(log, "Cannot pause the client because it is not in sync state"));

    events.clear();
    m.resume();
    EXPECT_EQ(m.getPauseState(), 0);
    EXPECT_TRUE(m.isRunning());
    std::vector<Events::Sync> pauseEvents;
    for (const Events::Sync& e : events.sync())
        if (e.code == 256)
            pauseEvents.push_back(e);
    ASSERT_EQ(pauseEvents.size(), 1u);
    EXPECT_EQ(pauseEvents[0].pauseState, 3);
    m.resume();
    EXPECT_TRUE(logged(log, "Cannot resume the client because it is not in pause state"));
    EXPECT_EQ(m.getPauseState(), 0);
}

TEST_F(SyncManager, DelayedRestartsAreScheduledOnce) {
    TwSyncManager& m = started();
    const TwPath other = TwDsIdManager::instance().getWorkingDsId(77);
    twtest::MessageCapture log(kLog, TW_LEVEL_INFO);
    m.restartWithDelay(working(), 3600);
    ASSERT_TRUE(m.isRestartScheduled(working()));
    m.restartWithDelay(working(), 5);
    EXPECT_TRUE(logged(log, "because it's already scheduled."));
    m.restartWithDelay(other, 5);
    EXPECT_TRUE(logged(log, "because restart of working path is already scheduled."));
    EXPECT_FALSE(m.isRestartScheduled(other));

    // Once the working path's restart ran (or was skipped), others are scheduled again.
    m.setRestartScheduled(working(), false);
    m.restartWithDelay(other, 3600);
    EXPECT_TRUE(m.isRestartScheduled(other));

    // A password change restarts the main channel only while connected.
    m.passwordChanged(2);
    EXPECT_FALSE(logged(log, "Restarting main channel due to password has been changed."));
    m.handleMainChannelConnected();
    m.passwordChanged(5);
    EXPECT_FALSE(logged(log, "Restarting main channel due to password has been changed."));
    m.passwordChanged(2);
    EXPECT_TRUE(logged(log, "Restarting main channel due to password has been changed."));
    EXPECT_TRUE(m.isRestartScheduled(working()));
}

TEST_F(SyncManager, ARestartThatComesDueRestartsThePath) {
    mountRoot();
    setClientCounter(7);
    makeManager(1);
    configure();
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    sync->start();  // the mute server leaves the permission open: the working path restarts
    EXPECT_TRUE(test::waitFor([&] { return countLogged(log, "Starting sync manager") >= 2; }));
    EXPECT_TRUE(logged(log, "restart: " + toUtf8(working().getText())));
}

TEST_F(SyncManager, ResetSyncChidSetsTheOwnBucketsRecordsToOne) {
    TwSyncManager& m = started();
    TwDsIdManager& ids = TwDsIdManager::instance();
    std::vector<TwDsId> records{ids.getSyncChidDsId(kUser)};
    for (uint32_t priority : {5000u, 4000u, 3000u, 2000u})
        records.push_back(ids.getSyncChidDsId(kUser, priority));
    auto s = session();
    for (size_t i = 0; i < records.size(); ++i) {
        TwChidRecord record(i == 2 ? 0 : 900 + static_cast<int64_t>(i));
        record.setPath(records[i]);
        ASSERT_EQ(0, s->saveObject(record, 0));
    }
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    m.resetSyncChid();
    for (size_t i = 0; i < records.size(); ++i) {
        std::unique_ptr<TwDatastoreObject> out;
        ASSERT_EQ(0, s->getObject(records[i], out));
        auto* record = dynamic_cast<TwChidRecord*>(out.get());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->getChid(), i == 2 ? 0 : 1) << toUtf8(records[i].getText());
    }
    EXPECT_TRUE(logged(log, "Sync chid record at " + toUtf8(records[0].getText()) + " is reset from 900 to 1"));
    EXPECT_TRUE(logged(log, "Sync chid record at " + toUtf8(records[2].getText()) + " is 0"));
    EXPECT_TRUE(m.isRunning());
}

TEST_F(SyncManager, ASyncStatusEventCarriesItsCode) {
    TwSyncManager& m = makeManager();
    Events events;
    m.fireSyncStatusEvent(64);
    auto sync = events.sync();
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].code, 64);
    EXPECT_EQ(m.getSyncStatus().statusCode, 0);
}

// Parses a dump file back and keeps what the test looks at of its "sync_manager" element.
class DumpReader : public TwConfigListener {
public:
    DumpReader() : TwConfigListener(u"DumpReader", false) {}
    void configure(TwConfigElement* root) override {
        TwConfigElementPtr manager;
        root->getChild(manager, u"sync_manager", true);
        attributeCount = manager->getNode()->getAttributes()->getLength();
        manager->getAttribute(running, u"running");
        for (const char16_t* name : {u"server_addr", u"login", u"sync_status", u"downloads", u"uploads"}) {
            TwConfigElementPtr child;
            manager->getChild(child, name, false);
            if (child)
                children.push_back(toUtf8(TwString(name)));
        }
        TwConfigElementList restarts;
        manager->getChildren(restarts, u"restart_scheduled", false);
        for (const TwConfigElementPtr& r : restarts) {
            TwString path;
            r->getAttribute(path, u"path", true);
            scheduled.push_back(toUtf8(path));
        }
        TwConfigElementPtr server;
        manager->getChild(server, u"server_addr", true);
        server->getAttribute(port, u"port");
    }
    size_t attributeCount = 0;
    TwString running, port;
    std::vector<std::string> children, scheduled;
};

void readDump(TwSyncManager& m, const ScratchDir& dir, const std::string& name, DumpReader& reader) {
    {
        TwAuditDump dump;
        EXPECT_TRUE(dump.open(dir.tw(name)));
        m.dump(dump);
    }
    std::ifstream in(dir.native(name));
    std::stringstream text;
    text << in.rdbuf();
    TwConfigManager config;
    config.loadString(fromUtf8(text.str()), &reader, false, false, TwConfigManager::LOCAL);
}

TEST_F(SyncManager, TheStateDumpIsWellFormed) {
    TwSyncManager& m = makeManager();
    configure();
    DumpReader plain;
    readDump(m, dir, "plain.xml", plain);
    EXPECT_EQ(plain.attributeCount, 6u);
    EXPECT_EQ(plain.running, u"0");
    EXPECT_EQ(plain.children, (std::vector<std::string>{"server_addr", "login", "sync_status", "downloads", "uploads"}));
    EXPECT_TRUE(plain.scheduled.empty());
    EXPECT_EQ(plain.port, fromUtf8(std::to_string(mute.port())));

    // A scheduled restart names its path, which no XML name may hold.
    m.setRestartScheduled(working(), true);
    DumpReader scheduled;
    readDump(m, dir, "scheduled.xml", scheduled);
    EXPECT_EQ(scheduled.attributeCount, 6u);
    EXPECT_EQ(scheduled.scheduled, (std::vector<std::string>{toUtf8(working().getText())}));
}

}  // namespace

namespace {

struct Tracked {
    explicit Tracked(std::atomic<int>& deleted) : m_deleted(deleted) {}
    ~Tracked() { ++m_deleted; }
    std::atomic<int>& m_deleted;
};

TEST(TwSyncManagerTasks, ADeallocTaskDeletesItsObjectWhenDueOrWhenDropped) {
    TwThreadTaskManager pool(u"DeallocTest");
    std::atomic<int> deleted{0};
    {
        TwDeallocAsyncTask<Tracked> dropped(&pool, std::make_unique<Tracked>(deleted), 300);
        EXPECT_EQ(dropped.getDueTime().sec - dropped.getCreationTime().sec, 300);
        EXPECT_EQ(deleted.load(), 0);
    }
    EXPECT_EQ(deleted.load(), 1);
    TwDeallocAsyncTask<Tracked> run(&pool, std::make_unique<Tracked>(deleted), 0);
    run.execute();
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_EQ(run.get(), nullptr);
}

}  // namespace
