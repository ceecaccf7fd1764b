#include "TwPlatformMonitorAgent.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>
#include <sys/socket.h>

#include <string>

#include "TwAggregationEvent.h"
#include "TwConfigElement.h"
#include "TwException.h"
#include "TwFatalEvent.h"
#include "TwFileChannel.h"
#include "TwLog.h"
#include "TwPlatformCodePage.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwVolumeRelayServer.h"

TW_LOG_CATEGORY(s_log, "datastore.platform_monitor");

namespace {

// The relay servers' login and logout events go to the event host through this agent.
const bool s_relayEventsInstalled = (TwVolumeRelayServer::setEventReporter([](const TwAggregationEvent& event) {
                                         TwPlatformMonitorAgent::instance()->reportEvent(event);
                                     }),
                                     true);

// So do the file channels' "proxy_upload" events of completed pushes.
const bool s_fileChannelEventsInstalled = (TwFileChannel::setEventReporter([](const TwAggregationEvent& event) {
                                               TwPlatformMonitorAgent::instance()->reportEvent(event);
                                           }),
                                           true);

// The socket calls set no limit of their own; a host that neither accepts nor refuses, or a
// send that never drains, must not hold the worker (and every event behind it) for ever.
const int kConnectTimeoutSeconds = 30;
const int kSendTimeoutSeconds = 60;

#ifdef MSG_NOSIGNAL
// A peer that closed the connection fails the send instead of raising SIGPIPE.
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif

void forwardFatalEvent(const TwString& name, const TwString& text) {
    TwPlatformMonitorAgent::instance()->reportFatalEvent(name, text);
}

void forwardDependency(const TwString& name, bool satisfied) {
    TwPlatformMonitorAgent::instance()->notifyDependency(name, satisfied);
}

}  // namespace

// One event line on its way to the event host.
class TwAggregationEventTask : public TwTask {
public:
    TwAggregationEventTask(TwPlatformMonitorAgent& agent, TwString line)
        : TwTask(0, agent.getTaskManager()), m_agent(agent), m_line(std::move(line)) {}
    void execute() override { m_agent.sendEvent(m_line); }

private:
    TwPlatformMonitorAgent& m_agent;
    const TwString m_line;
};

// --- The metric provider ------------------------------------------------------------------------

TwPlatformMonitorAgent::MetricProvider::MetricProvider(std::recursive_mutex& lock) : m_lock(lock) {
    registerWithManager();
}

TwPlatformMonitorAgent::MetricProvider::~MetricProvider() {
    unregisterFromManager();
    for (TwMetric* metric : m_metrics)
        delete metric;
}

std::vector<TwMetric*> TwPlatformMonitorAgent::MetricProvider::getMetrics() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_metrics;
}

template <class M>
M& TwPlatformMonitorAgent::MetricProvider::findOrCreate(const TwPath& path) {
    for (TwMetric* metric : m_metrics) {
        if (metric->getPath() == path) {
            if (M* typed = dynamic_cast<M*>(metric))
                return *typed;
        }
    }
    M* created = new M(path.getText());
    m_metrics.push_back(created);
    return *created;
}

// --- The agent ------------------------------------------------------------------------------------

TwPlatformMonitorAgent* TwPlatformMonitorAgent::instance() {
    static std::once_flag once;
    static TwPlatformMonitorAgent* agent = nullptr;
    std::call_once(once, [] {
        agent = new TwPlatformMonitorAgent();
        setFatalEventReporter(&forwardFatalEvent);
        setDependencyReporter(&forwardDependency);
    });
    return agent;
}

TwPlatformMonitorAgent::TwPlatformMonitorAgent()
    : TwConfigListener(u"TwPlatformMonitorAgent", true),
      TwLifecycleListener(u"TwPlatformMonitorAgent"),
      m_metrics(m_lock),
      m_taskManager(std::make_unique<TwThreadTaskManager>(u"TwPlatformMonitorAgent TwThreadTaskGroup")),
      m_taskGroup(std::make_unique<TwTaskGroup>(true, true, m_taskManager.get())) {}

TwPlatformMonitorAgent::~TwPlatformMonitorAgent() {
    // The group first: it waits for a send in progress, which uses the connection.
    m_taskGroup.reset();
    m_taskManager.reset();
    if (m_connection)
        m_connection->close();
    m_connection.reset();
}

void TwPlatformMonitorAgent::configure(TwConfigElement* root) {
    TwConfigElementPtr element;
    root->getChild(element, u"cindral", false);
    if (!element) {
        TW_LOG_DEBUG2(s_log, "cindral disabled");
        m_enabled = false;
        return;
    }
    const int32_t port = element->getInt(u"port", true);
    TwString hostName;
    element->getAttribute(hostName, u"hostname", true);
    // Only the low 16 bits would be kept: events would go to some other port.
    if (port < 1 || port > 65535)
        TW_THROW(s_log, TwConfigElementException(element, u"cindral port out of range: " +
                                                              fromUtf8(std::to_string(port))));
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_port = static_cast<uint16_t>(port);
        m_hostName = hostName;
    }
    m_enabled = true;
    TW_LOG_INFO(s_log, "Logging cindral events to " << hostName << ":" << port);
}

void TwPlatformMonitorAgent::start() {
    if (!m_enabled || m_started)
        return;
    m_taskManager->setNumThreads(1);
    m_taskManager->start();
    m_taskGroup->start();
    m_started = true;
}

void TwPlatformMonitorAgent::stop() {
    if (!m_started)
        return;
    m_taskGroup->stop();
    m_taskManager->stop();
    m_started = false;
}

int TwPlatformMonitorAgent::reportEvent(const TwAggregationEvent& event) {
    if (!m_enabled) {
        TW_LOG_DEBUG2(s_log, "Not reporting event; no event host configured");
        return 0;
    }
    TwString line = event.toString();
    TW_LOG_DEBUG2(s_log, "received aggregation event " << line);
    m_taskGroup->schedule(new TwAggregationEventTask(*this, std::move(line)));
    return 0;
}

void TwPlatformMonitorAgent::sendEvent(const TwString& line) {
    TW_LOG_DEBUG2(s_log, "Sending aggregation event: " << line);
    if (!m_connection) {
        m_connection = connect();
        if (!m_connection) {
            TW_LOG_DEBUG2(s_log, "Failed to connect to cindral server for message: " << line);
            return;
        }
    }
    const std::string bytes = TwPlatform::toCodePage(line);
    const ACE_Time_Value timeout(kSendTimeoutSeconds);
    size_t sent = 0;
    const ssize_t result = m_connection->send_n(bytes.data(), bytes.size(), kSendFlags, &timeout, &sent);
    if (result < 0 || sent < bytes.size()) {
        TW_LOG_ERROR(s_log, "Failed to send message: " << line);
        m_connection->close();
        m_connection.reset();
    }
}

std::unique_ptr<ACE_SOCK_Stream> TwPlatformMonitorAgent::connect() {
    const uint16_t port = getPort();
    const std::string host = toUtf8(getHostName());
    ACE_INET_Addr address;
    const bool resolved = address.set(port, host.c_str(), 1, AF_INET) != -1;
    TW_LOG_INFO(s_log, "Connecting to cindral aggregation event server");
    auto stream = std::make_unique<ACE_SOCK_Stream>();
    const ACE_Time_Value timeout(kConnectTimeoutSeconds);
    ACE_SOCK_Connector connector;
    if (!resolved || connector.connect(*stream, address, &timeout) == -1) {
        TW_LOG_ERROR(s_log, "Failed to connect to cindral server");
        return nullptr;
    }
    return stream;
}

void TwPlatformMonitorAgent::notifyDependency(const TwString& name, bool satisfied) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwPath path(u"/dependency");
    path.append(TwPath(name));
    TwGaugeMetric& gauge = m_metrics.findOrCreate<TwGaugeMetric>(path);
    if (satisfied) {
        TW_LOG_INFO(s_log, "notify dependency satisfied: " << name);
        gauge.decr(1);
    } else {
        TW_LOG_INFO(s_log, "notify dependency pending: " << name);
        gauge.add(1);
    }
}

void TwPlatformMonitorAgent::reportFatalEvent(const TwString& name, const TwString& text) {
    TW_LOG_ERROR(s_log, "fatal platform event: " << name << " - " << text);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwPath path(u"/fatal/");
    path.append(TwPath(name));
    m_metrics.findOrCreate<TwCounterMetric>(path).add(1);
}

void TwPlatformMonitorAgent::notifyRemoteVolumeStatus(const TwString& host, uint16_t port, bool connected) {
    TW_LOG_INFO(s_log, "remote vol status: " << host << ":" << port << " - connected=" << (connected ? 1 : 0));
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const TwPath path(u"/dependency/remote_volume/" + host + u":" + fromUtf8(std::to_string(port)));
    m_metrics.findOrCreate<TwGaugeMetric>(path).set(connected ? 0 : 1);
}

TwString TwPlatformMonitorAgent::getHostName() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_hostName;
}

uint16_t TwPlatformMonitorAgent::getPort() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_port;
}
