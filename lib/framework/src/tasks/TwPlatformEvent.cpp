#include "TwPlatformEvent.h"

#include <algorithm>

#include "TwConfigElement.h"
#include "TwLog.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "framework.event_manager");

TwPlatformEvent::~TwPlatformEvent() = default;

TwPlatformEventListener::~TwPlatformEventListener() = default;

TwUserEvent::TwUserEvent() : time(static_cast<uint32_t>(TwTimeValue::now().sec)) {}

TwUserEvent::TwUserEvent(const char16_t* typeName, const TwAuthToken& userToken)
    : TwPlatformEvent(typeName), token(userToken), time(static_cast<uint32_t>(TwTimeValue::now().sec)) {}

TwPlatformEventManager::TwPlatformEventManager()
    : TwLifecycleListener(u"TwPlatformEventManager"), TwConfigListener(u"TwPlatformEventManager", true) {}

void TwPlatformEventManager::configure(TwConfigElement* root) {
    TwConfigElementPtr events;
    if (root)
        root->getChild(events, u"events", false);
}

TwPlatformEventManager::~TwPlatformEventManager() = default;

TwPlatformEventManager& TwPlatformEventManager::instance() {
    static TwPlatformEventManager s_instance;
    return s_instance;
}

void TwPlatformEventManager::addListener(TwPlatformEventListener* listener) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    m_listeners.push_back(listener);
    m_listenerCount.store(m_listeners.size(), std::memory_order_relaxed);
}

void TwPlatformEventManager::removeListener(TwPlatformEventListener* listener) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it == m_listeners.end()) {
        TW_LOG_DEBUG2(s_log, "removeListener: listener not found");
        return;
    }
    size_t index = static_cast<size_t>(it - m_listeners.begin());
    m_listeners.erase(it);
    m_listenerCount.store(m_listeners.size(), std::memory_order_relaxed);
    // Deliveries under way on this thread keep their places in the shortened list.
    for (Walk* walk : m_walks) {
        if (index < walk->next)
            --walk->next;
        if (index < walk->end)
            --walk->end;
    }
}

void TwPlatformEventManager::postEvent(std::unique_ptr<TwPlatformEvent> event, int32_t priority) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    Walk walk{0, m_listeners.size()};
    m_walks.push_back(&walk);
    struct PopWalk {
        std::vector<Walk*>& walks;
        ~PopWalk() { walks.pop_back(); }
    } pop{m_walks};
    while (walk.next < walk.end) {
        TwPlatformEventListener* listener = m_listeners[walk.next++];
        listener->handleEvent(event.get(), priority);
    }
}

size_t TwPlatformEventManager::getListenerCount() {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    return m_listeners.size();
}
