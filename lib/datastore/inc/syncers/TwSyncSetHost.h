#pragma once
// What the sync sets and their syncers need of the sync manager that owns them. The sync
// manager sits above the syncers and implements this; a set takes it at construction and hands
// it to its syncers.
//
// Sessions: the local session reaches the local datastore, the remote session the server (both
// deliver listener callbacks on the "TwSyncManager" task manager); the manual-sync session is a
// second remote session whose callbacks run on "TwSyncManager_Remote_Background". None is owned
// by the caller.
#include <cstdint>
#include <memory>
#include <set>

#include "TwPath.h"

class TwClientFailureReportObject;
class TwDatastoreSession;
class TwFileGroup;
class TwThreadTaskManager;

class TwSyncSetHost {
public:
    virtual ~TwSyncSetHost() = default;

    virtual TwDatastoreSession* getLocalSession() = 0;
    virtual TwDatastoreSession* getRemoteSession() = 0;
    virtual TwDatastoreSession* getManualSyncSession() = 0;
    // "TwSyncManager": the syncers' task groups and restart tasks.
    virtual TwThreadTaskManager* getTaskManager() = 0;
    // "TwSyncManager_Background": the bucket download syncer's batch saves.
    virtual TwThreadTaskManager* getBackgroundTaskManager() = 0;
    // The user's own working path (the working dsid of the user's bucket).
    virtual TwPath getWorkingPath() = 0;

    // Stops and then starts the set of the path after that many seconds.
    virtual void restartWithDelay(const TwPath& path, uint32_t seconds) = 0;
    // The bucket set of the path has its initial download complete.
    virtual void notifyBucketDownloadsComplete(const TwPath& path) = 0;
    // Queues the download of the group's requested server version; ownership passes.
    virtual void handleDownloadRequest(std::unique_ptr<TwFileGroup> group) = 0;
    // Cancels an active download of the group (may be null); the caller keeps it.
    virtual void cancelDownload(TwFileGroup* group) = 0;
    // Removes the datastore objects and file groups under the path from the local datastore
    // with the save flags; with inStepOnly only those in step with the server ("fs" true), so
    // that local changes not yet uploaded survive.
    virtual void removeAllObjects(const TwPath& path, uint32_t saveFlags, bool inStepOnly) = 0;
    // Removes a folder's objects recursively (children and graveyard members); the shared
    // folders of the set are not crossed.
    virtual void removeFolderObjects(const TwPath& folder, uint32_t saveFlags, uint32_t deletionFlags,
                                     const std::set<TwPath>& sharedFolders) = 0;
    // Sets the shared folder's synced state in its received-share-info record and saves it.
    virtual void setSharedFolderSynced(const TwPath& folder, bool synced) = 0;
    // Hands a client failure report to the failure reporting; the caller keeps the report.
    virtual void saveFailureReport(TwClientFailureReportObject& report) = 0;
};
