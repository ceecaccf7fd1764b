#pragma once
// The process-wide reactor and the threads that run it.
//
// open() installs a thread-pool reactor as ACE's process-wide reactor (ACE_Reactor::instance)
// and starts the reactor threads; every socket and timer of the engine is served on them until
// close(). Components reach the reactor through ACE_Reactor::instance(), not through this
// object. A reactor call-back that throws is logged and the thread goes on serving.
//
// It reads the element `event_loop` of the configuration root once:
//     <event_loop num_threads="2"/>
// Its rule asks for the element with a `num_threads` above 0; configure itself takes one
// thread when either is missing, and a loop that no configuration reaches has one thread too.
#include <cstdint>
#include <memory>

#include "TwConfigListener.h"
#include "TwLifecycle.h"

class ACE_Reactor;

class TwEventLoop : public TwConfigListener, public TwLifecycleListener {
public:
    using TwLifecycleListener::getName;

    // Registers with the configuration manager as "TwEventLoop".
    TwEventLoop();
    ~TwEventLoop() override;
    TwEventLoop(const TwEventLoop&) = delete;
    TwEventLoop& operator=(const TwEventLoop&) = delete;

    static TwEventLoop* instance();

    // Reads the child `event_loop` of the configuration root once: its `num_threads`
    // (default 1), or 1 thread without the element.
    void configure(TwConfigElement* root) override;
    bool isConfigured() const { return m_bConfigured; }

    // Takes effect at the next open.
    void setNumThreads(int32_t count) { m_cThreads = count; }
    int32_t getNumThreads() const { return m_cThreads; }
    bool isOpen() const { return m_bOpen; }

    // Lifecycle: start opens, stop closes.
    void initialize() override {}
    void start() override { open(); }
    void stop() override { close(); }
    void cleanup() override {}

    // Installs the reactor and starts the threads; a thread that cannot be started raises
    // TwSysException (the ones started keep serving). Returns 0.
    int open();
    // Ends the event loop, joins the threads, uninstalls the reactor and sets the thread
    // count to 0. Does nothing on a closed loop. Returns 0.
    int close();
    // The body of one reactor thread; the first one claims the reactor's ownership.
    int runOneReactorThread(bool first);

private:
    std::unique_ptr<unsigned long[]> m_threadIds;
    // One reactor thread from construction, as a configuration without the element gives.
    int32_t m_cThreads = 1;
    bool m_bOpen = false;
    bool m_bConfigured = false;
    ACE_Reactor* m_pReactor = nullptr;
};
