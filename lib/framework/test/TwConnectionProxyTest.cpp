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

// An HTTP proxy on 127.0.0.1 that answers CONNECT with 200 and relays, or refuses with 407.
class ConnectProxy {
public:
    explicit ConnectProxy(bool refuse) : m_refuse(refuse) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 8);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~ConnectProxy() {
        m_stop = true;
        m_thread.join();
        for (auto& t : m_relays)
            t.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            int client = ::accept(m_listen, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char c;
            while (request.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1)
                request += c;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_requests.push_back(request);
            }
            if (m_refuse) {
                const char* reply =
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                    "Content-Length: 0\r\n\r\n";
                ::send(client, reply, std::strlen(reply), MSG_NOSIGNAL);
                ::close(client);
                continue;
            }
            const size_t colon = request.find(':', 8);
            const int port = std::atoi(request.c_str() + colon + 1);
            int target = connectRaw(static_cast<uint16_t>(port));
            const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            ::send(client, ok, std::strlen(ok), MSG_NOSIGNAL);
            m_relays.emplace_back([this, client, target] { relay(client, target); });
        }
    }
    void relay(int a, int b) {
        char buf[16384];
        while (!m_stop) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    closed = true;
            }
            if (closed)
                break;
        }
        ::close(a);
        ::close(b);
    }

    bool m_refuse;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
    std::vector<std::thread> m_relays;
};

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
