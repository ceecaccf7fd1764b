#pragma once
// Helpers of the syncers' tests: a client volume and a server-mode volume over SQLite files in
// scratch folders, a local and a remote session on them, and a host that stands in for the sync
// manager and keeps what the sets and syncers ask of it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwClientFailureReport.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwFileGroup.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginManager.h"
#include "TwPlatformEvent.h"
#include "TwSyncSetHost.h"
#include "TwTask.h"

namespace synctest {

struct Restart {
    std::string path;
    uint32_t seconds;
};

// The sync manager's part: sessions, task managers and a record of every call.
class TestHost : public TwSyncSetHost {
public:
    TestHost(TwDatastoreSession* local, TwDatastoreSession* remote)
        : m_local(local), m_remote(remote), m_manager(u"TwSyncManager"), m_background(u"TwSyncManager_Background") {
        m_manager.start();
        m_background.start();
    }
    ~TestHost() override {
        m_manager.stop();
        m_background.stop();
    }

    TwDatastoreSession* getLocalSession() override { return m_local; }
    TwDatastoreSession* getRemoteSession() override { return m_remote; }
    TwDatastoreSession* getManualSyncSession() override { return m_manual ? m_manual : m_remote; }
    TwThreadTaskManager* getTaskManager() override { return &m_manager; }
    TwThreadTaskManager* getBackgroundTaskManager() override { return &m_background; }
    TwPath getWorkingPath() override { return TwDsIdManager::instance().getWorkingDsId(1234); }

    void restartWithDelay(const TwPath& path, uint32_t seconds) override {
        std::lock_guard<std::mutex> g(m_lock);
        restarts.push_back({toUtf8(path.getText()), seconds});
    }
    void notifyBucketDownloadsComplete(const TwPath& path) override {
        std::lock_guard<std::mutex> g(m_lock);
        downloadsComplete.push_back(toUtf8(path.getText()));
    }
    void handleDownloadRequest(std::unique_ptr<TwFileGroup> group) override {
        std::lock_guard<std::mutex> g(m_lock);
        downloadRequests.push_back(toUtf8(group->getPath().getText()));
    }
    void cancelDownload(TwFileGroup* group) override {
        std::lock_guard<std::mutex> g(m_lock);
        cancelled.push_back(group ? toUtf8(group->getPath().getText()) : std::string());
    }
    void removeAllObjects(const TwPath& path, uint32_t flags, bool inStepOnly) override {
        std::lock_guard<std::mutex> g(m_lock);
        removedAll.push_back(toUtf8(path.getText()) + " " + std::to_string(flags) + (inStepOnly ? " in-step" : " all"));
    }
    void removeFolderObjects(const TwPath& folder, uint32_t saveFlags, uint32_t deletionFlags,
                             const std::set<TwPath>&) override {
        std::lock_guard<std::mutex> g(m_lock);
        removedFolders.push_back(toUtf8(folder.getText()) + " " + std::to_string(saveFlags) + " " +
                                 std::to_string(deletionFlags));
    }
    void setSharedFolderSynced(const TwPath& folder, bool synced) override {
        std::lock_guard<std::mutex> g(m_lock);
        syncedStates.push_back(toUtf8(folder.getText()) + (synced ? " 1" : " 0"));
    }
    void saveFailureReport(TwClientFailureReportObject& report) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (auto* failure = dynamic_cast<TwClientSyncDownloadFailure*>(&report))
            failures.push_back(toUtf8(failure->getObjectDsId().getText()) + " " + toUtf8(failure->getReason()) +
                               (failure->isBatchFailure() ? " batch" : ""));
    }

    template <class T>
    T copy(const T& member) {
        std::lock_guard<std::mutex> g(m_lock);
        return member;
    }

    std::vector<Restart> restarts;
    std::vector<std::string> downloadsComplete;
    std::vector<std::string> downloadRequests;
    std::vector<std::string> cancelled;
    std::vector<std::string> removedAll;
    std::vector<std::string> removedFolders;
    std::vector<std::string> syncedStates;
    std::vector<std::string> failures;
    TwDatastoreSession* m_manual = nullptr;

private:
    std::mutex m_lock;
    TwDatastoreSession* m_local;
    TwDatastoreSession* m_remote;
    TwThreadTaskManager m_manager;
    TwThreadTaskManager m_background;
};

// Keeps the "bucket_sync" reports as "bucket inProgress uploads downloads".
class StatusEvents : public TwPlatformEventListener {
public:
    StatusEvents() { TwPlatformEventManager::instance().addListener(this); }
    ~StatusEvents() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (auto* e = dynamic_cast<const TwBucketSyncEvent*>(event))
            reports.push_back(std::to_string(e->bucket) + " " + std::to_string(e->inProgress) + " " +
                              std::to_string(e->initialUploadsComplete) + " " +
                              std::to_string(e->initialDownloadsComplete));
        if (auto* p = dynamic_cast<const TwPrioritySyncEvent*>(event))
            priorities.push_back(p->syncPriority);
    }
    std::vector<std::string> getReports() {
        std::lock_guard<std::mutex> g(m_lock);
        return reports;
    }
    std::vector<int32_t> getPriorities() {
        std::lock_guard<std::mutex> g(m_lock);
        return priorities;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> reports;
    std::vector<int32_t> priorities;
};

// A SQLite volume whose bucket change id is what the test sets (the SQLite store keeps none).
class ChidVolume : public TwLocalVolume {
public:
    int64_t getBucketChangeId(const TwAuthToken&, int32_t) override { return bucketChid.load(); }
    void getBucketChangeId(const TwAuthToken&, int32_t bucket, TwDatastoreResponseListener* listener) override {
        if (listener)
            listener->postBucketChidResponse(static_cast<uint32_t>(bucket), bucketChid.load());
    }
    std::atomic<int64_t> bucketChid{0};
};

// A volume over a SQLite file in a scratch folder.
struct SqliteVolume {
    SqliteVolume(bool server, int32_t id) {
        volume = std::make_unique<ChidVolume>();
        volume->setDatabase(dbtest::sqliteDb(dir));
        volume->setVolumeId(id);
        volume->setServer(server);
    }
    void open() { ASSERT_TRUE(volume->open()); }
    std::string file() { return dbtest::dbFileOf(dir); }

    ScratchDir dir;
    std::unique_ptr<ChidVolume> volume;
};

// A client volume (local) and a server volume (standing in for the server), each with a session
// opened as the super user, and the host over them.
struct SyncFixture {
    SyncFixture() : local(false, 3), server(true, 9), callbacks(u"TwSyncManager_Callbacks") {
        callbacks.start();
        TwLoginManagerTestAccess::reset();
        lvtest::GivingLoginHandler handler;
        EXPECT_TRUE(handler.loadLogin());
        local.open();
        server.open();
        localSession = std::make_unique<TwDatastoreSession>(local.volume.get(), &callbacks);
        remoteSession = std::make_unique<TwDatastoreSession>(server.volume.get(), &callbacks);
        localSession->open(lvtest::superUser());
        remoteSession->open(lvtest::superUser());
        host = std::make_unique<TestHost>(localSession.get(), remoteSession.get());
    }
    ~SyncFixture() {
        host.reset();
        localSession->close();
        remoteSession->close();
        callbacks.stop();
        TwLoginManagerTestAccess::reset();
    }

    // Saves a plain object into the server volume; returns its change id there.
    int64_t serve(const TwString& path, uint32_t sp = 2000) {
        TwRecord r = lvtest::record(path);
        if (sp != 2000)
            r.set("sp", sp, 128);
        EXPECT_EQ(0, remoteSession->saveRecord(r, 0));
        std::unique_ptr<TwRecord> back;
        EXPECT_EQ(0, remoteSession->getRecord(TwDsId(path), back));
        const int64_t chid = back ? TwDatastoreObject::chidOf(*back) : 0;
        if (chid > server.volume->bucketChid.load())
            server.volume->bucketChid = chid;
        return chid;
    }
    // The local record at the path, or null.
    std::unique_ptr<TwRecord> localRecord(const TwString& path) {
        std::unique_ptr<TwRecord> out;
        if (localSession->getRecord(TwDsId(path), out) != 0)
            return nullptr;
        return out;
    }
    // One value through the sqlite3 program over the client volume's file.
    std::string sql(const std::string& statement) {
        const std::string command = "sqlite3 '" + local.file() + "' \"" + statement + "\" 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p)
            pclose(p);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    SqliteVolume local;
    SqliteVolume server;
    TwThreadTaskManager callbacks;
    std::unique_ptr<TwDatastoreSession> localSession;
    std::unique_ptr<TwDatastoreSession> remoteSession;
    std::unique_ptr<TestHost> host;
};

}  // namespace synctest
