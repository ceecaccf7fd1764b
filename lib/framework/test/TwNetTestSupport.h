#pragma once
// Helpers of the connection tests: certificates made with OpenSSL, a fixture that runs the
// event loop and the connection manager with listeners on 127.0.0.1, test channels and small
// raw peers (a TLS server of its own, a silent server, a raw client).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwConnection.h"
#include "TwEndpoint.h"
#include "TwEventLoop.h"
#include "TwMessageChannel.h"
#include "TwMessageHandler.h"
#include "TwTestSupport.h"

class TwMessage;

namespace nettest {

// A CA, a server certificate it issued for localhost and 127.0.0.1, one it issued for another
// name, and a self-signed one for localhost that nobody trusts. Made once per process.
struct Certificates {
    std::string caFile;
    std::string serverCert, serverKey;
    std::string wrongNameCert, wrongNameKey;
    std::string untrustedCert, untrustedKey;
    static const Certificates& get();
};

// A received message as a test sees it.
struct Received {
    TwString type;
    uint32_t msgId = 0;
    uint32_t channelId = 0;
    uint32_t flags = 0;
    uint32_t status = 0;
    std::string fileBytes;
};

// A channel that records every request it receives and answers "echo" requests.
class TestChannel : public TwMessageChannel {
public:
    TestChannel();
    ~TestChannel() override;
    void notifyConnectionClose(TwConnection* connection) override;

    // Starts recording requests of the type.
    void handle(const TwString& type);
    std::vector<Received> received();
    // Waits until n requests arrived.
    bool waitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::atomic<int> closeNotices{0};
    std::atomic<int> closeNoticeOnTeardownWorker{0};

    struct Recorder;

private:
    std::vector<std::unique_ptr<TwRequestHandler>> m_handlers;
    std::shared_ptr<Recorder> m_recorder;
};

// A response handler that records the responses and errors it gets.
class RecordingResponseHandler : public TwResponseHandler {
public:
    struct Log {
        std::mutex lock;
        std::vector<Received> responses;
        std::vector<int> errors;
        int closing = 0;
        bool destroyed = false;
    };
    RecordingResponseHandler(const TwString& type, std::shared_ptr<Log> log, TwMessageChannel* channel,
                             bool removeOnResponse);
    ~RecordingResponseHandler() override;
    void recv(TwMessage* message, TwConnection* connection) override;
    void handleChannelError(int error) override;
    void notifyChannelClosing() override;

private:
    std::shared_ptr<Log> m_log;
    TwMessageChannel* m_channel;
    bool m_bRemove;
};

// A message on a channel with an empty body.
TwMessage* makeMessage(int channelId, const char16_t* type, int priority = 1, int flags = 0, int msgId = 0,
                       int status = 0, const char16_t* statusText = u"");

// Runs the event loop and the connection manager with plain and TLS listeners on 127.0.0.1
// (ephemeral ports), the test CA as trust store and the server certificate for the acceptor.
class NetFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    uint16_t plainPort() const { return m_plainPort; }
    uint16_t tlsPort() const { return m_tlsPort; }
    TwEndpoint plainEndpoint() const { return TwEndpoint(u"127.0.0.1", m_plainPort, false); }
    TwEndpoint tlsEndpoint(const TwString& host = u"localhost") const { return TwEndpoint(host, m_tlsPort, true); }
    // The accepted connection that matches the outgoing one (waits for it).
    TwConnection* acceptedPeerOf(TwConnection* outgoing);
    // Connects the client channel to the endpoint and opens both ends of channel id on the
    // client and the server connection.
    TwConnection* connectPair(const TwEndpoint& endpoint, TestChannel& client, TestChannel& server, int channelId);
    // Waits until the manager knows no connection and every teardown has run.
    bool waitForNoConnections();

    std::unique_ptr<TwEventLoop> m_loop;
    uint16_t m_plainPort = 0;
    uint16_t m_tlsPort = 0;
};

// A TLS server of its own on 127.0.0.1 that presents the given certificate and, once the
// handshake is done, reads and discards.
class RawTlsServer {
public:
    RawTlsServer(const std::string& certFile, const std::string& keyFile);
    ~RawTlsServer();
    uint16_t port() const { return m_port; }
    int handshakes() const { return m_handshakes.load(); }

private:
    void run();
    int m_listen = -1;
    uint16_t m_port = 0;
    void* m_ctx = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    std::thread m_thread;
};

// A server on 127.0.0.1 that accepts and then says nothing (it never reads either).
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    uint16_t port() const { return m_port; }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::vector<int> m_accepted;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// An HTTP proxy on 127.0.0.1 that answers CONNECT with 200 and relays to 127.0.0.1 at the
// requested port, or refuses every request with 407.
class ConnectProxy {
public:
    explicit ConnectProxy(bool refuse);
    ~ConnectProxy();
    uint16_t port() const { return m_port; }
    // The requests received so far, each up to its blank line.
    std::vector<std::string> requests();

private:
    void run();
    void relay(int a, int b);

    bool m_refuse;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
    std::vector<std::thread> m_relays;
};

// A plain socket connected to 127.0.0.1:port.
int connectRaw(uint16_t port);
// The bytes of one message as the project writes it.
std::string messageBytes(TwMessage& message);

}  // namespace nettest
