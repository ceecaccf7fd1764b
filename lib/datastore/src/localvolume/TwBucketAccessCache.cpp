#include "TwBucketAccessCache.h"

#include <mutex>

#include "TwDatabase.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "datastore.bucket_access_cache");

bool TwBucketAccessCache::isWritable(uint32_t bucket) {
    if (bucket == DS_UID_UNDEFINED) {
        TW_LOG_ERROR(s_log, "<isWritable> DS_UID_UNDEFINED");
        return false;
    }
    {
        std::shared_lock<std::shared_mutex> read(m_lock);
        auto it = m_flags.find(bucket);
        if (it != m_flags.end())
            return it->second;
    }
    std::unique_lock<std::shared_mutex> write(m_lock);
    auto it = m_flags.find(bucket);
    if (it != m_flags.end())
        return it->second;  // another thread loaded it meanwhile
    return load(bucket);
}

void TwBucketAccessCache::setWritable(uint32_t bucket, bool writable) {
    std::unique_lock<std::shared_mutex> write(m_lock);
    m_flags[bucket] = writable;
}

bool TwBucketAccessCache::load(uint32_t bucket) {
    const TwDsId id = TwDsIdManager::instance().getBucketLockDsId(bucket);
    TwRecord record(TwRecord::noStorage);
    const int status = m_database.getRecord(id, record, nullptr);
    if (status == 0) {
        bool writable = false;
        const uint8_t fieldStatus = record.get("we", writable);
        if (fieldStatus != 0) {
            TW_LOG_ERROR(s_log, "getFieldValue " << id << " failed with status " << int(fieldStatus));
            writable = false;
        }
        m_flags[bucket] = writable;
        return writable;
    }
    if (status == 1) {
        TW_LOG_INFO(s_log, "not found wr lock object for " << bucket);
        m_flags[bucket] = true;
        return true;
    }
    // Nothing is known about the bucket: refuse this write (it is retried) and read again next
    // time, rather than let a write through to a bucket that may be locked.
    TW_LOG_ERROR(s_log, "getRecord at " << id << " failed with DB status " << status);
    return false;
}
