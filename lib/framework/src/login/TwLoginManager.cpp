#include "TwLoginManager.h"

#include <string>

#include "TwCapability.h"
#include "TwConfigElement.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecursiveMutex.h"

TW_LOG_CATEGORY(s_log, "framework.login_manager");
TW_LOG_CATEGORY(s_configLog, "framework.config_login_handler");

const char16_t* const kTwServiceLoginDomain = u"tarnwick";

TwLoginHandler::~TwLoginHandler() = default;
TwLoginStore::~TwLoginStore() = default;

TwLoginStatusUpdateListener::TwLoginStatusUpdateListener() {
    TwLoginManager::instance().registerLogStatusListener(this);
}

TwLoginStatusUpdateListener::~TwLoginStatusUpdateListener() = default;

namespace {

// Everything the data lock guards, at its starting values.
struct LoginData {
    TwString loginDomain;
    TwString adminHostname;
    bool autoLogin = false;
    TwVersion agentVersion{4, 0};
    // Datastore access is enabled while a store is installed.
    TwLoginStore* store = nullptr;
    bool sessionOpen = false;
    TwLoginHandler* handler = nullptr;
    bool loginCached = false;
    bool savedLoginInvalid = false;
    TwLoginInfo cachedLogin;
    int32_t userId = -1;
    TwString displayName;
    TwValue twoFaId;
    bool loggedOut = false;
    bool (*workingPathResolver)(int32_t, TwPath&) = nullptr;
};

}  // namespace

// The steps shared by the operations; each runs with the data lock held.
struct TwLoginManager::State : LoginData {
    TwRecursiveMutex lock;
    std::mutex listenerLock;
    std::set<TwLoginStatusUpdateListener*> listeners;

    // Runs a blocking store call with every level of the data lock given up.
    template <class Call>
    int unlocked(Call&& call) {
        struct Relock {
            TwRecursiveMutex& mutex;
            int depth;
            ~Relock() { mutex.relock(depth); }
        } relock{lock, lock.unlockAll()};
        return call();
    }

    bool openLocalSession() {
        if (!store)
            return false;
        try {
            TW_LOG_DEBUG2(s_log, "opening local session");
            if (!store->openSession()) {
                TW_LOG_DEBUG2(s_log, "no local volumes mounted");
                return false;
            }
        } catch (const TwException&) {
            TW_LOG_ERROR(s_log, "No volumes mounted.  Disabling session");
            return false;
        }
        sessionOpen = true;
        if (handler)
            handler->localSessionOpened();
        return true;
    }

    bool haveSession() { return sessionOpen || openLocalSession(); }

    void closeSession() {
        if (!sessionOpen)
            return;
        sessionOpen = false;
        store->closeSession();
    }

    bool getSavedLogin(TwLoginInfo& out) {
        if (!haveSession()) {
            TW_LOG_DEBUG2(s_log, "getSavedLogin - no local session");
            return false;
        }
        TwLoginStore* s = store;
        TwLoginInfo saved;
        const int status = unlocked([&] { return s->getSavedLogin(saved); });
        if (status == 0) {
            out = saved;
            TW_LOG_DEBUG2(s_log, "Retrieved saved login");
            return true;
        }
        if (status == 1) {
            TW_LOG_DEBUG2(s_log, "Saved login unavailable");
            return false;
        }
        TW_THROW(s_log, TwVolumeException(u"Could not retrieve login object"));
    }

    void saveLogin(const TwLoginInfo& login) {
        TwLoginStore* s = store;
        if (unlocked([&] { return s->saveLogin(login); }) != 0)
            TW_THROW(s_log, TwVolumeException(u"Could not save login object"));
    }

    // A known user id is never replaced.
    void updateUserFromLogin() {
        if (userId != -1)
            return;
        userId = cachedLogin.getUserId();
        displayName = cachedLogin.getDisplayName();
    }

    bool cacheSavedLogin() {
        if (savedLoginInvalid) {
            TW_LOG_DEBUG2(s_log, "saved login invalid - not caching");
            return false;
        }
        TwLoginInfo saved;
        if (!getSavedLogin(saved))
            return false;
        if (loginCached)
            return true;
        TW_LOG_DEBUG2(s_log, "caching saved login");
        cachedLogin = saved;
        updateUserFromLogin();
        TW_LOG_DEBUG2(s_log, "m_loginCached is " << cachedLogin);
        loginCached = true;
        return true;
    }

    void saveCachedLogin() {
        if (!haveSession()) {
            TW_LOG_DEBUG2(s_log, "saveCachedLogin - no local session");
            return;
        }
        TwLoginInfo saved;
        if (getSavedLogin(saved) && saved == cachedLogin) {
            TW_LOG_DEBUG2(s_log, "saved login up to date");
            return;
        }
        TW_LOG_DEBUG2(s_log, "Updating saved login");
        const TwLoginInfo record = cachedLogin;
        TW_LOG_DEBUG2(s_log, "m_loginCached is " << cachedLogin);
        savedLoginInvalid = false;
        saveLogin(record);
    }

    bool userKnownOrCached() { return userId != -1 || cacheSavedLogin(); }
    bool loginAvailable() { return loginCached || cacheSavedLogin(); }
};

using Guard = std::lock_guard<TwRecursiveMutex>;

// Never destroyed: the login handler, the protocol layer and listeners may reach it until the
// process ends.
TwLoginManager& TwLoginManager::instance() {
    static TwLoginManager* s_instance = new TwLoginManager;
    return *s_instance;
}

TwLoginManager::TwLoginManager() : TwConfigListener(u"TwLoginManager", true), m_state(new State) {}

TwLoginManager::~TwLoginManager() = default;

// The store is forgotten without a call: it may be gone already.
void TwLoginManager::resetState() {
    Guard g(m_state->lock);
    static_cast<LoginData&>(*m_state) = LoginData();
    std::lock_guard<std::mutex> listeners(m_state->listenerLock);
    m_state->listeners.clear();
}

void TwLoginManager::configure(TwConfigElement* root) {
    Guard g(m_state->lock);
    State& s = *m_state;
    TwConfigElementPtr manager;
    root->getChild(manager, u"login_manager", false);
    if (manager) {
        manager->getAttribute(s.adminHostname, u"admin_hostname", false, u"");
        TW_LOG_DEBUG2(s_log, "Setting login manager admin hostname (to be used in ManageAcctDlg) to " << s.adminHostname);
        if (manager->getBool(u"do_autologin", false, false)) {
            TW_LOG_DEBUG2(s_log, "Autologin set to true");
            s.autoLogin = true;
        }
    }
    TwConfigElementPtr agent;
    root->getChild(agent, u"agent", false);
    if (agent) {
        const int32_t major = agent->getInt(u"majorVersion", false, 0);
        TW_LOG_INFO(s_log, "agent majorversion = " << major);
        const int32_t minor = agent->getInt(u"minorVersion", false, 0);
        TW_LOG_INFO(s_log, "agent minorVersion = " << minor);
        const int32_t revision = agent->getInt(u"revisionVersion", false, 0);
        TW_LOG_INFO(s_log, "agent revisionVersion = " << revision);
        s.agentVersion.set(static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint8_t>(revision), 0,
                           0, 0);
        TW_LOG_INFO(s_log, "agent buildDate = " << s.agentVersion.getBuildDate());
        TW_LOG_INFO(s_log, "agent build = " << s.agentVersion.getBuild());
    }
}

// --- Accessors -------------------------------------------------------------------------------

int32_t TwLoginManager::getUserId() {
    Guard g(m_state->lock);
    State& s = *m_state;
    if (s.userId != -1 || s.loginAvailable())
        return s.userId;
    TW_LOG_INFO(s_log, "user id not available");
    return -1;
}

TwString TwLoginManager::getUserName() {
    Guard g(m_state->lock);
    State& s = *m_state;
    if (s.userId != -1 || s.loginAvailable())
        return s.cachedLogin.getUsername();
    TW_LOG_INFO(s_log, "user name not available");
    return TwString();
}

TwString TwLoginManager::getDisplayName() {
    Guard g(m_state->lock);
    if (m_state->userKnownOrCached())
        return m_state->displayName;
    TW_LOG_ERROR(s_log, "display name not available");
    return TwString();
}

int32_t TwLoginManager::getWorkingBucketId() {
    Guard g(m_state->lock);
    if (m_state->userKnownOrCached()) {
        TW_LOG_DEBUG2(s_log, "bucketId " << m_state->userId);
        return m_state->userId;
    }
    TW_LOG_DEBUG2(s_log, "working path unavailable");
    return -1;
}

bool TwLoginManager::getWorkingPath(TwPath& path) {
    Guard g(m_state->lock);
    State& s = *m_state;
    // A cached login that never carried a user id has no bucket either.
    if (s.userKnownOrCached() && s.userId != -1 && s.workingPathResolver && s.workingPathResolver(s.userId, path)) {
        TW_LOG_DEBUG2(s_log, "working path " << path);
        return true;
    }
    TW_LOG_DEBUG2(s_log, "working path unavailable");
    return false;
}

void TwLoginManager::getPasswordHash(TwByteSpan& out) {
    Guard g(m_state->lock);
    if (m_state->loginAvailable())
        m_state->cachedLogin.getPasswordHash(out);
    else
        TW_LOG_ERROR(s_log, "password hash not available");
}

void TwLoginManager::getPasswordSalt(TwByteSpan& out) {
    Guard g(m_state->lock);
    if (m_state->loginAvailable())
        m_state->cachedLogin.getPasswordSalt(out);
    else
        TW_LOG_ERROR(s_log, "password salt not available");
}

TwLoginInfo TwLoginManager::getCachedLogin() {
    Guard g(m_state->lock);
    return m_state->cachedLogin;
}

void TwLoginManager::getTwoFaIdBytes(TwByteSpan& out) {
    Guard g(m_state->lock);
    m_state->twoFaId.getBinary(out);
}

TwVersion TwLoginManager::getAgentVersion() {
    Guard g(m_state->lock);
    return m_state->agentVersion;
}

TwString TwLoginManager::getAdminHostname() {
    Guard g(m_state->lock);
    return m_state->adminHostname;
}

bool TwLoginManager::getAutoLogin() {
    Guard g(m_state->lock);
    return m_state->autoLogin;
}

TwString TwLoginManager::getLoginDomain() {
    Guard g(m_state->lock);
    return m_state->loginDomain;
}

void TwLoginManager::setLoginDomain(const TwString& domain) {
    Guard g(m_state->lock);
    m_state->loginDomain = domain;
}

// --- Logins ----------------------------------------------------------------------------------

bool TwLoginManager::getLoginInfo(TwLoginInfo& login, int reason, bool askHandler, const char16_t* domain) {
    std::unique_lock<TwRecursiveMutex> lk(m_state->lock);
    State& s = *m_state;
    if (s.loginAvailable()) {
        if (s.cachedLogin.isDisabled())
            return false;
        login = s.cachedLogin;
        return true;
    }
    TwLoginHandler* handler = s.handler;
    if (!askHandler || !handler)
        return false;
    if (s.savedLoginInvalid) {
        login.setUserId(s.userId);
        login.setUsername(s.cachedLogin.getUsername());
        login.setDisplayName(s.displayName);
    }
    // The handler may ask the user: only this call's hold on the lock is given up.
    lk.unlock();
    if (!handler->getLogin(login, reason, domain))
        return false;
    lk.lock();
    s.cachedLogin = login;
    s.updateUserFromLogin();
    s.loginCached = true;
    return true;
}

bool TwLoginManager::getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled) {
    TwLoginHandler* handler = getLoginHandler();
    if (!handler) {
        TW_LOG_DEBUG2(s_log, "getTwoFaId - no login handler");
        return false;
    }
    // May block until the user answers: called without the lock.
    const bool ok = handler->getTwoFaId(id, loginTime, cancelled);
    Guard g(m_state->lock);
    State& s = *m_state;
    if (!ok) {
        s.loginCached = false;
        s.savedLoginInvalid = true;
        return false;
    }
    const std::string bytes = toUtf8(id);
    TW_LOG_DEBUG1(s_log, "Received twofaId <not shown>");
    s.twoFaId.setBinary(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
}

void TwLoginManager::notifyLoginStatus(const TwLoginInfo& login, int status) {
    Guard g(m_state->lock);
    State& s = *m_state;
    TW_LOG_INFO(s_log, "notifyLoginStatus: " << status);
    if (s.loggedOut) {
        TW_LOG_INFO(s_log, "Log Out done. Skip updating login info.");
        return;
    }
    switch (status) {
    case 0:
        // Without a handler to ask, the new login replaces the cached one.
        if (s.loginCached && s.cachedLogin != login && s.handler && !s.handler->loginChanged(s.cachedLogin, login))
            return;
        s.cachedLogin = login;
        s.loginCached = true;
        s.updateUserFromLogin();
        s.saveCachedLogin();
        break;
    case 4:
    case 8:
        TW_LOG_DEBUG2(s_log, "Failed connection");
        break;
    case 13:
        TW_LOG_DEBUG2(s_log, "Failed connection: Redirect connection needed");
        break;
    case 14:
        TW_LOG_DEBUG2(s_log, "Failed connection: twofa is required");
        s.cachedLogin = login;
        break;
    default:
        TW_LOG_DEBUG2(s_log, "Login failed");
        s.loginCached = false;
        s.savedLoginInvalid = true;
        break;
    }
    {
        std::lock_guard<std::mutex> listeners(s.listenerLock);
        for (TwLoginStatusUpdateListener* listener : s.listeners)
            listener->loginStatusUpdate(status);
    }
    if (s.handler)
        s.handler->loginStatus(login, status);
}

void TwLoginManager::logout() {
    Guard g(m_state->lock);
    State& s = *m_state;
    if (s.loggedOut) {
        TW_LOG_INFO(s_log, "Log out already done");
        return;
    }
    TW_LOG_INFO(s_log, "Log out started");
    if (!s.haveSession()) {
        TW_LOG_ERROR(s_log, "logout: no local session");
        return;
    }
    TwLoginInfo saved;
    if (!s.getSavedLogin(saved)) {
        TW_LOG_ERROR(s_log, "logout: no saved login");
        return;
    }
    saved.clearCredentials();
    s.cachedLogin = saved;
    s.savedLoginInvalid = false;
    s.saveLogin(saved);
    s.loggedOut = true;
    TW_LOG_INFO(s_log, "Log out finished");
}

void TwLoginManager::disableLogin() {
    Guard g(m_state->lock);
    State& s = *m_state;
    if (!s.haveSession()) {
        TW_LOG_ERROR(s_log, "disableLogin: no local session");
        return;
    }
    TwLoginInfo saved;
    if (!s.getSavedLogin(saved)) {
        TW_LOG_ERROR(s_log, "disableLogin: no saved login");
        return;
    }
    if (saved.isDisabled()) {
        TW_LOG_DEBUG2(s_log, "login already disabled");
        return;
    }
    TwLoginInfo disabled;
    disabled.setUserId(saved.getUserId());
    disabled.setDisabled(true);
    s.cachedLogin = disabled;
    TW_LOG_DEBUG2(s_log, "login disabled. m_loginCached is " << s.cachedLogin);
    s.savedLoginInvalid = false;
    s.saveLogin(disabled);
}

// --- The local volume ------------------------------------------------------------------------

void TwLoginManager::enableDatastoreAccess(TwLoginStore* store) {
    Guard g(m_state->lock);
    State& s = *m_state;
    if (store != s.store) {
        // A session belongs to the store it was opened on.
        s.closeSession();
        s.store = store;
    }
    if (!store) {
        TW_LOG_DEBUG2(s_log, "datastore access withdrawn");
        return;
    }
    TW_LOG_DEBUG2(s_log, "enabling datastore access");
    if (s.loginCached) {
        TW_LOG_DEBUG2(s_log, "Saving cached login");
        s.saveCachedLogin();
    } else {
        TW_LOG_DEBUG2(s_log, "Caching saved login");
        s.cacheSavedLogin();
    }
}

void TwLoginManager::closeLocalSession() {
    Guard g(m_state->lock);
    m_state->closeSession();
}

void TwLoginManager::setWorkingPathResolver(bool (*resolver)(int32_t bucket, TwPath& path)) {
    Guard g(m_state->lock);
    m_state->workingPathResolver = resolver;
}

void TwLoginManager::notifyVolBootstrapStarting() {
    Guard g(m_state->lock);
    TW_LOG_DEBUG2(s_log, "notifyVolBootstrapStarting");
    if (m_state->handler)
        m_state->handler->volBootstrapStarting();
}

void TwLoginManager::notifyVolBootstrapDone() {
    Guard g(m_state->lock);
    TW_LOG_DEBUG2(s_log, "notifyVolBootstrapDone");
    if (m_state->handler)
        m_state->handler->volBootstrapDone();
}

// --- Forwarding to the handler ---------------------------------------------------------------

void TwLoginManager::capabilityNotice(const TwCapability& capability) {
    Guard g(m_state->lock);
    if (m_state->handler)
        m_state->handler->capabilityNotice(capability);
}

void TwLoginManager::notifyIncompatibleCapability(const TwCapability& capability) { capabilityNotice(capability); }

void TwLoginManager::setMetadataGeneration(uint32_t generation) {
    Guard g(m_state->lock);
    if (m_state->handler)
        m_state->handler->setMetadataGeneration(generation);
}

void TwLoginManager::serverTimeUpdate(int64_t time) {
    Guard g(m_state->lock);
    if (m_state->handler)
        m_state->handler->serverTimeUpdate(time);
}

uint32_t TwLoginManager::getMetadataGeneration() {
    Guard g(m_state->lock);
    // No handler, no generation to check.
    return m_state->handler ? m_state->handler->getMetadataGeneration() : 0xFFFFFFFFu;
}

void TwLoginManager::setLoginHandler(TwLoginHandler* handler) {
    Guard g(m_state->lock);
    m_state->handler = handler;
}

TwLoginHandler* TwLoginManager::getLoginHandler() {
    Guard g(m_state->lock);
    return m_state->handler;
}

TwLoginHandler* TwLoginManager::releaseLoginHandler() {
    Guard g(m_state->lock);
    TwLoginHandler* handler = m_state->handler;
    m_state->handler = nullptr;
    return handler;
}

void TwLoginManager::registerLogStatusListener(TwLoginStatusUpdateListener* listener) {
    TwFunctionTrace trace(s_log, "registerLogStatusListener");
    std::lock_guard<std::mutex> g(m_state->listenerLock);
    const void* self = this;
    if (!listener) {
        TW_LOG_DEBUG2(s_log, "Fail registering LogStatusListner " << static_cast<const void*>(listener) << " to "
                                                                   << self);
        return;
    }
    TW_LOG_DEBUG2(s_log, "registerLogStatusListner " << static_cast<const void*>(listener) << " to " << self);
    m_state->listeners.insert(listener);
}

// --- TwConfigLoginHandler --------------------------------------------------------------------

TwConfigLoginHandler& TwConfigLoginHandler::instance() {
    static TwConfigLoginHandler* s_instance = new TwConfigLoginHandler;
    return *s_instance;
}

TwConfigLoginHandler::TwConfigLoginHandler()
    : TwConfigListener(u"TwConfigLoginHandler", true), TwLifecycleListener(u"TwConfigLoginHandler") {}

TwConfigLoginHandler::~TwConfigLoginHandler() = default;

void TwConfigLoginHandler::configure(TwConfigElement* root) {
    TwConfigElementPtr element;
    root->getChild(element, u"login", false);
    if (!element)
        return;
    TwString domain, user, password;
    element->getAttribute(domain, u"domain", true);
    element->getAttribute(user, u"username", true);
    element->getAttribute(password, u"password", true);
    std::lock_guard<std::mutex> g(m_lock);
    m_login.setDomain(domain);
    m_login.setUsername(user);
    // In clear until the service's salt arrives.
    m_login.setPassword(password);
    m_bConfigured = true;
}

void TwConfigLoginHandler::initialize() {}

void TwConfigLoginHandler::start() {
    TwString domain;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bConfigured)
            return;
        TW_LOG_INFO(s_configLog, "Registering login via configuration: " << m_login);
        domain = m_login.getDomain();
    }
    TwLoginManager& manager = TwLoginManager::instance();
    manager.setLoginDomain(domain);
    manager.setLoginHandler(this);
}

void TwConfigLoginHandler::stop() {}

void TwConfigLoginHandler::cleanup() { TwLoginManager::instance().closeLocalSession(); }

bool TwConfigLoginHandler::getLogin(TwLoginInfo& login, int reason, const char16_t* domain) {
    std::lock_guard<std::mutex> g(m_lock);
    login = m_login;
    TW_LOG_DEBUG2(s_configLog, "getLogin() called: " << login);
    return true;
}

bool TwConfigLoginHandler::getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled) { return false; }

void TwConfigLoginHandler::loginStatus(const TwLoginInfo& login, int status) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lastStatus = status;
    TW_LOG_DEBUG2(s_configLog, "login status: " << status);
}

void TwConfigLoginHandler::capabilityNotice(const TwCapability& capability) {}

void TwConfigLoginHandler::serverTimeUpdate(int64_t time) {}

uint32_t TwConfigLoginHandler::getMetadataGeneration() { return 0xFFFFFFFFu; }

int TwConfigLoginHandler::getLastStatus() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lastStatus;
}
