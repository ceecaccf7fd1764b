#pragma once
// A component's handle on the datastore: the authentication token it acts for, a base path
// against which relative paths are made absolute, a default bucket, and the volume that each
// call goes to.
//
// Every call finds the volume that holds its path or bucket: the fixed volume when the session
// has one, else through the volume manager. Volume failures never escape: a missing volume or a
// TwException from the volume is logged and answered with status 3, a temporary system error
// that callers retry (change id 0 for a bucket's change id).
//
// Asynchronous calls answer through a TwDatastoreResponseListener, as a task on the listener's
// own group, never before the call has returned. When the volume manager does not know the
// call's bucket yet, the call is parked in a lookup task on the one lookup thread, which maps
// the bucket (and may ask the server) and then issues the call. A parked call that will not run
// (the session is closed, reopened or destroyed first) and a call that cannot be parked (the
// session is not open) are answered with their failure result.
//
// Queries run through the session: it makes their paths absolute, hands them to the volume
// and keeps the queries it opened, so that closing the session closes them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TwAuthToken.h"
#include "TwObjectSession.h"
#include "TwPath.h"
#include "TwQuerySession.h"
#include "TwRecursiveMutex.h"
#include "TwTask.h"
#include "TwVolume.h"

class TwDatastoreCounter;
class TwDatastoreObject;
class TwDatastoreResponseListener;
class TwDsId;
class TwLogCategory;
class TwObjectType;
class TwPendingResponseRef;
class TwRecord;
class TwQuery;
class TwSearchQuery;
class TwSearchUserQuery;
class TwTaskGroup;
class TwTestOp;
class TwThreadTaskManager;
class TwVolumeLookupTask;
class TwVolumeManager;

class TwDatastoreSession : public TwQuerySession, public TwObjectSession {
public:
    // The callback task manager is the one on which the session's users run their
    // callbacks (as a rule the process-wide default manager); not owned. Volumes are resolved
    // through the process's volume manager.
    explicit TwDatastoreSession(TwThreadTaskManager* callbackTaskManager, const TwPath& basePath = TwPath(u'/'));
    // Bound to the fixed volume (not owned): the volume manager is never consulted.
    TwDatastoreSession(TwVolume* fixedVolume, TwThreadTaskManager* callbackTaskManager,
                       const TwPath& basePath = TwPath(u'/'));
    // Resolving through the given volume manager instead of the process's.
    TwDatastoreSession(TwVolumeManager& volumeManager, TwThreadTaskManager* callbackTaskManager,
                       const TwPath& basePath = TwPath(u'/'));
    // Closes an open session; parked calls that have not run are answered with their failure.
    ~TwDatastoreSession() override;
    TwDatastoreSession(const TwDatastoreSession&) = delete;
    TwDatastoreSession& operator=(const TwDatastoreSession&) = delete;

    // Copies the token, stamps the copy with the request id, marks the session open and starts
    // a new group for parked calls (the calls parked in the previous group are answered with
    // their failure); the first form draws a pseudo-random request id.
    void open(const TwAuthToken& token);
    void open(const TwAuthToken& token, int32_t requestId);
    // Marks the session closed, answers the parked calls that have not run with their failure,
    // then closes every query opened through it, in the order they were opened.
    void close();
    bool isOpen();

    const TwAuthToken& getAuthToken() const { return m_token; }
    TwThreadTaskManager* getTaskManager() const override { return m_callbackTaskManager; }
    TwVolume* getFixedVolume() const { return m_fixedVolume.load(std::memory_order_acquire); }
    int32_t getBucketId() const { return m_bucketId.load(std::memory_order_relaxed); }
    void setBucketId(int32_t bucket);
    const TwPath& getBasePath() const { return m_basePath; }
    void setBasePath(const TwPath& path);
    // Binds the fixed volume; null unbinds it.
    void setVolume(TwVolume* volume);
    TwVolumeManager& getVolumeManager() const { return *m_volumeManager; }

    // ----- resolution
    // The fixed volume, else what the volume manager knows of the path (an exception there is
    // logged and gives none). Never asks the server.
    TwVolume* findVolume(const TwPath& path);
    // findVolume, then the volume manager's mapping of the path's bucket (which may block);
    // none for a path without a valid bucket, which is logged.
    TwVolume* getVolume(const TwPath& path);
    // The fixed volume, else the mounted volume with the id.
    TwVolume* getVolumeById(int32_t volumeId);
    // The path itself when absolute, else the base path followed by it.
    TwPath makeAbsolute(const TwPath& path) const;
    // The record's "p"; when it is empty, the base path, written into the record.
    TwPath resolveRecordPath(TwRecord& record) const;

    // ----- blocking record operations: the volume's status, 3 when there is no volume or it
    // failed
    int getRecord(const TwPath& path, std::unique_ptr<TwRecord>& out);
    // On 0 the object of the record's type replaces the caller's (the previous one is deleted);
    // on failure the caller's object is left alone.
    int getObject(const TwPath& path, std::unique_ptr<TwDatastoreObject>& out) override;
    int saveRecord(TwRecord& record, uint32_t flags);
    // Saves the object's refreshed backing record; on success the object reloads itself from
    // the saved record (3 when that reload fails, though the record was saved).
    int saveObject(TwDatastoreObject& object, uint32_t flags) override;
    // Saves records[start, start + count) in one unit on the volume of the first record's path;
    // the records stay the caller's. An empty list gives 3.
    int saveRecords(int32_t bucket, const std::vector<TwRecord*>& records, size_t start, size_t count,
                    uint32_t flags, TwVolume::SaveFailures& failures, TwString& errorText);
    int removeRecord(const TwPath& path, uint32_t flags, uint32_t deletionFlags);
    int incrCounter(const TwPath& path, uint64_t initVal, uint64_t incrAmnt, std::unique_ptr<TwDatastoreCounter>& out);
    int incrCounterIfEqual(const TwPath& path, uint64_t initVal, uint64_t ifEqualVal, uint64_t incrAmnt,
                           std::unique_ptr<TwDatastoreCounter>& out);
    // A new unique dsid in the bucket (which the volume may settle).
    int reserveDsId(int32_t& bucket, TwDsId& out);
    // The bucket's change id; 0 when no volume holds the bucket or the volume failed.
    int64_t getBucketChangeId(int32_t bucket);
    int getObjectWithTest(const TwObjectType& type, std::unique_ptr<TwTestOp> test, const TwPath& path,
                          std::unique_ptr<TwDatastoreObject>& out);

    // ----- asynchronous record operations: the result (or the failure result, status 3; change
    // id 0 for the bucket's change id) reaches the listener (null: dropped)
    void getRecordAsync(const TwPath& path, TwDatastoreResponseListener* listener) override;
    // The caller's record gets the base path when its "p" is empty; otherwise it is not changed.
    void saveRecordAsync(TwRecord& record, TwDatastoreResponseListener* listener, uint32_t flags);
    void saveRecordAsync(TwDatastoreObject& object, TwDatastoreResponseListener* listener, uint32_t flags) override;
    void removeRecordAsync(const TwPath& path, TwDatastoreResponseListener* listener, uint32_t flags,
                           uint32_t deletionFlags);
    void incrCounterAsync(const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                          TwDatastoreResponseListener* listener);
    void incrCounterIfEqualAsync(const TwPath& path, uint64_t initVal, uint64_t ifEqualVal, uint64_t incrAmnt,
                                 TwDatastoreResponseListener* listener);
    void getBucketChangeIdAsync(int32_t bucket, TwDatastoreResponseListener* listener);

    // Issuing an asynchronous operation on a volume (none: the listener receives the failure
    // result): run at once by the operations above, or by a lookup task once it has mapped the
    // bucket.
    void issueGetRecord(TwVolume* volume, const TwPath& path, TwDatastoreResponseListener* listener);
    void issueSaveRecord(TwVolume* volume, const TwRecord& record, TwDatastoreResponseListener* listener,
                         uint32_t flags);
    void issueRemoveRecord(TwVolume* volume, const TwPath& path, TwDatastoreResponseListener* listener, uint32_t flags,
                           uint32_t deletionFlags);
    void issueIncrCounter(TwVolume* volume, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                          TwDatastoreResponseListener* listener);
    void issueIncrCounterIfEqual(TwVolume* volume, const TwPath& path, uint64_t initVal, uint64_t ifEqualVal,
                                 uint64_t incrAmnt, TwDatastoreResponseListener* listener);
    void issueGetBucketChangeId(TwVolume* volume, int32_t bucket, TwDatastoreResponseListener* listener);

    // ----- queries
    // The query's path made absolute against the base path and written back into the query;
    // a path other than "/" without a valid bucket is logged.
    TwPath resolveQueryPath(TwQuery& query);
    // executeQuery, executeQueryAsync and openQuery refuse a resolved path other than "/"
    // without a valid bucket with 3; openQuery refuses with 3 on a session that is not open and
    // keeps the query when the volume accepted it. closeQuery and stopQuery reach the volume
    // from the query's current path and drop the query from the open ones.
    int openQuery(TwQuery& query) override;
    int closeQuery(TwQuery& query) override;
    int stopQuery(TwQuery& query) override;
    int executeQuery(TwQuery& query) override;
    int executeQueryAsync(TwQuery& query) override;
    int getQueryResultCount(TwQuery& query, int64_t& count) override;
    // The queries opened through the session and not closed yet, in the order they were opened.
    std::vector<TwQuery*> getOpenQueries();

    // ----- searches: the volume's status, 3 when there is no volume or it failed
    // The file and folder search of the volume that holds the query's work bucket.
    int executeFileFolderSearch(TwSearchQuery& query);
    int executeSearch(TwSearchQuery& query) { return executeFileFolderSearch(query); }
    // The user search of the volume with the query's execution volume id.
    int executeUserSearch(TwSearchUserQuery& query);

    static TwLogCategory* logCategory();

private:
    // Closes or stops a query on its volume (end is the volume's operation) and forgets it.
    int endQuery(TwQuery& query, int (TwVolume::*end)(const TwAuthToken&, TwQuery&));
    // Executes a query on the volume of its path (run is the volume's operation, at once or in
    // the background); 3 when the path or the volume is not there, or the volume throws.
    int runQuery(TwQuery& query, int (TwVolume::*run)(const TwAuthToken&, TwQuery&));
    // Parks a lookup task on the session's group; on a session that is not open the task is
    // dropped at once, which answers its listener with the failure result.
    void park(std::unique_ptr<TwVolumeLookupTask> task);
    // The volume for a path that must resolve, or a TwDatastoreException "volume not found".
    TwVolume* requireVolume(const TwPath& path);

    TwVolumeManager* m_volumeManager;
    TwThreadTaskManager* m_callbackTaskManager;
    // The group of parked calls; null until the first open.
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    bool m_bOpen = false;
    TwAuthToken m_token;
    TwPath m_basePath;
    std::atomic<int32_t> m_bucketId{-1};
    std::vector<TwQuery*> m_openQueries;
    std::atomic<TwVolume*> m_fixedVolume{nullptr};
    TwRecursiveMutex m_lock;
};

// The one worker thread "TwVolumeLookupTaskMgr" on which every session's parked calls map
// their buckets, one at a time. Created and started on first use; the process keeps it.
class TwVolumeLookupTaskMgr : public TwThreadTaskManager {
public:
    static TwVolumeLookupTaskMgr* instance();
    ~TwVolumeLookupTaskMgr() override;

private:
    TwVolumeLookupTaskMgr();
};

// A parked asynchronous call: run on the lookup thread, it maps its bucket through the
// session's volume manager and issues the call through the session with the volume found (or
// none, which answers the listener with the failure result). It holds the listener's pending
// response until then. A task destroyed without having run (its group was stopped, or it could
// not be parked) answers the listener with the failure result before it lets the hold go.
class TwVolumeLookupTask : public TwTask {
public:
    // The failure result a task answers with when it does not run.
    enum class Kind { GET, SAVE, REMOVE, INCR, INCR_IF_EQUAL, BUCKET_CHID };

    TwVolumeLookupTask(Kind kind, TwDatastoreSession* session, int32_t bucket, TwDatastoreResponseListener* listener,
                       std::unique_ptr<TwPendingResponseRef> hold);
    ~TwVolumeLookupTask() override;

    void execute() override;
    // Issues the call on the volume found (or none).
    virtual void operation(TwVolume* volume) = 0;

    int32_t getBucketId() const { return m_bucketId; }

protected:
    TwDatastoreSession* m_session;
    TwDatastoreResponseListener* m_listener;
    int32_t m_bucketId;

private:
    Kind m_kind;
    std::unique_ptr<TwPendingResponseRef> m_hold;
    std::atomic<bool> m_bRan{false};
};
