#include "TwConnectionManager.h"

// ACE's service handler frees its message queue in a way that this warning misreads.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <ace/Acceptor.h>
#include <ace/Connector.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdint>
#include <type_traits>
#include <cstdio>
#include <cstdlib>

#include "TwBandwidthThrottle.h"
#include "TwCapability.h"
#include "TwConfigElement.h"
#include "TwConnectionT.h"
#include "TwException.h"
#include "TwFatalEvent.h"
#include "TwHTTPProxyConnector.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwMessageChannel.h"
#include "TwPlatformError.h"
#include "TwPlatformNetwork.h"
#include "TwProtoChannel.h"
#include "TwRedirectInfo.h"
#include "TwSSLConnectionValidator.h"
#include "TwSSLConnector.h"
#include "TwTestConnection.h"

TW_LOG_CATEGORY(s_log, "framework.connection.manager");

namespace {

using Guard = std::lock_guard<TwRecursiveMutex>;

const int kDefaultUtilization = 75;

std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The text of a failed attempt's error: the proxy tunnel's own codes in words, else the system's.
std::string errorText(int err) {
    switch (err) {
    case TwHTTPProxyConnector::kErrorBase + TwHTTPProxyConnector::PROXY_REDIRECT:
        return "the proxy answered with a redirect";
    case TwHTTPProxyConnector::kErrorBase + TwHTTPProxyConnector::PROXY_AUTH_FAILED:
        return "the proxy refused the credentials";
    case TwHTTPProxyConnector::kErrorBase + TwHTTPProxyConnector::PROXY_AUTH_NTLM:
        return "the proxy refused the NTLM credentials";
    case TwHTTPProxyConnector::kErrorBase + TwHTTPProxyConnector::PROXY_FAILED:
        return "the proxy did not open the tunnel";
    default:
        return TwPlatform::errorText(err ? err : TwPlatform::lastError());
    }
}

// The slot in which a client session keeps the OpenSSL error that ended its handshake. ACE
// takes that error off the thread's queue when the handshake fails and, closing the stream,
// leaves errno at the code of the shutdown's own error, so it is kept here as it happens.
int handshakeErrorSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

void recordHandshakeError(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_EXIT) || ret > 0 || SSL_get_ex_data(ssl, handshakeErrorSlot()))
        return;
    // A handshake that only waits for the socket leaves the queue empty.
    if (const unsigned long code = ERR_peek_error())
        SSL_set_ex_data(const_cast<SSL*>(ssl), handshakeErrorSlot(),
                        reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
}

// Why a TLS connect failed, in OpenSSL's words where OpenSSL failed it: the reason of the
// handshake's error (or of the OpenSSL code that ACE left in errno), else the system's text,
// and the verification result's text when the peer's certificate was refused.
std::string tlsFailureText(SSL* ssl, int err) {
    unsigned long code =
        ssl ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, handshakeErrorSlot()))) : 0;
    if (!code && err > 0 && ERR_GET_LIB(static_cast<unsigned long>(err)) != 0)
        code = static_cast<unsigned long>(err);
    std::string text;
    if (code) {
        const char* reason = ERR_reason_error_string(code);
        char full[256];
        ERR_error_string_n(code, full, sizeof full);
        text = reason ? reason : full;
        // The stream closed in the middle of a handshake that failed no check: it timed out or
        // the peer went away.
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_SHUTDOWN_WHILE_IN_INIT)
            text = "the TLS handshake did not finish (" + text + ")";
    } else {
        text = errorText(err);
    }
    const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK)
        text += std::string(" (certificate: ") + X509_verify_cert_error_string(verify) + ")";
    return text;
}

ACE_Time_Value toAce(const TwTimeValue& t) {
    return ACE_Time_Value(static_cast<time_t>(t.sec), static_cast<suseconds_t>(t.usec));
}

// The acceptors discard every handler they made and could not open, also when the acceptor was
// closed while a connection came in (the plain ACE acceptor drops the handler then). Such a
// handler is known to nobody, so it goes at once: a teardown queued for it could wait for ever
// when the accept fails after the manager stopped (a reactor thread may still dispatch the
// closed listener once). The TLS
// acceptor bounds the handshake of each accepted connection by the connect time-out, so that a
// client that connects and says nothing cannot hold the reactor thread for long.
template <class Connection, class PeerAcceptor>
class TwAcceptor : public ACE_Acceptor<Connection, PeerAcceptor> {
public:
    TwAcceptor() : ACE_Acceptor<Connection, PeerAcceptor>(nullptr, 1) {}

protected:
    int accept_svc_handler(Connection* handler) override {
        ACE_Reactor* r = this->reactor();
        if (!r) {
            // The acceptor was closed meanwhile and gave the handler no reactor.
            handler->discardUnopened();
            errno = EINVAL;
            return -1;
        }
        // Readiness was seen before the accept: only a TLS handshake can take time here.
        ACE_Time_Value timeout = toAce(TwConnectionManager::instance()->getConnectTimeout());
        ACE_Time_Value* limit = std::is_same<PeerAcceptor, ACE_SSL_SOCK_Acceptor>::value ? &timeout : nullptr;
        if (this->acceptor().accept(handler->peer(), nullptr, limit, true, r->uses_event_associations()) == -1) {
            ACE_Errno_Guard error(errno);
            handler->discardUnopened();
            return -1;
        }
        return 0;
    }

    int activate_svc_handler(Connection* handler) override {
        if (handler->peer().enable(ACE_NONBLOCK) == -1 || handler->open(this) == -1) {
            ACE_Errno_Guard error(errno);
            handler->discardUnopened();
            return -1;
        }
        return 0;
    }
};

using TwPlainAcceptor = TwAcceptor<TwPlainConnection, ACE_SOCK_Acceptor>;
using TwSslAcceptor = TwAcceptor<TwSslConnection, ACE_SSL_SOCK_Acceptor>;

}  // namespace

struct TwConnectionManager::Factories {
    ACE_Connector<TwPlainConnection, ACE_SOCK_Connector> plain{nullptr, 0};
    ACE_Connector<TwSslConnection, ACE_SSL_SOCK_Connector> tls{nullptr, 0};
    TwPlainAcceptor plainAcceptor;
    TwSslAcceptor tlsAcceptor;
    ACE_Connector<TwTestConnection, ACE_SOCK_Connector> test{nullptr, 0};
    bool plainListening = false;
    bool tlsListening = false;
};

// --- Metrics ---------------------------------------------------------------------------------

TwConnectionMetrics::TwConnectionMetrics() { registerWithManager(); }
TwConnectionMetrics::~TwConnectionMetrics() { unregisterFromManager(); }
std::vector<TwMetric*> TwConnectionMetrics::getMetrics() { return {&m_opened, &m_closed, &m_open}; }

TwRedirectStore::~TwRedirectStore() = default;

// --- Construction ----------------------------------------------------------------------------

TwConnectionManager* TwConnectionManager::instance() {
    TwFunctionTrace trace(s_log, "instance");
    // Never destroyed: connections and reactor callbacks may reach it until the process ends.
    static TwConnectionManager* s_instance = new TwConnectionManager();
    return s_instance;
}

TwConnectionManager::TwConnectionManager()
    : TwConfigListener(u"TwConnectionManager", true),
      TwLifecycleListener(u"TwConnectionManager"),
      m_listenAddress(new ACE_INET_Addr()),
      m_listenTlsAddress(new ACE_INET_Addr()),
      m_factories(new Factories()),
      m_redirect(new TwRedirectInfo()) {
    TwFunctionTrace trace(s_log, "TwConnectionManager");
    // A write to a peer that went away must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

TwConnectionManager::~TwConnectionManager() { TwFunctionTrace trace(s_log, "~TwConnectionManager"); }

// --- Configuration ---------------------------------------------------------------------------

void TwConnectionManager::configure(TwConfigElement* root) {
    Guard g(m_configLock);
    TwConfigElementList listens;
    root->getChildren(listens, u"listen");
    for (const auto& element : listens) {
        const uint16_t port = static_cast<uint16_t>(element->getInt(u"port", false, 0) & 0xFFFF);
        const bool ssl = element->getBool(u"ssl", false, false);
        m_bListenSslAttribute = ssl;
        TwString address;
        element->getAttribute(address, u"address", false, u"");
        // The back-off serves the channels' reconnections, so an element without a port (a
        // client that does not listen) sets it too.
        m_bBackoffReconnect = element->getBool(u"backoff_reconnect", false, false);
        if (port == 0)
            continue;
        ACE_INET_Addr addr;
        if (address.empty()) {
            TW_LOG_INFO(s_log, "No address specified.  Listening on default address.");
            addr.set(port, static_cast<ACE_UINT32>(INADDR_ANY));
        } else {
            addr.set(port, toUtf8(address).c_str(), 1, AF_INET);
        }
        if (ssl) {
            *m_listenTlsAddress = addr;
            m_bListenTls = true;
        } else {
            *m_listenAddress = addr;
            m_bListenPlain = true;
        }
    }

    TwConfigElementPtr proxy;
    root->getChild(proxy, u"proxy", false);
    if (proxy) {
        const int port = proxy->getInt(u"port", false, 0) & 0xFFFF;
        if (port != 0) {
            TwString host, user, password, domain;
            proxy->getAttribute(host, u"host", false, u"");
            proxy->getAttribute(user, u"username", false, u"");
            proxy->getAttribute(password, u"password", false, u"");
            proxy->getAttribute(domain, u"domain", false, u"");
            setProxy(host, port, &user, &password, &domain);
        }
    }

    TwConfigElementPtr ssl;
    root->getChild(ssl, u"ssl", false);
    if (ssl) {
        TwString cert, key, cacerts;
        ssl->getAttribute(cert, u"cert", false, u"");
        ssl->getAttribute(key, u"key", false, u"");
        ssl->getAttribute(cacerts, u"cacerts", false, u"");
        if (!cert.empty() && !key.empty()) {
            TW_LOG_INFO(s_log, "Loading SSL certificate (for listen) " << cert << ", private key " << key << ".");
            setCertificate(cert, key);
        }
        if (!cacerts.empty()) {
            TW_LOG_INFO(s_log, "Loading trusted CA certificate store (for remote_volume or sync_manager) " << cacerts);
            loadTrustedCACertificates(cacerts);
        }
        setStrictClient(ssl->getBool(u"strict_client", false, true));
    }

    TwConfigElementPtr throttle;
    root->getChild(throttle, u"upload_throttle", false);
    if (throttle &&
        !setUploadThrottle(static_cast<uint32_t>(throttle->getInt(u"utilization", false, kDefaultUtilization))))
        TW_THROW(s_log, TwInvalidConfigException(u"invalid upload throttle speed rate", u"default"));

    TwConfigElementPtr deadlock;
    root->getChild(deadlock, u"deadlock_detection", false);
    if (deadlock) {
        const int seconds = deadlock->getInt(u"timeout", false, kDefaultTeardownSeconds);
        if (!setTeardownTimeout(TwTimeValue(seconds, 0)))
            TW_THROW(s_log, TwInvalidConfigException(u"invalid deadlock detection timeout", u"default"));
    } else {
        setTeardownTimeout(TwTimeValue(kDefaultTeardownSeconds, 0));
    }

    TwConfigElementPtr connect;
    root->getChild(connect, u"connect_timeout", false);
    if (connect) {
        const int seconds = connect->getInt(u"timeout", false, kDefaultConnectSeconds);
        if (!setConnectTimeout(TwTimeValue(seconds, 0)))
            TW_THROW(s_log, TwInvalidConfigException(u"invalid connect timeout", u"default"));
    }
}

void TwConnectionManager::setProxy(const TwString& host, int port, const TwString* user, const TwString* password,
                                   const TwString* domain) {
    Guard g(m_configLock);
    TW_LOG_INFO(s_log, "Configuring with proxy " << host << ":" << port << ", username '"
                                                << (user ? *user : m_proxyUser) << "', domain '"
                                                << (domain ? *domain : m_proxyDomain)
                                                << "' and password (not shown)");
    m_bProxyConfigured = true;
    m_proxyHost = host;
    m_nProxyPort = port;
    if (user)
        m_proxyUser = *user;
    if (password)
        m_proxyPassword = *password;
    if (domain)
        m_proxyDomain = *domain;
    m_bStartWithProxy = true;
}

void TwConnectionManager::clearProxySettings() {
    Guard g(m_configLock);
    TW_LOG_INFO(s_log, "Clearing proxy settings.");
    m_bProxyConfigured = false;
    m_bStartWithProxy = false;
    m_proxyHost.clear();
    m_proxyUser.clear();
    m_proxyPassword.clear();
    m_proxyDomain.clear();
    m_nProxyPort = 0;
}

bool TwConnectionManager::isProxyConfigured() { return m_bProxyConfigured.load(); }

void TwConnectionManager::ensureTlsContext() {
    Guard g(m_configLock);
    if (m_bTlsContextReady)
        return;
    ACE_SSL_Context* context = ACE_SSL_Context::instance();
    if (context->get_mode() == ACE_SSL_Context::INVALID_METHOD)
        context->set_mode(ACE_SSL_Context::SSLv23);
    SSL_CTX* ctx = context->context();
    // Writes resume from wherever the output buffer stands after a partial or blocked write.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!m_bTrustStoreConfigured)
        SSL_CTX_set_default_verify_paths(ctx);
    m_bTlsContextReady = true;
}

void TwConnectionManager::loadTrustedCACertificates(const TwString& path) {
    Guard g(m_configLock);
    ensureTlsContext();
    SSL_CTX* ctx = ACE_SSL_Context::instance()->context();
    const std::string file = toSystemUtf8(path);
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_load_file(store, file.c_str()) != 1) {
        X509_STORE_free(store);
        TW_LOG_ERROR(s_log, "Failed to load trusted CA certificates from PEM file: " << path << ".");
        return;
    }
    // The configured store replaces the system's.
    SSL_CTX_set_cert_store(ctx, store);
    m_bTrustStoreConfigured = true;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    TW_LOG_INFO(s_log, "Number of loaded ca certificates is " << (objects ? sk_X509_OBJECT_num(objects) : 0));
}

void TwConnectionManager::setCertificate(const TwString& certPath, const TwString& keyPath) {
    Guard g(m_configLock);
    ensureTlsContext();
    SSL_CTX* ctx = ACE_SSL_Context::instance()->context();
    const std::string cert = toSystemUtf8(certPath);
    const std::string key = toSystemUtf8(keyPath);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        TW_LOG_ERROR(s_log, "SSL certificate " << certPath << " doesn't match private key " << keyPath << ".");
}

void TwConnectionManager::setStrictClient(bool strict) {
    Guard g(m_configLock);
    if (strict)
        m_bStrictClient = true;
}

bool TwConnectionManager::isStrictClient() {
    Guard g(m_configLock);
    return m_bStrictClient;
}

bool TwConnectionManager::setTeardownTimeout(const TwTimeValue& timeout) {
    if (timeout.sec < 1)
        return false;
    {
        Guard g(m_configLock);
        m_teardownTimeout = timeout;
    }
    TW_LOG_INFO(s_log, "Setting connection teardown timeout to " << timeout.sec << " seconds");
    return true;
}

TwTimeValue TwConnectionManager::getTeardownTimeout() {
    Guard g(m_configLock);
    return m_teardownTimeout;
}

bool TwConnectionManager::setConnectTimeout(const TwTimeValue& timeout) {
    if (timeout.sec < 0 || timeout.isZero())
        return false;
    Guard g(m_configLock);
    m_connectTimeout = timeout;
    TW_LOG_INFO(s_log, "Setting connect timeout to " << timeout.toMillis() << " ms");
    return true;
}

TwTimeValue TwConnectionManager::getConnectTimeout() {
    Guard g(m_configLock);
    return m_connectTimeout;
}

bool TwConnectionManager::setUploadThrottle(uint32_t utilization) {
    if (utilization == 0 || utilization >= 100)
        return false;
    {
        Guard g(m_configLock);
        m_nUploadUtilization = utilization;
        m_bUploadThrottleEnabled = true;
        TW_LOG_INFO(s_log, "configured upload throttle with " << "utilization=" << utilization << "%");
    }
    notifyThrottles();
    return true;
}

void TwConnectionManager::setUploadThrottleEnabled(bool enabled) {
    {
        Guard g(m_configLock);
        m_bUploadThrottleEnabled = enabled;
    }
    notifyThrottles();
}

bool TwConnectionManager::isUploadThrottleEnabled() {
    Guard g(m_configLock);
    return m_bUploadThrottleEnabled;
}

uint32_t TwConnectionManager::getUploadUtilization() {
    Guard g(m_configLock);
    return m_nUploadUtilization;
}

void TwConnectionManager::addThrottleConfigListener(TwConnectionThrottleConfigListener* throttle) {
    std::lock_guard<std::mutex> g(m_throttleLock);
    m_throttles.insert(throttle);
}

void TwConnectionManager::removeThrottleConfigListener(TwConnectionThrottleConfigListener* throttle) {
    std::lock_guard<std::mutex> g(m_throttleLock);
    m_throttles.erase(throttle);
}

void TwConnectionManager::notifyThrottles() {
    std::lock_guard<std::mutex> g(m_throttleLock);
    for (TwConnectionThrottleConfigListener* throttle : m_throttles)
        throttle->throttleConfigChanged();
}

void TwConnectionManager::setDeadlockDetectionEnabled(bool enabled) {
    Guard g(m_configLock);
    m_bDeadlockDetectionEnabled = enabled;
}

bool TwConnectionManager::getNtlmOption() {
    Guard g(m_configLock);
    return m_bNtlmOption;
}

void TwConnectionManager::setNtlmOption(bool value) {
    Guard g(m_configLock);
    m_bNtlmOption = value;
}

void TwConnectionManager::setIncompatibleVersion() {
    Guard g(m_configLock);
    m_bIncompatibleVersion = true;
}

bool TwConnectionManager::isIncompatibleVersion() {
    Guard g(m_configLock);
    return m_bIncompatibleVersion;
}

void TwConnectionManager::setConnectNow() {
    Guard g(m_configLock);
    m_bConnectNow = true;
}

// --- Connections -----------------------------------------------------------------------------

TwConnection* TwConnectionManager::createConnection(bool ssl) {
    if (ssl) {
        ensureTlsContext();
        return new TwSslConnection();
    }
    return new TwPlainConnection();
}

void TwConnectionManager::attachConnectionToChannel(const TwEndpoint& endpoint, TwMessageChannel* channel, bool shared,
                                                    int delaySeconds, TwLoginHandler* loginHandler) {
    TwFunctionTrace trace(s_log, "attachConnectionToChannel");
    std::unique_lock<TwRecursiveMutex> lock(m_configLock);
    const TwString& key = endpoint.getKey();
    TwConnection* connection = nullptr;
    bool found = false;
    if (shared) {
        auto it = m_sharedConnections.find(key);
        // A connection on its way down would never tell a newly attached channel.
        if (it != m_sharedConnections.end() && it->second && !it->second->isTeardownScheduled()) {
            connection = it->second;
            found = true;
            TW_LOG_DEBUG2(s_log, "Found existing shared connection: " << connection->identity() << " with key " << key);
        }
    }
    if (!connection) {
        connection = createConnection(endpoint.isSsl());
        connection->setPeer(endpoint.getHost(), endpoint.getPort());
        connection->setTableKey(key);
        if (shared) {
            m_sharedConnections[key] = connection;
            TW_LOG_DEBUG2(s_log, "Adding shared connection: " << connection->identity() << " with key " << key);
        } else {
            m_unsharedConnections[connection] = key;
            TW_LOG_DEBUG2(s_log, "Adding unshared connection: " << connection->identity());
        }
    }
    channel->setConnection(connection);
    connection->addChannel(channel);
    if (found)
        return;
    auto state = std::make_unique<TwConnectionSetupState>();
    TW_LOG_INFO(s_log, "Adding setup state " << pointerText(state.get()) << " to connection " << connection->identity());
    connection->setSetupState(std::move(state));
    if (m_bIncompatibleVersion) {
        TW_LOG_DEBUG2(s_log, "ignoring connect request due to previous incompatible version error");
        return;
    }
    if (loginHandler)
        connection->getProtoChannel()->setLoginHandler(loginHandler);
    if (delaySeconds < 1 || m_bConnectNow) {
        m_bConnectNow = false;
        lock.unlock();
        TW_LOG_INFO(s_log, "Initiating connection: " << connection->identity());
        initiateConnection(connection);
        return;
    }
    connection->scheduleConnect(delaySeconds);
}

int TwConnectionManager::addNewConnection(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "addNewConnection");
    Guard g(m_configLock);
    const TwString key = connection->getPeerName();
    if (m_sharedConnections.count(key)) {
        TW_LOG_ERROR(s_log, "addNewConnection failed - connection already in table.");
        return -1;
    }
    m_sharedConnections[key] = connection;
    connection->setTableKey(key);
    return 0;
}

void TwConnectionManager::removeConnection(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "removeConnection");
    Guard g(m_configLock);
    auto it = m_sharedConnections.find(connection->getTableKey());
    if (it != m_sharedConnections.end() && it->second == connection) {
        TW_LOG_DEBUG2(s_log, "Removing connection to " << connection->getPeerName() << " from table");
        m_sharedConnections.erase(it);
        return;
    }
    auto unshared = m_unsharedConnections.find(connection);
    if (unshared != m_unsharedConnections.end()) {
        TW_LOG_DEBUG2(s_log, "Removing unshared connection: " << connection->identity());
        m_unsharedConnections.erase(unshared);
        return;
    }
    TW_LOG_ERROR(s_log, "removeConnection: " << connection->getPeerName() << " not found");
}

TwConnection* TwConnectionManager::findConnection(const TwString& key) {
    Guard g(m_configLock);
    auto it = m_sharedConnections.find(key);
    return it == m_sharedConnections.end() ? nullptr : it->second;
}

size_t TwConnectionManager::getConnectionCount() {
    Guard g(m_configLock);
    return m_sharedConnections.size() + m_unsharedConnections.size();
}

std::vector<TwConnection*> TwConnectionManager::getConnections() {
    Guard g(m_configLock);
    std::vector<TwConnection*> out;
    for (const auto& entry : m_sharedConnections)
        out.push_back(entry.second);
    for (const auto& entry : m_unsharedConnections)
        out.push_back(entry.first);
    return out;
}

void TwConnectionManager::initiateConnection(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "initiateConnection (zero arguments)");
    bool viaProxy = false;
    if (m_bProxyConfigured.load()) {
        viaProxy = m_bStartWithProxy.load();
        TW_LOG_DEBUG2(s_log, "initiateConnection: m_bStartWithProxy = " << (viaProxy ? 1 : 0));
    } else {
        TW_LOG_DEBUG2(s_log, "initiateConnection: not using proxy");
    }
    connectWith(connection, viaProxy);
}

void TwConnectionManager::prepareTlsClient(TwConnection* connection) {
    SSL* ssl = static_cast<TwSslConnection*>(connection)->peer().ssl();
    const std::string host = toUtf8(connection->getPeerHost());
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // The handshake runs on this thread: an error left over on its queue is not the handshake's.
    ERR_clear_error();
    SSL_set_ex_data(ssl, handshakeErrorSlot(), nullptr);
    SSL_set_info_callback(ssl, recordHandshakeError);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (TwSSLConnectionValidator::isIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
}

void TwConnectionManager::connectWith(TwConnection* connection, bool viaProxy) {
    // The connection may be torn down on another thread as soon as an attempt fails.
    TwConnectionRef hold(connection);
    TW_LOG_DEBUG2(s_log, "Initiating connection to " << connection->getPeerName()
                                                     << (viaProxy ? " (proxy)" : " (direct)"));
    auto* tls = dynamic_cast<TwSslConnection*>(connection);
    auto* plain = dynamic_cast<TwPlainConnection*>(connection);
    ACE_Reactor* reactor = ACE_Reactor::instance();
    ACE_Time_Value timeout;
    bool strict;
    {
        Guard g(m_configLock);
        // The connectors follow the process reactor (the event loop installs its own).
        if (!m_bConnectorsOpened || m_factories->plain.reactor() != reactor) {
            if (m_factories->plain.open(reactor, ACE_NONBLOCK) == -1) {
                const int err = TwPlatform::lastError();
                TW_LOG_ERROR(s_log, "initiateConnection - could not open connector: " << errorText(err));
                TW_THROW(s_log, TwSysException(err));
            }
            if (m_factories->tls.open(reactor, ACE_NONBLOCK) == -1) {
                const int err = TwPlatform::lastError();
                TW_LOG_ERROR(s_log, "initiateConnection (SSL) - could not open connector: " << errorText(err));
                TW_THROW(s_log, TwSysException(err));
            }
            m_bConnectorsOpened = true;
        }
        timeout = toAce(m_connectTimeout);
        strict = m_bStrictClient;
    }
    const TwString host = connection->getPeerHost();
    const uint16_t port = static_cast<uint16_t>(connection->getPeerPort());
    int result = -1;
    int err = 0;

    if (viaProxy) {
        connection->connectViaProxy(host, port, TwString(), TwString(), TwString());
        // Each attempt has its own copy of the proxy settings.
        TwHTTPProxyConnector settings;
        {
            Guard g(m_configLock);
            settings.setProxyHost(m_proxyHost);
            settings.setProxyPort(m_nProxyPort);
            settings.setUserName(m_proxyUser);
            settings.setPassword(m_proxyPassword);
            settings.setDomain(m_proxyDomain);
        }
        const TwStringInetAddr target(host, port);
        const TwStringInetAddr anyLocal;
        const ACE_Synch_Options options(ACE_Synch_Options::USE_TIMEOUT, timeout);
        if (tls) {
            ACE_Connector<TwSslConnection, TwSSLConnector<TwHTTPProxyConnector>> connector(reactor, ACE_NONBLOCK);
            connector.connector().setInner(new TwHTTPProxyConnector(settings));
            prepareTlsClient(connection);
            result = connector.connect(tls, target, options, anyLocal);
        } else {
            ACE_Connector<TwPlainConnection, TwHTTPProxyConnector> connector(reactor, ACE_NONBLOCK);
            connector.connector() = settings;
            // The destination's first bytes may come with the proxy's reply.
            connector.connector().setTunnelDataSink(
                [plain](const char* bytes, size_t count) { plain->preloadInput(bytes, count); });
            result = connector.connect(plain, target, options, anyLocal);
        }
        err = errno;
        if (err == TwHTTPProxyConnector::kErrorBase + TwHTTPProxyConnector::PROXY_AUTH_FAILED ||
            err == TwHTTPProxyConnector::kErrorBase + TwHTTPProxyConnector::PROXY_AUTH_NTLM) {
            TW_LOG_DEBUG2(s_log, "Proxy authorization failure");
            auto locked = connection->lockSetupState();
            if (locked.first) {
                locked.first->authFailed = true;
                if (err == TwHTTPProxyConnector::kErrorBase + TwHTTPProxyConnector::PROXY_AUTH_NTLM) {
                    TW_LOG_DEBUG2(s_log, "Proxy wants NTLM");
                    locked.first->ntlmWanted = 1;
                } else {
                    locked.first->ntlmWanted = 0;
                }
            }
        }
    } else {
        {
            auto locked = connection->lockSetupState();
            if (!locked.first)
                return;
            locked.first->viaProxy = false;
        }
        const ACE_INET_Addr& address = connection->getPeerAddress();
        if (address.get_port_number() != port || address.get_ip_address() == INADDR_ANY) {
            err = EHOSTUNREACH;
            TW_LOG_ERROR(s_log, "initiateConnection - could not resolve " << host);
        } else if (plain) {
            result = m_factories->plain.connect(plain, address, ACE_Synch_Options::asynch);
            err = errno;
        } else if (tls) {
            prepareTlsClient(connection);
            result = m_factories->tls.connect(tls, address, ACE_Synch_Options(ACE_Synch_Options::USE_TIMEOUT, timeout));
            err = errno;
        }
    }

    bool failed = result < 0 && err != EWOULDBLOCK;
    if (!failed && tls && strict && !TwSSLConnectionValidator(host).verifyHostname(tls->peer().ssl()))
        failed = true;
    if (failed) {
        const std::string detail = tls ? tlsFailureText(tls->peer().ssl(), err) : errorText(err);
        TW_LOG_ERROR(s_log, "initiateConnection - could not connect: " << detail);
        connection->close(0);
    }
}

void TwConnectionManager::reportSuccessfulSetup(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "reportSuccessfulSetup");
    TW_LOG_INFO(s_log, "Reporting successful connection: " << connection->identity());
    Guard g(m_configLock);
    std::unique_ptr<TwConnectionSetupState> state;
    connection->extractSetupState(state);
    if (!state) {
        TW_LOG_ERROR(s_log, "connection setup state not found");
        return;
    }
    if (state->viaProxy) {
        TW_LOG_DEBUG2(s_log, "Successfully established a connection via proxy");
        m_bStartWithProxy = true;
    } else {
        TW_LOG_DEBUG2(s_log, "Successfully established a direct connection");
        m_bStartWithProxy = false;
    }
}

template <class Stream>
int TwConnectionManager::retryConnection(TwConnection* failed, const TwEndpoint& endpoint, TwMessageChannel* channel,
                                         bool shared) {
    TwFunctionTrace trace(s_log, "retryConnection");
    TW_LOG_DEBUG2(s_log, "Attempting to retry connection " << failed->identity());
    bool viaProxy = false;
    {
        auto locked = failed->lockSetupState();
        const TwConnectionSetupState* state = locked.first;
        if (!state) {
            TW_LOG_DEBUG2(s_log, "No setup state; won't retry connection");
            return RETRY_NONE;
        }
        if (state->authFailed) {
            TW_LOG_DEBUG2(s_log, "Authentication failure; channel will retry after a delay");
            return RETRY_AUTH_FAILED;
        }
        const bool proxyConfigured = m_bProxyConfigured.load();
        if (state->directFailed && !proxyConfigured) {
            TW_LOG_DEBUG2(s_log, "Direct connection failed and no proxy config; won't retry");
            return RETRY_NONE;
        }
        if (state->directFailed && state->proxyFailed) {
            TW_LOG_DEBUG2(s_log, "Direct and proxy connections failed; won't retry");
            return RETRY_NONE;
        }
        // Through the proxy when that route has not failed; never through a proxy that is not
        // configured (there would be nothing to connect to).
        viaProxy = !state->proxyFailed && proxyConfigured;
        TW_LOG_DEBUG2(s_log, "Retrying with " << (viaProxy ? "proxy" : "direct connection"));
    }
    TwConnection* retry;
    {
        Guard g(m_configLock);
        if (std::is_same<Stream, ACE_SSL_SOCK_Stream>::value)
            ensureTlsContext();
        retry = new TwConnectionT<Stream>();
        retry->setPeer(endpoint.getHost(), endpoint.getPort());
        const TwString& key = endpoint.getKey();
        retry->setTableKey(key);
        if (shared) {
            auto it = m_sharedConnections.find(key);
            if (it != m_sharedConnections.end() && it->second && it->second != failed &&
                !it->second->isTeardownScheduled()) {
                // Another live connection of the key: it stays known (stop closes it, its
                // teardown finds it) though new channels share the retry from now on.
                m_unsharedConnections[it->second] = key;
            }
            m_sharedConnections[key] = retry;
            TW_LOG_DEBUG2(s_log, "Adding shared retry connection: " << retry->identity() << " with key " << key);
        } else {
            m_unsharedConnections[retry] = key;
            TW_LOG_DEBUG2(s_log, "Adding unshared retry connection: " << retry->identity());
        }
        channel->setConnection(retry);
        retry->addChannel(channel);
        // Listed by the connection it uses only: a channel leaves just that one when it goes,
        // so the failed connection must not keep a pointer that its teardown would follow.
        failed->removeChannel(channel);
        std::unique_ptr<TwConnectionSetupState> state;
        failed->extractSetupState(state);
        retry->setSetupState(std::move(state));
    }
    connectWith(retry, viaProxy);
    return RETRY_STARTED;
}

template int TwConnectionManager::retryConnection<ACE_SOCK_Stream>(TwConnection*, const TwEndpoint&,
                                                                   TwMessageChannel*, bool);
template int TwConnectionManager::retryConnection<ACE_SSL_SOCK_Stream>(TwConnection*, const TwEndpoint&,
                                                                       TwMessageChannel*, bool);

bool TwConnectionManager::hasProxyAuthFailure(TwConnection* connection) {
    auto locked = connection->lockSetupState();
    return locked.first ? locked.first->authFailed : false;
}

int TwConnectionManager::getProxyAuthFailureKind(TwConnection* connection) {
    auto locked = connection->lockSetupState();
    return locked.first ? locked.first->ntlmWanted : 3;
}

bool TwConnectionManager::isViaProxy(TwConnection* connection) {
    auto locked = connection->lockSetupState();
    return locked.first ? locked.first->viaProxy : false;
}

void TwConnectionManager::scheduleTeardown(TwConnection* connection) {
    m_teardownGroup.schedule(new TwConnectionTeardownTask(connection, &m_taskManager));
}

void TwConnectionManager::reportIncompatibleProtocol() {
    TwCapability protocol;
    protocol.setName(u"tarnwick.protocol");
    TwLoginManager::instance().notifyIncompatibleCapability(protocol);
}

// --- Redirects -------------------------------------------------------------------------------

void TwConnectionManager::setRedirect(const TwRedirectInfo& redirect) {
    Guard g(m_configLock);
    m_redirect->clear();
    const TwRedirectInfo held = redirect.holdAt(TwTimeValue::now().sec);
    if (!m_pRedirectStore || !m_pRedirectStore->save(held))
        *m_redirect = held;
}

bool TwConnectionManager::getRedirect(TwEndpoint& endpoint) {
    Guard g(m_configLock);
    TwRedirectInfo redirect;
    if (!m_pRedirectStore || !m_pRedirectStore->load(redirect))
        redirect = *m_redirect;
    if (!redirect.isInForceAt(TwTimeValue::now().sec))
        return false;
    endpoint = TwEndpoint(redirect.getHost(), redirect.getPort(), redirect.getSsl());
    if (redirect.isOneTime()) {
        const TwRedirectInfo empty;
        if (!m_pRedirectStore || !m_pRedirectStore->save(empty))
            m_redirect->clear();
    }
    return true;
}

void TwConnectionManager::setRedirectStore(TwRedirectStore* store) {
    Guard g(m_configLock);
    m_pRedirectStore = store;
}

// --- Lifecycle -------------------------------------------------------------------------------

void TwConnectionManager::start() {
    m_taskManager.setNumThreads(1);
    m_taskManager.start();
    m_teardownGroup.start();
    if (isDeadlockDetectionEnabled()) {
        m_deadlockDetector.setNumThreads(1);
        m_deadlockDetector.start();
    }
}

void TwConnectionManager::stop() {
    {
        Guard g(m_configLock);
        TW_LOG_DEBUG2(s_log, "Closing down.");
        const auto shared = m_sharedConnections;
        for (const auto& entry : shared) {
            if (!entry.second)
                continue;
            TW_LOG_DEBUG2(s_log, "Removing connection to " << entry.second->getPeerName() << " from table");
            entry.second->close(0);
        }
        m_sharedConnections.clear();
        const auto unshared = m_unsharedConnections;
        for (const auto& entry : unshared) {
            if (!entry.first) {
                TW_LOG_ERROR(s_log, "Connection pointed to is NULL.");
                continue;
            }
            TW_LOG_DEBUG2(s_log, "Closing unshared connection: " << entry.first->identity());
            entry.first->close(0);
        }
        m_unsharedConnections.clear();
    }
    m_deadlockDetector.stop();
    m_taskManager.stop();
}

// --- Listening -------------------------------------------------------------------------------

void TwConnectionManager::setListenAddress(const ACE_INET_Addr& address) {
    Guard g(m_configLock);
    *m_listenAddress = address;
    m_bListenPlain = true;
}

void TwConnectionManager::setSslListenAddress(const ACE_INET_Addr& address) {
    Guard g(m_configLock);
    *m_listenTlsAddress = address;
    m_bListenTls = true;
    m_bListenSslAttribute = true;
}

void TwConnectionManager::listenForConnections() {
    Guard g(m_configLock);
    TW_LOG_DEBUG2(s_log, "Listening for incoming connections.");
    if (!m_bListenPlain)
        return;
    try {
        listen();
    } catch (const TwException&) {
        reportFatalPlatformEvent(u"network", u"listen failed");
        throw;
    }
}

void TwConnectionManager::listen() {
    TwFunctionTrace trace(s_log, "listen");
    Guard g(m_configLock);
    ACE_Reactor* reactor = ACE_Reactor::instance();
    if (m_factories->plainAcceptor.open(*m_listenAddress, reactor, ACE_NONBLOCK, 1, 1) == -1) {
        const int err = TwPlatform::lastError();
        TW_LOG_ERROR(s_log, "TwConnectionManager - could not open acceptor : " << errorText(err));
        TW_THROW(s_log, TwSysException(err));
    }
    m_factories->plainListening = true;
    TW_LOG_INFO(s_log, "Listening on  " << m_listenAddress->get_port_number());
    if (m_bListenSslAttribute) {
        ensureTlsContext();
        if (m_factories->tlsAcceptor.open(*m_listenTlsAddress, reactor, ACE_NONBLOCK, 1, 1) == -1) {
            const int err = TwPlatform::lastError();
            TW_LOG_ERROR(s_log, "TwConnectionManager - could not open SSL acceptor : " << errorText(err));
            TW_THROW(s_log, TwSysException(err));
        }
        m_factories->tlsListening = true;
        TW_LOG_INFO(s_log, "Listening (SSL) on  " << m_listenTlsAddress->get_port_number());
    }
}

void TwConnectionManager::stopListening() {
    Guard g(m_configLock);
    if (m_factories->plainListening)
        m_factories->plainAcceptor.close();
    if (m_factories->tlsListening)
        m_factories->tlsAcceptor.close();
    m_factories->plainListening = false;
    m_factories->tlsListening = false;
}

uint16_t TwConnectionManager::getListenPort(bool tls) {
    Guard g(m_configLock);
    if (tls)
        return m_bListenTls && m_bListenSslAttribute ? m_listenTlsAddress->get_port_number() : 0;
    return m_bListenPlain ? m_listenAddress->get_port_number() : 0;
}

uint16_t TwConnectionManager::getListeningPort(bool tls) {
    Guard g(m_configLock);
    ACE_INET_Addr local;
    if (tls) {
        if (!m_factories->tlsListening || m_factories->tlsAcceptor.acceptor().get_local_addr(local) == -1)
            return 0;
    } else if (!m_factories->plainListening || m_factories->plainAcceptor.acceptor().get_local_addr(local) == -1) {
        return 0;
    }
    return local.get_port_number();
}

bool TwConnectionManager::isAcceptor(const void* object) {
    return object == static_cast<const void*>(&m_factories->plainAcceptor) ||
           object == static_cast<const void*>(&m_factories->tlsAcceptor);
}

void TwConnectionManager::testConnection(const TwTestConnectionRequest& request) {
    Guard g(m_configLock);
    ACE_INET_Addr target;
    auto* handler = new TwTestConnection(request.listener, request.deleteListener);
    if (target.set(request.port, request.host.c_str(), 1, AF_INET) == -1) {
        TW_LOG_INFO(s_log, "Failed to establish test connection.");
        handler->close(0);
        return;
    }
    ACE_Reactor* reactor = ACE_Reactor::instance();
    if (!m_bTestConnectorOpened || m_factories->test.reactor() != reactor) {
        m_factories->test.open(reactor, ACE_NONBLOCK);
        m_bTestConnectorOpened = true;
    }
    const ACE_Synch_Options options =
        request.timeout < 0
            ? ACE_Synch_Options(ACE_Synch_Options::USE_REACTOR)
            : ACE_Synch_Options(ACE_Synch_Options::USE_REACTOR | ACE_Synch_Options::USE_TIMEOUT,
                                ACE_Time_Value(request.timeout));
    const int result = m_factories->test.connect(handler, target, options);
    if (result < 0 && errno != EWOULDBLOCK)
        TW_LOG_INFO(s_log, "Failed to establish test connection.");
}

bool TwConnectionManager::isNetworkAlive() {
    Guard g(m_configLock);
    return TwPlatform::isNetworkAlive();
}

// --- The listener component ------------------------------------------------------------------

TwListenForConnections* TwListenForConnections::instance() {
    static TwListenForConnections* s_instance = new TwListenForConnections();
    return s_instance;
}

TwListenForConnections::TwListenForConnections() : TwLifecycleListener(u"TwListenForConnections") {}

void TwListenForConnections::start() {
    Guard g(m_lock);
    TwConnectionManager::instance()->listenForConnections();
}

void TwListenForConnections::stop() {
    Guard g(m_lock);
    TwConnectionManager::instance()->stopListening();
}

// --- Teardown tasks --------------------------------------------------------------------------

TwConnectionTeardownTask::TwConnectionTeardownTask(TwConnection* connection, TwThreadTaskManager* manager)
    : TwTask(0, manager), m_connection(connection) {}

void TwConnectionTeardownTask::execute() {
    TwConnectionManager* manager = TwConnectionManager::instance();
    TwTaskGroup watchdogs(true, true, &manager->getDeadlockDetector());
    if (manager->isDeadlockDetectionEnabled()) {
        watchdogs.start();
        watchdogs.schedule(new TwConnectionTeardownTimeoutTask(&manager->getDeadlockDetector(),
                                                               manager->getTeardownTimeout()));
    }
    m_connection->tearDown();
    watchdogs.stop();
}

TwConnectionTeardownTimeoutTask::TwConnectionTeardownTimeoutTask(TwThreadTaskManager* manager, const TwTimeValue& delay)
    : TwTask(0, manager, delay) {}

void TwConnectionTeardownTimeoutTask::execute() {
    TW_LOG_ERROR(s_log, "deadlock detected in teardown.  aborting");
    TwLogManager::instance().getRoot()->flush();
    std::_Exit(TwConnectionManager::kTeardownDeadlockExitCode);
}
