// Eight threads insert, reference, reserve and evict on one cache while file references drop
// on a listener's threads and another thread reads the status: locked + evictable always
// equals the entry sizes plus the reservations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TwFileCacheManager.h"
#include "TwFileCacheTestSupport.h"
#include "TwFileRef.h"
#include "TwTaskGroup.h"
#include "TwTestSupport.h"

namespace {

// Drops every reference it receives, on the listener pool's threads.
class DroppingListener : public TwFileRefListener {
public:
    DroppingListener() : TwFileRefListener(sessiontest::listenerManager()) {}
    ~DroppingListener() override { stop(); }
    void handleReference(std::unique_ptr<TwFileRef> reference) override { reference.reset(); }
};

TEST(TwFileCacheThreadSafety, TotalsStayTheSumOfEntriesAndReservations) {
    cachetest::CacheFixture f(false);
    twtest::MessageCapture quiet("datastore.file.cache", TW_LEVEL_NONE);
    twtest::MessageCapture quietStorage("datastore.storage.manager", TW_LEVEL_NONE);
    // The manager's cache, so that the dropped references come back to it.
    TwFileCache& cache = TwFileCacheManager::instance().getCache(u"threads");
    cache.setLimit(5000);
    DroppingListener listener;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                const TwDsId group(u"/tw/3/t" + fromUtf8(std::to_string(t)));
                const TwString key = u"!3_" + fromUtf8(std::to_string(i % 7));
                const TwString storage = u"file://" + f.dir.tw("cache/tw/3/none." + toUtf8(key));
                const int64_t size = 10 + (i % 5) * 10;
                switch (i % 6) {
                case 0:
                    cache.insertReferenced(group, key, storage, u"", size, 1);
                    break;
                case 1:
                    if (cache.addReference(group, key)) {
                        auto copy = std::make_unique<TwFileGroup>();
                        copy->setPath(group);
                        copy->addGlobalFile(key.c_str(), TwFileInfo(u"threads"));
                        listener.postReference(std::make_unique<TwFileRef>(std::move(copy), key.c_str()));
                    }
                    break;
                case 2:
                    cache.removeReference(group, key);
                    break;
                case 3:
                    if (cache.reserveCapacity(group, key + u"r", size))
                        cache.releaseReservedCapacity(group, key + u"r");
                    break;
                case 4:
                    cache.evictFileGroup(group, key);
                    break;
                default:
                    cache.insertUnReferenced(group, key, storage, u"", size);
                    cache.evictFromLRU();
                }
            }
        });
    }
    std::thread checker([&] {
        while (!done.load()) {
            int64_t used = 0, held = 0;
            cachetest::totalsOf(f.status(cache), used, held);
            EXPECT_EQ(used, held);
            EXPECT_LE(used, 5000);
        }
    });
    for (auto& t : threads)
        t.join();
    listener.getTaskGroup()->waitForAllTasks();
    done = true;
    checker.join();
    int64_t used = 0, held = 0;
    cachetest::totalsOf(f.status(cache), used, held);
    EXPECT_EQ(used, held);
    EXPECT_EQ(used, cache.getUsedBytes());
}

}  // namespace
