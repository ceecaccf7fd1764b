#include "TwUploadSyncer.h"

#include <cstdio>

#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwRuntime.h"
#include "TwSyncSet.h"
#include "TwSyncSetHost.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.vol_syncer");
TW_LOG_CATEGORY(s_managerLog, "datastore.sync.manager");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const TwObjectFactoryT<TwFailedSyncUpload> s_failedSyncUploadFactory(typeid(TwFailedSyncUpload),
                                                                      u"TwFailedSyncUpload", u"TwDatastoreObject");

const uint32_t kRetryDelay = 10;
const uint32_t kMaxRetryDelay = 180;
const size_t kMaxUniquePart = 128;

}  // namespace

// ----- TwFailedSyncUpload

TwFailedSyncUpload::TwFailedSyncUpload() { setLocalObjectFlags(); }

TwFailedSyncUpload::TwFailedSyncUpload(const TwPath& objPath) : m_objPath(objPath) { setLocalObjectFlags(); }

TwFailedSyncUpload::~TwFailedSyncUpload() = default;

void TwFailedSyncUpload::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("obj_path", m_objPath, TwRecordField::KEEP_FLAGS);
}

TwDsId TwFailedSyncUpload::markerDsIdFor(const TwPath& objPath) {
    const TwDsId object(objPath);
    const uint32_t bucket = static_cast<uint32_t>(object.getBucketId());
    TwDsId dsid = TwDsIdManager::instance().getWorkingDsId(bucket);
    TwString unique = u"fsu_" + object.getUniquePart();
    if (object.getUniquePart().empty() || unique.size() > kMaxUniquePart) {
        // The bucket itself, or an id too long to extend: named by a hash of the whole path.
        const std::string text = toUtf8(objPath.getText());
        char hashed[32];
        std::snprintf(hashed, sizeof hashed, "fsu_h%08x_%zu", superFastHash(text.data(), text.size()), text.size());
        unique = fromUtf8(hashed);
    }
    dsid.append(TwPath(unique, u'/'));
    return dsid;
}

// ----- TwUploadResultListener

TwUploadResultListener::TwUploadResultListener(TwUploadSyncer& syncer, const TwRecord& record, bool isUpdate)
    : TwDatastoreResponseListener(syncer.getTaskGroup()),
      m_syncer(syncer),
      m_path(TwDatastoreObject::pathOf(record)),
      m_record(std::make_unique<TwRecord>(record)) {
    (void)isUpdate;
}

TwUploadResultListener::~TwUploadResultListener() = default;

void TwUploadResultListener::handleSaveResponse(std::unique_ptr<TwRecord>, int status) { answer(false, status); }

void TwUploadResultListener::handleRemoveResponse(std::unique_ptr<TwRecord>, int status) { answer(true, status); }

void TwUploadResultListener::answer(bool isDeletion, int status) {
    TwUploadSyncer& syncer = m_syncer;
    const TwPath path = m_path;
    const std::shared_ptr<TwRecord> sent = m_record ? std::make_shared<TwRecord>(*m_record) : nullptr;
    syncer.handleResult(path, isDeletion, status, sent.get());
    // Deleted here only when the syncer still tracked it; otherwise the syncer's clean-up
    // deletes it. Nothing of this listener is touched after the removal.
    if (syncer.removeListener(this))
        delete this;
}

// ----- TwSyncUploadListener

TwSyncUploadListener::TwSyncUploadListener(TwDatastoreSession* session, TwUploadSyncer& syncer)
    : TwQueryListener(session), m_syncer(syncer) {}

void TwSyncUploadListener::handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) {
    TW_LOG_DEBUG2(s_managerLog, "sync " << m_syncer.getName() << " handleUpdate " << TwDatastoreObject::pathOf(*record));
    m_syncer.sendRecord(std::move(record), true);
}

void TwSyncUploadListener::handleRemove(std::unique_ptr<TwRecord> record, bool) {
    m_syncer.sendRecord(std::move(record), false);
}

void TwSyncUploadListener::handleUpdatesComplete() {
    TW_LOG_INFO(s_managerLog, "sync " << m_syncer.getName() << " updatesComplete");
    m_syncer.handleExecComplete();
}

// ----- TwUploadSyncer

TwUploadSyncer::TwUploadSyncer(TwSyncSet& syncSet, uint32_t bucket)
    : TwVolumeSyncer(syncSet, bucket, u"_uploader", syncSet.getHost().getLocalSession(),
                     syncSet.getHost().getRemoteSession(), 8),
      m_random(static_cast<std::minstd_rand::result_type>(TwTimeValue::now().usec + 1)) {}

TwUploadSyncer::~TwUploadSyncer() {
    // No answer may reach a listener (or this syncer) from here on: the group's queued answers
    // are dropped and a running one is waited for; then what remains is detached and deleted.
    m_taskGroup->stop();
    TwVolumeSyncer::stop(true);
    Guard lock(m_lock);
    std::set<TwUploadResultListener*> left;
    {
        std::lock_guard<std::mutex> g(m_listenerSetLock);
        left.swap(m_listeners);
    }
    for (TwUploadResultListener* listener : left) {
        listener->detach();
        delete listener;
    }
}

void TwUploadSyncer::start() {
    Guard g(m_lock);
    m_running = true;
    auto query = std::make_unique<TwQuery>(m_sourceSession);
    auto listener = std::make_unique<TwSyncUploadListener>(m_sourceSession, *this);
    query->setName(m_name);
    query->setPath(m_path);
    query->setHints(u"qhints_bdb_metadata_sync");
    TwDatastoreObject probe;
    query->addTestSpec(probe.getObjectType(), makeUploadTest(), std::string(), true, -1, 0);
    TW_LOG_INFO(s_log, m_name << " - opening sync query for path " << m_path);
    TwQuery* q = query.get();
    TwSyncUploadListener* l = listener.get();
    setQuery(std::move(query), std::move(listener));
    l->resume();
    q->open(l, 7, false);
}

void TwUploadSyncer::sendRecord(std::unique_ptr<TwRecord> record, bool isUpdate) {
    Guard g(m_lock);
    if (!m_running) {
        // Stopped: the record stays out of step and goes up at the next start.
        TW_LOG_DEBUG2(s_log, m_name << " - not running, not sending " << TwDatastoreObject::pathOf(*record));
        return;
    }
    const TwDsId path = TwDatastoreObject::pathOf(*record);
    const int64_t chid = TwDatastoreObject::chidOf(*record);
    auto* listener = new TwUploadResultListener(*this, *record, isUpdate);
    if (!addListenerTracked(listener)) {
        // The syncer is stopping: an untracked listener would never be deleted. The record
        // stays out of step and goes up at the next start.
        delete listener;
        return;
    }
    const TwString typeName = record->getObjectType().getTypeName();
    if (isUpdate) {
        TW_LOG_INFO(s_log, m_name << " - updating rec with type " << typeName << " at path " << path << " with chid "
                                  << chid << " and save flags " << m_saveFlags);
        m_targetSession->saveRecordAsync(*record, listener, m_saveFlags);
    } else {
        const uint32_t deletionFlags = TwDatastoreObject::dfOf(*record);
        TW_LOG_INFO(s_log, m_name << " - removing rec with type " << typeName << " at path " << path << " with chid "
                                  << chid << ", save flags " << m_saveFlags << ", and del flags " << deletionFlags);
        m_targetSession->removeRecordAsync(path, listener, m_saveFlags, deletionFlags);
    }
}

void TwUploadSyncer::handleResult(const TwPath& path, bool isDeletion, int status, const TwRecord* sent) {
    Guard g(m_lock);
    switch (status) {
        case 0:
            TW_LOG_DEBUG3(s_log, m_name << " - synced record. dsid = " << path);
            m_retryDelay = kRetryDelay;
            return;
        case 1:
            if (isDeletion) {
                TW_LOG_INFO(s_log, m_name << " - unable to delete " << path
                                          << " on the server. object not found. remove object locally to clear flags.");
                m_sourceSession->removeRecord(path, 16, 1);
            } else {
                TW_LOG_DEBUG3(s_log, m_name << " - record deleted. dsid = " << path);
            }
            return;
        case 2: {
            TW_LOG_INFO(s_log, m_name << " - access denied " << path
                                      << ". Creating a TwFailedSyncUpload object to resolve it.");
            TwFailedSyncUpload marker(path);
            marker.setPath(TwFailedSyncUpload::markerDsIdFor(path));
            m_sourceSession->saveObject(marker, 0);
            return;
        }
        default:
            TW_LOG_ERROR(s_log, m_name << " - sync failed with status " << status << ". dsid = " << path
                                       << ", bDeletion = " << (isDeletion ? 1 : 0));
            if (sent)
                scheduleRetry(*sent, !isDeletion);
            return;
    }
}

void TwUploadSyncer::scheduleRetry(const TwRecord& record, bool isUpdate) {
    Guard g(m_lock);
    if (!m_running)
        return;
    const TwTimeValue delay(m_retryDelay, 0);
    auto copy = std::make_shared<TwRecord>(record);
    auto* task = new TwInvoke0Task(
        m_taskGroup.get(), [this, copy, isUpdate] { retry(*copy, isUpdate); }, delay);
    m_lastRetryDue = task->getDueTime();
    m_taskGroup->execute(task, 0);
    if (m_retryDelay < kMaxRetryDelay) {
        const double factor = static_cast<double>(m_random() % 51 + 150) / 100.0;
        m_retryDelay = std::min<uint32_t>(static_cast<uint32_t>(m_retryDelay * factor), kMaxRetryDelay);
    }
}

void TwUploadSyncer::retry(const TwRecord& sent, bool isUpdate) {
    Guard g(m_lock);
    if (!m_running)
        return;
    const TwDsId path = TwDatastoreObject::pathOf(sent);
    if (!isUpdate) {
        sendRecord(std::make_unique<TwRecord>(sent), false);
        return;
    }
    // The local object as it stands now, when it still waits for its upload.
    std::unique_ptr<TwRecord> current;
    if (m_sourceSession->getRecord(path, current) != 0 || !current)
        return;
    if (!makeUploadTest()->test(*current))
        return;
    sendRecord(std::move(current), true);
}

uint32_t TwUploadSyncer::getRetryDelay() {
    Guard g(m_lock);
    return m_retryDelay;
}

TwTimeValue TwUploadSyncer::getLastRetryDueTime() {
    Guard g(m_lock);
    return m_lastRetryDue;
}

bool TwUploadSyncer::addListenerTracked(TwUploadResultListener* listener) {
    {
        std::lock_guard<std::mutex> g(m_deletionLock);
        if (m_deletingAll) {
            TW_LOG_ERROR(s_log, m_name << " - skip adding listener while deleting all listeners for path " << m_path);
            return false;
        }
    }
    std::lock_guard<std::mutex> g(m_listenerSetLock);
    if (!m_listeners.insert(listener).second)
        TW_LOG_ERROR(s_log, m_name << " - listener already added to the set for path " << m_path);
    return true;
}

void TwUploadSyncer::addListener(TwUploadResultListener* listener) { addListenerTracked(listener); }

bool TwUploadSyncer::removeListener(TwUploadResultListener* listener) {
    {
        std::lock_guard<std::mutex> g(m_deletionLock);
        if (m_deletingAll)
            return false;
    }
    std::lock_guard<std::mutex> g(m_listenerSetLock);
    return m_listeners.erase(listener) != 0;
}

void TwUploadSyncer::deleteAllListeners() {
    {
        std::lock_guard<std::mutex> g(m_deletionLock);
        if (m_deletingAll) {
            TW_LOG_ERROR(s_log, m_name << " - already deleting all listeners for path " << m_path);
            return;
        }
        m_deletingAll = true;
    }
    std::lock_guard<std::mutex> g(m_listenerSetLock);
    for (TwUploadResultListener* listener : m_listeners) {
        listener->detach();
        delete listener;
    }
    m_listeners.clear();
}

size_t TwUploadSyncer::getPendingListenerCount() {
    std::lock_guard<std::mutex> g(m_listenerSetLock);
    return m_listeners.size();
}

void TwUploadSyncer::stop(bool keepTaskGroup) {
    TwVolumeSyncer::stop(keepTaskGroup);
    TW_LOG_INFO(s_log, m_name << " - upload syncer. stopping " << m_path);
    // Under the syncer lock: a send in progress finishes issuing its request before its
    // listener can go.
    Guard g(m_lock);
    deleteAllListeners();
}
