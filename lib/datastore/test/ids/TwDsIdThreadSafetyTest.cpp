// Ids are values and the manager's fields are only read once configured: parsing and building
// from many threads at once must not race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TwDsId.h"

namespace {

TEST(TwDsIdThreadSafety, ParseAndBuildFromEightThreads) {
    TwDsIdManager& m = TwDsIdManager::instance();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&m, &wrong, t] {
            for (uint32_t i = 1; i <= 300; ++i) {
                const uint32_t bucket = i * 8 + static_cast<uint32_t>(t);
                const TwDsId id = m.getUniqueDsId(bucket, 3, i);
                if (id.getBucketId() != static_cast<int32_t>(bucket) || !id.isValid())
                    ++wrong;
                if (m.getQuotaDsId(bucket).getUniquePart() != u"quota" || m.getVolInfoDsId().getBucketId() != 1)
                    ++wrong;
                TwString domain, unique;
                int32_t parsed = 0;
                if (TwDsId(u"/tw/0/x").isValid() || TwDsId(u"/tw/12/A").parse(domain, parsed, unique, false, false) ||
                    parsed != 12)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
