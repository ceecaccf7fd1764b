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
