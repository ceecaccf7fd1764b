#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwConfig.h"
#include "TwEventLoop.h"
#include "TwMetricAgent.h"
#include "TwSocketTestSupport.h"

namespace {

// Connects to 127.0.0.1:port; -1 when refused.
int connectTo(int port) {
    const int s = twtest::connectLoopback(static_cast<uint16_t>(port));
    if (s < 0)
        return -1;
    // A guard against a server that never answers, long enough for a sanitizer build on a
    // loaded machine to format its 12 MB of lines.
    timeval timeout{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return s;
}

// Everything the server sends until it closes.
std::string readAll(int s) {
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0)
        data.append(buf, static_cast<size_t>(n));
    ::close(s);
    return data;
}

std::string fetch(int port, const std::string& send = std::string()) {
    int s = connectTo(port);
    if (s < 0)
        return "(refused)";
    if (!send.empty())
        ::send(s, send.data(), send.size(), MSG_NOSIGNAL);
    return readAll(s);
}

uint64_t uptimeIn(const std::string& text) {
    size_t at = text.find("gauge:/uptime=");
    return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + 14));
}

// A provider whose one metric is listed many times, to fill a socket that nobody reads.
class RepeatingProvider : public TwMetricProvider {
public:
    RepeatingProvider(const TwString& name, size_t times) : m_metric(name), m_times(times) { registerWithManager(); }
    ~RepeatingProvider() override { unregisterFromManager(); }
    std::vector<TwMetric*> getMetrics() override { return std::vector<TwMetric*>(m_times, &m_metric); }
    TwCounterMetric m_metric;

private:
    size_t m_times;
};

class TwMetricAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_loop.setNumThreads(1);
        m_loop.open();
        m_port = twtest::freeLoopbackPort();
        test::configureFrom(m_agent, u"<config><metrics port='" + fromUtf8(std::to_string(m_port)) + u"'/></config>");
    }
    void TearDown() override {
        m_agent.stop();
        m_loop.close();
    }
    TwEventLoop m_loop;
    TwMetricConnectionManager m_agent;
    int m_port = 0;
};

TEST_F(TwMetricAgentTest, AnswersEachClientWithOneLinePerMetric) {
    RepeatingProvider provider(u"/test/agent/closed", 1);
    provider.m_metric.add(3);
    m_agent.start();
    ASSERT_TRUE(m_agent.isListening());

    std::string first = fetch(m_port);
    EXPECT_NE(first.find("/test/agent/closed=3\n"), std::string::npos) << first;
    ASSERT_NE(uptimeIn(first), UINT64_MAX) << first;
    EXPECT_EQ(first.back(), '\n');
    EXPECT_EQ(first.find('\r'), std::string::npos);

    // A second client gets a fresh full set; one that sends data first still gets it all.
    provider.m_metric.add(1);
    std::string second = fetch(m_port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(second.find("/test/agent/closed=4\n"), std::string::npos) << second;
    EXPECT_GE(uptimeIn(second), uptimeIn(first));

    // Stopped, the port refuses; started again, it answers.
    m_agent.stop();
    EXPECT_FALSE(m_agent.isListening());
    EXPECT_EQ(fetch(m_port), "(refused)");
    m_agent.start();
    EXPECT_NE(fetch(m_port).find("gauge:/uptime="), std::string::npos);
}

TEST_F(TwMetricAgentTest, AClientThatDoesNotReadBlocksNobody) {
    // About 12 MB of lines: more than the socket buffers of an idle client take.
    RepeatingProvider big(u"/test/agent/" + TwString(200, u'x'), 60000);
    m_agent.start();
    int idle = connectTo(m_port);
    ASSERT_GE(idle, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The one reactor thread is free to serve the next client in full.
    std::string other = fetch(m_port);
    EXPECT_GE(std::count(other.begin(), other.end(), '\n'), 60000);
    ::close(idle);
}

TEST(TwMetricAgent, ThePortComesFromTheMetricsElement) {
    TwMetricConnectionManager agent;
    test::configureFrom(agent, u"<config><metrics port='7001'/></config>");
    EXPECT_EQ(agent.getPort(), 7001);
    // Without the element the port stays; an element without the attribute resets it.
    test::configureFrom(agent, u"<config/>");
    EXPECT_EQ(agent.getPort(), 7001);
    test::configureFrom(agent, u"<config><metrics/></config>");
    EXPECT_EQ(agent.getPort(), 0);
    // A port that is not a number is the element's error; the port stays as it was.
    agent.setPort(5);
    EXPECT_THROW(test::configureFrom(agent, u"<config><metrics port='seven'/></config>"), TwConfigElementException);
    EXPECT_EQ(agent.getPort(), 5);
}

TEST(TwMetricAgent, NoPortOrAPortInUseLeavesItWithoutAListener) {
    test::LogCapture capture("framework.metric.manager", TW_LEVEL_INFO);
    TwEventLoop loop;
    loop.setNumThreads(1);
    loop.open();
    TwMetricConnectionManager agent;
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(&agent));
    EXPECT_EQ(agent.getName(), u"TwMetricConnectionManager");
    test::configureFrom(agent, u"<config/>");
    agent.start();
    EXPECT_TRUE(capture.contains("start(): no listening port configured"));
    EXPECT_FALSE(agent.isListening());

    // Another listener holds the port: the failure is logged and the process goes on.
    twtest::LoopbackListener holder;
    agent.setPort(holder.port());
    agent.start();
    EXPECT_FALSE(agent.isListening());
    EXPECT_TRUE(capture.contains("TwMetricConnectionManager - could not open acceptor : "));
    holder.close();

    agent.setPort(70000);
    agent.start();
    EXPECT_FALSE(agent.isListening());
    EXPECT_TRUE(capture.contains("is not a TCP port"));
    agent.stop();
    EXPECT_TRUE(capture.contains("stop()"));
    loop.close();
}

}  // namespace
