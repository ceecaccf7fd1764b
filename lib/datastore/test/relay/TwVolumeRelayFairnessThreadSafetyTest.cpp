// Fair channels scheduled into and closed from different threads while their tasks run, end
// or are deleted unrun: every task is deleted once and the module's counts come back to 0.
#include <gtest/gtest.h>

#include <thread>

#include "TwRelayFairnessTestSupport.h"

using namespace fairtest;

namespace {

TEST(VolumeRelayFairnessThreadSafety, ChannelsCloseMidTaskFromOtherThreads) {
    ASSERT_TRUE(settled());
    Journal journal;
    const int kPairs = 4;
    const int kChannels = 25;
    const int kTasks = 12;
    std::vector<std::vector<std::unique_ptr<TwVolumeRelayFairScheduler>>> channels(kPairs);
    for (auto& list : channels)
        for (int i = 0; i < kChannels; ++i)
            list.push_back(std::make_unique<TwVolumeRelayFairScheduler>(testKeyLow(), i, TwTimeValue::zero()));
    std::vector<std::atomic<int>> scheduled(kPairs);
    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; ++p) {
        // One thread schedules each channel's tasks: ordinary and search, some that return
        // without their notice, some that take a little while, some completed before their turn.
        threads.emplace_back([&, p] {
            for (int c = 0; c < kChannels; ++c) {
                for (int t = 0; t < kTasks; ++t) {
                    auto ending = t % 3 == 1 ? JournalTask::RETURN_EARLY : JournalTask::NOTIFY;
                    auto* task = new JournalTask(journal, "t", 1 + (c + t) % 5, t % 4 == 0, nullptr, ending);
                    if (t % 7 == 6)
                        task->complete();
                    channels[p][c]->schedule(task);
                }
                scheduled[p] = c + 1;
            }
        });
        // Its partner closes the channels as soon as they have tasks, mid-run; every other one
        // while tasks are still being scheduled into it.
        threads.emplace_back([&, p] {
            for (int c = 0; c < kChannels; ++c) {
                while (scheduled[p].load() < (c % 2 == 0 ? c : c + 1))
                    std::this_thread::yield();
                channels[p][c]->close();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(settled());
    EXPECT_TRUE(test::waitFor([&] { return journal.deleted == journal.created; }));
    EXPECT_EQ(kPairs * kChannels * kTasks, journal.created.load());
}

}  // namespace
