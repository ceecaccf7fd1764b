#pragma once
// The process-wide reactor and the threads that run it.
//
// open() installs a thread-pool reactor as ACE's process-wide reactor (ACE_Reactor::instance)
// and starts the reactor threads; every socket and timer of the engine is served on them until
// close(). Components reach the reactor through ACE_Reactor::instance(), not through this
// object. A reactor call-back that throws is logged and the thread goes on serving.
#include <cstdint>
#include <memory>

class ACE_Reactor;

class TwEventLoop {
public:
    TwEventLoop();
    ~TwEventLoop();
    TwEventLoop(const TwEventLoop&) = delete;
    TwEventLoop& operator=(const TwEventLoop&) = delete;

    static TwEventLoop* instance();

    // Reads the child `event_loop` of the configuration root once: its `num_threads`
    // (default 1), or 1 thread without the element. Element as for TwThreadTaskManager.
    template <class Element>
    void configureFrom(const Element& root);
    // Applies the thread count read from the configuration unless one was applied before.
    void applyConfiguration(int32_t numThreads);
    bool isConfigured() const { return m_bConfigured; }

    // Takes effect at the next open.
    void setNumThreads(int32_t count) { m_cThreads = count; }
    int32_t getNumThreads() const { return m_cThreads; }
    bool isOpen() const { return m_bOpen; }

    // Lifecycle: start opens, stop closes.
    void initialize() {}
    void start() { open(); }
    void stop() { close(); }
    void cleanup() {}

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
    int32_t m_cThreads = 0;
    bool m_bOpen = false;
    bool m_bConfigured = false;
    ACE_Reactor* m_pReactor = nullptr;
};

template <class Element>
void TwEventLoop::configureFrom(const Element& root) {
    if (m_bConfigured)
        return;
    auto element = root.getChild(u"event_loop", false);
    applyConfiguration(element ? element->getInt(u"num_threads", false, 1) : 1);
}
