// The sync manager's shared folders (from received share infos), its sync sets and the
// removal of local copies that are no longer shared, over a real client volume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>

#include "TwBucketSyncSet.h"
#include "TwCollection.h"
#include "TwPermissionsSet.h"
#include "TwSharedFolderSyncSet.h"
#include "TwSharing.h"
#include "TwSyncManagerTestSupport.h"

namespace {

using synctest::kUser;

const char* const kLog = "datastore.sync.manager";

using synctest::countLogged;
using synctest::logged;

// A received share info of the folder: its own dsid, the folder's "filefolder" mask.
std::unique_ptr<TwReceivedShareInfo> share(const TwDsId& folder, uint32_t mask, bool hidden = false,
                                           const char16_t* key = u"sharefolder_perms") {
    auto info = std::make_unique<TwReceivedShareInfo>();
    info->setPath(TwDsIdManager::instance().getRecvShareInfoDsId(kUser, key, static_cast<uint32_t>(folder.getBucketId()),
                                                                 folder.getUniquePart()));
    info->getPermissionSet().setPermission(u"filefolder", mask);
    info->setHidden(hidden);
    info->setSyncStatus(5);
    info->addMembership(folder, u"share_recv_info", 0, true, false);
    return info;
}

TwDsId dsid(const std::string& text) { return TwDsId(fromUtf8(text)); }

class SyncSharesFixture : public synctest::SyncManagerFixture {
protected:
    // Saves an object (a folder when parent is given as a folder's child) in the local volume.
    void save(TwDatastoreObject& object) { ASSERT_EQ(0, session()->saveObject(object, 0)); }
    void folder(const TwDsId& path, const TwDsId& parent = TwDsId()) {
        TwCollection c;
        c.setPath(path);
        if (parent.isValid())
            c.addMembership(parent, u"filefolder", 0, false, false);
        save(c);
    }
    void file(const TwDsId& path, const TwDsId& parent) {
        TwDatastoreObject o;
        o.setPath(path);
        o.addMembership(parent, u"filefolder", 0, false, false);
        save(o);
    }
    bool exists(const TwDsId& path) {
        std::unique_ptr<TwDatastoreObject> out;
        return session()->getObject(path, out) == 0 && out;
    }
    TwSharedFolderSyncSet* sharedSet(int32_t bucket) {
        auto sets = sync->getSyncSets();
        auto it = sets.find(bucket);
        return it == sets.end() ? nullptr : dynamic_cast<TwSharedFolderSyncSet*>(it->second);
    }
};

TEST_F(SyncSharesFixture, ShareInfosMakeSharedFolderSets) {
    TwSyncManager& m = started();
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    m.handleShareInfoUpdate(share(dsid("/tw/100/folder_a"), 3));
    m.handleShareInfoUpdate(share(dsid("/tw/100/folder_b"), 1));
    TwSharedFolderSyncSet* set = sharedSet(100);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->getSyncFolders(), (std::vector<TwPath>{dsid("/tw/100/folder_a"), dsid("/tw/100/folder_b")}));
    EXPECT_EQ(m.getSyncSets().size(), 2u);  // the own bucket's and this one

    // Skipped: an album share, a folder of the user's own bucket, another type of object.
    m.handleShareInfoUpdate(share(dsid("/tw/101/album"), 1, false, u"default_perms"));
    EXPECT_TRUE(logged(log, "handleShareInfoUpdate: ignoring album share record: "));
    m.handleShareInfoUpdate(share(dsid("/tw/42/mine"), 1));
    EXPECT_TRUE(logged(log, "handleShareInfoUpdate: Getting folder shared with oneself at "));
    auto plain = std::make_unique<TwDatastoreObject>();
    plain->setPath(dsid("/tw/100/plain"));
    m.handleShareInfoUpdate(std::move(plain));
    EXPECT_TRUE(logged(log, "handleShareInfoUpdate: getting wrong object type at /tw/100/plain"));
    EXPECT_EQ(sharedSet(101), nullptr);
    EXPECT_EQ(m.getSyncSets().size(), 2u);

    // The own bucket once.
    m.addSyncPath(working(), false, true);
    EXPECT_TRUE(logged(log, "addSyncPath - path already being synced: "));
    EXPECT_NE(dynamic_cast<TwBucketSyncSet*>(m.getSyncSets()[kUser]), nullptr);

    // Stopping drops the shared-folder sets and keeps the own one.
    m.stopSyncManager();
    EXPECT_EQ(sharedSet(100), nullptr);
    EXPECT_EQ(m.getSyncSets().size(), 1u);
}

TEST_F(SyncSharesFixture, AFolderNoLongerSyncedHasItsStatusSavedAsZero) {
    TwSyncManager& m = started();
    for (bool hidden : {true, false}) {
        const TwDsId folderId = dsid(hidden ? "/tw/100/hidden_one" : "/tw/100/masked_one");
        std::unique_ptr<TwReceivedShareInfo> info = share(folderId, hidden ? 1 : 2, hidden);
        save(*info);
        m.handleShareInfoUpdate(std::move(info));
        std::unique_ptr<TwDatastoreObject> out;
        ASSERT_EQ(0, session()->getObject(share(folderId, 0)->getPath(), out));
        auto* stored = dynamic_cast<TwReceivedShareInfo*>(out.get());
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->getSyncStatus(), 0) << hidden;
    }
    // Before the first batch is complete the folders only wait.
    EXPECT_EQ(m.getPendingShareIds().size(), 2u);
    EXPECT_EQ(sharedSet(100), nullptr);
}

TEST_F(SyncSharesFixture, TheFirstBatchRemovesEachUnsyncedBucketOnce) {
    TwSyncManager& m = started();
    folder(dsid("/tw/200/gone_a"));
    file(dsid("/tw/200/file_a"), dsid("/tw/200/gone_a"));
    folder(dsid("/tw/200/gone_b"));
    m.handleShareInfoUpdate(share(dsid("/tw/100/kept"), 1));
    m.handleShareInfoUpdate(share(dsid("/tw/100/lost"), 0));  // bucket 100 has a set: waits
    m.handleShareInfoUpdate(share(dsid("/tw/200/gone_a"), 0));
    m.handleShareInfoUpdate(share(dsid("/tw/200/gone_b"), 0));
    ASSERT_EQ(m.getPendingShareIds().size(), 3u);

    synctest::Events events;
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    m.handleShareInfoUpdatesComplete();
    EXPECT_EQ(countLogged(log, "sync_chid_200"), 1u);  // one bucket removal
    EXPECT_FALSE(exists(dsid("/tw/200/gone_a")));
    EXPECT_FALSE(exists(dsid("/tw/200/file_a")));
    EXPECT_FALSE(exists(dsid("/tw/200/gone_b")));
    EXPECT_EQ(m.getPendingShareIds(), (std::vector<TwDsId>{dsid("/tw/100/lost")}));
    EXPECT_EQ(events.buckets(), (std::vector<uint32_t>{static_cast<uint32_t>(kUser)}));
}

TEST_F(SyncSharesFixture, PausedNoShareQueryOpens) {
    TwSyncManager& m = started();
    m.pause();
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    m.syncSharedFolders();
    EXPECT_TRUE(logged(log, "Skip syncing shared folders since the client is in pausing state"));
    EXPECT_FALSE(logged(log, "opening query"));
    m.resume();
    m.syncSharedFolders();
    EXPECT_TRUE(logged(log, "opening query for TwReceivedShardInfo"));
    m.syncSharedFolders();
    EXPECT_TRUE(logged(log, "syncSharedFolders: previous query not properly stopped"));
}

TEST_F(SyncSharesFixture, SubtreeRemovalStopsAtTheDepthLimit) {
    TwSyncManager& m = started();
    std::vector<TwDsId> chain{dsid("/tw/300/level_0")};
    folder(chain[0]);
    for (int i = 1; i <= 101; ++i) {
        chain.push_back(dsid("/tw/300/level_" + std::to_string(i)));
        folder(chain[i], chain[i - 1]);
    }
    twtest::MessageCapture log(kLog, TW_LEVEL_ERROR);
    EXPECT_FALSE(m.removeFolderObjects(chain[0], TwSyncManager::REMOVE_FLAGS, 1, {}, 0));
    EXPECT_TRUE(logged(log, "removeFolderObjects: maximum recursion depth reached."));
    for (const TwDsId& level : chain)
        EXPECT_TRUE(exists(level)) << toUtf8(level.getText());
}

TEST_F(SyncSharesFixture, RemovingASharedFolderKeepsTheFoldersStillShared) {
    TwSyncManager& m = started();
    const TwDsId top = dsid("/tw/100/top"), shared = dsid("/tw/100/still_shared"), plain = dsid("/tw/100/plain");
    folder(top);
    folder(shared, top);
    file(dsid("/tw/100/inner"), shared);
    folder(plain, top);
    file(dsid("/tw/100/deep"), plain);
    m.handleShareInfoUpdate(share(shared, 1));
    ASSERT_NE(sharedSet(100), nullptr);

    EXPECT_TRUE(m.removeSharedFolder(top));
    EXPECT_FALSE(exists(top));
    EXPECT_FALSE(exists(plain));
    EXPECT_FALSE(exists(dsid("/tw/100/deep")));
    EXPECT_TRUE(exists(shared));
    EXPECT_TRUE(exists(dsid("/tw/100/inner")));

    // Gone already: skipped with its line.
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG1);
    EXPECT_FALSE(m.removeObject(top, TwSyncManager::REMOVE_FLAGS, 1));
    EXPECT_TRUE(logged(log, "removeObject: failed to remove object with dsid /tw/100/top. object not found"));
}

TEST_F(SyncSharesFixture, OnlyABucketSharedWithTheUserIsRemovedWhole) {
    TwSyncManager& m = started();
    const TwDsId own = dsid("/tw/42/own_folder");
    folder(own);
    file(dsid("/tw/42/own_file"), own);
    // The user's own bucket (synced by its bucket set) never goes whole.
    EXPECT_FALSE(m.removeSharedFolder(own));
    EXPECT_TRUE(exists(own));
    EXPECT_TRUE(exists(dsid("/tw/42/own_file")));

    // A bucket without any set does.
    folder(dsid("/tw/400/other"));
    EXPECT_FALSE(m.removeSharedFolder(dsid("/tw/400/other")));
    EXPECT_FALSE(exists(dsid("/tw/400/other")));
}

TEST_F(SyncSharesFixture, RemoveAllObjectsTakesTheRemovedOnesToo) {
    TwSyncManager& m = started();
    folder(dsid("/tw/500/live"));
    folder(dsid("/tw/500/dead"));
    // Removed, but kept as a removed record that the query reports.
    ASSERT_EQ(0, session()->removeRecord(dsid("/tw/500/dead"), 0, 0));
    twtest::MessageCapture log(kLog, TW_LEVEL_DEBUG2);
    m.removeAllObjects(TwDsIdManager::instance().getWorkingDsId(500), 1);
    EXPECT_FALSE(exists(dsid("/tw/500/live")));
    EXPECT_TRUE(logged(log, "/tw/500/dead"));
}

}  // namespace

namespace {

// On each event, asks the manager from another thread for state behind its locks and waits
// for the answer: a poster holding those locks would never see it.
class AskingListener : public TwPlatformEventListener {
public:
    explicit AskingListener(TwSyncManager& m) : m_manager(m) { TwPlatformEventManager::instance().addListener(this); }
    ~AskingListener() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent*, int32_t) override {
        auto answer = std::async(std::launch::async, [this] {
            m_manager.getSyncSets();
            m_manager.getSyncStatus();
        });
        if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            ++answered;
        else
            ++blocked;
    }
    std::atomic<int> answered{0}, blocked{0};

private:
    TwSyncManager& m_manager;
};

TEST_F(SyncSharesFixture, EventsArePostedWithoutTheManagersLocks) {
    TwSyncManager& m = started();
    AskingListener listener(m);
    m.handleShareInfoUpdatesComplete();  // the bucket sync event of the own bucket
    m.handleMainChannelConnected();      // a sync event with code 64
    m.fireSyncStatusEvent(0);
    EXPECT_EQ(listener.blocked.load(), 0);
    EXPECT_GE(listener.answered.load(), 3);
    m.stop();  // stops before the listener goes
}

}  // namespace
