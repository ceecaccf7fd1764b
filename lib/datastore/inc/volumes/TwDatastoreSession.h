#pragma once
// A component's handle on the datastore: the authentication token it acts for, a base path
// against which relative paths are made absolute, a default bucket, and the volume that each
// call goes to.
//
// A session bound to a fixed volume sends every call there. Volume failures never escape: a
// missing volume or a TwException from the volume is logged and answered with status 3, a
// temporary system error that callers retry.
//
// Queries run through the session: it makes their paths absolute, hands them to the volume
// and keeps the queries it opened, so that closing the session closes them.
#include <cstdint>
#include <vector>

#include "TwAuthToken.h"
#include "TwPath.h"
#include "TwQuerySession.h"
#include "TwRecursiveMutex.h"

class TwDatastoreObject;
class TwLogCategory;
class TwRecord;
class TwQuery;
class TwThreadTaskManager;
class TwVolume;

class TwDatastoreSession : public TwQuerySession {
public:
    // The callback task manager is the one on which the session's users run their
    // callbacks (as a rule the process-wide default manager); not owned.
    explicit TwDatastoreSession(TwThreadTaskManager* callbackTaskManager, const TwPath& basePath = TwPath(u'/'));
    // Bound to the fixed volume (not owned).
    TwDatastoreSession(TwVolume* fixedVolume, TwThreadTaskManager* callbackTaskManager,
                       const TwPath& basePath = TwPath(u'/'));
    ~TwDatastoreSession() override;
    TwDatastoreSession(const TwDatastoreSession&) = delete;
    TwDatastoreSession& operator=(const TwDatastoreSession&) = delete;

    // Copies the token, stamps the copy with the request id and marks the session open; the
    // first form draws a pseudo-random request id.
    void open(const TwAuthToken& token);
    void open(const TwAuthToken& token, int32_t requestId);
    // Marks the session closed, then closes every query opened through it, in the order they
    // were opened.
    void close();
    bool isOpen();

    const TwAuthToken& getAuthToken() const { return m_token; }
    TwThreadTaskManager* getTaskManager() const override { return m_callbackTaskManager; }
    TwVolume* getFixedVolume() const { return m_fixedVolume; }
    int32_t getBucketId() const { return m_bucketId; }
    void setBucketId(int32_t bucket);
    const TwPath& getBasePath() const { return m_basePath; }
    void setBasePath(const TwPath& path);
    // Binds the fixed volume; null unbinds it.
    void setVolume(TwVolume* volume);

    // The volume of a path: the fixed volume; none without one (or for a path without a
    // valid bucket, which is logged).
    TwVolume* getVolume(const TwPath& path);
    // The path itself when absolute, else the base path followed by it.
    TwPath makeAbsolute(const TwPath& path) const;
    // The record's "p"; when it is empty, the base path, written into the record.
    TwPath resolveRecordPath(TwRecord& record) const;

    // Blocking save of a record through the volume of its path; the volume's status, 3 when
    // there is no volume or it failed.
    int saveRecord(TwRecord& record, uint32_t flags);
    // Saves the object's refreshed backing record; on success the object reloads itself from
    // the saved record (3 when that reload fails, though the record was saved).
    int saveObject(TwDatastoreObject& object, uint32_t flags);

    // The query's path made absolute against the base path and written back into the query;
    // a path other than "/" without a valid bucket is logged.
    TwPath resolveQueryPath(TwQuery& query);
    // Queries. executeQuery, executeQueryAsync and openQuery refuse a resolved path other than
    // "/" without a valid bucket with 3; openQuery refuses with 3 on a session that is not
    // open and keeps the query when the volume accepted it. closeQuery and stopQuery reach the
    // volume from the query's current path and drop the query from the open ones.
    int openQuery(TwQuery& query) override;
    int closeQuery(TwQuery& query) override;
    int stopQuery(TwQuery& query) override;
    int executeQuery(TwQuery& query) override;
    int executeQueryAsync(TwQuery& query) override;
    int getQueryResultCount(TwQuery& query, int64_t& count) override;
    // The queries opened through the session and not closed yet, in the order they were opened.
    std::vector<TwQuery*> getOpenQueries();

    static TwLogCategory* logCategory();

private:
    // Closes or stops a query on its volume (end is the volume's operation) and forgets it.
    int endQuery(TwQuery& query, int (TwVolume::*end)(const TwAuthToken&, TwQuery&));
    // Executes a query on the volume of its path (run is the volume's operation, at once or in
    // the background); 3 when the path or the volume is not there, or the volume throws.
    int runQuery(TwQuery& query, int (TwVolume::*run)(const TwAuthToken&, TwQuery&));

    TwThreadTaskManager* m_callbackTaskManager;
    bool m_bOpen = false;
    TwAuthToken m_token;
    TwPath m_basePath;
    int32_t m_bucketId = -1;
    TwVolume* m_fixedVolume = nullptr;
    std::vector<TwQuery*> m_openQueries;
    TwRecursiveMutex m_lock;
};
