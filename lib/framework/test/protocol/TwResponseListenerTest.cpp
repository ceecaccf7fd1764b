// Response listeners: the serial task group they create or adopt, stop waiting for what was
// scheduled, and stop and destruction from one of the group's own tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TwCallbackTaskSource.h"
#include "TwResponseListener.h"
#include "TwTask.h"
#include "TwTaskGroup.h"

namespace {

class ManagerSource : public TwCallbackTaskSource {
public:
    explicit ManagerSource(TwThreadTaskManager* manager) : m_manager(manager) {}
    TwThreadTaskManager* getTaskManager() const override { return m_manager; }

private:
    TwThreadTaskManager* m_manager;
};

class Listener : public TwResponseListener {
public:
    using TwResponseListener::TwResponseListener;
};

class TwResponseListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager.setNumThreads(2);
        m_manager.start();
    }
    void TearDown() override { m_manager.stop(); }

    TwThreadTaskManager m_manager{u"listener tasks"};
};

TEST_F(TwResponseListenerTest, GroupsAreCreatedOrAdoptedAndStartedWhenAsked) {
    ManagerSource source(&m_manager);
    Listener onSession(&source, false);
    ASSERT_NE(nullptr, onSession.getTaskGroup());
    EXPECT_EQ(&m_manager, onSession.getTaskGroup()->getTaskManager());
    EXPECT_FALSE(onSession.getTaskGroup()->isStarted());
    EXPECT_TRUE(onSession.ownsTaskGroup());

    Listener onManager(&m_manager, true);
    EXPECT_TRUE(onManager.getTaskGroup()->isStarted());

    TwTaskGroup group(true, true, &m_manager);
    {
        Listener adopted(&group, false, true);
        EXPECT_EQ(&group, adopted.getTaskGroup());
        EXPECT_TRUE(group.isStarted());
        adopted.stop();
        // Not owned: stop leaves the group alone.
        EXPECT_TRUE(group.isStarted());
    }
    EXPECT_TRUE(group.isStarted());
}

TEST_F(TwResponseListenerTest, StopRunsWhatWasScheduledThenStops) {
    Listener listener(&m_manager, true);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        listener.getTaskGroup()->execute([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++ran;
        });
    listener.stop();
    EXPECT_EQ(3, ran.load());
    EXPECT_FALSE(listener.getTaskGroup()->isStarted());
}

TEST_F(TwResponseListenerTest, StopFromOwnTaskDoesNotWaitForItself) {
    Listener listener(&m_manager, true);
    std::atomic<bool> insideSeen{false}, stopped{false}, laterRan{false};
    TwTaskGroup* group = listener.getTaskGroup();
    EXPECT_FALSE(group->isCallerInTask());
    group->execute([&] {
        insideSeen = group->isCallerInTask();
        listener.stop();
        stopped = true;
    });
    group->execute([&] { laterRan = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(insideSeen);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(laterRan);
}

// The group outlives the task that destroys its listener (AddressSanitizer checks).
TEST_F(TwResponseListenerTest, DestroyedFromOwnTask) {
    auto* listener = new Listener(&m_manager, true);
    std::atomic<bool> gone{false};
    listener->getTaskGroup()->execute([&] {
        delete listener;
        gone = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gone);
    // Let the worker finish the task, which frees the group.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
