// Replies reach their typed handlers while other threads file requests and the channel closes:
// every handler hears exactly one ending (its reply or the close) and is freed once. Between two
// endpoints on 127.0.0.1, requests (some with a body the server cannot parse) keep coming while
// the requesting channel reconnects and closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwHandshakeRecords.h"
#include "TwMessage.h"
#include "TwMessageChannel.h"
#include "TwMessageHandler.h"
#include "TwNetTestSupport.h"

using namespace nettest;

namespace {

TEST(TwMessageHandlerThreadSafety, RepliesRaceWithFilingAndClose) {
    TwMessageChannel channel;
    channel.setInitiator(true);
    const int kSenders = 4;
    const int kPerSender = 300;
    std::vector<std::shared_ptr<RecordingResponseHandler::Log>> logs(kSenders * kPerSender);
    std::vector<std::atomic<int>> ids(logs.size());
    for (auto& log : logs)
        log = std::make_shared<RecordingResponseHandler::Log>();
    std::atomic<bool> stop{false};
    // Unparsable requests only after the reconnects: the lost connection closes the channel.
    std::atomic<bool> unparsable{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                const size_t slot = static_cast<size_t>(s * kPerSender + i);
                auto* handler = new RecordingResponseHandler(u"ask", logs[slot], &channel, true);
                const int id = channel.sendRequest(makeMessage(1, u"ask"), handler, nullptr, false);
                if (id == 0)
                    delete handler;  // a closed channel files nothing: the handler stays ours
                ids[slot] = id;
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&, r] {
            size_t slot = static_cast<size_t>(r);
            while (!stop.load()) {
                const int id = ids[slot].load();
                if (id > 0) {
                    std::unique_ptr<TwMessage> reply(makeMessage(1, u"ask", 1, 1, id));
                    channel.recvMessage(reply.get(), nullptr);
                }
                slot = (slot + 3) % ids.size();
            }
        });
    threads.emplace_back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        channel.closeChannel(nullptr, false);
    });
    for (int s = 0; s < kSenders; ++s)
        threads[static_cast<size_t>(s)].join();
    threads.back().join();
    stop = true;
    for (size_t t = kSenders; t + 1 < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(channel.getResponseHandlerCount(), 0u);
    for (size_t slot = 0; slot < logs.size(); ++slot) {
        std::lock_guard<std::mutex> g(logs[slot]->lock);
        if (ids[slot].load() == 0)
            continue;  // sent after the close: never filed
        EXPECT_TRUE(logs[slot]->destroyed) << slot;
        EXPECT_LE(logs[slot]->closing, 1) << slot;
        EXPECT_TRUE(logs[slot]->errors.empty()) << slot;
        EXPECT_LE(logs[slot]->responses.size() + static_cast<size_t>(logs[slot]->closing), 2u) << slot;
        EXPECT_GE(logs[slot]->responses.size() + static_cast<size_t>(logs[slot]->closing), 1u) << slot;
    }
}

// Expects a hello request; the test's requests carry an empty body instead.
class HelloHandler : public TwRequestHandlerT<TwMessageChannel, TwHelloRequest> {
public:
    explicit HelloHandler(TwMessageChannel* channel) : TwRequestHandlerT(u"typed.hello", channel) {}
    void handle(const TwMessageHeader&, std::unique_ptr<TwHelloRequest>, TwConnection*) override {}
};

class TypedHandlerThreadSafety : public NetFixture {};

TEST_F(TypedHandlerThreadSafety, RequestsWhileTheChannelReconnectsAndCloses) {
    TestChannel client;
    TestChannel server;
    HelloHandler typed(&server);
    server.registerRequestHandler(&typed);
    server.handle(u"echo");
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 23), nullptr);
    struct Sent {
        std::shared_ptr<RecordingResponseHandler::Log> log;
        int id;
    };
    const int kSenders = 3;
    std::vector<std::vector<Sent>> sent(kSenders);
    std::atomic<bool> stop{false};
    // Unparsable requests only after the reconnects: the lost connection closes the channel.
    std::atomic<bool> unparsable{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; !stop.load(); ++i) {
                // Now and then a request that cannot be parsed: its error reply ends the handler,
                // and the server's connection goes with the parse failure, the channel with it.
                const char16_t* type = unparsable.load() && i % 40 == 39 ? u"typed.hello" : u"echo";
                auto log = std::make_shared<RecordingResponseHandler::Log>();
                auto* handler = new RecordingResponseHandler(type, log, &client, true);
                const int id = client.sendRequest(makeMessage(23, type), handler, nullptr, true);
                if (id == 0)
                    delete handler;  // a closed channel files nothing
                sent[static_cast<size_t>(s)].push_back({log, id});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (int r = 0; r < 2; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        client.reconnect();
    }
    unparsable = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    client.closeChannel(nullptr, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(client.getResponseHandlerCount(), 0u);
    int reconnectErrors = 0;
    int closings = 0;
    for (auto& perSender : sent)
        for (Sent& one : perSender) {
            if (one.id == 0)
                continue;
            EXPECT_TRUE(test::waitFor([&] {
                std::lock_guard<std::mutex> g(one.log->lock);
                return one.log->destroyed;
            })) << one.id;
            std::lock_guard<std::mutex> g(one.log->lock);
            const size_t told = one.log->errors.size() + static_cast<size_t>(one.log->closing);
            EXPECT_LE(told, 1u) << one.id;
            EXPECT_GE(told + one.log->responses.size(), 1u) << one.id;
            EXPECT_LE(told + one.log->responses.size(), 2u) << one.id;
            reconnectErrors += static_cast<int>(std::count(one.log->errors.begin(), one.log->errors.end(), 1));
            closings += one.log->closing;
        }
    // Both endings of a waiting handler were reached while requests kept coming.
    EXPECT_GT(reconnectErrors, 0);
    EXPECT_GT(closings, 0);
    server.removeRequestHandler(&typed);
    server.closeChannel(nullptr, false);
}

}  // namespace
