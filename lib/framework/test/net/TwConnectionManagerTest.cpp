#include <gtest/gtest.h>

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwEventLoop.h"
#include "TwException.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwProtocolManager.h"
#include "TwRedirectInfo.h"
#include "TwTestConnection.h"
#include "TwSocketTestSupport.h"

using namespace nettest;

namespace {

TwConnectionManager* manager() { return TwConnectionManager::instance(); }

void configure(const TwString& xml) { test::configureFrom(*manager(), u"<config>" + xml + u"</config>", false); }

// --- Configuration ---------------------------------------------------------------------------

TEST(TwConnectionManagerConfig, ListenElementsInDocumentOrder) {
    configure(u"<listen port='7001' ssl='true' address='127.0.0.1'/><listen port='7002' ssl='true'/>"
              u"<listen port='7003' backoff_reconnect='false'/><listen port='65536' backoff_reconnect='true'/>");
    EXPECT_EQ(manager()->getListenPort(true), 0);  // the last element read had no ssl
    EXPECT_EQ(manager()->getListenPort(false), 7003);  // 65536 reads as 0 and sets no address
    EXPECT_TRUE(manager()->getBackoffReconnect());  // but its back-off setting counts
    configure(u"<listen port='7004' ssl='true'/>");
    EXPECT_EQ(manager()->getListenPort(true), 7004);  // the later TLS address wins
}

TEST(TwConnectionManagerConfig, RefusedValuesThrowAndEarlierSettingsStay) {
    struct Case {
        const char16_t* xml;
        const char* text;
    } cases[] = {
        {u"<upload_throttle utilization='0'/>", "invalid upload throttle speed rate (for context 'default')"},
        {u"<upload_throttle utilization='100'/>", "invalid upload throttle speed rate (for context 'default')"},
        {u"<upload_throttle utilization='-5'/>", "invalid upload throttle speed rate (for context 'default')"},
        {u"<deadlock_detection timeout='0'/>", "invalid deadlock detection timeout (for context 'default')"},
        {u"<deadlock_detection timeout='-1'/>", "invalid deadlock detection timeout (for context 'default')"},
        {u"<connect_timeout timeout='0'/>", "invalid connect timeout (for context 'default')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.xml));
        try {
            configure(c.xml);
            ADD_FAILURE() << "no exception";
        } catch (const TwInvalidConfigException& e) {
            EXPECT_EQ(toUtf8(e.getMessage()), c.text);
        }
    }
    configure(u"<upload_throttle utilization='99'/><deadlock_detection timeout='7'/><connect_timeout timeout='9'/>");
    EXPECT_TRUE(manager()->isUploadThrottleEnabled());
    EXPECT_EQ(manager()->getUploadUtilization(), 99u);
    EXPECT_EQ(manager()->getTeardownTimeout().sec, 7);
    EXPECT_EQ(manager()->getConnectTimeout().sec, 9);
    configure(u"");
    EXPECT_EQ(manager()->getTeardownTimeout().sec, 120);  // the default without the element
    manager()->setUploadThrottleEnabled(false);
}

TEST(TwConnectionManagerConfig, ProxySettingsNeverLogThePassword) {
    twtest::LogCapture log("framework.connection.manager", TW_LEVEL_INFO);
    configure(u"<proxy port='0' host='ignored'/>");
    EXPECT_FALSE(manager()->isProxyConfigured());
    configure(u"<proxy port='3128' host='127.0.0.1' username='ann' password='s3cret' domain='corp'/>");
    EXPECT_TRUE(manager()->isProxyConfigured());
    EXPECT_TRUE(manager()->getStartWithProxy());
    EXPECT_TRUE(log.contains("Configuring with proxy 127.0.0.1:3128, username 'ann', domain 'corp' and password (not shown)"));
    EXPECT_EQ(log.all().find("s3cret"), std::string::npos);
    manager()->clearProxySettings();
    EXPECT_FALSE(manager()->isProxyConfigured());
    EXPECT_FALSE(manager()->getStartWithProxy());
}

// --- Redirects -------------------------------------------------------------------------------

TEST(TwConnectionManagerRedirect, OneTimeRedirectsAnswerOnceAndExpiredOnesNot) {
    TwEndpoint endpoint;
    manager()->setRedirect(TwRedirectInfo(u"elsewhere", 4433, -1, true));
    ASSERT_TRUE(manager()->getRedirect(endpoint));
    EXPECT_EQ(endpoint.getKey(), u"elsewhere:4433/tls");
    EXPECT_FALSE(manager()->getRedirect(endpoint));

    manager()->setRedirect(TwRedirectInfo(u"later", 80, 3600, false));
    EXPECT_TRUE(manager()->getRedirect(endpoint));
    EXPECT_TRUE(manager()->getRedirect(endpoint));  // lasts
    manager()->setRedirect(TwRedirectInfo());
}

// A redirect store holds the redirect in place of the memory; an expired one stays as held.
TEST(TwConnectionManagerRedirect, AStoreHoldsTheRedirect) {
    struct Store : TwRedirectStore {
        TwRedirectInfo held;
        int saves = 0;
        bool load(TwRedirectInfo& out) override {
            out = held;
            return true;
        }
        bool save(const TwRedirectInfo& redirect) override {
            held = redirect;
            ++saves;
            return true;
        }
    } store;
    manager()->setRedirectStore(&store);
    TwEndpoint endpoint;
    manager()->setRedirect(TwRedirectInfo(u"stored", 443, 60, true));
    EXPECT_EQ(store.saves, 1);
    EXPECT_GT(store.held.getTtl(), 60);  // an absolute expiry
    EXPECT_TRUE(manager()->getRedirect(endpoint));
    store.held = TwRedirectInfo(u"stale", 443, 1, true);  // expired in 1970
    EXPECT_FALSE(manager()->getRedirect(endpoint));
    EXPECT_EQ(store.held.getHost(), u"stale");
    manager()->setRedirectStore(nullptr);
}

// --- Connections -----------------------------------------------------------------------------

class ConnectionManagerTest : public NetFixture {};

// Shared channels of one endpoint share its connection; unshared ones and TLS ones get their own.
TEST_F(ConnectionManagerTest, ConnectionsAreSharedByHostPortAndTls) {
    const TwEndpoint plain(u"127.0.0.1", 1, false);
    const TwEndpoint tls(u"127.0.0.1", 1, true);
    EXPECT_NE(plain.getKey(), tls.getKey());
    TestChannel a, b, c, d;
    // A long delay: nothing connects while the tables are looked at.
    manager()->attachConnectionToChannel(plain, &a, true, 60, nullptr);
    manager()->attachConnectionToChannel(plain, &b, true, 60, nullptr);
    manager()->attachConnectionToChannel(plain, &c, false, 60, nullptr);
    manager()->attachConnectionToChannel(tls, &d, true, 60, nullptr);
    EXPECT_EQ(a.getConnection(), b.getConnection());
    EXPECT_NE(a.getConnection(), c.getConnection());
    EXPECT_NE(a.getConnection(), d.getConnection());
    EXPECT_NE(dynamic_cast<TwSslConnection*>(d.getConnection()), nullptr);
    EXPECT_NE(dynamic_cast<TwPlainConnection*>(a.getConnection()), nullptr);
    EXPECT_EQ(manager()->findConnection(plain.getKey()), a.getConnection());
    EXPECT_EQ(manager()->findConnection(tls.getKey()), d.getConnection());
    EXPECT_EQ(manager()->getConnectionCount(), 3u);
    // A closed connection cancels its delayed connect and leaves the tables.
    a.getConnection()->close(0);
    c.getConnection()->close(0);
    d.getConnection()->close(0);
    EXPECT_TRUE(waitForNoConnections());
    EXPECT_EQ(a.closeNotices.load(), 1);
    EXPECT_EQ(b.closeNotices.load(), 1);
}

// A delayed attempt starts when its timer fires; the connect-now flag overrides the delay.
TEST_F(ConnectionManagerTest, DelayedAttemptsStartFromTheirTimer) {
    TestChannel server1, server2;
    TestChannel first, second;
    manager()->setConnectNow();
    manager()->attachConnectionToChannel(plainEndpoint(), &first, false, 60, nullptr);
    EXPECT_NE(acceptedPeerOf(first.getConnection()), nullptr);  // at once despite the delay
    manager()->attachConnectionToChannel(plainEndpoint(), &second, false, 60, nullptr);
    TwConnection* waiting = second.getConnection();
    EXPECT_EQ(manager()->getConnectionCount(), 3u);  // first, its peer and the waiting one
    waiting->scheduleConnect(0);
    EXPECT_NE(acceptedPeerOf(waiting), nullptr);
}

TEST_F(ConnectionManagerTest, SetupStateQueriesWithoutAStateAnswerNo) {
    TestChannel client, server;
    TwConnection* accepted = connectPair(plainEndpoint(), client, server, 3);
    ASSERT_NE(accepted, nullptr);
    EXPECT_FALSE(TwConnectionManager::hasProxyAuthFailure(accepted));
    EXPECT_EQ(TwConnectionManager::getProxyAuthFailureKind(accepted), 3);
    EXPECT_FALSE(manager()->isViaProxy(accepted));
    // A successful setup took the client's setup state away: it is never retried.
    std::unique_ptr<TwConnectionSetupState> state;
    EXPECT_TRUE(test::waitFor([&] {
        client.getConnection()->extractSetupState(state);
        return !manager()->isViaProxy(client.getConnection()) && !state;
    }));
}

// A listen address that cannot be bound fails listening with the system's text.
TEST(TwConnectionManagerListen, AnAddressInUseFailsListening) {
    twtest::LogCapture errors("framework.connection.manager");
    twtest::LoopbackListener busy;
    TwEventLoop loop;
    loop.open();
    manager()->setListenAddress(ACE_INET_Addr(busy.port(), "127.0.0.1"));
    EXPECT_THROW(manager()->listenForConnections(), TwSysException);
    EXPECT_TRUE(errors.contains("TwConnectionManager - could not open acceptor : Address already in use"));
    EXPECT_EQ(manager()->getListeningPort(true), 0);
    manager()->stopListening();
    loop.close();
}

// --- Test connections ------------------------------------------------------------------------

struct Outcome : TwTestConnectionListener {
    std::mutex lock;
    std::vector<bool> results;
    void onTestResult(bool reachable) override {
        std::lock_guard<std::mutex> g(lock);
        results.push_back(reachable);
    }
    std::vector<bool> get() {
        std::lock_guard<std::mutex> g(lock);
        return results;
    }
};

uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(ConnectionManagerTest, TestConnectionsReportEachOutcomeOnce) {
    Outcome reachable, refused;
    manager()->testConnection({&reachable, false, 5, "127.0.0.1", plainPort()});
    manager()->testConnection({&refused, false, -1, "127.0.0.1", closedPort()});
    EXPECT_TRUE(test::waitFor([&] { return reachable.get().size() == 1 && refused.get().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reachable.get(), std::vector<bool>{true});
    EXPECT_EQ(refused.get(), std::vector<bool>{false});
}

// --- Teardown watchdog -----------------------------------------------------------------------

// A connection whose teardown never ends.
class StuckConnection : public TwConnection {
public:
    void addReference() override {}
    void removeReference() override {}
    void cancelTimer(int) override {}
    int scheduleTimer(const ACE_Time_Value&, int) override { return -1; }
    void tearDown() override {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int purgeMsgQueue(int, TwOutputGuard& guard) override {
        guard.unlock();
        return 0;
    }
    int purgeBuffer(bool*, bool*) override { return 0; }
    int close(int) override { return -1; }
};

TEST(TwConnectionManagerDeathTest, AHangingTeardownEndsTheProcessWithAFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            manager()->setDeadlockDetectionEnabled(true);
            manager()->setTeardownTimeout(TwTimeValue(1, 0));
            manager()->start();
            auto* stuck = new StuckConnection();
            stuck->scheduleTeardown();
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(TwConnectionManager::kTeardownDeadlockExitCode), "deadlock detected in teardown");
}

// The manager's time-outs hold from construction, without any configuration: a program that
// never reads one opens a connection, tears it down and keeps running past the teardown.
TEST(TwConnectionManagerDeathTest, WithoutAConfigurationATeardownLeavesTheProgramRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A fresh process: nothing has configured the manager or the event loop.
            std::fprintf(stderr, "teardown time-out %ld s, connect time-out %ld s\n",
                         static_cast<long>(manager()->getTeardownTimeout().sec),
                         static_cast<long>(manager()->getConnectTimeout().sec));
            TwProtocolManager::instance()->start();
            TestLoginHandler login(u"tester", u"secret");
            TwLoginManager::instance().setLoginHandler(&login);
            TwEventLoop loop;
            loop.open();
            manager()->start();
            twtest::LoopbackListener peer;
            TestChannel channel;
            manager()->attachConnectionToChannel(TwEndpoint(u"127.0.0.1", peer.port(), false), &channel, false, 0,
                                                 nullptr);
            const int accepted = peer.accept();
            std::unique_ptr<TwConnectionRef> held = channel.getRefCountedConnection();
            if (accepted < 0 || !held || !test::waitFor([&] { return (*held)->isStreamOpen(); })) {
                std::fprintf(stderr, "the connection did not open\n");
                std::_Exit(10);
            }
            (*held)->close(0);
            held.reset();
            if (!test::waitFor([] {
                    return manager()->getConnectionCount() == 0 && manager()->getPendingTeardowns() == 0 &&
                           TwConnection::liveCount() == 0;
                })) {
                std::fprintf(stderr, "the teardown did not end\n");
                std::_Exit(11);
            }
            // A watchdog scheduled with a zero time-out would have ended the process by now.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::fprintf(stderr, "still running after the teardown\n");
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "teardown time-out 120 s, connect time-out 30 s\n(.|\n)*still running after the teardown");
}

// Without a configuration a teardown that hangs is ended by the watchdog at the default
// time-out of 120 seconds, with the watchdog's exit code.
TEST(TwConnectionManagerDeathTest, AHangingTeardownEndsTheProcessAtTheDefaultTimeOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            manager()->start();
            auto* stuck = new StuckConnection();
            stuck->scheduleTeardown();
            std::this_thread::sleep_for(std::chrono::seconds(300));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(TwConnectionManager::kTeardownDeadlockExitCode), "deadlock detected in teardown");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(seconds.count(), 120);
    EXPECT_LT(seconds.count(), 120 + 30);  // the child's start-up and a loaded machine
}

}  // namespace
