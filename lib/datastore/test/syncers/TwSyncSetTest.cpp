#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TwBucketSyncSet.h"
#include "TwDownloadSyncer.h"
#include "TwFileSyncer.h"
#include "TwSharedFolderDownloadSyncer.h"
#include "TwSharedFolderSyncSet.h"
#include "TwSyncTestSupport.h"
#include "TwUploadSyncer.h"

using synctest::StatusEvents;
using synctest::SyncFixture;
using synctest::TestHost;

namespace {

const TwPath kPath(u"/tw/1234");

std::vector<uint32_t> delaysOf(TestHost& host) {
    std::vector<uint32_t> out;
    for (const auto& r : host.copy(host.restarts))
        out.push_back(r.seconds);
    return out;
}

}  // namespace

TEST(TwSyncSet, AFailedStartRetriesWithADelayGrowingFromTenToAtMost180) {
    TestHost host(nullptr, nullptr);
    StatusEvents events;
    test::LogCapture log("datastore.sync.syncset", TW_LEVEL_INFO);
    TwBucketSyncSet set(host, kPath, false, true);
    for (int i = 0; i < 12; ++i)
        set.start();
    EXPECT_FALSE(set.isRunning());
    EXPECT_EQ(12u, log.count("getBucketChid failed for path /tw/1234"));
    const std::vector<uint32_t> delays = delaysOf(host);
    ASSERT_EQ(12u, delays.size());
    EXPECT_EQ(10u, delays[0]);
    EXPECT_GE(delays[1], 15u);
    EXPECT_LE(delays[1], 20u);
    for (size_t i = 1; i < delays.size(); ++i) {
        EXPECT_LE(delays[i], 180u);
        EXPECT_GE(delays[i], delays[i - 1]);
    }
    EXPECT_EQ(180u, delays.back());
    // Each start first reported itself in progress.
    EXPECT_EQ(12u, events.getReports().size());
    EXPECT_EQ("1234 1 0 0", events.getReports().front());
}

TEST(TwSyncSet, AQuietSetWaits600SecondsEveryTimeAndReportsNothing) {
    TestHost host(nullptr, nullptr);
    StatusEvents events;
    TwBucketSyncSet set(host, kPath, true, false);
    for (int i = 0; i < 3; ++i)
        set.start();
    EXPECT_EQ((std::vector<uint32_t>{600, 600, 600}), delaysOf(host));
    EXPECT_TRUE(events.getReports().empty());
}

TEST(TwSyncSet, StoppingAStoppedSetOnlyLogs) {
    TestHost host(nullptr, nullptr);
    test::LogCapture log("datastore.sync.syncset", TW_LEVEL_DEBUG3);
    TwBucketSyncSet set(host, kPath, false, true);
    set.stop();
    EXPECT_TRUE(log.contains("Stop syncing /tw/1234"));
    EXPECT_FALSE(log.contains("stop syncers for"));
}

TEST(TwSharedFolderSyncSet, KeepsTheFirstStateOfAFolderAndRestartsAtOnce) {
    TestHost host(nullptr, nullptr);
    TwSharedFolderSyncSet set(host, TwPath(u"/tw/5678"), false);
    EXPECT_TRUE(set.addSyncFolder(TwPath(u"/tw/5678/b"), 0));
    EXPECT_FALSE(set.addSyncFolder(TwPath(u"/tw/5678/b"), 7));
    EXPECT_TRUE(set.addSyncFolder(TwPath(u"/tw/5678/a"), 1));
    EXPECT_EQ((std::vector<TwPath>{TwPath(u"/tw/5678/a"), TwPath(u"/tw/5678/b")}), set.getSyncFolders());
    EXPECT_TRUE(set.removeSyncFolder(TwPath(u"/tw/5678/a")));
    EXPECT_FALSE(set.removeSyncFolder(TwPath(u"/tw/5678/a")));
    set.restartNow();
    EXPECT_EQ((std::vector<uint32_t>{0}), delaysOf(host));
}

TEST(TwSharedFolderSyncSet, WithoutFoldersItRunsNoSyncerYetCountsAsRunning) {
    SyncFixture f;
    f.serve(u"/tw/5678/x");
    StatusEvents events;
    TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/5678"), false);
    set.start();
    EXPECT_TRUE(set.isRunning());
    EXPECT_EQ((std::vector<std::string>{"5678 1 0 0", "5678 0 1 1"}), events.getReports());
    ASSERT_NE(nullptr, set.getDownloadSyncer());
    EXPECT_FALSE(set.getDownloadSyncer()->isRunning());
    EXPECT_FALSE(set.getUploadSyncer()->isRunning());
    set.stop();
    EXPECT_EQ(nullptr, set.getResolver());
}

TEST(TwBucketSyncSet, AStartWithAChangeIdRunsAndRefusesASecondStart) {
    SyncFixture f;
    f.serve(u"/tw/1234/a");
    StatusEvents events;
    test::LogCapture log("datastore.sync.syncset", TW_LEVEL_INFO);
    TwBucketSyncSet set(*f.host, kPath, false, true);
    set.start();
    ASSERT_TRUE(set.isRunning());
    EXPECT_EQ(10u, set.getRestartDelay());
    set.start();
    EXPECT_TRUE(log.contains("attempt to start already running syncer /tw/1234"));
    EXPECT_EQ((std::vector<std::string>{"1234 1 0 0"}), events.getReports());
    ASSERT_NE(nullptr, set.getDownloadSyncer());
    EXPECT_TRUE(set.getDownloadSyncer()->isRunning());
    EXPECT_TRUE(set.getUploadSyncer()->isRunning());
    EXPECT_FALSE(set.getFileSyncer()->isRunning());
    set.stop();
    EXPECT_FALSE(set.isRunning());
    EXPECT_EQ(nullptr, set.getDownloadSyncer());
}
