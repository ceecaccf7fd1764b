#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwSocketTestSupport.h"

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
    // The proxy's refusal, or the reset of a connection it closed: in words either way.
    EXPECT_TRUE(errors.contains("initiateConnection - could not connect: "));
    EXPECT_FALSE(errors.contains("Unknown error")) << errors.all();
}

// A proxy on 127.0.0.1 that is its own destination and speaks first: it reads the CONNECT
// request and then sends its writes, the "200" reply and the destination's first bytes, one
// after the other with a pause between them. It reads and drops whatever the client sends.
class SpeakingFirstProxy {
public:
    explicit SpeakingFirstProxy(std::vector<std::string> writes) : m_writes(std::move(writes)) {
        m_thread = std::thread([this] { run(); });
    }
    ~SpeakingFirstProxy() {
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_listener.port(); }

private:
    void run() {
        int client = -1;
        while (!m_stop && client < 0)
            client = m_listener.accept(50);
        if (client < 0)
            return;
        twtest::readUntil(client, "\r\n\r\n");
        for (const std::string& bytes : m_writes) {
            twtest::sendAll(client, bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        char drop[4096];
        while (!m_stop) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && ::recv(client, drop, sizeof drop, 0) <= 0)
                break;
        }
        ::close(client);
    }

    std::vector<std::string> m_writes;
    twtest::LoopbackListener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Bytes that follow the proxy's "200" reply are the destination's: they reach the connection's
// input whole and in order, whether they come in the reply's own write or after a reply that
// was split over several writes. Eighty messages are more than the tunnel's first read takes.
TEST_F(ConnectionProxyTest, BytesAfterTheReplyReachTheConnectionInOrder) {
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    std::string first;
    for (int id = 1; id <= 80; ++id) {
        std::unique_ptr<TwMessage> message(makeMessage(6, u"greeting", 1, 0, id));
        first += messageBytes(*message);
    }
    ASSERT_GT(first.size(), 4096u);
    const std::vector<std::vector<std::string>> ways = {
        {reply + first},
        {"HTTP/1.1 2", "00 Connection established\r\n", "\r\n" + first.substr(0, 30), first.substr(30)},
    };
    for (const auto& writes : ways) {
        SCOPED_TRACE(writes.size() == 1 ? "one write" : "split reply");
        SpeakingFirstProxy proxy(writes);
        TwConnectionManager* manager = TwConnectionManager::instance();
        manager->setProxy(u"127.0.0.1", proxy.port(), nullptr, nullptr, nullptr);
        TestChannel channel;
        channel.handle(u"greeting");
        channel.setChannelId(6);
        manager->attachConnectionToChannel(TwEndpoint(u"127.0.0.1", 9, false), &channel, false, 0, nullptr);
        EXPECT_TRUE(channel.waitForCount(80));
        const std::vector<Received> received = channel.received();
        ASSERT_EQ(received.size(), 80u);
        for (size_t i = 0; i < received.size(); ++i) {
            EXPECT_EQ(received[i].type, u"greeting");
            EXPECT_EQ(received[i].msgId, i + 1);
        }
        ASSERT_NE(channel.getConnection(), nullptr);
        channel.getConnection()->close(0);
        EXPECT_TRUE(waitForNoConnections());
        manager->clearProxySettings();
    }
}

}  // namespace
