#include "TwLoginManager.h"

#include "TwCapability.h"

const char16_t* const kTwServiceLoginDomain = u"tarnwick";

TwLoginHandler::~TwLoginHandler() = default;
TwLoginStore::~TwLoginStore() = default;

struct TwLoginManager::State {
    std::recursive_mutex lock;
    TwLoginHandler* handler = nullptr;
};

TwLoginManager::TwLoginManager() : TwConfigListener(u"TwLoginManager", true), m_state(new State) {}

TwLoginManager::~TwLoginManager() = default;

TwLoginManager& TwLoginManager::instance() {
    static TwLoginManager* s_instance = new TwLoginManager;
    return *s_instance;
}

void TwLoginManager::configure(TwConfigElement*) {}

void TwLoginManager::setLoginHandler(TwLoginHandler* handler) {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    m_state->handler = handler;
}

TwLoginHandler* TwLoginManager::getLoginHandler() {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    return m_state->handler;
}

void TwLoginManager::notifyIncompatibleCapability(const TwCapability& capability) {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    if (m_state->handler)
        m_state->handler->capabilityNotice(capability);
}
