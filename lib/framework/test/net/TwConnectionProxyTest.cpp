#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"

using namespace nettest;

namespace {

class ConnectionProxyTest : public NetFixture {
protected:
    void TearDown() override {
        TwConnectionManager::instance()->clearProxySettings();
        NetFixture::TearDown();
    }
};

TEST_F(ConnectionProxyTest, PlainAndTlsConnectionsGoThroughTheProxyTunnel) {
    ConnectProxy proxy(false);
    TwConnectionManager* manager = TwConnectionManager::instance();
    manager->setProxy(u"127.0.0.1", proxy.port(), nullptr, nullptr, nullptr);
    for (const TwEndpoint& endpoint : {plainEndpoint(), tlsEndpoint(u"localhost")}) {
        SCOPED_TRACE(toUtf8(endpoint.getKey()));
        TestChannel client, server;
        server.handle(u"through");
        ASSERT_NE(connectPair(endpoint, client, server, 4), nullptr);
        client.sendMessage(makeMessage(4, u"through"), nullptr, true);
        EXPECT_TRUE(server.waitForCount(1));
        EXPECT_TRUE(manager->getStartWithProxy());  // the route that worked comes first next time
    }
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "CONNECT 127.0.0.1:" + std::to_string(plainPort()) +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(requests[1].rfind("CONNECT localhost:" + std::to_string(tlsPort()) + " HTTP/1.1\r\n", 0), 0u);
}

// Records the setup state of the first connection it loses as it stood when the loss was told,
// before the channel's retry moves it on.
class SetupStateChannel : public TestChannel {
public:
    ~SetupStateChannel() override { leaveLiveSet(); }
    void notifyConnectionClose(TwConnection* connection) override {
        {
            auto locked = connection->lockSetupState();
            std::lock_guard<std::mutex> g(lock);
            if (locked.first && !seen)
                seen = std::make_unique<TwConnectionSetupState>(*locked.first);
        }
        TestChannel::notifyConnectionClose(connection);
    }
    std::mutex lock;
    std::unique_ptr<TwConnectionSetupState> seen;
};

// A refusing proxy fails the attempt; the setup state records that the proxy route failed.
TEST_F(ConnectionProxyTest, ARefusingProxyFailsTheAttempt) {
    twtest::LogCapture errors("framework.connection.manager");
    ConnectProxy proxy(true);
    TwConnectionManager* manager = TwConnectionManager::instance();
    manager->setProxy(u"127.0.0.1", proxy.port(), nullptr, nullptr, nullptr);
    SetupStateChannel channel;
    channel.connect(plainEndpoint(), false, false, 0);
    EXPECT_TRUE(test::waitFor([&] { return channel.closeNotices.load() >= 1; }));
    std::lock_guard<std::mutex> g(channel.lock);
    ASSERT_NE(channel.seen, nullptr);
    EXPECT_TRUE(channel.seen->viaProxy);
    EXPECT_TRUE(channel.seen->proxyFailed);
    EXPECT_FALSE(channel.seen->directFailed);
    EXPECT_TRUE(errors.contains("initiateConnection - could not connect: "));
}

}  // namespace
