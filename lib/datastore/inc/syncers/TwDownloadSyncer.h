#pragma once
// Download syncers bring the server's changes into the local volume (source: the remote
// session, target: the local session, save flags 16).
//
// TwBucketDownloadSyncer follows a whole bucket: first four passes, one per priority value
// (records whose "sp" is 5000, then 4000, 3000, 2000), each in one-shot queries of at most 5000
// results ordered by change id that are saved in the background by batchSave; then one open
// query from the bucket's change id taken at the start, whose changes are applied at once and
// move the markers every 40 records.
#include <cstdint>
#include <memory>
#include <vector>

#include "TwQuery.h"
#include "TwTask.h"
#include "TwTimeValue.h"
#include "TwVolumeSyncer.h"

class TwRecord;
class TwRecordChanges;

class TwDownloadSyncer : public TwVolumeSyncer {
public:
    // The sync types of syncRecord.
    enum SyncType : int32_t { SYNC_UPDATE = 0, SYNC_REMOVE = 1, SYNC_ACCESS_REVOKED = 2 };

    TwDownloadSyncer(TwSyncSet& syncSet, uint32_t bucket);

    // The query reported an error: the sync set restarts later.
    virtual void handleQueryError();
    // Applies one result to the target session; the record (null for a revoked access) is the
    // callee's.
    virtual void syncRecord(const TwPath& path, std::unique_ptr<TwRecord> record, int32_t syncType, int64_t chid) = 0;

    // While running, schedules a stop and start of the syncer on its task group after the
    // delay.
    void restartQuery(const TwTimeValue& delay);
    // The due time of the last restart scheduled (zero when none was); restarts are checked on
    // it rather than waited out.
    TwTimeValue getLastRestartDueTime();

    // Adds the null entry that ends a change history ("c_h"/"h_v") when it is missing.
    static void checkChangeHistory(TwRecord& record);

private:
    TwTimeValue m_lastRestartDue;
};

// The query listener of both download syncers.
class TwSyncDownloadListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleFailTestSpec;
    TwSyncDownloadListener(TwDatastoreSession* session, TwDownloadSyncer& syncer);

    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) override;
    void handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing) override;
    void handleAclUpdate() override;
    void handleUpdatesComplete() override;
    void handleError() override;

private:
    TwDownloadSyncer& m_syncer;
};

// Stops and starts its syncer (keeping the task group it runs on).
class TwVolSyncerQueryRestartTask : public TwTask {
public:
    TwVolSyncerQueryRestartTask(TwVolumeSyncer& syncer, TwTaskManager* manager, const TwTimeValue& delay);
    void execute() override;

private:
    TwVolumeSyncer& m_syncer;
};

class TwBucketDownloadSyncer : public TwDownloadSyncer {
public:
    TwBucketDownloadSyncer(TwSyncSet& syncSet, uint32_t bucket);
    ~TwBucketDownloadSyncer() override;

    void start() override;
    void handleExecComplete() override;
    void syncRecord(const TwPath& path, std::unique_ptr<TwRecord> record, int32_t syncType, int64_t chid) override;

    // The chid the current pass starts from: the pass's marker; once the passes are over, the
    // bucket's change id taken at the start of the download.
    int64_t getSavedChid();
    std::unique_ptr<TwQuery> buildSyncQuery(int32_t batchSize, uint32_t& notifyMask);

    TwSyncPriority getPriority();
    int64_t getChidMarker();

private:
    std::vector<TwRecord*>* m_pendingRecords = nullptr;
    int64_t m_highestSyncedChid = 0;
    int64_t m_highestQueryChid = 0;
    int64_t m_chidMarker = 0;
    uint32_t m_resultsSoFar = 0;
    uint32_t m_resultsThisBatch = 0;
    bool m_haveSavedChid = false;
    TwSyncPriority m_priority;
    uint32_t m_notifyMask = 0;
    std::unique_ptr<TwTaskGroup> m_batchSaveGroup;
    uint32_t m_recordsSinceMarker = 0;
};
