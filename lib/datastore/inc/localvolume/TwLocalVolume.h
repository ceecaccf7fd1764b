#pragma once
// The volume that keeps the account's cloud metadata in a local record database (TwDatabase)
// and runs every datastore operation against it: record reads, saves and removes, counters,
// change ids and queries, each decided for the caller's token by the access rules below. A
// session cannot tell it from a remote volume.
//
// Life: constructed, then configured through the setters (the database first), then open(),
// which opens the database, reads or creates the volume info record ("volinfo": "vid",
// "chid_saved", "schema" 32) and reserves a window of 1000 change ids; then every operation
// works until close(). A client volume (the desktop's) stamps local changes with "clch" and
// leaves "ch" to the server; a server volume stamps "ch" itself.
//
// Statuses: 0 done or found, 1 not found or nothing done, 2 access denied, 3 temporary system
// error (retried by the operation itself up to 10 attempts, see retry()), 4 the database
// reported its status 3 (final), 6 bucket not writable (server volumes). Database statuses 0
// and 1 pass through, 3 becomes 4, every other failure 3.
//
// Access: the superuser (role bit 4) passes every check; otherwise a record's own "f" flags
// (4 readable, 8 writable) are tested first, then a record in the requester's own bucket (the
// bucket numbered like the user id) is granted, then the requester's access list in the
// record's bucket, then the bucket's public list (TwAcl entries granting 1 read, 2 write on the
// members of a collection's ref vector, 8 also on everything below them).
//
// Locks, always taken in this order: m_dbLock (through TwDbLockGuard; nothing is taken when
// the database locks for itself), m_volumeLock (shared by every operation attempt, exclusive by
// open, close and the setters), a bucket's write mutex (writes) or a bucket's open-query list
// lock (queries), an open query's entry mutex; m_chidLock, m_bucketLocksLock and
// m_bucketQueriesLock are taken last and briefly. The reader/writer locks prefer writers, so a
// thread never takes one of them for reading twice.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TwAuthToken.h"
#include "TwConflictResolutionCallback.h"
#include "TwMetricAggregator.h"
#include "TwObject.h"
#include "TwRwPriorityMutex.h"
#include "TwRwThreadMutex.h"
#include "TwSearchMembershipFilterCache.h"
#include "TwSearchQueryProcessor.h"
#include "TwString.h"
#include "TwTask.h"
#include "TwVolume.h"

class TwAcl;
class TwBucketAccessCache;
class TwBucketQueryList;
class TwDatabase;
class TwLocalVolumeInfo;
class TwLocalVolumeWriteGuard;
class TwMembershipCache;
class TwMembershipLookup;
class TwOrphanManager;
class TwVolumeIdSource;
class TwOrphanUpdateRecord;
class TwRecordChanges;
class TwRefVectorMembership;
class TwTaskGroup;
class TwTxn;

class TwLocalVolume : public TwVolume {
public:
    // The only schema of the volume info record this volume works with.
    enum : int32_t { SCHEMA_VERSION = 32 };
    // Change ids are reserved in windows of this size ("chid_saved" stays one window ahead).
    enum : int64_t { CHID_WINDOW = 1000 };
    // Access flags of checkAccess.
    enum : uint32_t { ACCESS_READ = 1, ACCESS_WRITE = 2 };
    // Bits of a record's "f": readable, writable.
    enum : uint32_t { FLAG_READABLE = 4, FLAG_WRITABLE = 8 };
    // An access walk gives up at this depth.
    enum : int32_t { MAX_ACL_DEPTH = 100 };
    // Attempts of a retrying operation.
    enum : int32_t { MAX_ATTEMPTS = 10 };

    // Volume id 0, client, memberships threshold 100, share_bucket_chid true, no database; the
    // task manager "TwLocalVolume TwThreadTaskManager" has no thread until open.
    TwLocalVolume();
    // Closes the volume (swallowing any exception), then frees the database.
    ~TwLocalVolume() override;
    TwLocalVolume(const TwLocalVolume&) = delete;
    TwLocalVolume& operator=(const TwLocalVolume&) = delete;

    // ----- the volume interface, in slot order
    // Closes the membership cache's view and the database, drops the bucket mutexes, stops the
    // worker and clears the open flag; nothing on a volume that is not open.
    void close() override;
    bool isLocal() override { return true; }
    // False over an in-memory database.
    bool isPersistent() override;
    uint64_t getVolumeId() override;
    int reserveDsId(const TwAuthToken& token, int32_t& bucket, TwDsId& out) override;
    // With the retry rule: 0 and the record, 1 missing or deleted (or, on a server volume,
    // larger than the maximum record size), 2 not readable by the token, 3 or 4 failures.
    // Throws TwVolumeException "invalid path" for an empty or relative path.
    int getRecord(const TwAuthToken& token, const TwPath& path, std::unique_ptr<TwRecord>& out) override;
    void getRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener) override;
    int removeRecord(const TwAuthToken& token, const TwPath& path, uint32_t flags, uint32_t deletionFlags) override;
    void removeRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener,
                      uint32_t flags, uint32_t deletionFlags) override;
    int saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) override;
    void saveRecord(const TwAuthToken& token, const TwRecord& record, TwDatastoreResponseListener* listener,
                    uint32_t flags) override;
    int incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                    std::unique_ptr<TwDatastoreCounter>& out) override;
    void incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                     TwDatastoreResponseListener* listener) override;
    int incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t ifEqualVal,
                           uint64_t incrAmnt, std::unique_ptr<TwDatastoreCounter>& out) override;
    void incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t ifEqualVal,
                            uint64_t incrAmnt, TwDatastoreResponseListener* listener) override;
    // Does nothing: a local volume answers at once and keeps no pending request.
    void removeDsResponseListener(TwDatastoreResponseListener* listener) override;
    int64_t getBucketChangeId(const TwAuthToken& token, int32_t bucket) override;
    void getBucketChangeId(const TwAuthToken& token, int32_t bucket, TwDatastoreResponseListener* listener) override;
    // With the retry rule: 0 and the first matching object, 1 none, 2 not readable, 3 or 4 when
    // the database failed (never "not found" then).
    int getObjectWithTest(const TwAuthToken& token, const TwObjectType& type, std::unique_ptr<TwTestOp> test,
                          const TwPath& path, std::unique_ptr<TwDatastoreObject>& out) override;
    int saveRecords(const TwAuthToken& token, int32_t bucket, std::vector<TwRecord*> records, size_t start,
                    size_t count, uint32_t flags, SaveFailures& failures, TwString& errorText) override;
    // The number of matching records, with the retry rule. 2 for a query path without a bucket
    // unless superuser, and 2 unless the token may read the query's bucket (superuser, owner,
    // or read granted on the bucket by its access lists).
    int getQueryResultCount(const TwAuthToken& token, TwQuery& query, int64_t& count) override;
    // One execution with the retry rule; a failure after results were delivered is not retried
    // (status 3), so no result arrives twice.
    int executeQuery(const TwAuthToken& token, TwQuery& query) override;
    int executeQueryAsync(const TwAuthToken& token, TwQuery& query) override;
    // Registers the query for the notifications after writes; with notify mask bit 1 runs one
    // execution and answers its status, else sends updates-complete and answers 0.
    int openQuery(const TwAuthToken& token, TwQuery& query) override;
    // 0 when the query was registered, 1 when not.
    int closeQuery(const TwAuthToken& token, TwQuery& query) override;
    int stopQuery(const TwAuthToken& token, TwQuery& query) override;
    // The searches are answered by the search query processor (here at once: no search
    // service, so no hits and the error text says why), on the calling thread; the file and
    // folder search's hits are filtered for the token and the membership criteria. Throws
    // TwVolumeException "no target collection owner user bucket id" for a search without a
    // work bucket; 2 when the token may not read the work bucket (superuser, owner, or read
    // granted there by its access lists).
    int executeFileFolderSearch(TwSearchQuery& query) override;
    int executeUserSearch(TwSearchUserQuery& query) override;
    int getVolumeKind() override { return 0; }
    // Opens the database and the volume info (see above); true when the volume has an id.
    // Failures throw TwVolumeException after "error opening volume" (a server volume also
    // reports the fatal platform event "volume"); the database is left as it was.
    virtual bool open();

    // ----- configuration, before open
    // Takes the database (deleting a different previous one).
    void setDatabase(std::unique_ptr<TwDatabase> database);
    TwDatabase* getDatabase() const { return m_pDatabase.get(); }
    void setVolumeId(int32_t volumeId);
    void setServer(bool server) { m_bServer = server; }
    bool isServer() const { return m_bServer; }
    void setCacheSizeKb(int32_t kb) { m_cacheSizeKb = kb; }
    void setMembershipsThreshold(int32_t threshold) { m_membershipsThreshold = threshold; }
    // The search cache's budget, taken as kb * 1024 bytes.
    void setSearchCacheSizeKb(int32_t kb) { m_searchCache.setBudget(static_cast<uint32_t>(kb)); }
    int64_t getSearchCacheSizeBytes() { return static_cast<int64_t>(m_searchCache.getBudget()); }
    void setShareBucketChid(bool share) { m_bShareBucketChid = share; }
    // The server volume's limit of a returned record's serialized size (default 256000).
    void setMaxRecordSize(uint32_t bytes) { m_maxRecordSize.store(bytes); }
    // The save callbacks of records whose type is, or derives from, the type: pruning after
    // conflict resolution, file filters before it. The volume owns them and keeps them in
    // registration order.
    using PruningCallbacks = std::vector<std::pair<TwObjectType, std::unique_ptr<TwPostConflictResolutionCallback>>>;
    using FileFilterCallbacks = std::vector<std::pair<TwObjectType, std::unique_ptr<TwPreConflictResolutionCallback>>>;
    void addPruningCallback(const TwObjectType& type, std::unique_ptr<TwPostConflictResolutionCallback> callback);
    void addFileFilterCallback(const TwObjectType& type, std::unique_ptr<TwPreConflictResolutionCallback> callback);
    const PruningCallbacks& getPruningCallbacks() const { return m_pruneCallbacks; }
    const FileFilterCallbacks& getFileFilterCallbacks() const { return m_fileFilterCallbacks; }
    // Runs, in registration order, every pruning callback whose type the record's is or derives
    // from, with this volume, the token, the server volume's task group and isNew; true when
    // one of them changed the record.
    bool runPruningCallbacks(TwRecord& record, const TwAuthToken& token, bool isNew);
    // Runs every matching file filter on the incoming record and the stored one it is merged into.
    void runFileFilterCallbacks(TwRecord& incoming, const TwRecord& stored);
    // The serialized group on which a server volume's saves hand off work (the pruned versions'
    // removal requests); null on a client volume and while closed.
    TwTaskGroup* getTaskGroup() const { return m_pTaskGroup.get(); }
    // Server volumes: runs the attempt again after a delay that doubles with every failure
    // (failures 1, 2, 3, ... wait 1 s, 2 s, 4 s, ... up to 5 minutes), for as long as the volume
    // stays open; an attempt answers false when it failed (and has logged why) and is then
    // retried once more. Attempts still waiting when the volume closes are dropped; a failure
    // after the close gives up, logged with the description, and so does a retry asked of a
    // client or closed volume.
    void retryLater(std::function<bool()> attempt, const TwString& description, int32_t failures);
    static TwTimeValue retryDelay(int32_t failures);

    // ----- reads (any thread, the volume open)
    // One attempt, with the requester's access list loaded by the caller (may be null): no retry.
    int getRecordWithAclPeer(const TwAuthToken& token, const TwPath& path, const TwAcl* requesterAcl,
                             std::unique_ptr<TwRecord>& out);
    // No lock, no access check: 0 and the record, 1 missing, 3 or 4 on a database failure.
    int getFromDb(const TwPath& path, std::unique_ptr<TwRecord>& out, TwTxn* txn);
    // getFromDb, then the object of the record's type; 3 when none can be built.
    int readObject(const TwPath& path, std::unique_ptr<TwDatastoreObject>& out, TwTxn* txn);

    // ----- queries
    // The query's results as an XML dump appended to the file, without access filtering.
    void dumpQuery(TwQuery& query, const TwString& filePath);
    // Tells the open queries of the record's bucket, then those without a bucket, of a
    // committed write (kind: 129 saved, 2 removed; before: the stored version, or null).
    void notifyUpdate(const TwRecord& after, int32_t kind, bool localOnly, const TwRecord* before,
                      const TwRecordChanges* changes);
    // The open-query list of a bucket, created on first use and kept for the volume's life.
    TwBucketQueryList& getBucketQueryList(int32_t bucket);
    // Filters one database result of an execution for the token and delivers it.
    void handleDBQueryResult(TwQuery& query, const TwAuthToken& token, std::unique_ptr<TwRecord> record,
                             int32_t unused, const TwAcl* requesterAcl, const TwAcl* publicAcl,
                             TwMembershipLookup& lookup);

    // ----- access control
    // Returns when the path is valid (not empty and absolute); else logs "Bad path " and throws
    // TwVolumeException "invalid path".
    static void checkPath(const TwPath& path);
    // The decision for one record; loads what it needs and frees it.
    bool checkAccess(const TwAuthToken& token, const TwRecord& record, uint32_t flags);
    // The same; the access lists are loaded into the caller's holders on demand and stay there.
    bool checkAccess(const TwAuthToken& token, const TwRecord& record, uint32_t flags,
                     std::unique_ptr<TwAcl>& requesterAcl, std::unique_ptr<TwAcl>& publicAcl,
                     TwMembershipLookup& lookup);
    // The same with lists loaded by the caller (either may be null); loads nothing.
    bool checkAccessWithAcls(const TwAuthToken& token, const TwRecord& record, uint32_t flags,
                             const TwAcl* requesterAcl, const TwAcl* publicAcl, TwMembershipLookup& lookup);
    bool checkAclPermissions(const TwAcl* acl, const TwRecord& record, uint32_t flags, TwMembershipLookup& lookup);
    int64_t getQueryAccessChid(const TwAcl* acl, const TwRecord& record, int64_t chidMin,
                               TwMembershipLookup& lookup);
    int64_t getRevokedChid(const TwAcl* acl, const TwRecord& record, int64_t chidMin, uint32_t flags,
                           TwMembershipLookup& lookup);
    bool isVisibleSinceChid(const TwAuthToken& token, const TwRecord& record, int64_t chidMin,
                            const TwAcl* requesterAcl, const TwAcl* publicAcl, TwMembershipLookup& lookup);
    bool isAccessRevoked(const TwAuthToken& token, const TwRecord& record, uint32_t flags, int64_t chidMin,
                         const TwAcl* requesterAcl, const TwAcl* publicAcl, TwMembershipLookup& lookup,
                         int64_t& revokedChid);
    // Server volumes: 2 when a non-superuser writes an access list or a bucket access record.
    int checkProtectedRecordAccess(const TwAuthToken& token, const TwRecord& record, const TwPath& path, bool isAcl,
                                   bool isBucketAccess);
    // False when there is no record at the path (the holder keeps what it had) or it is no
    // access list; throws TwVolumeException "could not retrieve ACL" on a read failure.
    bool loadAcl(const TwPath& path, std::unique_ptr<TwAcl>& holder);
    bool loadPublicAcl(int32_t bucket, std::unique_ptr<TwAcl>& holder);
    bool loadUserAcl(int32_t userId, int32_t bucket, std::unique_ptr<TwAcl>& holder);
    bool loadUserAcl(const TwAuthToken& token, int32_t bucket, std::unique_ptr<TwAcl>& holder);
    // Stamps the entries of a saved access list that are new or whose mask changed with the
    // record's "ch".
    void updateAclChids(TwRecord& newAcl, const TwRecord* storedAcl);
    // Whether the token is the superuser, and whether the path lies in the token's own bucket.
    static bool isSuperUser(const TwAuthToken& token);
    static bool isOwnBucket(const TwAuthToken& token, const TwPath& path);
    // "d" and "ch" of a record, false and 0 when the record has none.
    static bool isDeleted(const TwRecord& record);
    static int64_t chidOfRecord(const TwRecord& record);

    // ----- write support shared by the writing operations
    // Server volumes, a file group saved over its stored record: the group's conflict
    // resolution on a copy of the merged record, whose synced changes and last key are taken
    // over; a split-off branch is handed over for its own save once the write is committed.
    void resolveFileGroupConflicts(const TwAuthToken& token, const TwRecord& stored, TwRecord& merged,
                                   const TwDsId& dsid);
    // Saves the record at the path inside the transaction: 0, or 4 when the database answered
    // 3, else 3.
    int saveToDb(const TwPath& path, const TwRecord& record, TwTxn* txn);
    // A new started transaction of the database; false when none can be created or started.
    bool startTxn(std::unique_ptr<TwTxn>& out);
    // The next change id, inside the caller's write transaction.
    int64_t atomicIncChid(TwTxn* txn);
    // The write mutex of a bucket, created on first use.
    std::mutex& getBucketLock(int32_t bucket);
    // Starts a transaction and gives it to the guard; false (logged) when none can be started.
    bool attachTxn(TwLocalVolumeWriteGuard& guard);
    // Tells the open queries of every change the guard recorded, in order, after its commit.
    void notifyPendingUpdates(TwLocalVolumeWriteGuard& guard);
    // Moves the change-id counter to the next window above current + amount, saved at once:
    // 0, 2 for a token without the superuser role, 3 for a negative amount or a failed write.
    int incrChidCounter(const TwAuthToken& token, int64_t amount);

    // Server-mode membership bookkeeping of the record being written (stamps, orphan flags,
    // the per-agent deletion membership of a removal) and the registered taggers' tags.
    void diffMemberships(std::vector<TwRefVectorMembership>& removed, std::vector<TwRefVectorMembership>& added,
                         const TwRecord& merged, const TwRecord& stored);
    void markAddedMemberships(const std::vector<TwRefVectorMembership>& added, TwRecord& record);
    void markRemovedMemberships(const std::vector<TwRefVectorMembership>& removed, TwRecord& record);
    int markOrphanAddedMemberships(TwRecord& record, const TwDsId& dsid,
                                   const std::vector<TwRefVectorMembership>& added, TwTxn* txn);
    int markOrphanMemberships(TwRecord& record, const TwDsId& dsid, TwTxn* txn);
    void markMembershipsRemoved(TwRecord& record);
    void addDeletionInfo(const TwAuthToken& token, TwRecord& record);
    static TwString deletionVectorName(const TwAuthToken& token);
    // The host information names the owner only as an object of the token's own bucket.
    static TwDsId deletionVectorOwner(const TwAuthToken& token);
    int applyTags(TwRecord& record);

    // Orphans: whether the membership's owner is missing or deleted (memo: owner text to
    // answer, one per record); the children of a collection brought up to date, 25 per run.
    bool checkForOrphanMemberships(const TwDsId& child, const TwRefVectorMembership& membership,
                                   std::map<TwString, bool>& memo, TwTxn* txn);
    int updateOrphanChildren(const TwDsId& collection, bool sought, TwLocalVolumeWriteGuard& guard);
    // One run of the orphan manager for a stored work item: 0 done, 1 no such collection, 3.
    int updateOrphanMemberships(const TwDsId& collection);
    // One child of updateOrphanChildren's query; throws TwVolumeException when it cannot be saved.
    void updateOrphanChild(const TwDsId& collection, bool orphan, TwLocalVolumeWriteGuard& guard,
                           const TwRecord& received);
    // Server volumes: the orphan manager (null before open).
    TwOrphanManager* getOrphanManager() const { return m_pOrphanManager.get(); }

    // Quota: the usage change of a save charged to its bucket's metrics record, held by the
    // guard and written now or (buffered) by flushQuota; the signed-in user's committed usage.
    int impactQuotaForSave(const TwRecord* before, const TwRecord& after, TwLocalVolumeWriteGuard& guard,
                           bool buffered);
    bool impactQuota(int32_t kind, int32_t bucket, int64_t delta, TwLocalVolumeWriteGuard& guard, bool buffered);
    int flushQuota(TwLocalVolumeWriteGuard& guard, const TwDsId& quotaDsId);
    bool adjustQuota(const TwAuthToken& token, int64_t value);

    // Whether the token may read the bucket: superuser, owner, or read granted on the bucket by
    // the requester's or the public access list. The caller holds the locks.
    bool mayReadBucket(const TwAuthToken& token, int32_t bucket);
    TwSearchMembershipFilterCache& getSearchCache() { return m_searchCache; }
    TwSearchQueryProcessor& getSearchProcessor() { return m_searchProcessor; }

    // ----- for the lock guards and the write operations
    TwRwPriorityMutex& getDbLock() { return m_dbLock; }
    TwRwThreadMutex& getVolumeLock() { return m_volumeLock; }
    TwMembershipCache& getMembershipCache() { return *m_membershipCache; }
    TwThreadTaskManager& getTaskManager() { return m_taskManager; }
    // The volume info record (null before open).
    TwLocalVolumeInfo* getVolumeInfo() const { return m_pVolumeInfo.get(); }

protected:
    // Runs the attempt until it answers something other than 3, at most MAX_ATTEMPTS times,
    // writing the retry line before every attempt after the first and the abort line
    // ("<abortText>10 failed attempts") after the last.
    template <class Attempt>
    int retry(const std::string& retryLine, const char* abortText, Attempt attempt);
    // The info line before a repeated attempt, and the error line after the last.
    static void logRetry(const std::string& line);
    static void logAbort(const char* abortText, int32_t attempts);

private:
    struct QueryRun;

    // open's steps.
    bool initVolumeInfo();
    void initNewVolumeInfo();
    void validateVolumeInfo(std::unique_ptr<TwDatastoreObject> object);
    void saveVolumeInfo(TwTxn* txn);
    // One attempt of each retried read.
    int getRecordAttempt(const TwAuthToken& token, const TwPath& path, std::unique_ptr<TwRecord>& out);
    int getObjectWithTestAttempt(const TwAuthToken& token, const TwObjectType& type, std::unique_ptr<TwTestOp>& test,
                                 const TwPath& path, std::unique_ptr<TwDatastoreObject>& out);
    // Status 1 with its line when a server volume must not return a record this large.
    bool exceedsMaxRecordSize(const TwPath& path, const TwRecord& record);
    // One execution attempt, under the locks the caller holds; delivered counts the results
    // handed to the query.
    int executeQueryAttempt(const TwAuthToken& token, TwQuery& query, int32_t& delivered);
    void addOpenQuery(TwQuery& query);
    int removeOpenQuery(TwQuery& query);
    void notifyOpenQueries(int32_t bucket, const TwRecord& record, const TwRecord* before, int32_t kind,
                           bool localOnly, const TwRecordChanges* changes);
    void notifyOpenQuery(const TwRecord& record, const TwRecord* before, TwQuery& query, int32_t kind,
                         const TwRecordChanges* changes, bool localOnly);
    void handleOpenQueryResult(TwQuery& query, const TwAuthToken& token, std::unique_ptr<TwRecord> record,
                               const TwRecordChanges* changes, bool failedTestSpec);
    void deliverRecord(TwQuery& query, std::unique_ptr<TwRecord> record, const TwRecordChanges* changes,
                       bool moreComing);
    // Reports a record whose access was revoked since chid_min; false when it was not.
    bool reportRevoked(TwQuery& query, const TwAuthToken& token, const TwRecord& record, int64_t chidMin,
                       const TwAcl* requesterAcl, const TwAcl* publicAcl, TwMembershipLookup& lookup,
                       const char* handler);
    bool membershipWalk(const TwAcl& acl, const TwPath& path, const std::vector<TwRefVectorMembership>& memberships,
                        int32_t bucket, uint32_t flags, int32_t depth, TwMembershipLookup& lookup);
    int64_t chidWalk(const TwAcl& acl, const TwPath& path, const std::vector<TwRefVectorMembership>& memberships,
                     int32_t bucket, int64_t chidMin, uint32_t flags, bool revoked, int32_t depth,
                     TwMembershipLookup& lookup);
    int64_t chidDecision(const TwAcl* acl, const TwRecord& record, int64_t chidMin, uint32_t flags, bool revoked,
                         TwMembershipLookup& lookup);

    // A bucket write state that a saved or removed lock object sets once it is committed.
    struct BucketWriteChange {
        bool pending = false;
        int32_t bucket = -1;
        bool writable = true;
    };
    // The writing operations' steps.
    int saveRecordRetried(const TwAuthToken& token, const TwRecord& record, std::unique_ptr<TwRecord>& result,
                          uint32_t flags);
    int saveRecordOnce(const TwAuthToken& token, const TwRecord& input, std::unique_ptr<TwRecord>& result,
                       uint32_t flags);
    int checkSavePermitted(const TwAuthToken& token, const TwRecord& record, BucketWriteChange& change);
    int checkRemovePermitted(const TwAuthToken& token, const TwDsId& dsid, const TwRecord& stored,
                             BucketWriteChange& change);
    void applyBucketWriteChange(const BucketWriteChange& change);
    int saveRecordImpl(TwLocalVolumeWriteGuard& guard, const TwDsId& dsid, TwRecord& record,
                       std::unique_ptr<TwRecord>& before, std::unique_ptr<TwRecord>& after, uint32_t flags);
    int retrieveRecordForUpdage(bool& isNew, const TwDsId& dsid, const TwRecord& record,
                                std::unique_ptr<TwRecord>& stored, uint32_t mode, TwTxn* txn);
    int saveNewRecord(TwLocalVolumeWriteGuard& guard, TwRecord& record, std::unique_ptr<TwRecord>& saved,
                      uint32_t mode);
    int saveExistingRecord(const TwAuthToken& token, TwRecord& incoming, TwRecord& merged, const TwDsId& dsid,
                           TwTxn* txn, uint32_t flags, uint32_t mode);
    int removeRecordRetried(const TwAuthToken& token, const TwDsId& dsid, std::unique_ptr<TwRecord>& removed,
                            uint32_t flags, uint32_t deletionFlags);
    int removeRecordOnce(const TwAuthToken& token, const TwDsId& dsid, std::unique_ptr<TwRecord>& removed,
                         uint32_t flags, uint32_t deletionFlags);
    int incrCounterRetried(const TwAuthToken& token, const TwPath& path, uint64_t initVal, bool ifEqual,
                           uint64_t expected, uint64_t incrAmnt, std::unique_ptr<TwDatastoreCounter>& counter);
    int incrCounterImpl(const TwAuthToken& token, const TwPath& path, uint64_t initVal, bool ifEqual,
                        uint64_t expected, uint64_t incrAmnt, std::unique_ptr<TwDatastoreCounter>& counter);
    // Merges a changed copy back into the record as this volume's local save.
    void mergeAsLocalSave(const TwRecord& copy, TwRecord& record);
    // The guard takes the bucket's metrics record unless it holds it; false (logged) when
    // there is none.
    bool holdMetricsRecord(TwLocalVolumeWriteGuard& guard, const TwDsId& quotaDsId);
    void scheduleOrphanUpdate(std::unique_ptr<TwOrphanUpdateRecord> record);
    // The membership cache hears of a stored or removed record.
    void updateCachesForSave(const TwRecord& record);
    void updateCachesForRemove(const TwRecord& record);

    // ----- members, in the order of the volume's description
    std::unique_ptr<TwDatabase> m_pDatabase;
    int32_t m_volumeId = 0;
    bool m_bServer = false;
    std::unordered_map<int32_t, std::unique_ptr<TwBucketQueryList>> m_bucketQueries;
    int32_t m_cacheSizeKb = 0;
    int32_t m_membershipsThreshold = 100;
    std::unique_ptr<TwMembershipCache> m_membershipCache;
    bool m_bShareBucketChid = true;
    TwSearchQueryProcessor m_searchProcessor;
    TwSearchMembershipFilterCache m_searchCache;
    TwVolumeMetricAggregator m_metrics;
    std::unique_ptr<TwLocalVolumeInfo> m_pVolumeInfo;
    // Server volumes: a serialized group on the volume server pool, for the work saves hand off.
    std::unique_ptr<TwTaskGroup> m_pTaskGroup;
    // Server volumes: the delayed retries of handed-off work that failed, on the volume server
    // pool beside the group above. Stopped first when the
    // volume closes, so that close never waits for a delay; m_retriesOpen, under m_retryLock,
    // says whether a retry may still be scheduled.
    std::unique_ptr<TwTaskGroup> m_pRetryGroup;
    std::mutex m_retryLock;
    bool m_retriesOpen = false;
    TwThreadTaskManager m_taskManager;
    TwRwThreadMutex m_volumeLock;
    TwRwThreadMutex m_chidLock;
    std::mutex m_bucketQueriesLock;
    TwRwPriorityMutex m_dbLock;
    TwRwThreadMutex m_bucketLocksLock;
    std::unordered_map<int32_t, std::unique_ptr<std::mutex>> m_bucketLocks;
    PruningCallbacks m_pruneCallbacks;
    FileFilterCallbacks m_fileFilterCallbacks;
    // Server volumes: which buckets accept writes.
    std::unique_ptr<TwBucketAccessCache> m_pBucketAccessCache;
    std::atomic<uint32_t> m_maxRecordSize{256000};
    // Server volumes: runs the stored orphan updates.
    std::unique_ptr<TwOrphanManager> m_pOrphanManager;
    // The source a client volume without an id asks; kept while it waits, so that close can
    // end the wait.
    std::mutex m_idSourceLock;
    std::unique_ptr<TwVolumeIdSource> m_pIdSource;
};

template <class Attempt>
int TwLocalVolume::retry(const std::string& retryLine, const char* abortText, Attempt attempt) {
    for (int32_t n = 1;; ++n) {
        if (n > 1)
            logRetry(retryLine);
        const int status = attempt();
        if (status != 3)
            return status;
        if (n == MAX_ATTEMPTS) {
            logAbort(abortText, n);
            return 3;
        }
    }
}
