#pragma once
// The small task and listener classes of the sync manager: the deferred deletion of closed
// remote volumes and file channels, the restart, pause and stop tasks of the restart pool, the
// listener of the remote volume's channels and the listener of the server counter read.
#include <cstdint>
#include <memory>
#include <sstream>

#include "TwCountdown.h"
#include "TwDatastoreResponseListener.h"
#include "TwLog.h"
#include "TwMessageChannel.h"
#include "TwPath.h"
#include "TwTask.h"
#include "TwTimeValue.h"

class TwSyncManager;

TwLogCategory* twSyncManagerLog();

// Owns an object until the task runs, delay seconds after its creation, and deletes it then
// (or with the task when it never ran).
template <class T>
class TwDeallocAsyncTask : public TwTask {
public:
    TwDeallocAsyncTask(TwTaskManager* manager, std::unique_ptr<T> object, int32_t delaySeconds)
        : TwTask(-1, manager, TwTimeValue(delaySeconds, 0)), m_object(std::move(object)) {}
    void execute() override {
        TW_LOG_DEBUG2(twSyncManagerLog(), "deallocating memory at " << static_cast<const void*>(m_object.get()));
        m_object.reset();
    }
    T* get() const { return m_object.get(); }

private:
    std::unique_ptr<T> m_object;
};

// Restarts the syncing of one path on the manager.
class TwSyncRestartTask : public TwTask {
public:
    TwSyncRestartTask(TwTaskManager* pool, TwSyncManager& manager, const TwPath& path, int32_t delaySeconds)
        : TwTask(0, pool, TwTimeValue(delaySeconds, 0)), m_manager(manager), m_path(path) {}
    void execute() override;
    const TwPath& getPath() const { return m_path; }

private:
    TwSyncManager& m_manager;
    TwPath m_path;
};

// Stops syncing (the pause) and counts the countdown down.
class TwPauseSyncManagerTask : public TwTask {
public:
    TwPauseSyncManagerTask(TwTaskManager* pool, TwSyncManager& manager, TwCountdown& countdown)
        : TwTask(0, pool), m_manager(manager), m_countdown(countdown) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
    TwCountdown& m_countdown;
};

// Runs the whole stop (stopAll) and counts the countdown down.
class TwStopSyncManagerTask : public TwTask {
public:
    TwStopSyncManagerTask(TwTaskManager* pool, TwSyncManager& manager, TwCountdown& countdown)
        : TwTask(0, pool), m_manager(manager), m_countdown(countdown) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
    TwCountdown& m_countdown;
};

// Hears the states of the remote volume's channels: a closed one restarts the whole sync
// manager after the restart delay, an open one marks the main channel connected.
class TwRemoteVolumeChannelListener : public TwChannelStatusListener {
public:
    TwRemoteVolumeChannelListener(TwTaskGroup* group, TwSyncManager& manager);
    void channelStatusChanged(int state) override;
    TwTaskGroup* getTaskGroup() override { return m_group; }

private:
    TwTaskGroup* m_group;
    TwSyncManager& m_manager;
};

// Keeps the value (or the failure status) of one fetched counter and counts the countdown down.
class TwDatastoreCounterListener : public TwDatastoreResponseListener {
public:
    TwDatastoreCounterListener(TwThreadTaskManager* manager, TwCountdown& countdown)
        : TwDatastoreResponseListener(manager), m_countdown(countdown) {}
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override;
    uint64_t getValue() const { return m_value; }
    int getStatus() const { return m_status; }

private:
    TwCountdown& m_countdown;
    uint64_t m_value = 0;
    int m_status = 0;
};

#include "TwPlatformEvent.h"
#include "TwQuery.h"

// Hands each received share info of the open query to the sync manager, and the end of the
// first batch.
class TwReceivedShareInfoListener : public TwQueryListener {
public:
    TwReceivedShareInfoListener(TwSyncManager& manager, TwCallbackTaskSource* session)
        : TwQueryListener(session), m_manager(manager) {}
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleUpdatesComplete() override;

private:
    TwSyncManager& m_manager;
};

// Forwards every bucket sync event to the sync manager's main group.
class TwSyncSetStatusEventListener : public TwPlatformEventListener {
public:
    explicit TwSyncSetStatusEventListener(TwSyncManager& manager) : m_manager(manager) {}
    void handleEvent(const TwPlatformEvent* event, int32_t priority) override;

private:
    TwSyncManager& m_manager;
};

#include "TwDiffSyncManager.h"
#include "TwDsId.h"
#include "TwString.h"

class TwFileChannel;

// Closes a disconnected file channel and hands it to the deferred deletion.
class TwCloseFileChannelTask : public TwTask {
public:
    TwCloseFileChannelTask(TwTaskManager* pool, TwSyncManager& manager, std::unique_ptr<TwFileChannel> channel);
    ~TwCloseFileChannelTask() override;
    void execute() override;

private:
    TwSyncManager& m_manager;
    std::unique_ptr<TwFileChannel> m_channel;
};

// The idle-pool time-outs: close every idle upload (download) channel.
class TwIdleUploadChannelTask : public TwTask {
public:
    TwIdleUploadChannelTask(TwTaskManager* pool, TwSyncManager& manager, int32_t delaySeconds)
        : TwTask(0, pool, TwTimeValue(delaySeconds, 0)), m_manager(manager) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
};

class TwIdleDownloadChannelTask : public TwTask {
public:
    TwIdleDownloadChannelTask(TwTaskManager* pool, TwSyncManager& manager, int32_t delaySeconds)
        : TwTask(0, pool, TwTimeValue(delaySeconds, 0)), m_manager(manager) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
};

// An upload's end as a file channel reported it, applied on the main group.
class TwNotifyUploadCompleteTask : public TwTask {
public:
    TwNotifyUploadCompleteTask(TwTaskManager* pool, TwSyncManager& manager, const TwDsId& dsid, const TwString& key,
                               TwFileChannel* channel)
        : TwTask(2, pool), m_manager(manager), m_dsid(dsid), m_key(key), m_channel(channel) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
    TwDsId m_dsid;
    TwString m_key;
    TwFileChannel* m_channel;
};

class TwNotifyUploadTaskFailed : public TwTask {
public:
    TwNotifyUploadTaskFailed(TwTaskManager* pool, TwSyncManager& manager, const TwDsId& dsid, const TwString& key,
                             int32_t status, TwFileChannel* channel)
        : TwTask(2, pool), m_manager(manager), m_dsid(dsid), m_key(key), m_status(status), m_channel(channel) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
    TwDsId m_dsid;
    TwString m_key;
    int32_t m_status;
    TwFileChannel* m_channel;
};

// The upload queue's three requests, handled one at a time on the main group.
class TwUploadRequestTask : public TwTask {
public:
    TwUploadRequestTask(TwTaskManager* pool, TwSyncManager& manager, const TwPath& dsid, uint32_t priority)
        : TwTask(2, pool), m_manager(manager), m_dsid(dsid), m_priority(priority) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
    TwPath m_dsid;
    uint32_t m_priority;
};

class TwSignalContinueUploadTask : public TwTask {
public:
    TwSignalContinueUploadTask(TwTaskManager* pool, TwSyncManager& manager) : TwTask(2, pool), m_manager(manager) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
};

class TwCancelFileToUploadTask : public TwTask {
public:
    TwCancelFileToUploadTask(TwTaskManager* pool, TwSyncManager& manager, const TwPath& versionPath)
        : TwTask(2, pool), m_manager(manager), m_path(versionPath) {}
    void execute() override;

private:
    TwSyncManager& m_manager;
    TwPath m_path;
};

// Hears the closing of one file channel and tells the manager, on the channel listener group.
class TwFileChannelListener : public TwChannelStatusListener {
public:
    TwFileChannelListener(TwTaskGroup* group, TwSyncManager& manager, TwFileChannel* channel, bool isDownload)
        : m_group(group), m_manager(manager), m_channel(channel), m_isDownload(isDownload) {}
    void channelStatusChanged(int state) override { handleChannelStatus(state); }
    void handleChannelStatus(int status);
    TwTaskGroup* getTaskGroup() override { return m_group; }

private:
    TwTaskGroup* m_group;
    TwSyncManager& m_manager;
    TwFileChannel* m_channel;
    bool m_isDownload;
};

// Hands the end of a differential upload to the manager, on its main group.
class TwDefaultDiffSyncListener : public TwDiffSyncListener {
public:
    TwDefaultDiffSyncListener(TwTaskGroup* group, TwSyncManager& manager)
        : TwDiffSyncListener(group), m_manager(manager) {}
    void handleDiffSyncComplete(bool success, const TwDsId& target, const char16_t* targetKey) override;

private:
    TwSyncManager& m_manager;
};

// A shared folder's over-quota state changed as an upload into it found out: the file group's
// name, the folder's bucket and whether it is over quota.
class TwSharedFolderQuotaEvent : public TwPlatformEvent {
public:
    TwSharedFolderQuotaEvent(const TwString& groupName, uint32_t bucketNumber, bool over)
        : TwPlatformEvent(u""), name(groupName), bucket(bucketNumber), overQuota(over) {}
    TwString name;
    uint32_t bucket;
    bool overQuota;
};
