#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwHandshakeRecords.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwProtoChannel.h"

using namespace nettest;

namespace {

class ProtoChannelTest : public NetFixture {};

std::shared_ptr<RecordingResponseHandler::Log> newLog() { return std::make_shared<RecordingResponseHandler::Log>(); }

TwMessage* createRequest(int32_t id, const TwString& type) {
    TwCreateChanState state;
    state.channelID = id;
    state.objectType = type;
    return new TwMessage(0, state, u"tw.createchannel", 0, 0, 0, u"");
}

// A heartbeat request is answered on the protocol channel with its own message id.
TEST_F(ProtoChannelTest, HeartbeatsAreAnsweredWithTheirMessageId) {
    twtest::MessageCapture log("framework.protochannel", TW_LEVEL_DEBUG2);
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 6), nullptr);
    TwConnection* connection = client.getConnection();
    connection->getProtoChannel()->sendHeartbeat(connection);
    connection->getProtoChannel()->sendHeartbeat(connection);
    ASSERT_TRUE(test::waitFor([&] {
        size_t n = 0;
        for (const auto& m : log.messages())
            n += m.rfind("received heartbeat response (id ", 0) == 0;
        return n == 2;
    }));
    std::vector<std::string> replies, responses;
    for (const auto& m : log.messages()) {
        if (m.rfind("sending heartbeat reply to ", 0) == 0)
            replies.push_back(m.substr(m.rfind(" id ") + 4));
        if (m.rfind("received heartbeat response (id ", 0) == 0)
            responses.push_back(m.substr(32, m.find(')') - 32));
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies, responses);
    EXPECT_NE(replies[0], replies[1]);
}

// Before the handshake, channels wait in order; a cancelled one leaves the queue, a closed one
// is never queued.
TEST_F(ProtoChannelTest, ChannelsWaitForTheHandshake) {
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 6), nullptr);
    TwProtoChannel* proto = client.getConnection()->getProtoChannel();
    ASSERT_FALSE(proto->isAuthenticated());
    EXPECT_EQ(proto->getNextChannelId(), 1);
    EXPECT_EQ(TwConnectionManager::instance()->findConnection(u"127.0.0.1:" + fromUtf8(std::to_string(plainPort()))),
              client.getConnection());
    TwMessageChannel a, b, closed;
    closed.closeChannel(nullptr, false);
    proto->connectChannel(&a);
    proto->connectChannel(&b);
    proto->connectChannel(&closed);
    EXPECT_EQ(a.getState(), TwMessageChannel::CHANSTATE_QUEUED);
    EXPECT_EQ(b.getState(), TwMessageChannel::CHANSTATE_QUEUED);
    EXPECT_EQ(closed.getState(), TwMessageChannel::CHANSTATE_CLOSED);
    EXPECT_EQ(proto->getPendingCreationCount(), 2u);
    proto->cancelChannelCreation(&a);
    EXPECT_EQ(proto->getPendingCreationCount(), 1u);
    proto->cancelChannelCreation(&b);
    EXPECT_EQ(proto->getPendingCreationCount(), 0u);
}

// The accepting side creates nothing for a peer it has not authenticated.
TEST_F(ProtoChannelTest, CreationBeforeAuthenticationIsRefused) {
    twtest::LogCapture errors("framework.protochannel");
    TestChannel client, server;
    TwConnection* accepted = connectPair(plainEndpoint(), client, server, 6);
    ASSERT_NE(accepted, nullptr);
    TwProtoChannel* proto = client.getConnection()->getProtoChannel();
    auto log = newLog();
    proto->sendRequest(createRequest(9, u"TwMessageChannel"),
                       new RecordingResponseHandler(u"tw.createchannel", log, proto, true), nullptr, true);
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return !log->errors.empty();
    }));
    EXPECT_EQ(log->errors, std::vector<int>{7});
    EXPECT_EQ(accepted->getChannel(9), nullptr);
    EXPECT_TRUE(errors.contains("Create Channel request - peer not authenticated"));
}

}  // namespace
