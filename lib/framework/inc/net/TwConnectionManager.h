#pragma once
// The process-wide owner of every network connection of the engine.
//
// Message channels ask the manager for a connection to an endpoint: it hands back the shared
// connection filed under the endpoint's key (host, port and TLS flag) or creates one, attaches
// the channel and starts the attempt, at once or after a delay. It holds the settings that all
// connections use (listen addresses, HTTP proxy, TLS certificate, key and trust store, upload
// throttle, reconnect back-off, connect and teardown time-outs), accepts incoming connections
// and tears connections down one at a time on its own worker, under a watchdog that ends the
// process when a teardown hangs.
//
// Outgoing TLS always verifies the server's certificate chain against the trust store (the
// system's unless `ssl cacerts` names a file) and the certificate's names against the host.
// TLS and proxy connects, and the TLS handshakes of both sides, are bounded by the connect
// time-out.
//
// Configuration (children of the root element, all optional):
//   <listen port="..." ssl="false" address="" backoff_reconnect="false"/>   (any number)
//   <proxy port="..." host="" username="" password="" domain=""/>
//   <ssl cert="" key="" cacerts="" strict_client="true"/>
//   <upload_throttle utilization="75"/>
//   <deadlock_detection timeout="120"/>
//   <connect_timeout timeout="30"/>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "TwBandwidthThrottle.h"
#include "TwConfigListener.h"
#include "TwEndpoint.h"
#include "TwLifecycle.h"
#include "TwMetric.h"
#include "TwRecursiveMutex.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

class ACE_INET_Addr;
class ACE_Time_Value;
class TwConnection;
class TwLoginHandler;
class TwTestConnectionListener;
class TwMessageChannel;
class TwRedirectInfo;

// The three connection metrics; nothing changes them, so they read zero.
class TwConnectionMetrics : public TwMetricProvider {
public:
    TwConnectionMetrics();
    ~TwConnectionMetrics() override;
    std::vector<TwMetric*> getMetrics() override;

private:
    TwCounterMetric m_opened{u"/connection/opened"};
    TwCounterMetric m_closed{u"/connection/closed"};
    TwGaugeMetric m_open{u"gauge:/connection/open"};
};

// A persistent home of the redirect in force.
class TwRedirectStore {
public:
    virtual ~TwRedirectStore();
    virtual bool load(TwRedirectInfo& out) = 0;
    virtual bool save(const TwRedirectInfo& redirect) = 0;
};

// A reachability test: the listener (owned by the test connection when deleteListener is
// set), the time allowed in seconds (below 0: no limit), host and port.
struct TwTestConnectionRequest {
    TwTestConnectionListener* listener = nullptr;
    bool deleteListener = false;
    int32_t timeout = -1;
    std::string host;
    uint16_t port = 0;
};

class TwConnectionManager : public TwConfigListener, public TwLifecycleListener, public TwThrottleSettingsSource {
public:
    // The exit code of a process whose connection teardown hung.
    static constexpr int kTeardownDeadlockExitCode = 3;
    // The time-outs in force until a configuration or a setter changes them.
    static constexpr int kDefaultTeardownSeconds = 120;
    static constexpr int kDefaultConnectSeconds = 30;

    // Created on first use and kept for the life of the process.
    static TwConnectionManager* instance();

    // --- Configuration ------------------------------------------------------------------------
    void configure(TwConfigElement* root) override;
    void initialize() override {}
    void start() override;
    void stop() override;
    void cleanup() override {}

    // Any of user, password and domain may be null: that field stays as it is.
    void setProxy(const TwString& host, int port, const TwString* user, const TwString* password,
                  const TwString* domain);
    void clearProxySettings();
    bool isProxyConfigured();
    // Makes the PEM file the trust store of outgoing TLS; a file that cannot be loaded leaves
    // the store as it was.
    void loadTrustedCACertificates(const TwString& path);
    // The certificate and key that the TLS acceptor presents.
    void setCertificate(const TwString& certPath, const TwString& keyPath);
    // Strict mode adds the certificate name check after every outgoing TLS handshake.
    void setStrictClient(bool strict);
    bool isStrictClient();
    // False (nothing stored) below one second.
    bool setTeardownTimeout(const TwTimeValue& timeout);
    TwTimeValue getTeardownTimeout();
    // Bounds TLS and proxy connects and TLS handshakes; false (nothing stored) when not positive.
    bool setConnectTimeout(const TwTimeValue& timeout);
    TwTimeValue getConnectTimeout();
    // 1 to 99 percent; false otherwise.
    bool setUploadThrottle(uint32_t utilization);
    void setUploadThrottleEnabled(bool enabled);
    bool isUploadThrottleEnabled() override;
    uint32_t getUploadUtilization();
    uint32_t getUploadThrottleUtilization() override { return getUploadUtilization(); }
    void addThrottleConfigListener(TwConnectionThrottleConfigListener* throttle) override;
    void removeThrottleConfigListener(TwConnectionThrottleConfigListener* throttle) override;
    // Every live throttle rereads the settings.
    void notifyThrottles();
    void setDeadlockDetectionEnabled(bool enabled);
    bool isDeadlockDetectionEnabled() const { return m_bDeadlockDetectionEnabled.load(); }
    bool getBackoffReconnect() const { return m_bBackoffReconnect.load(); }
    bool getNtlmOption();
    void setNtlmOption(bool value);
    // After this no new connection is started for the rest of the process's life.
    void setIncompatibleVersion();
    bool isIncompatibleVersion();
    // The next new connection starts at once whatever delay its channel asked for.
    void setConnectNow();
    bool getStartWithProxy() const { return m_bStartWithProxy.load(); }
    TwThreadTaskManager& getDeadlockDetector() { return m_deadlockDetector; }
    // The one-thread manager on which teardowns run.
    TwThreadTaskManager& getTeardownTaskManager() { return m_taskManager; }
    // Teardowns scheduled and not yet finished.
    uint32_t getPendingTeardowns() { return m_teardownGroup.getPendingCount(); }

    // --- Connections ----------------------------------------------------------------------------
    // Finds or creates the connection for the channel and starts it (after delaySeconds when
    // that is 1 or more).
    void attachConnectionToChannel(const TwEndpoint& endpoint, TwMessageChannel* channel, bool shared,
                                   int delaySeconds, TwLoginHandler* loginHandler);
    // Files an accepted connection under its peer name; -1 when the name is taken.
    int addNewConnection(TwConnection* connection);
    // Takes the connection out of the tables (its teardown does this).
    void removeConnection(TwConnection* connection);
    // The connection filed under the key (shared or accepted), or null.
    TwConnection* findConnection(const TwString& key);
    size_t getConnectionCount();
    // Every connection in the tables.
    std::vector<TwConnection*> getConnections();
    // Chooses the route (proxy first when the last success went through it) and connects.
    void initiateConnection(TwConnection* connection);
    // One attempt through the proxy or directly; a failure known at once closes the connection.
    // Throws TwSysException when a connector cannot be opened.
    void connectWith(TwConnection* connection, bool viaProxy);
    void reportSuccessfulSetup(TwConnection* connection);
    // What retryConnection decided.
    enum RetryResult : int {
        RETRY_STARTED = -1,      // a retry connection was created, attached and started
        RETRY_NONE = 0,          // no retry
        RETRY_AUTH_FAILED = 15,  // no retry: the proxy refused the authorization
    };
    // Retries a connection that failed during its setup over the route (proxy or direct) that
    // has not failed yet, for the channel: a new connection of the same stream class (Stream:
    // ACE_SOCK_Stream or ACE_SSL_SOCK_Stream) to the endpoint, filed as shared under the
    // endpoint's key or as unshared, given the channel and the failed connection's setup state,
    // and started. The failed connection stays where it is; its teardown removes it. The
    // caller holds the channel's connection lock.
    template <class Stream>
    int retryConnection(TwConnection* failed, const TwEndpoint& endpoint, TwMessageChannel* channel, bool shared);
    static bool hasProxyAuthFailure(TwConnection* connection);
    static int getProxyAuthFailureKind(TwConnection* connection);
    bool isViaProxy(TwConnection* connection);
    // Queues the connection's teardown on the manager's worker.
    void scheduleTeardown(TwConnection* connection);
    // Tells the login manager that the peer speaks an incompatible protocol.
    static void reportIncompatibleProtocol();

    // --- Redirects ----------------------------------------------------------------------------
    // Holds the redirect (a positive ttl becomes an absolute expiry), in the store when one is
    // set and the save succeeds, else in memory.
    void setRedirect(const TwRedirectInfo& redirect);
    // True and the endpoint set when a redirect is in force; a one-time redirect answers once.
    bool getRedirect(TwEndpoint& endpoint);
    // The store stays the caller's; null forgets it.
    void setRedirectStore(TwRedirectStore* store);

    // --- Listening and tests ----------------------------------------------------------------------
    void setListenAddress(const ACE_INET_Addr& address);
    void setSslListenAddress(const ACE_INET_Addr& address);
    // Opens the acceptors when a plain listen address is configured.
    void listenForConnections();
    // Opens the plain acceptor and, when the last listen element asked for TLS, the TLS one.
    void listen();
    // Closes both acceptors.
    void stopListening();
    // The configured listen port (0 when none is configured).
    uint16_t getListenPort(bool tls);
    // The address an open acceptor is bound to (port 0 when it is not open).
    uint16_t getListeningPort(bool tls);
    // True when the pointer is one of the two acceptors.
    bool isAcceptor(const void* object);
    bool isListeningAcceptor(const void* object) { return isAcceptor(object); }
    void testConnection(const TwTestConnectionRequest& request);
    bool isNetworkAlive();

    TwConnectionManager(const TwConnectionManager&) = delete;
    TwConnectionManager& operator=(const TwConnectionManager&) = delete;

private:
    friend class TwConnectionTeardownTask;
    struct Factories;

    TwConnectionManager();
    ~TwConnectionManager() override;

    TwConnection* createConnection(bool ssl);
    void ensureTlsContext();
    // Bounded TLS client set-up: server name, chain and host verification.
    void prepareTlsClient(TwConnection* connection);

    TwConnectionMetrics m_metrics;
    TwThreadTaskManager m_taskManager{u"TwConnectionManager"};
    TwTaskGroup m_teardownGroup{true, true, &m_taskManager};
    TwThreadTaskManager m_deadlockDetector{u"TwConnectionManagerDeadlockDetector"};
    std::atomic<bool> m_bDeadlockDetectionEnabled{true};

    std::unordered_map<TwString, TwConnection*> m_sharedConnections;
    std::map<TwConnection*, TwString> m_unsharedConnections;

    bool m_bConnectorsOpened = false;
    bool m_bListenPlain = false;
    bool m_bListenTls = false;
    std::atomic<bool> m_bProxyConfigured{false};
    TwString m_proxyHost;
    int m_nProxyPort = 0;
    TwString m_proxyUser;
    TwString m_proxyPassword;
    TwString m_proxyDomain;
    std::atomic<bool> m_bStartWithProxy{false};
    bool m_bNtlmOption = false;
    std::unique_ptr<ACE_INET_Addr> m_listenAddress;
    std::unique_ptr<ACE_INET_Addr> m_listenTlsAddress;
    std::unique_ptr<Factories> m_factories;
    bool m_bTestConnectorOpened = false;
    std::atomic<bool> m_bBackoffReconnect{false};
    bool m_bIncompatibleVersion = false;
    bool m_bListenSslAttribute = false;
    bool m_bUploadThrottleEnabled = false;
    uint32_t m_nUploadUtilization = 0;
    std::set<TwConnectionThrottleConfigListener*> m_throttles;
    bool m_bStrictClient = false;
    bool m_bConnectNow = false;
    bool m_bTlsContextReady = false;
    bool m_bTrustStoreConfigured = false;
    TwRecursiveMutex m_configLock;
    std::mutex m_throttleLock;
    std::unique_ptr<TwRedirectInfo> m_redirect;
    TwRedirectStore* m_pRedirectStore = nullptr;
    // The defaults hold from construction: a program that never reads a configuration gets
    // the same time-outs as one whose configuration leaves the elements out.
    TwTimeValue m_teardownTimeout{kDefaultTeardownSeconds, 0};
    TwTimeValue m_connectTimeout{kDefaultConnectSeconds, 0};
};

// Opens the manager's acceptors when the lifecycle starts it: registered as the very last
// component, so that listening starts after everything else has started. Its stop closes them.
class TwListenForConnections : public TwLifecycleListener {
public:
    static TwListenForConnections* instance();
    void initialize() override {}
    void start() override;
    void stop() override;
    void cleanup() override {}

private:
    TwListenForConnections();
    TwRecursiveMutex m_lock;
};

// Runs one connection's teardown on the manager's worker, under the watchdog.
class TwConnectionTeardownTask : public TwTask {
public:
    TwConnectionTeardownTask(TwConnection* connection, TwThreadTaskManager* manager);
    void execute() override;

private:
    TwConnection* m_connection;
};

// Runs only when a teardown outlasted the teardown time-out: ends the process.
class TwConnectionTeardownTimeoutTask : public TwTask {
public:
    TwConnectionTeardownTimeoutTask(TwThreadTaskManager* manager, const TwTimeValue& delay);
    void execute() override;
};
