#pragma once
// One named cache of local file versions. Each cached version is an entry with a reference
// count, keyed by its file-version path (group dsid + "/" + file key): a referenced file is in
// use and never deleted; unreferenced entries wait in the eviction list, whose front (the file
// released most recently) is evicted first when room is needed. Two byte totals are kept:
// locked (entries with references, pending evictions and every reservation) and evictable
// (unreferenced entries); their sum, the used total, never passes the limit on an insertion.
//
// Every entry is written as one TwFileCacheRecord to the file cache database (when the cache
// has one) and loaded back, unreferenced, at start-up. When an eviction deletes a file the
// cache updates the version inside its file group through a datastore session of its own.
//
// Stored files are removed, statted or loaded only when their key is a "file://" key whose
// path, normalised and with symbolic links resolved, lies inside a file-server folder of the
// local storage provider: a row or version written by another program cannot make the cache
// delete anything outside its folders.
//
// Every operation but the constructor, the destructor, getName, getLimit,
// insertUnReferenced_nomutex, initFromDb and unlinkFile holds the cache's re-entrant lock for
// its whole run (datastore reads and saves, database transactions and file removals included).
// A cache never calls the file cache manager or another cache.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TwDsId.h"
#include "TwString.h"

class TwAuditDump;
class TwDatabase;
class TwDatastoreSession;
class TwFileCacheRecord;
class TwFileGroup;
class TwRecord;

class TwFileCache {
public:
    // releaseFile's answers.
    enum ReleaseResult { RELEASED = 0, NOT_CACHED = 1, REFERENCED = 2 };

    // The database is shared, not owned, and may be null (nothing is then stored or loaded).
    // Without a session the cache opens its own on the process's volume manager, as user 0
    // with the agent name "FileCache_" + name.
    TwFileCache(const TwString& name, int64_t limit, TwDatabase* database,
                std::unique_ptr<TwDatastoreSession> session = nullptr);
    // Frees the entries and the session; the database and the files on disk stay.
    ~TwFileCache();
    TwFileCache(const TwFileCache&) = delete;
    TwFileCache& operator=(const TwFileCache&) = delete;

    const TwString& getName() const { return m_name; }
    int64_t getLimit() const { return m_limit; }
    int64_t getUsedBytes();
    bool isCached(const TwDsId& groupPath, const TwString& fileKey);

    // A file in use, with count references (at least 1). An entry that exists gets count more
    // references whatever the room; a new one needs used + size <= limit and is written to
    // the database. Never evicts.
    bool insertReferenced(const TwDsId& groupPath, const TwString& fileKey, const TwString& storageKey,
                          const TwString& storageClass, int64_t size, int32_t count);
    // The same for the group's version of the key (its storage key, class and local size);
    // false when the group has no such version.
    bool insertReferenced(TwFileGroup& group, const TwString& fileKey, int32_t count);
    // A file not in use, at the front of the eviction list; an entry that exists is left as
    // it is, but its record is written again with the values given.
    bool insertUnReferenced(const TwDsId& groupPath, const TwString& fileKey, const TwString& storageKey,
                            const TwString& storageClass, int64_t size);
    bool insertUnReferenced(TwFileGroup& group, const TwString& fileKey);
    // The insertion of a loaded record: no lock and no database write.
    bool insertUnReferenced_nomutex(const TwDsId& groupPath, const TwString& fileKey, const TwString& storageKey,
                                    const TwString& storageClass, int64_t size);

    bool addReference(const TwDsId& groupPath, const TwString& fileKey);
    // At count 0 the file joins the front of the eviction list, or goes at once when it was
    // marked for pending eviction.
    bool removeReference(const TwDsId& groupPath, const TwString& fileKey);
    // Forgets an unreferenced file without deleting it or touching its version: the caller
    // takes the file over.
    int releaseFile(const TwDsId& groupPath, const TwString& fileKey);

    // Promises room to a file that is still arriving, evicting unreferenced files until it
    // fits; false when locked + size passes the limit. A second reservation for the same file
    // keeps the first amount.
    bool reserveCapacity(const TwDsId& groupPath, const TwString& fileKey, int64_t size);
    void releaseReservedCapacity(const TwDsId& groupPath, const TwString& fileKey);

    // Evicts the front of the eviction list; false when it is empty. The version gives up its
    // local copy when it is on the server; one not on the server yet keeps its file and moves
    // to "Cache pending upload". The file is deleted only when its group is gone, the version
    // is gone or the version is on the server: after any other lookup failure the file and its
    // record stay (the next start loads them again).
    bool evictFromLRU();
    // Deletes the file of an unreferenced entry (the version is not touched), or marks a
    // referenced one to go at its last removeReference. False when the file is not cached.
    bool evictFileGroup(const TwDsId& groupPath, const TwString& fileKey);
    // Evicts until the usage fits the new limit (logged when it cannot) and keeps the limit.
    void setLimit(int64_t limit);
    // Evicts the files older than maxAgeSeconds whose versions are on the server and gives
    // those versions up their local copies. Always 0.
    int cleanupOldFiles(int64_t maxAgeSeconds);
    // Removes the stored file of a "file://" key inside the local provider's file-server
    // folders (an error line and false for any other key); false when the storage manager
    // throws.
    static bool unlinkFile(const TwString& storageKey);
    // Whether the key is a "file://" key whose real path lies inside a file-server folder of
    // the local storage provider.
    static bool isInsideCacheFolder(const TwString& storageKey);

    // Loads every record of this cache from the database as unreferenced entries. A record
    // that does not read or names a file outside the cache folders is deleted (the file is
    // left alone); one that does not fit is evicted as evictFromLRU evicts.
    void initFromDb();
    // One loaded record (for the database listener): inserted, or kept for initFromDb to
    // deal with after the query.
    void handleLoadedRecord(const TwRecord& record);

    // <cache name=".." limit=".." locked=".." evictable=".." reserved="0"> with the entries,
    // reservations and eviction list as children when there are any.
    void getStatus(TwAuditDump& dump);

private:
    struct Entry {
        std::list<TwString>::iterator lruPos;
        int32_t refCount = 0;
        int64_t size = 0;
        TwString storageKey;
        TwString storageClass;
        bool pendingEviction = false;
    };
    using Entries = std::map<TwString, std::unique_ptr<Entry>>;

    TwString logPrefix() const { return m_name + u" - "; }
    int64_t used() const { return m_lockedBytes + m_evictableBytes; }
    // False, logged, when the group cannot be fetched; status tells why (1: it is gone).
    bool lookupFileGroup(const TwDsId& groupPath, std::unique_ptr<TwFileGroup>& out, int& status);
    void removeEntry(Entries::iterator it, const TwDsId& groupPath, const TwString& fileKey);
    void evictEntry(Entries::iterator it, const TwDsId& groupPath, const TwString& fileKey);
    // The group side of an eviction of a file that left memory; true when the file may be
    // deleted, and keepRecord tells whether its record must stay.
    bool releaseVersionForEviction(const TwDsId& groupPath, const TwString& fileKey, bool& keepRecord);
    // Gives the version up its local copy (no local copy, no key, no class) and saves the group.
    void clearLocalCopy(TwFileGroup& group, const TwString& fileKey);
    void saveEntryToDb(const TwDsId& groupPath, const TwString& fileKey, const TwString& storageKey,
                       const TwString& storageClass, int64_t size);
    void removeEntryFromDb(const TwDsId& groupPath, const TwString& fileKey);

    std::recursive_mutex m_lock;
    int64_t m_limit;
    int64_t m_lockedBytes = 0;
    int64_t m_evictableBytes = 0;
    const TwString m_name;
    Entries m_entries;
    std::map<TwString, int64_t> m_reservations;
    std::list<TwString> m_lru;
    TwDatabase* m_database;
    std::unique_ptr<TwDatastoreSession> m_session;
    // A loaded record that could not be inserted, dealt with after the loading query.
    struct Unloaded {
        TwDsId groupPath;
        TwString fileKey;
        TwString storageKey;
        bool evict;  // it did not fit: evicted as evictFromLRU evicts; else only its row goes
    };
    std::vector<Unloaded> m_unloaded;
};
