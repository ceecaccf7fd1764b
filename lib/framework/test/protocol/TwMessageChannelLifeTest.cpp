// A channel's life around its connection: connecting (and following a redirect), the
// manager's retry of a connection that failed during setup, reconnecting with and without
// back-off, closing, and the protocol channel's creation queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwProtoChannel.h"
#include "TwRedirectInfo.h"
#include "TwTaskGroup.h"

using namespace nettest;

namespace {

TwConnectionManager* manager() { return TwConnectionManager::instance(); }

// A refused port on 127.0.0.1 for the life of the object, as an endpoint.
class ReservedPort : public twtest::ReservedLoopbackPort {
public:
    TwEndpoint endpoint(bool ssl = false) const { return TwEndpoint(u"127.0.0.1", port(), ssl); }
};


// Remembers, for every connection loss it is told, whether the lost connection was a TLS one.
class LossRecordingChannel : public TestChannel {
public:
    ~LossRecordingChannel() override { leaveLiveSet(); }
    void notifyConnectionClose(TwConnection* connection) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_lostTls.push_back(dynamic_cast<TwSslConnection*>(connection) != nullptr);
        }
        TestChannel::notifyConnectionClose(connection);
    }
    std::vector<bool> lostTls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lostTls;
    }

private:
    std::mutex m_lock;
    std::vector<bool> m_lostTls;
};

// The numbers of the "scheduling delayed connection in N seconds" lines so far; with a port,
// only those of connections to that port.
std::vector<int> scheduledDelays(const twtest::MessageCapture& log, uint16_t port = 0) {
    std::vector<int> out;
    const std::string marker = " - scheduling delayed connection in ";
    const std::string peer = "127.0.0.1:" + std::to_string(port) + " (";
    for (const std::string& m : log.messages()) {
        const size_t at = m.find(marker);
        if (at != std::string::npos && (port == 0 || m.rfind(peer, 0) == 0))
            out.push_back(std::atoi(m.c_str() + at + marker.size()));
    }
    return out;
}

// The connections the manager knows now and did not know before.
std::vector<TwConnection*> newConnections(const std::vector<TwConnection*>& before) {
    std::vector<TwConnection*> out;
    for (TwConnection* c : manager()->getConnections())
        if (std::find(before.begin(), before.end(), c) == before.end())
            out.push_back(c);
    return out;
}

size_t countContaining(const twtest::MessageCapture& log, const std::string& text) {
    size_t n = 0;
    for (const std::string& m : log.messages())
        n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
}

size_t countMessages(const twtest::MessageCapture& log, const std::string& text) {
    size_t n = 0;
    for (const std::string& m : log.messages())
        n += m == text ? 1 : 0;
    return n;
}

class ChannelLifeTest : public NetFixture {
protected:
    void TearDown() override {
        manager()->clearProxySettings();
        manager()->setRedirect(TwRedirectInfo());
        setBackoff(false);
        NetFixture::TearDown();
    }
    // The manager reads the setting from a listen element with a port; the fixture's own
    // listeners are open already and stay as they are.
    static void setBackoff(bool on) {
        test::configureFrom(*manager(),
                            std::u16string(u"<config><listen port='1' address='127.0.0.1' backoff_reconnect='") +
                                (on ? u"true" : u"false") + u"'/></config>",
                            false);
    }
    // An unshared connection made for the channel that waits a minute before it starts: its
    // setup state is fresh and nothing about it has failed yet.
    static TwConnection* waitingConnection(TwMessageChannel& channel, const TwEndpoint& endpoint) {
        manager()->attachConnectionToChannel(endpoint, &channel, false, 60, nullptr);
        return channel.getConnection();
    }
};

// --- The retry decision ----------------------------------------------------------------------

// What the manager does with a connection that closed during setup depends only on its setup
// state and on whether a proxy is configured; a retry goes over the route that has not failed,
// takes the setup state along and moves the channel, which the old connection no longer lists.
TEST_F(ChannelLifeTest, TheRetryDecisionFollowsTheSetupState) {
    struct Case {
        const char* name;
        bool hasState, authFailed, directFailed, proxyFailed, proxy;
        int result;
        const char* line;
    } cases[] = {
        {"no setup state", false, false, true, false, true, 0, "No setup state; won't retry connection"},
        {"auth failure", true, true, false, true, true, 15, "Authentication failure; channel will retry after a delay"},
        {"direct failed, no proxy", true, false, true, false, false, 0,
         "Direct connection failed and no proxy config; won't retry"},
        {"both failed", true, false, true, true, true, 0, "Direct and proxy connections failed; won't retry"},
        {"direct failed", true, false, true, false, true, -1, "Retrying with proxy"},
        {"proxy failed", true, false, false, true, true, -1, "Retrying with direct connection"},
        {"nothing failed, no proxy", true, false, false, false, false, -1, "Retrying with direct connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const TwEndpoint& endpoint : {plainEndpoint(), tlsEndpoint()}) {
            SCOPED_TRACE(toUtf8(endpoint.getKey()));
            twtest::MessageCapture log("framework.connection.manager", TW_LEVEL_DEBUG2);
            ConnectProxy proxy(false);
            if (c.proxy)
                manager()->setProxy(u"127.0.0.1", proxy.port(), nullptr, nullptr, nullptr);
            TestChannel channel;
            TwConnection* failed = waitingConnection(channel, endpoint);
            TwConnectionRef hold(failed);
            TwConnectionSetupState* moved;
            {
                auto locked = failed->lockSetupState();
                moved = locked.first;
                moved->authFailed = c.authFailed;
                moved->directFailed = c.directFailed;
                moved->proxyFailed = c.proxyFailed;
            }
            if (!c.hasState) {
                std::unique_ptr<TwConnectionSetupState> dropped;
                failed->extractSetupState(dropped);
            }
            const std::vector<TwConnection*> before = manager()->getConnections();
            twtest::MessageCapture incoming("framework.connection", TW_LEVEL_INFO);
            const int result = endpoint.isSsl()
                                   ? manager()->retryConnection<ACE_SSL_SOCK_Stream>(failed, endpoint, &channel, true)
                                   : manager()->retryConnection<ACE_SOCK_Stream>(failed, endpoint, &channel, true);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(countMessages(log, c.line), 1u);
            EXPECT_EQ(countMessages(log, "Attempting to retry connection " + failed->identity()), 1u);
            if (c.result != -1) {
                EXPECT_EQ(channel.getConnection(), failed);
                EXPECT_TRUE(newConnections(before).empty());
            } else {
                TwConnection* retry = channel.getConnection();
                ASSERT_NE(retry, failed);
                EXPECT_EQ(manager()->findConnection(endpoint.getKey()), retry);
                EXPECT_EQ(dynamic_cast<TwSslConnection*>(retry) != nullptr, endpoint.isSsl());
                EXPECT_EQ(failed->lockSetupState().first, nullptr);
                EXPECT_EQ(countMessages(log, "Adding shared retry connection: " + retry->identity() + " with key " +
                                                 toUtf8(endpoint.getKey())),
                          1u);
                // The retry reaches the listener over the chosen route (and the listener has
                // its end, so that nothing arrives after the manager stopped).
                EXPECT_TRUE(test::waitFor([&] { return retry->isStreamOpen(); }));
                // (Counted by the listener's own line: a connection object of an earlier round
                // that went meanwhile may have left its address to the new one.)
                EXPECT_TRUE(test::waitFor([&] { return countContaining(incoming, "Received incoming connection.") == 1; }));
                EXPECT_EQ(proxy.requests().size(), c.line == std::string("Retrying with proxy") ? 1u : 0u);
                // The old connection's end is no longer the channel's business: it does not
                // list the channel any more and tells it nothing.
                const std::vector<TwMessageChannel*> listed = failed->getChannels();
                EXPECT_EQ(std::find(listed.begin(), listed.end(), &channel), listed.end());
                failed->close(0);
                EXPECT_TRUE(test::waitFor([&] {
                    return failed->isTeardownScheduled() && manager()->getPendingTeardowns() == 0;
                }));
                EXPECT_EQ(channel.closeNotices.load(), 0);
                EXPECT_EQ(channel.getConnection(), retry);
                EXPECT_NE(channel.getState(), TwMessageChannel::CHANSTATE_CLOSED);
            }
            channel.closeChannel(nullptr, false);
            failed->close(0);
            manager()->clearProxySettings();
        }
    }
}

// A retry filed under a key that another live connection holds keeps that connection known
// to the manager: it is still closed when the manager stops (the fixture checks that no
// connection is left).
TEST_F(ChannelLifeTest, ARetryDoesNotOrphanAnotherConnectionOfItsKey) {
    TestChannel other, channel;
    manager()->attachConnectionToChannel(plainEndpoint(), &other, true, 60, nullptr);
    TwConnection* live = other.getConnection();
    TwConnection* failed = waitingConnection(channel, plainEndpoint());
    TwConnectionRef hold(failed);
    failed->lockSetupState().first->proxyFailed = true;
    ASSERT_EQ(manager()->retryConnection<ACE_SOCK_Stream>(failed, plainEndpoint(), &channel, true), -1);
    EXPECT_NE(acceptedPeerOf(channel.getConnection()), nullptr);
    const std::vector<TwConnection*> known = manager()->getConnections();
    EXPECT_NE(std::find(known.begin(), known.end(), live), known.end());
    EXPECT_EQ(manager()->findConnection(plainEndpoint().getKey()), channel.getConnection());
    channel.closeChannel(nullptr, false);
    other.closeChannel(nullptr, false);
    failed->close(0);
}

// --- Connection failures end to end ------------------------------------------------------------

// Both routes refused: the first attempt goes through the proxy (the manager starts with it
// once one is configured), the retry directly, with a connection of the same stream class;
// then the manager gives up and the channel, which does not reconnect, closes.
TEST_F(ChannelLifeTest, AFailedSetupIsRetriedOnceOverTheOtherRouteThenTheChannelCloses) {
    for (bool ssl : {false, true}) {
        SCOPED_TRACE(ssl ? "tls" : "plain");
        twtest::MessageCapture log("framework.connection.manager", TW_LEVEL_DEBUG2);
        twtest::MessageCapture channelLog("framework.messagechannel", TW_LEVEL_DEBUG3);
        ReservedPort target, proxyPort;
        manager()->setProxy(u"127.0.0.1", proxyPort.port(), nullptr, nullptr, nullptr);
        StateListener listener;
        LossRecordingChannel channel;
        channel.registerStatusListener(&listener);
        channel.connect(target.endpoint(ssl), false, true, 0);
        EXPECT_TRUE(test::waitFor([&] { return channel.getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
        EXPECT_EQ(channel.lostTls(), (std::vector<bool>{ssl, ssl}));
        EXPECT_EQ(countMessages(log, "Retrying with direct connection"), 1u);
        EXPECT_EQ(countMessages(log, "Direct and proxy connections failed; won't retry"), 1u);
        EXPECT_EQ(countMessages(channelLog, "Connection manager is not retrying"), 1u);
        EXPECT_EQ(channel.getConnection(), nullptr);
        EXPECT_TRUE(test::waitFor([&] { return !listener.states().empty() && listener.states().back() == 6; }));
        EXPECT_EQ(listener.states(), (std::vector<int>{2, 6}));  // queued on the first connection and on the retry
        channel.removeStatusListener(&listener);
        manager()->clearProxySettings();
    }
}

// --- Reconnecting ------------------------------------------------------------------------------

// Each lost connection (here: never started, so nothing is retried without a proxy) is
// followed by a new one that waits the reconnect delay. With "backoff_reconnect" the delay
// doubles up to 64 seconds; an authentication failure starts it at 7 seconds.
TEST_F(ChannelLifeTest, ReconnectDelaysGrowOnlyWithBackoff) {
    struct Case {
        const char* name;
        bool backoff, authFailure;
        std::vector<int> delays;
    } cases[] = {
        {"plain", false, false, {1, 1, 1}},
        {"backoff", true, false, {2, 4, 8, 16, 32, 64, 64}},
        {"backoff after auth failure", true, true, {14, 28, 56, 112, 112}},
        {"auth failure", false, true, {7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReservedPort target;  // a key of its own: no connection of an earlier case is shared
        setBackoff(c.backoff);
        twtest::MessageCapture log("framework.connection", TW_LEVEL_DEBUG2);
        TestChannel channel;
        channel.connect(target.endpoint(), true, true, 60);
        for (size_t i = 0; i < c.delays.size(); ++i) {
            std::unique_ptr<TwConnectionRef> current = channel.getRefCountedConnection();
            ASSERT_NE(current->get(), nullptr);
            if (i == 0 && c.authFailure) {
                auto locked = (*current)->lockSetupState();
                ASSERT_NE(locked.first, nullptr);
                locked.first->authFailed = true;
            }
            (*current)->close(0);
            ASSERT_TRUE(test::waitFor([&] { return scheduledDelays(log).size() == i + 2; }));
        }
        std::vector<int> expected{60};
        expected.insert(expected.end(), c.delays.begin(), c.delays.end());
        EXPECT_EQ(scheduledDelays(log), expected);
        EXPECT_EQ(channel.getReconnectDelay(), c.delays.back());
        channel.closeChannel(nullptr, false);
    }
}

// A reconnection starts over: the pending request hears of the error and goes, the queued
// message is dropped, the id is given up, and the channel waits on its new connection.
TEST_F(ChannelLifeTest, AReconnectionDropsWhatWaitedOnTheOldConnection) {
    ReservedPort target;
    StateListener listener;
    TestChannel channel;
    channel.registerStatusListener(&listener);
    channel.connect(target.endpoint(), true, true, 60);
    channel.setChannelId(9);
    auto log = std::make_shared<RecordingResponseHandler::Log>();
    channel.sendRequest(makeMessage(9, u"pending"), new RecordingResponseHandler(u"pending", log, &channel, true),
                        nullptr, true);
    channel.sendMessage(makeMessage(9, u"queued"), nullptr, true);
    std::unique_ptr<TwConnectionRef> old = channel.getRefCountedConnection();
    // As after a refused proxy authorization: the next connection waits 7 seconds, long
    // enough not to start while the test looks.
    (*old)->lockSetupState().first->authFailed = true;
    (*old)->close(0);
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return log->destroyed;
    }));
    {
        std::lock_guard<std::mutex> g(log->lock);
        EXPECT_EQ(log->errors, std::vector<int>{1});
        EXPECT_EQ(log->closing, 0);
    }
    TwConnection* next = channel.getConnection();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, old->get());
    EXPECT_EQ(channel.getChannelId(), -1);
    EXPECT_EQ(channel.getResponseHandlerCount(), 0u);
    EXPECT_TRUE(test::waitFor([&] { return listener.states() == std::vector<int>{2, 0, 2}; }));
    // Opening it now sends nothing of what waited before.
    channel.attachConnection(next);
    EXPECT_EQ(next->getQueuedCount(1), 0u);
    channel.removeStatusListener(&listener);
    channel.closeChannel(nullptr, false);
}

// A channel whose peer asked it to close and whose connection goes before the close has run
// closes instead of reconnecting.
TEST_F(ChannelLifeTest, ALossAfterThePeersCloseRequestClosesTheChannel) {
    twtest::MessageCapture log("framework.messagechannel", TW_LEVEL_INFO);
    ReservedPort target;
    TestChannel channel;
    channel.connect(target.endpoint(), true, true, 60);
    channel.markCloseRequested();
    channel.getRefCountedConnection()->get()->close(0);
    EXPECT_TRUE(test::waitFor([&] { return channel.getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
    EXPECT_EQ(channel.getConnection(), nullptr);
    EXPECT_EQ(countMessages(log, "Reconnecting channel"), 0u);
}

// A connection that was set up completely is not retried when it is lost; the channel
// reconnects after the delay it had when it opened (1, doubled to 2 with back-off). A one-time
// redirect takes the first connection to the listener; the reconnection goes to the channel's
// own endpoint, where nothing listens.
TEST_F(ChannelLifeTest, ALostOpenConnectionIsNotRetried) {
    for (bool backoff : {false, true}) {
        SCOPED_TRACE(backoff ? "backoff" : "no backoff");
        setBackoff(backoff);
        twtest::MessageCapture managerLog("framework.connection.manager", TW_LEVEL_DEBUG2);
        twtest::MessageCapture log("framework.connection", TW_LEVEL_DEBUG2);
        ReservedPort own;
        manager()->setRedirect(TwRedirectInfo(u"127.0.0.1", plainPort(), -1, false));
        TestChannel channel;
        channel.connect(own.endpoint(), true, false, 0);
        std::unique_ptr<TwConnectionRef> first = channel.getRefCountedConnection();
        ASSERT_EQ((*first)->getPeerPort(), plainPort());
        ASSERT_TRUE(test::waitFor([&] { return (*first)->isStreamOpen(); }));
        // The setup is over once the manager has taken the setup state back.
        ASSERT_TRUE(test::waitFor([&] { return (*first)->lockSetupState().first == nullptr; }));
        ASSERT_NE(acceptedPeerOf(first->get()), nullptr);
        channel.attachConnection(first->get());  // as the peer's acceptance would
        EXPECT_EQ(channel.getReconnectDelay(), 1);
        (*first)->close(0);
        // Only the reconnection to the channel's own endpoint counts: the peer's side of the
        // handshake may have created a channel of its own, which also leaves its connection.
        ASSERT_TRUE(test::waitFor([&] { return scheduledDelays(log, own.port()).size() == 1; }));
        EXPECT_EQ(scheduledDelays(log, own.port()), std::vector<int>{backoff ? 2 : 1});
        EXPECT_GE(countMessages(managerLog, "No setup state; won't retry connection"), 1u);
        TwConnection* next = channel.getConnection();
        EXPECT_NE(next, first->get());
        EXPECT_EQ(next->getPeerPort(), own.port());
        channel.closeChannel(nullptr, false);
    }
}

// --- Connecting and closing ----------------------------------------------------------------------

// A redirect in force changes where the connect step goes, never the channel's endpoint; a
// TLS channel follows it only to a TLS endpoint.
TEST_F(ChannelLifeTest, ARedirectChangesOnlyTheTargetAndKeepsTlsOnTls) {
    ReservedPort own, elsewhere;
    struct Case {
        const char* name;
        bool channelSsl, redirectSsl, followed;
    } cases[] = {
        {"plain to plain", false, false, true},
        {"plain to tls", false, true, true},
        {"tls to tls", true, true, true},
        {"tls to plain", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twtest::MessageCapture log("framework.messagechannel", TW_LEVEL_INFO);
        manager()->setRedirect(TwRedirectInfo(u"127.0.0.1", elsewhere.port(), 0, c.redirectSsl));
        TestChannel channel;
        channel.connect(own.endpoint(c.channelSsl), false, false, 60);
        TwConnection* connection = channel.getConnection();
        ASSERT_NE(connection, nullptr);
        const std::string from = "127.0.0.1:" + std::to_string(own.port());
        const std::string to = "127.0.0.1:" + std::to_string(elsewhere.port());
        EXPECT_EQ(connection->getPeerPort(), c.followed ? elsewhere.port() : own.port());
        EXPECT_EQ(dynamic_cast<TwSslConnection*>(connection) != nullptr, c.followed ? c.redirectSsl : c.channelSsl);
        EXPECT_EQ(countMessages(log, "Redirecting channel from " + from + " to " + to), c.followed ? 1u : 0u);
        EXPECT_EQ(countMessages(log, "Ignoring plaintext redirect of TLS channel from " + from + " to " + to),
                  c.followed ? 0u : 1u);
        EXPECT_EQ(channel.getEndpoint().getPort(), own.port());
        EXPECT_EQ(channel.getEndpoint().isSsl(), c.channelSsl);
        EXPECT_TRUE(channel.isInitiator());
        channel.closeChannel(nullptr, false);
    }
}

// A channel whose creation still waits for the handshake leaves the protocol channel's queue
// when it closes; another channel queued on the same connection stays.
TEST_F(ChannelLifeTest, ClosingAQueuedChannelTakesItOutOfTheCreationQueue) {
    TestChannel first, second;
    first.connect(plainEndpoint(), false, true, 60);
    second.connect(plainEndpoint(), false, true, 60);
    TwConnection* connection = first.getConnection();
    ASSERT_EQ(second.getConnection(), connection);
    TwProtoChannel* proto = connection->getProtoChannel();
    EXPECT_EQ(first.getState(), TwMessageChannel::CHANSTATE_QUEUED);
    EXPECT_EQ(proto->getPendingCreationCount(), 2u);
    first.closeChannel(nullptr, false);
    EXPECT_EQ(proto->getPendingCreationCount(), 1u);
    EXPECT_EQ(connection->getChannels(), std::vector<TwMessageChannel*>{&second});
    second.closeChannel(nullptr, false);
    EXPECT_EQ(proto->getPendingCreationCount(), 0u);
}

// A sender holds the state lock while it takes the connection lock, so a connect must not
// hold the connection lock while it asks for the channel's creation (which takes the state
// locks of the protocol channel and of the channel). Here the creation request waits for the
// protocol channel's state lock; meanwhile the channel's connection stays readable.
TEST_F(ChannelLifeTest, ConnectingDoesNotHoldTheConnectionLockWhileItRequestsTheCreation) {
    TestChannel first, second;
    first.connect(plainEndpoint(), false, true, 60);
    TwConnection* connection = first.getConnection();
    ASSERT_NE(connection, nullptr);
    TwProtoChannel* proto = connection->getProtoChannel();
    std::unique_lock<TwRecursiveMutex> busy(proto->getStateLock());
    std::thread connecting([&] { second.connect(plainEndpoint(), false, true, 60); });
    // The second channel shares the connection; its creation request then waits for the lock.
    const bool attached = test::waitFor([&] {
        const std::vector<TwMessageChannel*> listed = connection->getChannels();
        return std::find(listed.begin(), listed.end(), &second) != listed.end();
    });
    auto reader = std::async(std::launch::async, [&] { return second.getConnection(); });
    const bool readable = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    busy.unlock();
    connecting.join();
    ASSERT_TRUE(attached);
    ASSERT_TRUE(readable) << "the connect step held the connection lock while it requested the creation";
    EXPECT_EQ(reader.get(), connection);
    EXPECT_EQ(second.getState(), TwMessageChannel::CHANSTATE_QUEUED);
    first.closeChannel(nullptr, false);
    second.closeChannel(nullptr, false);
}

// A notice that a connection's teardown is giving a channel finishes before the channel's own
// destructor goes on: a subclass that leaves the live set first is never told anything while
// half destroyed.
TEST_F(ChannelLifeTest, ATeardownNoticeFinishesBeforeTheChannelIsDestroyed) {
    struct BlockingChannel : TestChannel {
        ~BlockingChannel() override {
            leaveLiveSet();
            destroyed = true;
        }
        void notifyConnectionClose(TwConnection* connection) override {
            entered = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            TestChannel::notifyConnectionClose(connection);
        }
        std::atomic<bool> entered{false}, release{false}, destroyed{false};
    };
    auto* channel = new BlockingChannel;
    channel->connect(plainEndpoint(), false, true, 0);
    std::unique_ptr<TwConnectionRef> connection = channel->getRefCountedConnection();
    ASSERT_TRUE(connection->get());
    (*connection)->close(0);
    ASSERT_TRUE(test::waitFor([&] { return channel->entered.load(); }));
    std::atomic<bool>* destroyed = &channel->destroyed;
    std::atomic<bool> done{false};
    std::thread destroying([&] {
        delete channel;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool destroyedEarly = destroyed->load();
    channel->release = true;
    destroying.join();
    EXPECT_FALSE(destroyedEarly);
    EXPECT_TRUE(done.load());
}

// Closing is final: neither a late close request of the peer nor a reconnect or a connect
// brings a closed channel back, and it is attached to no connection again.
TEST_F(ChannelLifeTest, AClosedChannelStaysClosed) {
    StateListener listener;
    TestChannel channel;
    channel.registerStatusListener(&listener);
    channel.closeChannel(nullptr, false);
    channel.markCloseRequested();
    EXPECT_EQ(channel.getState(), TwMessageChannel::CHANSTATE_CLOSED);
    channel.reconnect();
    channel.connect(plainEndpoint(), true, true, 60);
    EXPECT_EQ(channel.getState(), TwMessageChannel::CHANSTATE_CLOSED);
    EXPECT_EQ(channel.getConnection(), nullptr);
    EXPECT_EQ(manager()->getConnectionCount(), 0u);
    EXPECT_TRUE(test::waitFor([&] { return listener.states() == std::vector<int>{6}; }));
    channel.removeStatusListener(&listener);
}

// The peer's close request closes the channel on the helper's worker and no request goes
// back: an echo on a second channel of the same connection, answered after the close, arrives
// with no close request before it.
TEST_F(ChannelLifeTest, ThePeersCloseRequestIsNotAnswered) {
    twtest::MessageCapture log("framework.messagechannel", TW_LEVEL_INFO);
    TestChannel client, server, client2, server2;
    TwConnection* accepted = connectPair(plainEndpoint(), client, server, 21);
    ASSERT_NE(accepted, nullptr);
    TwConnection* outgoing = client.getConnection();
    client2.setChannelId(22);
    client2.setInitiator(true);
    client2.setConnection(outgoing);
    outgoing->addChannel(&client2);
    client2.attachConnection(outgoing);
    server2.handle(u"echo");
    server2.setChannelId(22);
    server2.setConnection(accepted);
    accepted->addChannel(&server2);
    server2.attachConnection(accepted);

    client.sendRequest(makeMessage(21, u"tw.proto.close"), nullptr, nullptr, true);
    EXPECT_TRUE(test::waitFor([&] { return server.getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
    auto echoes = std::make_shared<RecordingResponseHandler::Log>();
    client2.sendRequest(makeMessage(22, u"echo"), new RecordingResponseHandler(u"echo", echoes, &client2, true),
                        nullptr, true);
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(echoes->lock);
        return echoes->responses.size() == 1;
    }));
    size_t atServer = 0, atClient = 0;
    const std::string received = "Received close channel request for channel 21 from ";
    const std::string fromServer = "127.0.0.1:" + std::to_string(plainPort());
    for (const std::string& m : log.messages()) {
        if (m.rfind(received, 0) == 0)
            ++(m.substr(received.size()) == fromServer ? atClient : atServer);
    }
    EXPECT_EQ(atServer, 1u);
    EXPECT_EQ(atClient, 0u);
    EXPECT_EQ(client.getState(), TwMessageChannel::CHANSTATE_OPEN);
    EXPECT_EQ(accepted->getChannels(), std::vector<TwMessageChannel*>{&server2});
    client2.closeChannel(nullptr, false);
    server2.closeChannel(nullptr, false);
    client.closeChannel(nullptr, false);
}

}  // namespace
