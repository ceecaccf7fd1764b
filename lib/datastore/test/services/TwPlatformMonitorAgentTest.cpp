// The platform monitor agent: its configuration, the event outlet against a real event host
// on 127.0.0.1 (order, start and stop, the code page, a host that is down, a connection that
// breaks), its metrics, and fatal events raised by the connection manager's listen failure.
// Each test builds an agent of its own, except the fatal-event test, which needs the process's
// agent as installed reporter and looks only at the change of its counter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/INET_Addr.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwAggregationEvent.h"
#include "TwConfig.h"
#include "TwConnectionManager.h"
#include "TwEventLoop.h"
#include "TwException.h"
#include "TwFatalEvent.h"
#include "TwFileChannel.h"
#include "TwMetric.h"
#include "TwPlatformCodePage.h"
#include "TwPlatformMonitorAgent.h"
#include "TwTask.h"
#include "TestSupport.h"
#include "TwSocketTestSupport.h"
#include "TwTestSupport.h"

namespace {

const char* const kCategory = "datastore.platform_monitor";

void configure(TwPlatformMonitorAgent& agent, const TwString& xml) {
    TwConfigManager config;
    config.loadString(xml, &agent, false, false, TwConfigManager::LOCAL);
}

TwString cindral(uint16_t port) {
    return u"<config><cindral hostname='127.0.0.1' port='" + fromUtf8(std::to_string(port)) + u"'/></config>";
}

// The event-aggregation server's stand-in: accepts one connection after another and keeps the
// bytes of each. drop() closes the connection being read.
class EventHost {
public:
    ~EventHost() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Refused until listen().
    uint16_t port() const { return m_socket.port(); }
    void listen() {
        ASSERT_EQ(::listen(m_socket.fd(), 8), 0);
        m_thread = std::thread([this] { run(); });
    }
    void drop() { m_drop = true; }
    std::vector<std::string> connections() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_connections;
    }
    std::string all() {
        std::string out;
        for (const std::string& c : connections())
            out += c;
        return out;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_socket.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int client = ::accept(m_socket.fd(), nullptr, nullptr);
            if (client < 0)
                continue;
            size_t index;
            {
                std::lock_guard<std::mutex> g(m_lock);
                index = m_connections.size();
                m_connections.emplace_back();
            }
            read(client, index);
            ::close(client);
        }
    }
    void read(int client, size_t index) {
        while (!m_stop) {
            if (m_drop.exchange(false))
                return;
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            std::lock_guard<std::mutex> g(m_lock);
            m_connections[index].append(buf, static_cast<size_t>(n));
        }
    }

    twtest::ReservedLoopbackPort m_socket;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drop{false};
    std::mutex m_lock;
    std::vector<std::string> m_connections;
};

TwAggregationEvent event(const char16_t* name, int64_t size) {
    TwAggregationEvent e(name);
    e.addField(u"fileid", u"/tw/3/f/a");
    e.addField(u"size", size);
    return e;
}

std::string bytesOf(const TwAggregationEvent& e) { return TwPlatform::toCodePage(e.toString()); }

// Messages that begin with the text, after the "<file>:<line> " prefix of error lines.
size_t countOf(const twtest::MessageCapture& log, const std::string& prefix) {
    const std::string located = "TwPlatformMonitorAgent.cpp:";
    size_t n = 0;
    for (std::string m : log.messages()) {
        if (m.rfind(located, 0) == 0)
            m = m.substr(m.find(' ') + 1);
        if (m.rfind(prefix, 0) == 0)
            ++n;
    }
    return n;
}

// The agent's metric of that path, or null.
TwMetric* metricAt(TwPlatformMonitorAgent& agent, const char16_t* path) {
    for (TwMetric* m : agent.getMetricProvider().getMetrics())
        if (m->getPath() == TwPath(path))
            return m;
    return nullptr;
}

// --- Configuration -------------------------------------------------------------------------------

TEST(TwPlatformMonitorAgentConfig, WithAndWithoutCindral) {
    twtest::MessageCapture log(kCategory);
    TwPlatformMonitorAgent agent;
    EXPECT_EQ(agent.getName(), u"TwPlatformMonitorAgent");
    EXPECT_EQ(agent.getTaskManager()->getName(), u"TwPlatformMonitorAgent TwThreadTaskGroup");
    configure(agent, u"<config/>");
    EXPECT_FALSE(agent.isEnabled());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"cindral disabled"});

    log.clear();
    configure(agent, u"<config><cindral hostname='metrics.example.com' port='7070'/></config>");
    EXPECT_TRUE(agent.isEnabled());
    EXPECT_EQ(agent.getHostName(), u"metrics.example.com");
    EXPECT_EQ(agent.getPort(), 7070);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Logging cindral events to metrics.example.com:7070"});

    // Reconfiguration leaves the settings as they are.
    TwConfigManager config;
    config.loadString(u"<config/>", &agent, false, true, TwConfigManager::LOCAL);
    EXPECT_TRUE(agent.isEnabled());
}

TEST(TwPlatformMonitorAgentConfig, BadElementsFailAndLeaveTheOutletDisabled) {
    const char16_t* cases[] = {
        u"<cindral port='7070'/>",                      // no host
        u"<cindral hostname='' port='7070'/>",          // empty host
        u"<cindral hostname='h.example'/>",             // no port
        u"<cindral hostname='h.example' port='x1'/>",   // not a number
        u"<cindral hostname='h.example' port='0'/>",    // no port to connect to
        u"<cindral hostname='h.example' port='70000'/>",  // would wrap to another port
        u"<cindral hostname='h.example' port='-1'/>",
    };
    for (const char16_t* element : cases) {
        TwPlatformMonitorAgent agent;
        EXPECT_THROW(configure(agent, u"<config>" + TwString(element) + u"</config>"), TwConfigElementException)
            << toUtf8(element);
        EXPECT_FALSE(agent.isEnabled()) << toUtf8(element);
        EXPECT_EQ(agent.getPort(), 0) << toUtf8(element);
    }
    TwPlatformMonitorAgent edge;
    configure(edge, u"<config><cindral hostname='h.example' port='65535'/></config>");
    EXPECT_EQ(edge.getPort(), 65535);
}

// --- The event outlet ----------------------------------------------------------------------------

TEST(TwPlatformMonitorAgentEvents, WithoutAHostEventsAreDroppedAndMetricsStillWork) {
    twtest::MessageCapture log(kCategory);
    TwPlatformMonitorAgent agent;
    configure(agent, u"<config/>");
    agent.start();
    EXPECT_EQ(agent.reportEvent(event(u"proxy_upload", 1)), 0);
    EXPECT_EQ(countOf(log, "Not reporting event; no event host configured"), 1u);
    EXPECT_EQ(countOf(log, "received aggregation event "), 0u);
    EXPECT_EQ(agent.getTaskManager()->getWorkerCount(), 0u);

    agent.notifyDependency(u"database", false);
    TwMetric* gauge = metricAt(agent, u"/dependency/database");
    ASSERT_NE(gauge, nullptr);
    EXPECT_EQ(gauge->getValue(), 1u);
    agent.stop();
}

TEST(TwPlatformMonitorAgentEvents, EventsGoOutInOrderOnceStartedAndNotAfterStop) {
    EventHost host;
    host.listen();
    twtest::MessageCapture log(kCategory);
    TwPlatformMonitorAgent agent;
    configure(agent, cindral(host.port()));

    const TwAggregationEvent first = event(u"proxy_upload", 10);
    const TwAggregationEvent second = event(u"remote_vol_logout", -2);
    EXPECT_EQ(agent.reportEvent(first), 0);
    EXPECT_EQ(agent.reportEvent(second), 0);
    EXPECT_EQ(countOf(log, "received aggregation event " + toUtf8(first.toString())), 1u);
    // Before start they wait.
    EXPECT_TRUE(host.connections().empty());

    agent.start();
    EXPECT_EQ(agent.getTaskManager()->getWorkerCount(), 1u);
    const std::string expected = bytesOf(first) + bytesOf(second);
    ASSERT_TRUE(test::waitFor([&] { return host.all().size() >= expected.size(); }));
    EXPECT_EQ(host.all(), expected);
    EXPECT_EQ(host.connections().size(), 1u);
    EXPECT_EQ(countOf(log, "Connecting to cindral aggregation event server"), 1u);
    EXPECT_EQ(countOf(log, "Sending aggregation event: "), 2u);

    // Stopped, the agent has no worker left to send with; the event waits and is not sent.
    agent.stop();
    EXPECT_EQ(agent.getTaskManager()->getWorkerCount(), 0u);
    EXPECT_EQ(agent.reportEvent(event(u"late", 0)), 0);
    EXPECT_EQ(countOf(log, "Sending aggregation event: "), 2u);
    EXPECT_EQ(host.all(), expected);
}

TEST(TwPlatformMonitorAgentEvents, LinesAreSentInTheCodePage) {
    EventHost host;
    host.listen();
    TwPlatformMonitorAgent agent;
    configure(agent, cindral(host.port()));
    agent.start();
    TwAggregationEvent e;
    e.addField(u"name", u"caf\u00e9 \u20ac \u65e5");
    agent.reportEvent(e);
    const std::string expected = "name=caf\xe9 \x80 ?\n";
    ASSERT_TRUE(test::waitFor([&] { return host.all().size() >= expected.size(); }));
    EXPECT_EQ(host.all(), expected);
    agent.stop();
}

TEST(TwPlatformMonitorAgentEvents, AHostThatIsDownDropsEventsUntilItComesBack) {
    EventHost host;  // bound, not yet listening: connections are refused
    twtest::MessageCapture log(kCategory);
    TwPlatformMonitorAgent agent;
    configure(agent, cindral(host.port()));
    agent.start();

    const TwAggregationEvent lost[] = {event(u"a", 1), event(u"b", 2)};
    for (const TwAggregationEvent& e : lost)
        agent.reportEvent(e);
    ASSERT_TRUE(test::waitFor([&] { return countOf(log, "Failed to connect to cindral server for message: ") == 2; }));
    for (const TwAggregationEvent& e : lost)
        EXPECT_EQ(countOf(log, "Failed to connect to cindral server for message: " + toUtf8(e.toString())), 1u);
    EXPECT_TRUE(log.hasErrorLine("TwPlatformMonitorAgent.cpp", "Failed to connect to cindral server"));

    host.listen();
    const TwAggregationEvent back = event(u"c", 3);
    agent.reportEvent(back);
    ASSERT_TRUE(test::waitFor([&] { return host.all().size() >= bytesOf(back).size(); }));
    EXPECT_EQ(host.all(), bytesOf(back));
    agent.stop();
}

TEST(TwPlatformMonitorAgentEvents, AFailedSendDropsTheConnectionAndTheNextEventReconnects) {
    EventHost host;
    host.listen();
    twtest::MessageCapture log(kCategory);
    TwPlatformMonitorAgent agent;
    configure(agent, cindral(host.port()));
    agent.start();

    const TwAggregationEvent first = event(u"first", 1);
    agent.reportEvent(first);
    ASSERT_TRUE(test::waitFor([&] { return host.all() == bytesOf(first); }));
    host.drop();

    // Writes into a connection the host has closed fail once the host's reset has come back;
    // events are reported one at a time until one fails.
    size_t sent = 1;
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        agent.reportEvent(event(u"probe", i));
        ++sent;
        ASSERT_TRUE(test::waitFor([&] { return countOf(log, "Sending aggregation event: ") == sent; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failed = countOf(log, "Failed to send message: ") > 0;
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(countOf(log, "Failed to send message: "), 1u);

    const TwAggregationEvent next = event(u"next", 2);
    agent.reportEvent(next);
    // A probe reported just before the failure was seen may have opened the new connection.
    const std::string tail = bytesOf(next);
    ASSERT_TRUE(test::waitFor([&] {
        const auto c = host.connections();
        return c.size() == 2 && c[1].size() >= tail.size() &&
               c[1].compare(c[1].size() - tail.size(), tail.size(), tail) == 0;
    }));
    EXPECT_EQ(countOf(log, "Connecting to cindral aggregation event server"), 2u);
    agent.stop();
}

// --- Metrics -------------------------------------------------------------------------------------

TEST(TwPlatformMonitorAgentMetrics, DependencyGaugesCountPendingReports) {
    twtest::MessageCapture log(kCategory);
    twtest::MessageCapture metricLog("framework.metric");
    TwPlatformMonitorAgent agent;
    agent.notifyDependency(u"database", false);
    agent.notifyDependency(u"database", false);
    agent.notifyDependency(u"database", true);
    TwMetric* gauge = metricAt(agent, u"/dependency/database");
    ASSERT_NE(dynamic_cast<TwGaugeMetric*>(gauge), nullptr);
    EXPECT_EQ(gauge->getValue(), 1u);
    agent.notifyDependency(u"database", true);
    EXPECT_EQ(gauge->getValue(), 0u);
    EXPECT_TRUE(metricLog.messages().empty());
    // Below 0 it stays at 0 and the gauge reports the underflow.
    agent.notifyDependency(u"database", true);
    EXPECT_EQ(gauge->getValue(), 0u);
    EXPECT_EQ(metricLog.messages().size(), 1u);
    EXPECT_NE(metricLog.messages().at(0).find("underflow detected for metric"), std::string::npos);
    EXPECT_EQ(countOf(log, "notify dependency pending: database"), 2u);
    EXPECT_EQ(countOf(log, "notify dependency satisfied: database"), 3u);

    // Another dependency has its own gauge; one gauge per path.
    agent.notifyDependency(u"search", false);
    EXPECT_EQ(metricAt(agent, u"/dependency/search")->getValue(), 1u);
    EXPECT_EQ(agent.getMetricProvider().getMetrics().size(), 2u);
}

TEST(TwPlatformMonitorAgentMetrics, RemoteVolumeGaugesFollowTheConnectionState) {
    twtest::MessageCapture log(kCategory);
    TwPlatformMonitorAgent agent;
    agent.notifyRemoteVolumeStatus(u"relay.example.com", 4433, false);
    TwMetric* gauge = metricAt(agent, u"/dependency/remote_volume/relay.example.com:4433");
    ASSERT_NE(dynamic_cast<TwGaugeMetric*>(gauge), nullptr);
    EXPECT_EQ(gauge->getValue(), 1u);
    agent.notifyRemoteVolumeStatus(u"relay.example.com", 4433, true);
    EXPECT_EQ(gauge->getValue(), 0u);
    agent.notifyRemoteVolumeStatus(u"relay.example.com", 443, false);
    TwMetric* other = metricAt(agent, u"/dependency/remote_volume/relay.example.com:443");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, gauge);
    EXPECT_EQ(other->getValue(), 1u);
    EXPECT_EQ(gauge->getValue(), 0u);
    EXPECT_EQ(countOf(log, "remote vol status: relay.example.com:4433 - connected=0"), 1u);
    EXPECT_EQ(countOf(log, "remote vol status: relay.example.com:4433 - connected=1"), 1u);
}

TEST(TwPlatformMonitorAgentMetrics, FatalEventsAreLoggedAndCountedByName) {
    twtest::MessageCapture log(kCategory);
    TwPlatformMonitorAgent agent;
    agent.reportFatalEvent(u"volume", u"volume open failed");
    agent.reportFatalEvent(u"volume", u"orphan update retrieval failed");
    agent.reportFatalEvent(u"network", u"listen failed");
    TwMetric* volume = metricAt(agent, u"/fatal/volume");
    ASSERT_NE(dynamic_cast<TwCounterMetric*>(volume), nullptr);
    EXPECT_EQ(volume->getValue(), 2u);
    EXPECT_EQ(metricAt(agent, u"/fatal/network")->getValue(), 1u);
    EXPECT_TRUE(log.hasErrorLine("TwPlatformMonitorAgent.cpp", "fatal platform event: volume - volume open failed"));
    EXPECT_TRUE(log.hasErrorLine("TwPlatformMonitorAgent.cpp",
                                 "fatal platform event: volume - orphan update retrieval failed"));
}

// The metric manager's walk reaches the agent's metrics, and no longer once the agent is gone.
TEST(TwPlatformMonitorAgentMetrics, TheMetricManagerWalksTheAgentsMetrics) {
    struct Collect : TwMetricVisitor {
        std::map<TwString, uint64_t> values;
        void visit(TwMetric* m) override { values[m->getPath().getText()] = m->getValue(); }
    };
    const TwString path = u"/fatal/walk-test";
    {
        TwPlatformMonitorAgent agent;
        agent.reportFatalEvent(u"walk-test", u"t");
        Collect seen;
        TwMetricManager::instance().visitAll(seen);
        ASSERT_EQ(seen.values.count(path), 1u);
        EXPECT_EQ(seen.values[path], 1u);
    }
    Collect after;
    TwMetricManager::instance().visitAll(after);
    EXPECT_EQ(after.values.count(path), 0u);
}

// --- Fatal events of the framework ---------------------------------------------------------------

// Listening on a port that is taken fails; the connection manager reports it through the
// process's agent, which counts it, and rethrows.
TEST(TwPlatformMonitorAgentFatal, ListenFailureOfTheConnectionManagerIsCounted) {
    TwPlatformMonitorAgent* agent = TwPlatformMonitorAgent::instance();
    TwMetric* existing = metricAt(*agent, u"/fatal/network");
    const uint64_t before = existing ? existing->getValue() : 0;

    twtest::MessageCapture log(kCategory);
    twtest::LoopbackListener busy;
    TwEventLoop loop;
    loop.open();
    TwConnectionManager* manager = TwConnectionManager::instance();
    manager->setListenAddress(ACE_INET_Addr(busy.port(), "127.0.0.1"));
    EXPECT_THROW(manager->listenForConnections(), TwSysException);
    manager->stopListening();
    loop.close();
    busy.close();

    TwMetric* counter = metricAt(*agent, u"/fatal/network");
    ASSERT_NE(dynamic_cast<TwCounterMetric*>(counter), nullptr);
    EXPECT_EQ(counter->getValue(), before + 1);
    EXPECT_TRUE(log.hasErrorLine("TwPlatformMonitorAgent.cpp", "fatal platform event: network - listen failed"));
}

// The layers below the agent report their dependencies through the framework's outlet, which the
// process-wide agent takes over when it is made.
TEST(TwPlatformMonitorAgentFatal, DependenciesReportedBelowTheAgentReachItsGauges) {
    TwPlatformMonitorAgent* agent = TwPlatformMonitorAgent::instance();
    twtest::MessageCapture log(kCategory);
    reportPlatformDependency(u"outlet-test", false);
    TwMetric* gauge = metricAt(*agent, u"/dependency/outlet-test");
    ASSERT_NE(dynamic_cast<TwGaugeMetric*>(gauge), nullptr);
    EXPECT_EQ(gauge->getValue(), 1u);
    reportPlatformDependency(u"outlet-test", true);
    EXPECT_EQ(gauge->getValue(), 0u);
    EXPECT_EQ(countOf(log, "notify dependency pending: outlet-test"), 1u);
}

// The file channels, below the agent, hand their upload events to the process's agent.
TEST(TwPlatformMonitorAgentEvents, FileChannelEventsReachTheProcessAgent) {
    TwPlatformMonitorAgent::instance();
    const TwFileChannel::EventReporter installed = TwFileChannel::setEventReporter(nullptr);
    TwFileChannel::setEventReporter(installed);
    ASSERT_TRUE(installed);
    // The tests configure no event host for the process's agent: it drops the event.
    twtest::MessageCapture log(kCategory);
    installed(event(u"proxy_upload", 42));
    EXPECT_EQ(countOf(log, "Not reporting event; no event host configured"), 1u);
}

}  // namespace
