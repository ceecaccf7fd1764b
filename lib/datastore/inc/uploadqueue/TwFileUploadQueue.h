#pragma once
// The queue of the file versions that exist on this machine and still have to reach the
// server. It keeps a copy of the file info of every waiting version, orders the versions by
// upload priority (TwUploadPriorityQueue), hashes each file on a background thread before it
// is handed out, wakes the upload listeners and announces each version's place in the queue
// through "file_upload_status" platform events.
//
// Versions are named by their version path id: the file group's dsid path with the version's
// file key as last component.
//
// Locks: m_queueLock guards everything but the hash map, which m_hashLock guards; m_hashLock
// is only ever taken after m_queueLock, or alone by a hash task storing its result.
// Log lines go to "datastore.fileuploadqueue".
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "TwCountdown.h"
#include "TwDsId.h"
#include "TwFileHasher.h"
#include "TwLifecycle.h"
#include "TwPath.h"
#include "TwRecursiveMutex.h"
#include "TwString.h"
#include "TwUploadPriorityQueue.h"

class TwAuditDump;
class TwDatastoreSession;
class TwFileGroup;
class TwFileInfo;
class TwQuery;
class TwUploadQueryListener;
class TwUploadRetryTask;
class TwVolume;
class TwLogCategory;
class TwMerkleTreeFileHash;
class TwTaskGroup;
class TwThreadTaskManager;
class TwUploadListener;

// Where the queue finds the display name of an upload in progress (the sync status manager's
// list of active transfers) when it re-announces a pre-empted upload.
class TwActiveUploadNames {
public:
    virtual ~TwActiveUploadNames();
    // The display name of the first active upload of the file key; false when there is none.
    virtual bool findActiveUploadName(const TwString& fileKey, TwString& name) = 0;
};

// What a hash was computed from: the file's size, modification time and inode, read before and
// after the read. A hash whose file no longer shows the same values is computed again.
struct TwUploadFileStamp {
    bool known = false;  // false: the key names no local file, or it could not be read
    int64_t size = 0;
    int64_t modifiedNs = 0;
    uint64_t inode = 0;

    bool operator==(const TwUploadFileStamp& o) const {
        return known == o.known && size == o.size && modifiedNs == o.modifiedNs && inode == o.inode;
    }
    bool operator!=(const TwUploadFileStamp& o) const { return !(*this == o); }
    // The stamp of the local file behind a "file://" storage key; unknown for any other key.
    static TwUploadFileStamp read(const TwString& storageKey);
};

class TwFileUploadQueue : public TwLifecycleListener {
public:
    // Tries of a hash task whose file keeps changing while it is read.
    static constexpr int kHashAttempts = 5;

    // Retry delays double from 2 s up to this many seconds.
    static constexpr int64_t kMaxRetryDelaySeconds = 7200;

    // The session finds volumes through the process's volume manager, or uses the fixed volume.
    explicit TwFileUploadQueue(TwVolume* fixedVolume = nullptr);
    ~TwFileUploadQueue() override;
    TwFileUploadQueue(const TwFileUploadQueue&) = delete;
    TwFileUploadQueue& operator=(const TwFileUploadQueue&) = delete;

    // The process-wide queue, made on first use.
    static TwFileUploadQueue* instance();
    static TwLogCategory* logCategory();

    void initialize() override {}
    // Without a configured sync manager nothing starts. Otherwise starts the task managers,
    // opens a new session and, once the share-info updates are complete, the query.
    void start() override;
    // Closes the query, drops pending tasks (without running them) and stops the task
    // managers; the containers keep their content.
    void stop() override;
    void cleanup() override {}

    // Whether the sync manager is configured (it has a sync server); none set: not configured.
    void setConfigurationCheck(std::function<bool()> isConfigured);
    // The clock of the file info validation of retried uploads (milliseconds since the epoch).
    void setValidatorClock(std::function<int64_t()> clock);
    // The sync manager's share-info updates are complete: the query may open.
    void notifyShareInfoUpdatesComplete();
    void dumpStatus(TwAuditDump& dump);

    // --- file groups from the query -------------------------------------------------------
    void queueFileUploads(std::unique_ptr<TwFileGroup> group);
    void queueFileInfoForUpload(const TwDsId& dsid, const TwString& fileKey, std::unique_ptr<TwFileInfo> info,
                                std::unique_ptr<TwFileGroup> group, bool locked);
    void queueNotSyncedFile(TwFileGroup& group);
    void dequeueNotSyncedFile(TwFileGroup& group);
    void dequeueFileUploads(TwFileGroup& group);
    void handleUpdate(std::unique_ptr<TwFileGroup> group);
    void handleRemove(std::unique_ptr<TwFileGroup> group);
    void handleFailTestSpec(std::unique_ptr<TwFileGroup> group);

    // --- outcomes -------------------------------------------------------------------------
    void handleFileUploadCompletion(const TwDsId& dsid, const TwString& fileKey);
    void notifyFileUploadFailed(const TwDsId& dsid, const TwString& fileKey, bool conflict);
    void handleFatalFileUploadFailure(const TwDsId& dsid, const TwString& fileKey);
    void notifyDifferentialUpload(const TwDsId& dsid, const TwString& fileKey);
    void notifyDifferentialUploadComplete(bool success, const TwDsId& dsid, const TwString& fileKey);
    void cancelActiveUpload(const TwPath& pathId);
    // Drops the buffered versions of the group that it no longer holds with a local copy.
    void removePrunedVersions(TwFileGroup& group);
    void cancelFileToUpload(const TwDsId& dsid, const TwString& fileKey);

    // --- retries --------------------------------------------------------------------------
    void handleRequestRetryFileUpload(const TwDsId& dsid, const TwString& fileKey, bool conflict);
    // Validates from two prior failures on, then schedules the retry task.
    void scheduleUploadRetry(const TwDsId& dsid, const TwString& fileKey, uint32_t priorFailures);
    void reQueueFailedUpload(const TwDsId& dsid, const TwString& fileKey);
    void notifyIoError(const TwString& storageKey);
    void clearIoError(const TwPath& pathId);
    // 2 raised to priorFailures + 1, at most kMaxRetryDelaySeconds.
    static int64_t retryDelaySeconds(uint32_t priorFailures);
    // The retry tasks waiting to run: path id and delay in seconds from their creation.
    std::vector<std::pair<TwPath, int64_t>> pendingRetries();

    // Listeners stay the caller's; one already registered is not added again.
    void addUploadListener(TwUploadListener* listener);
    // A listener that goes away first withdraws itself; an unknown one changes nothing.
    void removeUploadListener(TwUploadListener* listener);
    size_t countUploadListener(const TwUploadListener* listener);
    void setHasherFactory(TwFileHasherFactory factory);
    void setActiveUploadNames(TwActiveUploadNames* names);

    // --- ordering and notices -------------------------------------------------------------
    // Stores the file info (replacing the buffered one, whose hash goes when the storage key,
    // size or modification time differ), then insertIntoQueue.
    void addFileInfo(const TwPath& pathId, const TwDsId& dsid, const TwString& fileKey,
                     std::unique_ptr<TwFileInfo> info, uint32_t priority, TwFileGroup* group, bool locked,
                     bool atFront);
    // Inserts (or moves) the version; hashes it at once when the queue held at most one entry
    // and no hash was in flight; with a group, announces the new place.
    void insertIntoQueue(const TwPath& pathId, const TwDsId& dsid, const TwString& fileKey, uint32_t priority,
                         TwFileGroup* group, bool locked, bool atFront);
    // Moves a queued version to the group's current "upload_priority" of the key: the front
    // keeps its place while it does not fall below its successor, any other version goes to the
    // back of its new priority with a new notice. False when the version is not queued.
    bool updateQueuedPriority(TwFileGroup& group, const TwString& fileKey);
    bool staysAtFront(const TwPath& pathId, uint32_t newPriority);
    void keepAtFront(const TwPath& pathId, uint32_t newPriority);
    void reinsertIntoQueue(const TwPath& pathId, TwFileGroup& group, const TwString& fileKey, uint32_t newPriority);

    void notifyPositioninQueue(const TwPath& pathId, const TwDsId& dsid, const TwString& fileKey,
                               const TwPath& precedingPath, bool locked, const TwString& name);
    void notifyAdd(const TwDsId& dsid, const TwString& fileKey, const TwPath& precedingPath, int64_t size,
                   bool locked, const TwString& name);
    void notifyRemove(const TwDsId& dsid, const TwString& fileKey);
    void notifyRemoveWithSize(const TwDsId& dsid, const TwString& fileKey, int64_t size);

    // Hands each listener its own clone of the group; the given group is freed.
    void sendRequestToUpload(std::unique_ptr<TwFileGroup> group, uint32_t priority);
    void signalContinueUpload();

    // --- choosing the next upload ---------------------------------------------------------
    // The front-most queued version not in skip, with a copy of its buffered file info and of
    // its hash, computed first when missing or stale. A version whose file cannot be hashed is
    // never handed out: the next one is served. The version stays queued.
    bool getNextFileReadyToUpload(TwPath& pathId, std::unique_ptr<TwMerkleTreeFileHash>& hash,
                                  std::unique_ptr<TwFileInfo>& info, const std::set<TwPath>& skip);
    // The front without hashing or waiting.
    bool getNextUpload(TwPath& pathId);
    // Starts the hash of the version served after the given one.
    void hashNextToFront(const TwDsId& dsid, const TwString& fileKey);
    // Re-announces a version whose upload was stopped: a removal, then its place with its own
    // path id as preceding entry when it is the front.
    void notifyUploadPreempted(const TwPath& pathId);

    // --- hashing --------------------------------------------------------------------------
    // Schedules a hash task unless the version is hashed already.
    void scheduleHash(const TwPath& pathId);
    // Stores a hash task's result (null: hashing failed) and counts the task done.
    void storeHashResult(const TwString& storageKey, const TwPath& pathId, std::unique_ptr<TwMerkleTreeFileHash> hash,
                         const TwUploadFileStamp& stamp);
    // Frees the version's hash; false when it had none.
    bool eraseHash(const TwPath& pathId);

    // --- state, for the queue's callers and tests -----------------------------------------
    bool isStarted();
    bool isRunning();
    bool hasSession();
    bool hasFileInfo(const TwPath& pathId);
    int tryCount(const TwPath& pathId);
    bool isCompleted(const TwPath& pathId);
    bool isFatal(const TwPath& pathId);
    bool isNotSynced(const TwDsId& dsid);
    bool isInDifferentialUpload(const TwPath& pathId);
    size_t queueSize();
    bool hasHashEntry(const TwPath& pathId);
    int32_t hashesInFlight();
    // Waits until no hash task is in flight.
    void waitForHashes();
    // Serving order with priorities.
    std::vector<std::pair<TwPath, uint32_t>> queuedVersions();

private:
    friend class TwFileHashTask;
    friend class TwUploadRetryTask;

    // Opens the query; called with m_queueLock held.
    void readyToUpload();
    // Stops the groups and the managers; called without m_queueLock, so that a callback or
    // task waiting for it can finish.
    void stopTasks();
    // "<name>: not running" when the queue does not run.
    bool checkRunning(const char* name);
    void cancelRetriesOf(const TwDsId& dsid);
    // The first steps of a failed attempt: the path id, without I/O errors, and without its
    // hash on a conflict (the server found other bytes).
    TwPath forgetFailedAttempt(const TwDsId& dsid, const TwString& fileKey, bool conflict);

    struct HashEntry {
        std::unique_ptr<TwMerkleTreeFileHash> hash;  // null: hashing failed
        TwString storageKey;                         // the key whose data was hashed
        TwUploadFileStamp stamp;                     // the file as it was hashed
    };

    // Hashes one file with the factory's hasher; null on any failure (logged).
    std::unique_ptr<TwMerkleTreeFileHash> hashStorageKey(const TwString& storageKey);
    // Whether the entry still describes the data of the buffered file info. Under both locks.
    bool hashIsCurrent(const HashEntry& entry, const TwFileInfo& info) const;
    // A hash task ended without running (dropped at stop).
    void hashTaskDropped();

    TwRecursiveMutex m_queueLock;
    TwRecursiveMutex m_hashLock;

    std::unique_ptr<TwThreadTaskManager> m_taskManager;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    std::unique_ptr<TwThreadTaskManager> m_backgroundTaskManager;
    std::unique_ptr<TwTaskGroup> m_backgroundTaskGroup;
    std::unique_ptr<TwThreadTaskManager> m_notificationTaskManager;
    std::unique_ptr<TwTaskGroup> m_notificationTaskGroup;
    TwCountdown m_hashCountdown{0};

    TwVolume* m_fixedVolume;
    std::unique_ptr<TwDatastoreSession> m_session;
    std::unique_ptr<TwQuery> m_query;
    std::unique_ptr<TwUploadQueryListener> m_queryListener;
    std::function<bool()> m_isConfigured;
    std::function<int64_t()> m_validatorClock;

    bool m_started = false;
    bool m_updatesComplete = false;
    bool m_running = false;

    std::map<TwPath, int> m_tryMap;
    std::set<TwPath> m_notSyncedSet;
    std::set<TwPath> m_fatalSet;
    std::set<TwPath> m_completedSet;
    std::set<TwPath> m_differentialUploadSet;
    std::map<TwString, int> m_ioErrorMap;

    std::mutex m_retryLock;  // guards m_retryTasks alone
    std::set<TwUploadRetryTask*> m_retryTasks;

    std::map<TwPath, std::unique_ptr<TwFileInfo>> m_finfoUploadMap;
    TwUploadPriorityQueue m_uploadQueue;
    std::map<TwPath, HashEntry> m_hashMap;
    std::vector<TwUploadListener*> m_uploadListeners;
    TwFileHasherFactory m_hasherFactory;
    TwActiveUploadNames* m_activeUploadNames = nullptr;
};
