#pragma once
// Components that start and stop together, and the manager that drives them.
//
// Every long-lived engine component derives from TwLifecycleListener and is registered once with
// TwLifecycleManager::instance(). The application then takes all of them at once through
// initialize, start, stop and cleanup: initialise and start in registration order, stop in the
// reverse order, clean up in registration order. A component reports a failure by throwing.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include "TwString.h"

class TwLifecycleListener {
public:
    // The name (by convention the component's class name) serves the manager's log lines.
    explicit TwLifecycleListener(const TwString& name) : m_name(name) {}
    virtual ~TwLifecycleListener();

    virtual void initialize() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void cleanup() = 0;

    const TwString& getName() const { return m_name; }

private:
    const TwString m_name;
};

class TwLifecycleManager {
public:
    // The values are part of the interface: callers compare getState() with them.
    enum State : int32_t {
        UNINITIALIZED = 0,
        FAILED = 1,
        INITIALIZED = 2,
        STARTED = 3,
        STOPPED = 4,
        CLEANED_UP = 5,
    };
    // Results of the four transitions.
    enum Result : int {
        RESULT_OK = 0,        // ran over every listener
        RESULT_REFUSED = 1,   // wrong state, or a start cut short by a stop request
        RESULT_FAILED = 2,    // a listener threw; the state is now FAILED
    };

    // The process's manager, created on first use.
    static TwLifecycleManager& instance();

    // Appends the listener (not owned; nothing checks for duplicates). Accepted in every state;
    // a listener registered during a transition takes part from the next one on.
    void registerListener(TwLifecycleListener* listener);
    // Removes the first occurrence; nothing happens when it is absent.
    void unregisterListener(TwLifecycleListener* listener);

    // Allowed from UNINITIALIZED; sets the English locale, then initialises every listener.
    int initialize();
    // Allowed from INITIALIZED and STOPPED. Before each listener it checks for a stop request
    // and, when one is set, returns RESULT_REFUSED at once, leaving the state as it was.
    int start();
    // Allowed from every state: stops every listener, the last registered first.
    int stop();
    // Allowed from STOPPED: cleans every listener up, then forgets them all.
    int cleanup();

    int getState() const { return m_state.load(); }

    // Asks a start in progress (on another thread) to stop at the next listener. Never cleared.
    void requestStop();
    bool isStopRequested() const;

    TwLifecycleManager(const TwLifecycleManager&) = delete;
    TwLifecycleManager& operator=(const TwLifecycleManager&) = delete;

protected:
    TwLifecycleManager();
    ~TwLifecycleManager();

private:
    std::vector<TwLifecycleListener*> snapshot() const;

    std::vector<TwLifecycleListener*> m_listeners;
    mutable std::mutex m_lock;
    std::atomic<int32_t> m_state{UNINITIALIZED};
    bool m_stopRequested = false;
};
