// Eight threads take keys for files on two volumes at once: no pair is handed out twice and each
// volume's values run without a gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "TwFileKeyManagerTestSupport.h"

namespace {

TEST(TwFileKeyManagerThreadSafety, ThreadsSharingTwoVolumesGetDistinctKeys) {
    keytest::TwoVolumes v;
    ASSERT_EQ(v.configure("<file_key_manager prealloc_amnt=\"50\"/>"), "");
    const int kThreads = 8;
    const int kPerThread = 1250;
    std::vector<std::vector<uint64_t>> byVolume[2];
    byVolume[0].resize(kThreads);
    byVolume[1].resize(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const bool second = (i + t) % 3 == 0;
                int32_t vid = 0;
                uint64_t counter = 0;
                if (!v.keys->generateKeyArgs(TwDsId(second ? u"/second/f" : u"/tw/1/f"), vid, counter) ||
                    vid != (second ? 4 : 3))
                    ++failures[static_cast<size_t>(t)];
                else
                    byVolume[second ? 1 : 0][static_cast<size_t>(t)].push_back(counter);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), kThreads);
    size_t total = 0;
    for (auto& perThread : byVolume) {
        std::vector<uint64_t> all;
        for (auto& values : perThread)
            all.insert(all.end(), values.begin(), values.end());
        std::sort(all.begin(), all.end());
        total += all.size();
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(all[i], 101 + i) << "a duplicate or a gap at " << i;
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
