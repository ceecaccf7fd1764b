#pragma once
// What the local volume's searches learn, between searches, of the owners above their hits:
// which owners lead to an include criterion and which to an exclude one, so that later searches
// with the same criteria end their walks up the ref vectors early.
//
// Split by target bucket; within a bucket one entry per (searching user, include specs,
// exclude specs). A search works on its own copy through a TwSearchMembershipFilterHandle and
// merges what it learns into the shared entry: at every commit, and what its own copy answered
// for further paths when it is released (unless the bucket changed meanwhile), so that the next
// search with the same criteria ends each of those walks at its first owner. Entries in use are
// never evicted; idle ones go least recently acquired first while their estimated memory
// (432 bytes an entry, 92 a dsid) exceeds the budget. Saving or removing a collection in a
// bucket invalidates the bucket's entries: idle ones go, those in use are emptied when they are
// next idle. Clean-up and invalidation run as tasks on the process-wide default task manager.
//
// Locks: the cache lock around every change of the bucket map or of an entry's presence; under
// it a bucket lock, then the recency list's lock (eviction: the list's, then bucket locks);
// entry locks innermost.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "TwDsId.h"
#include "TwMembershipSpec.h"
#include "TwTask.h"

class TwRecord;
class TwSearchMembershipFilterCache;
class TwTaskGroup;

struct TwSearchMembershipFilterKey {
    uint32_t userId = 0;
    std::vector<TwMembershipSpec> include;
    std::vector<TwMembershipSpec> exclude;
    // By user id, then the include list, then the exclude list; lists by length, then element
    // by element ("vec_id", "vec_name", "recursive", "include_removed").
    bool operator<(const TwSearchMembershipFilterKey& other) const;
};

struct TwSearchMembershipFilterNode;

struct TwSearchMembershipFilterEntry {
    using Owners = std::set<TwString>;
    Owners included;
    Owners excluded;
    bool hasNode = false;
    std::list<TwSearchMembershipFilterNode>::iterator node;
    int32_t inUse = 0;
    bool stale = false;
    std::mutex lock;

    size_t size() const { return included.size() + excluded.size(); }
};

using TwSearchMembershipFilterEntries =
    std::map<TwSearchMembershipFilterKey, std::unique_ptr<TwSearchMembershipFilterEntry>>;

struct TwSearchMembershipFilterNode {
    int32_t bucket;
    TwSearchMembershipFilterEntries::iterator entry;
};

struct TwSearchMembershipFilterBucket {
    TwSearchMembershipFilterEntries entries;
    int32_t idleCount = 0;
    int64_t idleSize = 0;
    bool invalidated = false;
    std::mutex lock;
};

class TwSearchMembershipFilterHandle {
public:
    enum Answer { UNDECIDED = 0, INCLUDE = 1, EXCLUDE = 2 };

    // Released into the cache.
    ~TwSearchMembershipFilterHandle();
    TwSearchMembershipFilterHandle(const TwSearchMembershipFilterHandle&) = delete;
    TwSearchMembershipFilterHandle& operator=(const TwSearchMembershipFilterHandle&) = delete;

    // Pushes the owner onto the path; what the handle knows of it. A known owner marks the
    // whole path (of two or more owners) like itself, in the handle's copy; the release hands
    // what was new to the shared entry.
    Answer check(const TwDsId& owner);
    // The path (two or more owners) leads to an include (exclude) match; merged both ways with
    // the shared entry.
    void commitIncluded();
    void commitExcluded();
    // Drops the deepest owner of the path.
    void pop();

    const TwSearchMembershipFilterEntry::Owners& getIncluded() const { return m_included; }
    const TwSearchMembershipFilterEntry::Owners& getExcluded() const { return m_excluded; }
    TwSearchMembershipFilterEntry* getEntry() const { return m_origin; }

private:
    friend class TwSearchMembershipFilterCache;
    TwSearchMembershipFilterHandle(TwSearchMembershipFilterCache& cache, int32_t bucket,
                                   TwSearchMembershipFilterEntries::iterator entry);
    void addPath(TwSearchMembershipFilterEntry::Owners& owners);
    void merge();
    // Under the entry's lock: what the handle learnt since its last merge joins the entry.
    void mergeLearnt();

    TwSearchMembershipFilterCache& m_cache;
    int32_t m_bucket;
    TwSearchMembershipFilterEntries::iterator m_entry;
    TwSearchMembershipFilterEntry* m_origin;
    TwSearchMembershipFilterEntry::Owners m_included;
    TwSearchMembershipFilterEntry::Owners m_excluded;
    std::vector<TwString> m_path;
    // Owners the copies hold that the entry may lack (learnt since the last merge).
    bool m_learnt = false;
};

class TwSearchMembershipFilterCache {
public:
    enum : uint64_t { DEFAULT_BUDGET = 104857600, ENTRY_BYTES = 432, DSID_BYTES = 92 };

    TwSearchMembershipFilterCache();
    // Stops its tasks first (waiting for a running one); no handle may be left.
    ~TwSearchMembershipFilterCache();
    TwSearchMembershipFilterCache(const TwSearchMembershipFilterCache&) = delete;
    TwSearchMembershipFilterCache& operator=(const TwSearchMembershipFilterCache&) = delete;

    std::unique_ptr<TwSearchMembershipFilterHandle> acquire(uint32_t userId, int32_t bucket,
                                                            const std::vector<TwMembershipSpec>& include,
                                                            const std::vector<TwMembershipSpec>& exclude);
    // True (and the record's bucket invalidated) when the record is a collection.
    bool invalidateIfCollection(const TwRecord& record);
    // The budget in kilobytes.
    void setBudget(uint64_t kilobytes);
    uint64_t getBudget();

    // The idle figures and the estimated size of the idle entries.
    int32_t getIdleEntries();
    int32_t getIdleDsIds();
    uint64_t getEstimatedSize();
    // Entries of the bucket (0 when it has none), and whether there is such a bucket.
    size_t getEntryCount(int32_t bucket);
    bool hasBucket(int32_t bucket);
    // Waits until the clean-up and invalidation tasks scheduled so far have run.
    void waitForTasks();

    // The tasks' work.
    void invalidateBucket(int32_t bucket);
    void cleanUp();

private:
    friend class TwSearchMembershipFilterHandle;
    void release(TwSearchMembershipFilterHandle& handle);
    // Under the cache lock and the bucket's lock: the entry leaves the bucket, its node the list.
    void removeEntry(TwSearchMembershipFilterBucket& bucket, TwSearchMembershipFilterEntries::iterator entry);
    void addIdle(TwSearchMembershipFilterBucket& bucket, int64_t size, int32_t count);
    void scheduleTask(TwTask* task);

    std::map<int32_t, std::unique_ptr<TwSearchMembershipFilterBucket>> m_buckets;
    uint64_t m_budget = DEFAULT_BUDGET;
    std::mutex m_statsLock;
    int32_t m_idleEntries = 0;
    int32_t m_idleDsIds = 0;
    std::list<TwSearchMembershipFilterNode> m_recency;
    std::mutex m_recencyLock;
    std::mutex m_cacheLock;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
};
