#include "TwLoginManager.h"

TwLoginHandler::~TwLoginHandler() = default;

TwLoginManager& TwLoginManager::instance() {
    static TwLoginManager s_instance;
    return s_instance;
}

void TwLoginManager::setLoginHandler(TwLoginHandler* handler) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_pHandler = handler;
}

TwLoginHandler* TwLoginManager::getLoginHandler() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_pHandler;
}

void TwLoginManager::notifyIncompatibleCapability(const TwCapability& capability) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_pHandler)
        m_pHandler->notifyIncompatibleCapability(capability);
}
