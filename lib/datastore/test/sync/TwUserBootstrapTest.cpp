// The user bootstrap steps: name order, replacement, and a bootstrap held back by a step
// being added.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwUser.h"
#include "TwUserBootstrap.h"

namespace {

// Notes its name in the shared journal; a gated step waits until the gate opens.
class Step : public TwUserBootstrap {
public:
    Step(std::string name, std::vector<std::string>& journal, std::mutex& lock)
        : m_name(std::move(name)), m_journal(journal), m_lock(lock) {}
    void bootstrapUser(TwUser* user) override {
        if (gated) {
            entered = true;
            while (gated)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_journal.push_back(m_name + ":" + std::to_string(user ? user->getUserId() : -1));
    }
    std::atomic<bool> gated{false}, entered{false};

private:
    std::string m_name;
    std::vector<std::string>& m_journal;
    std::mutex& m_lock;
};

TEST(TwUserBootstrapManager, StepsRunInNameOrderAndANameHoldsOneStep) {
    std::mutex lock;
    std::vector<std::string> journal;
    Step quota("quota", journal, lock), acls("acls", journal, lock), contacts("contacts", journal, lock),
        quota2("quota2", journal, lock);
    TwUserBootstrapManager manager;
    TwUser user;
    user.setUserId(9);
    EXPECT_EQ(manager.bootstrapUser(&user), 0);  // no step: nothing runs
    EXPECT_TRUE(journal.empty());

    manager.addBootstrap(u"quota", &quota);
    manager.addBootstrap(u"acls", &acls);
    manager.addBootstrap(u"contacts", &contacts);
    manager.bootstrapUser(&user);
    EXPECT_EQ(journal, (std::vector<std::string>{"acls:9", "contacts:9", "quota:9"}));

    journal.clear();
    manager.addBootstrap(u"quota", &quota2);
    manager.removeBootstrap(u"acls");
    manager.removeBootstrap(u"unknown");
    manager.bootstrapUser(nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"contacts:-1", "quota2:-1"}));
}

TEST(TwUserBootstrapManager, ABootstrapWaitsForAStepBeingAdded) {
    std::mutex lock;
    std::vector<std::string> journal;
    Step slow("a_slow", journal, lock), late("late", journal, lock);
    slow.gated = true;
    TwUserBootstrapManager manager;
    manager.addBootstrap(u"a_slow", &slow);
    TwUser first, second;
    first.setUserId(1);
    second.setUserId(2);

    auto running = std::async(std::launch::async, [&] { manager.bootstrapUser(&first); });
    ASSERT_TRUE(test::waitFor([&] { return slow.entered.load(); }));
    auto adding = std::async(std::launch::async, [&] { manager.addBootstrap(u"late", &late); });
    // The writer waits for the running bootstrap now; nothing outside the manager shows it, so
    // give its thread time to get there even on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto held = std::async(std::launch::async, [&] { manager.bootstrapUser(&second); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    slow.gated = false;
    running.get();
    adding.get();
    held.get();
    // The held bootstrap ran only after the step was added, so it ran that step too.
    EXPECT_EQ(journal, (std::vector<std::string>{"a_slow:1", "a_slow:2", "late:2"}));
}

}  // namespace
