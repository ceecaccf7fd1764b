// The sync permission against a real volume relay server on loopback TLS: the client counter in
// the client volume, the server counter in the server's volume, and the conditional increment
// over the counter channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "TwHash.h"
#include "TwLoginInfo.h"
#include "TwMemDatabase.h"
#include "TwSyncManagerTestSupport.h"
#include "TwVolumeRelayServer.h"

namespace {

using synctest::kUser;

// The login of user 42 ("ann", password "pw") as the server's directory keeps it, and every
// login status the login manager reports.
class AnnLogin : public TwLoginHandler {
public:
    bool getLogin(TwLoginInfo& login, int, const char16_t*) override {
        const uint8_t salt[] = {0x51, 0x52, 0x53, 0x54};
        uint8_t hash[16];
        TwHash::instance().hashUtf8(TwHash::HASH_MD5, TwByteSpan(salt, 4), u"pw", hash);
        login = TwLoginInfo(kTwServiceLoginDomain, u"ann", TwByteSpan(salt, 4), TwByteSpan(hash, 16), u"Ann", kUser);
        return true;
    }
    bool getTwoFaId(TwString&, int64_t&, bool&) override { return false; }
    void loginStatus(const TwLoginInfo&, int status) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_statuses.push_back(status);
    }
    void capabilityNotice(const TwCapability&) override {}
    uint32_t getMetadataGeneration() override { return 0xFFFFFFFFu; }
    size_t count(int status) {
        std::lock_guard<std::mutex> g(m_lock);
        return static_cast<size_t>(std::count(m_statuses.begin(), m_statuses.end(), status));
    }

private:
    std::mutex m_lock;
    std::vector<int> m_statuses;
};

struct Counters {
    uint64_t client, server;
    bool allowed;
    uint64_t clientAfter, serverAfter;
    const char* line;  // a log line the decision writes
};

class SyncPermission : public synctest::SyncManagerFixture, public ::testing::WithParamInterface<Counters> {
protected:
    void SetUp() override {
        synctest::SyncManagerFixture::SetUp();
        TwLoginManagerTestAccess::reset();
        TwLoginManager::instance().setLoginHandler(&login);
        TwLoginInfo loaded;
        ASSERT_TRUE(TwLoginManager::instance().getLoginInfo(loaded, 0, true, kTwServiceLoginDomain));
        nettest::TestUser ann;
        ann.name = u"ann";
        ann.password = u"pw";
        ann.id = kUser;
        ann.volumeId = 1;
        m_directory->add(ann);
        server = std::make_unique<TwLocalVolume>();
        server->setDatabase(std::make_unique<TwMemDatabase>());
        server->setVolumeId(1);  // the sync manager's remote volume is volume 1
        server->setServer(true);
        ASSERT_TRUE(server->open());
        TwVolumeManager::instance().mount(TwPath(u"/"), server.get());
        TwVolumeRelayServerConfig::instance()->setVolumeId(1);
    }
    void TearDown() override {
        synctest::SyncManagerFixture::TearDown();
        TwVolumeManager::instance().stop();
        TwVolumeRelayServerConfig::instance()->setVolumeId(0);
        server->close();
        server.reset();
    }
    TwDsId serverCounterId() const { return TwDsIdManager::instance().getServerSyncCounterDsId(kUser, 3); }
    std::unique_ptr<TwDatastoreSession> serverSession() {
        auto s = std::make_unique<TwDatastoreSession>(server.get(), TwThreadTaskManager::instance());
        TwAuthToken token;
        token.roles |= TwAuthToken::ROLE_SUPER_USER;
        s->open(token);
        return s;
    }
    uint64_t serverCounter() {
        std::unique_ptr<TwDatastoreObject> out;
        if (serverSession()->getObject(serverCounterId(), out) != 0)
            return 0;
        auto* counter = dynamic_cast<TwDatastoreCounter*>(out.get());
        return counter ? counter->getValue() : 0;
    }

    AnnLogin login;
    std::unique_ptr<TwLocalVolume> server;
};

TEST_P(SyncPermission, DecidesByTheTwoCounters) {
    const Counters& c = GetParam();
    mountRoot();
    setClientCounter(c.client);
    std::unique_ptr<TwDatastoreCounter> created;
    ASSERT_EQ(0, serverSession()->incrCounter(serverCounterId(), c.server, 0, created));
    twtest::MessageCapture log("datastore.sync.manager", TW_LEVEL_INFO);
    makeManager();
    sync->setServerAddress(TwServerAddress(u"localhost", tlsPort(), true));
    sync->requestManualStart();
    sync->start();

    EXPECT_EQ(sync->isSyncAllowed(), c.allowed);
    EXPECT_EQ(clientCounter(), c.clientAfter);
    EXPECT_EQ(serverCounter(), c.serverAfter);
    bool found = false;
    for (const std::string& m : log.messages())
        found = found || m.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << c.line;
    EXPECT_FALSE(sync->isRestartScheduled(working()));

    // A refusal reaches the login status listeners once the manual start ran.
    EXPECT_EQ(login.count(12), 0u);
    sync->manualStart();
    EXPECT_EQ(login.count(12), c.allowed ? 0u : 1u);
    EXPECT_EQ(sync->getSyncSets().count(kUser), c.allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Counters, SyncPermission,
    ::testing::Values(
        Counters{7, 7, true, 8, 8, "sync allowed: 1, client val = 8, server val = 8"},
        Counters{5, 9, false, 5, 9, "sync allowed: 0, client val = 5, server val = 9"},
        Counters{12, 9, true, 12, 10,
                 "clientSyncCounterVal too large. clientSyncCounterVal = 12, serverSyncCounterVal = 10"}));

}  // namespace
