#include <gtest/gtest.h>

#include <ace/SOCK_Stream.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "TwBase64.h"
#include "TwHTTPProxyConnector.h"
#include "TwHTTPProxyNTLMAuthHandler.h"
#include "TwSocketTestSupport.h"
#include "TwNtlmTestSupport.h"
#include "TwSSLConnectionValidator.h"
#include "TwSquidProxy.h"
#include "TwTestSupport.h"

namespace {

using twtest::TestCertificate;

// One connection of the scripted proxy.
class ProxySession {
public:
    explicit ProxySession(int fd) : m_fd(fd) {}
    // The next request's header, or "" when the client closed first.
    std::string readRequest() {
        std::string r = twtest::readUntil(m_fd, "\r\n\r\n", 5000);
        return r.find("\r\n\r\n") == std::string::npos ? std::string() : r;
    }
    void send(const std::string& bytes) { twtest::sendAll(m_fd, bytes); }
    // Returns when the client closes or sends more, or after the limit.
    void waitForClose(int limitMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) > 0) {
            char c;
            (void)::recv(m_fd, &c, 1, 0);
        }
    }
    // Connects to the destination and copies bytes both ways until either side closes.
    void relayTo(uint16_t port) {
        int dest = twtest::connectLoopback(port);
        if (dest < 0)
            return;
        pollfd p[2] = {{m_fd, POLLIN, 0}, {dest, POLLIN, 0}};
        char buf[4096];
        while (::poll(p, 2, 5000) > 0) {
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
                if (n <= 0 || !twtest::sendAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n))))
                    closed = true;
            }
            if (closed)
                break;
        }
        ::close(dest);
    }

private:
    int m_fd;
};

// A proxy on 127.0.0.1 that runs a script for each connection, one connection at a time, and
// keeps every request it read.
class ScriptedProxy {
public:
    using Script = std::function<void(ProxySession&, int connection, ScriptedProxy&)>;
    explicit ScriptedProxy(Script script) : m_script(std::move(script)) {
        m_thread = std::thread([this] {
            for (int i = 0; !m_stop; ) {
                const int fd = m_listener.accept(50);
                if (fd < 0)
                    continue;
                ProxySession s(fd);
                m_script(s, i++, *this);
                ::close(fd);
            }
        });
    }
    ~ScriptedProxy() {
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_listener.port(); }
    std::string read(ProxySession& s) {
        std::string r = s.readRequest();
        std::lock_guard<std::mutex> lk(m_lock);
        m_requests.push_back(r);
        return r;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_requests;
    }

private:
    twtest::LoopbackListener m_listener;
    Script m_script;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

std::string authorizationOf(const std::string& request) {
    const std::string name = "Proxy-Authorization: ";
    const size_t at = request.find(name);
    if (at == std::string::npos)
        return "";
    return request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
}

std::string reply407(const std::string& challenges, const std::string& body = "denied") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\n" + challenges + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HTTPProxyConnectorTest : public ::testing::Test {
protected:
    TestCertificate cert{"", {"files.example.test"}, {"127.0.0.1"}};
    twtest::TlsEchoServer tls{cert};

    TwHTTPProxyConnector connector(uint16_t proxyPort, const TwString& user = u"", const TwString& password = u"",
                                   const TwString& domain = u"") {
        TwHTTPProxyConnector c;
        c.setProxyHost(u"127.0.0.1");
        c.setProxyPort(proxyPort);
        c.setUserName(user);
        c.setPassword(password);
        c.setDomain(domain);
        return c;
    }

    // Connects through the proxy; errno of a failure in error.
    int open(TwHTTPProxyConnector& c, ACE_SOCK_Stream& stream, int& error, const ACE_Time_Value* timeout = nullptr) {
        errno = 0;
        const int rc = c.connect(stream, TwStringInetAddr(u"127.0.0.1", tls.port()), timeout);
        error = errno;
        return rc;
    }

    // TLS to the echo server over the tunnel, with the certificate's name checked.
    void expectTlsThrough(ACE_SOCK_Stream& stream) {
        ssl_st* ssl = twtest::tlsClientHandshake(stream.get_handle(), cert);
        ASSERT_NE(ssl, nullptr) << "TLS handshake through the tunnel failed";
        EXPECT_TRUE(TwSSLConnectionValidator(u"127.0.0.1").verifyHostname(ssl));
        const std::string line = "through the tunnel\n";
        ASSERT_EQ(SSL_write(ssl, line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
        char buf[256];
        const int n = SSL_read(ssl, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "echo: " + line);
        twtest::freeTlsClient(ssl);
    }
};

TEST_F(HTTPProxyConnectorTest, TunnelWithoutAuthenticationCarriesTls) {
    ScriptedProxy proxy([this](ProxySession& s, int, ScriptedProxy& p) {
        p.read(s);
        s.send("HTTP/1.1 200 Connection established\r\n\r\n");
        s.relayTo(tls.port());
    });
    auto c = connector(proxy.port());
    ACE_SOCK_Stream stream;
    int error = 0;
    ASSERT_EQ(open(c, stream, error), 0) << error;
    expectTlsThrough(stream);
    stream.close();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], TwHTTPProxyHelper::buildConnectRequest(u"127.0.0.1", tls.port(), ""));
}

TEST_F(HTTPProxyConnectorTest, EachProxyOutcomeSetsItsErrorNumber) {
    const struct {
        const char* name;
        std::function<void(ProxySession&)> answer;
        int error;
    } cases[] = {
        {"redirect", [](ProxySession& s) { s.send("HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n"); }, 20003},
        {"refused", [](ProxySession& s) { s.send(reply407("Proxy-Authenticate: Basic realm=\"q\"\r\n")); s.readRequest();
                                          s.send(reply407("Proxy-Authenticate: Basic realm=\"q\"\r\n")); }, 20004},
        {"ntlm", [](ProxySession& s) { s.send(reply407("Proxy-Authenticate: NTLM\r\n")); }, 20005},
        {"other status", [](ProxySession& s) { s.send("HTTP/1.1 503 Unavailable\r\n\r\n"); }, 20006},
        {"no length", [](ProxySession& s) { s.send("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=q\r\n\r\n"); }, 20006},
        {"bad reply", [](ProxySession& s) { s.send("GARBAGE-WITHOUT-SPACES\r\n\r\n"); }, 20006},
        {"no scheme", [](ProxySession& s) { s.send(reply407("Proxy-Authenticate: Digest realm=q\r\n")); }, 20006},
        {"hang-up", [](ProxySession&) {}, ECONNRESET},
    };
    for (const auto& c : cases) {
        ScriptedProxy proxy([&c](ProxySession& s, int, ScriptedProxy& p) {
            p.read(s);
            c.answer(s);
        });
        // Basic with credentials that the "refused" proxy turns down; the NTLM proxy sees no
        // user name and the handler has no other credentials to use.
        auto conn = connector(proxy.port(), std::string(c.name) == "ntlm" ? u"" : u"alice", u"secret");
        ACE_SOCK_Stream stream;
        int error = 0;
        EXPECT_EQ(open(conn, stream, error), -1) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(stream.get_handle(), ACE_INVALID_HANDLE) << c.name << ": the stream is closed";
    }
}

TEST_F(HTTPProxyConnectorTest, ASilentProxyEndsWithinTheTimeout) {
    // The proxy says nothing until the client goes away (at most 10 seconds): only the
    // exchange's own time-out can end the attempt well before that.
    ScriptedProxy proxy([](ProxySession& s, int, ScriptedProxy& p) {
        p.read(s);
        s.waitForClose(10000);
    });
    auto c = connector(proxy.port());
    c.setExchangeTimeout(100);
    ACE_SOCK_Stream stream;
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open(c, stream, error), -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A timeout of the caller bounds it the same way.
    ACE_Time_Value callerTimeout(0, 100000);
    EXPECT_EQ(open(c, stream, error, &callerTimeout), -1);
    EXPECT_EQ(error, ETIMEDOUT);
}

TEST_F(HTTPProxyConnectorTest, ProxyThatClosesAfterTheChallengeIsReconnectedWithCredentials) {
    ScriptedProxy proxy([this](ProxySession& s, int connection, ScriptedProxy& p) {
        const std::string r = p.read(s);
        if (connection == 0) {
            s.send(reply407("Proxy-Authenticate: Basic realm=\"q\"\r\n"));
            p.read(s);  // the answer, which this proxy drops with the connection
            return;
        }
        if (authorizationOf(r) == "Basic YWxpY2U6c2VjcmV0") {
            s.send("HTTP/1.1 200 OK\r\n\r\n");
            s.relayTo(tls.port());
        }
    });
    auto c = connector(proxy.port(), u"alice", u"secret");
    ACE_SOCK_Stream stream;
    int error = 0;
    ASSERT_EQ(open(c, stream, error), 0) << error;
    expectTlsThrough(stream);
    stream.close();
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(authorizationOf(requests[0]), "");
    EXPECT_EQ(authorizationOf(requests[1]), "Basic YWxpY2U6c2VjcmV0");
    EXPECT_EQ(requests[2], requests[1]);
}

TEST_F(HTTPProxyConnectorTest, UnsafeDestinationIsNeverSent) {
    ScriptedProxy proxy([](ProxySession& s, int, ScriptedProxy& p) { p.read(s); });
    auto c = connector(proxy.port());
    ACE_SOCK_Stream stream;
    errno = 0;
    EXPECT_EQ(c.connect(stream, TwStringInetAddr(u"h\r\nProxy-Authorization: x", 443)), -1);
    EXPECT_EQ(errno, 20006);
}

TEST_F(HTTPProxyConnectorTest, UnreachableProxyFailsWithTheSocketError) {
    auto c = connector(twtest::freeLoopbackPort());
    ACE_SOCK_Stream stream;
    int error = 0;
    EXPECT_EQ(open(c, stream, error), -1);
    EXPECT_EQ(error, ECONNREFUSED);
}

// --- NTLM against a proxy that checks the responses as a server would --------------------------

class NtlmProxy {
public:
    NtlmProxy(const std::string& password, uint16_t destination)
        : m_password(password),
          m_targetInfo(twtest::ntlmAvPairs("CORP", "PROXY")),
          m_proxy([this, destination](ProxySession& s, int, ScriptedProxy& p) { serve(s, p, destination); }) {}
    uint16_t port() const { return m_proxy.port(); }
    std::vector<std::string> requests() { return m_proxy.requests(); }
    std::string verdict() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_verdict;
    }

private:
    void serve(ProxySession& s, ScriptedProxy& p, uint16_t destination) {
        const uint8_t serverChallenge[8] = {0x5a, 0x17, 0x93, 0x02, 0xee, 0x41, 0x08, 0xc3};
        // Both schemes offered; the client must choose NTLM.
        std::string r = p.read(s);
        s.send(reply407("Proxy-Authenticate: Basic realm=\"corp\"\r\nProxy-Authenticate: NTLM\r\n"));
        r = p.read(s);
        std::vector<uint8_t> type1;
        const std::string auth1 = authorizationOf(r);
        if (auth1.compare(0, 5, "NTLM ") != 0 || !base64DecodeStrict(auth1.substr(5), type1) || type1.size() != 34 ||
            type1[8] != 1) {
            setVerdict("no negotiate message: " + auth1);
            return;
        }
        const auto type2 = twtest::ntlmChallengeMessage(serverChallenge, m_targetInfo);
        s.send(reply407("Proxy-Authenticate: NTLM " + base64Encode(type2.data(), type2.size()) + "\r\n"));
        r = p.read(s);
        std::vector<uint8_t> type3;
        const std::string auth3 = authorizationOf(r);
        if (auth3.compare(0, 5, "NTLM ") != 0 || !base64DecodeStrict(auth3.substr(5), type3)) {
            setVerdict("no authenticate message: " + auth3);
            return;
        }
        const auto m = twtest::parseNtlmAuthenticate(type3);
        const std::string why = twtest::ntlmServerCheck(m, m_password, serverChallenge, m_targetInfo);
        setVerdict(why.empty() ? "accepted" : why);
        if (!why.empty()) {
            s.send(reply407("Proxy-Authenticate: NTLM\r\n"));
            p.read(s);
            return;
        }
        s.send("HTTP/1.1 200 Connection established\r\n\r\n");
        s.relayTo(destination);
    }
    void setVerdict(const std::string& v) {
        std::lock_guard<std::mutex> lk(m_lock);
        m_verdict = v;
    }

    std::string m_password;
    std::vector<uint8_t> m_targetInfo;
    std::mutex m_lock;
    std::string m_verdict;
    ScriptedProxy m_proxy;
};

TEST_F(HTTPProxyConnectorTest, NtlmHandshakeIsAcceptedByTheProxy) {
    TwNTLMMode::setUseCurrentUserCredentials(false);
    NtlmProxy proxy("Pa55-word", tls.port());
    auto c = connector(proxy.port(), u"alice", u"Pa55-word", u"CORP");
    ACE_SOCK_Stream stream;
    int error = 0;
    ASSERT_EQ(open(c, stream, error), 0) << error << " " << proxy.verdict();
    EXPECT_EQ(proxy.verdict(), "accepted");
    expectTlsThrough(stream);
    stream.close();
    EXPECT_EQ(proxy.requests().size(), 3u);
}

TEST_F(HTTPProxyConnectorTest, NtlmWithAWrongPasswordIsTheNtlmFailure) {
    TwNTLMMode::setUseCurrentUserCredentials(false);
    NtlmProxy proxy("Pa55-word", tls.port());
    auto c = connector(proxy.port(), u"alice", u"wrong", u"CORP");
    ACE_SOCK_Stream stream;
    int error = 0;
    EXPECT_EQ(open(c, stream, error), -1);
    EXPECT_EQ(error, 20005);
    EXPECT_EQ(proxy.verdict(), "NTLMv2 proof does not match");
    EXPECT_FALSE(TwNTLMMode::useCurrentUserCredentials());
}

// --- squid ------------------------------------------------------------------------------------

class SquidTunnelTest : public HTTPProxyConnectorTest {
protected:
    static void SetUpTestSuite() { s_squid = new twtest::SquidProxy("alice", "s3cret"); }
    static void TearDownTestSuite() {
        delete s_squid;
        s_squid = nullptr;
    }
    void SetUp() override {
        if (!s_squid->ready())
            GTEST_SKIP() << s_squid->problem();
    }
    static twtest::SquidProxy* s_squid;
};
twtest::SquidProxy* SquidTunnelTest::s_squid = nullptr;

TEST_F(SquidTunnelTest, OpenPortTunnelsWithoutCredentials) {
    auto c = connector(s_squid->openPort());
    ACE_SOCK_Stream stream;
    int error = 0;
    ASSERT_EQ(open(c, stream, error), 0) << error;
    expectTlsThrough(stream);
    stream.close();
}

TEST_F(SquidTunnelTest, AuthenticatingPortTunnelsWithBasicCredentials) {
    twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_TRACE_TIMING);
    auto c = connector(s_squid->authPort(), u"alice", u"s3cret");
    ACE_SOCK_Stream stream;
    int error = 0;
    ASSERT_EQ(open(c, stream, error), 0) << error;
    expectTlsThrough(stream);
    stream.close();
    EXPECT_TRUE(log.contains("handleResponse: HTTP proxy returned 407 (auth required)"));
    EXPECT_TRUE(log.contains("handleInput: HTTP proxy returned 200 (success)"));
    EXPECT_EQ(log.all().find("s3cret"), std::string::npos);
}

TEST_F(SquidTunnelTest, WrongOrMissingPasswordIsRefusedAuthentication) {
    for (const TwString& password : {TwString(u"wrong"), TwString()}) {
        auto c = connector(s_squid->authPort(), u"alice", password);
        ACE_SOCK_Stream stream;
        int error = 0;
        EXPECT_EQ(open(c, stream, error), -1);
        EXPECT_EQ(error, 20004);
    }
}

}  // namespace
