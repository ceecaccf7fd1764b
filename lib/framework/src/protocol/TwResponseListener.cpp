#include "TwResponseListener.h"

#include "TwCallbackTaskSource.h"
#include "TwTaskGroup.h"

TwResponseListener::TwResponseListener(TwCallbackTaskSource* session, bool start)
    : TwResponseListener(session ? session->getTaskManager() : nullptr, start) {}

TwResponseListener::TwResponseListener(TwTaskGroup* group, bool ownsGroup, bool start)
    : m_taskGroup(group), m_ownsTaskGroup(ownsGroup) {
    if (start && m_taskGroup)
        m_taskGroup->start();
}

TwResponseListener::TwResponseListener(TwThreadTaskManager* manager, bool start)
    : m_taskGroup(new TwTaskGroup(true, true, manager)), m_ownsTaskGroup(true) {
    if (start)
        m_taskGroup->start();
}

void TwResponseListener::stop() {
    if (!m_ownsTaskGroup || !m_taskGroup || !m_taskGroup->isStarted())
        return;
    // From one of the group's own tasks every earlier task has run already (the group is
    // serial), and waiting for the rest would wait for the caller itself.
    if (!m_taskGroup->isCallerInTask())
        m_taskGroup->waitForAllTasks();
    m_taskGroup->stop();
}

void TwResponseListener::stopNoWait() {
    if (m_ownsTaskGroup && m_taskGroup)
        m_taskGroup->stop();
}

TwResponseListener::~TwResponseListener() {
    if (!m_ownsTaskGroup || !m_taskGroup)
        return;
    TwTaskGroup* group = m_taskGroup;
    m_taskGroup = nullptr;
    if (group->isCallerInTask()) {
        // The running task still belongs to the group: the group goes once it has left.
        group->stop();
        group->release();
    } else {
        delete group;
    }
}
