#include "TwFileUploadQueue.h"

#include <sys/stat.h>

#include <mutex>
#include <stdexcept>

#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileStat.h"
#include "TwFileTransferEvents.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwStorage.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwUploadListener.h"

TW_LOG_CATEGORY(s_log, "datastore.fileuploadqueue");

using Guard = std::lock_guard<TwRecursiveMutex>;

TwUploadListener::~TwUploadListener() = default;
TwActiveUploadNames::~TwActiveUploadNames() = default;
TwFileHasher::~TwFileHasher() = default;

namespace {

// The inverse of makeFileVersionPath: the group's dsid path and the file key.
void splitVersionPath(const TwPath& pathId, TwDsId& dsid, TwString& fileKey) {
    fileKey = pathId.getLeafName();
    dsid = TwDsId(pathId.getParent());
}

// Streams an object as the datastore object writer prints it.
struct ObjectText {
    TwDatastoreObject* object;
};
std::ostream& operator<<(std::ostream& os, const ObjectText& text) { return writeDatastoreObject(os, text.object); }

}  // namespace

TwUploadFileStamp TwUploadFileStamp::read(const TwString& storageKey) {
    TwUploadFileStamp stamp;
    if (storageKey.compare(0, 7, u"file://") != 0) return stamp;
    struct stat st;
    if (::stat(toUtf8(fileUrlToPath(storageKey)).c_str(), &st) != 0) return stamp;
    stamp.known = true;
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    return stamp;
}

// Hashes one version's file on the background pool and reports to the queue. A task dropped
// without running (the queue stopped) still counts itself done, so that no caller waits for it.
class TwFileHashTask : public TwTask {
public:
    TwFileHashTask(const TwPath& pathId, const TwString& storageKey, TwFileUploadQueue& queue,
                   TwThreadTaskManager* manager)
        : TwTask(0, manager), m_pathId(pathId), m_storageKey(storageKey), m_queue(queue) {}
    ~TwFileHashTask() override {
        if (!m_ran) m_queue.hashTaskDropped();
    }

    void execute() override {
        m_ran = true;
        TW_LOG_DEBUG2(s_log, "hashing " << m_pathId << " at " << m_storageKey);
        std::unique_ptr<TwMerkleTreeFileHash> hash;
        TwUploadFileStamp stamp;
        // A file that changes while it is read is read again, so that the hash is always that
        // of one state of the file.
        for (int attempt = 0; attempt < TwFileUploadQueue::kHashAttempts; ++attempt) {
            const TwUploadFileStamp before = TwUploadFileStamp::read(m_storageKey);
            hash = m_queue.hashStorageKey(m_storageKey);
            stamp = TwUploadFileStamp::read(m_storageKey);
            if (!hash || stamp == before) break;
            TW_LOG_DEBUG2(s_log, "hashing " << m_pathId << ": file changed while it was read, hashing again");
            hash.reset();
        }
        m_queue.storeHashResult(m_storageKey, m_pathId, std::move(hash), stamp);
    }

private:
    TwPath m_pathId;
    TwString m_storageKey;
    TwFileUploadQueue& m_queue;
    bool m_ran = false;
};

TwFileUploadQueue::TwFileUploadQueue()
    : TwLifecycleListener(u"TwFileUploadQueue"),
      m_taskManager(std::make_unique<TwThreadTaskManager>(u"TwFileUploadQueue")),
      m_taskGroup(std::make_unique<TwTaskGroup>(true, true, m_taskManager.get())),
      m_backgroundTaskManager(std::make_unique<TwThreadTaskManager>(u"TwFileUploadQueue_Background")),
      m_backgroundTaskGroup(std::make_unique<TwTaskGroup>(true, true, m_backgroundTaskManager.get())),
      m_notificationTaskManager(std::make_unique<TwThreadTaskManager>(u"TwFileUploadQueue_Notifications")),
      m_notificationTaskGroup(std::make_unique<TwTaskGroup>(true, true, m_notificationTaskManager.get())) {}

TwFileUploadQueue::~TwFileUploadQueue() {
    // Pending tasks go first: a dropped hash task reports to the countdown.
    m_backgroundTaskGroup->stop();
    m_notificationTaskGroup->stop();
    m_taskGroup->stop();
    m_taskManager->stop();
    m_backgroundTaskManager->stop();
    m_notificationTaskManager->stop();
}

TwFileUploadQueue* TwFileUploadQueue::instance() {
    static TwFileUploadQueue* s_instance = new TwFileUploadQueue();
    return s_instance;
}

TwLogCategory* TwFileUploadQueue::logCategory() { return s_log; }

void TwFileUploadQueue::start() {
    Guard guard(m_queueLock);
    if (m_started) {
        TW_LOG_ERROR(s_log, "File upload queue already started. Ignore request to start");
        return;
    }
    m_taskGroup->start();
    m_backgroundTaskManager->setNumThreads(1);
    m_backgroundTaskManager->start();
    m_notificationTaskManager->setNumThreads(1);
    m_notificationTaskManager->start();
    m_taskManager->setNumThreads(1);
    m_taskManager->start();
    m_backgroundTaskGroup->start();
    m_notificationTaskGroup->start();
    m_started = true;
}

void TwFileUploadQueue::stop() {
    Guard guard(m_queueLock);
    if (!m_started) {
        TW_LOG_ERROR(s_log, "File upload queue not started. Ignore request to stop");
        return;
    }
    m_running = false;
    // A running hash task finishes through m_hashLock alone, so waiting for it here under
    // m_queueLock cannot deadlock.
    m_backgroundTaskGroup->stop();
    m_notificationTaskGroup->stop();
    m_taskGroup->stop();
    m_taskManager->stop();
    m_backgroundTaskManager->stop();
    m_notificationTaskManager->stop();
    m_started = false;
}

void TwFileUploadQueue::addUploadListener(TwUploadListener* listener) {
    Guard guard(m_queueLock);
    if (!listener) return;
    for (TwUploadListener* present : m_uploadListeners) {
        if (present == listener) return;
    }
    m_uploadListeners.push_back(listener);
}

void TwFileUploadQueue::setHasherFactory(TwFileHasherFactory factory) {
    Guard guard(m_queueLock);
    Guard hashGuard(m_hashLock);
    m_hasherFactory = std::move(factory);
}

void TwFileUploadQueue::setActiveUploadNames(TwActiveUploadNames* names) {
    Guard guard(m_queueLock);
    m_activeUploadNames = names;
}

// --- ordering and notices ----------------------------------------------------------------------

void TwFileUploadQueue::addFileInfo(const TwPath& pathId, const TwDsId& dsid, const TwString& fileKey,
                                    std::unique_ptr<TwFileInfo> info, uint32_t priority, TwFileGroup* group,
                                    bool locked, bool atFront) {
    Guard guard(m_queueLock);
    auto found = m_finfoUploadMap.find(pathId);
    if (found != m_finfoUploadMap.end()) {
        const TwFileInfo& old = *found->second;
        // A hash describes the bytes of one storage key at one size and time.
        if (old.getStorageKey() != info->getStorageKey() || old.getTotalSize() != info->getTotalSize() ||
            old.getLastModified() != info->getLastModified()) {
            eraseHash(pathId);
        }
        found->second = std::move(info);
    } else {
        m_finfoUploadMap.emplace(pathId, std::move(info));
    }
    insertIntoQueue(pathId, dsid, fileKey, priority, group, locked, atFront);
}

void TwFileUploadQueue::insertIntoQueue(const TwPath& pathId, const TwDsId& dsid, const TwString& fileKey,
                                        uint32_t priority, TwFileGroup* group, bool locked, bool atFront) {
    Guard guard(m_queueLock);
    {
        Guard hashGuard(m_hashLock);
        if (m_uploadQueue.size() <= 1 && m_hashCountdown.getCount() == 0) scheduleHash(pathId);
    }
    m_uploadQueue.insert(pathId, priority, atFront);
    TwPath preceding(u'/');
    uint32_t precedingPriority = 0;
    if (!m_uploadQueue.previous(pathId, preceding, precedingPriority)) preceding = TwPath(u'/');
    if (group) notifyPositioninQueue(pathId, dsid, fileKey, preceding, locked, group->getName());
}

bool TwFileUploadQueue::updateQueuedPriority(TwFileGroup& group, const TwString& fileKey) {
    Guard guard(m_queueLock);
    TwPath pathId;
    makeFileVersionPath(pathId, group.getPath(), fileKey);
    TwFileInfo* info = group.getFileInfo(fileKey);
    const uint32_t priority = info ? info->getUploadPriority() : 0;
    if (!m_uploadQueue.contains(pathId)) return false;
    if (staysAtFront(pathId, priority))
        keepAtFront(pathId, priority);
    else
        reinsertIntoQueue(pathId, group, fileKey, priority);
    return true;
}

bool TwFileUploadQueue::staysAtFront(const TwPath& pathId, uint32_t newPriority) {
    Guard guard(m_queueLock);
    TwPath front;
    uint32_t frontPriority = 0;
    if (!m_uploadQueue.front(front, frontPriority) || front != pathId) return false;
    TwPath next;
    uint32_t nextPriority = 0;
    if (!m_uploadQueue.next(pathId, next, nextPriority)) return true;
    return newPriority >= nextPriority;
}

void TwFileUploadQueue::keepAtFront(const TwPath& pathId, uint32_t newPriority) {
    Guard guard(m_queueLock);
    TwPath front;
    uint32_t frontPriority = 0;
    if (!m_uploadQueue.front(front, frontPriority) || front != pathId) return;
    m_uploadQueue.remove(pathId);
    m_uploadQueue.insert(pathId, newPriority, true);
}

void TwFileUploadQueue::reinsertIntoQueue(const TwPath& pathId, TwFileGroup& group, const TwString& fileKey,
                                          uint32_t newPriority) {
    Guard guard(m_queueLock);
    m_uploadQueue.remove(pathId);
    insertIntoQueue(pathId, group.getPath(), fileKey, newPriority, &group, false, false);
}

void TwFileUploadQueue::notifyPositioninQueue(const TwPath& pathId, const TwDsId& dsid, const TwString& fileKey,
                                              const TwPath& precedingPath, bool locked, const TwString& name) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG2(s_log, "notifyPositioninQueue: " << pathId << " precedingDsId: " << precedingPath);
    auto found = m_finfoUploadMap.find(pathId);
    if (found == m_finfoUploadMap.end()) {
        TW_LOG_DEBUG2(s_log, "notifyPositioninQueue: file removed from finfo map: skipping");
        return;
    }
    notifyAdd(dsid, fileKey, precedingPath, found->second->getTotalSize(), locked, name);
}

void TwFileUploadQueue::notifyAdd(const TwDsId& dsid, const TwString& fileKey, const TwPath& precedingPath,
                                  int64_t size, bool locked, const TwString& name) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG2(s_log, "notifyAdd: " << dsid << ":" << fileKey << " precedingDsId: " << precedingPath);
    auto event = std::make_unique<TwFileTransferStatusEvent>(dsid, fileKey, TwFileTransferStatusEvent::UPLOAD_INFO,
                                                             0, size, TwDsId(precedingPath), locked);
    if (!name.empty()) event->versionId = name;
    TwPlatformEventManager::instance().postEvent(std::move(event), 2);
}

void TwFileUploadQueue::notifyRemove(const TwDsId& dsid, const TwString& fileKey) {
    notifyRemoveWithSize(dsid, fileKey, 0);
}

void TwFileUploadQueue::notifyRemoveWithSize(const TwDsId& dsid, const TwString& fileKey, int64_t size) {
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwFileTransferStatusEvent>(dsid, fileKey, TwFileTransferStatusEvent::REMOVE_UPLOAD_INFO, 0,
                                                    size, TwDsId(), false),
        2);
}

void TwFileUploadQueue::sendRequestToUpload(std::unique_ptr<TwFileGroup> group, uint32_t priority) {
    Guard guard(m_queueLock);
    if (!group) return;
    TW_LOG_DEBUG3(s_log, "sendRequestToUpload: " << ObjectText{group.get()});
    for (TwUploadListener* listener : m_uploadListeners) {
        std::unique_ptr<TwDatastoreObject> copy = group->clone();
        TwFileGroup* clone = dynamic_cast<TwFileGroup*>(copy.get());
        if (clone) copy.release();
        listener->requestUpload(clone, priority);
    }
}

void TwFileUploadQueue::signalContinueUpload() {
    Guard guard(m_queueLock);
    for (TwUploadListener* listener : m_uploadListeners) listener->signalContinueUpload();
}

// --- choosing the next upload ------------------------------------------------------------------

bool TwFileUploadQueue::getNextFileReadyToUpload(TwPath& pathId, std::unique_ptr<TwMerkleTreeFileHash>& hash,
                                                 std::unique_ptr<TwFileInfo>& info, const std::set<TwPath>& skip) {
    Guard guard(m_queueLock);
    if (m_uploadQueue.isEmpty()) {
        TW_LOG_DEBUG2(s_log, "getNextFileReadyToUpload: no files available for upload");
        return false;
    }
    TwPath candidate;
    uint32_t priority = 0;
    m_uploadQueue.front(candidate, priority);
    std::set<TwPath> unhashable;
    for (;;) {
        while (skip.count(candidate) || unhashable.count(candidate)) {
            TwPath next;
            if (!m_uploadQueue.next(candidate, next, priority)) return false;
            candidate = next;
        }
        TW_LOG_DEBUG2(s_log, "getNextFileReadyToUpload: " << candidate);
        auto buffered = m_finfoUploadMap.find(candidate);
        if (buffered == m_finfoUploadMap.end()) {
            TW_LOG_ERROR(s_log, candidate << " not found in m_finfoUploadMap");
            return false;
        }
        m_hashCountdown.wait();
        std::unique_lock<TwRecursiveMutex> hashGuard(m_hashLock);
        // A missing hash is computed; a hash of other bytes (the file or its buffered info
        // changed since) is dropped and computed again, until one describes the current file.
        for (int attempt = 0; attempt <= TwFileUploadQueue::kHashAttempts; ++attempt) {
            auto entry = m_hashMap.find(candidate);
            if (entry != m_hashMap.end() && (!entry->second.hash || hashIsCurrent(entry->second, *buffered->second)))
                break;
            if (entry == m_hashMap.end()) {
                TW_LOG_DEBUG2(s_log, "getNextFileReadyToUpload: front of queue not hashed.  scheduling hash for: "
                                         << candidate);
            } else {
                TW_LOG_DEBUG2(s_log, "getNextFileReadyToUpload: file changed since it was hashed.  scheduling hash for: "
                                         << candidate);
                eraseHash(candidate);
            }
            scheduleHash(candidate);
            hashGuard.unlock();
            m_hashCountdown.wait();
            hashGuard.lock();
        }
        auto entry = m_hashMap.find(candidate);
        if (entry == m_hashMap.end() || !entry->second.hash ||
            !hashIsCurrent(entry->second, *buffered->second)) {
            // Data without a hash of its own bytes never goes out.
            TW_LOG_ERROR(s_log, "getNextFileReadyToUpload: no hash of " << candidate << ", serving the next file");
            unhashable.insert(candidate);
            continue;
        }
        hash = std::make_unique<TwMerkleTreeFileHash>(*entry->second.hash);
        hashGuard.unlock();
        info = std::make_unique<TwFileInfo>(*buffered->second);
        pathId = candidate;
        TW_LOG_DEBUG2(s_log, "getNextFileReadyToUpload: file available for upload = " << candidate
                                                                                       << ", priority = " << priority);
        return true;
    }
}

bool TwFileUploadQueue::getNextUpload(TwPath& pathId) {
    Guard guard(m_queueLock);
    uint32_t priority = 0;
    if (!m_uploadQueue.front(pathId, priority)) {
        TW_LOG_DEBUG2(s_log, "getNextUpload: no files available for upload");
        return false;
    }
    TW_LOG_DEBUG2(s_log, "getNextUpload: file available for upload = " << pathId << ", priority = " << priority);
    return true;
}

void TwFileUploadQueue::hashNextToFront(const TwDsId& dsid, const TwString& fileKey) {
    Guard guard(m_queueLock);
    Guard hashGuard(m_hashLock);
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    TwPath next;
    uint32_t priority = 0;
    if (!m_uploadQueue.next(pathId, next, priority)) return;
    TW_LOG_DEBUG2(s_log, "Schedule dsid: " << next << " next to front");
    if (!m_hashMap.count(next)) {
        TW_LOG_DEBUG2(s_log, "getNextFileReadyToUpload: next of the front of queue not hashed.  scheduling hash for: "
                                 << next);
        scheduleHash(next);
    }
}

void TwFileUploadQueue::notifyUploadPreempted(const TwPath& pathId) {
    Guard guard(m_queueLock);
    TwDsId dsid;
    TwString fileKey;
    splitVersionPath(pathId, dsid, fileKey);
    TwString name;
    if (m_activeUploadNames && !m_activeUploadNames->findActiveUploadName(fileKey, name)) name.clear();
    notifyRemove(dsid, fileKey);
    TwPath preceding;
    uint32_t priority = 0;
    if (!m_uploadQueue.previous(pathId, preceding, priority)) preceding = pathId;
    notifyPositioninQueue(pathId, dsid, fileKey, preceding, false, name);
}

// --- hashing -----------------------------------------------------------------------------------

void TwFileUploadQueue::scheduleHash(const TwPath& pathId) {
    Guard guard(m_queueLock);
    Guard hashGuard(m_hashLock);
    if (m_hashMap.count(pathId)) {
        TW_LOG_DEBUG2(s_log, "scheduleHash: front of queue already hashed");
        return;
    }
    auto buffered = m_finfoUploadMap.find(pathId);
    if (buffered == m_finfoUploadMap.end()) return;  // only buffered versions are hashed
    const TwString storageKey = buffered->second->getStorageKey();
    TwDsId dsid;
    TwString fileKey;
    splitVersionPath(pathId, dsid, fileKey);
    TW_LOG_DEBUG2(s_log, "scheduling hash for " << dsid << ":" << fileKey << " @ " << storageKey);
    m_hashCountdown.countUp();
    m_backgroundTaskGroup->schedule(new TwFileHashTask(pathId, storageKey, *this, m_backgroundTaskManager.get()));
}

std::unique_ptr<TwMerkleTreeFileHash> TwFileUploadQueue::hashStorageKey(const TwString& storageKey) {
    TwFileHasherFactory factory;
    {
        Guard hashGuard(m_hashLock);
        factory = m_hasherFactory;
    }
    std::unique_ptr<TwMerkleTreeFileHash> hash;
    try {
        std::unique_ptr<TwStorageTxn> txn;
        const int status = TwStorageManager::instance()->createReadTxn(storageKey, 0, txn);
        if (status != 0 || !txn) {
            TW_LOG_ERROR(s_log, "TwFileHashTask::execute: createReadTxn for " << storageKey << " failed with status "
                                                                             << status);
            return nullptr;
        }
        if (!factory) throw std::runtime_error("no file hasher");
        std::unique_ptr<TwFileHasher> hasher = factory();
        hash = hasher->hashFile(*txn);
        TW_LOG_DEBUG2(s_log, "hash succeeded");
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "TwFileHashTask::execute: hash of " << storageKey << " failed with storage exception "
                                                               << e.getMessage());
        hash.reset();
    } catch (const std::runtime_error& e) {
        TW_LOG_ERROR(s_log, "TwFileHashTask::execute: hash of " << storageKey << " failed with runtime error "
                                                               << e.what());
        hash.reset();
    }
    return hash;
}

void TwFileUploadQueue::storeHashResult(const TwString& storageKey, const TwPath& pathId,
                                        std::unique_ptr<TwMerkleTreeFileHash> hash, const TwUploadFileStamp& stamp) {
    {
        Guard hashGuard(m_hashLock);
        HashEntry& entry = m_hashMap[pathId];
        entry.hash = std::move(hash);
        entry.storageKey = storageKey;
        entry.stamp = stamp;
    }
    m_hashCountdown.countDown();
}

void TwFileUploadQueue::hashTaskDropped() { m_hashCountdown.countDown(); }

bool TwFileUploadQueue::eraseHash(const TwPath& pathId) {
    Guard hashGuard(m_hashLock);
    return m_hashMap.erase(pathId) != 0;
}

bool TwFileUploadQueue::hashIsCurrent(const HashEntry& entry, const TwFileInfo& info) const {
    if (entry.storageKey != info.getStorageKey()) return false;
    return TwUploadFileStamp::read(info.getStorageKey()) == entry.stamp;
}

// --- state -------------------------------------------------------------------------------------

bool TwFileUploadQueue::isStarted() {
    Guard guard(m_queueLock);
    return m_started;
}

size_t TwFileUploadQueue::queueSize() {
    Guard guard(m_queueLock);
    return m_uploadQueue.size();
}

bool TwFileUploadQueue::hasHashEntry(const TwPath& pathId) {
    Guard guard(m_queueLock);
    Guard hashGuard(m_hashLock);
    return m_hashMap.count(pathId) != 0;
}

int32_t TwFileUploadQueue::hashesInFlight() { return m_hashCountdown.getCount(); }

void TwFileUploadQueue::waitForHashes() { m_hashCountdown.wait(); }

std::vector<std::pair<TwPath, uint32_t>> TwFileUploadQueue::queuedVersions() {
    Guard guard(m_queueLock);
    std::vector<std::pair<TwPath, uint32_t>> out;
    m_uploadQueue.forEach([&](const TwPath& pathId, uint32_t priority) { out.emplace_back(pathId, priority); });
    return out;
}
