// Orphan flags and quota usage of the local volume. A membership is an orphan while its vector
// owner is missing or deleted; removing or restoring a collection flips the flag on its
// children in batches of 25, each further batch stored as a work item for the orphan manager.
// Saves and removals charge the usage of their record to the bucket's metrics record, written in
// the operation's own transaction.
#include <map>
#include <memory>
#include <vector>

#include "TwDatabase.h"
#include "TwDatabaseListener.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeWriteCommon.h"
#include "TwLocalVolumeWriteGuard.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwOrphanUpdateRecord.h"
#include "TwQuery.h"
#include "TwQuota.h"
#include "TwRecord.h"
#include "TwRecordResourceUsage.h"
#include "TwRefVectorMembership.h"
#include "TwTestOp.h"

using namespace twlocalvolume;

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace {

constexpr int32_t kOrphanBatch = 25;

}  // namespace

// Receives the children of one collection whose membership in it does not yet carry the
// orphan value, and writes that value into each, inside the running operation's transaction.
class TwOrphanUpdater : public TwDatabaseListener {
public:
    TwOrphanUpdater(const TwDsId& collection, bool orphan, TwLocalVolumeWriteGuard& guard, TwLocalVolume& volume)
        : m_collection(collection), m_orphan(orphan), m_guard(guard), m_volume(volume) {}

    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override {
        if (!record)
            return;
        ++m_count;
        m_volume.updateOrphanChild(m_collection, m_orphan, m_guard, *record);
    }

    int32_t getCount() const { return m_count; }

private:
    TwDsId m_collection;
    bool m_orphan;
    TwLocalVolumeWriteGuard& m_guard;
    TwLocalVolume& m_volume;
    int32_t m_count = 0;
};

bool TwLocalVolume::checkForOrphanMemberships(const TwDsId& child, const TwRefVectorMembership& membership,
                                              std::map<TwString, bool>& memo, TwTxn* txn) {
    const TwDsId parent(membership.getVectorPath());
    const auto known = memo.find(parent.getText());
    if (known != memo.end())
        return known->second;
    std::unique_ptr<TwRecord> owner;
    const int status = getFromDb(parent, owner, txn);
    if (status != 0 && status != 1) {
        TW_LOG_ERROR(s_log, "checkForOrphanMemberships: lookup for parent of " << child << " at " << parent
                                                                               << " failed.");
        TW_THROW(s_log, TwVolumeException(u"orphan-check parent lookup failed"));
    }
    bool orphan = false;
    bool found = false;
    if (status == 1) {
        orphan = true;
        TW_LOG_DEBUG1(s_log, child << " is orphaned: parent at " << parent << " not found");
    } else if (TwDatastoreObject::isDeletedOf(*owner, &found)) {
        orphan = true;
        TW_LOG_DEBUG1(s_log, child << " is orphaned: parent at " << parent << " is deleted");
    }
    memo[parent.getText()] = orphan;
    return orphan;
}

void TwLocalVolume::updateOrphanChild(const TwDsId& collection, bool orphan, TwLocalVolumeWriteGuard& guard,
                                      const TwRecord& received) {
    TwTxn* txn = guard.getTransaction();
    const TwDsId child = pathOrEmpty(received);
    TwRecord copy(received);
    TwDatastoreObject::Memberships map;
    TwDatastoreObject::membershipsOf(copy, map);
    for (auto& entry : map) {
        TwRefVectorMembership& m = entry.second;
        if (!m.isRemoved() && TwDsId(m.getVectorPath()) == collection)
            m.setOrphan(orphan);
    }
    TwDatastoreObject::setMembershipsOf(copy, map);
    TwDatastoreObject::setChidOf(copy, atomicIncChid(txn));
    TwRecord resolved(received);
    TwRecord::resolveConflicts(copy, resolved, 1, static_cast<uint32_t>(m_volumeId));
    TW_LOG_DEBUG1(s_log, "updating orphan status for child of " << collection << " at " << child << " to "
                                                                << (orphan ? 1 : 0));
    if (m_pDatabase->saveRecord(child, resolved, txn) != 0) {
        TW_LOG_ERROR(s_log, "save to DB failed updating orphan status for child of " << collection << " at "
                                                                                     << child);
        TW_THROW(s_log, TwVolumeException(u"save to DB failed updating orphan status"));
    }
    guard.addChange(std::make_unique<TwLocalVolumeChange>(KIND_SAVE, 0, resolved, &received));
}

int TwLocalVolume::updateOrphanChildren(const TwDsId& collection, bool sought, TwLocalVolumeWriteGuard& guard) {
    // The query runs through the record database's own query execution on SQLite and in
    // memory alike: a collection's children are brought up to date on either.
    TwOrphanUpdater updater(collection, !sought, guard, *this);
    try {
        const int32_t bucket = collection.isValid() ? collection.getBucketId() : -1;
        TwQuery query;
        query.setName(u"TwLocalVolume::updateOrphanChildren");
        query.setPath(TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(bucket)));
        // "rm" and "orphan" are not stored while false: a missing one counts as false.
        std::unique_ptr<TwTestOp> entryTest = std::make_unique<TwAndOp>(
            std::make_unique<TwAndOp>(std::make_unique<TwEqualOp>("vp", TwValue(TwPath(collection)), false),
                                      std::make_unique<TwEqualOp>("rm", TwValue(false), true)),
            std::make_unique<TwEqualOp>("orphan", TwValue(sought), !sought));
        query.addTest(TwObjectType(u"TwDatastoreObject"),
                      std::make_unique<TwMapOp>("vm", TwMapOp::ANY, std::move(entryTest)), kOrphanBatch, 0);
        TW_LOG_DEBUG1(s_log, "executing updateOrphanChildren query for collection at " << collection);
        const int s = m_pDatabase->executeQuery(query, updater);
        if (s != 0) {
            TW_LOG_ERROR(s_log, "execute updateOrphanChildren query for collection at "
                                    << collection << " failed with db error " << s);
            TW_THROW(s_log, TwVolumeException(u"execute updateOrphanChildren query failed"));
        }
        TW_LOG_DEBUG1(s_log, "updateOrphanChildren for collection at " << collection << " updated "
                                                                       << updater.getCount() << " children");
        if (updater.getCount() == kOrphanBatch) {
            TW_LOG_INFO(s_log, "updateOrphanChildren: batch size reached.  scheduling next batch");
            auto work = std::make_unique<TwOrphanUpdateRecord>(collection);
            const int64_t chid = atomicIncChid(guard.getTransaction());
            work->setPath(TwDsIdManager::instance().makeUniqueDsId(static_cast<uint32_t>(bucket),
                                                                   static_cast<uint32_t>(m_volumeId),
                                                                   static_cast<uint64_t>(chid)));
            TwRecord stored;
            TwRecord::resolveConflicts(*work->getRecord(true), stored, 1, static_cast<uint32_t>(m_volumeId));
            if (saveToDb(work->getPath(), stored, guard.getTransaction()) != 0) {
                TW_LOG_ERROR(s_log, "updateOrphanChildren: save of update request failed when scheduling next batch");
                TW_THROW(s_log, TwVolumeException(u"update request save failed"));
            }
            scheduleOrphanUpdate(std::move(work));
        }
        return 0;
    } catch (const TwVolumeException& e) {
        TW_LOG_ERROR(s_log, "execute updateOrphanChildren query failed for collection at "
                                << collection << " with exception " << e.getMessage());
        return 3;
    }
}

int TwLocalVolume::updateOrphanMemberships(const TwDsId& dsid) {
    TwAuthToken token;
    token.roles = TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"local_volume");
    const int32_t bucket = dsid.isValid() ? dsid.getBucketId() : -1;
    TwLocalVolumeWriteGuard guard(this, bucket, token, 0, u"UpdateOrphanMemberships", 0);
    try {
        if (!attachTxn(guard))
            return 3;
        TwTxn* txn = guard.getTransaction();
        std::unique_ptr<TwRecord> record;
        int status = getFromDb(dsid, record, txn);
        if (status != 0) {
            txn->abort();
            return status;
        }
        bool found = false;
        const bool deleted = TwDatastoreObject::isDeletedOf(*record, &found);
        TW_LOG_INFO(s_log, "updateOrphanMemberships: dsid=" << dsid << " deleted=" << (deleted ? 1 : 0));
        status = updateOrphanChildren(dsid, !deleted, guard);
        if (status == 0) {
            if (txn->commit() != 0)
                return 3;
            notifyPendingUpdates(guard);
        } else {
            txn->abort();
        }
        return status;
    } catch (...) {
        TW_LOG_ERROR(s_log, "updateOrphanMemberships for dsid " << dsid << " failed with exception");
        if (TwTxn* txn = guard.getTransaction())
            txn->abort();
        return 3;
    }
}

int TwLocalVolume::impactQuotaForSave(const TwRecord* before, const TwRecord& after, TwLocalVolumeWriteGuard& guard,
                                      bool buffered) {
    const TwDsId path = pathOrEmpty(after);
    const int32_t bucket = path.isValid() ? path.getBucketId() : -1;
    int32_t kOld = 0;
    int64_t sOld = 0;
    int32_t kNew = 0;
    int64_t sNew = 0;
    if (m_bServer || bucket == guard.getLocalUserId()) {
        if (before)
            TwRecordResourceUsage::get(*before, kOld, sOld);
        TwRecordResourceUsage::get(after, kNew, sNew);
    }
    if (kNew == kOld) {
        if (sNew == sOld)
            return 0;
        return impactQuota(kNew, bucket, sNew - sOld, guard, buffered) ? 0 : 3;
    }
    if (kOld != 0 && sOld != 0) {
        if (!impactQuota(kOld, bucket, -sOld, guard, true))
            return 3;
    }
    return impactQuota(kNew, bucket, sNew, guard, buffered) ? 0 : 3;
}

bool TwLocalVolume::holdMetricsRecord(TwLocalVolumeWriteGuard& guard, const TwDsId& quotaDsId) {
    if (guard.getHeldRecord())
        return true;
    std::unique_ptr<TwRecord> metrics;
    if (getFromDb(quotaDsId, metrics, guard.getTransaction()) != 0) {
        TW_LOG_ERROR(s_log, "resource metric lookup failed at " << quotaDsId);
        return false;
    }
    guard.setHeldRecord(std::move(metrics));
    return true;
}

bool TwLocalVolume::impactQuota(int32_t kind, int32_t bucket, int64_t delta, TwLocalVolumeWriteGuard& guard,
                                bool buffered) {
    const TwDsId quotaDsId = TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(bucket));
    if (!holdMetricsRecord(guard, quotaDsId))
        return false;
    TwResourceMetrics::impactUsage(*guard.getHeldRecord(), kind, delta);
    if (buffered)
        return true;
    return flushQuota(guard, quotaDsId) == 0;
}

int TwLocalVolume::flushQuota(TwLocalVolumeWriteGuard& guard, const TwDsId& quotaDsId) {
    const int s = saveToDb(quotaDsId, *guard.getHeldRecord(), guard.getTransaction());
    if (s != 0) {
        TW_LOG_ERROR(s_log, "flushQuota: resource metric save failed");
        return s;
    }
    guard.addChange(std::make_unique<TwLocalVolumeChange>(KIND_SAVE, 0, *guard.getHeldRecord(), nullptr));
    return 0;
}

bool TwLocalVolume::adjustQuota(const TwAuthToken& token, int64_t value) {
    const int32_t uid = TwLoginManager::instance().getUserId();
    if (uid == -1) {
        TW_LOG_ERROR(s_log, "unable to get user id, failed to update local user quota to" << value);
        return false;
    }
    const TwDsId quotaDsId = TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(uid));
    TwLocalVolumeWriteGuard guard(this, uid, token, 0, u"AdjustQuota", 0);
    if (!attachTxn(guard))
        TW_THROW(s_log, TwVolumeException(u"start txn failed"));
    if (!holdMetricsRecord(guard, quotaDsId))
        return false;
    TwResourceMetrics::setUsage(*guard.getHeldRecord(), TW_RESOURCE_COMMITTED_FILE_STORAGE, value);
    if (flushQuota(guard, quotaDsId) != 0)
        return false;
    // Open queries hear of the new usage only once it is committed.
    if (guard.getTransaction()->commit() != 0) {
        TW_LOG_ERROR(s_log, "Unable to commit resource metrics record");
        return false;
    }
    notifyPendingUpdates(guard);
    TW_LOG_INFO(s_log, "Applied used quota using new value " << value);
    return true;
}
