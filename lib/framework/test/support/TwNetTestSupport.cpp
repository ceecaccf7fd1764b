#include "TwNetTestSupport.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TestSupport.h"
#include "TwBuf.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwAuthManager.h"
#include "TwAuthToken.h"
#include "TwEmptyMessage.h"
#include "TwException.h"
#include "TwHash.h"
#include "TwLoginInfo.h"
#include "TwMessage.h"
#include "TwProtocolManager.h"

namespace nettest {

// --- Certificates ----------------------------------------------------------------------------

namespace {

struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

KeyAndCert makeCert(const char* commonName, const char* altNames, const KeyAndCert* issuer, bool ca) {
    KeyAndCert out;
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    X509_set_version(out.cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400L * 30);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509* issuerCert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
    addExtension(out.cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca)
        addExtension(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (altNames)
        addExtension(out.cert, issuerCert, NID_subject_alt_name, altNames);
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
    return out;
}

void writePem(const std::string& path, const KeyAndCert& kc, bool key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (key)
        PEM_write_PrivateKey(f, kc.key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_X509(f, kc.cert);
    std::fclose(f);
}

}  // namespace

const Certificates& Certificates::get() {
    static twtest::TempDir dir;
    static Certificates certs = [] {
        Certificates c;
        // A child process of a test uses the files of its parent, so that both trust each other.
        if (const char* shared = std::getenv(Certificates::kSharedDirVariable)) {
            const std::string base = shared;
            c.caFile = base + "/ca.pem";
            c.serverCert = base + "/server.pem";
            c.serverKey = base + "/server.key";
            c.wrongNameCert = base + "/wrong.pem";
            c.wrongNameKey = base + "/wrong.key";
            c.untrustedCert = base + "/untrusted.pem";
            c.untrustedKey = base + "/untrusted.key";
            return c;
        }
        KeyAndCert ca = makeCert("Quillow Test CA", nullptr, nullptr, true);
        KeyAndCert server = makeCert("localhost", "DNS:localhost,IP:127.0.0.1", &ca, false);
        KeyAndCert wrong = makeCert("other.example", "DNS:other.example", &ca, false);
        KeyAndCert untrusted = makeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
        c.caFile = dir.file("ca.pem");
        c.serverCert = dir.file("server.pem");
        c.serverKey = dir.file("server.key");
        c.wrongNameCert = dir.file("wrong.pem");
        c.wrongNameKey = dir.file("wrong.key");
        c.untrustedCert = dir.file("untrusted.pem");
        c.untrustedKey = dir.file("untrusted.key");
        writePem(c.caFile, ca, false);
        writePem(c.serverCert, server, false);
        writePem(c.serverKey, server, true);
        writePem(c.wrongNameCert, wrong, false);
        writePem(c.wrongNameKey, wrong, true);
        writePem(c.untrustedCert, untrusted, false);
        writePem(c.untrustedKey, untrusted, true);
        for (KeyAndCert* kc : {&ca, &server, &wrong, &untrusted}) {
            X509_free(kc->cert);
            EVP_PKEY_free(kc->key);
        }
        return c;
    }();
    return certs;
}

// --- Channels and handlers -------------------------------------------------------------------

struct TestChannel::Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> received;
};

namespace {

Received describe(TwMessage* message) {
    Received r;
    const TwMessageHeader& h = message->getHeader();
    r.type = h.getType();
    r.msgId = h.getMsgID();
    r.channelId = h.getChannelID();
    r.flags = h.getFlags();
    r.status = h.getStatus();
    return r;
}

class RecordingRequestHandler : public TwRequestHandler {
public:
    RecordingRequestHandler(const TwString& type, std::shared_ptr<TestChannel::Recorder> recorder,
                            TestChannel* channel)
        : TwRequestHandler(type), m_recorder(std::move(recorder)), m_channel(channel) {}
    void recv(TwMessage* message, TwConnection* connection) override {
        Received r = describe(message);
        if (r.type == u"echo") {
            // Answers with the request's id on the connection it came on.
            m_channel->sendMessage(makeMessage(m_channel->getChannelId(), u"echo", 1, 1, static_cast<int>(r.msgId)),
                                   connection, true);
        }
        std::lock_guard<std::mutex> g(m_recorder->lock);
        m_recorder->received.push_back(r);
        m_recorder->changed.notify_all();
    }

private:
    std::shared_ptr<TestChannel::Recorder> m_recorder;
    TestChannel* m_channel;
};

}  // namespace

TestChannel::TestChannel() : m_recorder(std::make_shared<Recorder>()) {}

TestChannel::~TestChannel() {
    leaveLiveSet();  // the notice override counts into this object's members
    for (auto& h : m_handlers)
        removeRequestHandler(h.get());
}

void TestChannel::notifyConnectionClose(TwConnection* connection) {
    ++closeNotices;
    if (TwConnectionManager::instance()->getTeardownTaskManager().isPoolThread())
        ++closeNoticeOnTeardownWorker;
    TwMessageChannel::notifyConnectionClose(connection);
}

void TestChannel::handle(const TwString& type) {
    m_handlers.push_back(std::make_unique<RecordingRequestHandler>(type, m_recorder, this));
    registerRequestHandler(m_handlers.back().get());
}

std::vector<Received> TestChannel::received() {
    std::lock_guard<std::mutex> g(m_recorder->lock);
    return m_recorder->received;
}

bool TestChannel::waitForCount(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_recorder->lock);
    return m_recorder->changed.wait_for(g, limit, [&] { return m_recorder->received.size() >= n; });
}

RecordingResponseHandler::RecordingResponseHandler(const TwString& type, std::shared_ptr<Log> log,
                                                   TwMessageChannel* channel, bool removeOnResponse)
    : TwResponseHandler(type), m_log(std::move(log)), m_channel(channel), m_bRemove(removeOnResponse) {}

RecordingResponseHandler::~RecordingResponseHandler() {
    std::lock_guard<std::mutex> g(m_log->lock);
    m_log->destroyed = true;
}

void RecordingResponseHandler::recv(TwMessage* message, TwConnection*) {
    {
        std::lock_guard<std::mutex> g(m_log->lock);
        m_log->responses.push_back(describe(message));
    }
    if (m_bRemove)
        m_channel->removeResponseHandler(getMsgId());
}

void RecordingResponseHandler::handleChannelError(int error) {
    std::lock_guard<std::mutex> g(m_log->lock);
    m_log->errors.push_back(error);
}

void RecordingResponseHandler::notifyChannelClosing() {
    std::lock_guard<std::mutex> g(m_log->lock);
    ++m_log->closing;
}

TwMessage* makeMessage(int channelId, const char16_t* type, int priority, int flags, int msgId, int status,
                       const char16_t* statusText) {
    TwEmptyMessage body;
    auto* m = new TwMessage(channelId, body, type, flags, msgId, status, statusText);
    m->setPriority(priority);
    return m;
}

std::string messageBytes(TwMessage& message) {
    TwBufChain chain(false, 4096);
    TwBufCursor writer(chain);
    TwBufCursor reader(chain);
    message.writeObject(writer);
    std::string out(reader.remaining(), '\0');
    reader.readExact(&out[0], out.size());
    return out;
}

// --- The server's users and the client's login ----------------------------------------------

void TestDirectory::add(const TestUser& user) {
    std::lock_guard<std::mutex> g(m_lock);
    m_users.push_back(user);
}

std::vector<uint32_t> TestDirectory::recordedLogins() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_logins;
}

namespace {
const TestUser& asUser(const TwUser* user) { return *reinterpret_cast<const TestUser*>(user); }
}  // namespace

TwUser* TestDirectory::copyOf(const TestUser& user) {
    ++m_liveUsers;
    return reinterpret_cast<TwUser*>(new TestUser(user));
}

int TestDirectory::authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) {
    TestUser user;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = std::find_if(m_users.begin(), m_users.end(),
                               [&](const TestUser& u) { return u.name == credentials.getUserName(); });
        if (it == m_users.end())
            return 1;
        user = *it;
    }
    token.reset();
    const int algorithm = credentials.getHashAlgorithm();
    const int length = TwHash::digestLength(algorithm);
    if (length <= 0)
        return 4;
    std::vector<uint8_t> stored(length), expected(length);
    TwByteSpan nonce, hash;
    credentials.getNonce(nonce);
    credentials.getHash(hash);
    if (!TwHash::instance().hashUtf8(algorithm, TwByteSpan(user.salt.data(), static_cast<uint32_t>(user.salt.size())),
                                     user.password, stored.data()) ||
        !TwHash::instance().hash(algorithm, nonce, TwByteSpan(stored.data(), static_cast<uint32_t>(length)),
                                 expected.data()))
        return 4;
    if (hash != TwByteSpan(expected.data(), static_cast<uint32_t>(length)))
        return 2;
    if (user.disabled)
        return 3;
    token.setDomain(credentials.getDomain().c_str());
    token.setDisplayName(user.displayName.c_str());
    token.setUserId(user.id);
    return 0;
}

bool TestDirectory::getUserByName(const char16_t* userName, TwUser*& user) {
    if (TwString(userName) == u"lookup-error")
        throw TwIoException(u"directory unavailable");
    std::lock_guard<std::mutex> g(m_lock);
    for (const TestUser& u : m_users)
        if (u.name == userName) {
            user = copyOf(u);
            return true;
        }
    return false;
}

bool TestDirectory::getUserById(uint32_t userId, TwUser*& user) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const TestUser& u : m_users)
        if (u.id == userId) {
            user = copyOf(u);
            return true;
        }
    return false;
}

std::vector<uint8_t> TestDirectory::getPasswordSalt(const TwUser* user) { return asUser(user).salt; }
uint32_t TestDirectory::getVolumeId(const TwUser* user) { return asUser(user).volumeId; }
TwString TestDirectory::getDisplayName(const TwUser* user) { return asUser(user).displayName; }
TwString TestDirectory::getUserName(const TwUser* user) { return asUser(user).name; }
uint32_t TestDirectory::getGeneration(const TwUser* user) { return asUser(user).generation; }

void TestDirectory::deleteUser(TwUser* user) {
    delete reinterpret_cast<TestUser*>(user);
    --m_liveUsers;
}

TwProtoServerSupport::PodLookup TestDirectory::findPod(const TwUser* user, PodEndpoint& pod) {
    pod = asUser(user).pod;
    return asUser(user).podLookup;
}

bool TestDirectory::requiresSecondFactor(uint32_t userId, std::vector<uint8_t>& expectedId) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const TestUser& u : m_users)
        if (u.id == userId && !u.twofaId.empty()) {
            expectedId.assign(u.twofaId.begin(), u.twofaId.end());
            return true;
        }
    return false;
}

void TestDirectory::recordLogin(uint32_t userId, const TwString&, const TwString&) {
    std::lock_guard<std::mutex> g(m_lock);
    m_logins.push_back(userId);
}

bool TestLoginHandler::getLogin(TwLoginInfo& login, int, const char16_t* domain) {
    ++logins;
    if (!available)
        return false;
    login.setDomain(domain ? domain : u"");
    login.setUsername(m_user);
    login.setPassword(m_password);
    return true;
}

bool TestLoginHandler::getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled) {
    ++twoFaRequests;
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.notify_all();
    if (holdTwoFa)
        m_changed.wait(g, [&] { return m_twoFaReleased; });
    cancelled = false;
    if (twoFaId.empty())
        return false;
    id = twoFaId;
    loginTime = 1234;
    return true;
}

void TestLoginHandler::releaseTwoFa() {
    std::lock_guard<std::mutex> g(m_lock);
    m_twoFaReleased = true;
    m_changed.notify_all();
}

void TestLoginHandler::loginStatus(const TwLoginInfo&, int status) {
    std::lock_guard<std::mutex> g(m_lock);
    m_statuses.push_back(status);
    m_changed.notify_all();
}

void TestLoginHandler::capabilityNotice(const TwCapability& capability) {
    lastUpdateStatus = capability.getUpdateStatus();
    ++capabilities;
}

std::vector<int> TestLoginHandler::statuses() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_statuses;
}

bool TestLoginHandler::waitForStatus(int status, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, limit, [&] {
        return std::find(m_statuses.begin(), m_statuses.end(), status) != m_statuses.end();
    });
}

// --- The fixture -----------------------------------------------------------------------------

void NetFixture::SetUp() {
    const Certificates& certs = Certificates::get();
    // The handshake's tasks run on the protocol manager's pool.
    TwProtocolManager* protocol = TwProtocolManager::instance();
    protocol->start();
    // The server knows this program's agent at its own version, so hellos pass the agent check.
    TwCapability agent;
    agent.setKey(TwProtocolManager::kAgentKey);
    agent.setName(protocol->getAgentName());
    agent.setVersion(protocol->getAgentVersion());
    if (protocol->getCapabilityCount() == 0)
        protocol->addCapability(agent);
    m_directory = std::make_unique<TestDirectory>();
    TestUser tester;
    tester.name = u"tester";
    tester.password = u"secret";
    m_directory->add(tester);
    TwAuthManager::instance()->addHandler(kTwServiceLoginDomain, m_directory.get());
    TwProtoServerSupport::install(m_directory.get());
    m_defaultLogin = std::make_unique<TestLoginHandler>(u"tester", u"secret");
    TwLoginManager::instance().setLoginHandler(m_defaultLogin.get());
    m_loop = std::make_unique<TwEventLoop>();
    m_loop->setNumThreads(2);
    m_loop->open();
    TwConnectionManager* manager = TwConnectionManager::instance();
    manager->setDeadlockDetectionEnabled(true);
    manager->setTeardownTimeout(TwTimeValue(60, 0));
    manager->setConnectTimeout(TwTimeValue(5, 0));
    manager->loadTrustedCACertificates(fromUtf8(certs.caFile));
    manager->setCertificate(fromUtf8(certs.serverCert), fromUtf8(certs.serverKey));
    manager->start();
    manager->setListenAddress(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
    manager->setSslListenAddress(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
    manager->listenForConnections();
    m_plainPort = manager->getListeningPort(false);
    m_tlsPort = manager->getListeningPort(true);
    ASSERT_NE(m_plainPort, 0);
    ASSERT_NE(m_tlsPort, 0);
}

void NetFixture::TearDown() {
    TwConnectionManager* manager = TwConnectionManager::instance();
    manager->stopListening();
    manager->stop();
    EXPECT_TRUE(waitForNoConnections());
    m_loop->close();
    m_loop.reset();
    TwLoginManager::instance().setLoginHandler(nullptr);
    TwProtoServerSupport::install(nullptr);
    TwAuthManager::instance()->removeHandler(kTwServiceLoginDomain);
    EXPECT_EQ(m_directory->liveUsers(), 0);
}

bool NetFixture::waitForNoConnections() {
    TwConnectionManager* manager = TwConnectionManager::instance();
    // Until the last connection object is gone: none may outlive the event loop's reactor.
    const bool gone = test::waitFor([&] {
        return manager->getConnectionCount() == 0 && manager->getPendingTeardowns() == 0 &&
               TwConnection::liveCount() == 0;
    });
    if (!gone)
        ADD_FAILURE() << "connections still there: " << manager->getConnectionCount() << " in the manager, "
                      << manager->getPendingTeardowns() << " teardowns pending, " << TwConnection::liveCount()
                      << " alive";
    return gone;
}

TwConnection* NetFixture::acceptedPeerOf(TwConnection* outgoing) {
    TwConnection* found = nullptr;
    test::waitFor([&] {
        ACE_INET_Addr local;
        int got = -1;
        if (auto* plain = dynamic_cast<TwPlainConnection*>(outgoing))
            got = plain->peer().get_local_addr(local);
        else if (auto* tls = dynamic_cast<TwSslConnection*>(outgoing))
            got = tls->peer().peer().get_local_addr(local);
        if (got == -1 || local.get_port_number() == 0)
            return false;
        const std::string key = "127.0.0.1:" + std::to_string(local.get_port_number());
        found = TwConnectionManager::instance()->findConnection(fromUtf8(key));
        return found != nullptr;
    });
    return found;
}

TwConnection* NetFixture::connectPair(const TwEndpoint& endpoint, TestChannel& client, TestChannel& server,
                                      int channelId, TwLoginHandler* loginHandler) {
    TwConnectionManager* manager = TwConnectionManager::instance();
    const std::vector<TwConnection*> before = manager->getConnections();
    client.setChannelId(channelId);
    client.setInitiator(true);
    manager->attachConnectionToChannel(endpoint, &client, true, 0, loginHandler);
    TwConnection* outgoing = client.getConnection();
    if (!outgoing)
        return nullptr;
    // The accepted end is the one connection that is new besides the outgoing one (the peer
    // address may be a proxy's).
    TwConnection* accepted = nullptr;
    test::waitFor([&] {
        for (TwConnection* c : manager->getConnections())
            if (c != outgoing && std::find(before.begin(), before.end(), c) == before.end())
                accepted = c;
        return accepted != nullptr;
    });
    if (!accepted || !test::waitFor([&] { return outgoing->isStreamOpen() && accepted->isStreamOpen(); }))
        return nullptr;
    server.setChannelId(channelId);
    server.setConnection(accepted);
    accepted->addChannel(&server);
    server.attachConnection(accepted);
    client.attachConnection(outgoing);
    return accepted;
}

// --- Raw peers -------------------------------------------------------------------------------

namespace {

bool readable(int fd, int millis) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, millis) == 1;
}

}  // namespace

RawTlsServer::RawTlsServer(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
    m_ctx = ctx;
    m_thread = std::thread([this] { run(); });
}

RawTlsServer::~RawTlsServer() {
    m_stop = true;
    m_thread.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

void RawTlsServer::run() {
    while (!m_stop) {
        int fd = m_listener.accept(50);
        if (fd < 0)
            continue;
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++m_handshakes;
            char buf[4096];
            while (!m_stop && readable(fd, 50) && SSL_read(ssl, buf, sizeof buf) > 0) {
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }
}

SilentServer::SilentServer() {
    m_thread = std::thread([this] {
        while (!m_stop) {
            int fd = m_listener.accept(50);
            if (fd >= 0) {
                std::lock_guard<std::mutex> g(m_lock);
                m_accepted.push_back(fd);
            }
        }
    });
}

uint16_t localPortOf(TwMessageChannel& channel) {
    std::unique_ptr<TwConnectionRef> ref = channel.getRefCountedConnection();
    auto* plain = ref ? dynamic_cast<TwConnectionT<ACE_SOCK_Stream>*>(ref->get()) : nullptr;
    ACE_INET_Addr local;
    if (!plain || plain->peer().get_local_addr(local) != 0)
        return 0;
    return local.get_port_number();
}

bool SilentServer::closePeer(uint16_t clientPort, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (auto it = m_accepted.begin(); it != m_accepted.end(); ++it) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                if (::getpeername(*it, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                    ntohs(peer.sin_port) == clientPort) {
                    ::close(*it);
                    m_accepted.erase(it);
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

SilentServer::~SilentServer() {
    m_stop = true;
    m_thread.join();
    std::lock_guard<std::mutex> g(m_lock);
    for (int fd : m_accepted)
        ::close(fd);
}

}  // namespace nettest

namespace nettest {

// --- HTTP proxy ------------------------------------------------------------------------------

ConnectProxy::ConnectProxy(bool refuse) : m_refuse(refuse) {
    m_thread = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
    m_stop = true;
    m_thread.join();
    for (auto& t : m_relays)
        t.join();
}

std::vector<std::string> ConnectProxy::requests() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

void ConnectProxy::run() {
    while (!m_stop) {
        int client = m_listener.accept(50);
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
        const int port = colon == std::string::npos ? 0 : std::atoi(request.c_str() + colon + 1);
        const int target = port > 0 && port < 65536 ? twtest::connectLoopback(static_cast<uint16_t>(port)) : -1;
        if (target < 0) {
            const char* reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            ::send(client, reply, std::strlen(reply), MSG_NOSIGNAL);
            ::close(client);
            continue;
        }
        const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, ok, std::strlen(ok), MSG_NOSIGNAL);
        m_relays.emplace_back([this, client, target] { relay(client, target); });
    }
}

void ConnectProxy::relay(int a, int b) {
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

}  // namespace nettest
