// The workspace id: set once, listeners told exactly once, from the default task manager when
// they waited for it and at once when they come later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwTask.h"
#include "TwWorkspaceIdRepository.h"

namespace {

class Heard : public TwWorkspaceIdRepositoryListener {
public:
    void handleWorkspaceId(const TwPath& id) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_ids.push_back(id.getText());
        m_onDefaultPool.push_back(TwThreadTaskManager::instance()->isPoolThread());
        m_threads.push_back(std::this_thread::get_id());
    }
    std::vector<TwString> ids() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_ids;
    }
    std::vector<bool> onDefaultPool() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_onDefaultPool;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_threads;
    }

private:
    std::mutex m_lock;
    std::vector<TwString> m_ids;
    std::vector<bool> m_onDefaultPool;
    std::vector<std::thread::id> m_threads;
};

// Holds the default pool's workers until released, so that a notification queued meanwhile
// cannot have run yet.
struct BusyDefaultPool {
    BusyDefaultPool() {
        TwThreadTaskManager::instance()->start();  // a running pool only logs
        workers = TwThreadTaskManager::instance()->getThreadCount();
        for (int i = 0; i < workers; ++i) {
            tasks.push_back(std::make_unique<Blocker>(*this));
            tasks.back()->schedule();
        }
        test::waitFor([&] { return running.load() == workers; });
    }
    ~BusyDefaultPool() {
        release = true;
        for (auto& t : tasks)
            t->complete();
    }
    struct Blocker : TwTask {
        explicit Blocker(BusyDefaultPool& p) : TwTask(0, nullptr), pool(p) {}
        void execute() override {
            ++pool.running;
            while (!pool.release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        BusyDefaultPool& pool;
    };
    int workers = 0;
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    std::vector<std::unique_ptr<Blocker>> tasks;
};

TEST(TwWorkspaceIdRepository, TheFirstIdStaysAndEachListenerHearsOfItOnce) {
    TwWorkspaceIdRepository repository;
    TwPath id;
    EXPECT_TRUE(repository.getWorkspaceId(id).isEmpty());

    Heard before, twice, removed, after;
    repository.addListener(&before);
    repository.addListener(&twice);
    repository.addListener(&twice);
    repository.addListener(&removed);
    {
        // The notification waits behind the busy pool: the listener removed meanwhile is
        // skipped.
        BusyDefaultPool busy;
        repository.setWorkspaceId(TwPath(u"/tw/5/ws1"));
        repository.removeListener(&removed);
        EXPECT_TRUE(before.ids().empty()) << "not told on the setter's thread";
    }
    ASSERT_TRUE(test::waitFor([&] { return before.ids().size() == 1 && twice.ids().size() == 1; }));
    EXPECT_EQ(std::vector<TwString>{u"/tw/5/ws1"}, before.ids());
    EXPECT_EQ(std::vector<bool>{true}, before.onDefaultPool()) << "told from a task on the default task manager";

    // A second id changes nothing and tells nobody.
    repository.setWorkspaceId(TwPath(u"/tw/5/ws2"));
    EXPECT_EQ(u"/tw/5/ws1", repository.getWorkspaceId(id).getText());

    // A listener that comes later is told at once, on its own thread, and not kept.
    repository.addListener(&after);
    EXPECT_EQ(std::vector<TwString>{u"/tw/5/ws1"}, after.ids());
    EXPECT_EQ(std::this_thread::get_id(), after.threads().at(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, before.ids().size());
    EXPECT_EQ(1u, twice.ids().size());
    EXPECT_EQ(1u, after.ids().size());
    EXPECT_TRUE(removed.ids().empty());
}

}  // namespace
