#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "TwBucketAccess.h"

#include "TestSupport.h"
#include "TwAcl.h"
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

TEST(TwBucketSyncSet, AStartedSetRefusesASecondStartAndSendsLocalChangesUp) {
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
    EXPECT_EQ("1234 1 0 0", events.getReports().front());
    ASSERT_NE(nullptr, set.getDownloadSyncer());
    EXPECT_TRUE(set.getUploadSyncer()->isRunning());

    // Local changes go up; client-local ones stay.
    TwRecord mine = lvtest::record(u"/tw/1234/mine");
    ASSERT_EQ(0, f.localSession->saveRecord(mine, 0));
    TwRecord local = lvtest::record(u"/tw/1234/localonly", 12);
    ASSERT_EQ(0, f.localSession->saveRecord(local, 0));
    ASSERT_TRUE(test::waitFor([&] {
        std::unique_ptr<TwRecord> up;
        return f.remoteSession->getRecord(TwDsId(u"/tw/1234/mine"), up) == 0;
    }));
    std::unique_ptr<TwRecord> kept;
    EXPECT_EQ(1, f.remoteSession->getRecord(TwDsId(u"/tw/1234/localonly"), kept));
    set.stop();
    EXPECT_FALSE(set.isRunning());
    EXPECT_EQ(nullptr, set.getDownloadSyncer());
}

TEST(TwBucketSyncSet, ComesDownByPriorityThenStartsTheFileSyncerOnceBothDirectionsAreInStep) {
    SyncFixture f;
    f.serve(u"/tw/1234/low");
    f.serve(u"/tw/1234/mid", 3000);
    const int64_t bucketChid = f.serve(u"/tw/1234/top", 5000);
    StatusEvents events;
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);
    TwBucketSyncSet set(*f.host, kPath, false, true);
    set.start();
    ASSERT_TRUE(test::waitFor([&] { return set.isInitialDownloadComplete(); }));
    ASSERT_TRUE(test::waitFor([&] { return set.getFileSyncer()->isRunning(); }));
    EXPECT_EQ((std::vector<std::string>{"/tw/1234"}), f.host->copy(f.host->downloadsComplete));
    for (const char16_t* path : {u"/tw/1234/low", u"/tw/1234/mid", u"/tw/1234/top"})
        EXPECT_NE(nullptr, f.localRecord(path)) << toUtf8(path);
    // Each pass came down once; the records without "sp" only in the last.
    EXPECT_EQ(1u, log.count("Initial sync complete for priority: 5000"));
    EXPECT_EQ(1u, log.count("Initial sync complete for priority: 3000"));
    EXPECT_EQ(1u, log.count("Initial sync complete for priority: 2000"));
    EXPECT_EQ(3u, log.count("adding/updating rec with type"));
    // The four markers stand at the server's bucket change id.
    for (uint32_t priority : {5000u, 4000u, 3000u, 2000u}) {
        std::unique_ptr<TwDatastoreObject> object;
        ASSERT_EQ(0, f.localSession->getObject(TwDsIdManager::instance().getSyncChidDsId(1234, priority), object));
        EXPECT_EQ(bucketChid, dynamic_cast<TwChidRecord&>(*object).getChid()) << priority;
    }
    const auto reports = events.getReports();
    EXPECT_EQ("1234 1 0 0", reports.front());
    EXPECT_EQ("1234 1 1 1", reports.back());
    EXPECT_EQ(1, std::count(reports.begin(), reports.end(), "1234 1 1 1"));

    // Live changes move the markers every 40 records.
    int64_t last = 0;
    for (int i = 0; i < 39; ++i)
        last = f.serve(u"/tw/1234/live" + fromUtf8(std::to_string(i)));
    ASSERT_TRUE(test::waitFor([&] { return f.localRecord(u"/tw/1234/live38") != nullptr; }));
    std::unique_ptr<TwDatastoreObject> marker;
    ASSERT_EQ(0, f.localSession->getObject(TwDsIdManager::instance().getSyncChidDsId(1234, 5000), marker));
    EXPECT_EQ(bucketChid, dynamic_cast<TwChidRecord&>(*marker).getChid());
    last = f.serve(u"/tw/1234/live39");
    ASSERT_TRUE(test::waitFor([&] {
        std::unique_ptr<TwDatastoreObject> m;
        return f.localSession->getObject(TwDsIdManager::instance().getSyncChidDsId(1234, 2000), m) == 0 &&
               dynamic_cast<TwChidRecord&>(*m).getChid() == last;
    }));
    set.stop();
    EXPECT_FALSE(set.isRunning());
    EXPECT_EQ(nullptr, set.getDownloadSyncer());
}


namespace {

bool anyThreadNamed(const std::string& name) {
    const std::string command = "cat /proc/" + std::to_string(getpid()) + "/task/*/comm 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    std::string all;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        all += buf;
    if (p)
        pclose(p);
    return all.find(name + "\n") != std::string::npos;
}

}  // namespace

TEST(TwSharedFolderSyncSet, WithoutASavedChidClearsOnlyInStepObjectsAndResetsEveryFolder) {
    SyncFixture f(true);
    static_cast<synctest::FolderQueryVolume*>(f.server.volume.get())->folderQueryStatus = 4;
    TwRecord folder = lvtest::collection(u"/tw/5678/f1");
    ASSERT_EQ(0, f.remoteSession->saveRecord(folder, 0));
    f.serve(u"/tw/5678/outside");
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);
    TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/5678"), false);
    set.addSyncFolder(TwPath(u"/tw/5678/f1"), 1);
    set.addSyncFolder(TwPath(u"/tw/5678/f2"), -1);
    set.start();
    // The server fails the whole-folder query: the syncer gives up on this run without marking
    // anything synced, and the set restarts.
    ASSERT_TRUE(test::waitFor([&] { return log.contains("error executing initial query"); }));
    EXPECT_EQ((std::vector<std::string>{"/tw/5678 16 in-step"}), f.host->copy(f.host->removedAll));
    EXPECT_EQ((std::vector<std::string>{"/tw/5678/f1 0", "/tw/5678/f2 0"}), f.host->copy(f.host->syncedStates));
    EXPECT_FALSE(f.host->copy(f.host->restarts).empty());
    EXPECT_FALSE(log.contains("open main query"));
    // The sync thread carries a name the kernel keeps whole.
    EXPECT_TRUE(anyThreadNamed("TwSharedFldrSyn"));
    set.stop();
}

TEST(TwSharedFolderSyncSet, WithEveryFolderSyncedOpensTheMainQueryAfterTheSavedChid) {
    SyncFixture f;
    const int64_t old = f.serve(u"/tw/5678/old");
    TwChidRecord info(old);
    info.setPath(TwDsIdManager::instance().getSyncChidDsId(5678));
    ASSERT_EQ(0, f.localSession->saveObject(info, 0));
    const int64_t bucketChid = f.serve(u"/tw/5678/new");
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);
    TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/5678"), false);
    set.addSyncFolder(TwPath(u"/tw/5678/f1"), 1);
    set.start();
    ASSERT_TRUE(test::waitFor([&] { return set.getDownloadSyncer()->isInitialSyncComplete(); }));
    EXPECT_TRUE(log.contains("open main query for path /tw/5678 with chidMin " + std::to_string(old + 1)));
    EXPECT_NE(nullptr, f.localRecord(u"/tw/5678/new"));
    EXPECT_EQ(nullptr, f.localRecord(u"/tw/5678/old"));
    EXPECT_TRUE(f.host->copy(f.host->removedAll).empty());
    EXPECT_EQ(bucketChid, set.getDownloadSyncer()->getSyncInfoChid());
    set.stop();
}

TEST(TwBucketSyncSet, AnAclUpdateReopensTheMainQueryOfABucketSharedWithTheUser) {
    SyncFixture f;
    f.serve(u"/tw/5678/a");
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);
    test::LogCapture manager("datastore.sync.manager", TW_LEVEL_DEBUG2);
    TwBucketSyncSet set(*f.host, TwPath(u"/tw/5678"), false, true);
    set.start();
    ASSERT_TRUE(test::waitFor([&] { return set.isInitialDownloadComplete(); }));
    TwBucketDownloadSyncer* syncer = set.getDownloadSyncer();
    const std::string opening = "opening sync query for path /tw/5678 with chidMin " +
                                std::to_string(syncer->getChidMarker() + 1) + ", not using priority";
    EXPECT_EQ(1u, log.count(opening));

    TwAcl acl;
    acl.setPath(makePublicDsId(5678));
    ASSERT_EQ(0, f.remoteSession->saveObject(acl, 0));
    ASSERT_TRUE(test::waitFor([&] { return log.count(opening) == 2; }));
    EXPECT_EQ(1u, manager.count("1234_5678_downloader initiating query restart due to acl update"));
    EXPECT_TRUE(syncer->isRunning());
    // The reopened query still brings changes down.
    f.serve(u"/tw/5678/after");
    EXPECT_TRUE(test::waitFor([&] { return f.localRecord(u"/tw/5678/after") != nullptr; }));
    set.stop();
}

namespace {

// A folder of the shared bucket with the given parent, added to it at addch.
TwRecord folderIn(const TwString& path, const TwString& parent, int64_t addch = 0,
                  const std::vector<lvtest::Member>& more = {}) {
    std::vector<lvtest::Member> members{{parent, u"filefolder", addch}};
    members.insert(members.end(), more.begin(), more.end());
    return lvtest::collection(path, members);
}

TwRecord fileIn(const TwString& path, const TwString& folder) {
    return lvtest::member(path, {{folder, u"filefolder"}});
}

}  // namespace

TEST(TwSharedFolderSyncSet, WithoutASavedChidDownloadsEveryFolderWholeAndRecordsTheBucketChid) {
    SyncFixture f;
    f.serve(folderIn(u"/tw/5678/f1", u"/tw/5678/root"));
    f.serve(fileIn(u"/tw/5678/f1a", u"/tw/5678/f1"));
    f.serve(folderIn(u"/tw/5678/f1sub", u"/tw/5678/f1"));
    f.serve(fileIn(u"/tw/5678/f1subb", u"/tw/5678/f1sub"));
    f.serve(fileIn(u"/tw/5678/f2c", u"/tw/5678/f2"));
    f.serve(fileIn(u"/tw/5678/elsewhere", u"/tw/5678/other"));
    const int64_t bucketChid = f.serve(u"/tw/5678/loose");
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);
    TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/5678"), false);
    set.addSyncFolder(TwPath(u"/tw/5678/f1"), 1);
    set.addSyncFolder(TwPath(u"/tw/5678/f2"), -1);
    set.start();
    ASSERT_TRUE(test::waitFor([&] { return set.getDownloadSyncer()->isInitialSyncComplete(); }));
    EXPECT_EQ((std::vector<std::string>{"/tw/5678 16 in-step"}), f.host->copy(f.host->removedAll));
    EXPECT_EQ((std::vector<std::string>{"/tw/5678/f1 0", "/tw/5678/f2 0", "/tw/5678/f1 1", "/tw/5678/f2 1"}),
              f.host->copy(f.host->syncedStates));
    // Everything below the folders, at any depth, and nothing else of the bucket.
    for (const char16_t* path : {u"/tw/5678/f1a", u"/tw/5678/f1sub", u"/tw/5678/f1subb", u"/tw/5678/f2c"})
        EXPECT_NE(nullptr, f.localRecord(path)) << toUtf8(path);
    for (const char16_t* path : {u"/tw/5678/elsewhere", u"/tw/5678/loose", u"/tw/5678/f1"})
        EXPECT_EQ(nullptr, f.localRecord(path)) << toUtf8(path);
    EXPECT_EQ(bucketChid, set.getDownloadSyncer()->getSyncInfoChid());
    EXPECT_TRUE(log.contains("open main query for path /tw/5678 with chidMin " + std::to_string(bucketChid + 1)));
    EXPECT_FALSE(log.contains("error executing initial query"));
    EXPECT_TRUE(f.host->copy(f.host->restarts).empty());
    set.stop();
}

TEST(TwSharedFolderSyncSet, AFolderArrivingAfterTheMarkerIsFetchedWholeUnlessANewerRemovalCoversIt) {
    SyncFixture f(true);
    // Contents older than the marker, which the main query never brings.
    f.serve(fileIn(u"/tw/5678/lateold", u"/tw/5678/late"));
    f.serve(fileIn(u"/tw/5678/movedold", u"/tw/5678/moved"));
    const int64_t marker = f.serve(u"/tw/5678/seen");
    TwChidRecord info(marker);
    info.setPath(TwDsIdManager::instance().getSyncChidDsId(5678));
    ASSERT_EQ(0, f.localSession->saveObject(info, 0));
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);
    TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/5678"), false);
    set.addSyncFolder(TwPath(u"/tw/5678/f1"), 1);
    set.start();
    ASSERT_TRUE(test::waitFor([&] { return set.getDownloadSyncer()->isInitialSyncComplete(); }));

    // Added under f1 past the marker ("addch" as the service stamps it), once plainly and once
    // with a removal from the same parent's graveyard at or after the marker.
    const int64_t added = marker + 1000;
    f.serve(folderIn(u"/tw/5678/late", u"/tw/5678/f1", added));
    f.serve(folderIn(u"/tw/5678/moved", u"/tw/5678/f1", added, {{u"/tw/5678/f1", u"graveyard", 0, true, added}}));
    ASSERT_TRUE(test::waitFor([&] { return f.localRecord(u"/tw/5678/moved") != nullptr; }));
    EXPECT_EQ(1u, log.count("manual syncing folder /tw/5678/late"));
    EXPECT_EQ(1u, log.count("manual adding/updating rec with type TwDatastoreObject at path /tw/5678/lateold"));
    EXPECT_NE(nullptr, f.localRecord(u"/tw/5678/lateold"));
    EXPECT_EQ(0u, log.count("manual syncing folder /tw/5678/moved"));
    EXPECT_FALSE(log.contains("manual sync of record"));
    set.stop();
}
