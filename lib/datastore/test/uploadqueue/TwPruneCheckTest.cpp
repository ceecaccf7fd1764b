// The prune checks and the file-group callbacks through real saves on configured SQLite
// volumes, and the checks on records of their own where no save can make the case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileRemovalRequest.h"
#include "TwLog.h"
#include "TwPruneCheck.h"
#include "TwPruneHistory.h"
#include "TwPruneTestSupport.h"

using namespace prunetest;

namespace {

const char* const kReasons = "datastore.file.group.pruning";
const char* const kGroupLog = "datastore.file.group";

int64_t prunedCounter(const TwRecord& group, const char* field, const char* volume) {
    TwRecord map(TwRecord::noStorage);
    int64_t value = -1;
    if (group.get(field, map) == 0)
        map.get(volume, value);
    return value;
}

std::vector<TwString> removalStorageKeys(TwLocalVolume& volume) {
    std::vector<TwString> keys;
    for (const TwRecord& record : storedOfType(volume, 5, TwFileRemovalRequest().getObjectType())) {
        TwFileRemovalRequest request;
        request.load(record);
        EXPECT_EQ(u"/tw/5/g", request.getGroup().getText());
        keys.push_back(request.getStorageKey());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Versions !3_10 <- ... <- !3_16 on the server, and beside the chain: an immunized one, one with
// a pending copy, a plain old one with a dependant, the newest of volume 5 starting a branch and
// the newest of volume 6.
TwRecord serverGroup() {
    std::vector<std::pair<TwString, TwRecord>> versions;
    for (int i = 10; i <= 16; ++i) {
        const TwString key = u"!3_" + fromUtf8(std::to_string(i));
        const TwString previous = i == 10 ? TwString() : u"!3_" + fromUtf8(std::to_string(i - 1));
        versions.emplace_back(key, version(key.c_str(), true, previous.c_str()));
    }
    TwRecord immune = version(u"!3_1", true);
    immune.set("immune_from_pruning", true, 0);
    TwRecord copying = version(u"!3_2", true);
    TwRecord destinations;
    destinations.set("/tw/7/copy", false, 0);
    copying.set("copy_destinations", destinations, 0);
    TwRecord branch = version(u"!5_1", true);
    branch.set("previous_key", TwString(u"!branch"), 0);
    TwRecord other = version(u"!6_1", true);
    other.set("previous_key", TwString(u"!3_3"), 0);
    versions.emplace_back(u"!3_1", immune);
    versions.emplace_back(u"!3_2", copying);
    // A version that depends on !3_3 goes with it, whatever the check would say of it.
    TwRecord dependant = version(u"!8_1", true);
    dependant.set("immune_from_pruning", true, 0);
    TwRecord old = version(u"!3_3", true);
    TwRecord dependants;
    dependants.set("0", TwString(u"!8_1"), 0);
    old.set("dep_childs", dependants, 0);
    versions.emplace_back(u"!3_3", old);
    versions.emplace_back(u"!8_1", dependant);
    versions.emplace_back(u"!5_1", branch);
    versions.emplace_back(u"!6_1", other);
    return fileGroup(u"/tw/5/g", versions);
}

// A server volume on SQLite whose saves can be made to fail, with the callbacks the volume
// manager gives a server volume, opened, with the metrics of bucket 5.
bool openPruningServerVolume(TwLocalVolume& volume, ScratchDir& dir, lvwrite::FailingSaves*& failing) {
    auto database = std::make_unique<lvwrite::FailingSaves>(lvwrite::sqliteDatabase(dir));
    failing = database.get();
    volume.setDatabase(std::move(database));
    volume.setVolumeId(3);
    volume.setServer(true);
    const TwObjectType type = TwFileGroup().getObjectType();
    volume.addPruningCallback(type, std::make_unique<TwPruningCallback>(
                                        std::make_unique<TwBasicPruneCheckFactory<TwServerPruneCheck>>(),
                                        TwPrunedVersionsField::SERVER, true, true));
    volume.addFileFilterCallback(type, std::make_unique<TwFileFilterCallback>(TwPrunedVersionsField::SERVER));
    if (!volume.open())
        return false;
    createMetrics(volume, 5);
    return true;
}

}  // namespace

TEST(TwPruneCheck, ServerVolumeKeepsTheLastFiveOnServerAndWhatMustStayAndRecordsThePrunes) {
    ConfiguredVolume f;
    f.configure(true);
    test::LogCapture pruning(kGroupLog, TW_LEVEL_DEBUG1);
    test::LogCapture reasons(kReasons, TW_LEVEL_DEBUG3);
    TwRecord group = serverGroup();
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), group, 0));
    f.drain();

    std::unique_ptr<TwRecord> stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(u"!3_16", TwFileGroup::lastKeyOf(*stored, nullptr));
    for (const char16_t* kept : {u"!3_16", u"!3_15", u"!3_14", u"!3_13", u"!3_12", u"!3_11", u"!3_1", u"!3_2", u"!5_1"})
        EXPECT_TRUE(hasVersion(*stored, kept)) << toUtf8(kept);
    for (const char16_t* gone : {u"!3_10", u"!3_3", u"!6_1", u"!8_1"})
        EXPECT_FALSE(hasVersion(*stored, gone)) << toUtf8(gone);
    EXPECT_TRUE(pruning.contains("Pruning /tw/5/g:!3_10"));
    EXPECT_TRUE(reasons.contains("Not pruning !3_11 because it is marked for preservation"));
    EXPECT_TRUE(reasons.contains("Not pruning !3_1 because it has been immunized"));
    EXPECT_TRUE(reasons.contains("Not pruning !3_2 because it is needed for replication"));
    EXPECT_TRUE(reasons.contains("Not pruning !5_1 because it is the most recent version from its volume and a branch"));

    // The synced map holds the highest pruned counter of each volume.
    EXPECT_EQ(10, prunedCounter(*stored, "pruned_versions", "3"));
    EXPECT_EQ(1, prunedCounter(*stored, "pruned_versions", "6"));
    EXPECT_FALSE(stored->findField("client_pruned_versions").isValid());
    EXPECT_EQ(0, stored->findField("pruned_versions").flags() & TwRecordField::LOCAL);

    // The pruned records are kept in the history, and their stored data is to be deleted.
    std::vector<TwFileInfo> history;
    ASSERT_TRUE(TwPruneHistory::getPruneHistory(history, *stored));
    std::vector<TwString> historyKeys;
    for (const TwFileInfo& info : history)
        historyKeys.push_back(info.getStorageKey());
    std::sort(historyKeys.begin(), historyKeys.end());
    const std::vector<TwString> expected = {u"file:///store/!3_10", u"file:///store/!3_3", u"file:///store/!6_1"};
    EXPECT_EQ(expected, historyKeys);
    std::vector<TwString> removals = expected;
    removals.push_back(u"file:///store/!8_1");
    EXPECT_EQ(removals, removalStorageKeys(*f.volume));

    // A pruned version sent again stays out, and its data is not asked to go twice.
    TwRecord again(*stored);
    TwRecord map(TwRecord::noStorage);
    ASSERT_TRUE(again.findField("global_map").openRecord(map));
    map.set("!3_10", version(u"!3_10", true, u"!3_9"), 0);
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), again, 0));
    f.drain();
    EXPECT_TRUE(pruning.contains("Avoiding revivification of file key !3_10 in /tw/5/g"));
    stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(hasVersion(*stored, u"!3_10"));
    EXPECT_TRUE(hasVersion(*stored, u"!3_11"));
    EXPECT_EQ(removals, removalStorageKeys(*f.volume));
}

TEST(TwPruneCheck, ClientVolumeKeepsWhatTheClientNeedsInItsOwnMap) {
    ConfiguredVolume f;
    f.configure(false);
    test::LogCapture reasons(kReasons, TW_LEVEL_DEBUG3);
    TwRecord exempt = version(u"!3_19", false);
    exempt.set("temp_do_not_prune", true, 0);
    TwRecord local = version(u"!3_18", false);
    local.set("have_local_copy", true, 0);
    TwRecord downloading = version(u"!3_17", true);
    downloading.set("download_requested", true, 0);
    TwRecord group = fileGroup(u"/tw/5/g", {{u"!3_20", version(u"!3_20", false, u"!3_16")},
                                            {u"!3_19", exempt},
                                            {u"!3_18", local},
                                            {u"!3_17", downloading},
                                            {u"!3_16", version(u"!3_16", true)},
                                            {u"!3_15", version(u"!3_15", true)},
                                            {u"!3_14", version(u"!3_14", false)}});
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::userToken(), group, 0));

    std::unique_ptr<TwRecord> stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    for (const char16_t* kept : {u"!3_20", u"!3_19", u"!3_18", u"!3_17", u"!3_16"})
        EXPECT_TRUE(hasVersion(*stored, kept)) << toUtf8(kept);
    EXPECT_FALSE(hasVersion(*stored, u"!3_15"));
    EXPECT_FALSE(hasVersion(*stored, u"!3_14"));
    for (const char* line : {"Not pruning !3_20 because it is the most recent key",
                             "Not pruning !3_19 because it is marked as temporarily exempt",
                             "Not pruning !3_18 because a local copy is present",
                             "Not pruning !3_17 because it's marked for download",
                             "Not pruning !3_16 because no more recent version is on the server"})
        EXPECT_TRUE(reasons.contains(line)) << line;

    // The client's own map is client-local; nothing of the server's bookkeeping is written.
    EXPECT_EQ(15, prunedCounter(*stored, "client_pruned_versions", "3"));
    EXPECT_NE(0, stored->findField("client_pruned_versions").flags() & TwRecordField::LOCAL);
    EXPECT_FALSE(stored->findField("pruned_versions").isValid());
    EXPECT_FALSE(stored->findField("prune_history").isValid());
    EXPECT_EQ(nullptr, f.volume->getTaskGroup());
    EXPECT_TRUE(storedOfType(*f.volume, 5, TwFileRemovalRequest().getObjectType()).empty());
}

// Without a readable last key neither check lets anything go, and each says why.
TEST(TwPruneCheck, AGroupWithoutLastKeyPrunesNothing) {
    TwRecord group = fileGroup(u"/tw/5/g", {{u"!3_1", version(u"!3_1", true)}, {u"!3_2", version(u"!3_2", true)}});
    for (bool server : {true, false}) {
        test::LogCapture reasons(kReasons, TW_LEVEL_DEBUG3);
        std::unique_ptr<TwPruneCheck> check;
        if (server)
            check = std::make_unique<TwServerPruneCheck>();
        else
            check = std::make_unique<TwClientPruneCheck>();
        TwRecord copy(group);
        TwRecord pruned;
        EXPECT_FALSE(TwFileGroup::pruneObsoleteVersions(copy, *check, nullptr, nullptr, false, pruned, false));
        EXPECT_EQ(2u, reasons.count("because the last key could not be determined"));
        EXPECT_EQ(0u, pruned.fieldCount());
    }
}

// The server check's rules one at a time on a group of its own (last key !3_9).
TEST(TwPruneCheck, ServerCheckRules) {
    TwRecord pendingElsewhere = version(u"!4_1", false);
    TwRecord destinations;
    destinations.set("/tw/7/copy", false, 0);
    pendingElsewhere.set("copy_destinations", destinations, 0);
    TwRecord odd = version(u"!4_2", true);
    odd.set("copy_destinations", int32_t(1), 0);
    TwRecord copied = version(u"!3_8", false, u"!3_7");
    copied.set("source_dsid", TwPath(u"/tw/5/src"), 0);
    TwRecord group = fileGroup(u"/tw/5/g", {{u"!3_9", version(u"!3_9", true, u"!3_8")},
                                            {u"!3_8", copied},
                                            {u"!3_7", version(u"!3_7", false)},
                                            {u"!4_1", pendingElsewhere},
                                            {u"!4_2", odd},
                                            {u"!4_3", version(u"!4_3", true)}});
    group.set("last_key", TwString(u"!3_9"), TwRecordField::LOCAL);
    struct Case {
        const char16_t* key;
        bool prune;
    } cases[] = {
        {u"!3_9", false},  // the last key
        {u"!3_8", false},  // copied from another group: counts among the 5 kept
        {u"!3_7", true},   // neither on the server nor copied: passed over
        {u"!4_1", true},   // a pending copy, but not on the server
        {u"!4_2", false},  // copy destinations of another type count as pending
        {u"!4_3", true},   // the newest of its volume without a branch
        {u"!4_9", false},  // no such version
    };
    TwServerPruneCheck check;
    for (const Case& c : cases)
        EXPECT_EQ(c.prune, check.shouldPrune(group, c.key)) << toUtf8(c.key);
}

// Removal requests wait for the commit of the save that pruned: attempts that are rolled back
// ask no data to go.
TEST(TwPruneCheck, ASaveThatIsNotCommittedAsksNoDataToGo) {
    ScratchDir dir;
    lvwrite::logInAsUser5();
    lvwrite::FailingSaves* failing = nullptr;
    TwLocalVolume volume;
    ASSERT_TRUE(openPruningServerVolume(volume, dir, failing));

    const TwRecord group = serverGroup();
    failing->failWith(5);
    TwRecord attempt(group);
    EXPECT_EQ(3, volume.saveRecord(lvwrite::superToken(), attempt, 0));
    EXPECT_EQ(10, failing->attempts());
    failing->failWith(0);
    volume.getTaskGroup()->waitForAllTasks();
    EXPECT_TRUE(removalStorageKeys(volume).empty());

    TwRecord committed(group);
    ASSERT_EQ(0, volume.saveRecord(lvwrite::superToken(), committed, 0));
    volume.getTaskGroup()->waitForAllTasks();
    EXPECT_EQ(4u, removalStorageKeys(volume).size());
    volume.close();
    TwLoginManagerTestAccess::reset();
}

// A removal request that cannot be saved when its save runs is tried again, after a delay, until
// it is stored: the pruned data is never left behind for good.
TEST(TwPruneCheck, ARemovalRequestThatFailsIsTriedAgain) {
    ScratchDir dir;
    lvwrite::logInAsUser5();
    lvwrite::FailingSaves* failing = nullptr;
    TwLocalVolume volume;
    ASSERT_TRUE(openPruningServerVolume(volume, dir, failing));
    test::LogCapture retries("datastore.local_volume", TW_LEVEL_INFO);
    test::LogCapture failures(kGroupLog, TW_LEVEL_ERROR);

    // The volume's worker is held until the database fails, so that the requests' first saves
    // meet the failure.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    volume.getTaskGroup()->execute([&]() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return release; });
    });
    TwRecord group = serverGroup();
    ASSERT_EQ(0, volume.saveRecord(lvwrite::superToken(), group, 0));
    failing->failWith(3);
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    changed.notify_all();
    volume.getTaskGroup()->waitForAllTasks();
    EXPECT_TRUE(retries.contains("retrying the file removal request for "));
    EXPECT_TRUE(retries.contains(" in 1 s (failed attempts: 1)"));
    EXPECT_TRUE(failures.contains("saveFileDeletionRequest: saveRecord /tw/5/g:!3_10 failed; status="));

    failing->failWith(0);
    size_t stored = 0;
    for (int i = 0; i < 200 && stored < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stored = removalStorageKeys(volume).size();
    }
    EXPECT_EQ(4u, stored);
    volume.close();
    TwLoginManagerTestAccess::reset();
}

// A key that looks like a file key but does not parse (it sorts first) is passed over by both
// walks: it neither stops the pruning of the others nor lets pruned versions come back.
TEST(TwPruneCheck, MalformedKeysAreSkippedByPruningAndFilter) {
    test::LogCapture log(kGroupLog, TW_LEVEL_DEBUG1);
    TwRecord group = fileGroup(u"/tw/5/g", {{u"!3_", version(u"!3_", true)},
                                            {u"!3_1", version(u"!3_1", true)},
                                            {u"!3_2", version(u"!3_2", true, u"!3_1")}});
    group.set("last_key", TwString(u"!3_2"), TwRecordField::LOCAL);
    TwClientPruneCheck check;
    TwRecord pruned;
    EXPECT_TRUE(TwFileGroup::pruneObsoleteVersions(group, check, nullptr, nullptr, false, pruned, false));
    EXPECT_TRUE(log.contains("skipping malformed file key !3_"));
    EXPECT_TRUE(hasVersion(group, u"!3_"));
    TwRecord map(TwRecord::noStorage);
    ASSERT_EQ(0, group.get("global_map", map));
    EXPECT_NE(0, map.findField("!3_1").flags() & TwRecordField::DROPPED);
    int64_t highest = 0;
    EXPECT_EQ(0, pruned.get("3", highest));
    EXPECT_EQ(1, highest);

    // The stored group lacks both; the well-formed pruned one is dropped, the other stays.
    TwRecord stored = fileGroup(u"/tw/5/g", {{u"!3_2", version(u"!3_2", true, u"!3_1")}});
    TwRecord incoming = fileGroup(u"/tw/5/g", {{u"!3_", version(u"!3_", true)},
                                               {u"!3_1", version(u"!3_1", true)},
                                               {u"!3_2", version(u"!3_2", true, u"!3_1")}});
    TwFileGroup::filterPrunedVersions(incoming, stored, pruned);
    EXPECT_TRUE(log.contains("Error in filterPrunedVersions /tw/5/g"));
    EXPECT_TRUE(log.contains("Avoiding revivification of file key !3_1 in /tw/5/g"));
    EXPECT_FALSE(hasVersion(incoming, u"!3_1"));
    EXPECT_TRUE(hasVersion(incoming, u"!3_"));
    EXPECT_TRUE(hasVersion(incoming, u"!3_2"));
}
