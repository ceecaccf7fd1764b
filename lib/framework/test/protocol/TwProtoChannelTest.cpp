#include <gtest/gtest.h>


#include "TestSupport.h"
#include "TwContigBuf.h"
#include "TwConnectionManager.h"
#include "TwHandshakeRecords.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwPlatformEvent.h"
#include "TwProtoChannel.h"
#include "TwProtocolManager.h"
#include "TwRedirectInfo.h"

using namespace nettest;

namespace {

// A channel type that peers may ask for; it answers "echo".
class ProtoTestChannel : public TestChannel {
public:
    ProtoTestChannel() { handle(u"echo"); }
};
const TwObjectFactoryT<ProtoTestChannel> s_testChannelType(typeid(ProtoTestChannel), u"ProtoTestChannel",
                                                           u"TwMessageChannel");

// A registered type that is no channel: a peer's request for it must not construct one.
std::atomic<int> s_notAChannelBuilt{0};
class ProtoNotAChannel : public TwObject {
public:
    ProtoNotAChannel() { ++s_notAChannelBuilt; }
};
const TwObjectFactoryT<ProtoNotAChannel> s_notAChannelType(typeid(ProtoNotAChannel), u"ProtoNotAChannel",
                                                           u"TwObject");

// The login events the server posts.
class LoginEvents : public TwPlatformEventListener {
public:
    LoginEvents() { TwPlatformEventManager::instance().addListener(this); }
    ~LoginEvents() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        if (auto* login = dynamic_cast<const TwLoginEvent*>(event)) {
            std::lock_guard<std::mutex> g(m_lock);
            m_statuses.push_back(login->authStatus);
        }
    }
    std::vector<int> statuses() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_statuses;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_statuses;
};

// One message of the protocol channel as the receiving side logged it.
struct Seen {
    std::string type;
    uint32_t id;
    uint32_t flags;
    bool operator==(const Seen& o) const { return type == o.type && id == o.id && flags == o.flags; }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.type << "/" << s.id << "/" << s.flags; }

std::vector<Seen> protocolMessages(const twtest::MessageCapture& log) {
    static const std::string fields = "m_channelID='(\\d+)' m_msgID='(\\d+)'.*m_flags='(\\d+)' m_strType='([^']*)'";
    std::vector<Seen> out;
    for (const auto& m : log.messages()) {
        std::vector<std::string> match;
        if (m.rfind("recvMessage ", 0) == 0 && test::searchRegex(m, fields, &match) && match[1] == "0")
            out.push_back({match[4], static_cast<uint32_t>(std::stoul(match[2])),
                           static_cast<uint32_t>(std::stoul(match[3]))});
    }
    return out;
}

size_t countStarting(const twtest::MessageCapture& log, const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : log.messages())
        n += m.rfind(prefix, 0) == 0;
    return n;
}

TwMessage* createRequest(int32_t id, const TwString& type) {
    TwCreateChanState state;
    state.channelID = id;
    state.objectType = type;
    return new TwMessage(0, state, u"tw.createchannel", 0, 0, 0, u"");
}

std::shared_ptr<RecordingResponseHandler::Log> newLog() { return std::make_shared<RecordingResponseHandler::Log>(); }

class ProtoChannelTest : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        auto user = [](const char16_t* name, uint32_t id) {
            TestUser u;
            u.name = name;
            u.password = u"pw-" + TwString(name);
            u.id = id;
            return u;
        };
        TestUser disabled = user(u"disabled", 201);
        disabled.disabled = true;
        m_directory->add(disabled);
        TestUser twofa = user(u"twofa", 202);
        twofa.twofaId = "device-1";
        m_directory->add(twofa);
        TestUser moved = user(u"moved", 203);
        moved.podLookup = TwProtoServerSupport::POD_REMOTE;
        moved.pod.podName = u"pod-2";
        moved.pod.host = u"localhost";
        moved.pod.port = 4711;
        moved.pod.ssl = true;
        moved.pod.proxy = u"proxy-2";
        m_directory->add(moved);
        TestUser plain = moved;
        plain.name = u"moved-plain";
        plain.id = 204;
        plain.pod.ssl = false;
        m_directory->add(plain);
    }
    void TearDown() override {
        for (auto& login : m_logins)
            login->releaseTwoFa();
        TwConnectionManager::instance()->setRedirect(TwRedirectInfo());
        NetFixture::TearDown();
    }

    // Connects over TLS with the login handler; the channel pair uses id 6.
    TwConnection* connect(TestLoginHandler& login) {
        m_accepted = connectPair(tlsEndpoint(), m_client, m_server, 6, &login);
        return m_accepted ? m_client.getConnection() : nullptr;
    }
    // Starts a client connection without waiting for it: for handshakes that may end it at once.
    void startClient(TestChannel& channel, TestLoginHandler& login, const TwEndpoint& endpoint) {
        channel.setInitiator(true);
        TwConnectionManager::instance()->attachConnectionToChannel(endpoint, &channel, true, 0, &login);
    }
    // Connects as the second-factor user whose handler waits: the handshake stops before
    // authentication until the handler is released.
    TwConnection* connectHeldBeforeAuthentication(TestLoginHandler& login) {
        login.holdTwoFa = true;
        login.twoFaId = u"device-1";
        TwConnection* c = connect(login);
        if (!c || !test::waitFor([&] { return login.twoFaRequests.load() == 1; }))
            return nullptr;
        return c;
    }

    // A login handler that outlives every connection of the test.
    TestLoginHandler& newLogin(const char16_t* user, const char16_t* password) {
        m_logins.push_back(std::make_unique<TestLoginHandler>(user, password));
        return *m_logins.back();
    }

    std::vector<std::unique_ptr<TestLoginHandler>> m_logins;
    TestChannel m_client, m_server;
    TwConnection* m_accepted = nullptr;
};

// The whole handshake over TLS: hello, reply, auth, result, then a channel creation and a
// heartbeat, each answered with its request's id; the server's heartbeat interval replaces the
// client's first one, and both ends know who logged in.
TEST_F(ProtoChannelTest, HandshakeCreationAndHeartbeatRunInOrder) {
    twtest::MessageCapture messages("framework.messagechannel", TW_LEVEL_DEBUG2);
    twtest::LogCapture timers("framework.connection", TW_LEVEL_DEBUG2);
    TestLoginHandler& login = newLogin(u"tester", u"secret");
    TwConnection* connection = connect(login);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(login.waitForStatus(0));
    TwProtoChannel* proto = connection->getProtoChannel();
    TwProtoChannel* serverProto = m_accepted->getProtoChannel();
    EXPECT_TRUE(proto->isAuthenticated());
    EXPECT_TRUE(test::waitFor([&] { return serverProto->isAuthenticated(); }));
    EXPECT_EQ(connection->getHeartbeatInterval().sec(), 300);
    EXPECT_TRUE(timers.contains("Set heartbeat interval to 60"));
    EXPECT_TRUE(timers.contains("Changed heartbeat interval to 300"));
    EXPECT_EQ(serverProto->getAuthToken().getUserId(), 100u);
    EXPECT_EQ(proto->getLoginInfo().getUserId(), 100);
    EXPECT_EQ(proto->getLoginInfo().getDisplayName(), u"Test User");
    EXPECT_FALSE(proto->hasPeerAuthToken());
    EXPECT_EQ(m_directory->recordedLogins(), std::vector<uint32_t>{100});
    EXPECT_EQ(login.m_generationSet.load(), 7);
    EXPECT_EQ(login.lastUpdateStatus.load(), 2);

    ProtoTestChannel channel;
    TwConnectionManager::instance()->attachConnectionToChannel(tlsEndpoint(), &channel, true, 0, nullptr);
    ASSERT_EQ(channel.getConnection(), connection);
    proto->connectChannel(&channel);
    ASSERT_TRUE(test::waitFor([&] { return channel.getState() == TwMessageChannel::CHANSTATE_OPEN; }));
    EXPECT_EQ(channel.getChannelId(), 1);
    EXPECT_EQ(proto->getNextChannelId(), 2);
    auto* created = dynamic_cast<ProtoTestChannel*>(m_accepted->getChannel(1));
    ASSERT_NE(created, nullptr);
    auto log = newLog();
    channel.sendRequest(makeMessage(1, u"echo"), new RecordingResponseHandler(u"echo", log, &channel, true), nullptr,
                        true);
    EXPECT_TRUE(created->waitForCount(1));
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return log->responses.size() == 1;
    }));

    proto->sendHeartbeat(connection);
    const std::vector<Seen> expected{{"tw.hello", 1, 0},         {"tw.hello", 1, 1},
                                     {"tw.auth", 2, 0},          {"tw.auth", 2, 1},
                                     {"tw.createchannel", 3, 0}, {"tw.createchannel", 3, 1},
                                     {"tw.heartbeat", 4, 0},     {"tw.heartbeat", 4, 1}};
    EXPECT_TRUE(test::waitFor([&] { return protocolMessages(messages).size() >= expected.size(); }));
    EXPECT_EQ(protocolMessages(messages), expected);
    EXPECT_EQ(login.statuses(), std::vector<int>{0});
}

// The accepting side numbers the channels it asks for downwards from -2.
TEST_F(ProtoChannelTest, TheAcceptingSideRequestsChannelsFromMinusTwo) {
    twtest::LogCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    TestLoginHandler& login = newLogin(u"tester", u"secret");
    TwConnection* connection = connect(login);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(login.waitForStatus(0));
    TwProtoChannel* serverProto = m_accepted->getProtoChannel();
    ASSERT_TRUE(test::waitFor([&] { return serverProto->isAuthenticated(); }));
    ProtoTestChannel channel;
    channel.setInitiator(true);
    channel.setConnection(m_accepted);
    m_accepted->addChannel(&channel);
    serverProto->connectChannel(&channel);
    ASSERT_TRUE(test::waitFor([&] { return channel.getState() == TwMessageChannel::CHANSTATE_OPEN; }));
    EXPECT_EQ(channel.getChannelId(), -2);
    EXPECT_EQ(serverProto->getNextChannelId(), -3);
    EXPECT_NE(dynamic_cast<ProtoTestChannel*>(connection->getChannel(-2)), nullptr);
    EXPECT_TRUE(log.contains("Requesting new channel of type ProtoTestChannel with ID 4294967294"));
}

// Without a login handler of its own the channel logs in with the login manager's login and
// reports to it; with no login to be had, no hello goes out and the connection closes.
TEST_F(ProtoChannelTest, TheLoginManagerIsTheDefaultLoginSource) {
    twtest::LogCapture errors("framework.protochannel");
    TestChannel client, server;
    ASSERT_NE(connectPair(tlsEndpoint(), client, server, 6), nullptr);
    EXPECT_TRUE(m_defaultLogin->waitForStatus(0));
    EXPECT_TRUE(client.getConnection()->getProtoChannel()->isAuthenticated());

    TestChannel refused;
    TestLoginHandler& none = newLogin(u"tester", u"secret");
    none.available = false;
    startClient(refused, none, tlsEndpoint(u"127.0.0.1"));
    EXPECT_TRUE(test::waitFor([&] { return refused.closeNotices.load() == 1; }));
    EXPECT_EQ(none.logins.load(), 1);
    EXPECT_TRUE(errors.contains("getLogin failed"));
    EXPECT_TRUE(none.statuses().empty());
}

// Each refusal reaches the client's login handler with its status.
TEST_F(ProtoChannelTest, RefusedLoginsReachTheLoginHandler) {
    struct Case {
        const char16_t* user;
        const char16_t* password;
        int status;
    };
    const Case cases[] = {
        {u"nobody", u"x", TW_LOGIN_FAILED_UNKNOWN_USER},
        {u"tester", u"wrong", TW_LOGIN_FAILED_PASSWORD},
        {u"disabled", u"pw-disabled", TW_LOGIN_FAILED_DISABLED_USER},
        {u"lookup-error", u"x", TW_LOGIN_FAILED_ERROR},
        {u"twofa", u"pw-twofa", TW_LOGIN_FAILED_TWOFA_REQUIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.user));
        TestChannel client;
        TestLoginHandler& login = newLogin(c.user, c.password);
        startClient(client, login, tlsEndpoint());
        EXPECT_TRUE(login.waitForStatus(c.status));
        EXPECT_FALSE(client.getConnection() && client.getConnection()->getProtoChannel()->isAuthenticated());
        for (int s : login.statuses())
            EXPECT_EQ(s, c.status);
        if (TwConnection* connection = client.getConnection())
            connection->close(0);
        EXPECT_TRUE(waitForNoConnections());
    }
}

// No secret reaches the log: the auth record's dump hides its hashes, the hello reply's its salt
// and nonce.
TEST_F(ProtoChannelTest, TheHandshakeLogsNoSecrets) {
    twtest::MessageCapture proto("framework.protochannel", TW_LEVEL_DEBUG3);
    twtest::MessageCapture messages("framework.messagechannel", TW_LEVEL_DEBUG3);
    TestLoginHandler& login = newLogin(u"twofa", u"pw-twofa");
    login.twoFaId = u"device-1";
    ASSERT_NE(connect(login), nullptr);
    ASSERT_TRUE(login.waitForStatus(0));
    size_t authDumps = 0, helloDumps = 0;
    for (const auto& m : proto.messages()) {
        if (m.rfind("sendMessage [record", 0) == 0 && m.find("twofahash=") != std::string::npos) {
            ++authDumps;
            EXPECT_NE(m.find("hash='[value binary '<not shown>']'"), std::string::npos) << m;
            EXPECT_NE(m.find("twofahash='[value binary '<not shown>']'"), std::string::npos) << m;
        }
        EXPECT_EQ(m.find("pw-twofa"), std::string::npos) << m;
        EXPECT_EQ(m.find("device-1"), std::string::npos) << m;
    }
    for (const auto& m : messages.messages())
        if (m.find("salt=") != std::string::npos && m.find("nonce=") != std::string::npos) {
            ++helloDumps;
            EXPECT_NE(m.find("salt='[value binary '<not shown>']'"), std::string::npos) << m;
            EXPECT_NE(m.find("nonce='[value binary '<not shown>']'"), std::string::npos) << m;
        }
    EXPECT_EQ(authDumps, 1u);
    EXPECT_GE(helloDumps, 1u);
}

// An MD5 server answers a 20-byte hash with status 4 and counts it as a failure.
TEST_F(ProtoChannelTest, AHashOfTheWrongLengthIsRefused) {
    twtest::LogCapture errors("framework.protochannel");
    TestLoginHandler& login = newLogin(u"twofa", u"pw-twofa");
    TwConnection* connection = connectHeldBeforeAuthentication(login);
    ASSERT_NE(connection, nullptr);
    const int failures = m_accepted->getProtoChannel()->getFailureCount();
    TwAuthenticationRequest request;
    request.hash = std::make_shared<TwContigBuf>();
    const std::vector<uint8_t> twenty(20, 0xab);
    request.hash->assign(twenty.data(), 20);
    TwProtoChannel* proto = connection->getProtoChannel();
    auto log = newLog();
    proto->sendRequest(new TwMessage(0, request, u"tw.auth", 0, 0, 0, u""),
                       new RecordingResponseHandler(u"tw.auth", log, proto, true), nullptr, true);
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return !log->responses.empty();
    }));
    EXPECT_TRUE(errors.contains("incorrect hash length: expected 16, received 20"));
    EXPECT_EQ(m_accepted->getProtoChannel()->getFailureCount(), failures + 1);
    EXPECT_FALSE(m_accepted->getProtoChannel()->isAuthenticated());
}

// A client whose metadata generation differs from the server's stays connected without
// authentication and does not try again.
TEST_F(ProtoChannelTest, AMetadataGenerationMismatchStopsTheHandshake) {
    twtest::MessageCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    TestLoginHandler& login = newLogin(u"tester", u"secret");
    login.m_generation = 3;
    TwConnection* connection = connect(login);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(login.waitForStatus(TW_LOGIN_FAILED_METADATA_GENERATION_MISMATCH));
    EXPECT_FALSE(connection->getProtoChannel()->isAuthenticated());
    EXPECT_EQ(countStarting(log, "Sending hello request to "), 1u);
    EXPECT_TRUE(m_client.getConnection() == connection);
}

// A wrong password makes the client say hello again on the same connection, but only until
// the server closes it at the eleventh failure; the server then posts status 5.
TEST_F(ProtoChannelTest, WrongPasswordsEndAtTheServersLimit) {
    twtest::MessageCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    LoginEvents events;
    TestLoginHandler& login = newLogin(u"tester", u"wrong");
    startClient(m_client, login, tlsEndpoint());
    ASSERT_TRUE(test::waitFor([&] { return m_client.closeNotices.load() == 1; }));
    ASSERT_TRUE(waitForNoConnections());
    EXPECT_EQ(countStarting(log, "handleHelloRequest: hello request is from "), 11u);
    EXPECT_EQ(countStarting(log, "Sending hello request to "), 11u);
    EXPECT_EQ(countStarting(log, "Login failed: tester@"), 10u);
    EXPECT_EQ(countStarting(log, "Closing connection to tester@"), 1u);
    std::vector<int> posted = events.statuses();
    ASSERT_EQ(posted.size(), 11u);
    EXPECT_EQ(posted.back(), TW_LOGIN_FAILED_TOO_MANY_FAILURES);
    posted.pop_back();
    EXPECT_EQ(posted, std::vector<int>(10, TW_LOGIN_FAILED_PASSWORD));
    EXPECT_EQ(login.statuses(), std::vector<int>(10, TW_LOGIN_FAILED_PASSWORD));
}

// The second factor is proven with the digest of the nonce and the id the login handler gives;
// a wrong id is refused like a missing one.
TEST_F(ProtoChannelTest, TheSecondFactorIsChecked) {
    TestLoginHandler& login = newLogin(u"twofa", u"pw-twofa");
    login.twoFaId = u"device-1";
    ASSERT_NE(connect(login), nullptr);
    ASSERT_TRUE(login.waitForStatus(0));
    EXPECT_EQ(login.statuses(), (std::vector<int>{TW_LOGIN_FAILED_TWOFA_REQUIRED, TW_LOGIN_SUCCESS}));
    EXPECT_EQ(login.twoFaRequests.load(), 1);
    m_client.getConnection()->close(0);
    ASSERT_TRUE(waitForNoConnections());

    TestChannel client;
    TestLoginHandler& wrong = newLogin(u"twofa", u"pw-twofa");
    wrong.twoFaId = u"device-2";
    startClient(client, wrong, tlsEndpoint(u"127.0.0.1"));
    // Every refusal counts: the server closes after its limit.
    ASSERT_TRUE(test::waitFor([&] { return client.closeNotices.load() == 1; }));
    ASSERT_TRUE(waitForNoConnections());
    EXPECT_GE(wrong.twoFaRequests.load(), 2);
    for (int s : wrong.statuses())
        EXPECT_EQ(s, TW_LOGIN_FAILED_TWOFA_REQUIRED);
}

// While one connection's login handler waits for the user's second factor, the reactor keeps
// serving: that connection's own heartbeats and other connections are answered.
TEST_F(ProtoChannelTest, AWaitingSecondFactorPromptBlocksNoReactorThread) {
    twtest::MessageCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    TestLoginHandler& login = newLogin(u"twofa", u"pw-twofa");
    TwConnection* waiting = connectHeldBeforeAuthentication(login);
    ASSERT_NE(waiting, nullptr);
    waiting->startHeartbeat(ACE_Time_Value(0, 20000));
    EXPECT_TRUE(test::waitFor([&] { return countStarting(log, "received heartbeat response") >= 3; }));

    TestChannel client, server;
    TestLoginHandler& other = newLogin(u"tester", u"secret");
    ASSERT_NE(connectPair(tlsEndpoint(u"127.0.0.1"), client, server, 6, &other), nullptr);
    EXPECT_TRUE(other.waitForStatus(0));
    EXPECT_EQ(login.statuses(), std::vector<int>{TW_LOGIN_FAILED_TWOFA_REQUIRED});

    login.releaseTwoFa();
    EXPECT_TRUE(login.waitForStatus(0));
}

// Channels asked for before the handshake ends wait in order and get 1, 2, 3 afterwards; a
// cancelled one is left out, a closed one never asked for.
TEST_F(ProtoChannelTest, QueuedChannelsAreRequestedInOrderAfterAuthentication) {
    TestLoginHandler& login = newLogin(u"twofa", u"pw-twofa");
    TwConnection* connection = connectHeldBeforeAuthentication(login);
    ASSERT_NE(connection, nullptr);
    TwProtoChannel* proto = connection->getProtoChannel();
    ASSERT_FALSE(proto->isAuthenticated());
    ProtoTestChannel a, b, c, cancelled, closed;
    closed.closeChannel(nullptr, false);
    for (TwMessageChannel* ch : std::vector<TwMessageChannel*>{&a, &b, &cancelled, &c, &closed}) {
        TwConnectionManager::instance()->attachConnectionToChannel(tlsEndpoint(), ch, true, 0, nullptr);
        proto->connectChannel(ch);
    }
    EXPECT_EQ(a.getState(), TwMessageChannel::CHANSTATE_QUEUED);
    EXPECT_EQ(c.getState(), TwMessageChannel::CHANSTATE_QUEUED);
    EXPECT_EQ(closed.getState(), TwMessageChannel::CHANSTATE_CLOSED);
    EXPECT_EQ(proto->getPendingCreationCount(), 4u);
    proto->cancelChannelCreation(&cancelled);
    EXPECT_EQ(proto->getPendingCreationCount(), 3u);

    login.releaseTwoFa();
    ASSERT_TRUE(login.waitForStatus(0));
    ASSERT_TRUE(test::waitFor([&] {
        return a.getState() == TwMessageChannel::CHANSTATE_OPEN && b.getState() == TwMessageChannel::CHANSTATE_OPEN &&
               c.getState() == TwMessageChannel::CHANSTATE_OPEN;
    }));
    EXPECT_EQ(a.getChannelId(), 1);
    EXPECT_EQ(b.getChannelId(), 2);
    EXPECT_EQ(c.getChannelId(), 3);
    EXPECT_EQ(cancelled.getState(), TwMessageChannel::CHANSTATE_QUEUED);
    EXPECT_EQ(proto->getPendingCreationCount(), 0u);
}

// The accepting side creates nothing before it has authenticated the peer, nor for a bad or used
// id or a type that is no channel (whose constructor never runs).
TEST_F(ProtoChannelTest, CreationRequestsAreRefusedWithTheirStatus) {
    twtest::LogCapture errors("framework.protochannel");
    TestLoginHandler& login = newLogin(u"twofa", u"pw-twofa");
    TwConnection* connection = connectHeldBeforeAuthentication(login);
    ASSERT_NE(connection, nullptr);
    TwProtoChannel* proto = connection->getProtoChannel();
    auto ask = [&](int32_t id, const TwString& type) {
        auto log = newLog();
        proto->sendRequest(createRequest(id, type), new RecordingResponseHandler(u"tw.createchannel", log, proto, true),
                           nullptr, true);
        test::waitFor([&] {
            std::lock_guard<std::mutex> g(log->lock);
            return !log->errors.empty() || !log->responses.empty();
        });
        std::lock_guard<std::mutex> g(log->lock);
        return log->errors.empty() ? 0 : log->errors.front();
    };
    EXPECT_EQ(ask(9, u"ProtoTestChannel"), TwProtoChannel::CREATE_NOT_AUTHENTICATED);
    EXPECT_EQ(m_accepted->getChannel(9), nullptr);
    EXPECT_TRUE(errors.contains("Create Channel request - peer not authenticated"));

    login.releaseTwoFa();
    ASSERT_TRUE(login.waitForStatus(0));
    ASSERT_TRUE(test::waitFor([&] { return m_accepted->getProtoChannel()->isAuthenticated(); }));
    const int built = s_notAChannelBuilt.load();
    EXPECT_EQ(ask(0, u"ProtoTestChannel"), 4);
    EXPECT_EQ(ask(-1, u"ProtoTestChannel"), 4);
    EXPECT_EQ(ask(6, u"ProtoTestChannel"), 5);  // the pair's own channel
    EXPECT_EQ(ask(9, u"NoSuchChannelType"), 6);
    EXPECT_EQ(ask(9, u"ProtoNotAChannel"), 6);
    EXPECT_EQ(ask(9, u"TwProtoChannel"), 6);
    EXPECT_EQ(s_notAChannelBuilt.load(), built);
    EXPECT_TRUE(errors.contains("Create Channel request - bad channel ID 4294967295"));
    EXPECT_TRUE(errors.contains("Create Channel request - channel ID in use: 6"));
    EXPECT_TRUE(errors.contains("Could not create channel object type ProtoNotAChannel"));
    EXPECT_EQ(ask(9, u"ProtoTestChannel"), 0);
    EXPECT_NE(dynamic_cast<ProtoTestChannel*>(m_accepted->getChannel(9)), nullptr);
}

// A redirect is handed to the connection manager for the next connect; the connection closes
// with status 13, then 8.
TEST_F(ProtoChannelTest, ARedirectIsKeptForTheNextConnect) {
    TestLoginHandler& login = newLogin(u"moved", u"pw-moved");
    startClient(m_client, login, tlsEndpoint());
    ASSERT_TRUE(test::waitFor([&] { return m_client.closeNotices.load() == 1; }));
    EXPECT_TRUE(login.waitForStatus(TW_LOGIN_FAILED_CONNECTION));
    EXPECT_EQ(login.statuses(), (std::vector<int>{TW_LOGIN_FAILED_REDIRECTION_NEEDED, TW_LOGIN_FAILED_CONNECTION}));
    TwEndpoint next;
    ASSERT_TRUE(TwConnectionManager::instance()->getRedirect(next));
    EXPECT_EQ(next.getHost(), u"localhost");
    EXPECT_EQ(next.getPort(), 4711);
    EXPECT_TRUE(next.isSsl());
}

// A redirect to a plain endpoint received over TLS is not followed; the client keeps asking only
// as often as a server accepts failures, then gives the connection up.
TEST_F(ProtoChannelTest, ARedirectFromTlsToPlainIsRefused) {
    twtest::MessageCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    TestLoginHandler& login = newLogin(u"moved-plain", u"pw-moved-plain");
    startClient(m_client, login, tlsEndpoint());
    ASSERT_TRUE(test::waitFor([&] { return m_client.closeNotices.load() == 1; }));
    ASSERT_TRUE(waitForNoConnections());
    TwEndpoint next;
    EXPECT_FALSE(TwConnectionManager::instance()->getRedirect(next));
    EXPECT_EQ(countStarting(log, "Sending hello request to "), 11u);
    EXPECT_EQ(countStarting(log, "Login failed with status 13 and wrong redirect info."), 11u);
    EXPECT_EQ(countStarting(log, "Refusing redirect to localhost:4711 without SSL"), 11u);
    for (int s : login.statuses())
        EXPECT_EQ(s, TW_LOGIN_FAILED_REDIRECTION_NEEDED);
}

// A hello response that names "NONE" as the algorithm gets no auth request: status 4 and the
// connection closes.
TEST_F(ProtoChannelTest, TheClientRefusesTheNoneAlgorithm) {
    twtest::MessageCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    TestLoginHandler& login = newLogin(u"twofa", u"pw-twofa");
    TwConnection* connection = connectHeldBeforeAuthentication(login);
    ASSERT_NE(connection, nullptr);
    const size_t auths = countStarting(log, "Sending auth request to ");
    TwHelloResponse response;
    response.heartbeatInterval = 300;
    response.hashAlgorithm = TwHash::HASH_NONE;
    response.agentInfo.setUpdateStatus(2);
    TwMessageHeader header;
    connection->getProtoChannel()->handleHelloResponse(header, response, connection);
    EXPECT_TRUE(login.waitForStatus(TW_LOGIN_FAILED_ERROR));
    // The teardown does not wait for the login handler that is still asking the user.
    EXPECT_TRUE(test::waitFor([&] {
        return m_client.closeNotices.load() == 1 && TwConnectionManager::instance()->getPendingTeardowns() == 0;
    }));
    EXPECT_EQ(login.twoFaRequests.load(), 1);
    login.releaseTwoFa();
    EXPECT_TRUE(waitForNoConnections());
    EXPECT_EQ(countStarting(log, "Sending auth request to "), auths);
}

// The accepting side closes a connection that says nothing for its idle time.
TEST_F(ProtoChannelTest, AnIdleServerConnectionIsClosed) {
    TestLoginHandler& login = newLogin(u"tester", u"secret");
    ASSERT_NE(connect(login), nullptr);
    ASSERT_TRUE(login.waitForStatus(0));
    m_accepted->setIdleTimeout(ACE_Time_Value(0, 200000));
    EXPECT_TRUE(test::waitFor([&] { return m_client.closeNotices.load() == 1 && m_server.closeNotices.load() == 1; }));
    EXPECT_EQ(login.statuses(), std::vector<int>{0});
}

// The server's verdict on a client agent against the latest version it knows.
TEST(ProtoAgentCheck, VersionsAreJudgedAgainstTheLatest) {
    twtest::LogCapture info("framework.protochannel", TW_LEVEL_INFO);
    TwCapability latest;
    latest.setKey(u"tarnwick.agent");
    latest.setName(u"ProtoTestAgent");
    latest.setVersion(TwVersion(4, 3));
    TwProtocolManager::instance()->addCapability(latest);
    struct Case {
        const char16_t* name;
        TwVersion version;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {u"ProtoTestAgent", TwVersion(4, 2), 1, "Agent 'ProtoTestAgent' version 4.2 compatible with latest version 4.3, setting OPTIONAL"},
        {u"ProtoTestAgent", TwVersion(4, 3), 2, "Agent 'ProtoTestAgent' version 4.3 compatible with latest version 4.3, setting OK"},
        {u"ProtoTestAgent", TwVersion(3, 9), 0, "Agent 'ProtoTestAgent' version 3.9 incompatible with latest version 4.3, setting MANDATORY"},
        {u"UnknownAgent", TwVersion(1, 0), 0, "Agent 'UnknownAgent' not found, sending MANDATORY"},
        {u"", TwVersion(1, 0), 0, "Agent missing, sending "},
    };
    TwProtoChannel proto(nullptr);
    for (const Case& c : cases) {
        TwCapability q, r;
        q.setName(c.name);
        q.setVersion(c.version);
        proto.checkAgentVersion(q, r);
        EXPECT_EQ(r.getUpdateStatus(), c.status) << c.line;
        EXPECT_EQ(r.getKey(), u"tarnwick.agent");
        EXPECT_EQ(r.getName(), c.name);
        EXPECT_TRUE(info.contains(c.line)) << c.line;
    }
}

}  // namespace
