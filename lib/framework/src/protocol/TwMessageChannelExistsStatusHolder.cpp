#include "TwMessageChannelExistsStatusHolder.h"

TwMessageChannelExistsStatusHolder::TwMessageChannelExistsStatusHolder(std::shared_ptr<TwTaskGroup> taskGroup)
    : m_pTaskGroup(std::move(taskGroup)) {}

std::unique_ptr<TwMessageChannelExistsStatusHolder::ReadGuard> TwMessageChannelExistsStatusHolder::lockIfExists() {
    m_lock.acquireRead(0);
    if (m_bExists)
        return std::make_unique<ReadGuard>(m_lock);
    m_lock.release();
    return nullptr;
}

void TwMessageChannelExistsStatusHolder::clearExists() {
    m_lock.acquireWrite(0);
    m_bExists = false;
    m_lock.release();
}
