#pragma once
// Differential uploads: a changed file that the server already holds goes up as an rsync delta
// against the service's signature of its previous version.
//
// Each upload is a TwDiffSyncRequest record saved in the signed-in user's bucket. The service
// attaches a "signature" version and sets DELTA_PENDING; the manager fetches the signature,
// stores the delta as the request's "delta" version and sets PATCH_PENDING; the service patches
// its copy and sets COMPLETED or FAILED. The manager follows its own requests through one open
// query ("have_local_target" and "fs" true) and tells the listeners of a version once, on their
// own task groups, how it ended. A request that stays SIGNATURE_PENDING or PATCH_PENDING for
// the time-out (300 s) fails; a version whose upload failed is not eligible again in this
// process.
//
// The manager runs on its own pool "TwDiffSyncManager" of 2 threads. One recursive lock guards
// its maps and sets; it is taken before the platform event manager's lock and a listener task
// group's lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "TwConfigListener.h"
#include "TwDsId.h"
#include "TwLifecycle.h"
#include "TwResponseListener.h"
#include "TwString.h"
#include "TwTimeValue.h"

class TwDatastoreSession;
class TwDiffSyncCodec;
class TwDiffSyncRequest;
class TwFileGroup;
class TwFileReferenceSource;
class TwQuery;
class TwStorageTxn;
class TwTaskGroup;
class TwThreadTaskManager;
class TwVolume;

// Told once how a differential upload of a version ended, on the task group it was made with.
class TwDiffSyncListener : public TwResponseListener {
public:
    explicit TwDiffSyncListener(TwTaskGroup* group) : TwResponseListener(group, false, false) {}
    virtual void handleDiffSyncComplete(bool success, const TwDsId& target, const char16_t* targetKey) = 0;
};

class TwDiffSyncManager : public TwConfigListener, public TwLifecycleListener {
public:
    using TwLifecycleListener::getName;

    // The process's manager, created on first use.
    static TwDiffSyncManager& instance();

    // A manager whose session works on the volume manager's volumes, or on the one volume given
    // (tests). Only the process's manager registers for configuration.
    explicit TwDiffSyncManager(TwVolume* fixedVolume = nullptr, bool registerForConfiguration = false);
    ~TwDiffSyncManager() override;
    TwDiffSyncManager(const TwDiffSyncManager&) = delete;
    TwDiffSyncManager& operator=(const TwDiffSyncManager&) = delete;

    // "diff_sync_manager" with its boolean "enabled" (default false); absent: unchanged.
    void configure(TwConfigElement* root) override;
    void setEnabled(bool enabled);
    bool isEnabled();

    void initialize() override {}
    // Without enabled only logs; otherwise starts the pool, opens the session as the
    // signed-in user and opens the request query.
    void start() override;
    // Closes the query and the session and stops the pool; the bookkeeping stays.
    void stop() override;
    void cleanup() override {}

    // The codec that hashes and makes deltas, and the source of file references (not owned).
    void setCodec(TwDiffSyncCodec* codec);
    void setFileReferenceSource(TwFileReferenceSource* source);
    // How long a request may stay SIGNATURE_PENDING or PATCH_PENDING (300 s).
    void setTimeoutDelay(const TwTimeValue& delay);

    bool isEligibleForDifferentialUpload(TwFileGroup& fileGroup, const TwString& storageKey);
    // Makes a request for the version unless one is under way; the listener is told of it once
    // either way. Always true.
    bool startDifferentialUpload(TwFileGroup& fileGroup, const TwString& storageKey, TwDiffSyncListener* listener);
    // Progress of a request's versions: "signature" posts 2, "delta" 5 when all bytes are
    // through and 4 before.
    void notifyFileTransferProgress(const TwDsId& groupPath, const TwString& versionKey, int64_t bytesTransferred,
                                    int64_t totalBytes);

    // The steps, public for the manager's tasks and listeners.
    void requestDifferentialUpload(const TwDsId& groupPath, const TwString& storageKey);
    void notifyRequestUpdated(TwDiffSyncRequest& request);
    void handleTimeout(const TwDsId& target, const TwString& targetKey, const TwDsId& requestPath);

    // Whether a version is under way or has failed, and whether a request has a time-out.
    bool isActive(const TwDsId& target, const TwString& targetKey);
    bool hasFailed(const TwDsId& target, const TwString& targetKey);
    bool hasTimeoutTask(const TwDsId& requestPath);
    int64_t getLastChangeId(const TwDsId& requestPath);
    TwDatastoreSession& getSession() { return *m_session; }

private:
    struct TargetInfo {
        TwDsId target;
        TwString targetKey;
        TwString targetDisplayName;
    };
    class QueryListener;
    class FileRefListener;
    class UploadTask;
    class TimeoutTask;
    class NotifyListenerTask;

    void fireStatusEvent(const TwDsId& requestPath, uint32_t value);
    void notifyListener(const TwDsId& target, const TwString& targetKey, bool success);
    void updateRequest(TwDiffSyncRequest& request);
    bool lookupTarget(TwDiffSyncRequest& request, std::unique_ptr<TwFileGroup>& out);
    void initTargetInfo(TwDiffSyncRequest& request);
    void completeRequest(TwDiffSyncRequest& request);
    void failRequest(TwDiffSyncRequest& request);
    bool createTimeoutTask(const TwDsId& target, const TwString& targetKey, const TwDsId& requestPath);
    void cancelTimeoutTask(const TwDsId& requestPath);
    TimeoutTask* takeTimeoutTask(const TwDsId& requestPath);

    bool checksumTarget(TwDiffSyncRequest& request);
    void handleDeltaPending(TwDiffSyncRequest& request);
    void generateDelta(TwDiffSyncRequest& request);
    void createDeltaFile(TwDiffSyncRequest& request, std::unique_ptr<TwStorageTxn>& writeTxn, TwString& deltaKey,
                         TwString& deltaClass);
    void openBasisReadTxn(std::unique_ptr<TwStorageTxn>& readTxn, TwDiffSyncRequest& request, int64_t& totalSize);
    void deleteTmpFile(TwDiffSyncRequest& request, const TwString& versionName);

    static TwDsId versionPath(const TwDsId& groupPath, const TwString& key);

    bool m_enabled = false;
    std::unique_ptr<TwQuery> m_query;
    std::unique_ptr<QueryListener> m_queryListener;
    std::unique_ptr<FileRefListener> m_fileRefListener;
    std::map<TwDsId, std::unique_ptr<TargetInfo>> m_targetInfos;
    std::set<TwDsId> m_activeVersions;
    std::set<TwDsId> m_failedVersions;
    std::map<TwDsId, TimeoutTask*> m_timeoutTasks;
    std::map<TwDsId, std::set<TwDiffSyncListener*>> m_listenerSets;
    std::map<TwDsId, int64_t> m_lastChangeIds;
    std::unique_ptr<TwThreadTaskManager> m_taskManager;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    std::unique_ptr<TwDatastoreSession> m_session;
    std::recursive_mutex m_lock;
    TwDiffSyncCodec* m_codec = nullptr;
    TwFileReferenceSource* m_fileReferences = nullptr;
    TwTimeValue m_timeoutDelay;
};
