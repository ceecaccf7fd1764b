// Local searches on eight threads, each filtering its hits through the membership criteria and
// the shared filter cache and checking access, while another thread saves and removes records
// and collections (which invalidate the cache) and the cache evicts everything it may.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "TwLocalVolumeWriteTestSupport.h"
#include "TwMembershipCache.h"
#include "TwSearchElasticSearchResultHandler.h"
#include "TwSearchMembershipFilterCache.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"

namespace {

class Counting : public TwSearchResultListener {
public:
    using TwSearchResultListener::TwSearchResultListener;
    ~Counting() override { stop(); }
    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override {
        if (result->getDocuments().size() == 2)
            ++m_complete;
        else
            ++m_short;
    }
    std::atomic<int> m_complete{0};
    std::atomic<int> m_short{0};
};

TEST(TwLocalSearchThreadSafety, SearchesWhileSavesInvalidateAndTheCacheEvicts) {
    TwThreadTaskManager::instance()->start();
    TwThreadTaskManager listeners(u"local search listeners");
    listeners.setNumThreads(2);
    listeners.start();
    lvwrite::VolumeFixture fixture;
    fixture.open(false, false);
    TwLocalVolume& volume = *fixture.volume;
    // f holds a and the sub-folder s, which holds b; searches include f recursively.
    dbtest::saveAll(*volume.getDatabase(),
                    {lvtest::collection(u"/tw/5/f"), lvtest::member(u"/tw/5/a", {{u"/tw/5/f", u"c"}}),
                     lvtest::member(u"/tw/5/s", {{u"/tw/5/f", u"c"}}),
                     lvtest::member(u"/tw/5/b", {{u"/tw/5/s", u"c"}})});
    volume.getSearchCache().setBudget(0);
    const std::vector<TwMembershipSpec> include{TwMembershipSpec(TwDsId(u"/tw/5/f"), u"", true, false)};
    const std::string body =
        "{\"hits\":{\"total\":2,\"hits\":[{\"_id\":\"5-a\",\"_score\":1},{\"_id\":\"5-b\",\"_score\":1}]}}";

    auto listener = std::make_shared<Counting>(&listeners, true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            TwRecord folder = lvwrite::newRecord(u"/tw/5/g", u"TwCollection");
            volume.saveRecord(lvwrite::userToken(), folder, 0);
            TwRecord plain = lvwrite::newRecord(u"/tw/5/x");
            volume.saveRecord(lvwrite::userToken(), plain, 0);
            volume.removeRecord(lvwrite::userToken(), TwPath(u"/tw/5/x", u'/'), 0, 0);
        }
    });
    std::vector<std::thread> searchers;
    for (int t = 0; t < 8; ++t)
        searchers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                TwSearchElasticSearchResultHandler handler(volume, lvwrite::userToken(), 5, include, {},
                                                           volume.getSearchCache(),
                                                           volume.getMembershipCache().createLookup(), listener, 0);
                handler.responseReceived(t, 0, 0, std::make_unique<std::string>(body));
                handler.handleResponse(0);
                std::unique_ptr<TwRecord> record;
                EXPECT_EQ(volume.getRecord(lvwrite::userToken(), TwPath(u"/tw/5/b", u'/'), record), 0);
            }
        });
    for (std::thread& t : searchers)
        t.join();
    stop = true;
    writer.join();
    listener->getTaskGroup()->waitForAllTasks();
    volume.getSearchCache().waitForTasks();
    EXPECT_EQ(listener->m_complete.load(), 8 * 40);
    EXPECT_EQ(listener->m_short.load(), 0);
    listener.reset();
    listeners.stop();
}

}  // namespace
