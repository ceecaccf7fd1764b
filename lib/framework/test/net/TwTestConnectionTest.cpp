#include <gtest/gtest.h>

#include <ace/Connector.h>
#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Connector.h>
#include <ace/TP_Reactor.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwSocketTestSupport.h"
#include "TwTestConnection.h"

namespace {

struct Results {
    std::mutex lock;
    std::vector<bool> results;
    std::atomic<int> deleted{0};
    std::vector<bool> get() {
        std::lock_guard<std::mutex> lk(lock);
        return results;
    }
};

class RecordingListener : public TwTestConnectionListener {
public:
    explicit RecordingListener(Results& r) : m_results(r) {}
    ~RecordingListener() override { ++m_results.deleted; }
    void onTestResult(bool reachable) override {
        std::lock_guard<std::mutex> lk(m_results.lock);
        m_results.results.push_back(reachable);
    }

private:
    Results& m_results;
};

using TestConnector = ACE_Connector<TwTestConnection, ACE_SOCK_Connector>;

class TestConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_reactor = std::make_unique<ACE_Reactor>(new ACE_TP_Reactor, true);
        m_thread = std::thread([this] { m_reactor->run_reactor_event_loop(); });
        m_connector = std::make_unique<TestConnector>(m_reactor.get(), ACE_NONBLOCK);
    }
    void TearDown() override {
        m_reactor->end_reactor_event_loop();
        m_thread.join();
        m_connector.reset();
    }
    // Starts one test as the connection manager's task does; the connector's own result.
    int test(uint16_t port, int timeoutSeconds, TwTestConnectionListener* listener, bool deleteListener = true) {
        ACE_INET_Addr addr(port, "127.0.0.1");
        TwTestConnection* conn = new TwTestConnection(listener, deleteListener);
        const ACE_Synch_Options options(ACE_Synch_Options::USE_REACTOR | (timeoutSeconds >= 0 ? ACE_Synch_Options::USE_TIMEOUT : 0),
                                        ACE_Time_Value(timeoutSeconds >= 0 ? timeoutSeconds : 0));
        return m_connector->connect(conn, addr, options);
    }
    Results results;
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<TestConnector> m_connector;
    std::thread m_thread;
};

TEST_F(TestConnectionTest, ReachablePortReportsTrueOnceAndCloses) {
    twtest::LoopbackListener server;
    test(server.port(), 5, new RecordingListener(results));
    ASSERT_TRUE(test::waitFor([&] { return results.deleted == 1; }));
    EXPECT_EQ(results.get(), std::vector<bool>{true});
    // The probe closed its socket right after connecting.
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(twtest::readUntil(fd, "never", 2000), "");
    ::close(fd);
}

TEST_F(TestConnectionTest, RefusedPortReportsFalseOnce) {
    const int rc = test(twtest::freeLoopbackPort(), -1, new RecordingListener(results));
    ASSERT_TRUE(test::waitFor([&] { return results.deleted == 1; }));
    EXPECT_EQ(results.get(), std::vector<bool>{false}) << "connector result " << rc;
}

TEST_F(TestConnectionTest, ListenerOwnedByTheCallerIsLeftToIt) {
    twtest::LoopbackListener server;
    RecordingListener listener(results);
    test(server.port(), 5, &listener, false);
    ASSERT_TRUE(test::waitFor([&] { return !results.get().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(results.get(), std::vector<bool>{true});
    EXPECT_EQ(results.deleted, 0);
}

}  // namespace
