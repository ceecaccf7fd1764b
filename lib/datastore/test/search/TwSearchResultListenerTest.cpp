// The search result listener: delivery on the listener's own serial group in posting order,
// the blocking wait and its time-out, results of earlier issues and of listeners already gone,
// and the deleter group of adopted groups that keep their tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "TwSearchResultListener.h"
#include "TwTestSupport.h"

namespace {

class Recording : public TwSearchResultListener {
public:
    using TwSearchResultListener::TwSearchResultListener;
    ~Recording() override { stop(); }

    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override {
        if (m_inside.exchange(true))
            m_overlapped = true;
        if (m_slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_ids.push_back(result->getId());
        }
        m_inside = false;
    }
    std::vector<int32_t> ids() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_ids;
    }
    bool waitCount(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (ids().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_overlapped{false};
    bool m_slow = false;

private:
    std::mutex m_lock;
    std::vector<int32_t> m_ids;
};

class TwSearchResultListenerTest : public ::testing::Test {
protected:
    void SetUp() override { m_manager.start(); }
    void TearDown() override { m_manager.stop(); }
    TwThreadTaskManager m_manager{u"search listener"};
};

TEST_F(TwSearchResultListenerTest, ResultsArriveInPostingOrderOneAtATime) {
    auto listener = std::make_shared<Recording>(&m_manager, true);
    listener->m_slow = true;
    std::thread a([&] { listener->postResult(std::make_unique<TwSearchResult>(1)); });
    a.join();
    std::thread b([&] { listener->postResult(std::make_unique<TwSearchResult>(2)); });
    b.join();
    ASSERT_TRUE(listener->waitCount(2));
    EXPECT_EQ(listener->ids(), (std::vector<int32_t>{1, 2}));
    EXPECT_FALSE(listener->m_overlapped);
    EXPECT_EQ(listener->getDeleterTaskGroup(), nullptr);  // its own group deletes its tasks
}

TEST_F(TwSearchResultListenerTest, BlockingWaitAndItsTimeOut) {
    auto listener = std::make_shared<Recording>(&m_manager, true);

    // Without limit: returns once the result was handled.
    listener->prepareWait();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listener->postResult(std::make_unique<TwSearchResult>(1));
    });
    EXPECT_TRUE(listener->waitResult(0));
    EXPECT_EQ(listener->ids().size(), 1u);
    late.join();
    // Handled before the wait: true at once.
    EXPECT_TRUE(listener->waitResult(1000));

    // Timed out: the notify flag clears, a late result is dropped and the count stays 1.
    listener->prepareWait();
    twtest::MessageCapture log("datastore.search.listener", TW_LEVEL_INFO);
    EXPECT_FALSE(listener->waitResult(30));
    EXPECT_FALSE(listener->isNotifyUser());
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back().rfind("search listener waitResult. timed out:30 this:", 0), 0u);
    listener->postResult(std::make_unique<TwSearchResult>(2));
    listener->getTaskGroup()->waitForAllTasks();
    EXPECT_EQ(listener->ids().size(), 1u);
    EXPECT_EQ(listener->getCountdown().getCount(), 1);

    listener->cancelWait();
    EXPECT_EQ(listener->getCountdown().getCount(), 0);
    EXPECT_FALSE(listener->isNotifyUser());
}

TEST_F(TwSearchResultListenerTest, AResultOfAnEarlierIssueIsDropped) {
    auto listener = std::make_shared<Recording>(&m_manager, true);
    const uint64_t first = listener->beginIssue();
    listener->setNotifyUser(false);
    const uint64_t retry = listener->beginIssue();  // re-arms the notify flag
    EXPECT_TRUE(listener->isNotifyUser());
    listener->postResult(std::make_unique<TwSearchResult>(1), first);
    listener->postResult(std::make_unique<TwSearchResult>(2), retry);
    listener->postResult(std::make_unique<TwSearchResult>(3));
    ASSERT_TRUE(listener->waitCount(2));
    listener->getTaskGroup()->waitForAllTasks();
    EXPECT_EQ(listener->ids(), (std::vector<int32_t>{2, 3}));
}

TEST_F(TwSearchResultListenerTest, AResultForAListenerAlreadyGoneIsDropped) {
    twtest::MessageCapture log("datastore.search.listener", TW_LEVEL_DEBUG3);
    TwTaskGroup group(true, true, &m_manager);  // adopted, not owned, not started yet
    auto listener = std::make_shared<Recording>(&group, false, false);
    listener->postResult(std::make_unique<TwSearchResult>(9));
    listener.reset();
    group.start();
    group.waitForAllTasks();
    bool logged = false;
    for (const std::string& line : log.messages())
        logged = logged || line == "search listener no longer exists. id:9";
    EXPECT_TRUE(logged);

    // A listener that no shared pointer owns cannot post.
    Recording bare(&m_manager, true);
    EXPECT_THROW(bare.postResult(std::make_unique<TwSearchResult>(1)), std::bad_weak_ptr);
}

TEST_F(TwSearchResultListenerTest, AnAdoptedGroupThatKeepsItsTasksGetsADeleterGroup) {
    TwTaskGroup keeping(false, true, &m_manager);
    keeping.start();
    {
        auto listener = std::make_shared<Recording>(&keeping, false, false);
        ASSERT_NE(listener->getDeleterTaskGroup(), nullptr);
        EXPECT_TRUE(listener->getDeleterTaskGroup()->ownsTasks());
        EXPECT_TRUE(listener->getDeleterTaskGroup()->isStarted());
        for (int32_t i = 1; i <= 3; ++i)
            listener->postResult(std::make_unique<TwSearchResult>(i));
        ASSERT_TRUE(listener->waitCount(3));
        keeping.waitForAllTasks();
        listener->getDeleterTaskGroup()->waitForAllTasks();
        EXPECT_EQ(listener->ids(), (std::vector<int32_t>{1, 2, 3}));
    }
    keeping.stop();

    TwTaskGroup deleting(true, true, &m_manager);
    auto other = std::make_shared<Recording>(&deleting, false, true);
    EXPECT_EQ(other->getDeleterTaskGroup(), nullptr);
}

class PerThreadOrder : public TwSearchResultListener {
public:
    using TwSearchResultListener::TwSearchResultListener;
    ~PerThreadOrder() override { stop(); }
    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override {
        if (m_inside.exchange(true))
            m_overlapped = true;
        const int32_t thread = result->getId() / 1000;
        const int32_t seq = result->getId() % 1000;
        if (seq <= m_last[thread])
            m_outOfOrder = true;
        m_last[thread] = seq;
        ++m_count;
        m_inside = false;
    }
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_overlapped{false};
    bool m_outOfOrder = false;
    int32_t m_last[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::atomic<int> m_count{0};
};

TEST(TwSearchResultListenerThreadSafety, EightProducersOneListenerAnotherDestroyedMidFlight) {
    TwThreadTaskManager manager(u"search listener threads");
    manager.start();
    auto listener = std::make_shared<PerThreadOrder>(&manager, true);
    auto doomed = std::make_shared<PerThreadOrder>(&manager, true);
    std::weak_ptr<PerThreadOrder> doomedRef = doomed;
    std::vector<std::thread> producers;
    for (int32_t t = 0; t < 8; ++t) {
        producers.emplace_back([&, t] {
            for (int32_t i = 0; i < 125; ++i) {
                listener->postResult(std::make_unique<TwSearchResult>(t * 1000 + i));
                if (auto alive = doomedRef.lock())
                    alive->postResult(std::make_unique<TwSearchResult>(t * 1000 + i));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    doomed.reset();
    for (std::thread& p : producers)
        p.join();
    for (int i = 0; i < 2000 && listener->m_count < 1000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    listener->getTaskGroup()->waitForAllTasks();
    EXPECT_EQ(listener->m_count, 1000);
    EXPECT_FALSE(listener->m_overlapped);
    EXPECT_FALSE(listener->m_outOfOrder);
    listener.reset();
    manager.stop();
}

}  // namespace
