// Typed handlers between two endpoints on 127.0.0.1: an unparsable request is answered with
// status 3 and costs the receiving connection, the requester's handler is released at once;
// replies of another type leave their handler filed; reconnect and close tell each filed
// handler once.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TwConnection.h"
#include "TwHandshakeRecords.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwNetTestSupport.h"

using namespace nettest;

namespace {

// Expects a hello request and counts the ones it parsed.
class TypedHelloHandler : public TwRequestHandlerT<TwMessageChannel, TwHelloRequest> {
public:
    explicit TypedHelloHandler(TwMessageChannel* channel) : TwRequestHandlerT(u"typed.hello", channel) {}
    void handle(const TwMessageHeader&, std::unique_ptr<TwHelloRequest>, TwConnection*) override { ++parsed; }
    std::atomic<int> parsed{0};
};

class TypedHandlerChannelTest : public NetFixture {};

TEST_F(TypedHandlerChannelTest, AnUnparsableRequestIsAnsweredAndCostsTheConnection) {
    TestChannel client;
    TestChannel server;
    TypedHelloHandler typed(&server);
    server.registerRequestHandler(&typed);
    TwConnection* connection = connectPair(plainEndpoint(), client, server, 21);
    ASSERT_NE(connection, nullptr);
    test::LogCapture parser("framework.messageparser", TW_LEVEL_ERROR);
    test::LogCapture channelLog("framework.messagechannel", TW_LEVEL_ERROR);
    auto log = std::make_shared<RecordingResponseHandler::Log>();
    // The body is an empty message, not a hello request.
    ASSERT_NE(client.sendRequest(makeMessage(21, u"typed.hello"), new RecordingResponseHandler(u"typed.hello", log, &client, false),
                                 nullptr, true),
              0);
    // The error reply releases the requester's handler at once, with the reply's status.
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return log->destroyed;
    }));
    {
        std::lock_guard<std::mutex> g(log->lock);
        EXPECT_EQ(log->errors, std::vector<int>{3});
        EXPECT_TRUE(log->responses.empty());
    }
    EXPECT_TRUE(test::waitFor([&] { return parser.contains("typed.hello Error parsing record: "); }));
    // The throw's line may follow the parse error's on the connection's thread.
    EXPECT_TRUE(test::waitFor([&] { return parser.contains("THROW: TwRecordException: Error parsing message"); }));
    EXPECT_EQ(typed.parsed.load(), 0);
    // The receiving connection is closed for the protocol error.
    EXPECT_TRUE(test::waitFor([&] { return server.closeNotices.load() > 0 || client.closeNotices.load() > 0; }));
    server.removeRequestHandler(&typed);
    client.closeChannel(nullptr, false);
    server.closeChannel(nullptr, false);
}

TEST_F(TypedHandlerChannelTest, MismatchedRepliesLeaveTheHandlerUntilReconnectOrClose) {
    TestChannel client;
    TestChannel server;
    server.handle(u"echo");
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 22), nullptr);
    test::LogCapture channelLog("framework", TW_LEVEL_ERROR);
    // The echo comes back as "echo", not as the type this handler accepts.
    auto waiting = std::make_shared<RecordingResponseHandler::Log>();
    ASSERT_NE(client.sendRequest(makeMessage(22, u"echo"), new RecordingResponseHandler(u"echo.reply", waiting, &client, false),
                                 nullptr, true),
              0);
    EXPECT_TRUE(test::waitFor([&] { return channelLog.contains("Mismatched response: pmsg type echo, hdlr type echo.reply"); }));
    EXPECT_EQ(client.getResponseHandlerCount(), 1u);
    {
        std::lock_guard<std::mutex> g(waiting->lock);
        EXPECT_TRUE(waiting->responses.empty());
        EXPECT_FALSE(waiting->destroyed);
    }
    client.reconnect();
    {
        std::lock_guard<std::mutex> g(waiting->lock);
        EXPECT_EQ(waiting->errors, std::vector<int>{1});
        EXPECT_EQ(waiting->closing, 0);
        EXPECT_TRUE(waiting->destroyed);
    }
    EXPECT_EQ(client.getResponseHandlerCount(), 0u);

    // Filed again (queued while the channel reconnects), then the channel closes.
    auto closing = std::make_shared<RecordingResponseHandler::Log>();
    client.sendRequest(makeMessage(22, u"echo"), new RecordingResponseHandler(u"echo.reply", closing, &client, false),
                       nullptr, true);
    client.closeChannel(nullptr, false);
    {
        std::lock_guard<std::mutex> g(closing->lock);
        EXPECT_EQ(closing->closing, 1);
        EXPECT_TRUE(closing->errors.empty());
        EXPECT_TRUE(closing->destroyed);
    }
    client.removeResponseHandler(1);  // gone: only logged
    // The server's end leaves its connection before the test's objects go.
    server.closeChannel(nullptr, false);
}

}  // namespace
