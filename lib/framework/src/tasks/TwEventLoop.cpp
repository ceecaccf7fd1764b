#include "TwEventLoop.h"

#include <ace/Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread_Manager.h>

#include <exception>
#include <mutex>
#include <type_traits>

#include "TwConfigElement.h"
#include "TwLog.h"
#include "TwPlatformError.h"

TW_LOG_CATEGORY(s_log, "framework.eventloop");

static_assert(std::is_same<ACE_thread_t, unsigned long>::value, "reactor thread ids are kept as unsigned long");

namespace {

const size_t kReactorStackSize = 256000;

struct ThreadStart {
    TwEventLoop* loop;
    bool first;
};

// The top of every reactor thread: nothing that escapes the thread's body may end the process.
ACE_THR_FUNC_RETURN reactorThread(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    try {
        start->loop->runOneReactorThread(start->first);
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "reactor thread ended: " << e);
    } catch (const std::exception& e) {
        TW_LOG_ERROR(s_log, "reactor thread ended: " << e.what());
    } catch (...) {
        TW_LOG_ERROR(s_log, "reactor thread ended by an unknown exception");
    }
    return 0;
}

}  // namespace

TwEventLoop::TwEventLoop() : TwConfigListener(u"TwEventLoop", true), TwLifecycleListener(u"TwEventLoop") {
    TwFunctionTrace trace(s_log, "TwEventLoop");
    addRule(requiredElement(u"event_loop", attributeValue(u"num_threads", TwAttrValueValidator::KIND_INT, 0,
                                                          TwAttrValueValidator::GREATER_THAN)));
}

TwEventLoop::~TwEventLoop() {
    close();
}

TwEventLoop* TwEventLoop::instance() {
    TW_TRACE_FUNCTION(s_log);
    static TwEventLoop s_instance;
    return &s_instance;
}

void TwEventLoop::configure(TwConfigElement* root) {
    TwFunctionTrace trace(s_log, "configure");
    if (m_bConfigured)
        return;
    TwConfigElementPtr element;
    if (root)
        root->getChild(element, u"event_loop", false);
    m_cThreads = element ? element->getInt(u"num_threads", false, 1) : 1;
    m_bConfigured = true;
}

int TwEventLoop::open() {
    TW_TRACE_FUNCTION(s_log);
    m_bOpen = true;
    auto* impl = new ACE_TP_Reactor();
    TW_LOG_INFO(s_log, "EPOLL reactor disabled, running with select reactor");
    m_pReactor = new ACE_Reactor(impl, 1);
    ACE_Reactor::instance(m_pReactor, false);
    int32_t count = m_cThreads > 0 ? m_cThreads : 0;
    m_threadIds.reset(new unsigned long[count > 0 ? count : 1]());
    TW_LOG_INFO(s_log, "Forking " << m_cThreads << " reactor thread" << (m_cThreads > 1 ? "s" : ""));
    for (int32_t i = 0; i < count; ++i) {
        auto* start = new ThreadStart{this, i == 0};
        ACE_thread_t id = 0;
        if (ACE_Thread_Manager::instance()->spawn(&reactorThread, start, THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED,
                                                  &id, nullptr, ACE_DEFAULT_THREAD_PRIORITY, -1, nullptr,
                                                  kReactorStackSize) == -1) {
            int err = TwPlatform::lastError();
            delete start;
            // The threads started so far are joined by close.
            m_cThreads = i;
            TW_THROW(s_log, TwSysException(err));
        }
        m_threadIds[i] = id;
    }
    return 0;
}

int TwEventLoop::runOneReactorThread(bool first) {
    TW_TRACE_FUNCTION(s_log);
    ACE_Reactor* reactor = m_pReactor;
    if (first && reactor->owner(ACE_Thread::self()) == -1) {
        int err = TwPlatform::lastError();
        TW_LOG_ERROR(s_log, "runOneReactorThread - could not set owner");
        TW_THROW(s_log, TwSysException(err));
    }
    for (;;) {
        try {
            reactor->run_reactor_event_loop();
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "runOneReactorThread - unhandled exception in a reactor call-back: " << e);
            continue;
        } catch (const std::exception& e) {
            TW_LOG_ERROR(s_log, "runOneReactorThread - unhandled exception in a reactor call-back: " << e.what());
            continue;
        } catch (...) {
            TW_LOG_ERROR(s_log, "runOneReactorThread - unhandled exception in a reactor call-back");
            continue;
        }
        if (reactor->reactor_event_loop_done())
            return 0;
        int err = TwPlatform::lastError();
        TW_LOG_ERROR(s_log, "runOneReactorThread - could not run reactor event loop: " << TwPlatform::errorText(err));
        TW_THROW(s_log, TwSysException(err));
    }
}

int TwEventLoop::close() {
    TW_TRACE_FUNCTION(s_log);
    if (!m_bOpen)
        return 0;
    m_bOpen = false;
    m_pReactor->end_reactor_event_loop();
    for (int32_t i = 0; i < m_cThreads; ++i) {
        if (ACE_Thread_Manager::instance()->join(m_threadIds[i]) == -1)
            TW_LOG_ERROR(s_log, "close: could not join reactor thread");
    }
    m_threadIds.reset();
    m_cThreads = 0;
    if (ACE_Reactor::instance(nullptr, false) != m_pReactor) {
        // Someone installed another reactor meanwhile; ours goes all the same.
        TW_LOG_DEBUG2(s_log, "close: the installed reactor was not the event loop's");
    }
    delete m_pReactor;
    m_pReactor = nullptr;
    return 0;
}
