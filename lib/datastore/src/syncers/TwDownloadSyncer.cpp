#include "TwDownloadSyncer.h"

#include <cstdio>

#include "TwBucketAccess.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwSyncSet.h"
#include "TwSyncSetHost.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.vol_syncer");
TW_LOG_CATEGORY(s_managerLog, "datastore.sync.manager");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const int32_t kQueryBatch = 5000;
const uint32_t kMarkerEvery = 40;

// Ten decimal digits with leading zeros.
std::string entryKey(uint32_t index) {
    char key[16];
    std::snprintf(key, sizeof key, "%010u", index);
    return key;
}

}  // namespace

// ----- TwDownloadSyncer

TwDownloadSyncer::TwDownloadSyncer(TwSyncSet& syncSet, uint32_t bucket)
    : TwVolumeSyncer(syncSet, bucket, u"_downloader", syncSet.getHost().getRemoteSession(),
                     syncSet.getHost().getLocalSession(), 16) {}

void TwDownloadSyncer::handleQueryError() {
    TW_LOG_INFO(s_log, m_name << " - Query error");
    m_syncSet.scheduleRestart();
}

void TwDownloadSyncer::restartQuery(const TwTimeValue& delay) {
    Guard g(m_lock);
    if (!m_running)
        return;
    TW_LOG_DEBUG2(s_log, m_name << " - initiating query restart");
    auto* task = new TwVolSyncerQueryRestartTask(*this, m_taskGroup->getTaskManager(), delay);
    m_lastRestartDue = task->getDueTime();
    m_taskGroup->schedule(task);
}

TwTimeValue TwDownloadSyncer::getLastRestartDueTime() {
    Guard g(m_lock);
    return m_lastRestartDue;
}

void TwDownloadSyncer::checkChangeHistory(TwRecord& record) {
    TwRecordField history = record.findField("c_h");
    if (!history.isValid() || history.valueType() != 5)
        return;
    TwRecord ch(TwRecord::noStorage);
    if (!history.openRecord(ch))
        return;
    TwRecordField entries = ch.findField("h_v");
    if (!entries.isValid() || entries.valueType() != 5)
        return;
    TwRecord hv(TwRecord::noStorage);
    if (!entries.openRecord(hv))
        return;
    uint32_t count = 0;
    for (uint32_t index = 0;; ++index) {
        TwRecordField entry = hv.findField(entryKey(index).c_str());
        if (!entry.isValid())
            break;
        if (entry.valueType() != 5) {
            if (entry.valueType() != 0)
                TW_LOG_ERROR(s_log, "Found non-record entry in change history. dsid: "
                                        << TwDatastoreObject::pathOf(record));
            return;
        }
        ++count;
    }
    TW_LOG_INFO(s_log, "Found change history with no terminating null record. dsid: " << TwDatastoreObject::pathOf(record));
    hv.getOrAddField(entryKey(count).c_str()).setNull(128);
    ch.getOrAddField("h_n").set(count, 128);
}

// ----- TwSyncDownloadListener

TwSyncDownloadListener::TwSyncDownloadListener(TwDatastoreSession* session, TwDownloadSyncer& syncer)
    : TwQueryListener(session), m_syncer(syncer) {}

void TwSyncDownloadListener::handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>,
                                          bool) {
    const TwDsId path = TwDatastoreObject::pathOf(*record);
    const int64_t chid = TwDatastoreObject::chidOf(*record);
    m_syncer.syncRecord(path, std::move(record), TwDownloadSyncer::SYNC_UPDATE, chid);
}

void TwSyncDownloadListener::handleRemove(std::unique_ptr<TwRecord> record, bool) {
    const TwDsId path = TwDatastoreObject::pathOf(*record);
    const int64_t chid = TwDatastoreObject::chidOf(*record);
    m_syncer.syncRecord(path, std::move(record), TwDownloadSyncer::SYNC_REMOVE, chid);
}

void TwSyncDownloadListener::handleAccessRevoked(const TwPath& path, int64_t changeId, bool) {
    m_syncer.syncRecord(path, nullptr, TwDownloadSyncer::SYNC_ACCESS_REVOKED, changeId);
}

void TwSyncDownloadListener::handleAclUpdate() {
    TW_LOG_DEBUG2(s_managerLog, m_syncer.getName() << " initiating query restart due to acl update");
    m_syncer.restartQuery(TwTimeValue::zero());
}

void TwSyncDownloadListener::handleUpdatesComplete() {
    TW_LOG_INFO(s_managerLog, "sync " << m_syncer.getName() << " updatesComplete");
    m_syncer.handleExecComplete();
}

void TwSyncDownloadListener::handleError() { m_syncer.handleQueryError(); }

// ----- TwVolSyncerQueryRestartTask

TwVolSyncerQueryRestartTask::TwVolSyncerQueryRestartTask(TwVolumeSyncer& syncer, TwTaskManager* manager,
                                                         const TwTimeValue& delay)
    : TwTask(0, manager, delay), m_syncer(syncer) {}

void TwVolSyncerQueryRestartTask::execute() {
    m_syncer.stop(true);
    m_syncer.start();
}

// ----- TwBucketDownloadSyncer

TwBucketDownloadSyncer::TwBucketDownloadSyncer(TwSyncSet& syncSet, uint32_t bucket)
    : TwDownloadSyncer(syncSet, bucket) {
    m_batchSaveGroup = std::make_unique<TwTaskGroup>(true, true, syncSet.getHost().getBackgroundTaskManager());
    m_batchSaveGroup->setName(m_name + u"_batchSave");
    m_batchSaveGroup->start();
}

TwBucketDownloadSyncer::~TwBucketDownloadSyncer() {
    TwVolumeSyncer::stop(false);
    // A batch save still queued or running finishes first: it holds the syncer.
    m_batchSaveGroup->waitForAllTasks();
    m_batchSaveGroup.reset();
    if (m_pendingRecords) {
        for (TwRecord* record : *m_pendingRecords)
            delete record;
        delete m_pendingRecords;
    }
}

TwSyncPriority TwBucketDownloadSyncer::getPriority() {
    Guard g(m_lock);
    return m_priority;
}

int64_t TwBucketDownloadSyncer::getChidMarker() {
    Guard g(m_lock);
    return m_chidMarker;
}

void TwBucketDownloadSyncer::start() {
    Guard g(m_lock);
    m_running = true;
    if (m_pendingRecords) {
        for (TwRecord* record : *m_pendingRecords)
            delete record;
        delete m_pendingRecords;
    }
    m_pendingRecords = new std::vector<TwRecord*>();
    if (m_chidMarker == 0) {
        m_chidMarker = m_sourceSession ? m_sourceSession->getBucketChangeId(static_cast<int32_t>(m_bucket)) : 0;
        if (m_chidMarker == 0) {
            TW_LOG_ERROR(s_log, m_name << " - getBucketChid failed for path " << m_path);
            m_syncSet.scheduleRestart();
            return;
        }
        m_haveSavedChid = getSavedChid() != 0;
    }
    m_resultsThisBatch = 0;
    uint32_t mask = 0;
    std::unique_ptr<TwQuery> query = buildSyncQuery(kQueryBatch, mask);
    TwQuery* q = query.get();
    auto listener = std::make_unique<TwSyncDownloadListener>(m_sourceSession, *this);
    TwSyncDownloadListener* l = listener.get();
    setQuery(std::move(query), std::move(listener));
    m_notifyMask = mask;
    TW_LOG_INFO(s_log, m_name << " - opening sync query for path " << m_path << " with chidMin " << q->getChidMin()
                              << ", " << m_priority << ", results so far = " << m_resultsSoFar);
    l->resume();
    const int status = m_priority.enabled ? q->executeAsync(l, mask, false) : q->open(l, mask, false);
    if (status != 0)
        TW_LOG_ERROR(s_log, m_name << " - sync query for path " << m_path << " failed with status " << status);
}

int64_t TwBucketDownloadSyncer::getSavedChid() {
    Guard g(m_lock);
    if (m_priority.enabled)
        return getChidRecord(m_priority.value())->getChid();
    if (m_chidMarker != 0)
        return m_chidMarker;
    TW_LOG_ERROR(s_log, m_name << " - getSavedChid. m_chidMarker is undefined");
    return getChidRecord(2000)->getChid();
}

std::unique_ptr<TwQuery> TwBucketDownloadSyncer::buildSyncQuery(int32_t batchSize, uint32_t& notifyMask) {
    Guard g(m_lock);
    auto query = std::make_unique<TwQuery>(m_sourceSession);
    query->setName(m_name);
    query->setPath(m_path);
    notifyMask = 0x23;
    if (m_haveSavedChid)
        notifyMask |= 0x4;
    const bool ownBucket = m_path == getHost().getWorkingPath();
    int64_t chidMin = std::max(getSavedChid(), m_highestQueryChid);
    if (chidMin != 0)
        chidMin += 1;
    query->setChidMin(chidMin, !ownBucket);
    if (!ownBucket) {
        notifyMask |= 0x48;
        if (chidMin != 0)
            notifyMask |= 0x10;
    }
    std::unique_ptr<TwTestOp> test = std::make_unique<TwNotEqualOp>("f", TwValue(uint32_t(12)), true);
    TwDatastoreObject probe;
    if (m_priority.enabled) {
        // A record without "sp" is of the default pass, so only that pass takes it.
        const uint32_t value = m_priority.value();
        test = std::make_unique<TwAndOp>(
            std::move(test),
            std::make_unique<TwEqualOp>("sp", TwValue(value), value == TwDatastoreObject::DEFAULT_SYNC_PASS));
        query->setHints(u"qhints_mysql_sync_query");
        query->addTestSpec(probe.getObjectType(), std::move(test), "ch", true, batchSize, 0);
    } else {
        query->addTestSpec(probe.getObjectType(), std::move(test), "ch", true, -1, 0);
    }
    return query;
}

void TwBucketDownloadSyncer::syncRecord(const TwPath& path, std::unique_ptr<TwRecord> record, int32_t syncType,
                                        int64_t chid) {
    Guard g(m_lock);
    ++m_resultsSoFar;
    ++m_resultsThisBatch;
    int status = 0;
    if (syncType == SYNC_REMOVE || syncType == SYNC_ACCESS_REVOKED) {
        const uint32_t deletionFlags = record ? TwDatastoreObject::dfOf(*record) : 0;
        TW_LOG_INFO(s_log, m_name << " - removing rec at path " << path << " with chid " << chid << ", sync type "
                                  << syncType << ", save flags " << m_saveFlags << ", and del flags "
                                  << deletionFlags);
        const uint32_t flags = m_saveFlags | (syncType == SYNC_ACCESS_REVOKED ? 0x40u : 0u);
        status = m_targetSession->removeRecord(path, flags, deletionFlags);
    } else {
        TW_LOG_INFO(s_log, m_name << " - adding/updating rec with type " << record->getObjectType().getTypeName()
                                  << " at path " << path << " with chid " << chid << " and save flags "
                                  << m_saveFlags);
        if (!m_initialSyncComplete)
            m_pendingRecords->push_back(record.release());
        else
            status = m_targetSession->saveRecord(*record, m_saveFlags);
    }
    if (status != 0 && status != 1) {
        TW_LOG_ERROR(s_log, m_name << " - sync of record " << path << " failed with status " << status);
        holdMarkersBelow(chid);
        return;
    }
    if (chid > m_highestSyncedChid)
        m_highestSyncedChid = chid;
    if (m_initialSyncComplete) {
        if (++m_recordsSinceMarker % kMarkerEvery == 0)
            recordChid(m_priority, m_highestSyncedChid);
    } else if (chid > m_highestQueryChid) {
        m_highestQueryChid = chid;
    }
}

void TwBucketDownloadSyncer::handleExecComplete() {
    m_batchSaveGroup->waitForAllTasks();
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    if (!m_running) {
        TW_LOG_DEBUG2(s_log, m_name << " - handleExecComplete: not running");
        return;
    }
    if (takeBatchSaveFailed()) {
        for (TwRecord* record : *m_pendingRecords)
            delete record;
        m_pendingRecords->clear();
        m_priority = TwSyncPriority();
        m_highestSyncedChid = 0;
        m_highestQueryChid = 0;
        m_chidMarker = 0;
        m_resultsSoFar = 0;
        restartQuery(TwTimeValue(300, 0));
        return;
    }
    TW_LOG_DEBUG2(s_log, m_name << " - finished batch for query (" << m_priority << "). results this batch = "
                                << m_resultsThisBatch << ", total count = " << m_resultsSoFar);
    const bool lastBatch = m_resultsThisBatch < static_cast<uint32_t>(kQueryBatch);
    if (!m_pendingRecords->empty()) {
        if (getSavedChid() == 0)
            recordChid(m_priority, 1);
        std::vector<TwRecord*>* records = m_pendingRecords;
        m_pendingRecords = new std::vector<TwRecord*>();
        TwDatastoreSession* target = m_targetSession;
        const uint32_t flags = m_saveFlags;
        const TwSyncPriority priority = m_priority;
        const int64_t highest = m_highestQueryChid;
        m_batchSaveGroup->execute([this, records, target, flags, priority, highest, lastBatch] {
            batchSave(this, records, target, flags, priority, highest, lastBatch);
        });
    }
    if (m_resultsThisBatch >= static_cast<uint32_t>(kQueryBatch)) {
        TW_LOG_DEBUG2(s_log, m_name << " - batch size reached for query (" << m_priority << "). max chid = "
                                    << m_highestQueryChid << ", fetching next batch");
        restartQuery(TwTimeValue::zero());
        return;
    }
    if (m_priority.enabled && m_priority.index < 3) {
        TW_LOG_INFO(s_log, m_name << " - query complete (" << m_priority << "). max chid = " << m_highestQueryChid
                                  << ", initiating the next query");
        if (m_resultsThisBatch == 0)
            recordChid(m_priority, m_chidMarker);
        m_highestQueryChid = 0;
        m_resultsSoFar = 0;
        ++m_priority.index;
        m_haveSavedChid = getSavedChid() != 0;
        restartQuery(TwTimeValue::zero());
        return;
    }
    lock.unlock();
    m_batchSaveGroup->waitForAllTasks();
    lock.lock();
    if (!m_running)
        return;
    if (m_priority.enabled) {
        TW_LOG_INFO(s_log, m_name << " - query complete (" << m_priority << "). max chid = " << m_highestQueryChid
                                  << ", opening query with chid " << m_chidMarker);
        recordChid(m_priority, m_chidMarker);
        m_highestSyncedChid = m_chidMarker;
        m_highestQueryChid = 0;
        m_resultsSoFar = 0;
        m_priority.enabled = false;
        m_haveSavedChid = true;
        restartQuery(TwTimeValue::zero());
        return;
    }
    TW_LOG_INFO(s_log, m_name << " - main query complete");
    TwSyncPriority all = m_priority;
    all.enabled = false;
    recordChid(all, m_highestSyncedChid);
    TwVolumeSyncer::handleExecComplete();
}
