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

#include "TwAuthHandler.h"
#include "TwConnection.h"
#include "TwEndpoint.h"
#include "TwLoginManager.h"
#include "TwProtoServerSupport.h"
#include "TwEventLoop.h"
#include "TwMessageChannel.h"
#include "TwMessageHandler.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwSocketTestSupport.h"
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
    // Made once per process in a temporary folder; a process whose environment names a folder
    // in kSharedDirVariable (a child that its test started) uses the files there instead.
    static const Certificates& get();
    static constexpr const char* kSharedDirVariable = "QUILLOW_TEST_CERTIFICATES";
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

// A user that the test directory knows.
struct TestUser {
    TwString name;
    TwString password;
    std::vector<uint8_t> salt{0x51, 0x52, 0x53, 0x54};
    uint32_t id = 100;
    TwString displayName = u"Test User";
    bool disabled = false;
    uint32_t generation = 7;
    uint32_t volumeId = 11;
    // Non-empty: the user must prove this second-factor id.
    std::string twofaId;
    TwProtoServerSupport::PodLookup podLookup = TwProtoServerSupport::POD_LOCAL;
    TwProtoServerSupport::PodEndpoint pod;
};

// The server's user directory of the tests: the authentication handler of the service domain
// (the client's hash must be the digest of the nonce followed by the digest of the salt and the
// password) and the server support that reads its users. A user named "lookup-error" makes the
// lookups throw.
class TestDirectory : public TwAuthHandler, public TwProtoServerSupport {
public:
    void add(const TestUser& user);
    std::vector<uint32_t> recordedLogins();
    int liveUsers() const { return m_liveUsers.load(); }

    int authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) override;
    bool getUserByName(const char16_t* userName, TwUser*& user) override;
    bool getUserById(uint32_t userId, TwUser*& user) override;
    bool getOrgById(uint32_t, TwOrganization*&) override { return false; }
    bool getUserByDisplayName(const char16_t*, TwUser*&) override { return false; }
    bool createUser(TwUser*) override { return false; }
    bool updateUser(TwUser*) override { return false; }
    bool deleteUser(TwUser*, bool) override { return false; }
    bool createOrganization(TwOrganization*) override { return false; }
    bool updateOrganization(TwOrganization*) override { return false; }

    std::vector<uint8_t> getPasswordSalt(const TwUser* user) override;
    uint32_t getVolumeId(const TwUser* user) override;
    TwString getDisplayName(const TwUser* user) override;
    TwString getUserName(const TwUser* user) override;
    uint32_t getGeneration(const TwUser* user) override;
    void deleteUser(TwUser* user) override;
    PodLookup findPod(const TwUser* user, PodEndpoint& pod) override;
    bool requiresSecondFactor(uint32_t userId, std::vector<uint8_t>& expectedId) override;
    void recordLogin(uint32_t userId, const TwString& agentName, const TwString& agentHostInfo) override;

private:
    TwUser* copyOf(const TestUser& user);
    std::mutex m_lock;
    std::vector<TestUser> m_users;
    std::vector<uint32_t> m_logins;
    std::atomic<int> m_liveUsers{0};
};

// A login handler that gives one login and records what it is told. With holdTwoFa set,
// getTwoFaId waits until releaseTwoFa.
class TestLoginHandler : public TwLoginHandler {
public:
    TestLoginHandler(const TwString& user, const TwString& password) : m_user(user), m_password(password) {}
    bool getLogin(TwLoginInfo& login, int reason, const char16_t* domain) override;
    bool getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled) override;
    void loginStatus(const TwLoginInfo& login, int status) override;
    void capabilityNotice(const TwCapability& capability) override;
    void setMetadataGeneration(uint32_t generation) override { m_generationSet = static_cast<int64_t>(generation); }
    uint32_t getMetadataGeneration() override { return m_generation.load(); }

    std::vector<int> statuses();
    // Waits until the status has been reported.
    bool waitForStatus(int status, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void releaseTwoFa();

    std::atomic<bool> available{true};
    std::atomic<int> logins{0};
    std::atomic<int> twoFaRequests{0};
    std::atomic<int> capabilities{0};
    std::atomic<int> lastUpdateStatus{-1};
    std::atomic<uint32_t> m_generation{0xFFFFFFFFu};
    std::atomic<int64_t> m_generationSet{-1};
    TwString twoFaId;
    bool holdTwoFa = false;

private:
    TwString m_user;
    TwString m_password;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_statuses;
    bool m_twoFaReleased = false;
};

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
    TwConnection* connectPair(const TwEndpoint& endpoint, TestChannel& client, TestChannel& server, int channelId,
                              TwLoginHandler* loginHandler = nullptr);
    // Waits until the manager knows no connection and every teardown has run.
    bool waitForNoConnections();

    std::unique_ptr<TwEventLoop> m_loop;
    // The server's users ("tester" with the password "secret" among them) and the login that
    // the login manager hands out when a channel brings no login handler of its own.
    std::unique_ptr<TestDirectory> m_directory;
    std::unique_ptr<TestLoginHandler> m_defaultLogin;
    uint16_t m_plainPort = 0;
    uint16_t m_tlsPort = 0;
};

// A TLS server of its own on 127.0.0.1 that presents the given certificate and, once the
// handshake is done, reads and discards.
class RawTlsServer {
public:
    RawTlsServer(const std::string& certFile, const std::string& keyFile);
    ~RawTlsServer();
    uint16_t port() const { return m_listener.port(); }
    int handshakes() const { return m_handshakes.load(); }

private:
    void run();
    twtest::LoopbackListener m_listener;
    void* m_ctx = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    std::thread m_thread;
};

// The local port of the plain connection the channel uses; 0 while it has none or the socket
// is not bound yet.
uint16_t localPortOf(TwMessageChannel& channel);

// A server on 127.0.0.1 that accepts and then says nothing (it never reads either); on demand
// it closes the connection that came from a given client port.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    uint16_t port() const { return m_listener.port(); }
    // Closes the accepted connection whose peer is 127.0.0.1 at the port, waiting up to the
    // time for it to be accepted; false when none came.
    bool closePeer(uint16_t clientPort, int timeoutMs = 5000);

private:
    twtest::LoopbackListener m_listener;
    std::mutex m_lock;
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
    uint16_t port() const { return m_listener.port(); }
    // The requests received so far, each up to its blank line.
    std::vector<std::string> requests();

private:
    void run();
    void relay(int a, int b);

    bool m_refuse;
    twtest::LoopbackListener m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
    std::vector<std::thread> m_relays;
};

// The bytes of one message as the project writes it.
std::string messageBytes(TwMessage& message);

// Records the states it is told, on its own serial task group.
class StateListener : public TwChannelStatusListener {
public:
    StateListener() {
        m_manager.setNumThreads(1);
        m_manager.start();
        m_group.start();
    }
    ~StateListener() override {
        m_group.stop();
        m_manager.stop();
    }
    TwTaskGroup* getTaskGroup() override { return &m_group; }
    void channelStatusChanged(int state) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_states.push_back(state);
    }
    std::vector<int> states() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_states;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_states;
    TwThreadTaskManager m_manager{u"listener"};
    TwTaskGroup m_group{true, true, &m_manager};
};

}  // namespace nettest
