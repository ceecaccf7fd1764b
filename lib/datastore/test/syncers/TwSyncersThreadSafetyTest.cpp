#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.h"
#include "TwBucketSyncSet.h"
#include "TwDownloadSyncer.h"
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
