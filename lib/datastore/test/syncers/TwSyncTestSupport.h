#pragma once
// Helpers of the syncers' tests: a client volume and a server-mode volume over SQLite files in
// scratch folders (the server one answering the bucket change id and, when asked, queries for a
// folder's whole contents, as the service does), a local and a remote session on them, and a
// host that stands in for the sync manager and keeps what the sets and syncers ask of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwClientFailureReport.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatabase.h"
#include "TwDatabaseListener.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwFileGroup.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginManager.h"
#include "TwMembershipSpec.h"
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

// A server volume that answers queries for everything below a folder at any depth on its own,
// so that each delivery can be slowed: for such a query every record of the query's path is
// read from the store, tested in memory with a tester that follows live memberships upwards,
// and delivered in path order. pauseMs slows each delivery, so that a test can act while one
// runs.
class FolderQueryVolume : public ChidVolume {
public:
    int executeQuery(const TwAuthToken& token, TwQuery& query) override {
        bool recursive = false;
        for (const TwQuery::TestSpec& spec : query.getTestSpecs())
            recursive = recursive || dynamic_cast<const TwRecursiveChildSpec*>(spec.getMemberSpec()) != nullptr;
        if (!recursive)
            return ChidVolume::executeQuery(token, query);
        if (const int status = folderQueryStatus.load())
            return status;
        TwQuery all;
        all.setPath(query.getPath());
        TwDatastoreObject probe;
        all.addTestSpec(probe.getObjectType(), nullptr, "", true, -1, 0);
        UnderOwner tester;
        if (getDatabase()->executeQuery(all, tester) != 0)
            return 3;
        for (auto& entry : tester.records) {
            if (!query.testRecord(*entry.second, nullptr, false, &tester))
                continue;
            if (pauseMs.load() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs.load()));
            query.handleUpdate(std::make_unique<TwRecord>(*entry.second), nullptr, true);
        }
        query.updatesComplete();
        return 0;
    }
    std::atomic<int> pauseMs{0};
    // Not 0: such a query fails with this status.
    std::atomic<int> folderQueryStatus{0};

private:
    struct UnderOwner : TwDatabaseListener, TwRecursiveMembershipTester {
        void handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) override {
            const TwString path = TwDatastoreObject::pathOf(*record).getText();
            records[path] = std::move(record);
        }
        bool test(const TwRecord& record, const TwDsId& owner) override { return under(record, owner, 0); }
        bool under(const TwRecord& record, const TwDsId& owner, int depth) {
            if (depth > 64)
                return false;
            TwDatastoreObject::Memberships memberships;
            TwDatastoreObject::membershipsOf(record, memberships);
            for (const auto& m : memberships) {
                if (m.second.isRemoved())
                    continue;
                if (TwDsId(m.second.getVectorPath()) == owner)
                    return true;
                auto parent = records.find(m.second.getVectorPath().getText());
                if (parent != records.end() && under(*parent->second, owner, depth + 1))
                    return true;
            }
            return false;
        }
        std::map<TwString, std::unique_ptr<TwRecord>> records;
    };
};

// A volume over a SQLite file in a scratch folder.
struct SqliteVolume {
    SqliteVolume(bool server, int32_t id, bool folderQueries = false) {
        if (folderQueries)
            volume = std::make_unique<FolderQueryVolume>();
        else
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
// opened as the super user, and the host over them. With folderQueries the server answers
// queries for a folder's whole contents, and manual folder syncs go through a session of their
// own whose callbacks run on a task manager of their own, as the sync manager's do.
struct SyncFixture {
    explicit SyncFixture(bool folderQueries = false)
        : local(false, 3), server(true, 9, folderQueries), callbacks(u"TwSyncManager_Callbacks"),
          manualCallbacks(u"TwSyncManager_Remote_Background") {
        callbacks.start();
        manualCallbacks.start();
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
        if (folderQueries) {
            manualSession = std::make_unique<TwDatastoreSession>(server.volume.get(), &manualCallbacks);
            manualSession->open(lvtest::superUser());
            host->m_manual = manualSession.get();
        }
    }
    ~SyncFixture() {
        host.reset();
        localSession->close();
        remoteSession->close();
        if (manualSession)
            manualSession->close();
        callbacks.stop();
        manualCallbacks.stop();
        TwLoginManagerTestAccess::reset();
    }

    // Saves a plain object into the server volume; returns its change id there.
    int64_t serve(const TwString& path, uint32_t sp = 2000) {
        TwRecord r = lvtest::record(path);
        if (sp != 2000)
            r.set("sp", sp, 128);
        return serve(r);
    }
    // Saves the record into the server volume and raises the bucket change id to its chid.
    int64_t serve(TwRecord r) {
        EXPECT_EQ(0, remoteSession->saveRecord(r, 0));
        const TwDsId path = TwDatastoreObject::pathOf(r);
        std::unique_ptr<TwRecord> back;
        EXPECT_EQ(0, remoteSession->getRecord(path, back));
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
    TwThreadTaskManager manualCallbacks;
    std::unique_ptr<TwDatastoreSession> localSession;
    std::unique_ptr<TwDatastoreSession> remoteSession;
    std::unique_ptr<TwDatastoreSession> manualSession;
    std::unique_ptr<TestHost> host;
};

}  // namespace synctest
