#pragma once
// The metric agent: when the configuration names a port it listens there, on the loopback
// interface only, and writes every metric of every registered provider to each client as one
// "<name>=<value>\n" line per metric, then closes the connection. Nothing is read from clients.
// Accepting and writing run on the event loop's reactor threads.
//
// The port comes from the element `metrics` of the configuration root: <metrics port="7001"/>.
#include <cstdint>
#include <memory>
#include <string>

#include "TwConfigListener.h"
#include "TwLifecycle.h"
#include "TwMetric.h"

class TwMetricAcceptor;

class TwMetricConnectionManager : public TwLifecycleListener, public TwConfigListener {
public:
    using TwLifecycleListener::getName;

    // Registers with the configuration manager as "TwMetricConnectionManager".
    TwMetricConnectionManager();
    ~TwMetricConnectionManager() override;
    TwMetricConnectionManager(const TwMetricConnectionManager&) = delete;
    TwMetricConnectionManager& operator=(const TwMetricConnectionManager&) = delete;

    static TwMetricConnectionManager& instance();

    // Reads the attribute `port` of the child `metrics` of the configuration root (default
    // 0); without the element the port is left as it was.
    void configure(TwConfigElement* root) override;
    void setPort(int32_t port) { m_port = port; }
    int32_t getPort() const { return m_port; }
    bool isListening() const { return m_bListening; }

    void initialize() override;
    // Opens the listener when the port is above 0, on the process-wide reactor. A port that
    // is not a TCP port, or a failed open, is logged and leaves the agent without a listener.
    void start() override;
    // Closes the listener; connections already accepted finish on their own.
    void stop() override;
    void cleanup() override;

    // The lines a client receives now: one per metric, in the walk's order, in the ANSI code
    // page. Formatted under the metric manager's lock; sent after it is released.
    static std::string formatAllMetrics();

private:
    int32_t m_port = 0;
    std::unique_ptr<TwMetricAcceptor> m_acceptor;
    bool m_bListening = false;
    TwUptimeMetricProvider m_uptime;
};
