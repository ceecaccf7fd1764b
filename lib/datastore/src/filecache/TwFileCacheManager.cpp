#include "TwFileCacheManager.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "TwAuditDump.h"
#include "TwAuthToken.h"
#include "TwCacheLimit.h"
#include "TwClientFileTransferFailureReporter.h"
#include "TwConfigElement.h"
#include "TwCountdown.h"
#include "TwDatabase.h"
#include "TwDatabaseManager.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwFileCache.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileOp.h"
#include "TwFileStat.h"
#include "TwLocalStorage.h"
#include "TwFileTransferEvents.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwStorage.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"

TW_LOG_CATEGORY(s_log, "datastore.file.cache_manager");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const TwString kCacheNone = u"Cache None";
const TwString kCachePendingUpload = u"Cache pending upload";

TwPath versionPath(const TwDsId& groupPath, const TwString& key) {
    TwPath out;
    makeFileVersionPath(out, groupPath, key);
    return out;
}

std::unique_ptr<TwFileGroup> copyOf(const TwFileGroup& group) {
    std::unique_ptr<TwDatastoreObject> clone = const_cast<TwFileGroup&>(group).clone();
    auto* copy = dynamic_cast<TwFileGroup*>(clone.get());
    if (!copy)
        return nullptr;
    clone.release();
    return std::unique_ptr<TwFileGroup>(copy);
}

// A group object of the path alone: what a listener is answered with when the group could
// not be read (a null group would answer nothing).
std::unique_ptr<TwFileGroup> placeholderGroup(const TwDsId& groupPath) {
    auto group = std::make_unique<TwFileGroup>();
    group->setPath(groupPath);
    return group;
}

// The manager whose cache references file references give back: the manager started last,
// else the process's one.
std::atomic<TwFileCacheManager*> s_counting{nullptr};

const struct CounterInstaller {
    CounterInstaller() {
        TwFileReferenceCounter::install([]() -> TwFileReferenceCounter* {
            TwFileCacheManager* counting = s_counting.load();
            return counting ? counting : &TwFileCacheManager::instance();
        });
    }
} s_counterInstaller;

// Runs one clean-up of the caches and schedules the next.
class TwCacheCleanerTask : public TwTask {
public:
    TwCacheCleanerTask(TwFileCacheManager& manager, const TwTimeValue& delay)
        : TwTask(-2, TwThreadTaskManager::instance(), delay), m_manager(manager) {}
    void execute() override {
        m_manager.cacheCleanup();
        m_manager.scheduleCacheCleanup(false);
    }

private:
    TwFileCacheManager& m_manager;
};

// Applies the saved limits at start-up without taking the manager's lock (start holds it
// while it waits for this listener).
class TwCacheLimitListener : public TwQueryListener {
public:
    TwCacheLimitListener(TwDatastoreSession* session, TwFileCacheManager& manager, TwCountdown& countdown)
        : TwQueryListener(session), m_manager(manager), m_countdown(countdown) {}
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> /*changes*/,
                      bool /*moreComing*/) override {
        auto* limit = dynamic_cast<TwCacheLimit*>(object.get());
        if (!limit)
            return;
        TW_LOG_DEBUG2(s_log, "TwCacheLimitListener::handleUpdate :  cache name=" << limit->getCacheName()
                                                                                 << "  cache size=" << limit->getLimit()
                                                                                 << " bupdateSaved=" << 0);
        if (!TwFileCacheManager::isValidCacheName(limit->getCacheName())) {
            TW_LOG_ERROR(s_log, "readSavedCacheLimits: ignoring the limit of invalid cache name '"
                                    << limit->getCacheName() << "'");
            return;
        }
        m_manager.setCacheLimit_nomutex(limit->getCacheName(), limit->getLimit(), false);
    }
    void handleUpdatesComplete() override { m_countdown.countDown(); }
    void handleError() override { m_countdown.countDown(); }

private:
    TwFileCacheManager& m_manager;
    TwCountdown& m_countdown;
};

}  // namespace

// The listener under which resumed and retried downloads are requested: it hands their
// outcome on to the callers that wait as retry listeners, then lets the reference go.
class TwFileCacheManager::TwResumedDlListener : public TwFileRefListener {
public:
    TwResumedDlListener(TwDatastoreSession* session, TwFileCacheManager& manager)
        : TwFileRefListener(session), m_manager(manager) {}
    ~TwResumedDlListener() override { stop(); }
    void handleReference(std::unique_ptr<TwFileRef> reference) override {
        TW_LOG_DEBUG2(s_log, "resumed download completed: " << reference->getGroupPath() << ":"
                                                            << reference->getVersionKey());
        if (TwFileGroup* group = reference->getFileGroup())
            m_manager.notifyRetryListeners(*group, reference->getVersionKey());
    }
    void handleError(std::unique_ptr<TwFileGroup> group, const TwString& key) override {
        TW_LOG_DEBUG2(s_log, "resumed download failed: " << group->getPath() << ":" << key);
        m_manager.failRetryListeners(*group, key);
    }

private:
    TwFileCacheManager& m_manager;
};

namespace {

// One delayed retry of a failed resumable download.
class TwDownloadRetryTask : public TwTask {
public:
    TwDownloadRetryTask(TwFileCacheManager& manager, const TwDsId& groupPath, const TwString& fileKey,
                        const TwString& cacheName, TwFileRefListener* listener, const TwTimeValue& delay)
        : TwTask(-2, TwThreadTaskManager::instance(), delay),
          m_manager(manager),
          m_groupPath(groupPath),
          m_fileKey(fileKey),
          m_cacheName(cacheName),
          m_listener(listener) {}
    void execute() override {
        TW_LOG_DEBUG2(s_log, "TwDownloadRetryTask::execute " << m_groupPath << ":" << m_fileKey);
        m_manager.retryDownload(m_groupPath, m_fileKey, m_listener, m_cacheName, 0, true, nullptr, true);
    }

private:
    TwFileCacheManager& m_manager;
    TwDsId m_groupPath;
    TwString m_fileKey;
    TwString m_cacheName;
    TwFileRefListener* m_listener;
};

}  // namespace

// Hands the groups of the "evictOnUpload" query to the manager.
class TwFileCacheManager::TwEvictOnUploadListener : public TwQueryListener {
public:
    TwEvictOnUploadListener(TwDatastoreSession* session, TwFileCacheManager& manager)
        : TwQueryListener(session), m_manager(manager) {}
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>, bool) override {
        if (auto* group = dynamic_cast<TwFileGroup*>(object.get()))
            m_manager.evictOnUpload(*group);
    }

private:
    TwFileCacheManager& m_manager;
};

// Hands the groups removed from the "listenForRemoves" query to the manager.
class TwFileCacheManager::TwFileCacheListener : public TwQueryListener {
public:
    TwFileCacheListener(TwDatastoreSession* session, TwFileCacheManager& manager)
        : TwQueryListener(session), m_manager(manager) {}
    using TwQueryListener::handleRemove;
    void handleRemove(std::unique_ptr<TwDatastoreObject> object, bool) override {
        if (auto* group = dynamic_cast<TwFileGroup*>(object.get()))
            m_manager.purgeDeletedFileGroup(*group);
    }

private:
    TwFileCacheManager& m_manager;
};

namespace {

// A test over both version maps of a file group.
std::unique_ptr<TwTestOp> anyVersion(const TwTestOp& perVersion) {
    return std::make_unique<TwOrOp>(std::make_unique<TwMapOp>("global_map", TwMapOp::ANY, perVersion.clone()),
                                    std::make_unique<TwMapOp>("local_map", TwMapOp::ANY, perVersion.clone()));
}

}  // namespace

// ----- construction and lifecycle

TwFileCacheManager& TwFileCacheManager::instance() {
    static TwFileCacheManager* s_instance = new TwFileCacheManager(static_cast<TwVolume*>(nullptr), true);
    return *s_instance;
}

TwFileCacheManager::TwFileCacheManager(TwVolume* fixedVolume, bool registerListener)
    : TwConfigListener(u"TwFileCacheManager", registerListener),
      TwLifecycleListener(u"TwFileCacheManager"),
      m_fixedVolume(fixedVolume) {
    m_ownSession = fixedVolume ? std::make_unique<TwDatastoreSession>(fixedVolume, TwThreadTaskManager::instance())
                               : std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance());
    m_session = m_ownSession.get();
    construct(registerListener);
}

TwFileCacheManager::TwFileCacheManager(TwDatastoreSession* session)
    : TwConfigListener(u"TwFileCacheManager", false),
      TwLifecycleListener(u"TwFileCacheManager"),
      m_session(session),
      m_fixedVolume(session ? session->getFixedVolume() : nullptr) {
    construct(false);
}

void TwFileCacheManager::construct(bool /*registerListener*/) {
    m_retryTaskGroup = std::make_unique<TwTaskGroup>(true, false, TwThreadTaskManager::instance());
    m_cleanerTaskGroup = std::make_unique<TwTaskGroup>(true, false, TwThreadTaskManager::instance());
    m_failureReporter = createFileTransferFailureReporter(u"download");
    m_resumedDlListener = std::make_unique<TwResumedDlListener>(m_session, *this);
}

TwFileCacheManager::~TwFileCacheManager() {
    TwFileCacheManager* self = this;
    s_counting.compare_exchange_strong(self, nullptr);
    for (TwQuery* query : {m_removeQuery.get(), m_evictOnUploadQuery.get()})
        if (query)
            query->close();
    m_removeListener.reset();
    m_evictOnUploadListener.reset();
    m_retryTaskGroup->stop();
    m_cleanerTaskGroup->stop();
    m_resumedDlListener.reset();
    m_failureReporter.reset();
    m_caches.clear();
    if (m_ownSession)
        m_ownSession->close();
    if (m_database && m_database->isOpen())
        m_database->close();
}

void TwFileCacheManager::configure(TwConfigElement* root) {
    Guard g(m_lock);
    if (!root)
        return;
    TwConfigElementPtr element;
    root->getChild(element, u"file_cache", false);
    if (!element)
        return;
    setEnabled(element->getBool(u"enabled", false, false));
    TwConfigElementPtr database;
    element->getChild(database, u"database", false);
    if (m_enabled && database)
        TwDatabaseManager::instance().createDatabase(database.get(), m_database);
    TwConfigElementPtr cleanup;
    element->getChild(cleanup, u"cleanup", false);
    if (cleanup) {
        setCleanupInterval(cleanup->getInt(u"interval_secs", false, 43200));
        setCleanupMaxTime(cleanup->getInt(u"max_time_secs", false, 432000));
    }
}

void TwFileCacheManager::setEnabled(bool enabled) {
    m_enabled = enabled;
    if (enabled)
        TW_LOG_INFO(s_log, "Enabling file cache");
}

bool TwFileCacheManager::isOpened() {
    Guard g(m_lock);
    return m_opened;
}

void TwFileCacheManager::setDatabase(std::unique_ptr<TwDatabase> database) {
    if (database.get() != m_database.get())
        m_database = std::move(database);
}

void TwFileCacheManager::start() {
    Guard g(m_lock);
    m_opened = true;
    if (!m_enabled)
        return;
    s_counting = this;
    if (m_ownSession) {
        TwAuthToken token;
        token.setUserId(0);
        token.roles = TwAuthToken::ROLE_SUPER_USER;
        token.setAgentName(u"FileCacheManager");
        m_session->open(token);
    }
    m_failureReporter->start();
    if (m_database && !m_database->isOpen())
        m_database->open();
    readSavedCacheLimits();
    initCachesFromDb();
    openRemoveQuery();
    openEvictOnUploadQuery();
    resetActiveDownloads();
    triggerResumableDownloads();
    m_retryTaskGroup->start();
    m_cleanerTaskGroup->start();
    scheduleCacheCleanup(true);
}

void TwFileCacheManager::stop() {
    {
        Guard g(m_lock);
        m_failureReporter->stop();
        if (m_ownSession)
            m_session->close();
        if (!m_opened)
            return;
        m_opened = false;
        m_nextCleanup = TwTimeValue::zero();
    }
    m_retryTaskGroup->stop();
    m_cleanerTaskGroup->stop();
    Guard g(m_lock);
    m_retryTasks.clear();
    if (m_removeQuery && m_removeQuery->isActive())
        m_removeQuery->close();
}

void TwFileCacheManager::cleanup() {
    Guard g(m_lock);
    m_caches.clear();
    m_fileRefListeners.clear();
    while (DownloadRequest* request = front(nullptr)) {
        notifyRemove(request->groupPath, request->fileKey);
        for (auto it = m_downloadQueue.rbegin(); it != m_downloadQueue.rend(); ++it) {
            if (!it->second.empty()) {
                it->second.pop_front();
                break;
            }
        }
    }
    m_downloadQueue.clear();
}

// ----- caches

bool TwFileCacheManager::isValidCacheName(const TwString& name) {
    if (name.empty() || name == u"." || name == u".." || name == kCacheNone || name == kCachePendingUpload)
        return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::unique_ptr<TwDatastoreSession> TwFileCacheManager::newCacheSession() {
    if (!m_fixedVolume)
        return nullptr;  // the cache opens its own on the process's volume manager
    auto session = std::make_unique<TwDatastoreSession>(m_fixedVolume, TwThreadTaskManager::instance());
    TwAuthToken token;
    token.roles = TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"FileCache");
    session->open(token);
    return session;
}

TwFileCache& TwFileCacheManager::getCache(const TwString& name) {
    Guard g(m_lock);
    return getCache_nomutex(name);
}

TwFileCache& TwFileCacheManager::getCache_nomutex(const TwString& name) {
    auto it = m_caches.find(name);
    if (it == m_caches.end()) {
        TW_LOG_DEBUG2(s_log, "Creating file cache: " << name);
        it = m_caches.emplace(name, std::make_unique<TwFileCache>(name, -1, m_database.get(), newCacheSession())).first;
    }
    return *it->second;
}

bool TwFileCacheManager::getNextCleanupTime(TwTimeValue& due) {
    Guard g(m_lock);
    if (m_nextCleanup == TwTimeValue::zero())
        return false;
    due = m_nextCleanup;
    return true;
}

void TwFileCacheManager::scheduleCacheCleanup(bool first) {
    Guard g(m_lock);
    m_nextCleanup = TwTimeValue::zero();
    const int64_t interval = m_cleanupIntervalSecs.load();
    if (!first && interval <= 0)
        return;
    if (m_cleanupMaxTimeSecs.load() <= 0)
        return;
    const TwTimeValue delay(first ? 3600 : interval, 0);
    auto* task = new TwCacheCleanerTask(*this, delay);
    m_nextCleanup = task->getDueTime();
    m_cleanerTaskGroup->schedule(task);
}

int TwFileCacheManager::cacheCleanup() {
    const int64_t maxAge = m_cleanupMaxTimeSecs.load();
    Guard g(m_lock);
    m_nextCleanup = TwTimeValue::zero();
    bool failed = false;
    for (auto& cache : m_caches) {
        if (cache.second->cleanupOldFiles(maxAge) != 0) {
            TW_LOG_ERROR(s_log, "cacheCleanup: failed to cleanup cache " << cache.first);
            failed = true;
        }
    }
    return failed ? 7 : 0;
}

void TwFileCacheManager::getStatus(TwAuditDump& dump) {
    Guard g(m_lock);
    dump.startElement("cachemanager");
    dump.attribute("enabled", m_enabled.load());
    dump.attribute("opened", m_opened);
    dump.attribute("listeners_number", m_fileRefListeners.size());
    // "active" goes before the children: the writer cannot add an attribute to an element
    // whose children it has written.
    dump.startElement("active_download");
    {
        std::lock_guard<std::mutex> a(m_activityLock);
        dump.attribute("active", m_active);
    }
    for (const auto& active : m_activeDownloads) {
        dump.startElement("download");
        dump.attribute("path", toUtf8(active.first.getText()));
        dump.attribute("priority", active.second);
        dump.endElement();
    }
    dump.endElement();
    for (auto& cache : m_caches)
        cache.second->getStatus(dump);
    if (!m_downloadRetries.empty()) {
        dump.startElement("download_retries");
        dump.attribute("size", m_downloadRetries.size());
        for (const auto& retry : m_downloadRetries) {
            dump.startElement("file");
            dump.attribute("path", toUtf8(retry.first.getText()));
            dump.attribute("trycount", retry.second);
            dump.endElement();
        }
        dump.endElement();
    }
    if (!m_releasedFiles.empty()) {
        dump.startElement("released");
        dump.attribute("size", m_releasedFiles.size());
        for (const TwPath& path : m_releasedFiles) {
            dump.startElement("file");
            dump.attribute("path", toUtf8(path.getText()));
            dump.endElement();
        }
        dump.endElement();
    }
    if (!m_pendingReplicas.empty()) {
        dump.startElement("pending_replicas");
        dump.attribute("size", m_pendingReplicas.size());
        for (const auto& replica : m_pendingReplicas) {
            dump.startElement("replica");
            dump.attribute("src", toUtf8(replica.first.getText()));
            dump.attribute("dst", toUtf8(replica.second.getText()));
            dump.endElement();
        }
        dump.endElement();
    }
    dump.endElement();
}

void TwFileCacheManager::initCachesFromDb() {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "initializing caches from filecache db");
    for (auto& cache : m_caches)
        cache.second->initFromDb();
}

// ----- cache limits

void TwFileCacheManager::setCacheLimit(const TwString& name, int64_t limit, bool updateSaved) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "TwFileCacheManager::setCacheLimit :  cache name=" << name << "  cache size=" << limit
                                                                            << " bupdateSaved=" << (updateSaved ? 1 : 0));
    setCacheLimit_nomutex(name, limit, updateSaved);
}

void TwFileCacheManager::setCacheLimit_nomutex(const TwString& name, int64_t limit, bool updateSaved) {
    TW_LOG_DEBUG2(s_log, "TwFileCacheManager::setCacheLimit_nomutex :  cache name="
                             << name << "  cache size=" << limit << " bupdateSaved=" << (updateSaved ? 1 : 0));
    if (!isValidCacheName(name)) {
        TW_LOG_ERROR(s_log, "setCacheLimit: invalid cache name '" << name << "'");
        TW_THROW(s_log, TwVolumeException(u"Invalid cache name"));
    }
    getCache_nomutex(name).setLimit(limit);
    if (!updateSaved)
        return;
    const TwDsId dsid = TwDsIdManager::instance().getFileCacheDsId(name);
    std::unique_ptr<TwDatastoreObject> object;
    std::unique_ptr<TwCacheLimit> saved;
    const int status = m_session->getObject(dsid, object);
    if (status == 0 && dynamic_cast<TwCacheLimit*>(object.get())) {
        saved.reset(static_cast<TwCacheLimit*>(object.release()));
        saved->setLimit(limit);
    } else if (status == 1) {
        saved = std::make_unique<TwCacheLimit>(name, limit);
        saved->setPath(dsid);
    } else {
        TW_LOG_ERROR(s_log, "Could not retrieve saved cache limit");
        return;
    }
    if (m_session->saveObject(*saved, 0) != 0)
        TW_THROW(s_log, TwVolumeException(u"Could not save cache limit"));
}

void TwFileCacheManager::readSavedCacheLimits() {
    TwCountdown countdown(1);
    TwCacheLimitListener listener(m_session, *this, countdown);
    TwQuery query(m_session);
    query.setName(u"readSavedCacheLimits");
    query.setPath(TwDsIdManager::instance().getRootDsId());
    const TwCacheLimit probe;
    query.addTest(probe.getObjectType(), nullptr);
    listener.resume();
    if (query.execute(&listener, 3) != 0)
        return;
    countdown.wait();
    query.close();
    listener.stop();
}

// ----- shared operations on versions

void TwFileCacheManager::evictMissingFiles(TwFileGroup& group) {
    Guard g(m_lock);
    bool changed = false;
    TwFileGroup::FileInfoIterator it(group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool isGlobal = false;
    while (it.next(key, info, isGlobal)) {
        if (!info->hasLocalCopy())
            continue;
        const int64_t size = TwStorageManager::instance()->getSizeOrMinusOne(info->getStorageKey());
        if (size == info->getLocalSize())
            continue;
        TW_LOG_INFO(s_log, "File marked as present locally not found on disk: " << group.getPath() << ":" << key
                                                                                << " @ " << info->getStorageKey());
        if (info->getCacheName() == kCacheNone)
            continue;
        TW_LOG_INFO(s_log, "Evicting missing file from cache: " << group.getPath() << ":" << key);
        info->setHaveLocalCopy(false);
        info->setLocalCopyReleased(false);
        info->setLocalSize(0);
        if (isValidCacheName(info->getCacheName()))
            getCache_nomutex(info->getCacheName()).evictFileGroup(group.getPath(), key);
        changed = true;
    }
    if (changed && m_session->saveObject(group, 0) != 0)
        TW_LOG_ERROR(s_log, "Could not save file group at " << group.getPath());
}

void TwFileCacheManager::unlinkAndClearCacheState(TwFileInfo& info) {
    const TwString storageKey = info.getStorageKey();
    TW_LOG_DEBUG2(s_log, "unlinkAndClearCacheState: " << storageKey);
    info.setCacheName(kCacheNone);
    info.setHaveLocalCopy(false);
    info.setLocalCopyReleased(false);
    info.setStorageKey(TwString());
    info.setLocalSize(0);
    TwFileCache::unlinkFile(storageKey);
}

void TwFileCacheManager::markLocalCopyReleased(TwFileInfo& info, const TwString& storageKey,
                                               const TwString& storageClass) {
    info.setStorageKey(storageKey);
    info.setStorageClass(storageClass);
    info.setCacheName(kCacheNone);
    info.setLocalCopyReleased(true);
}

void TwFileCacheManager::updateActiveState() {
    Guard g(m_lock);
    std::lock_guard<std::mutex> a(m_activityLock);
    m_active = !m_activeDownloads.empty() || !queueEmpty();
}

bool TwFileCacheManager::isActive() {
    std::lock_guard<std::mutex> a(m_activityLock);
    return m_active;
}

bool TwFileCacheManager::lookupInfo(std::unique_ptr<TwFileGroup>& group, TwFileInfo*& info, const TwDsId& groupPath,
                                    const TwString& fileKey) {
    std::unique_ptr<TwDatastoreObject> object;
    const int status = m_session->getObject(groupPath, object);
    if (status != 0) {
        TW_LOG_DEBUG2(s_log, "lookupInfo - could not retrieve object at " << groupPath << " due to volume error "
                                                                           << status);
        return false;
    }
    auto* fetched = dynamic_cast<TwFileGroup*>(object.get());
    if (!fetched) {
        TW_LOG_ERROR(s_log, "invalid FileGroup at " << groupPath);
        return false;
    }
    TwFileInfo* found = fetched->getFileInfo(fileKey);
    if (!found) {
        TW_LOG_DEBUG2(s_log, "FileGroup at " << groupPath << " does not contain member with key " << fileKey);
        return false;
    }
    object.release();
    group.reset(fetched);
    info = found;
    return true;
}

void TwFileCacheManager::notifyRemove(const TwDsId& groupPath, const TwString& fileKey) {
    TW_LOG_DEBUG3(s_log, "notifyRemove: " << groupPath << " key: " << fileKey);
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwFileTransferStatusEvent>(groupPath, fileKey, TwFileTransferStatusEvent::REMOVE_DOWNLOAD_INFO,
                                                    0, 0, TwDsId(), false),
        2);
}

// ----- file references

void TwFileCacheManager::deliver(TwFileRefListener* listener, std::unique_ptr<TwFileGroup> group,
                                 const TwString& fileKey) {
    listener->postReference(std::make_unique<TwFileRef>(std::move(group), fileKey.c_str()));
}

// The version lies in the cache that took its count: the name is saved, so that the
// reference (and every later reader) gives the count back there. False when the version left
// its group with the save.
bool TwFileCacheManager::adoptCacheName(TwFileGroup& group, const TwString& fileKey, const TwString& cacheName) {
    TwFileInfo* info = group.getFileInfo(fileKey);
    if (!info)
        return false;
    if (info->getCacheName() == cacheName)
        return true;
    info->setCacheName(cacheName);
    const int saved = m_session->saveObject(group, 0);
    if (saved != 0)
        TW_LOG_ERROR(s_log, "getFileReference: could not save cache name of " << group.getPath() << ":" << fileKey
                                                                              << ", status " << saved);
    info = group.getFileInfo(fileKey);
    if (!info)
        return false;
    info->setCacheName(cacheName);  // the reference's copy names the cache whatever the save did
    return true;
}

bool TwFileCacheManager::getFileReference(const TwDsId& groupPath, const TwString& fileKey,
                                          TwFileRefListener* listener, const TwString& cacheName, uint32_t priority,
                                          bool resumable, int* status, bool override) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "getFileReference " << groupPath << ":" << fileKey << " with cache " << cacheName);
    setListenerTaskPriority(listener, priority);
    const bool noCache = cacheName == kCacheNone;
    if (!noCache && !isValidCacheName(cacheName)) {
        TW_LOG_ERROR(s_log, "getFileReference: invalid cache name '" << cacheName << "' for " << groupPath << ":"
                                                                     << fileKey);
        return false;
    }
    const TwPath path = versionPath(groupPath, fileKey);
    if (m_releasedFiles.erase(path))
        TW_LOG_DEBUG2(s_log, "getFileReference: removing requested file from released set");

    std::unique_ptr<TwFileGroup> group;
    TwFileInfo* info = nullptr;
    if (!lookupInfo(group, info, groupPath, fileKey)) {
        TW_LOG_ERROR(s_log, "getFileReference: info lookup failed for " << groupPath << ":" << fileKey);
        return false;
    }
    if (resumable && !info->hasLocalCopy()) {
        if (info->isResumableDownloadRequested()) {
            TW_LOG_DEBUG2(s_log, "getFileReference: resumable flag already set");
        } else {
            TW_LOG_DEBUG2(s_log, "getFileReference: setting resumable flag");
            info->setResumableDownloadRequested(true);
            info->setCacheName(cacheName);
            const int saved = m_session->saveObject(*group, 0);
            if (saved != 0) {
                TW_LOG_ERROR(s_log, "getFileReference: setResumableDownloadRequested failed with status " << saved);
                return false;
            }
            info = group->getFileInfo(fileKey);
            if (!info) {
                TW_LOG_DEBUG2(s_log, "getFileReference: info pruned after save");
                return false;
            }
        }
    } else {
        TW_LOG_DEBUG2(s_log, "getFileReference: file " << groupPath << ":" << fileKey << " is not resumable.");
    }

    if (m_fileRefListeners.count(path))
        return appendListener(groupPath, fileKey, listener, cacheName, priority);
    if (m_downloadRetries.count(path) && !override) {
        TW_LOG_DEBUG2(s_log, "requested file currently in retry queue and override not requested");
        return addRetryListener(groupPath, fileKey, listener, cacheName, priority);
    }
    if (info->isDownloadRequested()) {
        addListener(groupPath, fileKey, listener, priority, cacheName);
        return true;
    }
    if (info->hasLocalCopy()) {
        evictMissingFiles(*group);
        info = group->getFileInfo(fileKey);
        if (!info) {
            TW_LOG_DEBUG2(s_log, "getFileReference: info pruned after verifyLocalFiles");
            return false;
        }
    }
    if (noCache) {
        if (info->hasLocalCopy()) {
            deliver(listener, std::move(group), fileKey);
            return true;
        }
    } else {
        TwFileCache& cache = getCache_nomutex(cacheName);
        if (cache.isCached(groupPath, fileKey)) {
            TW_LOG_DEBUG2(s_log, "getFileReference: adding ref to cached file");
            if (cache.addReference(groupPath, fileKey)) {
                if (!adoptCacheName(*group, fileKey, cacheName)) {
                    cache.removeReference(groupPath, fileKey);
                    return false;
                }
                deliver(listener, std::move(group), fileKey);
                return true;
            }
        }
        if (cache.getLimit() < info->getTotalSize()) {
            TW_LOG_ERROR(s_log, "getFileReference: file too large (" << info->getTotalSize() << ") for cache "
                                                                     << cacheName << " (" << cache.getLimit() << ")");
            if (status)
                *status = 10;
            return false;
        }
        if (info->hasLocalCopy() && info->getCacheName() != kCacheNone) {
            TW_LOG_ERROR(s_log, "getFileReference: file " << groupPath << ":" << fileKey
                                                          << " isn't in a cache but has a local copy, re-adding to cache");
            if (!cache.reserveCapacity(groupPath, fileKey, info->getTotalSize())) {
                TW_LOG_ERROR(s_log, "getFileReference failed - insufficient space in cache");
                return false;
            }
            cache.releaseReservedCapacity(groupPath, fileKey);
            // The cache it was in lets it go unreferenced, so that it never deletes a file
            // that this cache now counts.
            auto previous = m_caches.find(info->getCacheName());
            if (previous != m_caches.end() && previous->second.get() != &cache)
                previous->second->releaseFile(groupPath, fileKey);
            if (!cache.insertReferenced(*group, fileKey, 1)) {
                TW_LOG_ERROR(s_log, "getFileReference: could not add " << groupPath << ":" << fileKey
                                                                       << " to cache " << cacheName);
                return false;
            }
            if (!adoptCacheName(*group, fileKey, cacheName)) {
                cache.removeReference(groupPath, fileKey);
                return false;
            }
            deliver(listener, std::move(group), fileKey);
            return true;
        }
        if (info->hasLocalCopy())
            TW_LOG_ERROR(s_log, "getFileReference: file " << groupPath << ":" << fileKey
                                                          << " has a local copy and is already released, proceed to "
                                                             "download anyway");
    }
    if (!info->isPresentOnServer()) {
        TW_LOG_INFO(s_log, "getFileReference: can't download file because it is not on the server " << groupPath << ":"
                                                                                                    << fileKey);
        return false;
    }
    handleRefRequestViaDownload(priority, listener, std::move(group), fileKey, cacheName);
    return true;
}

bool TwFileCacheManager::getCachedFileReference(std::unique_ptr<TwFileRef>& reference, const TwDsId& groupPath,
                                                const TwString& fileKey, bool& counted) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "getCachedFileReference " << groupPath << ":" << fileKey);
    counted = false;
    const TwPath path = versionPath(groupPath, fileKey);
    if (m_fileRefListeners.count(path)) {
        TW_LOG_DEBUG2(s_log, "getCachedFileReference: listener pending, returning false");
        return false;
    }
    if (m_downloadRetries.count(path)) {
        TW_LOG_DEBUG2(s_log, "getCachedFileReference: prior download failed, in retry queue");
        return false;
    }
    if (m_releasedFiles.count(path)) {
        TW_LOG_DEBUG2(s_log, "getCachedFileReference: file released from cache");
        return false;
    }
    std::unique_ptr<TwFileGroup> group;
    TwFileInfo* info = nullptr;
    if (!lookupInfo(group, info, groupPath, fileKey)) {
        TW_LOG_DEBUG2(s_log, "getCachedFileReference: info lookup failed for " << groupPath << ":" << fileKey);
        return false;
    }
    if (info->isDownloadRequested()) {
        TW_LOG_DEBUG2(s_log, "getCachedFileReference: file currently marked for download");
        return false;
    }
    if (!info->hasLocalCopy()) {
        TW_LOG_DEBUG2(s_log, "file not available locally");
        return false;
    }
    evictMissingFiles(*group);
    info = group->getFileInfo(fileKey);
    if (!info) {
        TW_LOG_DEBUG2(s_log, "getCachedFileReference: info pruned during verifyFiles ()");
        return false;
    }
    if (!info->hasLocalCopy()) {
        TW_LOG_DEBUG2(s_log, "file not available locally");
        return false;
    }
    TW_LOG_DEBUG2(s_log, "file available locally");
    if (info->getCacheName() != kCacheNone) {
        // A reference that holds no count must not give one back: without a count taken the
        // version is not handed out at all.
        if (!isValidCacheName(info->getCacheName()) ||
            !getCache_nomutex(info->getCacheName()).addReference(groupPath, fileKey)) {
            TW_LOG_DEBUG2(s_log, "getCachedFileReference: " << groupPath << ":" << fileKey << " is not in cache "
                                                            << info->getCacheName());
            return false;
        }
        counted = true;
    }
    reference.reset();
    reference = std::make_unique<TwFileRef>(std::move(group), fileKey.c_str());
    return true;
}

void TwFileCacheManager::removeReference(const TwString& cacheName, const TwDsId& groupPath, const TwString& key) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "removeReference: " << groupPath << ":" << key << " from cache " << cacheName);
    if (m_releasedFiles.count(versionPath(groupPath, key))) {
        TW_LOG_DEBUG2(s_log, "removeReference: file released from cache");
        return;
    }
    if (!isValidCacheName(cacheName)) {
        TW_LOG_DEBUG2(s_log, "removeReference: no cache named " << cacheName);
        return;
    }
    auto it = m_caches.find(cacheName);
    if (it == m_caches.end()) {
        TW_LOG_DEBUG2(s_log, "removeReference: no cache named " << cacheName);
        return;
    }
    it->second->removeReference(groupPath, key);
}

void TwFileCacheManager::notifyRetryListenersOfError(const TwFileGroup& group, const TwString& fileKey) {
    Guard g(m_lock);
    auto it = m_retryListeners.find(versionPath(group.getPath(), fileKey));
    if (it == m_retryListeners.end())
        return;
    for (const FileRefListenerEntry& entry : it->second)
        entry.listener->postError(copyOf(group), fileKey.c_str());
    m_retryListeners.erase(it);
}

std::vector<TwFileRefListener*> TwFileCacheManager::getWaitingListeners(const TwDsId& groupPath,
                                                                         const TwString& fileKey) {
    Guard g(m_lock);
    std::vector<TwFileRefListener*> out;
    auto it = m_fileRefListeners.find(versionPath(groupPath, fileKey));
    if (it != m_fileRefListeners.end())
        for (const FileRefListenerEntry& entry : it->second)
            out.push_back(entry.listener);
    return out;
}

void TwFileCacheManager::failListeners(const TwDsId& groupPath, const TwString& fileKey, const TwFileGroup* group) {
    auto it = m_fileRefListeners.find(versionPath(groupPath, fileKey));
    if (it == m_fileRefListeners.end())
        return;
    for (const FileRefListenerEntry& entry : it->second)
        entry.listener->postError(group ? copyOf(*group) : placeholderGroup(groupPath), fileKey.c_str());
    m_fileRefListeners.erase(it);
}

// ----- download queue

void TwFileCacheManager::setListenerTaskPriority(TwFileRefListener* listener, uint32_t priority) {
    switch (priority) {
    case 0:
    case 357913941u:
        listener->setTaskPriority(-2);
        break;
    case 715827882u:
        listener->setTaskPriority(-1);
        break;
    case 1073741823u:
        listener->setTaskPriority(0);
        break;
    case 1431655764u:
        listener->setTaskPriority(1);
        break;
    case 1789569705u:
        listener->setTaskPriority(2);
        break;
    default:
        break;
    }
}

void TwFileCacheManager::handleRefRequestViaDownload(uint32_t priority, TwFileRefListener* listener,
                                                     std::unique_ptr<TwFileGroup> group, const TwString& fileKey,
                                                     const TwString& cacheName) {
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG2(s_log, "handleRefRequestViaDownload: queueing download for " << groupPath << ":" << fileKey);
    addListener(groupPath, fileKey, listener, priority, cacheName);
    queueDownload(groupPath, std::move(group), fileKey, cacheName, priority);
    serviceDownloadQueue();
}

void TwFileCacheManager::addListener(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                                     uint32_t priority, const TwString& cacheName) {
    TW_LOG_DEBUG2(s_log, "adding listener " << static_cast<const void*>(listener));
    m_fileRefListeners[versionPath(groupPath, fileKey)] = ListenerList{{listener, priority, cacheName}};
}

bool TwFileCacheManager::appendListener(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                                        const TwString& cacheName, uint32_t priority) {
    TW_LOG_DEBUG2(s_log, "appending listener " << static_cast<const void*>(listener) << " to previously queued download");
    ListenerList& list = m_fileRefListeners[versionPath(groupPath, fileKey)];
    uint32_t highest = 0;
    for (const FileRefListenerEntry& entry : list)
        highest = std::max(highest, entry.priority);
    if (highest < priority) {
        TW_LOG_DEBUG2(s_log, "appendListener: raising priority of queued download from " << highest << " to "
                                                                                         << priority);
        std::unique_ptr<TwDatastoreObject> object;
        const int status = m_session->getObject(groupPath, object);
        auto* group = dynamic_cast<TwFileGroup*>(object.get());
        if (status != 0 || !group || !group->getFileInfo(fileKey)) {
            TW_LOG_DEBUG2(s_log, "appendListener: object retrieval failed with status " << status);
            return false;
        }
        object.release();
        queueDownload(groupPath, std::unique_ptr<TwFileGroup>(group), fileKey, cacheName, priority);
    }
    list.push_back({listener, priority, cacheName});
    return true;
}

bool TwFileCacheManager::addRetryListener(const TwDsId& groupPath, const TwString& fileKey,
                                          TwFileRefListener* listener, const TwString& cacheName, uint32_t priority) {
    TW_LOG_DEBUG2(s_log, "adding retry listener " << static_cast<const void*>(listener) << " to previously failed download");
    m_retryListeners[versionPath(groupPath, fileKey)].push_back({listener, priority, cacheName});
    return true;
}

bool TwFileCacheManager::queueEmpty() const {
    for (const auto& level : m_downloadQueue)
        if (!level.second.empty())
            return false;
    return true;
}

TwFileCacheManager::DownloadRequest* TwFileCacheManager::front(uint32_t* priority) {
    for (auto it = m_downloadQueue.rbegin(); it != m_downloadQueue.rend(); ++it) {
        if (!it->second.empty()) {
            if (priority)
                *priority = it->first;
            return it->second.front().get();
        }
    }
    return nullptr;
}

void TwFileCacheManager::queueDownload(const TwDsId& groupPath, std::unique_ptr<TwFileGroup> group,
                                       const TwString& fileKey, const TwString& cacheName, uint32_t priority) {
    TwPath preceding;
    auto level = m_downloadQueue.find(priority);
    if (level != m_downloadQueue.end() && !level->second.empty()) {
        preceding = versionPath(level->second.back()->groupPath, level->second.back()->fileKey);
    } else {
        for (auto it = std::make_reverse_iterator(m_downloadQueue.lower_bound(priority)); it != m_downloadQueue.rend();
             ++it) {
            if (!it->second.empty()) {
                preceding = versionPath(it->second.back()->groupPath, it->second.back()->fileKey);
                break;
            }
        }
    }
    const TwFileInfo* info = group->getFileInfo(fileKey);
    auto request = std::make_unique<DownloadRequest>();
    request->groupPath = groupPath;
    request->fileKey = fileKey;
    request->cacheName = cacheName;
    if (info) {
        request->sourcePath = info->getSourceDsid();
        request->totalSize = info->getTotalSize();
    }
    if (!request->sourcePath.getText().empty())
        addPendingReplica(versionPath(request->sourcePath, fileKey), versionPath(groupPath, fileKey));
    m_downloadQueue[priority].push_back(std::move(request));
    updateActiveState();
    TW_LOG_DEBUG3(s_log, "notifyPosition: " << groupPath << " key: " << fileKey << " precedingPath: " << preceding);
    const int64_t current = info && info->getLocalSize() != -1 ? info->getLocalSize() : 0;
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwFileTransferStatusEvent>(groupPath, fileKey, TwFileTransferStatusEvent::DOWNLOAD_INFO,
                                                    current, info ? info->getTotalSize() : 0, TwDsId(preceding), false,
                                                    group->getName()),
        2);
}

// A version copied from another group that is being downloaded now takes its file from that
// download when it completes first; the version's own download, when it starts first, takes
// the entry out again (serviceDownloadQueue).
void TwFileCacheManager::addPendingReplica(const TwPath& source, const TwPath& destination) {
    if (!m_activeDownloads.count(source))
        return;
    auto range = m_pendingReplicas.equal_range(source);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == destination)
            return;
    TW_LOG_DEBUG2(s_log, "adding pending replica " << destination << " of download " << source);
    m_pendingReplicas.emplace(source, destination);
}

bool TwFileCacheManager::hasActiveDownloadAtPriority(uint32_t priority) {
    for (const auto& active : m_activeDownloads)
        if (active.second == priority)
            return true;
    return false;
}

bool TwFileCacheManager::reserveQueuedDownloadSpace() {
    DownloadRequest* request = front(nullptr);
    if (!request)
        return false;
    if (!m_fileRefListeners.count(versionPath(request->groupPath, request->fileKey)) ||
        request->cacheName == kCacheNone)
        return true;
    if (getCache_nomutex(request->cacheName).reserveCapacity(request->groupPath, request->fileKey, request->totalSize))
        return true;
    TW_LOG_DEBUG2(s_log, "cache space not available for queued download");
    return false;
}

bool TwFileCacheManager::checkQueuedDownloadListeners(const DownloadRequest& request, uint32_t priority) {
    auto it = m_fileRefListeners.find(versionPath(request.groupPath, request.fileKey));
    if (it == m_fileRefListeners.end()) {
        TW_LOG_DEBUG2(s_log, "all listeners cancelled for queued download " << request.groupPath << ":"
                                                                           << request.fileKey << " - discarding");
        return false;
    }
    uint32_t highest = 0;
    for (const FileRefListenerEntry& entry : it->second)
        highest = std::max(highest, entry.priority);
    if (highest >= priority)
        return true;
    TW_LOG_DEBUG2(s_log, "listeners at priority " << priority << " cancelled - "
                                                  << "will re-process at priority " << highest);
    return false;
}

void TwFileCacheManager::serviceDownloadQueue() {
    Guard g(m_lock);
    validateActiveDownloadPriority();
    bool maxRunning = hasActiveDownloadAtPriority(kMaxPriority);
    while (m_activeDownloads.size() < m_maxConcurrentDownloads) {
        if (queueEmpty() || !reserveQueuedDownloadSpace())
            break;
        uint32_t priority = 0;
        DownloadRequest* peek = front(&priority);
        if (maxRunning && priority != kMaxPriority) {
            TW_LOG_DEBUG2(s_log, "serviceDownloadQueue complete, list has max priority items and "
                                     << peek->groupPath << " has priority " << priority);
            return;
        }
        if (priority == kMaxPriority) {
            TW_LOG_DEBUG2(s_log, "serviceDownloadQueue:,  " << peek->groupPath
                                                            << " has max priority, stopping any non max downloads");
            cancelDownloadsLowerThanPriority(kMaxPriority);
            maxRunning = true;
        }
        std::unique_ptr<DownloadRequest> request = std::move(m_downloadQueue[priority].front());
        m_downloadQueue[priority].pop_front();
        const TwPath path = versionPath(request->groupPath, request->fileKey);
        const bool hasCache = request->cacheName != kCacheNone;
        auto releaseReservation = [&] {
            if (hasCache)
                getCache_nomutex(request->cacheName).releaseReservedCapacity(request->groupPath, request->fileKey);
        };
        if (m_activeDownloads.count(path)) {
            TW_LOG_DEBUG1(s_log, "Path " << path << " is top of the download queue but is already in progress. This "
                                                    "usually indicates a priority value change");
            continue;
        }
        if (hasCache)
            getCache_nomutex(request->cacheName);
        TW_LOG_DEBUG2(s_log, "Dequeued download " << request->groupPath << ":" << request->fileKey << " with priority "
                                                  << priority);
        if (!request->sourcePath.getText().empty()) {
            const TwPath source = versionPath(request->sourcePath, request->fileKey);
            auto range = m_pendingReplicas.equal_range(source);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == path) {
                    m_pendingReplicas.erase(it);
                    break;
                }
            }
        }
        std::unique_ptr<TwDatastoreObject> object;
        const int fetched = m_session->getObject(request->groupPath, object);
        std::unique_ptr<TwFileGroup> group(dynamic_cast<TwFileGroup*>(object.get()));
        if (group)
            object.release();
        if (fetched != 0 || !group) {
            TW_LOG_ERROR(s_log, "get object retrieval failed with status " << fetched);
            notifyRemove(request->groupPath, request->fileKey);
            // The request goes, so its room and its callers are freed too.
            releaseReservation();
            failListeners(request->groupPath, request->fileKey, nullptr);
            continue;
        }
        TwFileInfo* info = group->getFileInfo(request->fileKey);
        if (!info) {
            TW_LOG_DEBUG2(s_log, "serviceDownloadQueue: info was pruned while download queued.  discarding");
            releaseReservation();
            continue;
        }
        if (!checkQueuedDownloadListeners(*request, priority)) {
            if (!m_fileRefListeners.count(path) && info->isResumableDownloadRequested() &&
                !m_downloadRetries.count(path)) {
                TW_LOG_INFO(s_log, "serviceDownloadQueue: all listeners cancelled, clearing resumable flag for "
                                       << request->groupPath << ":" << request->fileKey);
                info->setResumableDownloadRequested(false);
                m_session->saveObject(*group, 0);
            }
            continue;
        }
        info->setDownloadRequested();
        info->setCacheName(request->cacheName);
        TwString storageKey;
        TwString storageClass;
        int keyStatus = 4;
        try {
            keyStatus = TwStorageManager::instance()->createStorageKey(*group, request->fileKey, m_session, storageKey,
                                                                       storageClass, nullptr);
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "serviceDownloadQueue: createStorageKey failed: " << e.getMessage());
        }
        TW_LOG_DEBUG2(s_log, request->groupPath << ":" << request->fileKey << ", key: " << storageKey
                                                << ", class: " << storageClass);
        // The download writes under this key: a key that is missing or lies outside the cache
        // folders could name a file of the user's, which must never be overwritten.
        if (keyStatus != 0 || !TwFileCache::isInsideCacheFolder(storageKey)) {
            TW_LOG_ERROR(s_log, "serviceDownloadQueue: no storage key inside the cache folders for "
                                    << request->groupPath << ":" << request->fileKey << " (status " << keyStatus
                                    << ", key " << storageKey << ").  Skipping");
            releaseReservation();
            notifyRemove(request->groupPath, request->fileKey);
            failListeners(request->groupPath, request->fileKey, group.get());
            continue;
        }
        info->setStorageKey(storageKey);
        info->setStorageClass(storageClass);
        if (info->hasLocalCopy()) {
            TW_LOG_ERROR(s_log, "file with local copy in download queue: " << request->groupPath << ":"
                                                                            << request->fileKey << ", key: " << storageKey);
            info->setHaveLocalCopy(false);
        }
        info->setLocalCopyReleased(false);
        TW_LOG_DEBUG2(s_log, "marking " << request->groupPath << ":" << request->fileKey << " for download");
        const int saved = m_session->saveObject(*group, 0);
        bool started = false;
        if (saved == 1) {
            TW_LOG_DEBUG2(s_log, "queued download deleted from datastore.  skipping.");
        } else if (saved != 0) {
            TW_LOG_ERROR(s_log, "serviceDownloadQueue: failed to save object at " << request->groupPath
                                                                                  << ".  Skipping");
        } else if (group->getFileInfo(request->fileKey)) {
            m_activeDownloads[path] = priority;
            updateActiveState();
            started = true;
        } else {
            TW_LOG_DEBUG2(s_log, "serviceDownloadQueue: info was pruned while download queued.  discarding");
        }
        if (!started)
            releaseReservation();
    }
    updateActiveState();
    TW_LOG_DEBUG2(s_log, "finished servicing download queue: active downloads=" << m_activeDownloads.size()
                                                                                << ", Queue.empty="
                                                                                << (queueEmpty() ? 1 : 0));
}

void TwFileCacheManager::validateActiveDownloadPriority() {
    if (hasActiveDownloadAtPriority(kMaxPriority))
        cancelDownloadsLowerThanPriority(kMaxPriority);
    uint32_t priority = 0;
    DownloadRequest* request = front(&priority);
    if (!request) {
        TW_LOG_DEBUG2(s_log, "validateActiveDownloadPriority: queue empty");
        return;
    }
    const TwPath path = versionPath(request->groupPath, request->fileKey);
    if (priority == kMaxPriority) {
        TW_LOG_DEBUG2(s_log, "validateActiveDownloadPriority: queue front: "
                                 << path << " has max priority. Stopping any non-max downloads");
        cancelDownloadsLowerThanPriority(kMaxPriority);
        request = front(&priority);
        if (!request)
            return;
    }
    if (m_activeDownloads.count(path)) {
        TW_LOG_DEBUG2(s_log, "Entry at front of download queue is the same as the active download, skipping "
                             "cancellation.");
        return;
    }
    if (m_activeDownloads.size() < m_maxConcurrentDownloads) {
        TW_LOG_DEBUG2(s_log, "validateActiveDownloadPriority: free capacity to download");
        return;
    }
    auto lowest = m_activeDownloads.end();
    for (auto it = m_activeDownloads.begin(); it != m_activeDownloads.end(); ++it)
        if (lowest == m_activeDownloads.end() || it->second < lowest->second)
            lowest = it;
    if (lowest != m_activeDownloads.end() && lowest->second < priority) {
        const TwPath active = lowest->first;
        TW_LOG_DEBUG2(s_log, "validateActiveDownloadPriority: active download "
                                 << active << " has lower priority than queued download " << request->groupPath << ":"
                                 << request->fileKey << " - deactivating and re-queueing active download");
        cancelActiveDownload(active, true);
    } else {
        TW_LOG_DEBUG2(s_log, "validateActiveDownloadPriority: no active download is of a lower priority");
    }
}

bool TwFileCacheManager::cancelActiveDownload(const TwPath& path, bool requeue) {
    Guard g(m_lock);
    TwPath groupPathOnly;
    TwString fileKey;
    splitFileVersionPath(path, groupPathOnly, fileKey);
    const TwDsId groupPath(groupPathOnly);
    TW_LOG_DEBUG2(s_log, "cancelActiveDownload: " << groupPath << ":" << fileKey);
    std::unique_ptr<TwFileGroup> group;
    TwFileInfo* info = nullptr;
    if (!lookupInfo(group, info, groupPath, fileKey)) {
        TW_LOG_DEBUG2(s_log, "cancelActiveDownload: record not found");
        return false;
    }
    const TwString cacheName = info->getCacheName();
    if (cacheName != kCacheNone && isValidCacheName(cacheName))
        getCache_nomutex(cacheName).releaseReservedCapacity(groupPath, fileKey);
    info->clearDownloadRequested();
    if (!requeue)
        info->setResumableDownloadRequested(false);
    const int saved = m_session->saveObject(*group, 0);
    if (saved == 1)
        TW_LOG_DEBUG2(s_log, "cancelActiveDownload: file group deleted from datastore - not requeueing");
    else if (saved != 0)
        TW_LOG_ERROR(s_log, "cancelActiveDownload: file group save failed with status " << saved);
    uint32_t priority = 0;
    auto active = m_activeDownloads.find(path);
    if (active != m_activeDownloads.end()) {
        priority = active->second;
        m_activeDownloads.erase(active);
    }
    if (group->getFileInfo(fileKey)) {
        if (saved == 0 && requeue) {
            TW_LOG_DEBUG2(s_log, "cancelActiveDownload: requeueing");
            queueDownload(groupPath, std::move(group), fileKey, cacheName, priority);
        }
    } else {
        TW_LOG_DEBUG2(s_log, "cancelActiveDownload: file info pruned");
    }
    updateActiveState();
    return true;
}

int TwFileCacheManager::cancelDownloadsLowerThanPriority(uint32_t target) {
    TW_LOG_DEBUG2(s_log, "cancelDownloadsLowerThanPriority: target priority: " << target);
    std::vector<TwPath> lower;
    for (const auto& active : m_activeDownloads)
        if (active.second < target)
            lower.push_back(active.first);
    for (const TwPath& path : lower)
        cancelActiveDownload(path, true);
    return static_cast<int>(lower.size());
}

bool TwFileCacheManager::cancelFileRefListener(const TwDsId& groupPath, const TwString& fileKey,
                                               TwFileRefListener* listener) {
    Guard g(m_lock);
    notifyRemove(groupPath, fileKey);
    const TwPath path = versionPath(groupPath, fileKey);
    bool removed = false;
    auto removeFrom = [&](std::map<TwPath, ListenerList>& lists) {
        auto it = lists.find(path);
        if (it == lists.end())
            return false;
        for (auto entry = it->second.begin(); entry != it->second.end(); ++entry) {
            if (entry->listener == listener) {
                it->second.erase(entry);
                if (it->second.empty())
                    lists.erase(it);
                return true;
            }
        }
        return false;
    };
    if (m_fileRefListeners.count(path)) {
        TW_LOG_DEBUG2(s_log, "canceling file ref listener " << static_cast<const void*>(listener) << " for "
                                                            << groupPath << ":" << fileKey);
        removed = removeFrom(m_fileRefListeners);
    }
    if (!removed && m_retryListeners.count(path)) {
        TW_LOG_DEBUG2(s_log, "canceling retry file ref listener " << static_cast<const void*>(listener) << " for "
                                                                  << groupPath << ":" << fileKey);
        removed = removeFrom(m_retryListeners);
    }
    if (!removed) {
        TW_LOG_DEBUG2(s_log, "cancelFileRefListener - listener " << static_cast<const void*>(listener)
                                                                 << " not found for " << groupPath << ":" << fileKey);
        return false;
    }
    if (m_activeDownloads.count(path) && !m_fileRefListeners.count(path)) {
        TW_LOG_DEBUG2(s_log, "cancelFileRefListener: all listeners cancelled for active download: " << path);
        cancelActiveDownload(path, false);
        serviceDownloadQueue();
    }
    return true;
}

void TwFileCacheManager::reprioritizeDownload(const TwDsId& groupPath, const TwString& fileKey, uint32_t priority) {
    Guard g(m_lock);
    const TwPath path = versionPath(groupPath, fileKey);
    TW_LOG_DEBUG2(s_log, "reprioritizing download of " << path << " with priority " << priority);
    auto it = m_fileRefListeners.find(path);
    if (it == m_fileRefListeners.end() || it->second.empty()) {
        TW_LOG_DEBUG1(s_log, "reprioritizeDownload: " << path << " not found in listener map");
        return;
    }
    uint32_t highest = 0;
    TwString cacheName;
    bool first = true;
    for (const FileRefListenerEntry& entry : it->second) {
        if (first || entry.priority > highest) {
            highest = entry.priority;
            cacheName = entry.cacheName;
            first = false;
        }
    }
    if (priority == highest)
        return;
    for (FileRefListenerEntry& entry : it->second) {
        if (priority < highest && entry.priority > priority)
            entry.priority = priority;
        else if (priority > highest && entry.priority == highest)
            entry.priority = priority;
    }
    auto active = m_activeDownloads.find(path);
    if (active != m_activeDownloads.end()) {
        active->second = priority;
        serviceDownloadQueue();
        return;
    }
    TW_LOG_DEBUG2(s_log, "reprioritizeDownload: adjusting priority of queued download from " << highest << " to "
                                                                                           << priority);
    std::unique_ptr<TwDatastoreObject> object;
    const int status = m_session->getObject(groupPath, object);
    auto* group = dynamic_cast<TwFileGroup*>(object.get());
    if (status != 0 || !group) {
        TW_LOG_DEBUG2(s_log, "reprioritizeDownload: object retrieval failed with status " << status);
        return;
    }
    object.release();
    queueDownload(groupPath, std::unique_ptr<TwFileGroup>(group), fileKey, cacheName, priority);
    serviceDownloadQueue();
}

bool TwFileCacheManager::getDownloadPriority(const TwDsId& groupPath, const TwString& fileKey, uint32_t& priority) {
    Guard g(m_lock);
    const TwPath path = versionPath(groupPath, fileKey);
    TW_LOG_DEBUG2(s_log, "getDownloadPriority of " << path);
    bool found = false;
    auto active = m_activeDownloads.find(path);
    if (active != m_activeDownloads.end()) {
        priority = active->second;
        found = true;
    } else {
        auto it = m_fileRefListeners.find(path);
        if (it != m_fileRefListeners.end() && !it->second.empty()) {
            uint32_t highest = 0;
            for (const FileRefListenerEntry& entry : it->second)
                highest = std::max(highest, entry.priority);
            priority = highest;
            found = true;
        }
    }
    if (!found) {
        TW_LOG_DEBUG1(s_log, "getDownloadPriority: " << path << " not found in listener map");
        return false;
    }
    TW_LOG_DEBUG2(s_log, "getDownloadPriority of " << path << " has a priority of " << priority);
    return true;
}

void TwFileCacheManager::setMaxConcurrentDownloads(uint32_t count) {
    TW_LOG_INFO(s_log, "Max concurrent downloads set to: " << count);
    Guard g(m_lock);
    m_maxConcurrentDownloads = count;
    serviceDownloadQueue();
}

// ----- download outcomes

TwFileRefListener* TwFileCacheManager::getResumedDownloadListener() { return m_resumedDlListener.get(); }

int32_t TwFileCacheManager::getDownloadRetryCount(const TwDsId& groupPath, const TwString& fileKey) {
    Guard g(m_lock);
    auto it = m_downloadRetries.find(versionPath(groupPath, fileKey));
    return it == m_downloadRetries.end() ? 0 : it->second;
}

bool TwFileCacheManager::getRetryDueTime(const TwDsId& groupPath, const TwString& fileKey, TwTimeValue& due) {
    Guard g(m_lock);
    auto it = m_retryTasks.find(versionPath(groupPath, fileKey));
    if (it == m_retryTasks.end())
        return false;
    due = it->second;
    return true;
}

void TwFileCacheManager::notifyDownloadComplete(std::unique_ptr<TwFileGroup> group, const TwString& fileKey) {
    Guard g(m_lock);
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG2(s_log, "notifyDownloadComplete: " << groupPath << ":" << fileKey);
    if (m_failureReporter)
        m_failureReporter->notifyTransferSuccess(groupPath, fileKey);
    if (!m_enabled)
        return;
    TwFileInfo* info = group->getFileInfo(fileKey);
    if (!info) {
        abandonActiveDownload(groupPath, fileKey);
        return;
    }
    const bool resumable = info->isResumableDownloadRequested();
    info->clearDownloadRequested();
    if (resumable) {
        TW_LOG_DEBUG2(s_log, "notifyDownloadComplete: clearing resumable flag");
        info->setResumableDownloadRequested(false);
    }
    const int saved = m_session->saveObject(*group, 0);
    if (saved == 0) {
        handleCompletedDownload(std::move(group), fileKey);
    } else if (saved == 1) {
        TW_LOG_DEBUG2(s_log, "notifyDownloadComplete: file group deleted from volume");
        handleFailedDownload(std::move(group), fileKey, true);
    } else {
        TW_LOG_ERROR(s_log, "notifyDownloadComplete: save failed with status " << saved);
        // Handled as a passing failure, so that the slot, the reservation and the callers
        // are freed; a resumable download is retried.
        if (TwFileInfo* kept = group->getFileInfo(fileKey))
            kept->setResumableDownloadRequested(resumable);
        handleFailedDownload(std::move(group), fileKey, false);
    }
}

void TwFileCacheManager::notifyDownloadFailed(const TwDsId& groupPath, const TwString& fileKey, bool fatal,
                                              int32_t status) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "notifyDownloadFailed: " << groupPath << ":" << fileKey << " fatal=" << (fatal ? 1 : 0));
    if (m_failureReporter)
        m_failureReporter->notifyTransferFailure(groupPath, fileKey, status, 0);
    std::unique_ptr<TwFileGroup> group;
    TwFileInfo* info = nullptr;
    if (!lookupInfo(group, info, groupPath, fileKey)) {
        TW_LOG_DEBUG2(s_log, "notifyDownloadFailed: group lookup failed");
        abandonActiveDownload(groupPath, fileKey);
        return;
    }
    handleFailedDownload(std::move(group), fileKey, fatal);
}

void TwFileCacheManager::notifyDownloadFailed(std::unique_ptr<TwFileGroup> group, const TwString& fileKey, bool fatal,
                                              int32_t status) {
    Guard g(m_lock);
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG2(s_log, "notifyDownloadFailed: " << groupPath << ":" << fileKey << " fatal=" << (fatal ? 1 : 0));
    if (m_failureReporter)
        m_failureReporter->notifyTransferFailure(groupPath, fileKey, status, 0);
    if (!group->getFileInfo(fileKey)) {
        abandonActiveDownload(groupPath, fileKey);
        return;
    }
    handleFailedDownload(std::move(group), fileKey, fatal);
}

void TwFileCacheManager::notifyDownloadVersionObsolete(std::unique_ptr<TwFileGroup> group, const TwString& fileKey,
                                                       const TwFileInfo& version) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "notifyDownloadVersionObsolete: " << group->getPath() << ":" << fileKey);
    if (m_failureReporter)
        m_failureReporter->notifyVersionObsolete(group->getPath(), fileKey);
    handleObsoleteDownload(std::move(group), fileKey, version);
}

void TwFileCacheManager::abandonActiveDownload(const TwDsId& groupPath, const TwString& fileKey) {
    const TwPath path = versionPath(groupPath, fileKey);
    if (m_activeDownloads.erase(path))
        updateActiveState();
    for (auto& cache : m_caches)
        cache.second->releaseReservedCapacity(groupPath, fileKey);
    notifyRemove(groupPath, fileKey);
    failListeners(groupPath, fileKey, nullptr);
    serviceDownloadQueue();
}

void TwFileCacheManager::handleCompletedDownload(std::unique_ptr<TwFileGroup> group, const TwString& fileKey) {
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG2(s_log, "handleCompletedDownload: " << groupPath << ":" << fileKey);
    const TwPath path = versionPath(groupPath, fileKey);
    if (m_activeDownloads.erase(path))
        updateActiveState();
    else
        TW_LOG_DEBUG2(s_log, "handleCompletedDownload: completed download does not match active download");
    notifyRemove(groupPath, fileKey);
    if (m_downloadRetries.erase(path))
        TW_LOG_DEBUG2(s_log, "handleCompletedDownload: clearing from retry queue after successful retry");
    const TwFileInfo* info = group->getFileInfo(fileKey);
    TwFileCache* cache = nullptr;
    if (info->getCacheName() != kCacheNone) {
        if (!isValidCacheName(info->getCacheName())) {
            TW_LOG_ERROR(s_log, "handleCompletedDownload: invalid cache name '" << info->getCacheName() << "' of "
                                                                                << groupPath << ":" << fileKey);
            handleFailedDownload(std::move(group), fileKey, true);
            return;
        }
        cache = &getCache_nomutex(info->getCacheName());
        cache->releaseReservedCapacity(groupPath, fileKey);
        if (cache->isCached(groupPath, fileKey))
            // A leftover of an earlier run: the callers are answered from the cached entry.
            TW_LOG_INFO(s_log, "File " << groupPath << ":" << fileKey
                                       << " is already in the cache, probably due to a crash; skipping.");
        else
            cache->insertUnReferenced(*group, fileKey);
    } else {
        TW_LOG_DEBUG2(s_log, "handleCompletedDownload: " << groupPath << ":" << fileKey << " not assigned to cache");
    }
    copyFileToPendingReplicas(*group, fileKey);
    notifyListeners(std::move(group), fileKey, cache);
    serviceDownloadQueue();
}

void TwFileCacheManager::handleFailedDownload(std::unique_ptr<TwFileGroup> group, const TwString& fileKey, bool fatal,
                                              bool groupRemoved) {
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG2(s_log, "handleFailedDownload: " << groupPath << ":" << fileKey << " fatal=" << (fatal ? 1 : 0));
    const TwPath path = versionPath(groupPath, fileKey);
    TwFileInfo* info = group->getFileInfo(fileKey);
    const TwString partial = info->getStorageKey();
    abortedDownloadCleanup(groupPath, fileKey, *info, path, false);
    info->clearDownloadRequested();
    if (fatal) {
        if (info->isResumableDownloadRequested()) {
            TW_LOG_INFO(s_log, "clearing resumable flag for " << groupPath << ":" << fileKey << " due to fatal error");
            info->setResumableDownloadRequested(false);
        }
        info->setLocalSize(0);
        info->setStorageKey(TwString());
    }
    // A removed group is not saved again: that would bring it back.
    const int saved = groupRemoved ? 1 : m_session->saveObject(*group, 0);
    const TwFileInfo* after = group->getFileInfo(fileKey);
    bool unlink = false;
    if (saved != 0) {
        TW_LOG_INFO(s_log, "handleFailedDownload - metadata save failed with status " << saved);
        unlink = true;
    } else if (!after) {
        TW_LOG_DEBUG2(s_log, "handleFailedDownload: info pruned after clearing download mark");
        unlink = true;
    } else if (fatal) {
        unlink = true;
    } else if (after->isResumableDownloadRequested()) {
        TW_LOG_DEBUG2(s_log, "scheduling download retry for non-fatal/resumable download " << groupPath << ":"
                                                                                             << fileKey);
        const int32_t failures = ++m_downloadRetries[path];
        const int64_t delay = failures >= 12 ? 7200 : (int64_t(1) << (failures + 1));
        TW_LOG_DEBUG2(s_log, "scheduling retry in " << delay << " seconds, after " << failures << " failure(s)");
        if (!m_retryTasks.count(path)) {
            auto* task = new TwDownloadRetryTask(*this, groupPath, fileKey, after->getCacheName(),
                                                 m_resumedDlListener.get(), TwTimeValue(delay, 0));
            m_retryTasks[path] = task->getDueTime();
            m_retryTaskGroup->schedule(task);
        } else {
            TW_LOG_INFO(s_log, "Retry task already pending for " << path << " skipping adding a new task");
        }
    }
    if (unlink && !partial.empty())
        TwFileCache::unlinkFile(partial);
    const bool waiting = m_fileRefListeners.count(path) != 0;
    failListeners(groupPath, fileKey, group.get());
    if (waiting)
        notifyRemove(groupPath, fileKey);
    serviceDownloadQueue();
}

void TwFileCacheManager::handleObsoleteDownload(std::unique_ptr<TwFileGroup> group, const TwString& fileKey,
                                                const TwFileInfo& version) {
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG2(s_log, "handleObsoleteDownload: " << groupPath << ":" << fileKey);
    abortedDownloadCleanup(groupPath, fileKey, version, versionPath(groupPath, fileKey), true);
    const bool waiting = m_fileRefListeners.count(versionPath(groupPath, fileKey)) != 0;
    failListeners(groupPath, fileKey, group.get());
    if (waiting)
        notifyRemove(groupPath, fileKey);
    serviceDownloadQueue();
}

void TwFileCacheManager::abortedDownloadCleanup(const TwDsId& groupPath, const TwString& fileKey,
                                                const TwFileInfo& version, const TwPath& path, bool unlink) {
    if (m_activeDownloads.erase(path))
        updateActiveState();
    else
        TW_LOG_DEBUG2(s_log, "handleFailedDownload: failed download does not match active download");
    if (version.getCacheName() != kCacheNone && isValidCacheName(version.getCacheName()))
        getCache_nomutex(version.getCacheName()).releaseReservedCapacity(groupPath, fileKey);
    if (unlink && !version.getStorageKey().empty()) {
        TW_LOG_INFO(s_log, "abortedDownloadCleanup: unlinking " << groupPath << ":" << fileKey);
        TwFileCache::unlinkFile(version.getStorageKey());
    }
}

// Posts a reference to the group's version, taking one count in the cache for it. A
// reference holds a count only when one was taken; without one it goes out under "Cache
// None", so that its release gives nothing back.
void TwFileCacheManager::postCountedReference(TwFileRefListener* listener, std::unique_ptr<TwFileGroup> group,
                                              const TwString& fileKey, TwFileCache* cache) {
    if (!group)
        return;
    if (cache && !cache->addReference(group->getPath(), fileKey))
        if (TwFileInfo* info = group->getFileInfo(fileKey))
            info->setCacheName(kCacheNone);
    listener->postReference(std::make_unique<TwFileRef>(std::move(group), fileKey.c_str()));
}

void TwFileCacheManager::notifyListeners(std::unique_ptr<TwFileGroup> group, const TwString& fileKey,
                                         TwFileCache* cache) {
    const TwDsId groupPath = group->getPath();
    auto it = m_fileRefListeners.find(versionPath(groupPath, fileKey));
    if (it == m_fileRefListeners.end()) {
        TW_LOG_DEBUG2(s_log, "no active listeners for " << groupPath << ":" << fileKey);
        return;
    }
    ListenerList list = std::move(it->second);
    m_fileRefListeners.erase(it);
    size_t left = list.size();
    for (const FileRefListenerEntry& entry : list) {
        TW_LOG_DEBUG2(s_log, "notifying listener for " << groupPath << ":" << fileKey);
        postCountedReference(entry.listener, --left == 0 ? std::move(group) : copyOf(*group), fileKey, cache);
    }
}

void TwFileCacheManager::notifyRetryListeners(const TwFileGroup& group, const TwString& fileKey) {
    Guard g(m_lock);
    auto it = m_retryListeners.find(versionPath(group.getPath(), fileKey));
    if (it == m_retryListeners.end()) {
        TW_LOG_DEBUG2(s_log, "no active retry listeners for " << group.getPath() << ":" << fileKey);
        return;
    }
    ListenerList list = std::move(it->second);
    m_retryListeners.erase(it);
    const TwFileInfo* info = group.getFileInfo(fileKey.c_str());
    TwFileCache* cache = nullptr;
    if (info && info->getCacheName() != kCacheNone && isValidCacheName(info->getCacheName()))
        cache = &getCache_nomutex(info->getCacheName());
    for (const FileRefListenerEntry& entry : list) {
        TW_LOG_DEBUG2(s_log, "notifying retry listener for " << group.getPath() << ":" << fileKey);
        postCountedReference(entry.listener, copyOf(group), fileKey, cache);
    }
}

void TwFileCacheManager::failRetryListeners(const TwFileGroup& group, const TwString& fileKey) {
    Guard g(m_lock);
    auto it = m_retryListeners.find(versionPath(group.getPath(), fileKey));
    if (it == m_retryListeners.end())
        return;
    for (const FileRefListenerEntry& entry : it->second)
        entry.listener->postError(copyOf(group), fileKey.c_str());
    m_retryListeners.erase(it);
}

void TwFileCacheManager::retryDownload(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                                       const TwString& cacheName, uint32_t priority, bool resumable, int* status,
                                       bool override) {
    Guard g(m_lock);
    removeRetryTask(versionPath(groupPath, fileKey));
    getFileReference(groupPath, fileKey, listener, cacheName, priority, resumable, status, override);
}

void TwFileCacheManager::removeRetryTask(const TwPath& path) {
    auto it = m_retryTasks.find(path);
    if (it == m_retryTasks.end()) {
        TW_LOG_ERROR(s_log, "Failed to find path " << path << " in the retry task collection");
        return;
    }
    TW_LOG_DEBUG1(s_log, "Removing " << path << " from the retry task collection");
    m_retryTasks.erase(it);
}

// ----- placing files in and out of the caches

int TwFileCacheManager::cacheLocalFile(TwFileGroup& group, const TwString& fileKey, const TwString& cacheName) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "cacheLocalFile " << group.getPath() << ":" << fileKey);
    if (!isValidCacheName(cacheName)) {
        TW_LOG_ERROR(s_log, "cacheLocalFile: invalid cache name '" << cacheName << "'");
        return 3;
    }
    TwFileInfo* info = group.getFileInfo(fileKey);
    if (!info) {
        TW_LOG_ERROR(s_log, "cacheLocalFile: info not found in " << group.getPath() << " at key " << fileKey);
        return 2;
    }
    if (info->getCacheName() != cacheName) {
        info->setCacheName(cacheName);
        m_session->saveObject(group, 0);
        info = group.getFileInfo(fileKey);
        if (!info) {
            TW_LOG_ERROR(s_log, "cacheLocalFile: info pruned from " << group.getPath() << " at key " << fileKey);
            return 2;
        }
    }
    TwFileCache& cache = getCache_nomutex(cacheName);
    if (cache.isCached(group.getPath(), fileKey))
        return 0;
    if (!cache.reserveCapacity(group.getPath(), fileKey, info->getTotalSize())) {
        TW_LOG_ERROR(s_log, "cacheLocalFile failed - insufficient space in cache");
        return 1;
    }
    cache.releaseReservedCapacity(group.getPath(), fileKey);
    cache.insertUnReferenced(group, fileKey);
    return 0;
}

int TwFileCacheManager::moveToCache(TwFileGroup& group, const TwString& fileKey, const TwString& cacheName,
                                    const TwPath* currentPath) {
    Guard g(m_lock);
    const TwDsId groupPath = group.getPath();
    TW_LOG_DEBUG2(s_log, "moveToCache " << groupPath << ":" << fileKey);
    if (!isValidCacheName(cacheName)) {
        TW_LOG_ERROR(s_log, "moveToCache: invalid cache name '" << cacheName << "'");
        return 3;
    }
    TwFileInfo* info = group.getFileInfo(fileKey);
    if (!info) {
        TW_LOG_ERROR(s_log, "moveToCache could not retrieve from group " << groupPath << ":" << fileKey);
        return 2;
    }
    if (!info->hasLocalCopy()) {
        TW_LOG_ERROR(s_log, "moveToCache: no local copy available: " << groupPath << ":" << fileKey);
        return 8;
    }
    if (info->getStorageKey().empty()) {
        TW_LOG_ERROR(s_log, "moveToCache: no storage key available: " << groupPath << ":" << fileKey);
        return 8;
    }
    if (m_releasedFiles.erase(versionPath(groupPath, fileKey)))
        TW_LOG_DEBUG2(s_log, "moveToCache: removing " << groupPath << ":" << fileKey << " from released set");
    info->setCacheName(cacheName);
    TwStorageProvider* provider = TwStorageManager::instance()->findProvider(u"local");
    if (!provider || !dynamic_cast<TwLocalStorageProvider*>(provider)) {
        TW_LOG_ERROR(s_log, "moveToCache: error creating storage key: no local provider configured");
        return 4;
    }
    TwString newKey;
    TwString newClass;
    try {
        if (provider->createStorageKey(group, fileKey, m_session, newKey, newClass, nullptr) != 0 ||
            !TwFileCache::isInsideCacheFolder(newKey)) {
            TW_LOG_ERROR(s_log, "moveToCache: no storage key inside the cache folders for " << groupPath << ":"
                                                                                           << fileKey);
            return 4;
        }
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "moveToCache: exception creating storage key: " << e.getMessage());
        return 4;
    }
    const TwString oldKey = info->getStorageKey();
    const TwString oldClass = info->getStorageClass();
    info->setStorageKey(newKey);
    info->setStorageClass(newClass);
    const int saved = m_session->saveObject(group, 0);
    if (saved != 0) {
        TW_LOG_INFO(s_log, "moveToCache: saveObject of " << groupPath << " failed with status " << saved);
        return 5;
    }
    int status = cacheLocalFile(group, fileKey, cacheName);
    if (status != 0) {
        TW_LOG_INFO(s_log, "moveToCache failed for " << groupPath << ":" << fileKey);
    } else {
        status = renameFile(oldKey, newKey, currentPath, true);
        if (status == 0)
            return 0;
        TW_LOG_ERROR(s_log, "moveToCache: renameFile failed for " << groupPath << ":" << fileKey << " with status "
                                                                 << status);
        TW_LOG_INFO(s_log, "moveToCache: releasing file from cache due to errors");
        const int released = getCache_nomutex(cacheName).releaseFile(groupPath, fileKey);
        if (released != 0)
            TW_LOG_ERROR(s_log, "moveToCache: releaseFile failed for " << groupPath << ":" << fileKey
                                                                      << " with status " << released);
    }
    if (TwFileInfo* again = group.getFileInfo(fileKey)) {
        TW_LOG_INFO(s_log, "moveToCache: resetting storage keys due to errors");
        again->setCacheName(kCacheNone);
        again->setStorageKey(oldKey);
        again->setStorageClass(oldClass);
        m_session->saveObject(group, 0);
    } else {
        TW_LOG_INFO(s_log, "moveToCache: info pruned, not resetting storage keys due to errors");
    }
    return status;
}

int TwFileCacheManager::renameFile(const TwString& fromKey, const TwString& toKey, const TwPath* fromPath,
                                   bool makeParents) {
    TwPath source;
    TwPath destination;
    try {
        if (fromPath)
            source = *fromPath;
        else if (TwStorageManager::instance()->keyToPath(fromKey, source) != 0)
            throw TwStorageException(4, u"no path for " + fromKey);
        if (TwStorageManager::instance()->keyToPath(toKey, destination) != 0)
            throw TwStorageException(4, u"no path for " + toKey);
    } catch (const TwStorageException&) {
        TW_LOG_ERROR(s_log, "renameFile: migrateKey failed");
        return 4;
    }
    const int error = TwFileOp::move(source.getText(), destination.getText(), false, makeParents);
    if (error == 0)
        return 0;
    const TwString parent = destination.getText().substr(0, destination.getText().rfind(u'/'));
    TwFileStat parentStat;
    if (parentStat.stat(parent) != 0) {
        TW_LOG_DEBUG2(s_log, "renameFile: move from \"" << source.getText() << "\" to missing path \""
                                                       << destination.getText() << "\" failed with error " << error);
        return 11;
    }
    TW_LOG_DEBUG2(s_log, "renameFile: move from \"" << source.getText() << "\" to \"" << destination.getText()
                                                   << "\" failed with error " << error << ": "
                                                   << std::strerror(error));
    return error == 2 ? 11 : 6;
}

int TwFileCacheManager::releaseFile(std::unique_ptr<TwFileRef> reference, const TwPath& destination,
                                    TwStorageProvider& provider) {
    Guard g(m_lock);
    const TwDsId groupPath = reference->getGroupPath();
    const TwString fileKey = reference->getVersionKey();
    TW_LOG_DEBUG2(s_log, "releaseFile: " << groupPath << ":" << fileKey);
    const TwPath path = versionPath(groupPath, fileKey);
    std::unique_ptr<TwFileGroup> group;
    TwFileInfo* info = nullptr;
    if (!lookupInfo(group, info, groupPath, fileKey)) {
        TW_LOG_ERROR(s_log, "releaseFile: group/info lookup failed for " << groupPath << ":" << fileKey);
        return 2;
    }
    const TwString cacheName = info->getCacheName();
    if (cacheName == kCacheNone) {
        TW_LOG_ERROR(s_log, "releaseFile: file not assigned to cache " << groupPath << ":" << fileKey);
        return 3;
    }
    auto cacheIt = m_caches.find(cacheName);
    if (cacheIt == m_caches.end() || !cacheIt->second->isCached(groupPath, fileKey)) {
        TW_LOG_ERROR(s_log, "releaseFile: file not cached " << groupPath << ":" << fileKey);
        return 3;
    }
    TwFileCache& cache = *cacheIt->second;
    TwString newKey;
    TwString newClass;
    try {
        if (provider.createStorageKey(*group, fileKey, m_session, newKey, newClass, nullptr) != 0) {
            TW_LOG_ERROR(s_log, "releaseFile: exception creating storage key: provider refused");
            return 4;
        }
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "releaseFile: exception creating storage key: " << e.getMessage());
        return 4;
    }
    reference->release();
    const int released = cache.releaseFile(groupPath, fileKey);
    if (released == TwFileCache::NOT_CACHED) {
        TW_LOG_ERROR(s_log, "releaseFile: file not in cache " << groupPath << ":" << fileKey);
        return 3;
    }
    if (released == TwFileCache::REFERENCED) {
        TW_LOG_DEBUG1(s_log, "releaseFile: file has an outstanding reference" << groupPath << ":" << fileKey);
        return 9;
    }
    const TwString oldKey = info->getStorageKey();
    TwString destinationKey;
    int status = 0;
    try {
        if (TwStorageManager::instance()->createFileStorageKey(destination, destinationKey) != 0)
            throw TwStorageException(4, u"no key for the destination");
        status = renameFile(oldKey, destinationKey, nullptr, false);
    } catch (const TwStorageException&) {
        TW_LOG_ERROR(s_log, "releaseFile " << groupPath << ":" << fileKey << " copy from " << oldKey << " to "
                                           << destinationKey << " failed");
        cache.insertUnReferenced(groupPath, fileKey, oldKey, info->getStorageClass(), info->getTotalSize());
        return 4;
    }
    if (status != 0) {
        TW_LOG_ERROR(s_log, "releaseFile " << groupPath << ":" << fileKey << " copy from " << oldKey << " to "
                                           << destinationKey << " failed with status " << status);
        cache.insertUnReferenced(groupPath, fileKey, oldKey, info->getStorageClass(), info->getTotalSize());
        return status;
    }
    markLocalCopyReleased(*info, newKey, newClass);
    const int saved = m_session->saveObject(*group, 0);
    if (saved != 0) {
        TW_LOG_ERROR(s_log, "releaseFile: saveObject of " << groupPath << ":" << fileKey << " failed with status "
                                                          << saved);
        return 5;
    }
    m_releasedFiles.insert(path);
    return 0;
}

void TwFileCacheManager::copyFileToPendingReplicas(TwFileGroup& group, const TwString& fileKey) {
    Guard g(m_lock);
    TwFileInfo* source = group.getFileInfo(fileKey);
    if (!source) {
        TW_LOG_ERROR(s_log, "copyFileToPendingReplicas: source info not found in group");
        return;
    }
    const TwPath sourcePath = versionPath(group.getPath(), fileKey);
    auto range = m_pendingReplicas.equal_range(sourcePath);
    if (range.first == range.second)
        return;
    std::vector<TwPath> replicas;
    for (auto it = range.first; it != range.second; ++it)
        replicas.push_back(it->second);
    const TwString cacheName = source->getCacheName();
    TwFileCache* cache =
        cacheName != kCacheNone && isValidCacheName(cacheName) ? &getCache_nomutex(cacheName) : nullptr;
    for (const TwPath& destination : replicas) {
        TwPath replicaGroupPath;
        TwString replicaKey;
        splitFileVersionPath(destination, replicaGroupPath, replicaKey);
        TW_LOG_DEBUG2(s_log, "downloaded file has pending replica " << destination);
        std::unique_ptr<TwFileGroup> replica;
        TwFileInfo* info = nullptr;
        if (!lookupInfo(replica, info, TwDsId(replicaGroupPath), replicaKey)) {
            TW_LOG_DEBUG2(s_log, "group/info not found for replica");
            continue;
        }
        const int status = copyReplicatedFile(*replica, replicaKey, *source, cacheName);
        if (status != 0) {
            TW_LOG_DEBUG2(s_log, "copy download to replica failed with status " << status);
            continue;
        }
        TW_LOG_DEBUG2(s_log, "copied downloaded to replica");
        notifyListeners(std::move(replica), replicaKey, cache);
    }
    m_pendingReplicas.erase(sourcePath);
}

// The copy runs under m_lock, which copyFileToPendingReplicas holds while it walks the pending
// replicas.
int TwFileCacheManager::copyReplicatedFile(TwFileGroup& replica, const TwString& fileKey, TwFileInfo& source,
                                           const TwString& cacheName) {
    Guard g(m_lock);
    if (cacheName == kCacheNone) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile called with Cache None");
        return 7;
    }
    if (!isValidCacheName(cacheName)) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile: invalid cache name '" << cacheName << "'");
        return 7;
    }
    const TwDsId replicaPath = replica.getPath();
    TwFileCache& cache = getCache_nomutex(cacheName);
    if (!cache.reserveCapacity(replicaPath, fileKey, source.getTotalSize())) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile failed - insufficient space in cache");
        return 1;
    }
    TwFileInfo* info = replica.getFileInfo(fileKey);
    if (!info) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile: info not found in replica");
        cache.releaseReservedCapacity(replicaPath, fileKey);
        return 2;
    }
    info->setCacheName(cacheName);
    TwString copyKey;
    TwString copyClass;
    // A copy that the replica does not keep is removed again: no one else knows of it.
    auto dropCopy = [&] {
        if (!copyKey.empty())
            TwFileCache::unlinkFile(copyKey);
    };
    bool linked = false;
    try {
        linked = TwStorageManager::instance()->copyFile(source, replica, fileKey, m_session, copyKey, copyClass);
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile: copyFile failed");
        TW_LOG_DEBUG2(s_log, "copyReplicatedFile: " << e.getMessage());
        dropCopy();
        cache.releaseReservedCapacity(replicaPath, fileKey);
        return 4;
    }
    if (!linked) {
        dropCopy();
        cache.releaseReservedCapacity(replicaPath, fileKey);
        return 2;
    }
    if (!TwFileCache::isInsideCacheFolder(copyKey)) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile: copy of " << replicaPath << ":" << fileKey
                                                           << " lies outside the cache folders: " << copyKey);
        cache.releaseReservedCapacity(replicaPath, fileKey);
        return 4;
    }
    cache.releaseReservedCapacity(replicaPath, fileKey);
    info = replica.getFileInfo(fileKey);
    info->setCacheName(cacheName);
    // Linking marks a file that lies outside the caches; this one lies in the cache.
    info->setLocalCopyReleased(false);
    if (m_session->saveObject(replica, 0) != 0) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile: couldn't save datastore object for cloned file");
        dropCopy();
        return 5;
    }
    const int status = cacheLocalFile(replica, fileKey, cacheName);
    if (status != 0) {
        TW_LOG_ERROR(s_log, "copyReplicatedFile: failed to add newly copied file to the cache with status " << status);
        return status;
    }
    return 0;
}

// ----- the standing queries

namespace {

// Opens a query named name over the file groups with a version that passes the test.
std::unique_ptr<TwQuery> openStandingQuery(TwDatastoreSession* session, TwQueryListener& listener,
                                           const char16_t* name, const TwTestOp& perVersion, uint32_t mask) {
    auto query = std::make_unique<TwQuery>(session);
    query->setName(name);
    const TwFileGroup probe;
    query->addTest(probe.getObjectType(), anyVersion(perVersion));
    query->setPath(TwPath(u"/", u'/'));
    listener.resume();
    query->open(&listener, mask, false);
    return query;
}

}  // namespace

void TwFileCacheManager::openEvictOnUploadQuery() {
    Guard g(m_lock);
    if (m_evictOnUploadQuery)
        m_evictOnUploadQuery->close();
    m_evictOnUploadListener = std::make_unique<TwEvictOnUploadListener>(m_session, *this);
    const TwAndOp pending(std::make_unique<TwEqualOp>("cache_name", TwValue(kCachePendingUpload), false),
                          std::make_unique<TwAndOp>(std::make_unique<TwEqualOp>("have_local_copy", TwValue(true), false),
                                                    std::make_unique<TwEqualOp>("present_on_server", TwValue(true),
                                                                                false)));
    m_evictOnUploadQuery = openStandingQuery(m_session, *m_evictOnUploadListener, u"evictOnUpload", pending, 128);
}

void TwFileCacheManager::openRemoveQuery() {
    Guard g(m_lock);
    if (m_removeQuery)
        m_removeQuery->close();
    m_removeListener = std::make_unique<TwFileCacheListener>(m_session, *this);
    const TwAndOp local(std::make_unique<TwNotEqualOp>("cache_name", TwValue(kCacheNone), false),
                        std::make_unique<TwOrOp>(std::make_unique<TwEqualOp>("have_local_copy", TwValue(true), false),
                                                 std::make_unique<TwEqualOp>("download_requested", TwValue(true),
                                                                             false)));
    m_removeQuery = openStandingQuery(m_session, *m_removeListener, u"listenForRemoves", local, 2);
}

void TwFileCacheManager::evictOnUpload(const TwFileGroup& updated) {
    Guard g(m_lock);
    TwString fileKey;
    {
        TwFileGroup::FileInfoIterator it(const_cast<TwFileGroup&>(updated));
        TwString key;
        TwFileInfo* info = nullptr;
        bool global = false;
        while (it.next(key, info, global)) {
            if (info->getCacheName() == kCachePendingUpload && info->isPresentOnServer()) {
                fileKey = key;
                break;
            }
        }
    }
    // Without a pending version there is nothing to evict: a lookup of an empty key would
    // pick a version that may not be uploaded yet.
    if (fileKey.empty())
        return;
    std::unique_ptr<TwFileGroup> group;
    TwFileInfo* info = nullptr;
    if (!lookupInfo(group, info, updated.getPath(), fileKey)) {
        TW_LOG_ERROR(s_log, "evictOnUpload: group not found");
        return;
    }
    if (info->getCacheName() != kCachePendingUpload || !info->isPresentOnServer()) {
        TW_LOG_DEBUG2(s_log, "evictOnUpload: file no longer pending eviction");
        return;
    }
    unlinkAndClearCacheState(*info);
    m_session->saveObject(*group, 0);
}

void TwFileCacheManager::purgeDeletedFileGroup(const TwFileGroup& removed) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "purgeDeletedFileGroup: " << removed.getPath());
    std::unique_ptr<TwFileGroup> group = copyOf(removed);
    if (!group)
        return;
    std::vector<TwString> downloads;
    {
        TwFileGroup::FileInfoIterator it(*group);
        TwString key;
        TwFileInfo* info = nullptr;
        bool global = false;
        while (it.next(key, info, global)) {
            if (info->hasLocalCopy() && info->getCacheName() != kCacheNone) {
                TW_LOG_DEBUG2(s_log, "purgeDeletedFileGroup: evicting " << group->getPath() << ":" << key
                                                                        << " from cache");
                if (isValidCacheName(info->getCacheName()))
                    getCache_nomutex(info->getCacheName()).evictFileGroup(group->getPath(), key);
            } else if (info->isDownloadRequested() && info->isPresentOnServer()) {
                TW_LOG_DEBUG2(s_log, "purgeDeletedFileGroup: " << group->getPath() << ":" << key
                                                               << " pending download");
                downloads.push_back(key);
            }
        }
    }
    for (const TwString& key : downloads)
        handleFailedDownload(copyOf(*group), key, true, true);
}

// ----- restart

namespace {

// The file groups with a version in their global map whose field is set, read once.
std::vector<std::unique_ptr<TwFileGroup>> marked(TwDatastoreSession* session, const char16_t* name,
                                                 const char16_t* hints, const char* field) {
    TwResultAggregator<TwFileGroup> results(session);
    TwQuery query(session);
    query.setName(name);
    query.setHints(hints);
    query.setPath(TwPath(u"/", u'/'));
    const TwFileGroup probe;
    query.addTest(probe.getObjectType(),
                  std::make_unique<TwMapOp>("global_map", TwMapOp::ANY,
                                            std::make_unique<TwEqualOp>(field, TwValue(true), false)));
    results.resume();
    query.execute(&results, 3);
    std::vector<std::unique_ptr<TwFileGroup>> out = std::move(results.getResults());
    query.close();
    return out;
}

}  // namespace

void TwFileCacheManager::resetActiveDownloads() {
    Guard g(m_lock);
    try {
        std::vector<std::unique_ptr<TwFileGroup>> groups = marked(
            m_session, u"TwFileCacheManager::resetActiveDownloads", u"qhints_bdb_marked_downloads", "download_requested");
        TW_LOG_DEBUG2(s_log, "resetActiveDownloads: found " << groups.size() << " result(s)");
        for (auto& group : groups) {
            TwFileGroup::FileInfoIterator it(*group);
            TwString key;
            TwFileInfo* info = nullptr;
            bool global = false;
            while (it.next(key, info, global)) {
                if (info->isDownloadRequested()) {
                    TW_LOG_DEBUG2(s_log, "resetActiveDownloads: clearing " << group->getPath() << ":" << key);
                    info->clearDownloadRequested();
                }
            }
            m_session->saveObject(*group, 0);
        }
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "resetActiveDownloads: aggregator failed with exception " << e.getClassName() << ": "
                                                                                     << e.getMessage());
    }
}

void TwFileCacheManager::triggerResumableDownloads() {
    Guard g(m_lock);
    m_resumedDlListener = std::make_unique<TwResumedDlListener>(m_session, *this);
    try {
        std::vector<std::unique_ptr<TwFileGroup>> groups =
            marked(m_session, u"TwFileCacheManager::triggerResumableDownloads", u"qhints_bdb_resumable_downloads",
                   "res_dl_requested");
        TW_LOG_DEBUG2(s_log, "triggerResumableDownloads: found " << groups.size() << " result(s)");
        for (auto& group : groups) {
            std::vector<TwString> keys;
            {
                TwFileGroup::FileInfoIterator it(*group);
                TwString key;
                TwFileInfo* info = nullptr;
                bool global = false;
                while (it.next(key, info, global))
                    if (info->isResumableDownloadRequested())
                        keys.push_back(key);
            }
            if (keys.empty()) {
                TW_LOG_ERROR(s_log, "triggerResumableDownloads: query matched file that is not resumable! "
                                        << group->getPath() << ":");
                continue;
            }
            for (const TwString& key : keys) {
                TW_LOG_DEBUG2(s_log, "triggerResumableDownloads: triggering file ref request for " << group->getPath()
                                                                                                  << ":" << key);
                TwFileInfo* info = group->getFileInfo(key);
                if (!info)
                    continue;
                if (info->hasLocalCopy()) {
                    TW_LOG_INFO(s_log, "Trying to resume file " << group->getPath() << ":" << key
                                                                << " that is not in a cache, probably because of "
                                                                   "shutdown during download.");
                    // Only a whole file is completed from disk; a cut-off one is fetched again.
                    const int64_t size = TwStorageManager::instance()->getSizeOrMinusOne(info->getStorageKey());
                    if (size >= 0 && size == info->getLocalSize() && size == info->getTotalSize()) {
                        notifyDownloadComplete(copyOf(*group), key);
                        continue;
                    }
                    TW_LOG_INFO(s_log, "triggerResumableDownloads: local file of " << group->getPath() << ":" << key
                                                                                   << " has " << size << " of "
                                                                                   << info->getTotalSize()
                                                                                   << " bytes, downloading again");
                    info->setHaveLocalCopy(false);
                    info->setLocalSize(0);
                    m_session->saveObject(*group, 0);
                    info = group->getFileInfo(key);
                    if (!info)
                        continue;
                }
                getFileReference(group->getPath(), key, m_resumedDlListener.get(), info->getCacheName(), 0, true,
                                 nullptr, true);
            }
        }
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "triggerResumableDownloads: aggregator failed with exception " << e.getClassName() << ": "
                                                                                          << e.getMessage());
    }
}
