// Conflict resolution of file groups saved on a server volume over SQLite: the current version
// of one chain, a diverged version of another volume split off and saved as a file of its own
// with a name saying where it came from, the cases that cannot be resolved, and a branch whose
// save fails and is tried again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalStorageTestSupport.h"
#include "TwLog.h"
#include "TwPruneHistory.h"
#include "TwPruneTestSupport.h"
#include "TwRecordTypesTestSupport.h"
#include "TwSharing.h"
#include "TwTestSupport.h"

using namespace prunetest;

namespace {

const char* const kGroupLog = "datastore.file.group";

// A version on the server with its predecessor (synced, and as the volume's own link, which the
// server's prune check follows to keep the newest versions), time and origin.
TwRecord versionAfter(const char16_t* key, const char16_t* previous, int64_t modified,
                      const char16_t* origin = nullptr) {
    TwRecord v = version(key, true, previous);
    v.set("previous_key", TwString(previous), TwRecordField::KEEP_FLAGS);
    v.set("last_modified", modified, TwRecordField::KEEP_FLAGS);
    if (origin)
        v.set("origin_workspace", TwPath(origin), TwRecordField::KEEP_FLAGS);
    return v;
}

// The stored group with one more version in its "global_map".
TwRecord withVersion(const TwRecord& stored, const char16_t* key, const TwRecord& v) {
    TwRecord next(stored);
    TwRecord map(TwRecord::noStorage);
    EXPECT_TRUE(next.findField("global_map").openRecord(map));
    map.set(toUtf8(key).c_str(), v, 0);
    return next;
}

TwRecord entryOf(const TwRecord& group, const char* key) { return twtest::sub(twtest::sub(group, "global_map"), key); }

// The file groups of the bucket copied from the source group.
std::vector<TwRecord> branchesOf(TwLocalVolume& volume, const TwDsId& source) {
    std::vector<TwRecord> out;
    for (const TwRecord& group : storedOfType(volume, 5, TwFileGroup().getObjectType())) {
        TwRecord map(TwRecord::noStorage);
        if (group.get("global_map", map) != 0)
            continue;
        for (TwRecordFieldIterator it = map.begin(); it.hasMore(); ++it) {
            TwRecord v(TwRecord::noStorage);
            if (it.current().getRecord(v) && TwFileInfo::sourceDsidOf(v) == source) {
                out.push_back(group);
                break;
            }
        }
    }
    return out;
}

struct ServerVolume : ConfiguredVolume {
    ServerVolume() {
        // The branch's save answers its sharer query on the process's default pool.
        TwThreadTaskManager::instance()->start();
        configure(true);
    }
    ~ServerVolume() {
        drain();
        TwThreadTaskManager::instance()->stop();
    }

    // Saves a new group "dn" name at the path with the chain !1_1 <- !1_2 and answers it as stored.
    TwRecord chain(const char16_t* path, const char16_t* name) {
        TwRecord group = fileGroup(path, {{u"!1_1", versionAfter(u"!1_1", u"", 100)},
                                          {u"!1_2", versionAfter(u"!1_2", u"!1_1", 200)}});
        group.set("dn", TwString(name), 0);
        EXPECT_EQ(0, volume->saveRecord(lvwrite::superToken(), group, 0));
        drain();
        std::unique_ptr<TwRecord> stored = this->stored(TwPath(path));
        return stored ? *stored : TwRecord();
    }

    void saveObject(const char16_t* path, const char16_t* name) {
        TwRecord record = lvwrite::newRecord(path);
        record.set("dn", TwString(name), 0);
        ASSERT_EQ(0, volume->saveRecord(lvwrite::superToken(), record, 0));
    }
};

TEST(TwFileGroupConflicts, OneChainGivesTheLastKeyAndMarksEveryVersion) {
    ServerVolume f;
    const TwRecord first = f.chain(u"/tw/5/g", u"file.txt");
    TwRecord next = withVersion(first, u"!1_3", versionAfter(u"!1_3", u"!1_2", 300));
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), next, 0));
    f.drain();
    // Read back as a component reads it: through a session on the volume.
    TwDatastoreSession session(f.volume, lvwrite::callbackManager());
    session.open(lvwrite::superToken());
    std::unique_ptr<TwRecord> stored;
    ASSERT_EQ(0, session.getRecord(TwPath(u"/tw/5/g"), stored));
    session.close();
    ASSERT_TRUE(stored);
    EXPECT_EQ(TwFileGroup::lastKeyOf(*stored, nullptr), u"!1_3");
    EXPECT_EQ(lvwrite::int64Of(*stored, "last_modified"), 300);
    for (const char16_t* key : {u"!1_1", u"!1_2", u"!1_3"}) {
        ASSERT_TRUE(hasVersion(*stored, key)) << toUtf8(key) << *stored;
        EXPECT_TRUE(TwFileInfo::didConflictResolutionOf(entryOf(*stored, toUtf8(key).c_str()))) << toUtf8(key);
    }
    EXPECT_TRUE(branchesOf(*f.volume, TwDsId(u"/tw/5/g")).empty());

    // The same resolution on the records alone: no branch, and the branch record stays empty.
    TwRecord merged = withVersion(first, u"!1_3", versionAfter(u"!1_3", u"!1_2", 300));
    TwRecord branch;
    TwString branchKey;
    EXPECT_FALSE(TwFileGroup::resolveConflicts(first, merged, branch, branchKey));
    EXPECT_EQ(branch.fieldCount(), 0u);
    EXPECT_EQ(branchKey, u"");
    EXPECT_EQ(TwFileGroup::lastKeyOf(merged, nullptr), u"!1_3");
    EXPECT_EQ(merged.findField("last_key").flags(), TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);
}

TEST(TwFileGroupConflicts, AHeadFromAnotherVolumeIsSavedAsANamedBranch) {
    ServerVolume f;
    f.saveObject(u"/tw/5/laptop", u"Laptop");
    f.saveObject(u"/tw/5/hostile", u"../up/\x01" u"x");
    f.saveObject(u"/tw/8/phone", u"Phone");
    TwShareListElem sharer(8, 8, u"owner@example.com", u"Ann");
    sharer.setPath(TwDsId(u"/tw/5/share"));
    TwRecord sharerRecord = *sharer.getRecord(true);
    TwDatastoreObject::setPathOf(sharerRecord, TwDsId(u"/tw/5/share"));
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), sharerRecord, 0));

    struct Case {
        const char16_t* group;
        const char16_t* name;
        const char16_t* origin;  // null: none
        const char16_t* expected;
    } cases[] = {
        {u"/tw/5/a", u"notes", u"/tw/5/laptop", u"notes (from Laptop)"},
        {u"/tw/5/b", u"report.txt", u"/tw/8/phone", u"report (by Ann).txt"},
        {u"/tw/5/c", u"a.b.txt", nullptr, u"a.b (from unknown workspace).txt"},
        {u"/tw/5/d", u"docs.old/file", u"/tw/5/gone", u"docs.old/file (from unknown workspace)"},
        {u"/tw/5/e", u"x.doc", u"/tw/9/tablet", u"x (by unknown user).doc"},
        // Server text that would change where the file goes is defused.
        {u"/tw/5/f", u"notes", u"/tw/5/hostile", u"notes (from __up__x)"},
    };
    for (const Case& c : cases) {
        const TwRecord first = f.chain(c.group, c.name);
        TwRecord next = withVersion(first, u"!2_1", versionAfter(u"!2_1", u"!1_1", 500, c.origin));
        ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), next, 0)) << toUtf8(c.group);
        f.drain();

        // The diverged version leaves the group's history; the current version stays.
        const std::unique_ptr<TwRecord> stored = f.stored(TwPath(c.group));
        ASSERT_TRUE(stored);
        EXPECT_EQ(TwFileInfo::previousKeyFieldOf(entryOf(*stored, "!2_1")), u"!branch") << toUtf8(c.group);
        EXPECT_EQ(TwFileGroup::lastKeyOf(*stored, nullptr), u"!1_2") << toUtf8(c.group);

        const std::vector<TwRecord> branches = branchesOf(*f.volume, TwDsId(c.group));
        ASSERT_EQ(branches.size(), 1u) << toUtf8(c.group);
        const TwRecord& branch = branches[0];
        TwString name;
        branch.get("dn", name);
        EXPECT_EQ(name, c.expected) << toUtf8(c.group);
        EXPECT_NE(TwDatastoreObject::pathOf(branch), TwDsId(u"/tw/5")) << "a new object of its own";
        const TwRecord map = twtest::sub(branch, "global_map");
        EXPECT_EQ(map.fieldCount(), 1u);
        EXPECT_EQ(TwFileInfo::storageKeyOf(twtest::sub(map, "!2_1")), u"");
    }
}

TEST(TwFileGroupConflicts, HeadsThatCannotBeResolved) {
    ServerVolume f;
    const TwRecord first = f.chain(u"/tw/5/g", u"file.txt");
    TwRecord two = withVersion(withVersion(first, u"!2_1", versionAfter(u"!2_1", u"!1_1", 500)), u"!3_1",
                               versionAfter(u"!3_1", u"!1_1", 600));
    std::string thrown;
    try {
        f.volume->saveRecord(lvwrite::superToken(), two, 0);
    } catch (const TwException& e) {
        thrown = toUtf8(e.getMessage());
    }
    EXPECT_EQ(thrown, "Multiple branch candidates on dsid /tw/5/g");
    f.drain();
    const std::unique_ptr<TwRecord> stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(hasVersion(*stored, u"!2_1"));
    EXPECT_TRUE(branchesOf(*f.volume, TwDsId(u"/tw/5/g")).empty());

    // Versions that are no file keys are never heads: the last key is left alone.
    test::LogCapture log(kGroupLog, TW_LEVEL_DEBUG3);
    TwRecord slots = fileGroup(u"/tw/5/d", {{u"delta", version(u"delta", false)}});
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), slots, 0));
    std::unique_ptr<TwRecord> storedSlots = f.stored(TwPath(u"/tw/5/d"));
    ASSERT_TRUE(storedSlots);
    TwRecord more = withVersion(*storedSlots, u"signature", version(u"signature", false));
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), more, 0));
    EXPECT_TRUE(log.contains("No last key for file group /tw/5/d"));
    storedSlots = f.stored(TwPath(u"/tw/5/d"));
    bool hasLastKey = true;
    TwFileGroup::lastKeyOf(*storedSlots, &hasLastKey);
    EXPECT_FALSE(hasLastKey);

    // A record without versions is left as it is, with one line.
    twtest::MessageCapture lines(kGroupLog, TW_LEVEL_DEBUG3);
    TwRecord bare = typestest::without(first, "global_map");
    const TwRecord before = bare;
    TwRecord branch;
    TwString key;
    EXPECT_FALSE(TwFileGroup::resolveConflicts(first, bare, branch, key));
    EXPECT_TRUE(bare == before);
    std::vector<std::string> debug2;
    for (const std::string& line : lines.messages())
        if (line.rfind("branchChildMap:", 0) == 0)
            debug2.push_back(line);
    EXPECT_EQ(debug2, std::vector<std::string>{"branchChildMap: TwFileGroup /tw/5/g has no global_map"});
}

TEST(TwFileGroupConflicts, ConflictNamesAndSanitizedText) {
    struct Case {
        const char16_t* name;
        const char16_t* suffix;
        const char16_t* expected;
    } names[] = {
        {u"report.txt", u"by Ann", u"report (by Ann).txt"},
        {u"notes", u"from Laptop", u"notes (from Laptop)"},
        {u"a.b.txt", u"x", u"a.b (x).txt"},
        {u"docs.old/file", u"x", u"docs.old/file (x)"},
        {u".profile", u"x", u" (x).profile"},
    };
    for (const Case& c : names)
        EXPECT_EQ(TwFileGroup::makeConflictName(c.name, c.suffix), c.expected) << toUtf8(c.name);

    struct Text {
        const char16_t* in;
        const char16_t* out;
    } texts[] = {
        {u"Laptop", u"Laptop"},
        {u"a/b\\c", u"a_b_c"},
        {u"..", u"_"},
        {u"...x", u"_.x"},
        {u"x..", u"x.."},
        {u"tab\tnew\nline\x7f", u"tab_new_line_"},
    };
    for (const Text& t : texts)
        EXPECT_EQ(TwFileGroup::sanitizeNameText(t.in), t.out) << toUtf8(t.in);
}

TEST(TwFileGroupConflicts, HostileRecordsNeitherCrashNorHang) {
    // Each hostile map is resolved against an empty and against a stored record, walked for
    // dead revisions and filtered: whatever is refused is refused by an exception of the
    // datastore, never by a crash.
    std::vector<TwRecord> maps;
    TwRecord cycle;
    cycle.set("!7_1", versionAfter(u"!7_1", u"!7_2", 1), TwRecordField::KEEP_FLAGS);
    cycle.set("!7_2", versionAfter(u"!7_2", u"!7_1", 2), TwRecordField::KEEP_FLAGS);
    maps.push_back(cycle);
    TwRecord odd;
    odd.set("!7_", versionAfter(u"!7_", u"", 1), TwRecordField::KEEP_FLAGS);
    odd.set("!-1_2", versionAfter(u"!-1_2", u"!7_", 2), TwRecordField::KEEP_FLAGS);
    odd.set("!7_3", TwString(u"not a record"), TwRecordField::KEEP_FLAGS);
    odd.set("!8_1", versionAfter(u"!8_1", u"!7_3", 3), TwRecordField::KEEP_FLAGS);
    odd.set("!9_1", int64_t(5), TwRecordField::KEEP_FLAGS);
    maps.push_back(odd);
    TwRecord many;
    for (int i = 1; i <= 10000; ++i)
        many.set(("!7_" + std::to_string(i)).c_str(),
                 versionAfter(fromUtf8("!7_" + std::to_string(i)).c_str(),
                              i == 1 ? u"" : fromUtf8("!7_" + std::to_string(i - 1)).c_str(), i),
                 TwRecordField::KEEP_FLAGS);
    maps.push_back(many);

    TwRecord prunedMap;
    prunedMap.set("7", int64_t(3), TwRecordField::KEEP_FLAGS);
    for (const TwRecord& map : maps) {
        TwRecord group = fileGroup(u"/tw/5/h", {});
        group.set("global_map", map, TwRecordField::KEEP_FLAGS);
        group.set("pruned_versions", prunedMap, TwRecordField::KEEP_FLAGS);
        for (const TwRecord& previous : {TwRecord(), TwRecord(group)}) {
            TwRecord merged(group);
            TwRecord branch;
            TwString key;
            try {
                TwFileGroup::resolveConflicts(previous, merged, branch, key);
            } catch (const TwFileConflictResolutionException&) {
            }
        }
        TwRecord globals = twtest::sub(group, "global_map");
        for (TwRecordFieldIterator it = map.begin(); it.hasMore(); ++it) {
            const TwString key = fromUtf8(it.current().name());
            if (key == u"!7_5000" || map.fieldCount() < 100) {
                try {
                    TwVersionSuccessorMap successors(globals, key);
                    TwFileGroup::exciseVersion(globals, key, successors);
                } catch (const TwRecordException&) {
                }
            }
        }
        TwRecord incoming(group);
        TwFileGroup::filterPrunedVersions(incoming, fileGroup(u"/tw/5/h", {{u"!1_1", version(u"!1_1", true)}}),
                                          prunedMap);
        EXPECT_FALSE(hasVersion(incoming, u"!7_2"));
    }
    // The long chain has one head, its newest version.
    TwRecord group = fileGroup(u"/tw/5/h", {});
    group.set("global_map", many, TwRecordField::KEEP_FLAGS);
    EXPECT_EQ(TwFileGroup::getHeadKeys(group), std::set<TwString>{u"!7_10000"});
}

TEST(TwFileGroupConflicts, AFailedBranchSaveIsTriedAgain) {
    lvwrite::logInAsUser5();
    ScratchDir dir;
    auto* database = new lvwrite::FailingSaves(lvwrite::sqliteDatabase(dir));
    TwLocalVolume volume;
    volume.setDatabase(std::unique_ptr<TwDatabase>(database));
    volume.setVolumeId(lvwrite::kVolumeId);
    volume.setServer(true);
    ASSERT_TRUE(volume.open());
    createMetrics(volume, 5);
    test::LogCapture log(kGroupLog, TW_LEVEL_ERROR);
    test::LogCapture retries("datastore.local_volume", TW_LEVEL_INFO);

    TwRecord group = fileGroup(u"/tw/5/g", {{u"!1_1", versionAfter(u"!1_1", u"", 100)},
                                            {u"!1_2", versionAfter(u"!1_2", u"!1_1", 200)}});
    group.set("dn", TwString(u"notes"), 0);
    ASSERT_EQ(0, volume.saveRecord(lvwrite::superToken(), group, 0));
    std::unique_ptr<TwRecord> stored;
    ASSERT_EQ(0, volume.getFromDb(TwPath(u"/tw/5/g"), stored, nullptr));

    // The volume's worker is held until the database fails, so that the branch's first save
    // meets the failure.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    volume.getTaskGroup()->execute([&]() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return release; });
    });
    TwRecord next = withVersion(*stored, u"!2_1", versionAfter(u"!2_1", u"!1_1", 500));
    ASSERT_EQ(0, volume.saveRecord(lvwrite::superToken(), next, 0));
    database->failWith(3);
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    changed.notify_all();
    volume.getTaskGroup()->waitForAllTasks();
    EXPECT_TRUE(log.contains("saveReplicatedGroup: saveRecord /tw/5 failed; status="));
    EXPECT_TRUE(retries.contains("retrying the save of branch !2_1 of /tw/5 in 1 s (failed attempts: 1)"));
    EXPECT_TRUE(branchesOf(volume, TwDsId(u"/tw/5/g")).empty());

    database->failWith(0);
    std::vector<TwRecord> branches;
    for (int i = 0; i < 200 && branches.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        branches = branchesOf(volume, TwDsId(u"/tw/5/g"));
    }
    ASSERT_EQ(branches.size(), 1u);
    TwString name;
    branches[0].get("dn", name);
    EXPECT_EQ(name, u"notes (from unknown workspace)");
    volume.close();
    TwLoginManagerTestAccess::reset();
}

// A branch is served as a file of its own: its version gets its own copy of the bytes of the
// version it was split from, once the server holds them (they may still be on their way up).
TEST(TwFileGroupConflicts, ABranchGetsItsOwnCopyOfTheLosingVersionsBytes) {
    ScratchDir store;
    twtest::LocalStorageScope storage({store.tw()});
    ServerVolume f;
    f.saveObject(u"/tw/5/laptop", u"laptop-b");
    const TwRecord first = f.chain(u"/tw/5/g", u"report.txt");
    TwRecord losing = versionAfter(u"!2_1", u"!1_1", 500, u"/tw/5/laptop");
    losing.set("present_on_server", false, 0);
    losing.set("storage_key", TwString(), 0);
    TwRecord next = withVersion(first, u"!2_1", losing);
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), next, 0));
    f.drain();
    EXPECT_TRUE(branchesOf(*f.volume, TwDsId(u"/tw/5/g")).empty()) << "a branch without bytes";

    // The upload of the losing version completes.
    const std::string bytes(7000, 'b');
    store.write("up/report.!2_1", bytes);
    std::unique_ptr<TwRecord> stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    TwRecord map(TwRecord::noStorage);
    TwRecord uploaded(TwRecord::noStorage);
    ASSERT_TRUE(stored->findField("global_map").openRecord(map));
    ASSERT_TRUE(map.findField("!2_1").openRecord(uploaded));
    const TwString sourceKey = u"file://" + store.tw("up/report.!2_1");
    uploaded.set("present_on_server", true, 0);
    uploaded.set("storage_key", sourceKey, 0);
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), *stored, 0));

    std::vector<TwRecord> branches;
    for (int i = 0; i < 100 && branches.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        branches = branchesOf(*f.volume, TwDsId(u"/tw/5/g"));
    }
    ASSERT_EQ(branches.size(), 1u);
    TwString name;
    branches[0].get("dn", name);
    EXPECT_EQ(name, u"report (from laptop-b).txt");
    const TwRecord copy = entryOf(branches[0], "!2_1");
    EXPECT_TRUE(TwFileInfo::presentOnServerOf(copy));
    const TwString copyKey = TwFileInfo::storageKeyOf(copy);
    ASSERT_FALSE(copyKey.empty());
    EXPECT_NE(copyKey, sourceKey) << "its own copy, not the source's file";
    TwPath copyPath;
    ASSERT_EQ(0, TwStorageManager::instance()->keyToPath(copyKey, copyPath));
    std::ifstream in(toUtf8(copyPath.getText()), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_EQ(lvwrite::int64Of(copy, "total_size"), 7000);
}

TEST(TwFileGroupConflicts, RetriesStopWithTheVolume) {
    lvwrite::logInAsUser5();
    ScratchDir dir;
    TwLocalVolume volume;
    volume.setDatabase(lvwrite::sqliteDatabase(dir));
    volume.setVolumeId(lvwrite::kVolumeId);
    volume.setServer(true);
    ASSERT_TRUE(volume.open());
    EXPECT_EQ(TwLocalVolume::retryDelay(1).sec, 1);
    EXPECT_EQ(TwLocalVolume::retryDelay(4).sec, 8);
    EXPECT_EQ(TwLocalVolume::retryDelay(40).sec, 300);

    // A retry that keeps failing waits minutes between attempts; closing drops it without
    // running it again.
    std::atomic<int> attempts{0};
    volume.retryLater([&]() { return ++attempts > 100; }, u"a test attempt", 9);
    volume.close();
    EXPECT_EQ(attempts.load(), 0);
    test::LogCapture log("datastore.local_volume", TW_LEVEL_ERROR);
    volume.retryLater([&]() { return ++attempts > 0; }, u"a late attempt", 1);
    EXPECT_TRUE(log.contains("volume closed; giving up a late attempt after 1 failed attempts"));
    EXPECT_EQ(attempts.load(), 0);
    TwLoginManagerTestAccess::reset();
}

}  // namespace
