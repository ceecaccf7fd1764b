#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"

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
    const int fd = connectRaw(plainPort());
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
    const int fd = connectRaw(plainPort());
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

}  // namespace
