// Eight threads on one local volume: access checks and searches (the volume's own search
// entry and the filtering of a search answer's hits) beside saves and removals of files and
// saves of their folders, with a membership cache budget so small that eviction runs all the
// time. The stable part of the bucket stays readable and found throughout, nothing hangs, and
// nothing races (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwDatastoreSession.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwMembershipCache.h"
#include "TwSearchElasticSearchResultHandler.h"
#include "TwSearchFieldQueries.h"
#include "TwSearchQuery.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"

namespace {

using namespace lvtest;

constexpr int kStable = 10;  // /tw/5/m0 .. m9 are never written by the test's threads

TwString memberPath(int i) { return u"/tw/5/m" + fromUtf8(std::to_string(i)); }
TwString folderPath(int i) { return u"/tw/5/G" + fromUtf8(std::to_string(i)); }

// A folder in two vectors of F: the membership cache holds two memberships for it.
TwRecord folder(int i) { return collection(folderPath(i), {{u"/tw/5/F", u"c"}, {u"/tw/5/F", u"d"}}); }

// A file in its folder: reading it walks up to F, where the access list grants read.
TwRecord file(const TwString& path, int folderIndex) { return member(path, {{folderPath(folderIndex), u"c"}}); }

// Counts the results it hears and those that miss a stable member.
class CheckingListener : public TwSearchResultListener {
public:
    using TwSearchResultListener::TwSearchResultListener;
    ~CheckingListener() override { stop(); }
    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override {
        ++heard;
        if (!result->succeeded())
            return;
        int stable = 0;
        for (const auto& doc : result->getDocuments()) {
            const TwString path = doc.getDsId().getText();
            for (int i = 0; i < kStable; ++i)
                if (path == memberPath(i))
                    ++stable;
        }
        if (stable != kStable)
            ++missing;
    }
    std::atomic<int> heard{0};
    std::atomic<int> missing{0};
};

// The search service's answer with one hit per member m0 .. m(n-1).
std::string answer(int n) {
    std::string hits;
    for (int i = 0; i < n; ++i)
        hits += (hits.empty() ? "" : ",") + std::string("{\"_id\":\"5-m") + std::to_string(i) +
                "\",\"_score\":1,\"fields\":{\"file\":\"x.txt\",\"size\":1,\"tmod\":1}}";
    return "{\"hits\":{\"total\":" + std::to_string(n) + ",\"hits\":[" + hits + "]}}";
}

class LocalVolumeSearchThreadSafety : public ::testing::TestWithParam<bool> {};

TEST_P(LocalVolumeSearchThreadSafety, AccessChecksAndSearchesBesideSavesRemovalsAndEviction) {
    VolumeFixture f(GetParam(), true, 5);
    f.volume->setCacheSizeKb(1);  // a budget of 10 memberships
    f.open();
    // Read, for whatever lies below F's "c".
    std::vector<TwRecord> records{collection(u"/tw/5/F"), acl(makeNumericDsId(5, 7), {{u"/tw/5/F", u"c", 1 | 8}})};
    for (int i = 0; i < kStable; ++i) {
        records.push_back(folder(i));
        records.push_back(file(memberPath(i), i));
    }
    f.put(records);

    TwThreadTaskManager manager(u"search listeners");
    manager.setNumThreads(2);
    manager.start();
    auto listener = std::make_shared<CheckingListener>(&manager, true);
    TwDatastoreSession session(f.volume.get(), &manager);
    session.open(token(7));

    const std::string body = answer(kStable + 10);
    const std::vector<TwMembershipSpec> include{TwMembershipSpec(TwDsId(u"/tw/5/F"), u"", true, false)};
    std::atomic<bool> stop{false};
    std::atomic<int> unreadable{0}, searches{0}, saves{0}, removals{0};
    auto worker = [&](int n) {
        const TwAuthToken user = token(7);
        for (int round = 0; !stop.load(); ++round) {
            switch (n % 4) {
            case 0: {  // access checks
                std::unique_ptr<TwRecord> out;
                if (f.volume->getRecord(user, TwDsId(memberPath(round % kStable)), out) != 0)
                    ++unreadable;
                break;
            }
            case 1: {  // searches: the volume's own entry and the filtering of an answer
                TwSearchQuery query(&session, std::weak_ptr<TwSearchResultListener>(listener));
                query.setQuery(TwSearchFileNameQuery(u"x"));
                f.volume->executeFileFolderSearch(query);
                TwSearchElasticSearchResultHandler handler(*f.volume, user, 5, include, {}, f.volume->getSearchCache(),
                                                           f.volume->getMembershipCache().createLookup(), listener, 0);
                handler.responseReceived(3, 0, 0, std::make_unique<std::string>(body));
                handler.handleResponse(0);
                ++searches;
                break;
            }
            case 2: {  // saves of new files, each removed again a round later
                const TwString prefix = u"/tw/5/s" + fromUtf8(std::to_string(n)) + u"_";
                TwRecord record = file(prefix + fromUtf8(std::to_string(round)), round % kStable);
                if (f.volume->saveRecord(superUser(), record, 0) == 0)
                    ++saves;
                const TwPath previous(prefix + fromUtf8(std::to_string(round - 1)), u'/');
                if (round > 0 && f.volume->removeRecord(superUser(), previous, 0, 0) == 0)
                    ++removals;
                break;
            }
            default: {  // the folders saved again: their cache entries follow, searches' entries go stale
                TwRecord record = folder(round % kStable);
                if (f.volume->saveRecord(superUser(), record, 0) == 0)
                    ++saves;
            }
            }
        }
    };
    std::vector<std::future<void>> workers;
    for (int n = 0; n < 8; ++n)
        workers.push_back(std::async(std::launch::async, worker, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& w : workers)
        ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(60))) << "a worker hangs";
    f.volume->getMembershipCache().waitForEvictions();
    listener->getTaskGroup()->waitForAllTasks();

    EXPECT_EQ(unreadable.load(), 0) << "a stable member became unreadable";
    EXPECT_GT(searches.load(), 0);
    EXPECT_GT(saves.load(), 0);
    EXPECT_GT(removals.load(), 0);
    EXPECT_GT(listener->heard.load(), 0);
    EXPECT_EQ(listener->missing.load(), 0) << "a search lost a stable member";
    EXPECT_GT(f.volume->getMembershipCache().getNumEvictions(), 0u);
    session.close();
    listener.reset();
    manager.stop();
}

INSTANTIATE_TEST_SUITE_P(Databases, LocalVolumeSearchThreadSafety, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Sqlite" : "Memory");
                         });

}  // namespace
