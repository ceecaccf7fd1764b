#pragma once
// The process-wide reporter of platform health, with two outlets.
//
// Aggregation events: reportEvent turns an event into its text line (TwAggregationEvent::
// toString) and queues it on a serialized task group of a one-thread task manager; the worker
// sends each line, in order, over a plain TCP connection to the event-aggregation server named
// by the configuration element
//     <cindral hostname="metrics.example.com" port="7070"/>
// (a child of the root; both attributes required, the port between 1 and 65535). The
// connection opens at the first send and stays open until a send fails; the next event then
// connects anew. An event that cannot be sent is dropped, never sent again. Without the element
// events are dropped at once, and start and stop do nothing.
//
// Platform metrics, kept in a metric provider of the agent's own and walked by the metric
// manager's visitors, whether or not an event host is configured:
//     "/dependency/<name>"                     gauge    pending reports of the dependency
//     "/dependency/remote_volume/<host>:<port>" gauge   0 while connected, 1 while not
//     "/fatal/<name>"                          counter  fatal platform events of that name
// A metric is created on first use and kept until the agent is destroyed.
//
// The agent's configuration listener and lifecycle component are both "TwPlatformMonitorAgent".
// The process-wide agent (instance()) is also the framework's fatal event reporter
// (setFatalEventReporter), so fatal events raised in the framework are counted here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TwConfigListener.h"
#include "TwLifecycle.h"
#include "TwMetric.h"
#include "TwPath.h"
#include "TwString.h"

class ACE_SOCK_Stream;
class TwAggregationEvent;
class TwTaskGroup;
class TwThreadTaskManager;

class TwPlatformMonitorAgent : public TwConfigListener, public TwLifecycleListener {
public:
    // Both bases have the same name.
    using TwLifecycleListener::getName;

    // The agent's metrics. It registers with the metric manager when built and unregisters when
    // destroyed, and then deletes its metrics. The list only grows, under the agent's lock.
    class MetricProvider : public TwMetricProvider {
    public:
        explicit MetricProvider(std::recursive_mutex& lock);
        ~MetricProvider() override;
        std::vector<TwMetric*> getMetrics() override;

        // Under the agent's lock: the first metric of the kind and path, else a new one
        // appended to the list.
        template <class M>
        M& findOrCreate(const TwPath& path);

    private:
        std::recursive_mutex& m_lock;
        std::vector<TwMetric*> m_metrics;
    };

    // The process's agent, created on first use and never destroyed (components report until
    // the process ends). Creating it installs it as the framework's fatal event reporter.
    static TwPlatformMonitorAgent* instance();

    // Disabled, not started, no metrics; registered with the configuration manager. The
    // process uses instance(); separate agents serve tests.
    TwPlatformMonitorAgent();
    // Stops the worker (queued events are dropped), closes the connection and deletes the
    // metrics.
    ~TwPlatformMonitorAgent() override;
    TwPlatformMonitorAgent(const TwPlatformMonitorAgent&) = delete;
    TwPlatformMonitorAgent& operator=(const TwPlatformMonitorAgent&) = delete;

    // Reads the cindral element (see above). A missing or empty attribute, a port that is not a
    // number or lies outside 1 to 65535, throw TwConfigElementException and change nothing.
    void configure(TwConfigElement* root) override;

    void initialize() override {}
    // When enabled: one worker thread, then the task group; queued events start to go out.
    void start() override;
    // When started: the task group (queued events are dropped), then the worker.
    void stop() override;
    void cleanup() override {}

    // Queues the event's line for the event host, or drops it when none is configured. Never
    // waits for the network. Returns 0. Any thread.
    int reportEvent(const TwAggregationEvent& event);
    // Counts a pending report of the dependency, or takes one away when satisfied (never below
    // 0). Any thread.
    void notifyDependency(const TwString& name, bool satisfied);
    // Logs a fatal platform event and counts it under its name. Nothing is sent. Any thread.
    void reportFatalEvent(const TwString& name, const TwString& text);
    // Records whether the remote volume at host and port is connected. Any thread.
    void notifyRemoteVolumeStatus(const TwString& host, uint16_t port, bool connected);

    // The worker's side: sends one line, connecting first when there is no connection. Runs
    // on the agent's worker thread only.
    void sendEvent(const TwString& line);
    // A new connection to the event host, or null when it cannot be made.
    std::unique_ptr<ACE_SOCK_Stream> connect();

    bool isEnabled() const { return m_enabled.load(); }
    TwString getHostName();
    uint16_t getPort();
    MetricProvider& getMetricProvider() { return m_metrics; }
    TwThreadTaskManager* getTaskManager() const { return m_taskManager.get(); }

private:
    std::recursive_mutex m_lock;  // the metric list, host and port
    MetricProvider m_metrics;
    std::unique_ptr<TwThreadTaskManager> m_taskManager;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    std::unique_ptr<ACE_SOCK_Stream> m_connection;  // the worker's alone
    std::atomic<bool> m_enabled{false};
    bool m_started = false;
    uint16_t m_port = 0;
    TwString m_hostName;
};
