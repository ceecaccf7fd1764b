// Saves of one file group from four threads on a server volume, each adding versions of a
// volume of its own on top of the last key it read: the saves resolve conflicts, split
// diverged versions off into branches saved on the volume's task group, and prune.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TwException.h"
#include "TwFileGroup.h"
#include "TwPruneTestSupport.h"

using namespace prunetest;

TEST(TwFileGroupConflictThreadSafety, SavesOfOneGroupWithBranchesAndPruning) {
    ConfiguredVolume f;
    f.configure(true);
    std::vector<std::pair<TwString, TwRecord>> versions;
    for (int k = 1; k <= 8; ++k) {
        const TwString key = u"!1_" + fromUtf8(std::to_string(k));
        TwRecord v = version(key.c_str(), true);
        const TwString previous = k == 1 ? TwString() : u"!1_" + fromUtf8(std::to_string(k - 1));
        v.set("previous_key", previous, 0);
        v.set("local_previous_key", previous, TwRecordField::LOCAL);
        versions.emplace_back(key, v);
    }
    TwRecord group = fileGroup(u"/tw/5/g", versions);
    group.set("dn", TwString(u"shared.txt"), 0);
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), group, 0));

    const int kThreads = 4;
    const int kRounds = 6;
    std::atomic<int> saved{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kRounds; ++i) {
                std::unique_ptr<TwRecord> stored = f.stored(TwPath(u"/tw/5/g"));
                if (!stored)
                    continue;
                const TwString key = u"!" + fromUtf8(std::to_string(10 + t) + "_" + std::to_string(i));
                TwRecord v = version(key.c_str(), true);
                const TwString previous = TwFileGroup::lastKeyOf(*stored, nullptr);
                v.set("previous_key", previous, 0);
                v.set("local_previous_key", previous, TwRecordField::LOCAL);
                TwRecord map(TwRecord::noStorage);
                if (!stored->findField("global_map").openRecord(map))
                    continue;
                map.set(toUtf8(key).c_str(), v, 0);
                try {
                    if (f.volume->saveRecord(lvwrite::superToken(), *stored, 0) == 0)
                        ++saved;
                } catch (const TwException&) {
                    // Heads that cannot be joined refuse the save; the stored group stays.
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    f.drain();
    EXPECT_GT(saved.load(), 0);
    const std::unique_ptr<TwRecord> stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(TwFileGroup::getHeadKeys(*stored).empty());
}
