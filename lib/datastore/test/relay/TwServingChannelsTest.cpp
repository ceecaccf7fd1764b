// The counter, volume bootstrap and name resolver channels between two ends of the project on
// 127.0.0.1, the serving end on a server volume.
#include <gtest/gtest.h>

#include "TwAuthManager.h"
#include "TwDatastoreCounter.h"
#include "TwIncrCounterChannel.h"
#include "TwNameResolverChannel.h"
#include "TwServerAddress.h"
#include "TwRelayTestSupport.h"
#include "TwRemoteVolume.h"
#include "TwUser.h"
#include "TwVolumeBootstrapChannel.h"

using namespace relaytest;

namespace {

class ServingChannelsTest : public RelayEndpoint {
protected:
    template <class Channel>
    std::unique_ptr<Channel> connectedAs(const char16_t* user) {
        m_logins.push_back(std::make_unique<nettest::TestLoginHandler>(user, u"pw"));
        auto channel = std::make_unique<Channel>();
        channel->setLoginHandler(m_logins.back().get());
        channel->setEndpoint(tlsEndpoint());
        return channel;
    }
    void presetCounter(const char16_t* path, uint64_t value) {
        std::unique_ptr<TwDatastoreCounter> counter;
        TwAuthToken su;
        su.roles = TwAuthToken::ROLE_SUPER_USER;
        ASSERT_EQ(volume->incrCounter(su, TwPath(path), value, 0, counter), 0);
    }
};

TEST_F(ServingChannelsTest, CountersOfThePeersOwnBucket) {
    presetCounter(u"/tw/5/ctr", 4);
    auto ann = connectedAs<TwIncrCounterChannel>(u"ann");
    int32_t status = -9;
    EXPECT_EQ(ann->incrCounter(TwDsId(u"/tw/5/ctr"), status), 5);
    EXPECT_EQ(status, 0);
    // Another user's counter is refused and left alone.
    presetCounter(u"/tw/6/ctr", 4);
    EXPECT_EQ(ann->incrCounter(TwDsId(u"/tw/6/ctr"), status), 0);
    EXPECT_EQ(status, 2);

    auto ifEqual = connectedAs<TwIncrCounterIfEqualChannel>(u"ann");
    EXPECT_EQ(ifEqual->incrCounterIfEqual(TwDsId(u"/tw/5/ctr"), 9), 5) << "a mismatch returns it unchanged";
    EXPECT_EQ(ifEqual->incrCounterIfEqual(TwDsId(u"/tw/5/ctr"), 5), 6);
    // The super-user reaches every bucket.
    auto sue = connectedAs<TwIncrCounterChannel>(u"sue");
    EXPECT_EQ(sue->incrCounter(TwDsId(u"/tw/6/ctr")), 5);
}

TEST_F(ServingChannelsTest, ACounterWithoutServerTimesOut) {
    twtest::ReservedLoopbackPort refused;
    TwIncrCounterChannel channel;
    channel.setEndpoint(TwEndpoint(u"127.0.0.1", refused.port(), false));
    test::LogCapture log("datastore.incr_counter_channel", TW_LEVEL_INFO);
    int32_t status = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.incrCounter(TwDsId(u"/tw/5/ctr"), status), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(status, TwCounterChannelBase::STATUS_TIMED_OUT);
    EXPECT_TRUE(log.contains("incrCounter timed out. counterDsId = /tw/5/ctr"));
    channel.closeChannel(nullptr, false);
}

TEST_F(ServingChannelsTest, BootstrapHandsOutConsecutiveIds) {
    auto first = connectedAs<TwVolumeBootstrapChannel>(u"ann");
    EXPECT_EQ(first->getNewVolumeId(), 10001);
    auto second = connectedAs<TwVolumeBootstrapChannel>(u"bob");
    EXPECT_EQ(second->getNewVolumeId(), 10002);
}

TEST_F(ServingChannelsTest, BootstrapAsksAgainAfterAPauseWithoutSpinning) {
    // A counter beyond the id range: the server answers 0, the client pauses and asks again.
    std::unique_ptr<TwDatastoreCounter> counter;
    TwAuthToken su;
    su.roles = TwAuthToken::ROLE_SUPER_USER;
    ASSERT_EQ(volume->incrCounter(su, TwDsIdManager::instance().getVolumeCounterDsId(), 0x80000000ull, 0, counter), 0);
    test::LogCapture log("datastore.volume_bootstrap_channel", TW_LEVEL_ERROR);
    auto channel = connectedAs<TwVolumeBootstrapChannel>(u"ann");
    std::atomic<int32_t> id{-1};
    std::thread asker([&] { id = channel->getNewVolumeId(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    channel->stop();
    asker.join();
    EXPECT_EQ(id.load(), 0);
    size_t refusals = 0;
    for (const std::string& line : log.lines())
        refusals += line.find("outside the volume id range") != std::string::npos;
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 3u) << "attempts are paused, not repeated at once";
}

TEST_F(ServingChannelsTest, AClientVolumeWithoutIdIsBootstrapped) {
    TwVolumeManager::instance().setBootstrapAddress(TwServerAddress(u"localhost", tlsPort(), true));
    ScratchDir clientDir;
    TwLocalVolume client;
    client.setDatabase(lvwrite::sqliteDatabase(clientDir));
    client.setServer(false);
    // The login manager holds the login of the bootstrap channel's handshake.
    EXPECT_TRUE(client.open());
    EXPECT_EQ(client.getVolumeId(), 10001u);
    client.close();
    TwVolumeManager::instance().setBootstrapAddress(TwServerAddress());
}

// Real users of a domain of its own, for the answering side of the resolver.
class Users : public NoUserChanges {
public:
    int authenticate(const TwAuthCredentials&, TwAuthToken&) override { return 4; }
    bool getUserByName(const char16_t* name, TwUser*& user) override {
        return make(TwString(name) == u"ann@example.com" ? 5 : -1, user);
    }
    bool getUserById(uint32_t id, TwUser*& user) override { return make(id == 5 ? 5 : -1, user); }

private:
    static bool make(int32_t id, TwUser*& user) {
        if (id < 0)
            return false;
        auto* u = new TwUser();
        u->setUserId(id);
        u->setUsername(u"ann@example.com");
        user = u;
        return true;
    }
};

TEST_F(ServingChannelsTest, TheResolverFindsByIdThenByName) {
    Users users;
    TwAuthManager::instance()->addHandler(u"relay-users", &users);
    ScriptedClient& client = open(u"ann", u"TwNameResolverChannel");
    struct Case {
        uint32_t id;
        const char16_t* name;
        bool found;
        uint32_t answerId;
    };
    const Case cases[] = {
        {5, u"someone@else", true, 5},                          // by id; the name is ignored
        {TwNameResolverMsg::NO_ID, u"ann@example.com", true, 5},  // by name
        {TwNameResolverMsg::NO_ID, u"", false, TwNameResolverMsg::NO_ID},
        {9, u"", false, 9},
    };
    for (const Case& c : cases) {
        TwNameResolverMsg request;
        request.m_domain = u"relay-users";
        request.m_id = c.id;
        request.m_name = c.name;
        const uint32_t msgId = client.send(u"NameResolver", request);
        ASSERT_TRUE(client.log->waitFor(msgId, 1));
        for (const Reply& r : client.log->snapshot()) {
            if (r.msgId != msgId)
                continue;
            TwNameResolverMsg reply;
            reply.load(*r.body);
            EXPECT_EQ(reply.m_bFound, c.found) << c.id;
            EXPECT_EQ(reply.m_id, c.answerId) << c.id;
        }
    }
    TwAuthManager::instance()->removeHandler(u"relay-users");
}

TEST_F(ServingChannelsTest, TheAskingSideGetsTheIdOrMinusOne) {
    // A shared connection that has logged in already; the resolver's channel goes over it, and
    // the service's domain then answers with real user records.
    m_logins.push_back(std::make_unique<nettest::TestLoginHandler>(u"ann", u"pw"));
    ScriptedClient first(u"TwNameResolverChannel");
    first.setLoginHandler(m_logins.back().get());
    first.setInitiator(true);
    first.connect(tlsEndpoint(), false, true, 0);
    ASSERT_TRUE(test::waitFor([&] { return first.getState() == TwMessageChannel::CHANSTATE_OPEN; }));
    Users users;
    TwAuthManager::instance()->addHandler(kTwServiceLoginDomain, &users);
    TwNameResolverChannel resolver;
    resolver.setEndpoint(tlsEndpoint());
    EXPECT_EQ(resolver.resolveUserId(u"ann@example.com"), 5);
    EXPECT_EQ(resolver.resolveUserId(u"nobody@example.com"), -1);

    // Without an address of its own or a sync server, the resolver asks the server of the
    // remote volume at "/"; the local server volume there gives it none.
    {
        TwNameResolverChannel unaddressed;
        EXPECT_THROW(unaddressed.resolveUserId(u"ann@example.com"), TwConfigElementException);
    }
    TwRemoteVolume remote(1);
    remote.setVolumeId(9);
    remote.setServerAddress(TwServerAddress(u"localhost", static_cast<uint16_t>(tlsEndpoint().getPort()), true));
    TwVolumeManager::instance().mount(TwPath(u"/"), &remote);
    TwNameResolverChannel viaRoot;
    EXPECT_EQ(viaRoot.resolveUserId(u"ann@example.com"), 5);

    TwAuthManager::instance()->addHandler(kTwServiceLoginDomain, m_roles.get());
    viaRoot.closeChannel(nullptr, false);
    resolver.closeChannel(nullptr, false);
    first.closeChannel(nullptr, false);
    TwVolumeManager::instance().mount(TwPath(u"/"), volume.get());
}

TEST(TwNameResolverChannel, NoAddressIsAConfigurationError) {
    TwNameResolverChannel channel;
    EXPECT_THROW(channel.resolveUserId(u"ann"), TwConfigElementException);
}

}  // namespace
