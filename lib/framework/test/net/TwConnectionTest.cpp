#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwProtoChannel.h"

using namespace nettest;

namespace {

class ConnectionTest : public NetFixture {};

std::vector<TwString> types(const std::vector<Received>& received) {
    std::vector<TwString> out;
    for (const auto& r : received)
        out.push_back(r.type);
    return out;
}

// Sent before the channel opens, messages wait and then leave by priority: 2, 1, 0.
TEST_F(ConnectionTest, MessagesTravelBothWaysInPriorityOrder) {
    TestChannel client, server;
    for (auto t : {u"p0", u"p1", u"p2", u"from-client"})
        server.handle(t);
    client.handle(u"from-server");
    client.sendMessage(makeMessage(5, u"p0", 0), nullptr, true);
    client.sendMessage(makeMessage(5, u"p1", 1), nullptr, true);
    client.sendMessage(makeMessage(5, u"p2", 2), nullptr, true);
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 5), nullptr);
    ASSERT_TRUE(server.waitForCount(3));
    EXPECT_EQ(types(server.received()), (std::vector<TwString>{u"p2", u"p1", u"p0"}));
    for (const auto& r : server.received())
        EXPECT_EQ(r.channelId, 5u);  // queued with id -1, sent with the channel's id
    server.sendMessage(makeMessage(5, u"from-server"), nullptr, true);
    client.sendMessage(makeMessage(5, u"from-client"), nullptr, true);
    EXPECT_TRUE(client.waitForCount(1));
    EXPECT_TRUE(server.waitForCount(4));
}

}  // namespace

namespace {

std::shared_ptr<RecordingResponseHandler::Log> newLog() { return std::make_shared<RecordingResponseHandler::Log>(); }

// Responses find their request by message id; requests find their handler by type.
TEST_F(ConnectionTest, ResponsesMatchByIdAndRequestsByType) {
    twtest::LogCapture errors("framework.messagechannel");
    TestChannel client, server;
    server.handle(u"echo");
    client.handle(u"ping");
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 3), nullptr);
    auto log = newLog();
    const int first = client.sendRequest(makeMessage(3, u"echo"), new RecordingResponseHandler(u"echo", log, &client, true),
                                         nullptr, true);
    const int second = client.sendRequest(makeMessage(3, u"echo"),
                                          new RecordingResponseHandler(u"echo", log, &client, true), nullptr, true);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return log->responses.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> g(log->lock);
        EXPECT_EQ(log->responses[0].msgId, 1u);
        EXPECT_EQ(log->responses[1].msgId, 2u);
        EXPECT_EQ(log->responses[0].flags & 1u, 1u);
    }
    EXPECT_TRUE(test::waitFor([&] { return client.getResponseHandlerCount() == 0; }));
    // The accepting side numbers downwards; an unknown type reaches no handler.
    EXPECT_EQ(server.sendRequest(makeMessage(3, u"ping"), nullptr, nullptr, true), -1);
    server.sendRequest(makeMessage(3, u"nobody-handles-this"), nullptr, nullptr, true);
    ASSERT_TRUE(client.waitForCount(1));
    EXPECT_EQ(client.received()[0].msgId, 4294967295u);
    EXPECT_TRUE(test::waitFor([&] { return errors.contains("Unhandled request type nobody-handles-this from"); }));
}

// An error answer ends the request: the waiting handler hears the status and is removed.
TEST_F(ConnectionTest, AnErrorResponseReachesTheWaitingHandler) {
    twtest::LogCapture errors("framework.messagechannel");
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 4), nullptr);
    auto log = newLog();
    const int id = client.sendRequest(makeMessage(4, u"get"), new RecordingResponseHandler(u"get", log, &client, true),
                                      nullptr, true);
    server.sendMessage(makeMessage(4, u"get", 1, 1, id, 17, u"no such thing"), nullptr, true);
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return log->destroyed;
    }));
    std::lock_guard<std::mutex> g(log->lock);
    EXPECT_EQ(log->errors, std::vector<int>{17});
    EXPECT_TRUE(log->responses.empty());
    EXPECT_EQ(client.getResponseHandlerCount(), 0u);
    EXPECT_TRUE(errors.contains("Received message with error 17: no such thing"));
}

// Reads the whole message the connection sends back, with a time limit.
std::unique_ptr<TwMessage> readReply(int fd) {
    TwBufChain chain(false, 4096);
    TwBufCursor writer(chain);
    TwBufCursor reader(chain);
    auto message = std::make_unique<TwMessage>();
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!message->isComplete()) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return nullptr;
        writer.write(buf, static_cast<size_t>(n));
        message->readObject(reader);
    }
    return message;
}

// The peer that stops sending in the middle of a message is told why the connection ends,
// the connection closes once, is torn down once and is deleted.
TEST_F(ConnectionTest, PeerClosingMidMessageEndsTheConnectionOnce) {
    twtest::MessageCapture log("framework.connection", TW_LEVEL_DEBUG2);
    const int fd = twtest::connectLoopback(plainPort());
    ASSERT_GE(fd, 0);
    auto half = std::unique_ptr<TwMessage>(makeMessage(1, u"half"));
    const std::string bytes = messageBytes(*half);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size() / 2, 0), static_cast<ssize_t>(bytes.size() / 2));
    ::shutdown(fd, SHUT_WR);
    auto reply = readReply(fd);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getHeader().getType(), u"tw_proto_error");
    EXPECT_EQ(reply->getHeader().getStatus(), 9u);
    EXPECT_EQ(reply->getHeader().getStatusText(), u"The connection was closed when reading.");
    EXPECT_EQ(reply->getHeader().getMsgID(), 666u);
    ::close(fd);
    ASSERT_TRUE(waitForNoConnections());
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const auto& m : log.messages())
            n += m.find(text) != std::string::npos;
        return n;
    };
    EXPECT_TRUE(test::waitFor([&] { return count("~TwConnection: ") == 1; }));
    EXPECT_EQ(count("connection closed by peer"), 1u);
    EXPECT_EQ(count("Closing connection with flags 0"), 1u);
    EXPECT_EQ(count("scheduling teardown: "), 1u);
    EXPECT_EQ(count("tearDown: "), 1u);
}

// A header that cannot be read is answered (on an accepted connection) and ends the connection.
TEST_F(ConnectionTest, ABadHeaderIsAnsweredWithAProtocolError) {
    const int fd = twtest::connectLoopback(plainPort());
    ASSERT_GE(fd, 0);
    const std::string garbage = "XY" + std::string(40, '\0');
    ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(garbage.size()));
    auto reply = readReply(fd);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getHeader().getType(), u"tw_proto_error");
    EXPECT_EQ(reply->getHeader().getStatus(), 2u);
    EXPECT_EQ(reply->getHeader().getStatusText(), u"Message header tag mismatch; received 22617, expected 21591");
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // then closed
    ::close(fd);
}

// A header that announces 2^63 bytes of file data is refused with the header reader's status
// before any file byte is taken, and the connection closes.
TEST_F(ConnectionTest, AFileLengthOfTwoToTheSixtyThirdIsRefused) {
    const int fd = twtest::connectLoopback(plainPort());
    ASSERT_GE(fd, 0);
    auto message = std::unique_ptr<TwMessage>(makeMessage(1, u"file.data", 1, TwMessageHeader::FLAG_FILE, 4));
    message->getHeader().setFileLength(uint64_t(1) << 63);
    const std::string bytes = messageBytes(*message) + std::string(100, 'x');
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    auto reply = readReply(fd);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getHeader().getType(), u"tw_proto_error");
    EXPECT_EQ(reply->getHeader().getStatus(), 2u);
    EXPECT_EQ(reply->getHeader().getStatusText(),
              u"Message file length 9223372036854775808 is above the limit of 9223372036854775807");
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // then closed
    ::close(fd);
    EXPECT_TRUE(waitForNoConnections());
}

}  // namespace

namespace {

TEST_F(ConnectionTest, TlsCarriesMessagesBothWays) {
    TestChannel client, server;
    server.handle(u"up");
    client.handle(u"down");
    TwConnection* accepted = connectPair(tlsEndpoint(u"localhost"), client, server, 9);
    ASSERT_NE(accepted, nullptr);
    EXPECT_NE(dynamic_cast<TwSslConnection*>(accepted), nullptr);
    for (int i = 0; i < 20; ++i) {
        client.sendMessage(makeMessage(9, u"up", i % 3), nullptr, true);
        server.sendMessage(makeMessage(9, u"down"), nullptr, true);
    }
    EXPECT_TRUE(server.waitForCount(20));
    EXPECT_TRUE(client.waitForCount(20));
}

// Outgoing TLS verifies the chain and the host name whatever the strict setting says.
TEST_F(ConnectionTest, TlsServersWithAWrongNameOrAnUntrustedCertificateAreRefused) {
    const Certificates& certs = Certificates::get();
    struct Case {
        const char* what;
        std::string cert, key;
        TwString host;
        bool accepted;
    } cases[] = {
        {"trusted, matching name", certs.serverCert, certs.serverKey, u"localhost", true},
        {"trusted, matching address", certs.serverCert, certs.serverKey, u"127.0.0.1", true},
        {"certificate for another name", certs.wrongNameCert, certs.wrongNameKey, u"localhost", false},
        {"another name, by address", certs.wrongNameCert, certs.wrongNameKey, u"127.0.0.1", false},
        {"self-signed", certs.untrustedCert, certs.untrustedKey, u"localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        twtest::LogCapture errors("framework.connection.manager");
        RawTlsServer peer(c.cert, c.key);
        TestChannel channel;
        TwConnectionManager::instance()->attachConnectionToChannel(TwEndpoint(c.host, peer.port(), true), &channel,
                                                                   false, 0, nullptr);
        if (c.accepted) {
            EXPECT_TRUE(test::waitFor([&] { return peer.handshakes() == 1; }));
            EXPECT_EQ(channel.closeNotices.load(), 0);
            channel.getConnection()->close(0);
        } else {
            EXPECT_TRUE(test::waitFor([&] { return channel.closeNotices.load() == 1; }));
            EXPECT_TRUE(errors.contains("initiateConnection - could not connect: "));
            EXPECT_TRUE(errors.contains("(certificate: "));
            EXPECT_EQ(peer.handshakes(), 0);
        }
        EXPECT_TRUE(waitForNoConnections());
    }
}

// A refused TLS connect is logged in OpenSSL's words: the reason of the failure and the text of
// the verification result, never an OpenSSL code printed as a system error. So it is through
// the proxy tunnel.
TEST_F(ConnectionTest, ATlsFailureIsLoggedInOpenSslsWords) {
    const Certificates& certs = Certificates::get();
    const std::string verification =
        std::string("(certificate: ") + X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) + ")";
    RawTlsServer peer(certs.untrustedCert, certs.untrustedKey);
    ConnectProxy proxy(false);
    TwConnectionManager* manager = TwConnectionManager::instance();
    for (bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "through the proxy" : "direct");
        if (viaProxy)
            manager->setProxy(u"127.0.0.1", proxy.port(), nullptr, nullptr, nullptr);
        twtest::LogCapture errors("framework.connection.manager");
        TestChannel channel;
        channel.connect(TwEndpoint(u"localhost", peer.port(), true), false, false, 0);
        EXPECT_TRUE(test::waitFor([&] { return channel.closeNotices.load() >= 1; }));
        EXPECT_TRUE(waitForNoConnections());
        // Each refused handshake has its line (through the proxy the direct retry adds one).
        const std::vector<std::string> lines = errors.linesWith("initiateConnection - could not connect: ");
        EXPECT_EQ(errors.linesWith("could not connect: certificate verify failed " + verification).size(),
                  viaProxy ? 2u : 1u)
            << errors.all();
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("Unknown error"), std::string::npos) << line;
        manager->clearProxySettings();
    }
    EXPECT_EQ(peer.handshakes(), 0);
}

// A TLS peer that accepts and says nothing costs its attempt the connect time-out, and other
// connections go on meanwhile.
TEST_F(ConnectionTest, ASilentTlsPeerDoesNotHoldUpOtherConnections) {
    TwConnectionManager* manager = TwConnectionManager::instance();
    manager->setConnectTimeout(TwTimeValue::fromMillis(400));
    SilentServer silent;
    TestChannel client, server;
    server.handle(u"echo");
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 2), nullptr);

    TestChannel stuck;
    std::atomic<bool> done{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread attempt([&] {
        manager->attachConnectionToChannel(TwEndpoint(u"localhost", silent.port(), true), &stuck, false, 0, nullptr);
        done = true;
    });
    auto log = newLog();
    int answered = 0;
    while (!done && answered < 1000) {
        client.sendRequest(makeMessage(2, u"echo"), new RecordingResponseHandler(u"echo", log, &client, true), nullptr,
                           true);
        ++answered;
        ASSERT_TRUE(test::waitFor([&] {
            std::lock_guard<std::mutex> g(log->lock);
            return log->responses.size() == static_cast<size_t>(answered);
        }));
    }
    attempt.join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(answered, 1);
    EXPECT_TRUE(test::waitFor([&] { return stuck.closeNotices.load() == 1; }));
}

TEST_F(ConnectionTest, AnIdleServerConnectionTimesOut) {
    twtest::LogCapture info("framework.connection", TW_LEVEL_INFO);
    TestChannel client, server;
    TwConnection* accepted = connectPair(plainEndpoint(), client, server, 6);
    ASSERT_NE(accepted, nullptr);
    // After the handshake: opening the accepting side sets its own idle time-out.
    ASSERT_TRUE(test::waitFor([&] { return client.getConnection()->getProtoChannel()->isAuthenticated(); }));
    accepted->setIdleTimeout(ACE_Time_Value(0, 100000));
    EXPECT_TRUE(test::waitFor([&] { return client.closeNotices.load() == 1 && server.closeNotices.load() == 1; }));
    EXPECT_TRUE(info.contains("Timeout"));
    EXPECT_TRUE(waitForNoConnections());
}

// Reads only note the time of the data; the idle timer, firing early, waits out the rest: a
// server connection that keeps receiving stays open past its idle time, and closes once the
// data stops.
TEST_F(ConnectionTest, DataWithinTheIdleTimeKeepsTheServerConnectionOpen) {
    twtest::LogCapture info("framework.connection", TW_LEVEL_INFO);
    TestChannel client, server;
    TwConnection* accepted = connectPair(plainEndpoint(), client, server, 7);
    ASSERT_NE(accepted, nullptr);
    ASSERT_TRUE(test::waitFor([&] { return client.getConnection()->getProtoChannel()->isAuthenticated(); }));
    client.getConnection()->startHeartbeat(ACE_Time_Value(0, 30000));
    accepted->setIdleTimeout(ACE_Time_Value(0, 150000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(client.closeNotices.load(), 0);
    EXPECT_EQ(server.closeNotices.load(), 0);
    EXPECT_FALSE(info.contains("Timeout"));
    // The pending tick comes; after it the client says nothing for 100 s.
    client.getConnection()->changeHeartbeat(ACE_Time_Value(100));
    EXPECT_TRUE(test::waitFor([&] { return client.closeNotices.load() == 1 && server.closeNotices.load() == 1; }));
    EXPECT_TRUE(info.contains("Timeout"));
    EXPECT_TRUE(waitForNoConnections());
}

TEST_F(ConnectionTest, HeartbeatsRecurAtTheirInterval) {
    twtest::LogCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 6), nullptr);
    // After the handshake, whose hello response sets the server's interval.
    ASSERT_TRUE(test::waitFor([&] { return client.getConnection()->getProtoChannel()->isAuthenticated(); }));
    client.getConnection()->startHeartbeat(ACE_Time_Value(0, 30000));
    // Each heartbeat is answered by the accepting side.
    EXPECT_TRUE(test::waitFor([&] { return log.linesWith("received heartbeat response").size() >= 3; }));
}

// Every timer holds one reference until it is cancelled or its expiry was handled, whatever
// its kind; after the teardown no timer can be scheduled.
TEST_F(ConnectionTest, TimersHoldOneReferenceEachUntilHandledOrCancelled) {
    twtest::LogCapture errors("framework.connection");
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 6), nullptr);
    auto* connection = static_cast<TwPlainConnection*>(client.getConnection());
    TwConnectionRef hold(connection);
    // At rest: the connection's own reference, the reactor's registration, the client's
    // heartbeat timer (its reference and the reactor's) and ours.
    const long baseline = 5;
    ASSERT_TRUE(test::waitFor([&] { return connection->getReferenceCount() == baseline; }));

    connection->scheduleTimer(ACE_Time_Value(0, 10000), 5);
    EXPECT_TRUE(test::waitFor([&] { return errors.contains("bad timer type: 5"); }));
    EXPECT_TRUE(test::waitFor([&] { return connection->getReferenceCount() == baseline; }));

    const int id = connection->scheduleTimer(ACE_Time_Value(60), 5);
    EXPECT_EQ(connection->getReferenceCount(), baseline + 2);  // ours and the reactor's
    connection->cancelTimer(id);
    EXPECT_EQ(connection->getReferenceCount(), baseline);

    connection->close(0);
    TwConnectionManager* manager = TwConnectionManager::instance();
    ASSERT_TRUE(test::waitFor([&] { return client.closeNotices.load() == 1 && manager->getPendingTeardowns() == 0; }));
    EXPECT_TRUE(test::waitFor([&] { return connection->getReferenceCount() == 1; }));  // only ours is left
    EXPECT_EQ(connection->scheduleTimer(ACE_Time_Value(1), 2), -1);
    EXPECT_EQ(connection->getReferenceCount(), 1);
}

// Closing twice, from the peer and from here, tears down once, on the manager's worker.
TEST_F(ConnectionTest, TeardownRunsOnceOnTheManagersWorker) {
    twtest::MessageCapture log("framework.connection", TW_LEVEL_DEBUG2);
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 6), nullptr);
    TwConnection* connection = client.getConnection();
    const std::string id = connection->identity();
    {
        TwConnectionRef hold(connection);
        std::thread other([&] { connection->close(0); });
        connection->close(0);
        other.join();
        ASSERT_TRUE(test::waitFor([&] { return client.closeNotices.load() == 1; }));
    }
    // The socket closes with the last reference; then the peer goes too.
    ASSERT_TRUE(test::waitFor([&] { return server.closeNotices.load() == 1; }));
    ASSERT_TRUE(waitForNoConnections());
    EXPECT_EQ(client.closeNoticeOnTeardownWorker.load(), 1);
    EXPECT_EQ(server.closeNoticeOnTeardownWorker.load(), 1);
    size_t teardowns = 0;
    for (const auto& m : log.messages())
        teardowns += m == "Teardown " + id;
    EXPECT_EQ(teardowns, 1u);
}

}  // namespace
