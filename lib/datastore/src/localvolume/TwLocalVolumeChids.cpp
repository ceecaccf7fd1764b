// Change ids and counters of the local volume: the volume change-id counter with its window
// saved on disk, moving the counter forward, the serial counters, the bucket change id and the
// per-bucket write mutexes.
#include <limits>
#include <memory>
#include <mutex>

#include "TwBucketAccessCache.h"
#include "TwDatabase.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDbLockGuard.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeInfo.h"
#include "TwLocalVolumeWriteCommon.h"
#include "TwLocalVolumeWriteGuard.h"
#include "TwLog.h"

using namespace twlocalvolume;

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace {

// No change id.
constexpr int64_t DS_CHID_UNDEFINED = 0;

}  // namespace

int64_t TwLocalVolume::atomicIncChid(TwTxn* txn) {
    std::unique_lock<TwRwThreadMutex> chidLock(m_chidLock);
    const int64_t c = m_pVolumeInfo->getCurrentChid() + 1;
    m_pVolumeInfo->setCurrentChid(c);
    if (c > m_pVolumeInfo->getSavedChid())
        TW_THROW(s_log, TwVolumeException(u"Current chid exceeds saved chid"));
    if (c % CHID_WINDOW == 0) {
        const int64_t s = m_pVolumeInfo->getSavedChid() + CHID_WINDOW;
        const TwDsId infoDsId = TwDsIdManager::instance().getVolInfoDsId();
        if (m_bServer) {
            std::unique_ptr<TwDatastoreObject> stored;
            if (readObject(infoDsId, stored, txn) != 0)
                TW_THROW(s_log, TwVolumeException(u"Could not retrieve info object"));
            auto* info = dynamic_cast<TwLocalVolumeInfo*>(stored.get());
            if (!info)
                TW_THROW(s_log, TwVolumeException(u"Got invalid info object"));
            if (info->getSavedChid() > s)
                TW_THROW(s_log, TwVolumeException(u"Attempted to move saved chid backwards"));
            TW_LOG_DEBUG3(s_log, "atomicIncChid: chid in db is " << info->getSavedChid() << ", chid to save is " << s);
        }
        m_pVolumeInfo->setSavedChid(s);
        TW_LOG_INFO(s_log, "save chid. chid current: " << c << ". chid saved: " << s);
        // The window is raised in the transaction of the change that reached it, so it reaches
        // the disk exactly when that change does.
        if (m_pDatabase->saveRecord(infoDsId, *m_pVolumeInfo->getRecord(true), txn) != 0)
            TW_THROW(s_log, TwVolumeException(u"Could not save info object"));
    }
    return c;
}

int TwLocalVolume::incrChidCounter(const TwAuthToken& token, int64_t amount) {
    TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, true, 0);
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    if (!isSuperUser(token)) {
        TW_LOG_ERROR(s_log, "incrChidCounter: permission denied");
        return 2;
    }
    if (amount < 0) {
        TW_LOG_ERROR(s_log, "incrChidCounter: invalid amnt " << amount);
        return 3;
    }
    // The transaction first: a writer that holds the database's write transaction takes the
    // change-id lock inside it, so holding the lock while waiting for a transaction would wait
    // for that writer while it waits for the lock.
    std::unique_ptr<TwTxn> txn;
    if (!startTxn(txn)) {
        TW_LOG_ERROR(s_log, "incrChidCounter: start transaction failed");
        return 3;
    }
    std::unique_ptr<TwRecord> info;
    int64_t saved = 0;
    {
        // The window as open reserves it, above current + amount.
        std::unique_lock<TwRwThreadMutex> chidLock(m_chidLock);
        const int64_t current = m_pVolumeInfo->getCurrentChid();
        m_pVolumeInfo->setSavedChid(current + amount);
        TW_LOG_INFO(s_log, "incrChidCounter: incrememnting volume change id counter from "
                               << current << " to " << (current + amount));
        const int64_t next = ((current + amount) / CHID_WINDOW + 1) * CHID_WINDOW;
        m_pVolumeInfo->setCurrentChid(next);
        saved = next + CHID_WINDOW;
        m_pVolumeInfo->setSavedChid(saved);
        info = std::make_unique<TwRecord>(*m_pVolumeInfo->getRecord(true));
    }
    if (saveToDb(TwDsIdManager::instance().getVolInfoDsId(), *info, txn.get()) != 0)
        TW_THROW(s_log, TwVolumeException(u"could not save info"));
    if (txn->commit() != 0) {
        TW_LOG_ERROR(s_log, "incrChidCounter: txn commit failed");
        return 3;
    }
    TW_LOG_INFO(s_log, "incrChidCounter: success.  Current value = "
                           << saved << " may be higher than specified ammount due to rounding");
    return 0;
}

int TwLocalVolume::incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                               std::unique_ptr<TwDatastoreCounter>& counter) {
    return incrCounterRetried(token, path, initVal, false, 0, incrAmnt, counter);
}

void TwLocalVolume::incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                                TwDatastoreResponseListener* listener) {
    std::unique_ptr<TwDatastoreCounter> counter;
    const int status = incrCounter(token, path, initVal, incrAmnt, counter);
    if (listener)
        listener->postIncrResponse(std::move(counter), status);
}

int TwLocalVolume::incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                      uint64_t ifEqualVal, uint64_t incrAmnt,
                                      std::unique_ptr<TwDatastoreCounter>& counter) {
    return incrCounterRetried(token, path, initVal, true, ifEqualVal, incrAmnt, counter);
}

void TwLocalVolume::incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                       uint64_t ifEqualVal, uint64_t incrAmnt,
                                       TwDatastoreResponseListener* listener) {
    std::unique_ptr<TwDatastoreCounter> counter;
    const int status = incrCounterIfEqual(token, path, initVal, ifEqualVal, incrAmnt, counter);
    if (listener)
        listener->postIncrCounterIfEqualResponse(std::move(counter), status);
}

int TwLocalVolume::incrCounterRetried(const TwAuthToken& token, const TwPath& path, uint64_t initVal, bool ifEqual,
                                      uint64_t expected, uint64_t incrAmnt,
                                      std::unique_ptr<TwDatastoreCounter>& counter) {
    counter.reset();
    if (m_bServer) {
        const int32_t bucket = bucketOfPath(path);
        if (!m_pBucketAccessCache || !m_pBucketAccessCache->isWritable(static_cast<uint32_t>(bucket)))
            return 6;
    }
    const char* name = ifEqual ? "incrCounterIfEqual" : "incrCounter";
    int status = 3;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        if (attempt > 1)
            TW_LOG_INFO(s_log, "re-executing " << name << " at " << path << " due to system error");
        status = incrCounterImpl(token, path, initVal, ifEqual, expected, incrAmnt, counter);
        if (status != 3)
            return status;
    }
    TW_LOG_ERROR(s_log, name << ": aborting after " << MAX_ATTEMPTS << " failed attempts");
    return status;
}

int TwLocalVolume::incrCounterImpl(const TwAuthToken& token, const TwPath& path, uint64_t initVal, bool ifEqual,
                                   uint64_t expected, uint64_t incrAmnt,
                                   std::unique_ptr<TwDatastoreCounter>& counter) {
    counter.reset();
    const int32_t bucket = bucketOfPath(path);
    // The guard holds the volume lock shared for the whole increment; taking it a second time
    // here would wait behind a close that waits for this guard.
    TwLocalVolumeWriteGuard guard(this, bucket, token, 0, u"incrCounterImpl", 0);
    TW_LOG_DEBUG1(s_log, "incrCounter path=" << path << " initVal=" << initVal << " incrAmnt=" << incrAmnt
                                             << " via auth token " << token);
    if (!isSuperUser(token)) {
        TW_LOG_ERROR(s_log, "Access to serial counter " << path << " denied, requester=" << token.getUserId());
        return 2;
    }
    checkPath(path);
    if (!attachTxn(guard))
        return 3;
    TwTxn* txn = guard.getTransaction();
    std::unique_ptr<TwDatastoreObject> object;
    const int read = readObject(path, object, txn);
    if (read == 1) {
        counter = std::make_unique<TwDatastoreCounter>();
        counter->setPath(path);
        counter->setValue(initVal);
        TW_LOG_INFO(s_log, "Created new serial counter " << path);
    } else if (read != 0) {
        TW_LOG_ERROR(s_log, "Could not retrieve counter at path " << path << " - error " << read);
        return read;
    } else {
        auto* typed = dynamic_cast<TwDatastoreCounter*>(object.get());
        if (!typed) {
            TW_LOG_ERROR(s_log, "Error in dynamic cast of TwDatastoreCounter at " << path);
            return 3;
        }
        object.release();
        counter.reset(typed);
        const uint64_t v = counter->getValue();
        if (ifEqual && v != expected) {
            // Nothing done: a caller that lost the race must not take the counter as its own.
            TW_LOG_INFO(s_log, "incrCounter: skip incrementing counter " << path << ", current value = " << v
                                                                         << ", expected value = " << expected);
            return 1;
        }
        if (incrAmnt > std::numeric_limits<uint64_t>::max() - v) {
            TW_LOG_ERROR(s_log, "incrCounter: overflow detected for counter at " << path << "val=" << v
                                                                                 << " incrAmnt=" << incrAmnt);
            counter.reset();
            return 3;
        }
        counter->setValue(v + incrAmnt);
        TW_LOG_DEBUG2(s_log, "Serial counter " << path << " incremented to " << counter->getValue());
    }
    int status = saveToDb(path, *counter->getRecord(true), txn);
    if (status == 0 && txn->commit() != 0)
        status = 3;
    if (status != 0)
        counter.reset();
    return status;
}

int64_t TwLocalVolume::getBucketChangeId(const TwAuthToken& token, int32_t bucket) {
    if (bucket == 0) {
        TW_LOG_INFO(s_log, "getBucketChangeId: bucketId = 0. Simply return DS_CHID_UNDEFINED");
        return DS_CHID_UNDEFINED;
    }
    if (!m_bShareBucketChid && !isSuperUser(token) && static_cast<uint32_t>(bucket) != token.getUserId()) {
        TW_LOG_DEBUG3(s_log, "getBucketChangeId: forbid user " << token.getUserId() << " to access chid of bucket "
                                                               << bucket);
        return DS_CHID_UNDEFINED;
    }
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        if (attempt > 1)
            TW_LOG_INFO(s_log, "re-executing getBucketChangeId due to system error");
        TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
        TW_LOG_DEBUG1(s_log, "getBucketChangeId bucket " << bucket << " via auth token " << token);
        std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
        int64_t chid = 0;
        const int s = m_pDatabase->getBucketChangeId(bucket, chid);
        if (s != 0) {
            TW_LOG_ERROR(s_log, "TwDatabase::getBucketChangeId failed with status " << s);
            continue;
        }
        TW_LOG_DEBUG2(s_log, "getBucketChangeId bucket " << bucket << " has chid " << chid);
        if (chid != DS_CHID_UNDEFINED)
            return chid;
    }
    TW_LOG_ERROR(s_log, "getBucketChangeId: aborting after " << MAX_ATTEMPTS << " failed attempts");
    return DS_CHID_UNDEFINED;
}

void TwLocalVolume::getBucketChangeId(const TwAuthToken& token, int32_t bucket,
                                      TwDatastoreResponseListener* listener) {
    const int64_t chid = getBucketChangeId(token, bucket);
    if (listener)
        listener->postBucketChidResponse(static_cast<uint32_t>(bucket), chid);
}

std::mutex& TwLocalVolume::getBucketLock(int32_t bucket) {
    {
        std::shared_lock<TwRwThreadMutex> shared(m_bucketLocksLock);
        auto it = m_bucketLocks.find(bucket);
        if (it != m_bucketLocks.end()) {
            TW_LOG_DEBUG3(s_log, "bucket lock exists for " << bucket);
            return *it->second;
        }
    }
    std::unique_lock<TwRwThreadMutex> exclusive(m_bucketLocksLock);
    std::unique_ptr<std::mutex>& slot = m_bucketLocks[bucket];
    if (!slot) {
        TW_LOG_DEBUG1(s_log, "initializing bucket lock for " << bucket);
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}
