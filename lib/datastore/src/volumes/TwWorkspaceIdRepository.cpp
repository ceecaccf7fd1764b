#include "TwWorkspaceIdRepository.h"

#include <mutex>

#include "TwTask.h"

namespace {
using Guard = std::lock_guard<TwRecursiveMutex>;
}

TwWorkspaceIdRepositoryListener::~TwWorkspaceIdRepositoryListener() = default;

// Tells the listeners registered when the id was set, skipping those removed since.
class TwWorkspaceIdRepository::NotifyListenersTask : public TwTask {
public:
    NotifyListenersTask(TwWorkspaceIdRepository& repository, std::set<TwWorkspaceIdRepositoryListener*> listeners,
                        const TwPath& workspaceId)
        : TwTask(0, nullptr), m_repository(repository), m_listeners(std::move(listeners)), m_workspaceId(workspaceId) {}

    void execute() override {
        Guard g(m_repository.m_lock);
        for (TwWorkspaceIdRepositoryListener* listener : m_listeners)
            if (m_repository.m_listeners.count(listener))
                listener->handleWorkspaceId(m_workspaceId);
    }

private:
    TwWorkspaceIdRepository& m_repository;
    const std::set<TwWorkspaceIdRepositoryListener*> m_listeners;
    const TwPath m_workspaceId;
};

TwWorkspaceIdRepository& TwWorkspaceIdRepository::instance() {
    // The default task manager, which runs the notification, is made first so that it outlives
    // the repository.
    static TwThreadTaskManager* const s_manager = TwThreadTaskManager::instance();
    (void)s_manager;
    static TwWorkspaceIdRepository s_instance;
    return s_instance;
}

TwWorkspaceIdRepository::TwWorkspaceIdRepository() = default;

TwWorkspaceIdRepository::~TwWorkspaceIdRepository() {
    if (m_pNotifyTask)
        m_pNotifyTask->complete();
    m_pNotifyTask.reset();
}

void TwWorkspaceIdRepository::setWorkspaceId(const TwPath& workspaceId) {
    Guard g(m_lock);
    // An empty id would leave the repository waiting and tell the listeners twice.
    if (!m_workspaceId.isEmpty() || workspaceId.isEmpty())
        return;
    m_workspaceId = workspaceId;
    m_pNotifyTask = std::make_unique<NotifyListenersTask>(*this, m_listeners, m_workspaceId);
    m_pNotifyTask->schedule();
}

TwPath& TwWorkspaceIdRepository::getWorkspaceId(TwPath& out) {
    Guard g(m_lock);
    out = m_workspaceId;
    return out;
}

void TwWorkspaceIdRepository::addListener(TwWorkspaceIdRepositoryListener* listener) {
    Guard g(m_lock);
    if (!m_workspaceId.isEmpty()) {
        listener->handleWorkspaceId(m_workspaceId);
        return;
    }
    m_listeners.insert(listener);
}

void TwWorkspaceIdRepository::removeListener(TwWorkspaceIdRepositoryListener* listener) {
    Guard g(m_lock);
    m_listeners.erase(listener);
}
