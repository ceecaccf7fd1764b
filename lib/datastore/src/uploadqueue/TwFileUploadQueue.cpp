#include "TwFileUploadQueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "TwAuditDump.h"
#include "TwAuthToken.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileInfoValidator.h"
#include "TwFileStat.h"
#include "TwFileTransferEvents.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwStorage.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"
#include "TwUploadListener.h"
#include "TwUploadQueryListener.h"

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

// A hash describes the bytes of one storage key at one size and time.
bool describeOtherData(const TwFileInfo& old, const TwFileInfo& info) {
    return old.getStorageKey() != info.getStorageKey() || old.getTotalSize() != info.getTotalSize() ||
           old.getLastModified() != info.getLastModified();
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

TwFileUploadQueue::TwFileUploadQueue(TwVolume* fixedVolume)
    : TwLifecycleListener(u"TwFileUploadQueue"),
      m_taskManager(std::make_unique<TwThreadTaskManager>(u"TwFileUploadQueue")),
      m_taskGroup(std::make_unique<TwTaskGroup>(true, true, m_taskManager.get())),
      m_backgroundTaskManager(std::make_unique<TwThreadTaskManager>(u"TwFileUploadQueue_Background")),
      m_backgroundTaskGroup(std::make_unique<TwTaskGroup>(true, true, m_backgroundTaskManager.get())),
      m_notificationTaskManager(std::make_unique<TwThreadTaskManager>(u"TwFileUploadQueue_Notifications")),
      m_notificationTaskGroup(std::make_unique<TwTaskGroup>(true, true, m_notificationTaskManager.get())),
      m_fixedVolume(fixedVolume) {}

TwFileUploadQueue::~TwFileUploadQueue() {
    if (m_query) m_query->close();
    if (m_queryListener) m_queryListener->stop();
    // Pending tasks go before the containers: a dropped task reports to the queue.
    stopTasks();
    m_queryListener.reset();
    m_query.reset();
    m_session.reset();
}

void TwFileUploadQueue::stopTasks() {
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
    std::function<bool()> isConfigured;
    {
        Guard guard(m_queueLock);
        isConfigured = m_isConfigured;
    }
    if (!isConfigured || !isConfigured()) {
        TW_LOG_DEBUG2(s_log, "Not starting due to lack of sync manager configuration.");
        return;
    }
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
    m_session = m_fixedVolume ? std::make_unique<TwDatastoreSession>(m_fixedVolume, m_taskManager.get())
                              : std::make_unique<TwDatastoreSession>(m_taskManager.get());
    // The queue reads every user's file groups: it acts as the engine itself.
    TwAuthToken token;
    token.roles |= TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"TwFileUploadQueue");
    m_session->open(token);
    m_started = true;
    if (m_updatesComplete && !m_running) readyToUpload();
}

void TwFileUploadQueue::notifyShareInfoUpdatesComplete() {
    Guard guard(m_queueLock);
    if (m_running) return;
    m_updatesComplete = true;
    if (m_started) readyToUpload();
}

void TwFileUploadQueue::readyToUpload() {
    m_query.reset();
    m_queryListener.reset();
    m_query = std::make_unique<TwQuery>(m_session.get());
    m_query->setName(u"TwFileUploadQueue::readyToUpload");
    m_queryListener = std::make_unique<TwUploadQueryListener>(m_session.get(), *this);
    const TwFileGroup probe;
    std::unique_ptr<TwTestOp> uploadTest;
    TwFileGroup::makeReadyToUploadTest(uploadTest);
    m_query->addTestSpec(probe.getObjectType(), std::move(uploadTest), std::string(), true, -1, 0);
    m_query->addTestSpec(probe.getObjectType(),
                         std::make_unique<TwMapOp>("global_map", TwMapOp::ANY,
                                                   std::make_unique<TwEqualOp>("locked_by_user", TwValue(true), false)),
                         std::string(), true, -1, 0);
    m_query->setHints(u"qhints_bdb_transfer_status");
    m_query->setPath(TwPath(u"/", u'/'));
    m_queryListener->resume();
    m_query->open(m_queryListener.get(), 263, false);
    m_running = true;
    // Retries dropped with the task group at the last stop come back: every buffered version
    // with a try count that is neither queued nor uploading differentially waits again.
    std::vector<std::pair<TwPath, int>> waiting;
    for (const auto& entry : m_tryMap) {
        if (m_finfoUploadMap.count(entry.first) && !m_uploadQueue.contains(entry.first) &&
            !m_differentialUploadSet.count(entry.first))
            waiting.push_back(entry);
    }
    for (const auto& entry : waiting) {
        TwDsId dsid;
        TwString fileKey;
        splitVersionPath(entry.first, dsid, fileKey);
        scheduleUploadRetry(dsid, fileKey, static_cast<uint32_t>(entry.second > 0 ? entry.second - 1 : 0));
    }
}

void TwFileUploadQueue::stop() {
    bool closeQuery = false;
    {
        Guard guard(m_queueLock);
        if (!m_started) {
            TW_LOG_ERROR(s_log, "File upload queue not started. Ignore request to stop");
            return;
        }
        closeQuery = m_running;
        m_running = false;
        m_started = false;
    }
    // Outside the lock: closing waits for the query's scheduled callbacks and stopping for the
    // running tasks, which may be waiting for the lock. None of them changes anything once the
    // queue does not run.
    if (closeQuery) m_query->close();
    stopTasks();
}

void TwFileUploadQueue::setConfigurationCheck(std::function<bool()> isConfigured) {
    Guard guard(m_queueLock);
    m_isConfigured = std::move(isConfigured);
}

void TwFileUploadQueue::setValidatorClock(std::function<int64_t()> clock) {
    Guard guard(m_queueLock);
    m_validatorClock = std::move(clock);
}

bool TwFileUploadQueue::checkRunning(const char* name) {
    if (m_running) return true;
    TW_LOG_DEBUG2(s_log, name << ": not running");
    return false;
}

void TwFileUploadQueue::dumpStatus(TwAuditDump& dump) {
    Guard guard(m_queueLock);
    dump.startElement("uploads");
    dump.attribute("running", m_running);
    if (!m_finfoUploadMap.empty()) {
        dump.startElement("upload_map");
        dump.attribute("size", m_finfoUploadMap.size());
        for (const auto& entry : m_finfoUploadMap) {
            dump.startElement("file");
            dump.attribute("path", entry.first);
            entry.second->writeAudit(dump);
            dump.endElement();
        }
        dump.endElement();
    }
    if (!m_tryMap.empty()) {
        dump.startElement("upload_retries");
        dump.attribute("size", m_tryMap.size());
        for (const auto& entry : m_tryMap) {
            dump.startElement("file");
            dump.attribute("path", entry.first);
            dump.attribute("count", entry.second);
            dump.endElement();
        }
        dump.endElement();
    }
    auto writeSet = [&](const char* name, const std::set<TwPath>& set) {
        if (set.empty()) return;
        dump.startElement(name);
        dump.attribute("size", set.size());
        for (const TwPath& path : set) {
            dump.startElement("file");
            dump.attribute("path", path);
            dump.endElement();
        }
        dump.endElement();
    };
    writeSet("not_synced", m_notSyncedSet);
    writeSet("upload_fatals", m_fatalSet);
    writeSet("upload_completes", m_completedSet);
    if (!m_uploadQueue.isEmpty()) {
        dump.startElement("upload_queue");
        dump.attribute("size", m_uploadQueue.size());
        m_uploadQueue.forEach([&](const TwPath& path, uint32_t priority) {
            dump.startElement("file");
            dump.attribute("path", path);
            dump.attribute("priority", priority);
            dump.endElement();
        });
        dump.endElement();
    }
    dump.endElement();
}

void TwFileUploadQueue::addUploadListener(TwUploadListener* listener) {
    Guard guard(m_queueLock);
    if (!listener) return;
    for (TwUploadListener* present : m_uploadListeners) {
        if (present == listener) return;
    }
    m_uploadListeners.push_back(listener);
}

void TwFileUploadQueue::removeUploadListener(TwUploadListener* listener) {
    Guard guard(m_queueLock);
    m_uploadListeners.erase(std::remove(m_uploadListeners.begin(), m_uploadListeners.end(), listener),
                            m_uploadListeners.end());
}

size_t TwFileUploadQueue::countUploadListener(const TwUploadListener* listener) {
    Guard guard(m_queueLock);
    return static_cast<size_t>(std::count(m_uploadListeners.begin(), m_uploadListeners.end(), listener));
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
        if (describeOtherData(old, *info)) eraseHash(pathId);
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
    // A stopped queue hands nothing out: its hash tasks no longer run, so a hash scheduled now
    // would be waited for without end (the sync manager may still ask while it stops).
    if (!m_started) {
        TW_LOG_DEBUG2(s_log, "getNextFileReadyToUpload: not started");
        return false;
    }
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
            // Data without a hash of its own bytes never goes out: the version counts as a failed
            // attempt and waits for its retry, which hashes it again.
            TW_LOG_ERROR(s_log, "getNextFileReadyToUpload: no hash of " << candidate << ", serving the next file");
            hashGuard.unlock();
            TwPath following;
            uint32_t followingPriority = 0;
            const bool more = m_uploadQueue.next(candidate, following, followingPriority);
            if (m_running) {
                TwDsId dsid;
                TwString fileKey;
                splitVersionPath(candidate, dsid, fileKey);
                eraseHash(candidate);
                handleRequestRetryFileUpload(dsid, fileKey, false);
            }
            unhashable.insert(candidate);
            if (!more) return false;
            candidate = following;
            priority = followingPriority;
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

// --- file groups from the query ----------------------------------------------------------------

namespace {

// A version waits for upload while it has a local copy, is not on the server and is no copy of
// another object.
bool needsUpload(const TwFileInfo& info) {
    return info.hasLocalCopy() && !info.isPresentOnServer() && info.getSourceDsid().isEmpty();
}

std::unique_ptr<TwFileGroup> cloneGroup(TwFileGroup& group) {
    std::unique_ptr<TwDatastoreObject> copy = group.clone();
    auto clone = dynamic_cast<TwFileGroup*>(copy.get());
    if (!clone) return nullptr;
    copy.release();
    return std::unique_ptr<TwFileGroup>(clone);
}

// The version under the key, the local map first.
TwFileInfo* findFileInfo(TwFileGroup& group, const TwString& key) {
    auto local = group.getLocalMap().find(key);
    if (local != group.getLocalMap().end()) return &local->second;
    auto global = group.getGlobalMap().find(key);
    return global != group.getGlobalMap().end() ? &global->second : nullptr;
}

// The path ids of a group's versions are the group's path, "/" and the key: one range of the
// ordered containers, in which versions of groups below the group's path interleave.
TwString groupPrefix(const TwDsId& dsid) { return dsid.getText() + u"/"; }
bool hasPrefix(const TwPath& pathId, const TwString& prefix) { return pathId.getText().compare(0, prefix.size(), prefix) == 0; }

std::string versionText(const TwDsId& dsid, const TwString& key) { return toUtf8(dsid.getText()) + ":" + toUtf8(key); }

}  // namespace

void TwFileUploadQueue::queueFileUploads(std::unique_ptr<TwFileGroup> group) {
    Guard guard(m_queueLock);
    if (!checkRunning("queueFileUploads")) return;
    removePrunedVersions(*group);
    const TwDsId dsid = group->getPath();
    bool locked = false;
    TwFileGroup::FileInfoIterator versions(*group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool isGlobal = false;
    while (versions.next(key, info, isGlobal)) {
        if (!info->isPresentOnServer()) locked = locked || info->isLockedByUser();
        if (!needsUpload(*info)) continue;
        TwPath pathId;
        makeFileVersionPath(pathId, dsid, key);
        const std::string version = versionText(dsid, key);
        if (m_differentialUploadSet.count(pathId)) {
            TW_LOG_DEBUG2(s_log, "queueFileUploads: skip because file version is in differential upload set. pathId = "
                                     << pathId);
            notifyAdd(dsid, key, TwPath(u'/'), info->getTotalSize(), false, group->getName());
            continue;
        }
        auto buffered = m_finfoUploadMap.find(pathId);
        if (buffered != m_finfoUploadMap.end()) {
            TW_LOG_DEBUG2(s_log, "replacing buffered file info with newer version at " << version);
            if (buffered->second->getUploadPriority() != info->getUploadPriority()) {
                TW_LOG_DEBUG2(s_log, "Updating priority for " << version << " to " << info->getUploadPriority());
                updateQueuedPriority(*group, key);
            }
            const TwFileInfo& old = *buffered->second;
            if (describeOtherData(old, *info)) eraseHash(pathId);
            buffered->second = std::make_unique<TwFileInfo>(*info);
            TW_LOG_DEBUG2(s_log, "filegroup " << version << " is fully synced");
            sendRequestToUpload(cloneGroup(*group), buffered->second->getUploadPriority());
            continue;
        }
        auto ioErrors = m_ioErrorMap.find(info->getStorageKey());
        if (ioErrors != m_ioErrorMap.end()) {
            m_finfoUploadMap[pathId] = std::make_unique<TwFileInfo>(*info);
            scheduleUploadRetry(dsid, key, static_cast<uint32_t>(ioErrors->second > 0 ? ioErrors->second - 1 : 0));
            continue;
        }
        if (m_uploadQueue.contains(pathId) || m_completedSet.count(pathId) || m_tryMap.count(pathId) ||
            m_fatalSet.count(pathId))
            continue;
        queueFileInfoForUpload(dsid, key, std::make_unique<TwFileInfo>(*info), cloneGroup(*group), locked);
    }
}

void TwFileUploadQueue::queueFileInfoForUpload(const TwDsId& dsid, const TwString& fileKey,
                                               std::unique_ptr<TwFileInfo> info, std::unique_ptr<TwFileGroup> group,
                                               bool locked) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG2(s_log, "queueFileInfoForUpload: " << dsid << ":" << fileKey);
    if (!checkRunning("queueFileInfoForUpload")) return;
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    const uint32_t priority = info->getUploadPriority();
    addFileInfo(pathId, dsid, fileKey, std::move(info), priority, group.get(), locked, false);
    if (group) sendRequestToUpload(std::move(group), priority);
}

void TwFileUploadQueue::queueNotSyncedFile(TwFileGroup& group) {
    Guard guard(m_queueLock);
    const TwDsId dsid = group.getPath();
    if (m_notSyncedSet.count(dsid)) return;
    TW_LOG_DEBUG2(s_log, "queueNotSyncedFile: add " << dsid);
    TwPath preceding(u'/');
    uint32_t priority = 0;
    if (!m_uploadQueue.back(preceding, priority)) preceding = TwPath(u'/');
    m_notSyncedSet.insert(dsid);
    TwFileInfo* latest = group.getFileInfo(group.getLastKey());
    notifyAdd(dsid, TwString(), preceding, latest ? latest->getTotalSize() : 0, false, group.getName());
}

void TwFileUploadQueue::dequeueNotSyncedFile(TwFileGroup& group) {
    Guard guard(m_queueLock);
    const TwDsId dsid = group.getPath();
    if (!m_notSyncedSet.count(dsid)) return;
    TW_LOG_DEBUG2(s_log, "dequeueNotSyncedFile: remove " << dsid);
    m_notSyncedSet.erase(dsid);
    notifyRemove(dsid, TwString());
}

void TwFileUploadQueue::dequeueFileUploads(TwFileGroup& group) {
    Guard guard(m_queueLock);
    const TwDsId dsid = group.getPath();
    TW_LOG_DEBUG2(s_log, "dequeueFileUploads: " << dsid);
    if (!checkRunning("dequeueFileUploads")) return;
    TwFileGroup::FileInfoIterator versions(group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool isGlobal = false;
    while (versions.next(key, info, isGlobal)) {
        TwPath pathId;
        makeFileVersionPath(pathId, dsid, key);
        clearIoError(pathId);
        eraseHash(pathId);
        auto buffered = m_finfoUploadMap.find(pathId);
        if (buffered != m_finfoUploadMap.end()) {
            TW_LOG_DEBUG2(s_log, "dequeueFileUploads: removing " << versionText(dsid, key) << " from file info map");
            notifyRemoveWithSize(dsid, key, buffered->second->getTotalSize());
            m_finfoUploadMap.erase(buffered);
        }
        m_uploadQueue.remove(pathId);
        if (!info->isPresentOnServer()) {
            TW_LOG_DEBUG2(s_log, "dequeueFileUploads: cancelling active upload " << versionText(dsid, key));
            cancelActiveUpload(pathId);
        }
    }
    cancelRetriesOf(dsid);
}

void TwFileUploadQueue::cancelRetriesOf(const TwDsId& dsid) {
    const TwString prefix = groupPrefix(dsid);
    for (auto it = m_tryMap.lower_bound(TwPath(prefix, u'/')); it != m_tryMap.end() && hasPrefix(it->first, prefix);) {
        TwDsId entryDsid;
        TwString key;
        splitVersionPath(it->first, entryDsid, key);
        if (entryDsid != dsid) {  // a version of a group below this one
            ++it;
            continue;
        }
        TW_LOG_DEBUG2(s_log, "dequeueFileUploads: cancelling upload retry for " << versionText(dsid, key));
        it = m_tryMap.erase(it);
        notifyRemove(dsid, key);
    }
}

void TwFileUploadQueue::handleUpdate(std::unique_ptr<TwFileGroup> group) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG3(s_log, "handleUpdate: " << group->getPath());
    if (group->isOverQuota() || group->isSharedFolderOverQuota()) {
        TW_LOG_DEBUG3(s_log, "overQuota object is not handled by this class " << group->getPath());
        return;
    }
    bool needed = false;
    TwFileGroup::FileInfoIterator versions(*group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool isGlobal = false;
    while (!needed && versions.next(key, info, isGlobal) && isGlobal)
        needed = needsUpload(*info) && !info->isDeferUpload();
    if (!needed) return;
    if (group->getFs()) {
        dequeueNotSyncedFile(*group);
        queueFileUploads(std::move(group));
    } else {
        dequeueFileUploads(*group);
        queueNotSyncedFile(*group);
    }
}

void TwFileUploadQueue::handleRemove(std::unique_ptr<TwFileGroup> group) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG3(s_log, "handleRemove " << group->getPath() << ": " << group->getLastKey());
    dequeueNotSyncedFile(*group);
    dequeueFileUploads(*group);
}

void TwFileUploadQueue::handleFailTestSpec(std::unique_ptr<TwFileGroup> group) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG3(s_log, "handleFailTestSpec " << group->getPath() << ": " << group->getLastKey());
    dequeueNotSyncedFile(*group);
    dequeueFileUploads(*group);
}

// --- outcomes ----------------------------------------------------------------------------------

void TwFileUploadQueue::handleFileUploadCompletion(const TwDsId& dsid, const TwString& fileKey) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG2(s_log, "handleFileUploadCompletion: " << versionText(dsid, fileKey));
    if (!checkRunning("handleFileUploadCompletion")) return;
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    clearIoError(pathId);
    auto tries = m_tryMap.find(pathId);
    if (tries != m_tryMap.end()) {
        TW_LOG_DEBUG2(s_log, "handleFileUploadCompletion: failed upload successful after " << tries->second
                                                                                           << " attempt(s)");
        m_tryMap.erase(tries);
    }
    auto buffered = m_finfoUploadMap.find(pathId);
    if (buffered != m_finfoUploadMap.end()) {
        notifyRemoveWithSize(dsid, fileKey, buffered->second->getTotalSize());
        m_finfoUploadMap.erase(buffered);
    }
    eraseHash(pathId);
    m_completedSet.insert(pathId);
    m_uploadQueue.remove(pathId);
    signalContinueUpload();
}

void TwFileUploadQueue::notifyFileUploadFailed(const TwDsId& dsid, const TwString& fileKey, bool conflict) {
    Guard guard(m_queueLock);
    if (!checkRunning("notifyFileUploadFailed")) return;
    TW_LOG_DEBUG1(s_log, "upload of " << versionText(dsid, fileKey) << " failed (no retry)");
    const TwPath pathId = forgetFailedAttempt(dsid, fileKey, conflict);
    if (m_tryMap.erase(pathId)) TW_LOG_DEBUG2(s_log, "clearing previous failure state");
    if (m_finfoUploadMap.erase(pathId)) notifyRemove(dsid, fileKey);
    m_uploadQueue.remove(pathId);
    signalContinueUpload();
}

TwPath TwFileUploadQueue::forgetFailedAttempt(const TwDsId& dsid, const TwString& fileKey, bool conflict) {
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    clearIoError(pathId);
    if (conflict && eraseHash(pathId))
        TW_LOG_DEBUG2(s_log, "erasing hash of " << pathId << " due to upload conflict");
    return pathId;
}

void TwFileUploadQueue::handleFatalFileUploadFailure(const TwDsId& dsid, const TwString& fileKey) {
    Guard guard(m_queueLock);
    if (!checkRunning("handleFatalFileUploadFailure")) return;
    TW_LOG_INFO(s_log, "upload of " << versionText(dsid, fileKey) << " failed with fatal error");
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    m_fatalSet.insert(pathId);
    notifyFileUploadFailed(dsid, fileKey, true);
}

void TwFileUploadQueue::notifyDifferentialUpload(const TwDsId& dsid, const TwString& fileKey) {
    Guard guard(m_queueLock);
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    m_uploadQueue.remove(pathId);
    eraseHash(pathId);
    if (m_differentialUploadSet.insert(pathId).second)
        TW_LOG_DEBUG2(s_log, "notifyDifferentialUpload: add to differential upload set. pathId = " << pathId);
    else
        TW_LOG_ERROR(s_log, "notifyDifferentialUpload: already in differential upload set. pathId = " << pathId);
}

void TwFileUploadQueue::notifyDifferentialUploadComplete(bool success, const TwDsId& dsid, const TwString& fileKey) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG2(s_log, "notifyDifferentialUploadComplete: " << versionText(dsid, fileKey)
                                                              << " success=" << (success ? 1 : 0));
    if (!checkRunning("notifyDifferentialUploadComplete")) return;
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    if (m_differentialUploadSet.erase(pathId))
        TW_LOG_DEBUG2(s_log, "notifyDifferentialUploadComplete: remove from differential upload set. pathId = "
                                 << pathId);
    else
        TW_LOG_ERROR(s_log, "notifyDifferentialUploadComplete: not found in differential upload set. pathId = "
                                << pathId);
    m_finfoUploadMap.erase(pathId);
    if (success) m_completedSet.insert(pathId);
    notifyRemove(dsid, fileKey);
}

void TwFileUploadQueue::cancelActiveUpload(const TwPath& pathId) {
    Guard guard(m_queueLock);
    if (!checkRunning("cancelActiveUpload")) return;
    clearIoError(pathId);
    auto tries = m_tryMap.find(pathId);
    if (tries != m_tryMap.end()) {
        TW_LOG_DEBUG2(s_log, "cancelActiveUpload: removing from try map after " << tries->second << " attempt(s)");
        m_tryMap.erase(tries);
    }
    TwDsId dsid;
    TwString fileKey;
    splitVersionPath(pathId, dsid, fileKey);
    if (m_finfoUploadMap.erase(pathId)) notifyRemove(dsid, fileKey);
    cancelFileToUpload(dsid, fileKey);
}

void TwFileUploadQueue::removePrunedVersions(TwFileGroup& group) {
    Guard guard(m_queueLock);
    const TwDsId dsid = group.getPath();
    const TwString prefix = groupPrefix(dsid);
    for (auto it = m_finfoUploadMap.lower_bound(TwPath(prefix, u'/'));
         it != m_finfoUploadMap.end() && hasPrefix(it->first, prefix);) {
        TwDsId entryDsid;
        TwString key;
        splitVersionPath(it->first, entryDsid, key);
        if (entryDsid != dsid) {  // a version of a group below this one
            ++it;
            continue;
        }
        TwFileInfo* held = findFileInfo(group, key);
        if (held && held->hasLocalCopy()) {
            ++it;
            continue;
        }
        const TwPath pathId = it->first;
        eraseHash(pathId);
        m_uploadQueue.remove(pathId);
        clearIoError(pathId);
        auto tries = m_tryMap.find(pathId);
        if (tries != m_tryMap.end()) {
            TW_LOG_DEBUG2(s_log, "removePrunedVersions: removing from try map after " << tries->second
                                                                                      << " attempt(s)");
            m_tryMap.erase(tries);
        }
        const bool wasOnServer = it->second->isPresentOnServer();
        it = m_finfoUploadMap.erase(it);
        notifyRemove(dsid, key);
        if (!wasOnServer) {
            TW_LOG_DEBUG2(s_log, "removePrunedVersions: cancelling active upload " << versionText(dsid, key));
            cancelFileToUpload(dsid, key);
        }
    }
}

void TwFileUploadQueue::cancelFileToUpload(const TwDsId& dsid, const TwString& fileKey) {
    Guard guard(m_queueLock);
    for (TwUploadListener* listener : m_uploadListeners) listener->cancelFileToUpload(dsid, fileKey);
}

// --- retries -----------------------------------------------------------------------------------

// Puts a failed version back into the queue when it is due.
class TwUploadRetryTask : public TwTask {
public:
    TwUploadRetryTask(const TwDsId& dsid, const TwString& fileKey, TwFileUploadQueue& queue,
                      TwThreadTaskManager* manager, int64_t delaySeconds)
        : TwTask(0, manager, TwTimeValue(delaySeconds, 0)), m_dsid(dsid), m_fileKey(fileKey), m_queue(queue) {
        makeFileVersionPath(m_pathId, dsid, fileKey);
        std::lock_guard<std::mutex> g(m_queue.m_retryLock);
        m_queue.m_retryTasks.insert(this);
    }
    ~TwUploadRetryTask() override {
        std::lock_guard<std::mutex> g(m_queue.m_retryLock);
        m_queue.m_retryTasks.erase(this);
    }
    void execute() override {
        {
            std::lock_guard<std::mutex> g(m_queue.m_retryLock);
            m_queue.m_retryTasks.erase(this);
        }
        m_queue.reQueueFailedUpload(m_dsid, m_fileKey);
    }
    const TwPath& pathId() const { return m_pathId; }

private:
    TwDsId m_dsid;
    TwString m_fileKey;
    TwPath m_pathId;
    TwFileUploadQueue& m_queue;
};

int64_t TwFileUploadQueue::retryDelaySeconds(uint32_t priorFailures) {
    if (priorFailures >= 12) return kMaxRetryDelaySeconds;
    const int64_t delay = int64_t(1) << (priorFailures + 1);
    return delay > kMaxRetryDelaySeconds ? kMaxRetryDelaySeconds : delay;
}

void TwFileUploadQueue::handleRequestRetryFileUpload(const TwDsId& dsid, const TwString& fileKey, bool conflict) {
    Guard guard(m_queueLock);
    if (!checkRunning("handleRequestRetryFileUpload")) return;
    TW_LOG_DEBUG1(s_log, "upload of " << versionText(dsid, fileKey) << " failed. retrying)");
    const TwPath pathId = forgetFailedAttempt(dsid, fileKey, conflict);
    int& count = m_tryMap[pathId];
    const int prior = count;
    count = prior + 1;
    m_uploadQueue.remove(pathId);
    scheduleUploadRetry(dsid, fileKey, static_cast<uint32_t>(prior));
    signalContinueUpload();
}

void TwFileUploadQueue::scheduleUploadRetry(const TwDsId& dsid, const TwString& fileKey, uint32_t priorFailures) {
    Guard guard(m_queueLock);
    const std::string version = versionText(dsid, fileKey);
    if (priorFailures >= 2) {
        TW_LOG_DEBUG2(s_log, "validating file info for " << version << " after " << priorFailures
                                                         << " previous failures");
        TwFileInfoValidator validator(dsid, fileKey, m_session.get(), m_validatorClock);
        if (!validator.validate()) {
            TW_LOG_ERROR(s_log, "not scheduling upload retry of " << version << " due to validation failure");
            handleFatalFileUploadFailure(dsid, fileKey);
            return;
        }
    }
    const int64_t delay = retryDelaySeconds(priorFailures);
    TW_LOG_DEBUG2(s_log, "scheduling upload retry of " << version << " in " << delay << " seconds, after "
                                                       << priorFailures << " prior failure(s)");
    m_taskGroup->schedule(new TwUploadRetryTask(dsid, fileKey, *this, m_taskManager.get(), delay));
}

void TwFileUploadQueue::reQueueFailedUpload(const TwDsId& dsid, const TwString& fileKey) {
    Guard guard(m_queueLock);
    TW_LOG_DEBUG2(s_log, "reQueueFailedUpload: " << versionText(dsid, fileKey));
    if (!checkRunning("reQueueFailedUpload")) return;
    TwPath pathId;
    makeFileVersionPath(pathId, dsid, fileKey);
    auto buffered = m_finfoUploadMap.find(pathId);
    if (buffered == m_finfoUploadMap.end()) {
        TW_LOG_DEBUG2(s_log, "reQueueFailedUpload: file removed from finfo map: skipping");
        return;
    }
    auto copy = std::make_unique<TwFileInfo>(*buffered->second);
    if (m_tryMap.count(pathId)) {
        TW_LOG_DEBUG2(s_log, "reQueueFailedUpload: requeueing entry from retry map");
    } else if (m_ioErrorMap.count(copy->getStorageKey())) {
        TW_LOG_DEBUG2(s_log, "reQueueFailedUpload: requeueing entry from I/O error map");
    } else {
        TW_LOG_DEBUG2(s_log, "reQueueFailedUpload: file neither in retry map nor I/O error map");
        return;
    }
    std::unique_ptr<TwFileGroup> group;
    if (m_session) {
        std::unique_ptr<TwDatastoreObject> object;
        m_session->getObject(dsid, object);
        if (dynamic_cast<TwFileGroup*>(object.get()))
            group.reset(static_cast<TwFileGroup*>(object.release()));
    }
    queueFileInfoForUpload(dsid, fileKey, std::move(copy), std::move(group), false);
}

void TwFileUploadQueue::notifyIoError(const TwString& storageKey) {
    Guard guard(m_queueLock);
    int& count = m_ioErrorMap[storageKey];
    TW_LOG_INFO(s_log, "notifyIoError key " << storageKey << " with count " << (count + 1));
    ++count;
}

void TwFileUploadQueue::clearIoError(const TwPath& pathId) {
    Guard guard(m_queueLock);
    auto buffered = m_finfoUploadMap.find(pathId);
    if (buffered == m_finfoUploadMap.end()) return;
    const TwString& storageKey = buffered->second->getStorageKey();
    if (m_ioErrorMap.erase(storageKey)) TW_LOG_INFO(s_log, "clearIoError key " << storageKey);
}

std::vector<std::pair<TwPath, int64_t>> TwFileUploadQueue::pendingRetries() {
    std::lock_guard<std::mutex> g(m_retryLock);
    std::vector<std::pair<TwPath, int64_t>> out;
    for (TwUploadRetryTask* task : m_retryTasks) {
        const TwTimeValue delay = task->getDueTime() - task->getCreationTime();
        out.emplace_back(task->pathId(), (delay.toMicros() + 500000) / 1000000);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// --- more state --------------------------------------------------------------------------------

bool TwFileUploadQueue::isRunning() {
    Guard guard(m_queueLock);
    return m_running;
}

bool TwFileUploadQueue::hasSession() {
    Guard guard(m_queueLock);
    return m_session != nullptr;
}

bool TwFileUploadQueue::hasFileInfo(const TwPath& pathId) {
    Guard guard(m_queueLock);
    return m_finfoUploadMap.count(pathId) != 0;
}

int TwFileUploadQueue::tryCount(const TwPath& pathId) {
    Guard guard(m_queueLock);
    auto found = m_tryMap.find(pathId);
    return found == m_tryMap.end() ? 0 : found->second;
}

bool TwFileUploadQueue::isCompleted(const TwPath& pathId) {
    Guard guard(m_queueLock);
    return m_completedSet.count(pathId) != 0;
}

bool TwFileUploadQueue::isFatal(const TwPath& pathId) {
    Guard guard(m_queueLock);
    return m_fatalSet.count(pathId) != 0;
}

bool TwFileUploadQueue::isNotSynced(const TwDsId& dsid) {
    Guard guard(m_queueLock);
    return m_notSyncedSet.count(dsid) != 0;
}

bool TwFileUploadQueue::isInDifferentialUpload(const TwPath& pathId) {
    Guard guard(m_queueLock);
    return m_differentialUploadSet.count(pathId) != 0;
}
