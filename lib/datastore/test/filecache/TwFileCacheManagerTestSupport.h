#pragma once
// A file cache manager over real files: a local volume on "lvol.db" (its database can be made
// to fail writes), the local storage provider on the test's cache folder, "filecache.db", a
// recorder of "file_upload_status" events, and listeners that keep what they are told.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwAuditDump.h"
#include "TwClientCacheDbSchema.h"
#include "TwClientVolumeDbSchema.h"
#include "TwDatastoreSession.h"
#include "TwFileCache.h"
#include "TwFileCacheManager.h"
#include "TwFileCacheTestSupport.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileUploadQueueTestSupport.h"
#include "TwLocalStorageTestSupport.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwQuota.h"
#include "TwSessionTestSupport.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"
#include "TwQuery.h"
#include "TwTestSupport.h"

namespace cmtest {

constexpr uint32_t kLow = 357913941u;
constexpr uint32_t kHigh = 1789569705u;
constexpr uint32_t kMax = 2147483647u;

// Keeps every reference and error it is told of, the thread it ran on and whether that was
// its own task group.
class RefListener : public TwFileRefListener {
public:
    RefListener() : TwFileRefListener(sessiontest::listenerManager()) {}
    ~RefListener() override { stop(); }
    void handleReference(std::unique_ptr<TwFileRef> reference) override {
        std::lock_guard<std::mutex> g(lock);
        onOwnGroup = onOwnGroup && getTaskGroup()->isCallerInTask();
        refs.push_back(std::move(reference));
    }
    void handleError(std::unique_ptr<TwFileGroup> group, const TwString& key) override {
        std::lock_guard<std::mutex> g(lock);
        errors.push_back(toUtf8(group ? group->getPath().getText() : TwString()) + ":" + toUtf8(key));
    }
    size_t refCount() {
        std::lock_guard<std::mutex> g(lock);
        return refs.size();
    }
    size_t errorCount() {
        std::lock_guard<std::mutex> g(lock);
        return errors.size();
    }
    void dropAll() {
        std::lock_guard<std::mutex> g(lock);
        refs.clear();
    }
    std::mutex lock;
    std::vector<std::unique_ptr<TwFileRef>> refs;
    std::vector<std::string> errors;
    bool onOwnGroup = true;
};

struct Version {
    bool onServer = true;
    bool local = false;
    int64_t size = 100;
    TwString cache = u"Cache None";
    TwString storageKey;
    bool downloadRequested = false;
    bool resumable = false;
};

struct ManagerFixture {
    ManagerFixture() : ManagerFixture(nullptr) {}
    // On the directory another process of the test left (its volume, caches and files).
    explicit ManagerFixture(const std::string* existing)
        : dirStorage(existing ? std::make_unique<ScratchDir>(ScratchDir::Existing{}, *existing)
                              : std::make_unique<ScratchDir>()),
          dir(*dirStorage) {
        dir.mkdirs("cache");
        dir.mkdirs("dest");
        dir.write("canary", "canary bytes");
        auto faulty = std::make_unique<lvtest::FaultyDatabase>(
            TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/')));
        faulty->inner().close();
        db = faulty.get();
        volume = std::make_unique<TwLocalVolume>();
        volume->setDatabase(std::move(faulty));
        volume->setVolumeId(3);
        volume->setServer(true);
        volume->open();
        session = std::make_unique<TwDatastoreSession>(volume.get(), TwThreadTaskManager::instance());
        session->open(sessiontest::superToken());
        TwResourceMetrics metrics;
        metrics.setPath(TwDsIdManager::instance().getQuotaDsId(3));
        session->saveObject(metrics, 0);
        TwThreadTaskManager::instance()->start();
    }
    ~ManagerFixture() {
        if (manager) {
            manager->stop();
            manager->cleanup();
        }
        manager.reset();
        EXPECT_EQ(readFile(dir.native("canary")), "canary bytes");
    }

    // A started, enabled manager on "filecache.db" with "small_file" at the limit.
    TwFileCacheManager& start(int64_t limit = 1 << 20) {
        if (manager) {
            manager->stop();
            manager->cleanup();
        }
        manager.reset();
        manager = std::make_unique<TwFileCacheManager>(volume.get());
        manager->setEnabled(true);
        manager->setDatabase(TwClientCacheDbSchema().initDb(TwPath(dir.tw("filecache.db"), u'/')));
        manager->start();
        if (limit >= 0)
            manager->setCacheLimit(u"small_file", limit, false);
        return *manager;
    }

    // A file of size bytes inside the cache folder; its "file://" key.
    TwString file(const std::string& relative, size_t size) {
        dir.mkdirs("cache/" + relative.substr(0, relative.rfind('/')));
        dir.write("cache/" + relative, std::string(size, 'x'));
        return u"file://" + dir.tw("cache/" + relative);
    }

    // Saves the group /tw/3/<name> with one version per entry (keys "!3_1", "!3_2", ... in one
    // line of versions).
    void save(const std::string& name, const std::vector<Version>& versions) {
        TwFileGroup group;
        group.setPath(TwDsId(u"/tw/3/" + fromUtf8(name)));
        group.setName(fromUtf8(name) + u".txt");
        for (size_t i = 0; i < versions.size(); ++i) {
            const Version& v = versions[i];
            TwFileInfo info(v.cache.c_str());
            info.setPresentOnServer(v.onServer);
            info.setHaveLocalCopy(v.local);
            info.setTotalSize(v.size);
            info.setLocalSize(v.local ? v.size : 0);
            info.setStorageKey(v.storageKey);
            if (v.downloadRequested)
                info.setDownloadRequested();
            info.setResumableDownloadRequested(v.resumable);
            const TwString key = keyOf(i + 1);
            if (i > 0)
                info.setPreviousKey(keyOf(i).c_str());
            group.addGlobalFile(key.c_str(), info);
        }
        ASSERT_EQ(session->saveObject(group, 0), 0);
    }
    static TwString keyOf(size_t n) { return u"!3_" + fromUtf8(std::to_string(n)); }
    static TwDsId path(const std::string& name) { return TwDsId(u"/tw/3/" + fromUtf8(name)); }

    std::unique_ptr<TwFileGroup> load(const std::string& name) {
        std::unique_ptr<TwDatastoreObject> object;
        if (session->getObject(path(name), object) != 0)
            return nullptr;
        return std::unique_ptr<TwFileGroup>(dynamic_cast<TwFileGroup*>(object.release()));
    }
    // A copy of the stored version.
    TwFileInfo info(const std::string& name, size_t n = 1) {
        std::unique_ptr<TwFileGroup> group = load(name);
        TwFileInfo* found = group ? group->getFileInfo(keyOf(n)) : nullptr;
        return found ? *found : TwFileInfo();
    }

    // The manager's status report.
    std::string status() {
        const std::string out = dir.native("status.xml");
        ::unlink(out.c_str());
        {
            TwAuditDump dump;
            dump.open(fromUtf8(out));
            manager->getStatus(dump);
        }
        return readFile(out);
    }
    // The cache's part of the report: locked + evictable equals its entries and reservations.
    void expectBalanced(const TwString& cacheName = u"small_file") {
        const std::string all = status();
        const std::string marker = "<cache name=\"" + toUtf8(cacheName) + "\"";
        const size_t at = all.find(marker);
        ASSERT_NE(at, std::string::npos) << all;
        const std::string part = all.substr(at, all.find("</cache>", at) - at);
        int64_t used = 0, held = 0;
        cachetest::totalsOf(part, used, held);
        EXPECT_EQ(used, held) << part;
    }

    std::unique_ptr<ScratchDir> dirStorage;
    ScratchDir& dir;
    twtest::LocalStorageScope storage{dir.tw("cache")};
    lvtest::FaultyDatabase* db = nullptr;
    std::unique_ptr<TwLocalVolume> volume;
    std::unique_ptr<TwDatastoreSession> session;
    std::unique_ptr<TwFileCacheManager> manager;
    uqtest::EventRecorder events;
};

// Writes the bytes of a version marked for download at its storage key and, when complete,
// saves it with its local copy, as the file channel does. False when the version is not
// marked.
inline bool writeDownloaded(TwDatastoreSession& session, const TwDsId& groupPath, const TwString& key,
                            const std::string& bytes, std::unique_ptr<TwFileGroup>& out, bool complete = true) {
    std::unique_ptr<TwDatastoreObject> object;
    if (session.getObject(groupPath, object) != 0)
        return false;
    out.reset(dynamic_cast<TwFileGroup*>(object.release()));
    TwFileInfo* info = out ? out->getFileInfo(key) : nullptr;
    if (!info || !info->isDownloadRequested() || info->getStorageKey().rfind(u"file://", 0) != 0)
        return false;
    const std::string file = toUtf8(info->getStorageKey().substr(7));
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    if (!complete)
        return true;
    info->setHaveLocalCopy(true);
    info->setLocalSize(static_cast<int64_t>(bytes.size()));
    return session.saveObject(*out, 0) == 0;
}

// Stands in for the file syncer and the file channel: an open query over the file groups with
// a version marked for download; for each marked version it writes the bytes and reports the
// completion from its own task group.
class TestDownloader : public TwQueryListener {
public:
    TestDownloader(TwDatastoreSession& session, TwFileCacheManager& manager,
                   const std::string& content = std::string(100, 'd'))
        : TwQueryListener(sessiontest::listenerManager(), false), bytes(content), m_session(session),
          m_manager(manager), m_query(&session) {
        m_query.setName(u"test downloader");
        m_query.setPath(TwPath(u"/", u'/'));
        const TwFileGroup probe;
        m_query.addTest(probe.getObjectType(),
                        std::make_unique<TwMapOp>("global_map", TwMapOp::ANY,
                                                  std::make_unique<TwEqualOp>("download_requested", TwValue(true),
                                                                              false)));
        resume();
        m_query.open(this, 263, false);
    }
    ~TestDownloader() override {
        m_query.close();
        stop();
    }
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>, bool) override {
        auto* group = dynamic_cast<TwFileGroup*>(object.get());
        if (!group)
            return;
        TwFileGroup::FileInfoIterator it(*group);
        TwString key;
        TwFileInfo* info = nullptr;
        bool global = false;
        std::vector<TwString> marked;
        while (it.next(key, info, global))
            if (info->isDownloadRequested() && !info->hasLocalCopy())
                marked.push_back(key);
        for (const TwString& k : marked) {
            const std::string seen = toUtf8(group->getPath().getText() + u"/" + k + u"@" +
                                            group->getFileInfo(k)->getStorageKey());
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (!m_seen.insert(seen).second)
                    continue;
            }
            std::unique_ptr<TwFileGroup> saved;
            if (writeDownloaded(m_session, group->getPath(), k, bytes, saved))
                m_manager.notifyDownloadComplete(std::move(saved), k);
            reports.fetch_add(1);
        }
    }
    const std::string bytes;
    std::atomic<int> reports{0};

private:
    TwDatastoreSession& m_session;
    TwFileCacheManager& m_manager;
    TwQuery m_query;
    std::mutex m_lock;
    std::set<std::string> m_seen;
};

}  // namespace cmtest
