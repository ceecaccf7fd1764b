// The file channel's close against its own steps and late answers, on the task manager's
// threads (no connection: these run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "TestSupport.h"
#include "TwFileChannel.h"
#include "TwFileChannelHelper.h"
#include "TwFileChannelMsg.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwTaskGroup.h"

namespace {

class FileChannelThreadSafety : public ::testing::Test {
protected:
    void SetUp() override { TwThreadTaskManager::instance()->start(); }
    void TearDown() override { TwThreadTaskManager::instance()->stop(); }
};

// A step that holds the channel's guard and then wants the channel's lock does not keep the
// close waiting for ever.
TEST_F(FileChannelThreadSafety, CloseDuringAStepReturns) {
    TwFileChannel channel(true);
    channel.getTaskGroup()->start();
    std::promise<void> entered;
    std::promise<void> closing;
    std::shared_future<void> closingStarted = closing.get_future().share();
    scheduleFileChannelStep(&channel, [&] {
        entered.set_value();
        closingStarted.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        channel.markReceiveInProgress(TwPath(u"/tw/5/g"), u"!1_5");
    });
    entered.get_future().wait();
    auto done = std::async(std::launch::async, [&] {
        closing.set_value();
        channel.handleClose();
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// An answer that comes after the close deletes its listener and touches nothing.
TEST_F(FileChannelThreadSafety, LateAnswersOnlyDeleteTheirListener) {
    test::LogCapture log("datastore.file.channel", TW_LEVEL_ERROR);
    auto channel = std::make_unique<TwFileChannel>(false);
    auto* listener = new TwGetRequestInfoListener(
        channel.get(), 3, std::make_unique<TwFileMsg>(TwPath(u"/tw/5/g"), u"!1_5", 0, 10, nullptr));
    std::shared_ptr<TwMessageChannelExistsStatusHolder> holder = channel->getExistsHolder();
    EXPECT_EQ(channel->getListenerCount(), 1u);
    channel->handleClose();
    EXPECT_EQ(channel->getListenerCount(), 0u);
    channel.reset();
    listener->getIssueGate().countDown();
    listener->postGetResponse(nullptr, 2);
    EXPECT_TRUE(test::waitFor([&] { return holder->getTaskGroup()->getPendingCount() == 0; }));
    EXPECT_FALSE(log.contains("File group lookup")) << "the channel's step never ran";
}

}  // namespace
