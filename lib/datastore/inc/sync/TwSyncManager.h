#pragma once
// The engine's sync manager: connects the client to the sync server through a remote volume,
// opens the datastore sessions every sync operation uses, owns the five single-thread pools and
// the task groups sync work runs on, decides once per run by its sync counters whether this
// client may sync, pauses, resumes and restarts syncing, follows the folders shared with the
// user bucket by bucket, and removes the local copies of what is no longer shared.
//
// Two levels of starting: the lifecycle start/stop bring the pools up and down; startSyncManager
// and stopSyncManager bring the remote volume, the sessions and the task groups up and down
// while the component stays alive (pause, resume and restarts use them).
//
// Locks: a start or stop of the sync level is serialised first; then sync_sets_mutex_ is
// always taken before mutex_; the connected flag's lock and the
// sync-status lock are leaves. Events are posted after the locks are released.
//
// Log category "datastore.sync.manager".
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "TwAuthToken.h"
#include "TwConfigListener.h"
#include "TwDsId.h"
#include "TwFileTransferListener.h"
#include "TwLifecycle.h"
#include "TwLoginInfo.h"
#include "TwLoginManager.h"
#include "TwPath.h"
#include "TwRecursiveMutex.h"
#include "TwSyncSetHost.h"
#include "TwSyncStatus.h"
#include "TwUploadListener.h"

class TwAuditDump;
class TwBucketSyncEvent;
class TwClientFailureSimpleReporter;
class TwClientFileTransferFailureReporter;
class TwCountdown;
class TwDatastoreObject;
class TwDatastoreSession;
class TwDefaultDiffSyncListener;
class TwEndpoint;
class TwFileChannel;
class TwFileChannelListener;
class TwFileGroup;
class TwFileUploadQueue;
class TwIncrCounterIfEqualChannel;
class TwQuery;
class TwReceivedShareInfo;
class TwReceivedShareInfoListener;
class TwRecord;
class TwRemoteVolume;
class TwRemoteVolumeChannelListener;
class TwServerAddress;
class TwSharedFolderSyncSet;
class TwSyncSet;
class TwSyncSetStatusEventListener;
class TwTaskGroup;
class TwTestOp;
class TwThreadTaskManager;
class TwVolumeManager;

// One running upload or download: the version path (the file group's dsid with the storage key
// as its last component), the channel that carries it (owned), its priority and its start in
// milliseconds since 1970.
struct TwTransferEntry {
    TwTransferEntry(const TwPath& versionPath, std::unique_ptr<TwFileChannel> fileChannel, uint32_t prio,
                    int64_t start);
    ~TwTransferEntry();
    TwPath path;
    std::unique_ptr<TwFileChannel> channel;
    uint32_t priority = 0;
    int64_t startTime = 0;
};

class TwSyncManager : public TwConfigListener,
                      public TwLifecycleListener,
                      public TwLoginStatusUpdateListener,
                      public TwUploadListener,
                      public TwSyncSetHost,
                      public TwFileTransferListener {
public:
    using TransferList = std::vector<std::unique_ptr<TwTransferEntry>>;
    using ChannelList = std::vector<std::unique_ptr<TwFileChannel>>;
    // The values of the transfer status events the manager posts.
    enum : int32_t { ACTIVE_UPLOAD = 6, INACTIVE_UPLOAD = 7, ACTIVE_DOWNLOAD = 8, INACTIVE_DOWNLOAD = 9 };
    // The highest signed priority: while an upload of it runs no lower one may.
    static constexpr uint32_t MAX_PRIORITY = 2147483647u;

    // The waits of the manager, in seconds.
    struct Timings {
        // How long the server sync counter read waits for its answer.
        int32_t serverCounterWait = 10;
        // The delay of the working-path restart after an undecided permission, a closed main
        // channel or a changed password.
        int32_t restartDelay = 10;
        // How long a closed remote volume or file channel lives on before it is deleted.
        int32_t deallocDelay = 300;
        // How long an idle pool of file channels stays open after a request found no work.
        int32_t idleChannelDelay = 120;
    };

    // Remove flags of the removals of no longer shared objects.
    enum : uint32_t { REMOVE_FLAGS = 80 };
    // The deepest folder level a subtree removal descends to.
    enum : uint32_t { MAX_REMOVE_DEPTH = 100 };
    // The status code of a pause-state change, of a connected-state change.
    enum : int32_t { STATUS_PAUSE = 256, STATUS_CONNECTED = 64 };

    // The process-wide manager, created on first use.
    static TwSyncManager* instance();

    // A manager over the given volume manager with the given waits, not registered with the
    // configuration manager (the process-wide one is).
    TwSyncManager(TwVolumeManager& volumeManager, const Timings& timings, bool registerListener = false);
    ~TwSyncManager() override;
    TwSyncManager(const TwSyncManager&) = delete;
    TwSyncManager& operator=(const TwSyncManager&) = delete;

    // ----- component and configuration
    // Reads sync_manager/sync_server (hostname, port, ssl) when present.
    void configure(TwConfigElement* root) override;
    void setServerAddress(const TwServerAddress& address);
    const TwServerAddress& getServerAddress() const { return *server_addr_; }
    void initialize() override {}
    // Throws TwInvalidConfigException when no local volume is mounted at "/".
    void start() override;
    void stop() override;
    void cleanup() override {}

    // ----- sync level
    void startSyncManager();
    void stopSyncManager();
    void startSync(const TwPath& path);
    void stopSync(const TwPath& path);
    void stopAll();
    void fireSyncStatusEvent(int32_t code);
    // Posts the current sync status (code 0) from a task of the restart group.
    void requestSyncStatusEvent();
    void closeShareInfoQuery();
    void startUploadFailureReporter();
    TwClientFileTransferFailureReporter* getUploadFailureReporter() { return upload_failure_reporter_.get(); }
    TwClientFailureSimpleReporter* getDownloadFailureReporter() { return download_failure_reporter_.get(); }

    // ----- accessors
    bool isConfigured() const { return configured_; }
    bool isRunning();
    bool isConnected();
    void handleMainChannelConnected();
    TwThreadTaskManager* getTaskManager() override { return task_manager_.get(); }
    TwThreadTaskManager* getBackgroundTaskManager() override { return background_task_manager_.get(); }
    TwThreadTaskManager* getRestartTaskManager() { return restart_task_manager_.get(); }
    TwThreadTaskManager* getExecQueryTaskManager() { return exec_query_task_manager_.get(); }
    TwThreadTaskManager* getRemoteBackgroundTaskManager() { return remote_background_task_manager_.get(); }
    TwTaskGroup& getDeallocGroup() { return *dealloc_group_; }
    TwPath getWorkingPath() override;
    bool isForeignBucket(const TwDsId& dsid);
    int32_t getPauseState();
    void setPauseState(int32_t state);
    TwSyncStatus getSyncStatus();
    TwDatastoreSession* getLocalSession() override { return local_session_.get(); }
    TwDatastoreSession* getRemoteSession() override { return remote_session_.get(); }
    TwDatastoreSession* getRemoteBackgroundSession() { return remote_background_session_.get(); }
    TwDatastoreSession* getManualSyncSession() override { return remote_background_session_.get(); }
    TwRemoteVolume* getRemoteVolume() { return remote_volume_.get(); }
    int32_t getVolume() const { return volume_; }
    const Timings& getTimings() const { return timings_; }

    // ----- sync permission, pause, resume and restarts
    bool isSyncAllowed();
    uint64_t getClientSyncCounter();
    uint64_t getServerSyncCounter();
    uint64_t incrementSyncCounter();
    uint64_t incrServerSyncCounterIfEqual(uint64_t expected);
    void reportSyncNotAllowed();
    void pause();
    void resume();
    void restart(const TwPath& path);
    void restartWithDelay(const TwPath& path, uint32_t seconds) override;
    void restartWorkingPathWithDelay(uint32_t seconds);
    bool isRestartScheduled(const TwPath& path);
    void setRestartScheduled(const TwPath& path, bool scheduled);
    void manualStart();
    void requestManualStart();
    void loginStatusUpdate(int status) override { passwordChanged(status); }
    void passwordChanged(int status);
    void scheduleResetSyncChid();
    void resetSyncChid();
    void resetSyncChidRecord(const TwDsId& dsid);

    // ----- shared folders and sync sets
    void addSyncPath(const TwPath& path, bool quiet, bool alwaysInProgress);
    void syncSharedFolders();
    void scheduleSyncSharedFolders(const TwPath& path);
    void notifyBucketDownloadsComplete(const TwPath& path) override { scheduleSyncSharedFolders(path); }
    void handleShareInfoUpdate(std::unique_ptr<TwDatastoreObject> object);
    void handleShareInfoUpdatesComplete();
    bool retrieveShareInfo(const TwReceivedShareInfo& info, TwDsId& folder, uint32_t& mask);
    void getBucketsToReset(std::set<uint32_t>& buckets);
    bool updateShareInfoSyncStatus(const TwDsId& folder, int32_t status);
    void postSyncSetSyncStatusChange(const TwBucketSyncEvent& event, int32_t flags);
    void notifySyncSetSyncStatusChange(const TwBucketSyncEvent& event);
    bool isParentInLocalDatastore(const TwDsId& dsid);
    bool getParentObject(TwDatastoreSession& session, const TwDatastoreObject& object,
                         std::unique_ptr<TwDatastoreObject>& parent);
    std::unique_ptr<TwSharedFolderSyncSet> createSharedFolderSyncSet(const TwDsId& folder);
    void removeSharedFolderSyncSets();
    // The sync sets by bucket (for inspection; the pointers stay the manager's).
    std::map<int32_t, TwSyncSet*> getSyncSets();
    std::vector<TwDsId> getPendingShareIds();

    // ----- removing objects
    bool removeObject(const TwDsId& dsid, uint32_t removeFlags, uint32_t deletionFlags);
    void removeAllObjects(const TwPath& path, uint32_t deletionFlags);
    bool removeFolderObjects(const TwDsId& folder, uint32_t removeFlags, uint32_t deletionFlags,
                             const std::set<TwPath>& keep, uint32_t depth);
    bool removeSyncChidRecord(const TwPath& path);
    bool removeSharedBucket(int32_t bucket);
    bool removeSharedFolder(const TwDsId& folder);

    // ----- what the sync sets ask of the manager
    // With inStepOnly, objects with local changes not yet uploaded stay.
    void removeAllObjects(const TwPath& path, uint32_t deletionFlags, bool inStepOnly) override;
    void removeFolderObjects(const TwPath& folder, uint32_t removeFlags, uint32_t deletionFlags,
                             const std::set<TwPath>& sharedFolders) override;
    void setSharedFolderSynced(const TwPath& folder, bool synced) override;
    void handleDownloadRequest(std::unique_ptr<TwFileGroup> group) override;
    void cancelDownload(TwFileGroup* group) override;
    void saveFailureReport(TwClientFailureReportObject& report) override { saveDownloadFailure(report); }
    // Hands the record to the download failure reporter, which saves it through the remote
    // session; without a remote session it is skipped (logged). The caller keeps the record.
    void saveDownloadFailure(TwClientFailureReportObject& record);

    // ----- sync index checks (each logs its answer)
    // A file group whose data must be fetched, or whose upload may be retried after a quota change.
    bool isFileSyncRequired(const TwRecord& record);
    // A record of any type not in step with the server.
    bool isMetaSyncRequired(const TwRecord& record);
    // A file group with a transfer to come, given its quota state.
    bool isPendingTransfer(const TwRecord& record);

    // ----- upload listener (the upload queue's requests)
    void requestUpload(TwFileGroup* group, uint32_t priority) override;
    void signalContinueUpload() override;
    void cancelFileToUpload(const TwDsId& dsid, const TwString& fileKey) override;

    // ----- file channels
    void connectFileChannel(std::unique_ptr<TwFileChannel>& slot, const TwPath& groupPath, const TwString& storageKey,
                            bool isDownload);
    void connectFileChannel(std::unique_ptr<TwFileChannel>& slot, const TwPath& groupPath,
                            const TwString& storageKey) {
        connectFileChannel(slot, groupPath, storageKey, true);
    }
    void connectFileChannel(std::unique_ptr<TwFileChannel>& slot) {
        connectFileChannel(slot, TwPath(u'/'), TwString(), false);
    }
    void disconnectFileChannel(std::unique_ptr<TwFileChannel> channel);
    void disconnectFileChannels(ChannelList& channels);
    // The caller holds the manager's lock.
    void closeIdleFileChannel(ChannelList& channels);
    void closeIdleUploadChannels();
    void closeIdleDownloadChannels();
    void removeTransfer(TransferList& list, TwTransferEntry* entry);
    void disconnectTransfers(TransferList& list);
    void handleClosedFileChannel(ChannelList& idle, TransferList& active, TwFileChannel* channel);
    void handleClosedDownloadChannel(TwFileChannel* channel);
    void handleClosedUploadChannel(TwFileChannel* channel);
    void postFileTransferStatusEvent(const TwPath& versionPath, int32_t status);
    static TwTransferEntry* findTransferByPath(const TransferList& list, const TwPath& path);
    static TwTransferEntry* findTransferByChannel(const TransferList& list, const TwFileChannel* channel);
    static TwTransferEntry* findLowestPriorityTransfer(const TransferList& list);

    // ----- the file channels' outcomes (their transfer listener)
    void notifyUploadComplete(const TwDsId& groupPath, const TwString& key, TwFileChannel* channel) override;
    void notifyUploadFailed(const TwDsId& groupPath, const TwString& key, uint32_t status,
                            TwFileChannel* channel) override;
    // Downloads go on to the file cache manager.
    void notifyDownloadComplete(std::unique_ptr<TwFileGroup> group, const TwString& key) override;
    void notifyDownloadFailed(std::unique_ptr<TwFileGroup> group, const TwDsId& groupPath, const TwString& key,
                              bool fatal, uint32_t status) override;
    void notifyDownloadVersionObsolete(std::unique_ptr<TwFileGroup> group, const TwString& key,
                                       std::unique_ptr<TwFileInfo> oldInfo) override;

    // ----- uploads
    void requestToUpload(const TwPath& fileGroupDsid, uint32_t priority);
    void resumeToUpload();
    void cancelActiveUpload(const TwPath& versionPath);
    void serviceUpload();
    void preemptActiveUpload(TwTransferEntry* entry);
    // The caller holds the manager's lock.
    void cancelUploadsLowerThanPriority(TransferList& list, uint32_t threshold);
    static bool hasTransferWithPriority(const TransferList& list, uint32_t priority);
    // Limits below 1 count as 1.
    void setMaxConcurrentUploads(uint32_t n);
    uint32_t getMaxConcurrentUploads();
    // The upload queue served (not owned; the process-wide one by default); set before start.
    void setUploadQueue(TwFileUploadQueue* queue) { upload_queue_ = queue; }
    void handleFileUploadCompletion(const TwDsId& fileGroup, const TwString& storageKey, TwFileChannel* channel);
    void handleFileUploadFailure(const TwDsId& fileGroup, const TwString& storageKey, int32_t status,
                                 TwFileChannel* channel);
    // Runs the differential sync listener's answer (on the main group).
    void handleDiffSyncComplete(bool success, const TwDsId& fileGroup, const TwString& storageKey);

    // ----- inspection of the transfers (copies, under the lock)
    std::vector<TwPath> getUploadPaths();
    std::vector<uint32_t> getUploadPriorities();
    std::vector<TwFileChannel*> getUploadChannels();
    std::vector<TwPath> getDownloadPaths();
    std::vector<TwFileChannel*> getDownloadChannels();
    std::vector<TwFileChannel*> getIdleUploadChannels();
    std::vector<TwFileChannel*> getIdleDownloadChannels();
    size_t getChannelListenerCount();
    TwTaskGroup& getMainGroup() { return *main_group_; }
    TwTaskGroup& getIdleUploadGroup() { return *idle_upload_group_; }
    TwTaskGroup& getIdleDownloadGroup() { return *idle_download_group_; }
    TwTaskGroup& getChannelListenerGroup() { return *channel_listener_group_; }

    // ----- state dump
    void dump(TwAuditDump& out);

private:
    // Under both locks: whether the manager runs and, when it does, the set of the path's
    // bucket (null when it has none).
    TwSyncSet* findRunningSyncSet(const TwPath& path, bool& running);
    void closeCounterChannel();
    std::unique_ptr<TwIncrCounterIfEqualChannel> newCounterChannel();
    // The entry of the upload that a result names, or null (logged) when the result is ignored:
    // the manager does not run, the channel carries no upload or another version.
    TwTransferEntry* findResultEntry(const char* caller, const TwDsId& fileGroup, const TwString& storageKey,
                                     TwFileChannel* channel);
    // Where the sync server listens, for the file channels.
    TwEndpoint serverEndpoint();
    // The test's answer for the record (false for a record of another type than a file group
    // when fileGroupsOnly), logged with what it tells.
    bool checkSyncIndex(TwTestOp& test, const TwRecord& record, bool fileGroupsOnly, const char* what);
    void startSyncSet(TwSyncSet& set);
    void stopSyncSet(TwSyncSet& set);
    void startSyncSetStatusListener();
    void stopSyncSetStatusListener();
    std::unique_ptr<TwDatastoreSession> newSession(TwRemoteVolume* volume, TwThreadTaskManager* callbacks);

    TwVolumeManager& volume_manager_;
    const Timings timings_;

    // Taken first by startSyncManager and stopSyncManager, so that a start never replaces the
    // sessions and the remote volume that a stop on another thread is still closing.
    std::recursive_mutex start_stop_mutex_;
    TwRecursiveMutex mutex_;
    TwRecursiveMutex sync_sets_mutex_;
    std::atomic<bool> configured_{false};
    bool running_ = false;
    bool restart_enabled_ = true;
    bool manual_start_req_ = false;
    bool manual_start_called_ = false;
    bool sync_allowed_checked_ = false;
    bool sync_allowed_ = false;
    bool upload_listener_registered_ = false;
    std::mutex connected_mutex_;
    bool connected_ = false;
    int32_t retries_ = 0;

    TwAuthToken token_;
    std::unique_ptr<TwServerAddress> server_addr_;
    int32_t volume_ = 0;
    TwLoginInfo login_;

    std::unique_ptr<TwThreadTaskManager> task_manager_;
    std::unique_ptr<TwThreadTaskManager> remote_background_task_manager_;
    std::unique_ptr<TwThreadTaskManager> restart_task_manager_;
    std::unique_ptr<TwThreadTaskManager> background_task_manager_;
    std::unique_ptr<TwThreadTaskManager> exec_query_task_manager_;

    std::unique_ptr<TwTaskGroup> main_group_;
    std::unique_ptr<TwTaskGroup> idle_upload_group_;
    std::unique_ptr<TwTaskGroup> idle_download_group_;
    std::unique_ptr<TwTaskGroup> dealloc_group_;
    std::unique_ptr<TwTaskGroup> control_group_;
    std::unique_ptr<TwTaskGroup> restart_group_;
    std::unique_ptr<TwTaskGroup> channel_listener_group_;
    std::unique_ptr<TwTaskGroup> background_group_;

    std::unique_ptr<TwRemoteVolume> remote_volume_;
    std::unique_ptr<TwDatastoreSession> remote_session_;
    std::unique_ptr<TwDatastoreSession> remote_background_session_;
    std::unique_ptr<TwDatastoreSession> local_session_;
    std::unique_ptr<TwDatastoreSession> restart_session_;
    std::unique_ptr<TwDatastoreSession> exec_query_session_;

    std::unique_ptr<TwIncrCounterIfEqualChannel> counter_channel_;
    std::unique_ptr<TwRemoteVolumeChannelListener> remote_volume_channel_listener_;
    std::unique_ptr<TwSyncSetStatusEventListener> sync_set_status_listener_;
    std::unique_ptr<TwQuery> share_info_query_;
    std::unique_ptr<TwReceivedShareInfoListener> share_info_listener_;
    bool share_info_complete_ = false;
    std::vector<TwDsId> pending_share_ids_;

    std::unique_ptr<TwClientFileTransferFailureReporter> upload_failure_reporter_;
    std::unique_ptr<TwClientFailureSimpleReporter> download_failure_reporter_;

    uint32_t max_uploads_ = 1;
    TwFileUploadQueue* upload_queue_;
    std::unique_ptr<TwDefaultDiffSyncListener> diff_sync_listener_;
    ChannelList idle_upload_channels_;
    ChannelList idle_download_channels_;
    TransferList uploads_;
    TransferList downloads_;
    std::map<TwFileChannel*, std::unique_ptr<TwFileChannelListener>> channel_listeners_;

    std::map<int32_t, std::unique_ptr<TwSyncSet>> sync_sets_;
    std::map<int32_t, bool> sync_set_states_;
    std::map<TwPath, bool> restart_scheduled_;

    std::mutex sync_status_mutex_;
    TwSyncStatus sync_status_;

    // The sync index checks' tests, built once. A test may keep state while it runs, so the
    // checks take turns under their own lock (a leaf).
    std::mutex query_tests_mutex_;
    std::unique_ptr<TwTestOp> meta_sync_required_test_;
    std::unique_ptr<TwTestOp> file_sync_required_test_;
    std::unique_ptr<TwTestOp> pending_transfer_test_;
};
