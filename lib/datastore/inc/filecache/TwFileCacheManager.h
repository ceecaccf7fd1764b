#pragma once
// The file cache manager: the engine's single owner of local copies of cloud files. It keeps
// the named file caches (created on first use with the limit -1, so that they take nothing
// until a limit is set), hands out references to cached files, queues and starts downloads of
// versions that are not local yet, and lets each cache delete old files now and then.
//
// A download starts when the service loop marks the version `download_requested`, gives it a
// fresh storage key inside the cache folders and saves the file group; the file syncer's query
// sees the saved group and the sync manager fetches the bytes. Clearing the flag and saving
// stops it. Every waiting component is answered through its TwFileRefListener, on the
// listener's own task group, never from inside the call that asked.
//
// Locks: m_lock (re-entrant) guards everything; m_activityLock is taken after it only to write
// m_active, which isActive reads under m_activityLock alone (event listeners must never wait
// for m_lock). m_lock comes before any cache's lock and before the platform event manager's.
//
// Log lines go to "datastore.file.cache_manager".
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "TwConfigListener.h"
#include "TwDsId.h"
#include "TwFileRef.h"
#include "TwLifecycle.h"
#include "TwString.h"
#include "TwTimeValue.h"

class TwAuditDump;
class TwClientFileTransferFailureReporter;
class TwConfigElement;
class TwDatabase;
class TwDatastoreSession;
class TwFileCache;
class TwFileGroup;
class TwFileInfo;
class TwQuery;
class TwStorageProvider;
class TwTaskGroup;
class TwVolume;

class TwFileCacheManager : public TwConfigListener,
                           public TwLifecycleListener,
                           public TwFileReferenceSource,
                           public TwFileReferenceCounter {
public:
    static constexpr uint32_t kMaxPriority = 2147483647u;

    // The process's manager, created on first use and never destroyed, so that references
    // released while the process exits still reach it. It registers with the configuration
    // manager; file references count back to it (or to the manager started last, in tests).
    static TwFileCacheManager& instance();

    // A manager whose session finds volumes through the process's volume manager, or is bound
    // to the fixed volume (and so are the sessions of its caches).
    explicit TwFileCacheManager(TwVolume* fixedVolume = nullptr, bool registerListener = false);
    // A manager on a session of the caller's (not owned), already open.
    explicit TwFileCacheManager(TwDatastoreSession* session);
    ~TwFileCacheManager() override;
    TwFileCacheManager(const TwFileCacheManager&) = delete;
    TwFileCacheManager& operator=(const TwFileCacheManager&) = delete;

    // ----- configuration and lifecycle
    // <file_cache enabled=".."> with an optional <database .../> and
    // <cleanup interval_secs=".." max_time_secs=".."/>.
    void configure(TwConfigElement* root) override;
    void initialize() override {}
    void start() override;
    void stop() override;
    void cleanup() override;

    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled.load(); }
    bool isOpened();
    // Takes the database, which every cache created later is given; no lock.
    void setDatabase(std::unique_ptr<TwDatabase> database);
    void setCleanupInterval(int64_t seconds) { m_cleanupIntervalSecs = seconds; }
    void setCleanupMaxTime(int64_t seconds) { m_cleanupMaxTimeSecs = seconds; }
    int64_t getCleanupInterval() const { return m_cleanupIntervalSecs.load(); }
    int64_t getCleanupMaxTime() const { return m_cleanupMaxTimeSecs.load(); }
    // The due time of the scheduled cleaner task; false when none is scheduled.
    bool getNextCleanupTime(TwTimeValue& due);

    // ----- caches
    // The named cache, created when missing; the second form is for callers that hold the
    // manager's lock or must not take it. Callers name only valid caches (isValidCacheName).
    TwFileCache& getCache(const TwString& name);
    TwFileCache& getCache_nomutex(const TwString& name);
    // A name that can become a cache and a folder: not empty, ".", "..", "Cache None" or
    // "Cache pending upload", and without "/", "\" or control characters.
    static bool isValidCacheName(const TwString& name);
    void scheduleCacheCleanup(bool first);
    // One clean-up of all caches: 0, or 7 when any cache failed.
    int cacheCleanup();
    void getStatus(TwAuditDump& dump);
    void initCachesFromDb();

    // ----- cache limits
    // Applies the limit and, with updateSaved, saves it as a TwCacheLimit record; a failed
    // save throws TwVolumeException "Could not save cache limit" (the limit stays in force).
    void setCacheLimit(const TwString& name, int64_t limit, bool updateSaved);
    void setCacheLimit_nomutex(const TwString& name, int64_t limit, bool updateSaved);
    void readSavedCacheLimits();

    // ----- shared operations on versions
    // Drops the cache entries of the group's versions whose local file is gone or has another
    // size than local_size, and saves the group once when any changed.
    void evictMissingFiles(TwFileGroup& group);
    static void unlinkAndClearCacheState(TwFileInfo& info);
    static void markLocalCopyReleased(TwFileInfo& info, const TwString& storageKey, const TwString& storageClass);
    void updateActiveState();
    bool isActive();
    // Fetches the group and its version; the caller holds m_lock. On false the group pointer
    // is left as it was.
    bool lookupInfo(std::unique_ptr<TwFileGroup>& group, TwFileInfo*& info, const TwDsId& groupPath,
                    const TwString& fileKey);
    // The event that a version left the download queue (kind 5); takes no lock.
    static void notifyRemove(const TwDsId& groupPath, const TwString& fileKey);

    // ----- file references
    bool getFileReference(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                          const TwString& cacheName, uint32_t priority, bool resumable, int* status,
                          bool override) override;
    // A reference to a file already here, never downloading; counted tells whether it holds a
    // cache reference.
    bool getCachedFileReference(std::unique_ptr<TwFileRef>& reference, const TwDsId& groupPath,
                                const TwString& fileKey, bool& counted);
    void removeReference(const TwString& cacheName, const TwDsId& groupPath, const TwString& key) override;
    void notifyRetryListenersOfError(const TwFileGroup& group, const TwString& fileKey);
    // The listeners waiting for the version's file (not owned).
    std::vector<TwFileRefListener*> getWaitingListeners(const TwDsId& groupPath, const TwString& fileKey);

    // ----- download queue
    static void setListenerTaskPriority(TwFileRefListener* listener, uint32_t priority);
    void reprioritizeDownload(const TwDsId& groupPath, const TwString& fileKey, uint32_t priority);
    bool getDownloadPriority(const TwDsId& groupPath, const TwString& fileKey, uint32_t& priority);
    bool cancelFileRefListener(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener);
    bool cancelActiveDownload(const TwPath& versionPath, bool requeue = false);
    int cancelDownloadsLowerThanPriority(uint32_t target);
    void setMaxConcurrentDownloads(uint32_t count);
    bool hasActiveDownloadAtPriority(uint32_t priority);
    void serviceDownloadQueue();

    // ----- placing files in and out of the caches (statuses: 0 done, 1 no room, 2 version not
    // found, 3 not assigned to a cache or not in it, 4 no storage key could be made, 5 the save
    // failed, 6 the move failed, 8 no local copy or key, 9 another reference is held, 11 a
    // folder of the move is missing)
    // Enters a version whose file is in the cache store into the cache, unreferenced.
    int cacheLocalFile(TwFileGroup& group, const TwString& fileKey, const TwString& cacheName);
    // Moves the version's file (from currentPath when given, else from its storage key) into
    // the cache store under a new key and enters it into the cache.
    int moveToCache(TwFileGroup& group, const TwString& fileKey, const TwString& cacheName,
                    const TwPath* currentPath = nullptr);
    // Moves the referenced cached file to the destination path under a key of the provider,
    // and forgets it in its cache. The reference is destroyed before the call returns.
    int releaseFile(std::unique_ptr<TwFileRef> reference, const TwPath& destination, TwStorageProvider& provider);
    // After a download completes: copies the file to the versions recorded as waiting for it
    // (versions copied from the downloaded group that are queued for their own download) and
    // answers their listeners. The caller holds m_lock.
    void copyFileToPendingReplicas(TwFileGroup& group, const TwString& fileKey);
    // Copies the source's file into the cache for the replica's version and saves and caches
    // it: 0, 1 no room, 2 the version is missing or the copy could not be linked, 4 the copy
    // failed, 5 the save failed, 7 "Cache None", or the status of cacheLocalFile. A copy that
    // the replica does not keep is removed again.
    int copyReplicatedFile(TwFileGroup& replica, const TwString& fileKey, TwFileInfo& source,
                           const TwString& cacheName);
    // Moves a stored file; an existing destination is never replaced.
    static int renameFile(const TwString& fromKey, const TwString& toKey, const TwPath* fromPath, bool makeParents);

    // ----- restart: clears the download marks a shutdown left behind, then requests every
    // resumable version again under the resumed-download listener
    void resetActiveDownloads();
    void triggerResumableDownloads();

    // ----- the standing queries
    // "evictOnUpload": deletes the local copy of a version that a cache wanted to evict
    // before the server had it, once the server has it. "listenForRemoves": evicts the cached
    // files of a removed group and fails its downloads.
    void openEvictOnUploadQuery();
    void openRemoveQuery();
    void evictOnUpload(const TwFileGroup& group);
    void purgeDeletedFileGroup(const TwFileGroup& group);

    // ----- download outcomes, reported by the file channel (from its own threads)
    // The data arrived and the channel saved the version with its local copy.
    void notifyDownloadComplete(std::unique_ptr<TwFileGroup> group, const TwString& fileKey);
    void notifyDownloadFailed(const TwDsId& groupPath, const TwString& fileKey, bool fatal, int32_t status);
    void notifyDownloadFailed(std::unique_ptr<TwFileGroup> group, const TwString& fileKey, bool fatal, int32_t status);
    // The group was deleted or the version left it while it was fetched; version is the
    // channel's copy from before its save.
    void notifyDownloadVersionObsolete(std::unique_ptr<TwFileGroup> group, const TwString& fileKey,
                                       const TwFileInfo& version);
    // Failure counts of downloads waiting for a retry, and the due time of a pending retry task.
    int32_t getDownloadRetryCount(const TwDsId& groupPath, const TwString& fileKey);
    bool getRetryDueTime(const TwDsId& groupPath, const TwString& fileKey, TwTimeValue& due);
    // Runs a retry now: the retry task's work.
    void retryDownload(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                       const TwString& cacheName, uint32_t priority, bool resumable, int* status, bool override);
    TwFileRefListener* getResumedDownloadListener();
    TwClientFileTransferFailureReporter& getFailureReporter() { return *m_failureReporter; }

    TwDatastoreSession& getSession() { return *m_session; }

private:
    struct DownloadRequest {
        TwDsId groupPath;
        int64_t totalSize = 0;
        TwString fileKey;
        TwString cacheName;
        TwDsId sourcePath;
    };
    struct FileRefListenerEntry {
        TwFileRefListener* listener;
        uint32_t priority;
        TwString cacheName;
    };
    using ListenerList = std::list<FileRefListenerEntry>;
    class TwResumedDlListener;
    class TwEvictOnUploadListener;
    class TwFileCacheListener;

    void construct(bool registerListener);
    std::unique_ptr<TwDatastoreSession> newCacheSession();
    bool adoptCacheName(TwFileGroup& group, const TwString& fileKey, const TwString& cacheName);
    void deliver(TwFileRefListener* listener, std::unique_ptr<TwFileGroup> group, const TwString& fileKey);
    // Answers every listener of the version with an error, on a copy of the group (or a group
    // object of that path when none could be read), and forgets the list.
    void failListeners(const TwDsId& groupPath, const TwString& fileKey, const TwFileGroup* group);

    void handleRefRequestViaDownload(uint32_t priority, TwFileRefListener* listener, std::unique_ptr<TwFileGroup> group,
                                     const TwString& fileKey, const TwString& cacheName);
    void addListener(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                     uint32_t priority, const TwString& cacheName);
    bool appendListener(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                        const TwString& cacheName, uint32_t priority);
    bool addRetryListener(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                          const TwString& cacheName, uint32_t priority);
    void queueDownload(const TwDsId& groupPath, std::unique_ptr<TwFileGroup> group, const TwString& fileKey,
                       const TwString& cacheName, uint32_t priority);
    void validateActiveDownloadPriority();
    bool reserveQueuedDownloadSpace();
    bool checkQueuedDownloadListeners(const DownloadRequest& request, uint32_t priority);
    void addPendingReplica(const TwPath& source, const TwPath& destination);
    // The front request and its priority; null when the queue is empty.
    DownloadRequest* front(uint32_t* priority);
    bool queueEmpty() const;

    void handleCompletedDownload(std::unique_ptr<TwFileGroup> group, const TwString& fileKey);
    void handleFailedDownload(std::unique_ptr<TwFileGroup> group, const TwString& fileKey, bool fatal,
                              bool groupRemoved = false);
    void handleObsoleteDownload(std::unique_ptr<TwFileGroup> group, const TwString& fileKey, const TwFileInfo& version);
    void abortedDownloadCleanup(const TwDsId& groupPath, const TwString& fileKey, const TwFileInfo& version,
                                const TwPath& path, bool unlink);
    // Frees the slot and every reservation of a version whose group cannot be read.
    void abandonActiveDownload(const TwDsId& groupPath, const TwString& fileKey);
    void postCountedReference(TwFileRefListener* listener, std::unique_ptr<TwFileGroup> group, const TwString& fileKey,
                              TwFileCache* cache);
    void notifyListeners(std::unique_ptr<TwFileGroup> group, const TwString& fileKey, TwFileCache* cache);
    void notifyRetryListeners(const TwFileGroup& group, const TwString& fileKey);
    void failRetryListeners(const TwFileGroup& group, const TwString& fileKey);
    void removeRetryTask(const TwPath& path);

    std::recursive_mutex m_lock;
    std::unique_ptr<TwDatastoreSession> m_ownSession;
    TwDatastoreSession* m_session;
    TwVolume* m_fixedVolume;
    std::map<TwString, std::unique_ptr<TwFileCache>> m_caches;
    std::map<TwPath, ListenerList> m_fileRefListeners;
    std::map<uint32_t, std::deque<std::unique_ptr<DownloadRequest>>> m_downloadQueue;
    std::map<TwPath, int32_t> m_downloadRetries;
    std::map<TwPath, TwTimeValue> m_retryTasks;  // the paths with a retry task, and its due time
    std::set<TwPath> m_releasedFiles;
    std::map<TwPath, uint32_t> m_activeDownloads;
    std::multimap<TwPath, TwPath> m_pendingReplicas;
    std::map<TwPath, ListenerList> m_retryListeners;
    std::atomic<bool> m_enabled{false};
    bool m_opened = false;
    std::unique_ptr<TwDatabase> m_database;
    std::unique_ptr<TwResumedDlListener> m_resumedDlListener;
    std::unique_ptr<TwQuery> m_removeQuery;
    std::unique_ptr<TwFileCacheListener> m_removeListener;
    std::unique_ptr<TwQuery> m_evictOnUploadQuery;
    std::unique_ptr<TwEvictOnUploadListener> m_evictOnUploadListener;
    std::mutex m_activityLock;
    bool m_active = false;
    uint32_t m_maxConcurrentDownloads = 1;
    std::unique_ptr<TwTaskGroup> m_retryTaskGroup;
    std::unique_ptr<TwTaskGroup> m_cleanerTaskGroup;
    std::unique_ptr<TwClientFileTransferFailureReporter> m_failureReporter;
    std::atomic<int64_t> m_cleanupIntervalSecs{43200};
    std::atomic<int64_t> m_cleanupMaxTimeSecs{432000};
    TwTimeValue m_nextCleanup;  // zero while no cleaner task is scheduled
};
