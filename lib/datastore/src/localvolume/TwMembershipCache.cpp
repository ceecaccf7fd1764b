#include "TwMembershipCache.h"

#include <limits>
#include <utility>

#include "TwCacheMetricProvider.h"
#include "TwDatastoreObject.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwString.h"

TW_LOG_CATEGORY(s_log, "datastore.membership_cache");
TW_LOG_CATEGORY(s_lookupLog, "datastore.membership_lookup");

// ---------------------------------------------------------------------------------------------

TwLRUCacheInfo::~TwLRUCacheInfo() = default;

int32_t TwLRUCacheInfo::getLRUBucket() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_buckets.empty() ? -1 : m_buckets.front();
}

void TwLRUCacheInfo::touch(int32_t bucket) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_index.find(bucket);
    if (it == m_index.end()) {
        m_index[bucket] = m_buckets.insert(m_buckets.end(), bucket);
    } else if (std::next(it->second) != m_buckets.end()) {
        m_buckets.splice(m_buckets.end(), m_buckets, it->second);
    }
}

// ---------------------------------------------------------------------------------------------

TwCacheEvictionTask::TwCacheEvictionTask(TwMembershipCache& cache, TwTaskManager* pool, uint64_t sizeToEvict)
    : TwTask(0, pool), m_cache(cache), m_sizeToEvict(sizeToEvict) {}

TwCacheEvictionTask::~TwCacheEvictionTask() = default;

void TwCacheEvictionTask::execute() { m_cache.evictCache(m_sizeToEvict); }

// ---------------------------------------------------------------------------------------------

TwMembershipLookup::TwMembershipLookup(TwMembershipCache& cache, TwDatabase* database, bool temporary)
    : m_cache(cache), m_pDatabase(database), m_bTemporary(temporary) {}

TwMembershipLookup::~TwMembershipLookup() = default;

TwMembershipListPtr TwMembershipLookup::getMemberships(const TwDsId& dsid) {
    if (dsid.getBucketId() == -1) {
        TW_LOG_ERROR(s_lookupLog, "getMemberships: undefined bucket. dsId = " << dsid);
        return std::make_shared<const TwMembershipList>();
    }
    auto it = m_memberships.find(dsid.getText());
    if (it != m_memberships.end())
        return it->second;
    bool failed = false;
    TwMembershipListPtr list = m_bTemporary ? TwBucketMembershipCache::getMembershipsFromDb(m_pDatabase, dsid, &failed)
                                            : m_cache.getMemberships(dsid, &failed);
    if (!failed)
        m_memberships.emplace(dsid.getText(), list);
    return list;
}

// ---------------------------------------------------------------------------------------------

TwMembershipCache::TwMembershipCache()
    : m_evictionPool(u"TwCacheEvictionTask"),
      m_evictionGroup(true, false, &m_evictionPool),
      m_lastEvictionTime(TwTimeValue::now()) {}

TwMembershipCache::~TwMembershipCache() {
    m_evictionPool.stop();
    {
        std::lock_guard<std::mutex> g(m_mapLock);
        m_buckets.clear();
    }
    Metrics metrics;
    {
        std::lock_guard<std::mutex> g(m_sizeLock);
        std::swap(m_metrics, metrics);
    }
    dropMetrics(metrics);
}

void TwMembershipCache::dropMetrics(Metrics& metrics) {
    TwMetric* all[] = {metrics.size.get(), metrics.sizeKB.get(), metrics.numEvictions.get(), metrics.evictedSize.get(),
                       metrics.avgEvictionInterval.get()};
    for (TwMetric* metric : all)
        if (metric)
            TwCacheMetricProvider::instance().removeMetric(metric);
    metrics = Metrics();
}

void TwMembershipCache::open(uint32_t volumeId, TwDatabase& database, uint32_t cacheSizeKB,
                             uint32_t membershipsThreshold) {
    std::lock_guard<std::mutex> g(m_mapLock);
    m_pDatabase = &database;
    for (auto& bucket : m_buckets)
        bucket.second->setDatabase(&database);
    m_maxCacheSize = static_cast<uint64_t>(cacheSizeKB) * 10;
    m_bTempCache = cacheSizeKB == 0;
    TwBucketMembershipCache::setMembershipsThreshold(membershipsThreshold);

    if (!m_bPoolStarted) {
        m_evictionPool.setNumThreads(1);
        m_evictionPool.start();
        m_bPoolStarted = true;
    }
    m_evictionGroup.start();

    const TwString prefix = u"/volume/" + fromUtf8(std::to_string(volumeId)) + u"/cache/";
    Metrics metrics;
    metrics.size = std::make_unique<TwGaugeMetric>(prefix + u"size");
    metrics.sizeKB = std::make_unique<TwGaugeMetric>(prefix + u"size_kb");
    metrics.numEvictions = std::make_unique<TwCounterMetric>(prefix + u"num_evictions");
    metrics.evictedSize = std::make_unique<TwCounterMetric>(prefix + u"evicted_size");
    metrics.avgEvictionInterval = std::make_unique<TwGaugeMetric>(prefix + u"avg_eviction_time_minutes");
    {
        std::lock_guard<std::mutex> s(m_sizeLock);
        std::swap(m_metrics, metrics);
        TwMetric* all[] = {m_metrics.size.get(), m_metrics.sizeKB.get(), m_metrics.numEvictions.get(),
                           m_metrics.evictedSize.get(), m_metrics.avgEvictionInterval.get()};
        for (TwMetric* metric : all)
            TwCacheMetricProvider::instance().addMetric(metric);
    }
    // The metrics of an earlier open, no longer reachable through the cache.
    dropMetrics(metrics);

    TW_LOG_INFO(s_log, "cacheSizeInKB: " << cacheSizeKB << " KB"
                                         << ", m_maxCacheSize: " << m_maxCacheSize.load()
                                         << ", m_membershipsThreshold: " << membershipsThreshold
                                         << ", m_bTempCache: " << (m_bTempCache ? 1 : 0));
    m_bOpened = true;
}

void TwMembershipCache::close() {
    std::lock_guard<std::mutex> g(m_mapLock);
    m_pDatabase = nullptr;
    // A bucket cache gives up the database once a load reading it has finished.
    for (auto& bucket : m_buckets)
        bucket.second->setDatabase(nullptr);
    m_bOpened = false;
}

bool TwMembershipCache::isOpened() {
    std::lock_guard<std::mutex> g(m_mapLock);
    return m_bOpened;
}

TwDatabase* TwMembershipCache::getDatabase() {
    std::lock_guard<std::mutex> g(m_mapLock);
    return m_pDatabase;
}

uint64_t TwMembershipCache::getCacheSize() {
    std::lock_guard<std::mutex> g(m_sizeLock);
    return m_cacheSize;
}

uint64_t TwMembershipCache::getNumEvictions() { return m_numEvictions.load(); }

void TwMembershipCache::waitForEvictions() { m_evictionGroup.waitForAllTasks(); }

std::unique_ptr<TwMembershipLookup> TwMembershipCache::createLookup() {
    std::lock_guard<std::mutex> g(m_mapLock);
    return std::make_unique<TwMembershipLookup>(*this, m_pDatabase, m_bTempCache.load());
}

TwBucketMembershipCache* TwMembershipCache::getBucketMembershipCache(int32_t bucket) {
    if (bucket == -1) {
        TW_LOG_ERROR(s_log, "getBucketMembershipCache: undefined dsid");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(m_mapLock);
    if (!m_bOpened) {
        TW_LOG_ERROR(s_log, "getBucketMembershipCache: cache not yet opened");
        return nullptr;
    }
    std::unique_ptr<TwBucketMembershipCache>& entry = m_buckets[bucket];
    if (!entry)
        entry = std::make_unique<TwBucketMembershipCache>(m_pDatabase, this);
    return entry.get();
}

TwMembershipListPtr TwMembershipCache::getMemberships(const TwDsId& dsid, bool* failed) {
    if (failed)
        *failed = false;
    const int32_t bucket = dsid.getBucketId();
    TwBucketMembershipCache* cache = getBucketMembershipCache(bucket);
    if (!cache)
        return std::make_shared<const TwMembershipList>();
    m_lru.touch(bucket);
    return cache->getMemberships(dsid, failed);
}

void TwMembershipCache::recordSaved(const TwRecord& record) {
    if (m_bTempCache || !TwBucketMembershipCache::isCollection(record))
        return;
    bool found = false;
    const TwDsId dsid = TwDatastoreObject::pathOf(record, &found);
    if (!found)
        return;
    const int32_t bucket = dsid.getBucketId();
    if (TwBucketMembershipCache* cache = getBucketMembershipCache(bucket)) {
        m_lru.touch(bucket);
        cache->update(record);
    }
}

void TwMembershipCache::recordRemoved(const TwRecord& record) {
    if (m_bTempCache || !TwBucketMembershipCache::isCollection(record))
        return;
    bool found = false;
    const TwDsId dsid = TwDatastoreObject::pathOf(record, &found);
    if (!found)
        return;
    const int32_t bucket = dsid.getBucketId();
    if (TwBucketMembershipCache* cache = getBucketMembershipCache(bucket)) {
        m_lru.touch(bucket);
        cache->remove(dsid);
    }
}

void TwMembershipCache::sizeChanged(int32_t delta) {
    std::lock_guard<std::mutex> g(m_sizeLock);
    int64_t newSize = static_cast<int64_t>(m_cacheSize) + delta;
    if (newSize < 0) {
        TW_LOG_ERROR(s_log, "new cache size is negative. m_cacheSize = " << m_cacheSize << ", sizeChanged = " << delta);
        newSize = 0;
    }
    m_cacheSize = static_cast<uint64_t>(newSize);
    if (m_metrics.size) {
        m_metrics.size->set(m_cacheSize);
        m_metrics.sizeKB->set(static_cast<uint64_t>(static_cast<double>(m_cacheSize) * 0.1));
    }
    if (m_cacheSize > m_maxCacheSize.load() && m_evictionGroup.getPendingCount() == 0)
        m_evictionGroup.schedule(new TwCacheEvictionTask(*this, &m_evictionPool, m_cacheSize / 5));
}

void TwMembershipCache::updateEvictionStatistics() {
    const TwTimeValue now = TwTimeValue::now();
    const int64_t elapsed = (now - m_lastEvictionTime).toMillis();
    const uint32_t interval = elapsed < 0 ? 0
                              : elapsed > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())
                                  ? std::numeric_limits<uint32_t>::max()
                                  : static_cast<uint32_t>(elapsed);
    const double count = static_cast<double>(m_numEvictions.load());
    m_averageEvictionInterval = (count * m_averageEvictionInterval + interval / 60000.0) / (count + 1);
    m_lastEvictionTime = now;
    ++m_numEvictions;
    std::lock_guard<std::mutex> g(m_sizeLock);
    if (m_metrics.numEvictions) {
        m_metrics.numEvictions->add(1);
        m_metrics.avgEvictionInterval->set(static_cast<uint64_t>(m_averageEvictionInterval));
    }
}

void TwMembershipCache::evictCache(uint64_t sizeToEvict) {
    TW_LOG_INFO(s_log, "start cache eviction. sizeToEvict = " << sizeToEvict);
    updateEvictionStatistics();
    int32_t firstBucket = -1;
    uint64_t evicted = 0;
    while (evicted < sizeToEvict) {
        const int32_t bucket = m_lru.getLRUBucket();
        if (bucket == -1) {
            TW_LOG_ERROR(s_log, "evictCache: cannot find LRU bucket");
            return;
        }
        if (firstBucket == -1) {
            firstBucket = bucket;
        } else if (bucket == firstBucket) {
            TW_LOG_ERROR(s_log, "evictCache: unable to evict enough cache within one round.");
            return;
        }
        if (TwBucketMembershipCache* cache = getBucketMembershipCache(bucket)) {
            const uint64_t n = cache->evictAll();
            TW_LOG_DEBUG2(s_log, "evictCache: bucket = " << bucket << ", evicted = " << n);
            evicted += n;
        }
        m_lru.touch(bucket);
    }
    {
        std::lock_guard<std::mutex> g(m_sizeLock);
        if (m_metrics.evictedSize)
            m_metrics.evictedSize->add(evicted);
    }
    TW_LOG_INFO(s_log, "end cache eviction. sizeEvicted = " << evicted);
}
