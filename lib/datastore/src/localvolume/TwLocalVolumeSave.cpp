// Record saves of the local volume: the retried single save, the batch, and the steps they
// share (insert or update, the bookkeeping fields, the hand-off to access, change-id, quota,
// membership and tag steps, and the open-query notification after the commit).
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "TwBucketAccessCache.h"
#include "TwDatabase.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileGroupSaveSupport.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeWriteCommon.h"
#include "TwLocalVolumeWriteGuard.h"
#include "TwLog.h"
#include "TwOrphanManager.h"
#include "TwOrphanUpdateRecord.h"
#include "TwRecord.h"
#include "TwRecordChanges.h"

using namespace twlocalvolume;

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace twlocalvolume {

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace twlocalvolume

namespace {

// A dsid that parses and has no unique part: it names a bucket only.
bool namesBucketOnly(const TwDsId& dsid) {
    TwString domain;
    TwString unique;
    int32_t bucket = -1;
    return dsid.parse(domain, bucket, unique, false, false) && unique.empty();
}

// Runs the volume's pruning callbacks on a copy of the record about to be stored and merges
// what they changed back into it.
void runPruningOn(TwLocalVolume& volume, TwRecord& record, const TwAuthToken& token, bool isNew, bool server,
                  int32_t volumeId) {
    const auto& callbacks = volume.getPruningCallbacks();
    if (std::none_of(callbacks.begin(), callbacks.end(),
                     [&](const auto& entry) { return record.getObjectType().isA(entry.first); }))
        return;  // most records: nothing to copy
    TwRecord copy(record);
    if (volume.runPruningCallbacks(copy, token, isNew))
        TwRecord::resolveConflicts(copy, record, server ? 1 : 0, static_cast<uint32_t>(volumeId));
}

}  // namespace

int TwLocalVolume::saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) {
    std::unique_ptr<TwRecord> result;
    const int status = saveRecordRetried(token, record, result, flags);
    if (status == 0 && result)
        record = *result;
    return status;
}

void TwLocalVolume::saveRecord(const TwAuthToken& token, const TwRecord& record,
                               TwDatastoreResponseListener* listener, uint32_t flags) {
    std::unique_ptr<TwRecord> result;
    const int status = saveRecordRetried(token, record, result, flags);
    if (status != 0)
        result.reset();
    if (listener)
        listener->postSaveResponse(std::move(result), status);
}

int TwLocalVolume::saveRecordRetried(const TwAuthToken& token, const TwRecord& record,
                                     std::unique_ptr<TwRecord>& result, uint32_t flags) {
    int status = 3;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        if (attempt > 1)
            TW_LOG_INFO(s_log, "re-executing saveRecord due to system error");
        status = saveRecordOnce(token, record, result, flags);
        if (status != 3)
            return status;
    }
    TW_LOG_ERROR(s_log, "saveRecord: aborting after " << MAX_ATTEMPTS << " failed attempts");
    return status;
}

int TwLocalVolume::saveRecordOnce(const TwAuthToken& token, const TwRecord& input, std::unique_ptr<TwRecord>& result,
                                  uint32_t flags) {
    result.reset();
    // Each attempt works on its own copy, so a failed attempt leaves nothing behind for the next.
    TwRecord record(input);
    const TwDsId dsid = pathOrEmpty(record);
    const int32_t bucket = bucketOfPath(dsid);
    TW_LOG_DEBUG1(s_log, "saveRecord dsId=" << dsid << " type=" << record.getObjectType().getTypeName()
                                            << " via auth token " << token);
    TW_LOG_DEBUG3(s_log, UserPrefix{token} << "saveRecord " << record);

    BucketWriteChange bucketChange;
    if (m_bServer) {
        const int status = checkSavePermitted(token, record, bucketChange);
        if (status != 0)
            return status;
    }

    TwLocalVolumeWriteGuard guard(this, bucket, token, flags, u"SaveRecord", 0);
    if (!attachTxn(guard))
        return 3;
    std::unique_ptr<TwRecord> before;
    std::unique_ptr<TwRecord> after;
    int status = saveRecordImpl(guard, dsid, record, before, after, flags);
    if (status == 0)
        status = impactQuotaForSave(before.get(), *after, guard, false);
    if (status != 0) {
        guard.getTransaction()->abort();
        return status;
    }
    if (guard.getTransaction()->commit() != 0)
        return 3;
    // The write state of a bucket changes only with the committed lock object.
    applyBucketWriteChange(bucketChange);
    guard.runAfterCommit();

    if (flags & FLAG_SYNC_UPLOAD)
        result = pathOnlyRecordOf(pathOrEmpty(*after));
    else
        result = std::move(after);
    if (!(flags & FLAG_NO_NOTIFY))
        notifyPendingUpdates(guard);
    TW_LOG_DEBUG3(s_log, UserPrefix{token} << "saveRecord - post " << *result);
    return 0;
}

int TwLocalVolume::checkSavePermitted(const TwAuthToken& token, const TwRecord& record, BucketWriteChange& change) {
    const TwObjectType& type = record.getObjectType();
    const bool isAcl = type.isA(u"TwAcl");
    const bool isBucketAccess = type.isA(u"TwBucketAccess");
    const TwDsId dsid = pathOrEmpty(record);
    int status = checkProtectedRecordAccess(token, record, dsid, isAcl, isBucketAccess);
    if (status != 0)
        return status;
    const int32_t bucket = bucketOfPath(dsid);
    if (!isBucketAccess)
        return m_pBucketAccessCache && m_pBucketAccessCache->isWritable(static_cast<uint32_t>(bucket)) ? 0 : 6;
    bool writeEnabled = true;
    status = record.get("we", writeEnabled, true);
    if (status == 1) {
        TW_LOG_ERROR(s_log, "getFieldValue " << dsid << " failed with status " << status);
        return 3;
    }
    change.pending = true;
    change.bucket = bucket;
    change.writable = writeEnabled;
    return 0;
}

void TwLocalVolume::applyBucketWriteChange(const BucketWriteChange& change) {
    if (change.pending && m_pBucketAccessCache)
        m_pBucketAccessCache->setWritable(static_cast<uint32_t>(change.bucket), change.writable);
}

int TwLocalVolume::saveRecordImpl(TwLocalVolumeWriteGuard& guard, const TwDsId& dsid, TwRecord& record,
                                  std::unique_ptr<TwRecord>& before, std::unique_ptr<TwRecord>& after,
                                  uint32_t flags) {
    before.reset();
    after.reset();
    const bool dirtySynced = record.hasLocalChanges(TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);
    const uint32_t mode = saveModeOf(flags, m_bServer);
    bool found = false;
    if (TwDatastoreObject::isDeletedOf(record, &found)) {
        if (mode == 3)
            TW_LOG_DEBUG2(s_log, "sync save for already deleted object");
        else
            TW_LOG_ERROR(s_log, "Attempt to save an object marked as deleted: " << record);
        return 1;
    }
    TwTxn* txn = guard.getTransaction();
    bool isNew = true;
    if (!namesBucketOnly(dsid)) {
        const int status = retrieveRecordForUpdage(isNew, dsid, record, before, mode, txn);
        if (status != 0)
            return status;
    }
    if (m_bServer)
        TwDatastoreObject::setChidOf(record, atomicIncChid(txn));
    int status = 0;
    if (isNew) {
        before.reset();
        status = saveNewRecord(guard, record, after, mode);
    } else {
        after = std::make_unique<TwRecord>(*before);
        status = saveExistingRecord(guard.getAuthToken(), record, *after, dsid, txn, flags, mode);
    }
    if (status == 0 && !(flags & FLAG_NO_NOTIFY)) {
        TW_LOG_DEBUG3(s_log, "NOTIFY_UPDATE ");
        const bool localOnly = !dirtySynced && mode != 2 && mode != 3;
        guard.addChange(std::make_unique<TwLocalVolumeChange>(KIND_SAVE, localOnly ? 1 : 0, *after, before.get()));
    }
    return status;
}

int TwLocalVolume::retrieveRecordForUpdage(bool& isNew, const TwDsId& dsid, const TwRecord& record,
                                           std::unique_ptr<TwRecord>& stored, uint32_t mode, TwTxn* txn) {
    isNew = false;
    checkPath(dsid);
    const int status = getFromDb(dsid, stored, txn);
    if (status == 0)
        return 0;
    if (status == 1) {
        isNew = true;
        stored.reset();
        if (mode == 2 || mode == 3)
            return 0;
        const TwRecordField path = record.findField("p");
        if (path.isValid() && path.isLocallyChanged())
            return 0;
        if (m_bServer) {
            TW_LOG_ERROR(s_log, "attempt to save record not already in database without dirty path");
            return 3;
        }
        TW_LOG_DEBUG2(s_log, "attempt to save record not already in database without dirty path");
        return 1;
    }
    TW_LOG_ERROR(s_log, "retrieveRecordForUpdage: getFromDb failed with status " << status);
    return 3;
}

int TwLocalVolume::saveNewRecord(TwLocalVolumeWriteGuard& guard, TwRecord& record, std::unique_ptr<TwRecord>& saved,
                                 uint32_t mode) {
    const TwAuthToken& token = guard.getAuthToken();
    TwTxn* txn = guard.getTransaction();
    TW_LOG_DEBUG3(s_log, UserPrefix{token} << "saveNewRecord ");
    TwDsId dsid = pathOrEmpty(record);
    try {
        bool found = false;
        if (TwDatastoreObject::crOf(record, &found) == TwDatastoreObject::NO_USER) {
            const uint32_t creator =
                m_bServer ? token.getUserId() : static_cast<uint32_t>(guard.getLocalUserId());
            TwDatastoreObject::setCrOf(record, creator);
        }
        if (m_bServer)
            TwDatastoreObject::setCaOf(record, token.agentName);

        if (mode == 3) {
            if (dsid.getText().empty() || TwDatastoreObject::chidOf(record, &found) == 0) {
                TW_LOG_ERROR(s_log, UserPrefix{token} << "Attempted to sync object with uninitialized dsid or chid: "
                                                      << dsid);
                return 3;
            }
        } else {
            if (mode == 2)
                TwDatastoreObject::setRschOf(record, TwDatastoreObject::rschOf(record, &found) + 1);
            if (!dsid.isValid()) {
                TW_LOG_ERROR(s_log, UserPrefix{token} << "Attempted to save object with invalid dsid: " << dsid);
                return 3;
            }
            if (namesBucketOnly(dsid)) {
                const int64_t chid = atomicIncChid(txn);
                const TwDsId unique = TwDsIdManager::instance().makeUniqueDsId(
                    static_cast<uint32_t>(dsid.getBucketId()), static_cast<uint32_t>(m_volumeId),
                    static_cast<uint64_t>(chid));
                if (!unique.isValid()) {
                    TW_LOG_ERROR(s_log, UserPrefix{token} << "Internal error: invalid dsid " << unique);
                    return 3;
                }
                TwDatastoreObject::setPathOf(record, unique);
                dsid = unique;
            }
        }

        if (!checkAccess(token, record, 2))
            return 2;
        if (record.getObjectType().isA(u"TwAcl"))
            updateAclChids(record, nullptr);

        saved = std::make_unique<TwRecord>();
        TwRecord::resolveConflicts(record, *saved, mode, static_cast<uint32_t>(m_volumeId));
        if (!m_bServer)
            TwDatastoreObject::setClchOf(*saved, atomicIncChid(txn));
        if (saved->getObjectType().isA(u"TwFileGroup")) {
            TwString lastKey;
            TwFileGroupSaveSupport* support = TwFileGroupSaveSupport::installed();
            if (support && support->lastKeyOfNewGroup(*saved, lastKey)) {
                TW_LOG_DEBUG2(s_log, "Setting last key for " << dsid << " to " << lastKey);
                // The field a merge never carries: it is this volume's to set.
                saved->set("last_key", lastKey, TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);
            }
        }
        runPruningOn(*this, *saved, token, true, m_bServer, m_volumeId);
        if (m_bServer) {
            if (markOrphanMemberships(*saved, dsid, txn) != 0)
                return 3;
            applyTags(*saved);
        }
        TwDatastoreObject::setFsOf(*saved, saved->isUnchanged());
        TwDatastoreObject::setTcOf(*saved, nowSeconds());

        int status = saveToDb(dsid, *saved, txn);
        if (status == 0 && m_bServer && saved->getObjectType().isA(u"TwCollection")) {
            if (updateOrphanChildren(dsid, true, guard) != 0)
                status = 3;
        }
        if (status == 0)
            updateCachesForSave(*saved);
        return status;
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "Exception caught, userId: " << UserPrefix{token} << " dsId:" << dsid << " exception:"
                                                         << e.getClassName() << ": " << e.getMessage());
        TW_THROW(s_log, TwVolumeException(e.getMessage()));
    }
}

int TwLocalVolume::saveExistingRecord(const TwAuthToken& token, TwRecord& incoming, TwRecord& merged,
                                      const TwDsId& dsid, TwTxn* txn, uint32_t flags, uint32_t mode) {
    try {
        const TwRecord stored(merged);
        if (!checkAccess(token, stored, 2))
            return 2;
        bool found = false;
        if (TwDatastoreObject::isDeletedOf(stored, &found)) {
            if (flags & FLAG_SYNC_DOWNLOAD)
                TW_LOG_DEBUG2(s_log, UserPrefix{token} << "sync save for already deleted object");
            else
                TW_LOG_ERROR(s_log, UserPrefix{token} << "Attempt to modify deleted object: " << dsid);
            return 1;
        }
        if (stored.getObjectType() != incoming.getObjectType()) {
            TW_LOG_ERROR(s_log, "Attempt to change type of object " << dsid << " from "
                                                                    << stored.getObjectType().getTypeName() << " to "
                                                                    << incoming.getObjectType().getTypeName());
            return 3;
        }
        if (incoming.getObjectType().isA(u"TwAcl"))
            updateAclChids(incoming, &stored);
        if (!(flags & (FLAG_SYNC_UPLOAD | FLAG_SYNC_DOWNLOAD))) {
            const int64_t rsch = TwDatastoreObject::rschOf(stored, &found) + 1;
            TwDatastoreObject::setRschOf(merged, rsch);
            TwDatastoreObject::setRschOf(incoming, rsch);
        }

        const int64_t chidBefore = TwDatastoreObject::chidOf(merged, &found);
        runFileFilterCallbacks(incoming, merged);
        TwRecord::resolveConflicts(incoming, merged, mode, static_cast<uint32_t>(m_volumeId));
        const int64_t chidAfter = TwDatastoreObject::chidOf(merged, &found);
        if (chidAfter < chidBefore && chidAfter != 0) {
            TW_LOG_ERROR(s_log, UserPrefix{token} << "Chid decreased after conflict resolution: " << dsid);
            return 3;
        }

        if (m_bServer) {
            std::vector<TwRefVectorMembership> removed;
            std::vector<TwRefVectorMembership> added;
            diffMemberships(removed, added, merged, stored);
            if (!removed.empty())
                markRemovedMemberships(removed, merged);
            if (!added.empty()) {
                markAddedMemberships(added, merged);
                const int status = markOrphanAddedMemberships(merged, dsid, added, txn);
                if (status != 0)
                    return status;
            }
            applyTags(merged);
            if (merged.getObjectType().isA(u"TwFileGroup"))
                resolveFileGroupConflicts(token, stored, merged, dsid);
        } else if (merged.getObjectType().isA(u"TwFileGroup")) {
            if (TwFileGroupSaveSupport* support = TwFileGroupSaveSupport::installed())
                support->resolveClientConflicts(merged);
        }

        if (!m_bServer)
            TwDatastoreObject::setClchOf(merged, atomicIncChid(txn));
        runPruningOn(*this, merged, token, false, m_bServer, m_volumeId);

        const bool fullySynced = merged.isUnchanged();
        TwDatastoreObject::setFsOf(merged, fullySynced);
        TwDatastoreObject::setFsOf(incoming, fullySynced);

        const int s = m_pDatabase->updateRecord(dsid, &stored, merged, txn);
        if (s != 0) {
            TW_LOG_ERROR(s_log, "Db Error " << s << " updating record at path " << dsid);
            return s == DB_DISALLOWED ? 4 : 3;
        }
        updateCachesForSave(merged);
        return 0;
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "Exception caught, userID: " << UserPrefix{token} << " dsId:" << dsid << " exception:"
                                                         << e.getClassName() << ": " << e.getMessage());
        TW_THROW(s_log, TwVolumeException(e.getMessage()));
    }
}

void TwLocalVolume::resolveFileGroupConflicts(const TwAuthToken& token, const TwRecord& stored, TwRecord& merged,
                                              const TwDsId& dsid) {
    TwFileGroupSaveSupport* support = TwFileGroupSaveSupport::installed();
    if (!support)
        return;
    TwRecord resolved(merged);
    TwRecord branch;
    TwString branchKey;
    if (support->resolveConflicts(stored, resolved, branch, branchKey)) {
        // The branch is saved only once this write is committed: a write that is rolled back
        // or retried has split nothing off.
        auto handOff = [this, support, token, branch, branchKey]() {
            support->saveBranch(token, *this, branch, branchKey);
        };
        if (TwLocalVolumeWriteGuard* guard = TwLocalVolumeWriteGuard::current(this))
            guard->addAfterCommit(handOff);
        else
            handOff();
    }
    if (resolved.hasLocalChanges(TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED))
        TwRecord::resolveConflicts(resolved, merged, 1, static_cast<uint32_t>(m_volumeId));
    TwString lastKey;
    if (resolved.get("last_key", lastKey) == 0 && !lastKey.empty()) {
        TW_LOG_DEBUG2(s_log, "Setting last key for " << dsid << " to " << lastKey);
        merged.set("last_key", lastKey, TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);
    }
}

int TwLocalVolume::saveToDb(const TwPath& dsid, const TwRecord& record, TwTxn* txn) {
    TW_LOG_DEBUG3(s_log, "Saving object to db at " << dsid);
    const int s = m_pDatabase->saveRecord(dsid, record, txn);
    if (s == 0)
        return 0;
    TW_LOG_ERROR(s_log, "Db Error " << s << " saving record at path " << dsid);
    return s == DB_DISALLOWED ? 4 : 3;
}

bool TwLocalVolume::startTxn(std::unique_ptr<TwTxn>& txn) {
    txn = m_pDatabase->createTxn();
    if (!txn) {
        TW_LOG_ERROR(s_log, "createTxn failed");
        return false;
    }
    if (txn->start() != 0) {
        TW_LOG_ERROR(s_log, "start txn failed");
        txn.reset();
        return false;
    }
    return true;
}

bool TwLocalVolume::attachTxn(TwLocalVolumeWriteGuard& guard) {
    std::unique_ptr<TwTxn> txn;
    if (!startTxn(txn))
        return false;
    guard.setTransaction(std::move(txn));
    return true;
}

void TwLocalVolume::notifyPendingUpdates(TwLocalVolumeWriteGuard& guard) {
    std::vector<std::unique_ptr<TwLocalVolumeChange>> changes = guard.takeChanges();
    if (changes.empty())
        return;
    TwRecordChanges recordChanges;
    for (const std::unique_ptr<TwLocalVolumeChange>& change : changes)
        notifyUpdate(change->getRecord(), change->getKind(), change->getDetail() != 0, change->getSecondRecord(),
                     &recordChanges);
}

int TwLocalVolume::saveRecords(const TwAuthToken& token, int32_t bucket, std::vector<TwRecord*> records,
                               size_t start, size_t count, uint32_t flags, SaveFailures& failures,
                               TwString& errorText) {
    failures.clear();
    errorText.clear();
    if (m_bServer) {
        errorText = u"batch save operations not supported on server";
        TW_LOG_ERROR(s_log, errorText);
        return 3;
    }
    TwLocalVolumeWriteGuard guard(this, bucket, token, flags, u"SaveRecords", 1);
    if (!attachTxn(guard)) {
        errorText = u"unable to get volume update context";
        TW_LOG_ERROR(s_log, errorText);
        return 3;
    }
    const TwDsId quotaDsId = TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(bucket));
    const size_t end = std::min(start + std::min(count, records.size()), records.size());
    std::vector<std::unique_ptr<TwRecord>> results;
    results.reserve(records.size());
    for (size_t i = start; i < end; ++i) {
        TwRecord& record = *records[i];
        const TwDsId dsid = pathOrEmpty(record);
        TW_LOG_DEBUG1(s_log, "saveRecords " << i << " out of " << records.size() << " dsId=" << dsid << " type="
                                            << record.getObjectType().getTypeName() << " via auth token " << token);
        TW_LOG_DEBUG3(s_log, UserPrefix{token} << "saveRecords " << record);
        if (bucketOfPath(dsid) != bucket) {
            errorText = (TwTextBuilder() << "batch contains record from other bucket. target bucket = " << bucket
                                         << ", dsid = " << dsid)
                            .text();
            TW_LOG_ERROR(s_log, errorText);
            return 3;
        }
        if (dsid == quotaDsId && guard.getHeldRecord()) {
            TW_LOG_DEBUG1(s_log, "saveRecords: flushing buffered quota changes prior to quota update");
            const int e = flushQuota(guard, quotaDsId);
            if (e != 0) {
                errorText = (TwTextBuilder() << "Encountered error in flushQuota. Status = " << e).text();
                TW_LOG_ERROR(s_log, errorText);
                return e;
            }
            guard.clearHeldRecord();
        }
        TwRecord working(record);
        std::unique_ptr<TwRecord> before;
        std::unique_ptr<TwRecord> after;
        const int status = saveRecordImpl(guard, dsid, working, before, after, flags);
        if (status != 0) {
            TW_LOG_ERROR(s_log, "saveRecords: skip record, failed to save " << dsid << ". Status = " << status);
            failures.emplace_back(dsid.getText(), status);
            results.push_back(std::make_unique<TwRecord>(record));
            continue;
        }
        const int q = impactQuotaForSave(before.get(), *after, guard, true);
        if (q != 0) {
            errorText = (TwTextBuilder() << "Encountered error in impactQuotaForSave. Status = " << q).text();
            TW_LOG_ERROR(s_log, errorText);
            return q;
        }
        results.push_back(std::move(after));
    }
    if (guard.getHeldRecord()) {
        TW_LOG_DEBUG1(s_log, "saveRecords: flushing buffered quota changes after completing batch");
        const int e = flushQuota(guard, quotaDsId);
        if (e != 0) {
            errorText = (TwTextBuilder() << "Encountered error in flushQuota. Status = " << e).text();
            TW_LOG_ERROR(s_log, errorText);
            return e;
        }
    }
    if (guard.getTransaction()->commit() != 0) {
        errorText = u"Unable to commit changes to database";
        TW_LOG_ERROR(s_log, errorText);
        return 3;
    }
    guard.runAfterCommit();
    notifyPendingUpdates(guard);
    for (size_t i = 0; i < results.size(); ++i)
        *records[start + i] = *results[i];
    return 0;
}

void TwLocalVolume::scheduleOrphanUpdate(std::unique_ptr<TwOrphanUpdateRecord> record) {
    if (m_pOrphanManager)
        m_pOrphanManager->scheduleOrphanUpdate(std::move(record));
    else
        TW_LOG_ERROR(s_log, "no orphan manager: the orphan update of " << record->getCollection()
                                                                       << " stays stored for the next open");
}
