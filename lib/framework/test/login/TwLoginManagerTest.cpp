// The login manager with an in-memory login store and a recording handler, and the handler
// that takes its login from the configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TwCapability.h"
#include "TwConfig.h"
#include "TwException.h"
#include "TwLoginManager.h"
#include "TwTestSupport.h"

// Every test starts and ends with a new manager's state: the manager is process-wide.
struct TwLoginManagerTestAccess {
    static void reset() { TwLoginManager::instance().resetState(); }
};

namespace {

using twtest::MessageCapture;

TwByteSpan span(const char* text) { return TwByteSpan(text, static_cast<uint32_t>(std::char_traits<char>::length(text))); }
std::string text(TwByteSpan s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

TwLoginInfo sampleLogin(int32_t userId = 42, const char16_t* user = u"ann") {
    return TwLoginInfo(kTwServiceLoginDomain, user, span("salt"), span("hash"), u"Ann A.", userId);
}

// True when another thread gets through the manager's data lock within two seconds.
bool managerIsFree() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        TwLoginManager::instance().getAdminHostname();
        *done = true;
    }).detach();
    for (int i = 0; i < 200 && !*done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *done;
}

class MemoryStore : public TwLoginStore {
public:
    bool openSession() override {
        ++opens;
        return mounted;
    }
    void closeSession() override { ++closes; }
    int getSavedLogin(TwLoginInfo& out) override {
        if (checkUnlocked) {
            EXPECT_TRUE(managerIsFree());
        }
        if (getStatus != 0)
            return getStatus;
        if (!hasSaved)
            return 1;
        out = saved;
        return 0;
    }
    int saveLogin(const TwLoginInfo& login) override {
        ++saves;
        if (saveStatus != 0)
            return saveStatus;
        saved = login;
        hasSaved = true;
        return 0;
    }
    void store(const TwLoginInfo& login) {
        saved = login;
        hasSaved = true;
    }

    bool mounted = true;
    bool checkUnlocked = false;
    int getStatus = 0;
    int saveStatus = 0;
    bool hasSaved = false;
    TwLoginInfo saved;
    int opens = 0;
    int closes = 0;
    int saves = 0;
};

class RecordingHandler : public TwLoginHandler {
public:
    bool getLogin(TwLoginInfo& login, int reason, const char16_t* domain) override {
        ++loginAsks;
        offered = login;
        askedDomain = domain ? domain : u"";
        if (giveLogin)
            login = loginToGive;
        return giveLogin;
    }
    bool getTwoFaId(TwString& id, int64_t& loginTime, bool& cancelled) override {
        id = twoFaId;
        loginTime = 99;
        return giveTwoFa;
    }
    void loginStatus(const TwLoginInfo& login, int status) override { statuses.push_back(status); }
    void capabilityNotice(const TwCapability& capability) override { capabilities.push_back(capability.getName()); }
    void setMetadataGeneration(uint32_t g) override { generation = g; }
    uint32_t getMetadataGeneration() override { return generation; }
    void localSessionOpened() override {
        if (onSessionOpened)
            onSessionOpened();
    }
    bool loginChanged(const TwLoginInfo& current, const TwLoginInfo& incoming) override {
        ++changeAsks;
        return acceptChange;
    }

    bool giveLogin = true;
    TwLoginInfo loginToGive = sampleLogin();
    TwLoginInfo offered;
    TwString askedDomain;
    int loginAsks = 0;
    bool giveTwoFa = true;
    TwString twoFaId = u"\u00e91";
    bool acceptChange = true;
    int changeAsks = 0;
    std::vector<int> statuses;
    std::vector<TwString> capabilities;
    uint32_t generation = 17;
    std::function<void()> onSessionOpened;
};

class RecordingListener : public TwLoginStatusUpdateListener {
public:
    void loginStatusUpdate(int status) override { statuses.push_back(status); }
    std::vector<int> statuses;
};

class TwLoginManagerTest : public ::testing::Test {
protected:
    void SetUp() override { TwLoginManagerTestAccess::reset(); }
    void TearDown() override { TwLoginManagerTestAccess::reset(); }

    // A handler and a store, installed; the store holds no login yet.
    void install() {
        manager.setLoginHandler(&handler);
        manager.enableDatastoreAccess(&store);
    }
    size_t count(const std::string& message) const {
        size_t n = 0;
        for (const auto& m : log.messages())
            n += m == message;
        return n;
    }
    size_t countStartingWith(const std::string& start) const {
        size_t n = 0;
        for (const auto& m : log.messages())
            n += m.rfind(start, 0) == 0;
        return n;
    }

    TwLoginManager& manager = TwLoginManager::instance();
    MemoryStore store;
    RecordingHandler handler;
    MessageCapture log{"framework.login_manager", TW_LEVEL_DEBUG2};
};

TEST_F(TwLoginManagerTest, WithoutAStoreNothingIsKnown) {
    TwPath path;
    EXPECT_EQ(manager.getUserId(), -1);
    EXPECT_EQ(count("user id not available"), 1u);
    EXPECT_FALSE(manager.getWorkingPath(path));
    EXPECT_EQ(count("working path unavailable"), 1u);
    EXPECT_EQ(manager.getUserName(), u"");
    EXPECT_EQ(manager.getDisplayName(), u"");
    EXPECT_TRUE(log.hasErrorLine("TwLoginManager.cpp", "display name not available"));
    TwByteSpan hash(nullptr, 5);
    manager.getPasswordHash(hash);
    EXPECT_EQ(hash.length, 5u);
    TwLoginInfo login;
    EXPECT_FALSE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    manager.logout();
    EXPECT_TRUE(log.hasErrorLine("TwLoginManager.cpp", "logout: no local session"));
    manager.disableLogin();
    EXPECT_TRUE(log.hasErrorLine("TwLoginManager.cpp", "disableLogin: no local session"));

    // A store without a mounted volume is no better.
    store.mounted = false;
    manager.enableDatastoreAccess(&store);
    EXPECT_EQ(manager.getUserId(), -1);
    EXPECT_GE(count("no local volumes mounted"), 1u);
    EXPECT_EQ(manager.getMetadataGeneration(), 4294967295u);
}

TEST_F(TwLoginManagerTest, SuccessfulLoginsAreCachedAndSaved) {
    install();
    auto listener = std::make_unique<RecordingListener>();
    const TwLoginInfo first = sampleLogin(42);
    manager.notifyLoginStatus(first, 0);
    EXPECT_EQ(handler.changeAsks, 0);
    EXPECT_EQ(manager.getUserId(), 42);
    EXPECT_EQ(manager.getDisplayName(), u"Ann A.");
    EXPECT_EQ(store.saves, 1);
    EXPECT_EQ(store.saved, first);
    EXPECT_EQ(listener->statuses, std::vector<int>({0}));
    EXPECT_EQ(handler.statuses, std::vector<int>({0}));
    TwByteSpan salt;
    manager.getPasswordSalt(salt);
    EXPECT_EQ(text(salt), "salt");

    log.clear();
    manager.notifyLoginStatus(first, 0);
    EXPECT_EQ(handler.changeAsks, 0);
    EXPECT_EQ(count("saved login up to date"), 1u);
    EXPECT_EQ(store.saves, 1);

    // A different login is asked about; accepted, it replaces the cache but not the user id.
    TwLoginInfo second = sampleLogin(43, u"bob");
    second.setDisplayName(u"Bob");
    manager.notifyLoginStatus(second, 0);
    EXPECT_EQ(handler.changeAsks, 1);
    EXPECT_EQ(manager.getCachedLogin(), second);
    EXPECT_EQ(store.saved, second);
    EXPECT_EQ(manager.getUserId(), 42);
    EXPECT_EQ(manager.getDisplayName(), u"Ann A.");
    EXPECT_EQ(manager.getUserName(), u"bob");
}

TEST_F(TwLoginManagerTest, RefusedLoginChangeLeavesEverything) {
    install();
    auto listener = std::make_unique<RecordingListener>();
    manager.notifyLoginStatus(sampleLogin(42), 0);
    handler.acceptChange = false;
    manager.notifyLoginStatus(sampleLogin(42, u"bob"), 0);
    EXPECT_EQ(handler.changeAsks, 1);
    EXPECT_EQ(manager.getCachedLogin(), sampleLogin(42));
    EXPECT_EQ(store.saved, sampleLogin(42));
    EXPECT_EQ(store.saves, 1);
    EXPECT_EQ(listener->statuses.size(), 1u);
    EXPECT_EQ(handler.statuses.size(), 1u);

    // With no handler to ask, the new login is taken.
    manager.setLoginHandler(nullptr);
    manager.notifyLoginStatus(sampleLogin(42, u"bob"), 0);
    EXPECT_EQ(manager.getUserName(), u"bob");
}

TEST_F(TwLoginManagerTest, FailedLoginInvalidatesTheSavedLogin) {
    install();
    manager.notifyLoginStatus(sampleLogin(42), 0);
    log.clear();
    manager.notifyLoginStatus(sampleLogin(42), 3);
    EXPECT_EQ(count("Login failed"), 1u);
    EXPECT_EQ(manager.getUserId(), 42);
    TwByteSpan hash;
    manager.getPasswordHash(hash);
    EXPECT_TRUE(hash.empty());
    EXPECT_EQ(count("saved login invalid - not caching"), 1u);
    EXPECT_TRUE(log.hasErrorLine("TwLoginManager.cpp", "password hash not available"));

    // The handler is asked with what is still known; its answer becomes the cached login.
    TwLoginInfo login;
    handler.loginToGive = sampleLogin(42, u"ann2");
    EXPECT_TRUE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    EXPECT_EQ(handler.offered.getUserId(), 42);
    EXPECT_EQ(handler.offered.getUsername(), u"ann");
    EXPECT_EQ(handler.offered.getDisplayName(), u"Ann A.");
    EXPECT_EQ(handler.askedDomain, u"tarnwick");
    EXPECT_EQ(manager.getUserName(), u"ann2");

    // Connection failures keep the cache; a second-factor demand takes the login in.
    manager.notifyLoginStatus(sampleLogin(42, u"carl"), 8);
    EXPECT_EQ(manager.getUserName(), u"ann2");
    manager.notifyLoginStatus(sampleLogin(42, u"dora"), 14);
    EXPECT_EQ(manager.getUserName(), u"dora");
    EXPECT_EQ(count("Failed connection"), 1u);
    EXPECT_EQ(count("Failed connection: twofa is required"), 1u);
}

TEST_F(TwLoginManagerTest, LogoutIsFinal) {
    install();
    manager.notifyLoginStatus(sampleLogin(42), 0);
    auto listener = std::make_unique<RecordingListener>();
    manager.logout();
    EXPECT_EQ(count("Log out finished"), 1u);
    TwByteSpan salt;
    store.saved.getPasswordSalt(salt);
    EXPECT_TRUE(salt.empty());
    EXPECT_EQ(store.saved.getUsername(), u"ann");
    EXPECT_EQ(store.saved.getUserId(), 42);
    EXPECT_EQ(manager.getCachedLogin(), store.saved);

    const int saves = store.saves;
    manager.notifyLoginStatus(sampleLogin(42), 0);
    EXPECT_EQ(count("Log Out done. Skip updating login info."), 1u);
    EXPECT_TRUE(listener->statuses.empty());
    EXPECT_EQ(handler.statuses.size(), 1u);
    EXPECT_EQ(store.saves, saves);
    manager.logout();
    EXPECT_EQ(count("Log out already done"), 1u);
}

TEST_F(TwLoginManagerTest, DisablingTheLogin) {
    install();
    manager.disableLogin();
    EXPECT_TRUE(log.hasErrorLine("TwLoginManager.cpp", "disableLogin: no saved login"));
    manager.notifyLoginStatus(sampleLogin(42), 0);
    manager.disableLogin();
    TwLoginInfo expected;
    expected.setUserId(42);
    expected.setDisabled(true);
    EXPECT_EQ(store.saved, expected);
    EXPECT_EQ(store.saves, 2);
    TwLoginInfo login;
    EXPECT_FALSE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    EXPECT_EQ(handler.loginAsks, 0);
    manager.disableLogin();
    EXPECT_EQ(count("login already disabled"), 1u);
    EXPECT_EQ(store.saves, 2);
}

TEST_F(TwLoginManagerTest, ListenersAreToldOnceEach) {
    auto a = std::make_unique<RecordingListener>();
    auto b = std::make_unique<RecordingListener>();
    manager.registerLogStatusListener(a.get());
    manager.registerLogStatusListener(nullptr);
    EXPECT_EQ(countStartingWith("registerLogStatusListner "), 3u);
    EXPECT_EQ(countStartingWith("Fail registering LogStatusListner "), 1u);
    manager.notifyLoginStatus(sampleLogin(), 4);
    EXPECT_EQ(a->statuses, std::vector<int>({4}));
    EXPECT_EQ(b->statuses, std::vector<int>({4}));
}

TEST_F(TwLoginManagerTest, TheHandlerSuppliesTheLogin) {
    manager.setLoginHandler(&handler);
    TwLoginInfo login;
    handler.giveLogin = false;
    EXPECT_FALSE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    EXPECT_EQ(manager.getCachedLogin(), TwLoginInfo());
    EXPECT_FALSE(manager.getLoginInfo(login, 0, false, kTwServiceLoginDomain));
    EXPECT_EQ(handler.loginAsks, 1);

    handler.giveLogin = true;
    EXPECT_TRUE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    EXPECT_EQ(login, sampleLogin());
    EXPECT_TRUE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    EXPECT_EQ(handler.loginAsks, 2);
    EXPECT_EQ(manager.getUserId(), 42);
    EXPECT_EQ(manager.releaseLoginHandler(), &handler);
    EXPECT_EQ(manager.getLoginHandler(), nullptr);
}

TEST_F(TwLoginManagerTest, TwoFactorIds) {
    manager.setLoginHandler(&handler);
    TwString id;
    int64_t time = 0;
    bool cancelled = false;
    ASSERT_TRUE(manager.getTwoFaId(id, time, cancelled));
    EXPECT_EQ(time, 99);
    TwByteSpan bytes;
    manager.getTwoFaIdBytes(bytes);
    EXPECT_EQ(text(bytes), "\xC3\xA9" "1");
    EXPECT_EQ(count("Received twofaId <not shown>"), 1u);

    // A refusal drops the cached login and keeps the saved one from coming back.
    TwLoginInfo login;
    ASSERT_TRUE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    store.store(sampleLogin());
    manager.enableDatastoreAccess(&store);
    handler.giveTwoFa = false;
    EXPECT_FALSE(manager.getTwoFaId(id, time, cancelled));
    EXPECT_TRUE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    EXPECT_EQ(handler.loginAsks, 2);
    EXPECT_GE(count("saved login invalid - not caching"), 1u);
}

TEST_F(TwLoginManagerTest, StoreCallsRunWithoutTheLock) {
    store.store(sampleLogin(42));
    store.checkUnlocked = true;
    // The session opens inside another operation's hold, so the fetch below runs two levels deep.
    handler.onSessionOpened = [this] { EXPECT_EQ(manager.getDisplayName(), u"Ann A."); };
    install();
    EXPECT_EQ(store.opens, 1);
    EXPECT_EQ(manager.getUserId(), 42);
    EXPECT_EQ(count("Retrieved saved login"), 2u);

    // Store failures throw and leave the manager usable.
    store.checkUnlocked = false;
    store.getStatus = 3;
    EXPECT_THROW(manager.disableLogin(), TwVolumeException);
    store.getStatus = 1;
    store.saveStatus = 3;
    try {
        manager.notifyLoginStatus(sampleLogin(7), 0);
        ADD_FAILURE();
    } catch (const TwVolumeException& e) {
        EXPECT_EQ(e.getMessage(), u"Could not save login object");
    }
    EXPECT_TRUE(managerIsFree());

    // Another store replaces the session.
    MemoryStore other;
    manager.enableDatastoreAccess(&other);
    EXPECT_EQ(store.closes, 1);
    manager.enableDatastoreAccess(nullptr);
    EXPECT_EQ(other.closes, 1);
}

TEST_F(TwLoginManagerTest, WorkingPathAndForwarding) {
    manager.setWorkingPathResolver([](int32_t bucket, TwPath& path) {
        path = TwPath(u"/tw/" + fromUtf8(std::to_string(bucket)));
        return true;
    });
    TwPath path;
    EXPECT_FALSE(manager.getWorkingPath(path));
    manager.notifyLoginStatus(sampleLogin(42), 0);
    ASSERT_TRUE(manager.getWorkingPath(path));
    EXPECT_EQ(path.getText(), u"/tw/42");
    EXPECT_EQ(count("working path /tw/42"), 1u);
    EXPECT_EQ(manager.getWorkingBucketId(), 42);

    manager.setLoginHandler(&handler);
    TwCapability capability;
    capability.setName(u"protocol");
    manager.notifyIncompatibleCapability(capability);
    manager.capabilityNotice(capability);
    EXPECT_EQ(handler.capabilities.size(), 2u);
    manager.setMetadataGeneration(5);
    EXPECT_EQ(manager.getMetadataGeneration(), 5u);
}

TEST_F(TwLoginManagerTest, Configuration) {
    EXPECT_EQ(manager.getAgentVersion(), TwVersion(4, 0));
    TwConfigManager config;
    config.loadString(u"<c><login_manager admin_hostname='admin.example' do_autologin='true'/>"
                      u"<agent majorVersion='5' minorVersion='6' revisionVersion='7'/></c>",
                      &manager, false, false, TwConfigManager::LOCAL);
    EXPECT_EQ(manager.getAdminHostname(), u"admin.example");
    EXPECT_TRUE(manager.getAutoLogin());
    EXPECT_EQ(manager.getAgentVersion(), TwVersion(5, 6, 7));
    EXPECT_EQ(count("agent majorversion = 5"), 1u);
    EXPECT_EQ(count("agent build = 0"), 1u);
}

TEST_F(TwLoginManagerTest, ConfiguredLoginHandler) {
    TwConfigLoginHandler& configured = TwConfigLoginHandler::instance();
    TwConfigManager config;
    EXPECT_THROW(config.loadString(u"<c><login domain='d' username='u'/></c>", &configured, false, false,
                                   TwConfigManager::LOCAL),
                 TwConfigElementException);

    config.loadString(u"<c><login domain='example' username='ann' password='pw'/></c>", &configured, false, false,
                      TwConfigManager::LOCAL);
    MessageCapture configLog("framework.config_login_handler", TW_LEVEL_DEBUG2);
    configured.start();
    EXPECT_EQ(manager.getLoginHandler(), &configured);
    EXPECT_EQ(manager.getLoginDomain(), u"example");
    TwLoginInfo login;
    ASSERT_TRUE(manager.getLoginInfo(login, 0, true, kTwServiceLoginDomain));
    EXPECT_EQ(login.getUsername(), u"ann");
    EXPECT_EQ(login.getPassword(), u"pw");
    for (const auto& m : configLog.messages())
        EXPECT_EQ(m.find("pw"), std::string::npos) << m;
    manager.notifyLoginStatus(login, 8);
    EXPECT_EQ(configured.getLastStatus(), 8);
    manager.notifyLoginStatus(login, 0);
    EXPECT_EQ(configured.getLastStatus(), 0);
    EXPECT_EQ(configured.getMetadataGeneration(), 4294967295u);
}

}  // namespace
