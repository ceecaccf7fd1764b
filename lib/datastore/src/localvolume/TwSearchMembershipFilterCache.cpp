#include "TwSearchMembershipFilterCache.h"

#include "TwBucketMembershipCache.h"
#include "TwDatastoreObject.h"
#include "TwLog.h"
#include "TwTaskGroup.h"

// Registered for the cache; it writes no lines.
TW_LOG_CATEGORY(s_log, "datastore.search.memb_filter");

namespace {
int compareText(const TwString& a, const TwString& b) { return a.compare(b); }

int compareSpec(const TwMembershipSpec& a, const TwMembershipSpec& b) {
    if (int c = compareText(a.getVectorId().getText(), b.getVectorId().getText()))
        return c;
    if (int c = compareText(a.getVectorName(), b.getVectorName()))
        return c;
    if (a.isRecursive() != b.isRecursive())
        return a.isRecursive() ? 1 : -1;
    if (a.includesRemoved() != b.includesRemoved())
        return a.includesRemoved() ? 1 : -1;
    return 0;
}

int compareSpecs(const std::vector<TwMembershipSpec>& a, const std::vector<TwMembershipSpec>& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        if (int c = compareSpec(a[i], b[i]))
            return c;
    return 0;
}

class CleanUpTask : public TwTask {
public:
    explicit CleanUpTask(TwSearchMembershipFilterCache& cache) : TwTask(0, nullptr), m_cache(cache) {}
    void execute() override { m_cache.cleanUp(); }

private:
    TwSearchMembershipFilterCache& m_cache;
};

class InvalidationTask : public TwTask {
public:
    InvalidationTask(TwSearchMembershipFilterCache& cache, int32_t bucket)
        : TwTask(0, nullptr), m_cache(cache), m_bucket(bucket) {}
    void execute() override {
        m_cache.invalidateBucket(m_bucket);
        m_cache.cleanUp();
    }

private:
    TwSearchMembershipFilterCache& m_cache;
    int32_t m_bucket;
};
}  // namespace

bool TwSearchMembershipFilterKey::operator<(const TwSearchMembershipFilterKey& other) const {
    if (userId != other.userId)
        return userId < other.userId;
    if (int c = compareSpecs(include, other.include))
        return c < 0;
    return compareSpecs(exclude, other.exclude) < 0;
}

// ----- handle

TwSearchMembershipFilterHandle::TwSearchMembershipFilterHandle(TwSearchMembershipFilterCache& cache, int32_t bucket,
                                                               TwSearchMembershipFilterEntries::iterator entry)
    : m_cache(cache), m_bucket(bucket), m_entry(entry), m_origin(entry->second.get()) {
    std::lock_guard<std::mutex> g(m_origin->lock);
    m_included = m_origin->included;
    m_excluded = m_origin->excluded;
}

TwSearchMembershipFilterHandle::~TwSearchMembershipFilterHandle() { m_cache.release(*this); }

void TwSearchMembershipFilterHandle::addPath(TwSearchMembershipFilterEntry::Owners& owners) {
    if (m_path.size() < 2)
        return;
    for (const TwString& owner : m_path)
        m_learnt = owners.insert(owner).second || m_learnt;
}

TwSearchMembershipFilterHandle::Answer TwSearchMembershipFilterHandle::check(const TwDsId& owner) {
    m_path.push_back(owner.getText());
    if (m_excluded.count(owner.getText())) {
        addPath(m_excluded);
        return EXCLUDE;
    }
    if (m_included.count(owner.getText())) {
        addPath(m_included);
        return INCLUDE;
    }
    return UNDECIDED;
}

void TwSearchMembershipFilterHandle::merge() {
    std::lock_guard<std::mutex> g(m_origin->lock);
    m_origin->included.insert(m_included.begin(), m_included.end());
    m_included = m_origin->included;
    m_origin->excluded.insert(m_excluded.begin(), m_excluded.end());
    m_excluded = m_origin->excluded;
    m_learnt = false;
}

void TwSearchMembershipFilterHandle::mergeLearnt() {
    if (!m_learnt)
        return;
    m_origin->included.insert(m_included.begin(), m_included.end());
    m_origin->excluded.insert(m_excluded.begin(), m_excluded.end());
    m_learnt = false;
}

void TwSearchMembershipFilterHandle::commitIncluded() {
    addPath(m_included);
    merge();
}

void TwSearchMembershipFilterHandle::commitExcluded() {
    addPath(m_excluded);
    merge();
}

void TwSearchMembershipFilterHandle::pop() {
    if (!m_path.empty())
        m_path.pop_back();
}

// ----- cache

TwSearchMembershipFilterCache::TwSearchMembershipFilterCache()
    : m_taskGroup(std::make_unique<TwTaskGroup>(true, false, nullptr)) {
    (void)s_log;
    m_taskGroup->start();
}

TwSearchMembershipFilterCache::~TwSearchMembershipFilterCache() { m_taskGroup.reset(); }

void TwSearchMembershipFilterCache::setBudget(uint64_t kilobytes) {
    std::lock_guard<std::mutex> g(m_cacheLock);
    m_budget = kilobytes * 1024;
}

uint64_t TwSearchMembershipFilterCache::getBudget() {
    std::lock_guard<std::mutex> g(m_cacheLock);
    return m_budget;
}

void TwSearchMembershipFilterCache::addIdle(TwSearchMembershipFilterBucket& bucket, int64_t size, int32_t count) {
    bucket.idleCount += count;
    bucket.idleSize += size;
    std::lock_guard<std::mutex> g(m_statsLock);
    m_idleEntries += count;
    m_idleDsIds += static_cast<int32_t>(size);
}

std::unique_ptr<TwSearchMembershipFilterHandle> TwSearchMembershipFilterCache::acquire(
    uint32_t userId, int32_t bucketId, const std::vector<TwMembershipSpec>& include,
    const std::vector<TwMembershipSpec>& exclude) {
    std::lock_guard<std::mutex> cacheLock(m_cacheLock);
    std::unique_ptr<TwSearchMembershipFilterBucket>& slot = m_buckets[bucketId];
    if (!slot)
        slot = std::make_unique<TwSearchMembershipFilterBucket>();
    TwSearchMembershipFilterBucket& bucket = *slot;
    std::lock_guard<std::mutex> bucketLock(bucket.lock);
    TwSearchMembershipFilterKey key;
    key.userId = userId;
    key.include = include;
    key.exclude = exclude;
    auto it = bucket.entries.find(key);
    if (it == bucket.entries.end()) {
        it = bucket.entries.emplace(std::move(key), std::make_unique<TwSearchMembershipFilterEntry>()).first;
    } else if (it->second->inUse == 0) {
        addIdle(bucket, -static_cast<int64_t>(it->second->size()), -1);
    }
    TwSearchMembershipFilterEntry& entry = *it->second;
    {
        std::lock_guard<std::mutex> g(entry.lock);
        if (entry.stale && entry.inUse == 0) {
            entry.included.clear();
            entry.excluded.clear();
            entry.stale = false;
        }
        ++entry.inUse;
    }
    {
        std::lock_guard<std::mutex> g(m_recencyLock);
        if (entry.hasNode)
            m_recency.erase(entry.node);
        auto node = m_recency.insert(m_recency.end(), TwSearchMembershipFilterNode{bucketId, it});
        std::lock_guard<std::mutex> e(entry.lock);
        entry.node = node;
        entry.hasNode = true;
    }
    return std::unique_ptr<TwSearchMembershipFilterHandle>(new TwSearchMembershipFilterHandle(*this, bucketId, it));
}

void TwSearchMembershipFilterCache::removeEntry(TwSearchMembershipFilterBucket& bucket,
                                                TwSearchMembershipFilterEntries::iterator entry) {
    {
        std::lock_guard<std::mutex> g(m_recencyLock);
        if (entry->second->hasNode)
            m_recency.erase(entry->second->node);
    }
    bucket.entries.erase(entry);
}

void TwSearchMembershipFilterCache::release(TwSearchMembershipFilterHandle& handle) {
    bool scheduleCleanUp = false;
    {
        std::lock_guard<std::mutex> cacheLock(m_cacheLock);
        TwSearchMembershipFilterBucket& bucket = *m_buckets.at(handle.m_bucket);
        std::lock_guard<std::mutex> bucketLock(bucket.lock);
        TwSearchMembershipFilterEntry& entry = *handle.m_origin;
        int32_t inUse = 0;
        size_t size = 0;
        {
            std::lock_guard<std::mutex> g(entry.lock);
            if (bucket.invalidated)
                entry.stale = true;
            // What the search learnt after its last commit stays for the next one, unless a
            // change in the bucket may have made it wrong.
            if (!entry.stale)
                handle.mergeLearnt();
            --entry.inUse;
            if (entry.stale && entry.inUse == 0) {
                entry.included.clear();
                entry.excluded.clear();
                entry.stale = false;
            }
            inUse = entry.inUse;
            size = entry.size();
        }
        if (inUse == 0) {
            if (size == 0)
                removeEntry(bucket, handle.m_entry);
            else
                addIdle(bucket, static_cast<int64_t>(size), 1);
            scheduleCleanUp = m_taskGroup->getPendingCount() == 0;
        }
    }
    if (scheduleCleanUp)
        scheduleTask(new CleanUpTask(*this));
}

bool TwSearchMembershipFilterCache::invalidateIfCollection(const TwRecord& record) {
    if (!TwBucketMembershipCache::isCollection(record))
        return false;
    const int32_t bucketId = TwDatastoreObject::pathOf(record).getBucketId();
    bool schedule = false;
    {
        std::lock_guard<std::mutex> cacheLock(m_cacheLock);
        auto it = m_buckets.find(bucketId);
        if (it != m_buckets.end()) {
            std::lock_guard<std::mutex> bucketLock(it->second->lock);
            it->second->invalidated = true;
            schedule = true;
        }
    }
    if (schedule)
        scheduleTask(new InvalidationTask(*this, bucketId));
    return true;
}

void TwSearchMembershipFilterCache::invalidateBucket(int32_t bucketId) {
    std::lock_guard<std::mutex> cacheLock(m_cacheLock);
    auto it = m_buckets.find(bucketId);
    if (it == m_buckets.end())
        return;
    TwSearchMembershipFilterBucket& bucket = *it->second;
    {
        std::lock_guard<std::mutex> bucketLock(bucket.lock);
        if (!bucket.invalidated)
            return;
        for (auto entry = bucket.entries.begin(); entry != bucket.entries.end();) {
            auto next = std::next(entry);
            bool idle = false;
            size_t size = 0;
            {
                std::lock_guard<std::mutex> g(entry->second->lock);
                idle = entry->second->inUse == 0;
                if (!idle)
                    entry->second->stale = true;
                size = entry->second->size();
            }
            if (idle) {
                addIdle(bucket, -static_cast<int64_t>(size), -1);
                removeEntry(bucket, entry);
            }
            entry = next;
        }
        bucket.invalidated = false;
    }
    if (bucket.entries.empty())
        m_buckets.erase(it);
}

void TwSearchMembershipFilterCache::cleanUp() {
    std::lock_guard<std::mutex> cacheLock(m_cacheLock);
    for (auto it = m_buckets.begin(); it != m_buckets.end();) {
        TwSearchMembershipFilterBucket& bucket = *it->second;
        {
            std::lock_guard<std::mutex> bucketLock(bucket.lock);
            for (auto entry = bucket.entries.begin(); entry != bucket.entries.end();) {
                auto next = std::next(entry);
                std::unique_lock<std::mutex> g(entry->second->lock);
                const bool empty = entry->second->inUse == 0 && entry->second->size() == 0;
                g.unlock();
                if (empty) {
                    addIdle(bucket, 0, -1);
                    removeEntry(bucket, entry);
                }
                entry = next;
            }
        }
        it = bucket.entries.empty() ? m_buckets.erase(it) : std::next(it);
    }
    // Eviction, least recently acquired first, up to the first entry in use.
    while (m_budget < getEstimatedSize()) {
        TwSearchMembershipFilterNode node;
        {
            std::lock_guard<std::mutex> g(m_recencyLock);
            if (m_recency.empty())
                return;
            node = m_recency.front();
        }
        auto bucketIt = m_buckets.find(node.bucket);
        TwSearchMembershipFilterBucket& bucket = *bucketIt->second;
        {
            std::lock_guard<std::mutex> bucketLock(bucket.lock);
            size_t size = 0;
            {
                std::lock_guard<std::mutex> g(node.entry->second->lock);
                if (node.entry->second->inUse > 0)
                    return;
                size = node.entry->second->size();
            }
            addIdle(bucket, -static_cast<int64_t>(size), -1);
            removeEntry(bucket, node.entry);
        }
        if (bucket.entries.empty())
            m_buckets.erase(bucketIt);
    }
}

void TwSearchMembershipFilterCache::scheduleTask(TwTask* task) { m_taskGroup->schedule(task); }

void TwSearchMembershipFilterCache::waitForTasks() { m_taskGroup->waitForAllTasks(); }

int32_t TwSearchMembershipFilterCache::getIdleEntries() {
    std::lock_guard<std::mutex> g(m_statsLock);
    return m_idleEntries;
}

int32_t TwSearchMembershipFilterCache::getIdleDsIds() {
    std::lock_guard<std::mutex> g(m_statsLock);
    return m_idleDsIds;
}

uint64_t TwSearchMembershipFilterCache::getEstimatedSize() {
    std::lock_guard<std::mutex> g(m_statsLock);
    return uint64_t(m_idleEntries) * ENTRY_BYTES + uint64_t(m_idleDsIds) * DSID_BYTES;
}

size_t TwSearchMembershipFilterCache::getEntryCount(int32_t bucket) {
    std::lock_guard<std::mutex> cacheLock(m_cacheLock);
    auto it = m_buckets.find(bucket);
    if (it == m_buckets.end())
        return 0;
    std::lock_guard<std::mutex> g(it->second->lock);
    return it->second->entries.size();
}

bool TwSearchMembershipFilterCache::hasBucket(int32_t bucket) {
    std::lock_guard<std::mutex> cacheLock(m_cacheLock);
    return m_buckets.count(bucket) != 0;
}
