#pragma once
// The process-wide owner of the answer to who is logged in. It keeps the current login in
// memory (the cached login) and a copy in the local volume (the saved login, reached through
// the login store that the volume layer installs), asks a pluggable login handler for
// credentials when it has none, and tells the handler and the login status listeners about
// every login outcome.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "TwByteSpan.h"
#include "TwConfigListener.h"
#include "TwLifecycle.h"
#include "TwLoginInfo.h"
#include "TwPath.h"
#include "TwString.h"
#include "TwValue.h"
#include "TwVersion.h"

class TwCapability;

// The service's login domain: the one domain under which logins are made and saved and under
// which the service's users are authenticated and looked up.
extern const char16_t* const kTwServiceLoginDomain;

// What the application does for the login manager: supply credentials (maybe by asking the
// user) and hear about login outcomes.
class TwLoginHandler {
public:
    virtual ~TwLoginHandler();
    // Fills the login with credentials; reason is 0 at every call site, domain the service's
    // login domain.
    virtual bool getLogin(TwLoginInfo& login, int reason, const char16_t* domain) = 0;
    // A two-factor id and the login time that came with it; cancelled when the user gave up.
    // May block until the user answers.
    virtual bool getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled) = 0;
    // Every login outcome, with the login it concerns and the login status (0 to 14).
    virtual void loginStatus(const TwLoginInfo& login, int status) = 0;
    // A capability entry of the server's hello reply, or of an incompatible protocol.
    virtual void capabilityNotice(const TwCapability& capability) = 0;
    virtual void setMetadataGeneration(uint32_t generation) {}
    virtual void serverTimeUpdate(int64_t time) {}
    // The client's metadata generation; 4294967295 (-1) when it has none.
    virtual uint32_t getMetadataGeneration() = 0;
    virtual void localSessionOpened() {}
    virtual void volBootstrapStarting() {}
    virtual void volBootstrapDone() {}
    // Asked before a successful login that differs from the cached one replaces it; false
    // keeps the cached login.
    virtual bool loginChanged(const TwLoginInfo& current, const TwLoginInfo& incoming) { return true; }
};

// Told of every login status. The constructor registers the listener with the login manager;
// there is no removal, so a listener lives as long as the manager.
class TwLoginStatusUpdateListener {
public:
    TwLoginStatusUpdateListener();
    virtual ~TwLoginStatusUpdateListener();
    virtual void loginStatusUpdate(int status) = 0;
};

// Where the saved login lives: the login record at the well-known login-info id of the local
// volume. The volume layer installs one when it opens a local volume.
class TwLoginStore {
public:
    virtual ~TwLoginStore();
    // Opens a session on the local volume; false when no local volume is mounted and open.
    virtual bool openSession() = 0;
    virtual void closeSession() = 0;
    // 0 and the saved login, 1 when none is saved, another status on a failure.
    virtual int getSavedLogin(TwLoginInfo& login) = 0;
    // 0 when saved, another status on a failure.
    virtual int saveLogin(const TwLoginInfo& login) = 0;
};

class TwLoginManager : public TwConfigListener {
public:
    static TwLoginManager& instance();
    ~TwLoginManager() override;

    // login_manager (admin_hostname, do_autologin) and agent (majorVersion, minorVersion,
    // revisionVersion).
    void configure(TwConfigElement* root) override;

    int32_t getUserId();
    TwString getUserName();
    TwString getDisplayName();
    int32_t getWorkingBucketId();
    bool getWorkingPath(TwPath& path);
    void getPasswordHash(TwByteSpan& out);
    void getPasswordSalt(TwByteSpan& out);
    TwLoginInfo getCachedLogin();
    void getTwoFaIdBytes(TwByteSpan& out);
    TwVersion getAgentVersion();
    TwString getAdminHostname();
    bool getAutoLogin();
    TwString getLoginDomain();
    void setLoginDomain(const TwString& domain);

    // The current login into login; asks the handler (with askHandler) when there is none.
    // False when no login can be had or the login is disabled.
    bool getLoginInfo(TwLoginInfo& login, int reason, bool askHandler, const char16_t* domain);
    // Asks the handler for a second factor (may block); on success keeps the id's UTF-8 bytes.
    bool getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled);
    void notifyLoginStatus(const TwLoginInfo& login, int status);
    void logout();
    void disableLogin();
    // The volume layer opened a local volume; the store reaches its saved login (the manager
    // does not own it; null withdraws it). A session open on the store it replaces is closed.
    void enableDatastoreAccess(TwLoginStore* store);
    // Closes the session on the login store, when one is open (at clean-up).
    void closeLocalSession();
    // How getWorkingPath turns the user's bucket into its working path: the datastore installs
    // its id rule here, since the framework does not know it. Without one there is no working
    // path.
    void setWorkingPathResolver(bool (*resolver)(int32_t bucket, TwPath& path));
    void notifyVolBootstrapStarting();
    void notifyVolBootstrapDone();
    // Hands a capability entry to the handler's capabilityNotice, when a handler is set.
    void capabilityNotice(const TwCapability& capability);
    // A peer speaks a protocol this program cannot work with: the capability goes to the
    // handler's capabilityNotice.
    void notifyIncompatibleCapability(const TwCapability& capability);
    void setMetadataGeneration(uint32_t generation);
    void serverTimeUpdate(int64_t time);
    uint32_t getMetadataGeneration();

    void setLoginHandler(TwLoginHandler* handler);
    TwLoginHandler* getLoginHandler();
    TwLoginHandler* releaseLoginHandler();
    void registerLogStatusListener(TwLoginStatusUpdateListener* listener);

private:
    friend struct TwLoginManagerTestAccess;
    TwLoginManager();
    // Back to the state of a new manager, listeners forgotten (tests share the one manager).
    void resetState();
    struct State;
    std::unique_ptr<State> m_state;
};

// Takes a login from the configuration's login element (domain, username, password) and
// installs itself as the login manager's handler when started.
class TwConfigLoginHandler : public TwLoginHandler, public TwConfigListener, public TwLifecycleListener {
public:
    static TwConfigLoginHandler& instance();
    ~TwConfigLoginHandler() override;

    void configure(TwConfigElement* root) override;
    void initialize() override;
    void start() override;
    void stop() override;
    void cleanup() override;

    bool getLogin(TwLoginInfo& login, int reason, const char16_t* domain) override;
    bool getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled) override;
    void loginStatus(const TwLoginInfo& login, int status) override;
    void capabilityNotice(const TwCapability& capability) override;
    void serverTimeUpdate(int64_t time) override;
    uint32_t getMetadataGeneration() override;
    int getLastStatus();

private:
    TwConfigLoginHandler();
    std::mutex m_lock;
    TwLoginInfo m_login;
    bool m_bConfigured = false;
    int m_lastStatus = 4;
};
