#pragma once
// The membership lists of a local volume's collection records, kept in memory for its access
// checks, which walk up from an object through the collections that hold it.
//
// The lists are split by bucket (the bucket number of the record's dsid) into one
// TwBucketMembershipCache per bucket, made on the bucket's first use and kept until the cache is
// destroyed. The cache keeps a budget counted in memberships (cache size in KB x 10: one
// membership counts as a tenth of a kilobyte). When a change takes the held size over the
// budget, a task on the cache's own one-thread pool "TwCacheEvictionTask" empties whole buckets,
// least recently used first, until a fifth of the held memberships are gone; a bucket busy at
// that moment is skipped, never waited for. One eviction is queued or running at a time.
//
// Two modes, fixed at open: permanent (cache size above 0) keeps the lists across operations;
// temporary (cache size 0, and a cache never opened) keeps nothing beyond one lookup.
//
// Each operation that checks access makes a TwMembershipLookup (createLookup): a short-lived,
// single-threaded view that remembers what it looked up during the operation.
//
// The volume reports every save of a record it stores (recordSaved: updates and first saves
// alike, so that an entry made while the record was missing follows it) and every removal
// (recordRemoved); only collection records matter.
//
// Metrics per volume id N (through TwCacheMetricProvider): "/volume/N/cache/size" (gauge, held
// memberships), ".../cache/size_kb" (gauge, a tenth of it), ".../cache/num_evictions" (counter,
// eviction runs), ".../cache/evicted_size" (counter, memberships evicted by runs that reach
// their end), ".../cache/avg_eviction_time_minutes" (gauge, mean minutes between runs).
//
// Log categories "datastore.membership_cache" and "datastore.membership_lookup".
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "TwBucketMembershipCache.h"
#include "TwDsId.h"
#include "TwMetric.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

class TwDatabase;
class TwMembershipCache;
class TwRecord;

// The buckets in least-recently-used order; an id is listed once and never removed.
class TwLRUCacheInfo {
public:
    TwLRUCacheInfo() = default;
    virtual ~TwLRUCacheInfo();
    TwLRUCacheInfo(const TwLRUCacheInfo&) = delete;
    TwLRUCacheInfo& operator=(const TwLRUCacheInfo&) = delete;

    // The least recently used bucket, -1 when none is listed.
    int32_t getLRUBucket();
    // Appends a new bucket, moves a listed one to the most recently used end.
    void touch(int32_t bucket);

private:
    std::list<int32_t> m_buckets;
    std::unordered_map<int32_t, std::list<int32_t>::iterator> m_index;
    std::mutex m_lock;
};

// One eviction run on the cache's eviction pool.
class TwCacheEvictionTask : public TwTask {
public:
    TwCacheEvictionTask(TwMembershipCache& cache, TwTaskManager* pool, uint64_t sizeToEvict);
    ~TwCacheEvictionTask() override;
    void execute() override;
    uint64_t getSizeToEvict() const { return m_sizeToEvict; }

private:
    TwMembershipCache& m_cache;
    uint64_t m_sizeToEvict;
};

// What one operation has looked up; owned by the operation, used on one thread, no lock.
class TwMembershipLookup {
public:
    TwMembershipLookup(TwMembershipCache& cache, TwDatabase* database, bool temporary);
    virtual ~TwMembershipLookup();
    TwMembershipLookup(const TwMembershipLookup&) = delete;
    TwMembershipLookup& operator=(const TwMembershipLookup&) = delete;

    // The dsid's memberships (never null): remembered from this lookup's first read of it, else
    // read from the database (temporary) or through the cache (permanent). An unparsable dsid
    // and a failed read give an empty list that is not remembered.
    TwMembershipListPtr getMemberships(const TwDsId& dsid);

    // The memo tables the local volume reads and fills during its access checks, keyed by text:
    // ACL check results by a key of the volume's making, query-access and revocation change ids
    // by path.
    std::unordered_map<TwString, bool>& getAclResults() { return m_aclResults; }
    std::unordered_map<TwString, int64_t>& getQueryAccessChids() { return m_queryAccessChids; }
    std::unordered_map<TwString, int64_t>& getRevokedChids() { return m_revokedChids; }

    bool isTemporary() const { return m_bTemporary; }
    TwDatabase* getDatabase() const { return m_pDatabase; }

private:
    TwMembershipCache& m_cache;
    TwDatabase* m_pDatabase;
    bool m_bTemporary;
    std::unordered_map<TwString, TwMembershipListPtr> m_memberships;
    std::unordered_map<TwString, bool> m_aclResults;
    std::unordered_map<TwString, int64_t> m_queryAccessChids;
    std::unordered_map<TwString, int64_t> m_revokedChids;
};

class TwMembershipCache : public TwCacheSizeListener {
public:
    // Closed, temporary, budget 100000; the eviction pool exists but is not started; no metrics.
    TwMembershipCache();
    // Stops the eviction pool, then deletes the bucket caches and the metrics (taken out of the
    // provider first).
    ~TwMembershipCache() override;
    TwMembershipCache(const TwMembershipCache&) = delete;
    TwMembershipCache& operator=(const TwMembershipCache&) = delete;

    // Right after the volume's database has opened; the database is borrowed until close. Sets
    // the budget (cache size x 10), the mode (temporary for size 0) and the process-wide
    // memberships threshold, starts the eviction pool, makes the metrics anew and logs the
    // settings. Bucket caches kept from before a close read the new database from now on.
    void open(uint32_t volumeId, TwDatabase& database, uint32_t cacheSizeKB, uint32_t membershipsThreshold);
    // Forgets the database (waiting for any bucket load that reads it); entries, the size and
    // the metrics stay.
    void close();

    // A lookup on this cache, its current database and mode, owned by the caller.
    std::unique_ptr<TwMembershipLookup> createLookup();
    // The bucket's cache, made on first use; null (logged) for bucket -1 or while not opened.
    // Valid until the cache is destroyed.
    TwBucketMembershipCache* getBucketMembershipCache(int32_t bucket);
    // The permanent-mode path of a lookup; an empty list when there is no bucket cache.
    TwMembershipListPtr getMemberships(const TwDsId& dsid, bool* failed = nullptr);

    // After the volume stored or removed a record; nothing in temporary mode or for records
    // that are no collections.
    void recordSaved(const TwRecord& record);
    void recordRemoved(const TwRecord& record);

    void sizeChanged(int32_t delta) override;
    // One eviction run (TwCacheEvictionTask, on the eviction pool).
    void evictCache(uint64_t sizeToEvict);

    bool isOpened();
    bool isTempCache() const { return m_bTempCache.load(); }
    TwDatabase* getDatabase();
    uint64_t getCacheSize();
    uint64_t getMaxCacheSize() const { return m_maxCacheSize.load(); }
    uint64_t getNumEvictions();
    // Blocks until no eviction is queued or running.
    void waitForEvictions();

private:
    struct Metrics {
        std::unique_ptr<TwGaugeMetric> size;
        std::unique_ptr<TwGaugeMetric> sizeKB;
        std::unique_ptr<TwCounterMetric> numEvictions;
        std::unique_ptr<TwCounterMetric> evictedSize;
        std::unique_ptr<TwGaugeMetric> avgEvictionInterval;
    };
    // Takes the metrics out of the provider and deletes them.
    static void dropMetrics(Metrics& metrics);
    void updateEvictionStatistics();

    bool m_bOpened = false;
    TwDatabase* m_pDatabase = nullptr;
    std::atomic<bool> m_bTempCache{true};
    std::mutex m_mapLock;
    std::unordered_map<int32_t, std::unique_ptr<TwBucketMembershipCache>> m_buckets;

    // Guards the size, the scheduling of evictions and the metric pointers.
    std::mutex m_sizeLock;
    uint64_t m_cacheSize = 0;
    std::atomic<uint64_t> m_maxCacheSize{100000};

    TwThreadTaskManager m_evictionPool;
    bool m_bPoolStarted = false;
    TwTaskGroup m_evictionGroup;

    // Touched by the eviction thread only.
    TwTimeValue m_lastEvictionTime;
    double m_averageEvictionInterval = 0;
    std::atomic<uint64_t> m_numEvictions{0};

    TwLRUCacheInfo m_lru;
    Metrics m_metrics;
};
