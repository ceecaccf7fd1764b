#include "TwBucketMembershipCache.h"

#include <mutex>

#include "TwDatabase.h"
#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "datastore.bucket_membership_cache");

std::atomic<uint32_t> TwBucketMembershipCache::m_membershipsThreshold{100};

TwCacheSizeListener::~TwCacheSizeListener() = default;

TwBucketMembershipCache::TwBucketMembershipCache(TwDatabase* database, TwCacheSizeListener* owner)
    : m_pDatabase(database), m_pOwner(owner) {}

TwBucketMembershipCache::~TwBucketMembershipCache() = default;

uint32_t TwBucketMembershipCache::getMembershipsThreshold() {
    return m_membershipsThreshold.load(std::memory_order_relaxed);
}

void TwBucketMembershipCache::setMembershipsThreshold(uint32_t threshold) {
    m_membershipsThreshold.store(threshold, std::memory_order_relaxed);
}

TwMembershipListPtr TwBucketMembershipCache::getMemberships(const TwDsId& dsid, bool* failed) {
    {
        std::shared_lock<std::shared_mutex> read(m_lock);
        auto it = m_entries.find(dsid.getText());
        if (it != m_entries.end() && it->second)
            return it->second;
    }
    TwMembershipListPtr list;
    const int32_t added = loadMemberships(dsid, list, failed);
    reportSizeChange(added);
    return list;
}

int32_t TwBucketMembershipCache::loadMemberships(const TwDsId& dsid, TwMembershipListPtr& list, bool* failed) {
    if (failed)
        *failed = false;
    std::unique_lock<std::shared_mutex> write(m_lock);
    const TwString& key = dsid.getText();
    auto it = m_entries.find(key);
    if (it != m_entries.end() && it->second) {
        list = it->second;  // another thread loaded it meanwhile
        return 0;
    }
    int status = 0;
    std::unique_ptr<TwRecord> record = getRecordFromDb(m_pDatabase, dsid, &status);
    if (!record) {
        list = std::make_shared<const TwMembershipList>();
        if (status == 1) {
            m_entries[key] = list;  // missing or deleted: known to have no memberships
        } else if (failed) {
            *failed = true;  // a failed read says nothing about the record: read again next time
        }
        return 0;
    }
    list = membershipListOf(*record);
    const uint32_t n = static_cast<uint32_t>(list->size());
    if (!isCollection(*record)) {
        TW_LOG_DEBUG1(s_log, "not caching non-collection record. dsid = " << dsid);
        return 0;
    }
    if (n > getMembershipsThreshold()) {
        TW_LOG_INFO(s_log, "not caching record with too many memberships. dsid = " << dsid
                                                                                  << ", number of memberships = " << n);
        replaceEntry(key, nullptr);
        return 0;
    }
    TW_LOG_DEBUG2(s_log, "caching record. dsid = " << dsid << ", number of memberships = " << n);
    return replaceEntry(key, list);
}

uint64_t TwBucketMembershipCache::evictAll() {
    uint64_t n = 0;
    {
        std::unique_lock<std::shared_mutex> write(m_lock, std::try_to_lock);
        if (!write.owns_lock())
            return 0;
        n = m_heldSize;
        m_entries.clear();
        m_heldSize = 0;
    }
    reportSizeChange(-static_cast<int32_t>(n));
    return n;
}

void TwBucketMembershipCache::remove(const TwDsId& dsid) {
    int32_t n = 0;
    {
        std::unique_lock<std::shared_mutex> write(m_lock);
        auto it = m_entries.find(dsid.getText());
        if (it != m_entries.end()) {
            n = lengthOf(it->second);
            m_heldSize -= static_cast<uint64_t>(n);
            m_entries.erase(it);
        }
    }
    reportSizeChange(-n);
}

void TwBucketMembershipCache::update(const TwRecord& record) {
    bool found = false;
    const TwDsId dsid = TwDatastoreObject::pathOf(record, &found);
    if (!found)
        return;
    int32_t change = 0;
    {
        std::unique_lock<std::shared_mutex> write(m_lock);
        if (m_entries.find(dsid.getText()) == m_entries.end())
            return;  // a save never adds an entry
        TwMembershipListPtr list = membershipListOf(record);
        const uint32_t n = static_cast<uint32_t>(list->size());
        if (n > getMembershipsThreshold()) {
            TW_LOG_INFO(s_log, "not caching record with too many memberships. dsid = "
                                   << dsid << ", number of memberships = " << n);
            list = nullptr;
        }
        change = replaceEntry(dsid.getText(), list);
    }
    reportSizeChange(change);
}

void TwBucketMembershipCache::setDatabase(TwDatabase* database) {
    std::unique_lock<std::shared_mutex> write(m_lock);
    m_pDatabase = database;
}

int32_t TwBucketMembershipCache::replaceEntry(const TwString& key, const TwMembershipListPtr& list) {
    TwMembershipListPtr& entry = m_entries[key];
    const int32_t change = lengthOf(list) - lengthOf(entry);
    entry = list;
    m_heldSize = static_cast<uint64_t>(static_cast<int64_t>(m_heldSize) + change);
    return change;
}

void TwBucketMembershipCache::reportSizeChange(int32_t delta) {
    if (delta != 0 && m_pOwner)
        m_pOwner->sizeChanged(delta);
}

uint64_t TwBucketMembershipCache::getHeldSize() {
    std::shared_lock<std::shared_mutex> read(m_lock);
    return m_heldSize;
}

bool TwBucketMembershipCache::hasEntry(const TwDsId& dsid) {
    std::shared_lock<std::shared_mutex> read(m_lock);
    return m_entries.count(dsid.getText()) != 0;
}

std::unique_ptr<TwRecord> TwBucketMembershipCache::getRecordFromDb(TwDatabase* database, const TwDsId& dsid,
                                                                  int* status) {
    int result = 4;
    std::unique_ptr<TwRecord> record;
    if (dsid.isEmpty()) {
        TW_LOG_ERROR(s_log, "getRecordFromDb: empty dsid");
    } else if (!database) {
        TW_LOG_ERROR(s_log, "getRecordFromDb: error getting record for dsid " << dsid << ", status = " << result);
    } else {
        record = std::make_unique<TwRecord>(TwRecord::noStorage);
        try {
            result = database->getRecord(dsid, *record, nullptr);
        } catch (const TwException& e) {
            // A record whose stored bytes do not read; the read counts as failed.
            TW_LOG_ERROR(s_log, "getRecordFromDb: " << e);
            result = 4;
        }
        bool found = false;
        if (result != 0) {
            TW_LOG_ERROR(s_log, "getRecordFromDb: error getting record for dsid " << dsid << ", status = " << result);
            record.reset();
        } else if (TwDatastoreObject::isDeletedOf(*record, &found) && found) {
            TW_LOG_DEBUG1(s_log, "getRecordFromDb: record was deleted. dsid = " << dsid);
            record.reset();
            result = 1;
        } else {
            TW_LOG_DEBUG1(s_log, "getRecordFromDb: dsid = " << dsid);
        }
    }
    if (status)
        *status = result;
    return record;
}

TwMembershipListPtr TwBucketMembershipCache::getMembershipsFromDb(TwDatabase* database, const TwDsId& dsid,
                                                                  bool* failed) {
    int status = 0;
    std::unique_ptr<TwRecord> record = getRecordFromDb(database, dsid, &status);
    if (failed)
        *failed = !record && status != 1;
    if (!record)
        return std::make_shared<const TwMembershipList>();
    return membershipListOf(*record);
}

TwMembershipListPtr TwBucketMembershipCache::membershipListOf(const TwRecord& record) {
    TwDatastoreObject::Memberships map;
    TwDatastoreObject::membershipsOf(record, map);
    auto list = std::make_shared<TwMembershipList>();
    list->reserve(map.size());
    for (const auto& entry : map)
        list->push_back(entry.second);
    return list;
}

bool TwBucketMembershipCache::isCollection(const TwRecord& record) {
    return record.getObjectType().isA(u"TwCollection");
}
