#pragma once
// The download syncer of a bucket of folders shared with the user. It first fetches the whole
// contents of every shared folder not yet synced with one blocking query, then opens one query
// over the bucket from its sync info record and applies each change as it arrives (the marker
// moves every 10 records). A folder that arrives under a parent after the marker is fetched
// whole by a manual folder sync on the manual-sync session. Its sync task runs on a one-thread
// task manager "TwSharedFolderDownloadSyncer_Background" of its own.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "TwDownloadSyncer.h"

class TwChidRecord;
class TwThreadTaskManager;

class TwSharedFolderDownloadSyncer : public TwDownloadSyncer {
public:
    using FolderMap = std::map<TwPath, int32_t>;

    // The folders with their states (0: needs its initial download, -1: reset it, otherwise
    // synced). Fetches or creates the sync info record.
    TwSharedFolderDownloadSyncer(TwSyncSet& syncSet, uint32_t bucket, const FolderMap& folders);
    ~TwSharedFolderDownloadSyncer() override;

    void stop(bool keepTaskGroup) override;
    void start() override;
    void handleExecComplete() override;
    void syncRecord(const TwPath& path, std::unique_ptr<TwRecord> record, int32_t syncType, int64_t chid) override;

    // The sync task.
    void runSync();
    void runInitialQuery(int64_t chidMin, uint32_t notifyMask, const std::vector<TwPath>& folders);
    void openMainQuery();
    bool manualSyncFolder(const TwPath& folder);
    void manualSyncRecord(std::unique_ptr<TwRecord> record);
    std::set<TwPath> getFolderSet();
    int64_t getSyncInfoChid();

private:
    FolderMap m_folders;
    int64_t m_highestSyncedChid = 0;
    int64_t m_bucketChid = 0;
    bool m_initialQueryRunning = false;
    std::unique_ptr<TwChidRecord> m_syncInfo;
    std::unique_ptr<TwThreadTaskManager> m_taskManager;
    std::unique_ptr<TwTaskGroup> m_syncGroup;
    uint32_t m_recordsSinceMarker = 0;
};

// The listener of a manual folder sync: every record goes to manualSyncRecord.
class TwSyncSharedFolderDownloadListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleFailTestSpec;
    TwSyncSharedFolderDownloadListener(TwDatastoreSession* session, TwSharedFolderDownloadSyncer& syncer);
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;

private:
    TwSharedFolderDownloadSyncer& m_syncer;
};
