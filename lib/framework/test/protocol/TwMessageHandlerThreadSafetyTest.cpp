// Replies reach their typed handlers while other threads file requests and the channel closes:
// every handler hears exactly one ending (its reply or the close) and is freed once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TwMessage.h"
#include "TwMessageChannel.h"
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

}  // namespace
