#include "TwVolumeSyncer.h"

#include <chrono>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include "TwBucketAccess.h"
#include "TwClientFailureReport.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwSyncSet.h"
#include "TwSyncSetHost.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.vol_syncer");
TW_LOG_CATEGORY(s_managerLog, "datastore.sync.manager");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const uint32_t kPriorityValues[4] = {5000, 4000, 3000, 2000};
const size_t kBatchSize = 5000;

TwString syncerName(TwSyncSetHost& host, uint32_t bucket, const TwString& suffix) {
    const int32_t own = TwDsId(host.getWorkingPath()).getBucketId();
    std::ostringstream s;
    s << static_cast<uint32_t>(own);
    if (static_cast<uint32_t>(own) != bucket)
        s << "_" << bucket;
    return fromUtf8(s.str()) + suffix;
}

std::unique_ptr<TwTestOp> andOf(std::unique_ptr<TwTestOp> a, std::unique_ptr<TwTestOp> b) {
    return std::make_unique<TwAndOp>(std::move(a), std::move(b));
}

std::unique_ptr<TwTestOp> orOf(std::unique_ptr<TwTestOp> a, std::unique_ptr<TwTestOp> b) {
    return std::make_unique<TwOrOp>(std::move(a), std::move(b));
}

// ("fs" true or "d" true), each failing for a missing field.
std::unique_ptr<TwTestOp> inStepOrDeleted() {
    return orOf(std::make_unique<TwEqualOp>("fs", TwValue(true), false),
                std::make_unique<TwEqualOp>("d", TwValue(true), false));
}

// A version on the server, requested for download, with no local copy.
std::unique_ptr<TwTestOp> downloadVersionTest() {
    return andOf(andOf(std::make_unique<TwEqualOp>("present_on_server", TwValue(true), false),
                       std::make_unique<TwEqualOp>("have_local_copy", TwValue(false), true)),
                 std::make_unique<TwEqualOp>("download_requested", TwValue(true), false));
}

// A server version that is on the server.
std::unique_ptr<TwTestOp> serverVersionTest() {
    return std::make_unique<TwEqualOp>("present_on_server", TwValue(true), false);
}

std::unique_ptr<TwTestOp> globalMapAny(std::unique_ptr<TwTestOp> entryTest) {
    return std::make_unique<TwMapOp>("global_map", TwMapOp::ANY, std::move(entryTest));
}

}  // namespace

uint32_t TwSyncPriority::valueAt(int32_t index) {
    if (index < 0)
        index = 0;
    if (index > 3)
        index = 3;
    return kPriorityValues[index];
}

std::ostream& operator<<(std::ostream& os, const TwSyncPriority& priority) {
    if (priority.enabled)
        return os << "priority = " << priority.value();
    return os << "not using priority";
}

const char* TwVolumeSyncer::statusText(int status) {
    static const char* const kTexts[] = {"OK",    "NOT_FOUND",          "ACCESS_DENIED", "ERROR",
                                         "QUERY_DISALLOWED", "CONNECTION_FAILURE", "WRITE_DISABLED"};
    if (status < 0 || status > 6)
        return "UNKNOWN";
    return kTexts[status];
}

TwVolumeSyncer::TwVolumeSyncer(TwSyncSet& syncSet, uint32_t bucket, const TwString& suffix,
                               TwDatastoreSession* source, TwDatastoreSession* target, uint32_t saveFlags)
    : m_syncSet(syncSet),
      m_name(syncerName(syncSet.getHost(), bucket, suffix)),
      m_path(TwDsIdManager::instance().getWorkingDsId(bucket)),
      m_bucket(bucket),
      m_sourceSession(source),
      m_targetSession(target),
      m_saveFlags(saveFlags) {
    m_taskGroup = std::make_unique<TwTaskGroup>(true, true, syncSet.getHost().getTaskManager());
    m_taskGroup->setName(m_name);
    m_taskGroup->start();
}

TwVolumeSyncer::~TwVolumeSyncer() { TwVolumeSyncer::stop(false); }

TwSyncSetHost& TwVolumeSyncer::getHost() const { return m_syncSet.getHost(); }

bool TwVolumeSyncer::isRunning() {
    Guard g(m_lock);
    return m_running;
}

bool TwVolumeSyncer::isInitialSyncComplete() {
    Guard g(m_lock);
    return m_initialSyncComplete;
}

void TwVolumeSyncer::setQuery(std::unique_ptr<TwQuery> query, std::unique_ptr<TwQueryListener> listener) {
    Guard g(m_lock);
    // The listener before the query: deleting a listener closes its attached query.
    m_listener = std::move(listener);
    m_query = std::move(query);
}

void TwVolumeSyncer::stop(bool keepTaskGroup) {
    TW_LOG_INFO(s_log, m_name << " - stopping " << m_path);
    if (!keepTaskGroup && m_taskGroup)
        m_taskGroup->stop();
    std::unique_ptr<TwQuery> query;
    std::unique_ptr<TwQueryListener> listener;
    {
        Guard g(m_lock);
        if (!m_running) {
            TW_LOG_INFO(s_log, m_name << " - already stopped " << m_path);
            return;
        }
        m_running = false;
        query = std::move(m_query);
        listener = std::move(m_listener);
    }
    if (query) {
        if (listener)
            listener->stop();
        query->close();
    }
    TW_LOG_INFO(s_log, m_name << " - stopped " << m_path);
    listener.reset();
    query.reset();
}

void TwVolumeSyncer::handleExecComplete() {
    Guard g(m_lock);
    m_syncSet.notifyInitialSyncComplete(this);
    m_initialSyncComplete = true;
}

// ----- markers

TwChidRecord* TwVolumeSyncer::getChidRecord(uint32_t priorityValue) {
    Guard g(m_lock);
    auto it = m_chidRecords.find(priorityValue);
    if (it != m_chidRecords.end())
        return it->second.get();
    std::unique_ptr<TwChidRecord> record = lookupOrCreateChidRecord(priorityValue);
    TwChidRecord* kept = record.get();
    m_chidRecords[priorityValue] = std::move(record);
    return kept;
}

std::unique_ptr<TwChidRecord> TwVolumeSyncer::lookupOrCreateChidRecord(uint32_t priorityValue) {
    TwDsIdManager& ids = TwDsIdManager::instance();
    const TwDsId dsid = ids.getSyncChidDsId(m_bucket, priorityValue);
    TW_LOG_DEBUG2(s_managerLog, m_name << " - retrieving sync info record at " << dsid);
    TwDatastoreSession* local = getHost().getLocalSession();
    std::unique_ptr<TwDatastoreObject> object;
    int status = local ? local->getObject(dsid, object) : 3;
    if (status == 0) {
        if (auto* chid = dynamic_cast<TwChidRecord*>(object.get())) {
            object.release();
            return std::unique_ptr<TwChidRecord>(chid);
        }
        status = 3;
    } else if (status == 1) {
        auto record = std::make_unique<TwChidRecord>();
        std::unique_ptr<TwChidRecord> old = getSyncInfoRecord(ids.getSyncChidDsId(m_bucket), false);
        if (old) {
            TW_LOG_INFO(s_managerLog, m_name << " - sync chid record not found for priority " << priorityValue
                                             << ". Creating new record at " << dsid << ". Use old chid "
                                             << old->getChid());
            record->setChid(old->getChid());
        } else {
            TW_LOG_INFO(s_managerLog, m_name << " - sync chid record not found for priority " << priorityValue
                                             << ". Creating new record at " << dsid);
        }
        record->setPath(dsid);
        if (local->saveObject(*record, 0) == 0)
            return record;
    }
    TW_LOG_ERROR(s_managerLog, m_name << " - sync record lookup/creation failed at " << dsid);
    throw TwVolumeException(m_name + u" - could not save or retrieve object");
}

std::unique_ptr<TwChidRecord> TwVolumeSyncer::getSyncInfoRecord(const TwDsId& dsid, bool create) {
    TW_LOG_DEBUG2(s_managerLog, m_name << " - retrieving sync info record at " << dsid);
    TwDatastoreSession* local = getHost().getLocalSession();
    std::unique_ptr<TwDatastoreObject> object;
    const int status = local ? local->getObject(dsid, object) : 3;
    if (status == 0) {
        if (auto* chid = dynamic_cast<TwChidRecord*>(object.get())) {
            object.release();
            return std::unique_ptr<TwChidRecord>(chid);
        }
    } else if (status == 1) {
        if (!create)
            return nullptr;
        TW_LOG_INFO(s_managerLog, m_name << " - sync info record not found.  Creating new record at " << dsid);
        auto record = std::make_unique<TwChidRecord>(0);
        record->setPath(dsid);
        if (local->saveObject(*record, 0) == 0)
            return record;
    }
    TW_LOG_ERROR(s_managerLog, m_name << " - sync record lookup/creation failed at " << dsid);
    throw TwVolumeException(m_name + u" - could not save or retrieve object");
}

void TwVolumeSyncer::holdMarkersBelow(int64_t chid) {
    if (chid <= 0)
        return;
    Guard g(m_lock);
    if (m_markerHold == 0 || chid < m_markerHold)
        m_markerHold = chid;
}

int64_t TwVolumeSyncer::getMarkerHold() {
    Guard g(m_lock);
    return m_markerHold;
}

void TwVolumeSyncer::recordChidMarker(TwChidRecord& marker, int64_t chid) {
    Guard g(m_lock);
    const int64_t current = marker.getChid();
    // A record not saved stays ahead of the marker, so that the next start fetches it again.
    if (m_markerHold != 0 && chid >= m_markerHold)
        chid = m_markerHold - 1;
    if (chid > current) {
        TW_LOG_INFO(s_log, m_name << " - recording change id " << chid << ". chid record dsid = " << marker.getPath());
        marker.setChid(chid);
        TwDatastoreSession* local = getHost().getLocalSession();
        const int status = local ? local->saveObject(marker, 2) : 3;
        if (status != 0)
            TW_LOG_ERROR(s_log, m_name << " - failed to record chid. chid record dsid = " << marker.getPath()
                                       << ", new chid = " << chid << ", current chid = " << current
                                       << ", status = " << status);
        return;
    }
    TW_LOG_DEBUG3(s_log, m_name << " - tried to record an equal or smaller chid. chid record dsid = "
                                << marker.getPath() << ", new chid = " << chid << ", current chid = " << current);
}

void TwVolumeSyncer::recordChid(const TwSyncPriority& priority, int64_t chid) {
    Guard g(m_lock);
    if (priority.enabled) {
        recordChidMarker(*getChidRecord(priority.value()), chid);
        return;
    }
    for (uint32_t value : kPriorityValues)
        recordChidMarker(*getChidRecord(value), chid);
}

bool TwVolumeSyncer::takeBatchSaveFailed() {
    Guard g(m_lock);
    const bool failed = m_batchSaveFailed;
    m_batchSaveFailed = false;
    return failed;
}

void TwVolumeSyncer::batchSave(TwVolumeSyncer* syncer, std::vector<TwRecord*>* records, TwDatastoreSession* session,
                               uint32_t saveFlags, TwSyncPriority priority, int64_t highestChid, bool lastBatch) {
    std::unique_ptr<std::vector<TwRecord*>> owned(records);
    const TwString& name = syncer->m_name;
    const size_t total = records->size();
    TW_LOG_INFO(s_log, name << " - saving records (" << priority << "), count = " << total
                            << ", max chid = " << highestChid);
    bool failed = false;
    TwVolume::SaveFailures failures;
    TwString errorText;
    const size_t n = std::min(total, kBatchSize);
    for (size_t offset = 0; offset < total; offset += kBatchSize) {
        const auto began = std::chrono::steady_clock::now();
        const int status = session->saveRecords(static_cast<int32_t>(TwDsId(syncer->m_path).getBucketId()), *records,
                                                offset, kBatchSize, saveFlags, failures, errorText);
        if (status != 0) {
            TW_LOG_ERROR(s_log, name << " - batchSave failed when saving records (" << priority << ") at offset "
                                     << offset << ", count: " << n);
            failed = true;
            break;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                            .count();
        const uint64_t capped = std::min<uint64_t>(static_cast<uint64_t>(ms), std::numeric_limits<uint32_t>::max());
        TW_LOG_INFO(s_log, name << " - saved records (" << priority << ") at offset " << offset << ", count: " << n
                                << ". time elapsed: " << capped << " msecs");
    }
    {
        Guard g(syncer->m_lock);
        syncer->m_batchSaveFailed = failed;
        TwSyncSetHost& host = syncer->getHost();
        if (failed) {
            TwClientSyncDownloadFailure report(TwDsId(), errorText, true);
            host.saveFailureReport(report);
        } else {
            if (!failures.empty()) {
                std::map<TwString, int64_t> chids;
                for (const TwRecord* record : *records)
                    chids[TwDatastoreObject::pathOf(*record).getText()] = TwDatastoreObject::chidOf(*record);
                for (const auto& failure : failures) {
                    TwClientSyncDownloadFailure report(TwDsId(failure.first), fromUtf8(statusText(failure.second)),
                                                       false);
                    host.saveFailureReport(report);
                    auto it = chids.find(failure.first);
                    if (it != chids.end())
                        syncer->holdMarkersBelow(it->second);
                }
            }
            syncer->recordChid(priority, highestChid);
        }
    }
    for (TwRecord* record : *records)
        delete record;
    records->clear();
    if (lastBatch) {
        const uint32_t value = TwSyncPriority::valueAt(priority.index);
        TW_LOG_INFO(s_log, "Initial sync complete for priority: " << value);
        TwPlatformEventManager::instance().postEvent(std::make_unique<TwPrioritySyncEvent>(static_cast<int32_t>(value)),
                                                     0);
    }
}

// ----- query tests

std::unique_ptr<TwTestOp> TwVolumeSyncer::makeUploadTest() {
    return andOf(std::make_unique<TwEqualOp>("fs", TwValue(false), true),
                 andOf(std::make_unique<TwNotEqualOp>("f", TwValue(uint32_t(12)), true),
                       std::make_unique<TwNotEqualOp>("f", TwValue(uint32_t(6)), true)));
}

std::unique_ptr<TwTestOp> TwVolumeSyncer::makeFileSyncTest() {
    return andOf(inStepOrDeleted(), globalMapAny(downloadVersionTest()));
}

std::unique_ptr<TwTestOp> TwVolumeSyncer::makeFileGroupSyncTest() {
    // Groups in step or deleted, over quota here or in the share, with a server version: their
    // quota state may be retried.
    std::unique_ptr<TwTestOp> quotaRetry =
        andOf(andOf(inStepOrDeleted(), orOf(std::make_unique<TwEqualOp>("over_quota", TwValue(false), true),
                                            std::make_unique<TwEqualOp>("shrf_over_quota", TwValue(false), true))),
              globalMapAny(serverVersionTest()));
    return orOf(std::move(quotaRetry), makeFileSyncTest());
}

std::unique_ptr<TwTestOp> TwVolumeSyncer::makeFileGroupQuotaTest() {
    std::unique_ptr<TwTestOp> quotaState =
        andOf(orOf(std::make_unique<TwEqualOp>("over_quota", TwValue(false), true),
                   std::make_unique<TwEqualOp>("shrf_over_quota", TwValue(true), false)),
              globalMapAny(serverVersionTest()));
    return orOf(std::move(quotaState), makeFileSyncTest());
}
