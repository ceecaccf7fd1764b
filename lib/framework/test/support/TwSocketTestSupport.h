#pragma once
// Network peers of the framework's tests, all on 127.0.0.1: a listening socket, certificates
// made with OpenSSL, and a TLS echo server.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;
struct x509_st;

namespace twtest {

// A self-signed certificate with an EC P-256 key.
class TestCertificate {
public:
    // The subject's common name (none when empty) and the alternative names.
    TestCertificate(const std::string& commonName, const std::vector<std::string>& dnsNames = {},
                    const std::vector<std::string>& ipAddresses = {});
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    x509_st* cert() const { return m_cert; }
    evp_pkey_st* key() const { return m_key; }
    std::string certPem() const;

private:
    x509_st* m_cert = nullptr;
    evp_pkey_st* m_key = nullptr;
};

// A TCP socket listening on 127.0.0.1 at a port the system chose.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }
    // The next connection's socket, or -1 when none came within the time.
    int accept(int timeoutMs = 5000);
    void close();

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A TCP socket bound to 127.0.0.1 at a port the system chose, not listening, for its whole
// life: a connect to the port is refused (until someone listens on fd()), and no other
// process can take the port meanwhile.
class ReservedLoopbackPort {
public:
    ReservedLoopbackPort();
    ~ReservedLoopbackPort();
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;

    uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A blocking socket connected to 127.0.0.1 at the port, or -1.
int connectLoopback(uint16_t port);

// A free TCP port on 127.0.0.1 (bound once and released).
uint16_t freeLoopbackPort();

// Reads until the text holds the marker, the peer closes or the time is up.
std::string readUntil(int fd, const std::string& marker, int timeoutMs = 5000);
bool sendAll(int fd, const std::string& bytes);

// A TLS server on 127.0.0.1 that answers every line it receives with "echo: " and the line.
class TlsEchoServer {
public:
    explicit TlsEchoServer(const TestCertificate& certificate);
    ~TlsEchoServer();
    uint16_t port() const { return m_listener.port(); }
    int handshakes() const { return m_handshakes.load(); }

private:
    void serve();
    void serveOne(int fd);

    LoopbackListener m_listener;
    ssl_ctx_st* m_ctx = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    std::vector<std::thread> m_sessions;
    std::thread m_thread;
};

// A TLS client session over a connected socket that trusts the certificate; null when the
// handshake fails. The caller frees the session and its context with freeTlsClient.
ssl_st* tlsClientHandshake(int fd, const TestCertificate& trusted);
void freeTlsClient(ssl_st* ssl);

}  // namespace twtest
