#include "TwMetricAgent.h"

#include <ace/Acceptor.h>
#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <sys/socket.h>

#include "TwConfigElement.h"
#include "TwLog.h"
#include "TwPlatformCodePage.h"
#include "TwPlatformError.h"

TW_LOG_CATEGORY(s_managerLog, "framework.metric.manager");
TW_LOG_CATEGORY(s_handlerLog, "framework.metric.handler");

// Writes one line per metric into a buffer: "<name>=<value>" and a line feed, in the ANSI
// code page. The buffer goes to the client's socket after the walk, outside the metric
// manager's lock.
class TwSockStreamPropertyMetricWriter : public TwMetricVisitor {
public:
    explicit TwSockStreamPropertyMetricWriter(std::string& out) : m_out(out) {}
    void visit(TwMetric* metric) override {
        TwString line = metric->getPath().getText() + u"=" + fromUtf8(std::to_string(metric->getValue())) + u"\n";
        m_out += TwPlatform::toCodePage(line);
    }

private:
    std::string& m_out;
};

// One accepted client. It is registered for write readiness only; its socket is non-blocking,
// so a client that stops reading keeps the handler waiting for the next readiness instead of
// blocking a reactor thread.
class TwMetricConnectionHandler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
public:
    int open(void* = nullptr) override {
        TW_LOG_DEBUG2(s_handlerLog, "connection opened");
        return reactor()->register_handler(this, ACE_Event_Handler::WRITE_MASK);
    }

    int handle_output(ACE_HANDLE = ACE_INVALID_HANDLE) override {
        if (!m_bFormatted) {
            TW_LOG_DEBUG2(s_handlerLog, "Writing metrics");
            m_lines = TwMetricConnectionManager::formatAllMetrics();
            m_bFormatted = true;
        }
        while (m_sent < m_lines.size()) {
            ssize_t n = peer().send(m_lines.data() + m_sent, m_lines.size() - m_sent, MSG_NOSIGNAL);
            if (n > 0) {
                m_sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
                return 0;  // the rest goes at the next write readiness
            return -1;     // the client went away: the lines are lost, the connection closes
        }
        return -1;
    }

    int handle_input(ACE_HANDLE = ACE_INVALID_HANDLE) override { return -1; }

private:
    std::string m_lines;
    size_t m_sent = 0;
    bool m_bFormatted = false;
};

class TwMetricAcceptor : public ACE_Acceptor<TwMetricConnectionHandler, ACE_SOCK_Acceptor> {};

std::string TwMetricConnectionManager::formatAllMetrics() {
    std::string lines;
    TwSockStreamPropertyMetricWriter writer(lines);
    TwMetricManager::instance().visitAll(writer);
    return lines;
}

TwMetricConnectionManager::TwMetricConnectionManager()
    : TwLifecycleListener(u"TwMetricConnectionManager"), TwConfigListener(u"TwMetricConnectionManager", true) {}

void TwMetricConnectionManager::configure(TwConfigElement* root) {
    TwConfigElementPtr element;
    if (root)
        root->getChild(element, u"metrics", false);
    if (element)
        m_port = element->getInt(u"port", false, 0);
}

TwMetricConnectionManager::~TwMetricConnectionManager() {
    if (m_bListening)
        stop();
}

TwMetricConnectionManager& TwMetricConnectionManager::instance() {
    static TwMetricConnectionManager s_instance;
    return s_instance;
}

void TwMetricConnectionManager::initialize() {
    TW_LOG_INFO(s_managerLog, "initialize()");
}

void TwMetricConnectionManager::cleanup() {
    TW_LOG_INFO(s_managerLog, "cleanup()");
}

void TwMetricConnectionManager::start() {
    if (m_port <= 0) {
        TW_LOG_INFO(s_managerLog, "start(): no listening port configured");
        return;
    }
    if (m_bListening)
        return;
    if (m_port > 65535) {
        TW_LOG_ERROR(s_managerLog, "TwMetricConnectionManager - port " << m_port
                                       << " is not a TCP port - metrics port not available");
        return;
    }
    TW_LOG_INFO(s_managerLog, "start(): listening on port " << m_port);
    // Loopback only: the metrics are for tools on this machine.
    ACE_INET_Addr address(static_cast<u_short>(m_port), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
    auto acceptor = std::make_unique<TwMetricAcceptor>();
    if (acceptor->open(address, ACE_Reactor::instance(), ACE_NONBLOCK, 1, 1) == -1) {
        int err = TwPlatform::lastError();
        TW_LOG_ERROR(s_managerLog, "TwMetricConnectionManager - could not open acceptor : "
                                       << TwPlatform::errorText(err) << " - metrics port not available");
        return;
    }
    m_acceptor = std::move(acceptor);
    m_bListening = true;
}

void TwMetricConnectionManager::stop() {
    TW_LOG_INFO(s_managerLog, "stop()");
    if (!m_bListening)
        return;
    m_acceptor->close();
    m_acceptor.reset();
    m_bListening = false;
}
