#pragma once
// The membership lists of one bucket's collection records, keyed by dsid, for the access checks
// of a local volume (see TwMembershipCache.h, which keeps one per bucket).
//
// A miss reads the record from the volume's record database and builds the list from its
// membership map "vm" (in the map's order, removed memberships included). The list is kept when
// the record is a collection ("TwCollection" or a type derived from it) with no more
// memberships than the process-wide threshold; a collection over the threshold is remembered
// by a null entry (costs nothing, read again next time); a dsid without a record, or whose
// record is deleted, is remembered by an empty list. A database read that fails is not
// remembered at all: the caller gets an empty list for that call and the next call reads again.
// Records of other types are returned and never kept.
//
// The held size is the number of memberships in all kept lists. Every change of it is reported
// to the owner (TwCacheSizeListener) after the cache's lock has been released, so that the
// owner's own lock is never taken inside it.
//
// Lookups share a reader lock; a load holds the writer lock across its database read, so two
// threads missing one dsid read it once. evictAll only tries the writer lock and never waits.
//
// Log category "datastore.bucket_membership_cache".
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "TwDsId.h"
#include "TwRefVectorMembership.h"
#include "TwString.h"

class TwDatabase;
class TwRecord;

// The memberships of one record; built once and never changed, shared by the caches, the
// lookups and their callers.
using TwMembershipList = std::vector<TwRefVectorMembership>;
using TwMembershipListPtr = std::shared_ptr<const TwMembershipList>;

// The owner of bucket caches, told of every change of what they hold.
class TwCacheSizeListener {
public:
    virtual ~TwCacheSizeListener();
    virtual void sizeChanged(int32_t delta) = 0;
};

class TwBucketMembershipCache {
public:
    // The database is borrowed (it may be null: nothing is read then); the owner may be null.
    TwBucketMembershipCache(TwDatabase* database, TwCacheSizeListener* owner);
    virtual ~TwBucketMembershipCache();
    TwBucketMembershipCache(const TwBucketMembershipCache&) = delete;
    TwBucketMembershipCache& operator=(const TwBucketMembershipCache&) = delete;

    // The dsid's memberships, from the entry or read from the database; never null. When the
    // database read failed, *failed (if given) is set true and nothing was kept.
    TwMembershipListPtr getMemberships(const TwDsId& dsid, bool* failed = nullptr);
    // Under the writer lock: looks again, then reads and keeps as above. Returns the memberships
    // added to the held size (the caller reports it).
    int32_t loadMemberships(const TwDsId& dsid, TwMembershipListPtr& list, bool* failed = nullptr);
    // Drops every entry unless the lock is held at this moment; the memberships dropped.
    uint64_t evictAll();
    // Drops the dsid's entry.
    void remove(const TwDsId& dsid);
    // Refreshes the entry of a saved collection record when there is one (a save never adds
    // an entry); over the threshold the entry becomes null.
    void update(const TwRecord& record);

    // Replaces the database the cache reads (under the writer lock, so after any load that is
    // reading the old one); null: nothing is read until a database is set again.
    void setDatabase(TwDatabase* database);

    // The stored record of the dsid, owned by the caller; null when the dsid is empty, the
    // read failed or the record is deleted. *status (if given): 0 read, 1 no record or deleted,
    // otherwise the failure (the database's status, 4 when the read threw or there is no
    // database).
    static std::unique_ptr<TwRecord> getRecordFromDb(TwDatabase* database, const TwDsId& dsid,
                                                     int* status = nullptr);
    // The memberships of the dsid's record as read now (no type or threshold test); empty
    // when there is none. Nothing is kept. *failed as for getMemberships.
    static TwMembershipListPtr getMembershipsFromDb(TwDatabase* database, const TwDsId& dsid,
                                                    bool* failed = nullptr);
    // The record's "vm" as a list.
    static TwMembershipListPtr membershipListOf(const TwRecord& record);
    static bool isCollection(const TwRecord& record);

    // The process-wide threshold (initially 100), written by every open of a membership cache.
    static uint32_t getMembershipsThreshold();
    static void setMembershipsThreshold(uint32_t threshold);

    // The number of memberships held, and whether the dsid has an entry (null ones included).
    uint64_t getHeldSize();
    bool hasEntry(const TwDsId& dsid);

protected:
    // The lock over the entries (for subclasses that must hold it, such as tests).
    std::shared_mutex& getLock() { return m_lock; }
    // With the writer lock held: stores the value in place of the dsid's entry; the change of
    // the held size.
    int32_t replaceEntry(const TwString& key, const TwMembershipListPtr& list);
    void reportSizeChange(int32_t delta);

private:
    static int32_t lengthOf(const TwMembershipListPtr& list) {
        return list ? static_cast<int32_t>(list->size()) : 0;
    }

    static std::atomic<uint32_t> m_membershipsThreshold;

    TwDatabase* m_pDatabase;
    TwCacheSizeListener* m_pOwner;
    std::unordered_map<TwString, TwMembershipListPtr> m_entries;
    uint64_t m_heldSize = 0;
    std::shared_mutex m_lock;
};
