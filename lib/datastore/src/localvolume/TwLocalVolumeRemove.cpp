// Record removal and id reservation of the local volume. A removal is logical unless the record
// is client-local or a purge is asked for: the row stays with its deleted flag, deletion flags
// and a new change id, so that the deletion travels like any other change.
#include <memory>
#include <mutex>

#include "TwBucketAccessCache.h"
#include "TwDatabase.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDbLockGuard.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeWriteCommon.h"
#include "TwLocalVolumeWriteGuard.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordResourceUsage.h"

using namespace twlocalvolume;

TW_LOG_CATEGORY(s_log, "datastore.local_volume");
TW_LOG_CATEGORY(s_perfLog, "perf.datastore.local_volume");

int TwLocalVolume::removeRecord(const TwAuthToken& token, const TwPath& path, uint32_t flags,
                                uint32_t deletionFlags) {
    std::unique_ptr<TwRecord> removed;
    return removeRecordRetried(token, TwDsId(path), removed, flags, deletionFlags);
}

void TwLocalVolume::removeRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener,
                                 uint32_t flags, uint32_t deletionFlags) {
    std::unique_ptr<TwRecord> removed;
    const int status = removeRecordRetried(token, TwDsId(path), removed, flags, deletionFlags);
    if (status != 0)
        removed.reset();
    if (listener)
        listener->postRemoveResponse(std::move(removed), status);
}

int TwLocalVolume::removeRecordRetried(const TwAuthToken& token, const TwDsId& dsid,
                                       std::unique_ptr<TwRecord>& removed, uint32_t flags, uint32_t deletionFlags) {
    int status = 3;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        if (attempt > 1)
            TW_LOG_INFO(s_log, "re-executing removeRecord at " << dsid << " due to system error");
        status = removeRecordOnce(token, dsid, removed, flags, deletionFlags);
        if (status != 3)
            return status;
    }
    TW_LOG_ERROR(s_log, "removeRecord: aborting after " << MAX_ATTEMPTS << " failed attempts");
    return status;
}

int TwLocalVolume::removeRecordOnce(const TwAuthToken& token, const TwDsId& dsid, std::unique_ptr<TwRecord>& removed,
                                    uint32_t flags, uint32_t deletionFlags) {
    removed.reset();
    const int32_t bucket = dsid.isValid() ? dsid.getBucketId() : -1;
    TwLocalVolumeWriteGuard guard(this, bucket, token, flags, u"RemoveRecord", 0);
    TW_LOG_DEBUG1(s_perfLog, "removeObject " << dsid);
    TW_LOG_DEBUG1(s_log, "removeRecord path=" << dsid << " via auth token " << token);
    bool notify = !(flags & FLAG_NO_NOTIFY);
    bool merge = true;
    bool adjustQuota = true;
    const uint32_t mode = saveModeOf(flags, m_bServer);
    checkPath(dsid);
    if (!attachTxn(guard))
        return 3;
    TwTxn* txn = guard.getTransaction();
    std::unique_ptr<TwRecord> stored;
    int status = getFromDb(dsid, stored, txn);
    if (status != 0) {
        txn->abort();
        return status;
    }
    TwRecord snapshot(*stored);
    BucketWriteChange bucketChange;
    if (m_bServer) {
        status = checkRemovePermitted(token, dsid, *stored, bucketChange);
        if (status != 0) {
            txn->abort();
            return status;
        }
    }
    if (!checkAccess(token, *stored, 2)) {
        txn->abort();
        return 2;
    }
    bool found = false;
    if (!TwDatastoreObject::isDeletedOf(*stored, &found)) {
        TwDatastoreObject::setDeletedOf(*stored, true);
        TwDatastoreObject::setDfOf(*stored, deletionFlags);
        if (m_bServer) {
            TwDatastoreObject::setChidOf(*stored, atomicIncChid(txn));
            addDeletionInfo(token, *stored);
            markMembershipsRemoved(*stored);
        }
    } else if (flags & FLAG_PURGE) {
        merge = false;
        notify = false;
        adjustQuota = false;
    } else if (mode == 3 && !TwDatastoreObject::fsOf(*stored, &found)) {
        // The server confirms a deletion this volume has not seen confirmed yet.
        notify = false;
        adjustQuota = false;
    } else {
        txn->abort();
        return 1;
    }

    if (TwDatastoreObject::flagsOf(*stored, &found) == TwDatastoreObject::LOCAL_OBJECT_FLAGS ||
        (flags & FLAG_PURGE)) {
        const int s = m_pDatabase->remove(dsid, txn);
        if (s != 0) {
            TW_LOG_ERROR(s_log, UserPrefix{token} << "Db Error " << s << " removing record at " << dsid);
            status = s == DB_DISALLOWED ? 4 : 3;
        }
    } else if (merge) {
        const int64_t chidBefore = TwDatastoreObject::chidOf(snapshot, &found);
        TwRecord::resolveConflicts(*stored, snapshot, mode, static_cast<uint32_t>(m_volumeId));
        const int64_t chidAfter = TwDatastoreObject::chidOf(snapshot, &found);
        if (chidAfter < chidBefore && chidAfter != 0) {
            TW_LOG_ERROR(s_log, UserPrefix{token} << "Chid decreased after conflict resolution: " << dsid);
            txn->abort();
            return 3;
        }
        if (!m_bServer)
            TwDatastoreObject::setClchOf(*stored, atomicIncChid(txn));
        bool fs = true;
        if (mode != 3) {
            const TwRecordField deleted = snapshot.findField("d");
            fs = deleted.isValid() && deleted.isUnchanged();
        }
        TwDatastoreObject::setFsOf(*stored, fs);
        TwDatastoreObject::setFsOf(snapshot, fs);
        status = saveToDb(dsid, *stored, txn);
    }
    if (status == 0 && m_bServer && stored->getObjectType().isA(u"TwCollection")) {
        if (updateOrphanChildren(dsid, false, guard) != 0)
            status = 3;
    }
    if (status != 0) {
        txn->abort();
        return status;
    }

    if (adjustQuota && (m_bServer || bucket == guard.getLocalUserId())) {
        int32_t kind = 0;
        int64_t size = 0;
        TwRecordResourceUsage::get(*stored, kind, size);
        if (size > 0) {
            TW_LOG_DEBUG2(s_log, UserPrefix{token} << "removeObject: decrementing quota usage by " << size);
            if (!impactQuota(kind, bucket, -size, guard, false)) {
                txn->abort();
                return 3;
            }
        }
    }
    if (txn->commit() != 0)
        return 3;
    applyBucketWriteChange(bucketChange);
    updateCachesForRemove(*stored);
    if (notify) {
        guard.addChange(std::make_unique<TwLocalVolumeChange>(KIND_REMOVE, 0, *stored, nullptr));
        notifyPendingUpdates(guard);
    }
    if (mode == 2)
        removed = pathOnlyRecordOf(dsid);
    else
        removed = std::move(stored);
    return 0;
}

int TwLocalVolume::checkRemovePermitted(const TwAuthToken& token, const TwDsId& dsid, const TwRecord& stored,
                                        BucketWriteChange& change) {
    const TwObjectType& type = stored.getObjectType();
    const bool isAcl = type.isA(u"TwAcl");
    const bool isBucketAccess = type.isA(u"TwBucketAccess");
    const int status = checkProtectedRecordAccess(token, stored, dsid, isAcl, isBucketAccess);
    if (status != 0)
        return status;
    const int32_t bucket = dsid.isValid() ? dsid.getBucketId() : -1;
    if (!isBucketAccess)
        return m_pBucketAccessCache && m_pBucketAccessCache->isWritable(static_cast<uint32_t>(bucket)) ? 0 : 6;
    // Without its lock object the bucket is writable again, once the removal is committed.
    change.pending = true;
    change.bucket = bucket;
    change.writable = true;
    return 0;
}

int TwLocalVolume::reserveDsId(const TwAuthToken& token, int32_t& bucket, TwDsId& dsid) {
    TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, true, 0);
    TW_LOG_DEBUG1(s_log, "reserveDsId bucket=" << bucket << " dsid=" << dsid << " via auth token " << token);
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    if (!isSuperUser(token))
        TW_THROW(s_log, TwVolumeException(u"reserveDsId: permission denied"));
    std::unique_ptr<TwTxn> txn;
    if (!startTxn(txn))
        TW_THROW(s_log, TwVolumeException(u"start txn failed"));
    const int64_t chid = atomicIncChid(txn.get());
    if (txn->commit() != 0)
        TW_THROW(s_log, TwVolumeException(u"commit txn failed"));
    // The whole change id: its low 32 bits alone repeat after 2^32 reservations, and an object
    // saved under a repeated id would overwrite an older one.
    dsid = TwDsIdManager::instance().makeUniqueDsId(static_cast<uint32_t>(bucket), static_cast<uint32_t>(m_volumeId),
                                                    static_cast<uint64_t>(chid));
    return 0;
}
