#pragma once
// The base of every syncer. A syncer follows one bucket: it queries its source session and
// writes what it finds into its target session. Download syncers go from the server to the
// local volume and remember how far they have come in change-id markers (TwChidRecord records
// in the local volume) that only ever move forwards; the upload syncer, the file syncer and the
// failed-sync resolver go the other way.
//
// Every log line of a syncer begins with its name: the user's own bucket, "_" and the syncer's
// bucket when that differs, and the role suffix ("1234_downloader", "1234_5678_downloader").
//
// A marker is held below the lowest change id of a record that this syncer failed to save, so
// that a refused record is fetched again the next time the syncer starts from its marker.
//
// Lock order: the syncer lock, then the sync set's lock (notifyInitialSyncComplete).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TwDsId.h"
#include "TwPath.h"
#include "TwString.h"

class TwChidRecord;
class TwDatastoreSession;
class TwQuery;
class TwQueryListener;
class TwRecord;
class TwSyncSet;
class TwSyncSetHost;
class TwTaskGroup;
class TwTestOp;

// The download priority: enabled, and an index 0 to 3 selecting 5000, 4000, 3000 or 2000, the
// values of the stored field "sp" (records with higher values come down first).
struct TwSyncPriority {
    bool enabled = true;
    int32_t index = 0;

    static uint32_t valueAt(int32_t index);
    uint32_t value() const { return valueAt(index); }
};
// "priority = 5000", or "not using priority".
std::ostream& operator<<(std::ostream& os, const TwSyncPriority& priority);

class TwVolumeSyncer {
public:
    // The text of a datastore status 0 to 6 ("OK" ... "WRITE_DISABLED"); "UNKNOWN" otherwise.
    static const char* statusText(int status);

    TwVolumeSyncer(TwSyncSet& syncSet, uint32_t bucket, const TwString& suffix, TwDatastoreSession* source,
                   TwDatastoreSession* target, uint32_t saveFlags);
    TwVolumeSyncer(const TwVolumeSyncer&) = delete;
    TwVolumeSyncer& operator=(const TwVolumeSyncer&) = delete;

    // Unless keepTaskGroup, stops the task group first (pending restarts are dropped); then
    // clears running, stops the query listener's callbacks, closes the query and deletes both.
    virtual void stop(bool keepTaskGroup);
    // The query's results are complete: tells the sync set, then marks the initial sync done.
    virtual void handleExecComplete();
    virtual void start() = 0;
    // Runs stop(false).
    virtual ~TwVolumeSyncer();

    const TwString& getName() const { return m_name; }
    const TwPath& getPath() const { return m_path; }
    uint32_t getBucket() const { return m_bucket; }
    TwSyncSet& getSyncSet() const { return m_syncSet; }
    TwSyncSetHost& getHost() const;
    TwDatastoreSession* getSourceSession() const { return m_sourceSession; }
    TwDatastoreSession* getTargetSession() const { return m_targetSession; }
    uint32_t getSaveFlags() const { return m_saveFlags; }
    bool isRunning();
    bool isInitialSyncComplete();
    TwTaskGroup* getTaskGroup() const { return m_taskGroup.get(); }
    std::recursive_mutex& getLock() { return m_lock; }

    // ----- change-id markers (download syncers)
    // The marker of the priority value, fetched or created on first use and then kept.
    TwChidRecord* getChidRecord(uint32_t priorityValue);
    // Moves the marker of the priority, or all four when it is disabled, to the chid.
    void recordChid(const TwSyncPriority& priority, int64_t chid);
    // Moves the marker to the chid (held below the lowest unsaved chid) when that raises it.
    void recordChidMarker(TwChidRecord& marker, int64_t chid);
    // The sync info record at the dsid; with create, made with chid 0 when missing; null when
    // missing without create. Throws TwVolumeException when the local session fails.
    std::unique_ptr<TwChidRecord> getSyncInfoRecord(const TwDsId& dsid, bool create);
    // A record with this chid was not saved: no marker passes it from now on.
    void holdMarkersBelow(int64_t chid);
    // The lowest chid not saved (0: none).
    int64_t getMarkerHold();

    // Saves the records through the session in calls of 5000, reports failures, and moves the
    // marker of the priority to the highest chid when every call succeeded. The records are
    // deleted. With lastBatch, posts the priority's TwPrioritySyncEvent.
    static void batchSave(TwVolumeSyncer* syncer, std::vector<TwRecord*>* records, TwDatastoreSession* session,
                          uint32_t saveFlags, TwSyncPriority priority, int64_t highestChid, bool lastBatch);
    // Whether the last batchSave failed; reading clears it.
    bool takeBatchSaveFailed();

    // ----- query tests
    // Objects not in step with the server: "fs" false and "f" neither 12 nor 6.
    static std::unique_ptr<TwTestOp> makeUploadTest();
    // File groups whose data must be fetched, or whose over-quota state may be retried.
    static std::unique_ptr<TwTestOp> makeFileGroupSyncTest();
    // File groups whose quota state or data needs attention.
    static std::unique_ptr<TwTestOp> makeFileGroupQuotaTest();
    // File groups in step or deleted with a server version to be downloaded.
    static std::unique_ptr<TwTestOp> makeFileSyncTest();

protected:
    // Replaces the query and listener (the previous ones are deleted); under the lock.
    void setQuery(std::unique_ptr<TwQuery> query, std::unique_ptr<TwQueryListener> listener);
    TwQuery* getQuery() const { return m_query.get(); }
    TwQueryListener* getListener() const { return m_listener.get(); }

    TwSyncSet& m_syncSet;
    const TwString m_name;
    const TwPath m_path;
    const uint32_t m_bucket;
    TwDatastoreSession* const m_sourceSession;
    TwDatastoreSession* const m_targetSession;
    const uint32_t m_saveFlags;
    bool m_running = false;
    bool m_initialSyncComplete = false;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    std::recursive_mutex m_lock;

private:
    std::unique_ptr<TwChidRecord> lookupOrCreateChidRecord(uint32_t priorityValue);

    std::unique_ptr<TwQuery> m_query;
    std::unique_ptr<TwQueryListener> m_listener;
    std::map<uint32_t, std::unique_ptr<TwChidRecord>> m_chidRecords;
    bool m_batchSaveFailed = false;
    int64_t m_markerHold = 0;
};
