#pragma once
// The write flags of the buckets a server-mode local volume has seen: each bucket's flag is read
// once from its lock object (TwBucketAccess at the bucket's lock id) in the volume's record
// database and then kept; saving or removing a lock object through the volume sets it.
//
// A bucket without a lock object is writable. A lock object whose "we" cannot be read makes
// the bucket read-only until its flag is set again. A database failure while reading answers
// "not writable" for that call (the write fails with a temporary error and is retried) and
// caches nothing, so the next call reads again.
//
// Shared by every thread that writes through the volume: lookups hold the read lock; a miss
// takes the write lock, looks again and reads the database under it, so concurrent misses for
// one bucket read it once.
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

class TwDatabase;

class TwBucketAccessCache {
public:
    enum : uint32_t { DS_UID_UNDEFINED = 0xFFFFFFFFu };

    // The volume's database, borrowed; it outlives the cache.
    explicit TwBucketAccessCache(TwDatabase& database) : m_database(database) {}
    TwBucketAccessCache(const TwBucketAccessCache&) = delete;
    TwBucketAccessCache& operator=(const TwBucketAccessCache&) = delete;

    // False (logged) for DS_UID_UNDEFINED, without touching the cache.
    bool isWritable(uint32_t bucket);
    // Replaces a cached flag.
    void setWritable(uint32_t bucket, bool writable);

private:
    // Under the write lock: the flag read from the database, cached unless the read failed.
    bool load(uint32_t bucket);

    TwDatabase& m_database;
    std::unordered_map<uint32_t, bool> m_flags;
    std::shared_mutex m_lock;
};
