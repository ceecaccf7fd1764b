#include "TwListnerCallerTaskDeleterTask.h"

#include "TwTaskGroup.h"

TwListnerCallerTaskDeleterTask::TwListnerCallerTaskDeleterTask(TwTask* toDelete, TwThreadTaskManager* manager)
    : TwTask(0, manager), m_toDelete(toDelete) {}

TwListnerCallerTaskDeleterTask::~TwListnerCallerTaskDeleterTask() { delete m_toDelete; }

std::unique_ptr<TwTaskGroup> makeListenerTaskGroup(TwTaskGroup* listenerGroup) {
    if (!listenerGroup || listenerGroup->ownsTasks())
        return nullptr;
    auto group = std::make_unique<TwTaskGroup>(true, true, listenerGroup->getTaskManager());
    group->start();
    return group;
}
