#include "TwLifecycle.h"

#include <algorithm>

#include "TwLocale.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.lifecycle");
// Marks the moments at which the steps begin and end.
TW_LOG_CATEGORY(s_perf, "perf.framework.lifecycle");

namespace {

// Runs one transition's walk over the listeners inside the exception guard that every
// transition shares. A listener that throws ends the walk; nothing is undone.
template <class Walk>
int guardedWalk(const char* transition, std::atomic<int32_t>& state, Walk walk) {
    try {
        return walk();
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, transition << "(): TwException exception thrown: " << e);
    } catch (...) {
        TW_LOG_ERROR(s_log, transition << "(): non-TwException exception thrown");
    }
    state.store(TwLifecycleManager::FAILED);
    return TwLifecycleManager::RESULT_FAILED;
}

}  // namespace

TwLifecycleListener::~TwLifecycleListener() = default;

TwLifecycleManager& TwLifecycleManager::instance() {
    // Kept until the process ends, so that a component that unregisters from a static
    // destructor at exit still finds a manager.
    static TwLifecycleManager* manager = new TwLifecycleManager();
    return *manager;
}

TwLifecycleManager::TwLifecycleManager() = default;

TwLifecycleManager::~TwLifecycleManager() {
    std::lock_guard<std::mutex> g(m_lock);
    m_listeners.clear();
}

void TwLifecycleManager::registerListener(TwLifecycleListener* listener) {
    if (!listener)
        return;
    std::lock_guard<std::mutex> g(m_lock);
    m_listeners.push_back(listener);
}

void TwLifecycleManager::unregisterListener(TwLifecycleListener* listener) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

// The walks run over a copy taken under the lock, so that a registration from another thread
// never changes the sequence under a walk.
std::vector<TwLifecycleListener*> TwLifecycleManager::snapshot() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_listeners;
}

void TwLifecycleManager::requestStop() {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopRequested = true;
}

bool TwLifecycleManager::isStopRequested() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_stopRequested;
}

int TwLifecycleManager::initialize() {
    TW_LOG_DEBUG3(s_perf, "initialize");
    TW_LOG_INFO(s_log, "initializing...");
    if (m_state.load() != UNINITIALIZED) {
        TW_LOG_ERROR(s_log, "initialize() called when not in UNINITIALIZED state");
        return RESULT_REFUSED;
    }
    setEnglishLocale();
    const std::vector<TwLifecycleListener*> listeners = snapshot();
    const int result = guardedWalk("initialize", m_state, [&] {
        for (TwLifecycleListener* l : listeners) {
            TW_LOG_DEBUG3(s_perf, "initialize " << l->getName());
            l->initialize();
        }
        return RESULT_OK;
    });
    if (result != RESULT_OK)
        return result;
    m_state.store(INITIALIZED);
    TW_LOG_DEBUG3(s_perf, "initialized");
    TW_LOG_INFO(s_log, "initializing... done.");
    return RESULT_OK;
}

int TwLifecycleManager::start() {
    TW_LOG_DEBUG1(s_perf, "start");
    TW_LOG_INFO(s_log, "starting...");
    const int32_t state = m_state.load();
    if (state != INITIALIZED && state != STOPPED) {
        TW_LOG_ERROR(s_log, "start() called when not in INITIALIZED or STOPPED state");
        return RESULT_REFUSED;
    }
    const std::vector<TwLifecycleListener*> listeners = snapshot();
    const int result = guardedWalk("start", m_state, [&] {
        for (TwLifecycleListener* l : listeners) {
            // Cut short silently; the listeners started so far stay started.
            if (isStopRequested())
                return RESULT_REFUSED;
            TW_LOG_DEBUG2(s_perf, "start " << l->getName());
            TW_LOG_INFO(s_log, "starting " << l->getName());
            l->start();
            TW_LOG_INFO(s_log, "started " << l->getName());
        }
        return RESULT_OK;
    });
    if (result != RESULT_OK)
        return result;
    TW_LOG_DEBUG1(s_perf, "started");
    m_state.store(STARTED);
    TW_LOG_INFO(s_log, "starting... done.");
    return RESULT_OK;
}

int TwLifecycleManager::stop() {
    TW_LOG_INFO(s_log, "stopping...");
    const std::vector<TwLifecycleListener*> listeners = snapshot();
    const int result = guardedWalk("stop", m_state, [&] {
        for (auto it = listeners.rbegin(); it != listeners.rend(); ++it)
            (*it)->stop();
        return RESULT_OK;
    });
    if (result != RESULT_OK)
        return result;
    m_state.store(STOPPED);
    TW_LOG_INFO(s_log, "stopping... done.");
    return RESULT_OK;
}

int TwLifecycleManager::cleanup() {
    TW_LOG_INFO(s_log, "cleaning up...");
    if (m_state.load() != STOPPED) {
        TW_LOG_ERROR(s_log, "cleanup() called when not in STOPPED state");
        return RESULT_REFUSED;
    }
    const std::vector<TwLifecycleListener*> listeners = snapshot();
    const int result = guardedWalk("cleanup", m_state, [&] {
        for (TwLifecycleListener* l : listeners)
            l->cleanup();
        return RESULT_OK;
    });
    if (result != RESULT_OK)
        return result;  // a failed clean-up keeps the sequence
    {
        // Forget the listeners that were cleaned up; one registered meanwhile stays.
        std::lock_guard<std::mutex> g(m_lock);
        for (TwLifecycleListener* l : listeners) {
            auto it = std::find(m_listeners.begin(), m_listeners.end(), l);
            if (it != m_listeners.end())
                m_listeners.erase(it);
        }
    }
    m_state.store(CLEANED_UP);
    TW_LOG_INFO(s_log, "cleaning up... done.");
    return RESULT_OK;
}
