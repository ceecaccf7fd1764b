#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "TestSupport.h"
#include "TwConnectionManager.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwTaskGroup.h"

using namespace nettest;

namespace {


TEST(TwMessageChannel, StateChangesReachListenersOnceEachInOrder) {
    TwMessageChannel channel;
    StateListener listener;
    channel.registerStatusListener(&listener);
    channel.setState(TwMessageChannel::CHANSTATE_QUEUED);
    channel.setState(TwMessageChannel::CHANSTATE_QUEUED);  // no change, no notice
    channel.setState(TwMessageChannel::CHANSTATE_FAILED);
    channel.closeChannel(nullptr, false);
    channel.closeChannel(nullptr, false);  // closes once
    EXPECT_TRUE(test::waitFor([&] { return listener.states().size() == 3; }));
    EXPECT_EQ(listener.states(), (std::vector<int>{2, 4, 6}));
    channel.removeStatusListener(&listener);
}

// A closed channel sends nothing: a request gets id 0 and its handler stays the caller's.
TEST(TwMessageChannel, AClosedChannelDropsWhatIsSent) {
    TwMessageChannel channel;
    channel.setInitiator(true);
    EXPECT_EQ(channel.getNextMsgId(), 1);
    channel.closeChannel(nullptr, false);
    auto log = std::make_shared<RecordingResponseHandler::Log>();
    RecordingResponseHandler handler(u"x", log, &channel, false);
    EXPECT_EQ(channel.sendRequest(makeMessage(1, u"x"), &handler, nullptr, true), 0);
    EXPECT_EQ(channel.getResponseHandlerCount(), 0u);
}

class MessageChannelTest : public NetFixture {};

// The peer's close request closes the channel here without a request going back; pending
// requests hear that the channel closes.
TEST_F(MessageChannelTest, ThePeersCloseRequestClosesTheChannel) {
    StateListener listener;
    auto client = std::make_unique<TestChannel>();
    TestChannel server;
    server.registerStatusListener(&listener);
    ASSERT_NE(connectPair(plainEndpoint(), *client, server, 12), nullptr);
    auto log = std::make_shared<RecordingResponseHandler::Log>();
    server.sendRequest(makeMessage(12, u"never-answered"), new RecordingResponseHandler(u"never-answered", log, &server, true),
                       nullptr, true);
    client->closeChannel(nullptr, true);
    EXPECT_TRUE(test::waitFor([&] { return server.getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return log->closing == 1 && log->destroyed;
    }));
    EXPECT_TRUE(test::waitFor([&] { return listener.states() == std::vector<int>{5, 6}; }));  // open, closed: 7 is not told
    server.removeStatusListener(&listener);
    client.reset();
}

// A sender holds its channel's state lock through the write of a request; the connection's
// reader looks up the channel of every message it receives and must not wait for that sender.
TEST_F(MessageChannelTest, MessagesReachAChannelWhileASenderHoldsItsStateLock) {
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 14), nullptr);
    client.handle(u"note");
    {
        std::lock_guard<TwRecursiveMutex> sending(client.getStateLock());
        server.sendMessage(makeMessage(server.getChannelId(), u"note"), nullptr, true);
        ASSERT_TRUE(client.waitForCount(1)) << "the reader waited for the channel's state lock";
    }
    EXPECT_EQ(client.received().at(0).type, u"note");
    client.closeChannel(nullptr, false);
    server.closeChannel(nullptr, false);
}

}  // namespace
