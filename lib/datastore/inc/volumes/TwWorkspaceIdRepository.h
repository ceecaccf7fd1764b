#pragma once
// This computer's workspace id: the datastore id of the workspace object that stands for this
// installation in the account. It is set once per process (a second id is ignored) and never
// clears. Components that need it read it (empty until set) or register a listener, which hears
// of the id exactly once: from a task on the default task manager when it registered before the
// id was set, at once inside addListener when it registers afterwards.
#include <memory>
#include <set>

#include "TwPath.h"
#include "TwRecursiveMutex.h"

class TwWorkspaceIdRepositoryListener {
public:
    virtual void handleWorkspaceId(const TwPath& workspaceId) = 0;
    virtual ~TwWorkspaceIdRepositoryListener();
};

class TwWorkspaceIdRepository {
public:
    // The process's repository, created on first use.
    static TwWorkspaceIdRepository& instance();

    // An empty repository; the process uses instance(), separate ones serve tests.
    TwWorkspaceIdRepository();
    // Withdraws a notification that has not run yet.
    ~TwWorkspaceIdRepository();
    TwWorkspaceIdRepository(const TwWorkspaceIdRepository&) = delete;
    TwWorkspaceIdRepository& operator=(const TwWorkspaceIdRepository&) = delete;

    // Keeps the first id and schedules the notification of the listeners registered now;
    // later calls do nothing.
    void setWorkspaceId(const TwPath& workspaceId);
    // The id, empty when not set yet.
    TwPath& getWorkspaceId(TwPath& out);
    // Once the id is set, tells the listener at once (on the caller's thread) and keeps it not;
    // before, keeps it (once) for the notification. Not owned: it removes itself before it dies.
    void addListener(TwWorkspaceIdRepositoryListener* listener);
    void removeListener(TwWorkspaceIdRepositoryListener* listener);

private:
    class NotifyListenersTask;

    TwPath m_workspaceId{u'/'};
    std::set<TwWorkspaceIdRepositoryListener*> m_listeners;
    TwRecursiveMutex m_lock;
    std::unique_ptr<NotifyListenersTask> m_pNotifyTask;
};
