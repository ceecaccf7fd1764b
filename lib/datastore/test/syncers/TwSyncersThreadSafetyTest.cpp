#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "TwBucketSyncSet.h"
#include "TwBucketAccess.h"
#include "TwDownloadSyncer.h"
#include "TwSharedFolderDownloadSyncer.h"
#include "TwSharedFolderSyncSet.h"
#include "TwSyncTestSupport.h"
#include "TwUploadSyncer.h"

using synctest::SyncFixture;

namespace {
const TwPath kPath(u"/tw/1234");
}

TEST(TwSyncersThreadSafety, StopWithAnswersOutstandingDeletesEachListenerOnce) {
    SyncFixture f;
    TwBucketSyncSet set(*f.host, kPath, false, true);
    for (int round = 0; round < 5; ++round) {
        TwUploadSyncer syncer(set, 1234);
        syncer.start();
        std::thread sender([&] {
            for (int i = 0; i < 50; ++i) {
                auto record = std::make_unique<TwRecord>(
                    lvtest::record(u"/tw/1234/s" + fromUtf8(std::to_string(round * 100 + i))));
                syncer.sendRecord(std::move(record), i % 3 != 0);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        syncer.stop(false);
        sender.join();
        EXPECT_EQ(0u, syncer.getPendingListenerCount());
    }
}

TEST(TwSyncersThreadSafety, RestartsRacingStopLeaveTheSyncerStopped) {
    SyncFixture f;
    f.serve(u"/tw/1234/a");
    TwBucketSyncSet set(*f.host, kPath, false, true);
    for (int round = 0; round < 5; ++round) {
        TwBucketDownloadSyncer syncer(set, 1234);
        syncer.start();
        std::thread restarter([&] {
            for (int i = 0; i < 20; ++i)
                syncer.restartQuery(TwTimeValue::zero());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
        syncer.stop(false);
        restarter.join();
        syncer.stop(false);
        EXPECT_FALSE(syncer.isRunning());
    }
}

TEST(TwSyncersThreadSafety, BatchSavesRacingTheirCompletionAndStopLeaveConsistentMarkers) {
    // Each round a fresh client volume downloads passes of records whose batch saves run in the
    // background while the passes complete, the markers are read and the syncer stops.
    for (int round = 0; round < 5; ++round) {
        SyncFixture f;
        for (int i = 0; i < 40; ++i)
            f.serve(u"/tw/1234/r" + fromUtf8(std::to_string(i)), i % 2 ? 5000 : 3000);
        TwBucketSyncSet set(*f.host, kPath, false, true);
        auto syncer = std::make_unique<TwBucketDownloadSyncer>(set, 1234);
        syncer->start();
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                syncer->getPriority();
                syncer->getChidMarker();
                syncer->getMarkerHold();
                syncer->isInitialSyncComplete();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        syncer->stop(false);
        done = true;
        reader.join();
        // The destructor waits for a batch save still running.
        syncer.reset();
        // A marker never passes a record that is not here.
        for (uint32_t priority : {5000u, 3000u}) {
            std::unique_ptr<TwDatastoreObject> object;
            if (f.localSession->getObject(TwDsIdManager::instance().getSyncChidDsId(1234, priority), object) != 0)
                continue;
            const int64_t chid = dynamic_cast<TwChidRecord&>(*object).getChid();
            for (int i = 0; i < 40; ++i) {
                if ((i % 2 ? 5000u : 3000u) != priority)
                    continue;
                const TwString path = u"/tw/1234/r" + fromUtf8(std::to_string(i));
                std::unique_ptr<TwRecord> served;
                ASSERT_EQ(0, f.remoteSession->getRecord(TwDsId(path), served));
                if (TwDatastoreObject::chidOf(*served) <= chid && chid > 1)
                    EXPECT_NE(nullptr, f.localRecord(path)) << toUtf8(path) << " below marker " << chid;
            }
        }
    }
}

TEST(TwSyncersThreadSafety, AStopDuringAManualFolderSyncWaitsForItAndDeliversNothingAfter) {
    for (int round = 0; round < 3; ++round) {
        SyncFixture f(true);
        for (int i = 0; i < 20; ++i)
            f.serve(lvtest::member(u"/tw/5678/latec" + fromUtf8(std::to_string(i)), {{u"/tw/5678/late", u"filefolder"}}));
        const int64_t marker = f.serve(u"/tw/5678/seen");
        TwChidRecord info(marker);
        info.setPath(TwDsIdManager::instance().getSyncChidDsId(5678));
        ASSERT_EQ(0, f.localSession->saveObject(info, 0));
        auto* server = static_cast<synctest::FolderQueryVolume*>(f.server.volume.get());
        server->pauseMs = 2;
        test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);
        TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/5678"), false);
        set.addSyncFolder(TwPath(u"/tw/5678/f1"), 1);
        set.start();
        ASSERT_TRUE(test::waitFor([&] { return set.getDownloadSyncer()->isInitialSyncComplete(); }));
        f.serve(lvtest::collection(u"/tw/5678/late", {{u"/tw/5678/f1", u"filefolder", marker + 1000}}));
        ASSERT_TRUE(test::waitFor([&] { return log.contains("manual syncing folder /tw/5678/late"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
        std::thread stopper([&] { set.stop(); });
        stopper.join();
        EXPECT_FALSE(set.isRunning());
        // The manual sync ran to its end before the stop finished; nothing arrives afterwards.
        const std::string count = f.sql("select count(*) from TwBase where p like '/tw/5678/latec%'");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(count, f.sql("select count(*) from TwBase where p like '/tw/5678/latec%'"));
        EXPECT_EQ("20", count);
    }
}
