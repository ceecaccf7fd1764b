// A search's answer on a local volume: the answer's hits and errors read into results, and the
// hits filtered for the searching user and the request's membership criteria before they reach
// the listener.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TwLocalVolumeTestSupport.h"
#include "TwMembershipCache.h"
#include "TwSearchElasticSearchResultHandler.h"
#include "TwSearchMembershipFilterCache.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"
#include "TwSearchUserQuery.h"
#include "TwTestSupport.h"

namespace {

using lvtest::collection;
using lvtest::member;
using lvtest::token;

template <class Base, class Result>
class Keeping : public Base {
public:
    using Base::Base;
    ~Keeping() override { this->stop(); }
    void keep(std::unique_ptr<Result> result) {
        std::lock_guard<std::mutex> g(m_lock);
        m_results.push_back(std::move(result));
    }
    std::unique_ptr<Result> take() {
        this->getTaskGroup()->waitForAllTasks();
        std::lock_guard<std::mutex> g(m_lock);
        if (m_results.empty())
            return nullptr;
        auto r = std::move(m_results.front());
        m_results.erase(m_results.begin());
        return r;
    }

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<Result>> m_results;
};

class FileListener : public Keeping<TwSearchResultListener, TwSearchResult> {
public:
    using Keeping::Keeping;
    void handleSearchResult(std::unique_ptr<TwSearchResult> r) override { keep(std::move(r)); }
};

class UserListener : public Keeping<TwSearchUserResultListener, TwSearchUserResult> {
public:
    using Keeping::Keeping;
    void handleUserSearchResult(std::unique_ptr<TwSearchUserResult> r) override { keep(std::move(r)); }
};

// The search service's answer holding one hit per id.
std::string answer(const std::vector<std::string>& ids, int total) {
    std::string hits;
    for (const std::string& id : ids)
        hits += (hits.empty() ? "" : ",") + std::string("{\"_id\":\"") + id +
                "\",\"_score\":1.5,\"fields\":{\"file\":\"x.txt\",\"size\":10,\"tmod\":1234567}}";
    return "{\"hits\":{\"total\":" + std::to_string(total) + ",\"hits\":[" + hits + "]}}";
}

std::vector<TwString> dsids(const TwSearchResult& result) {
    std::vector<TwString> out;
    for (const auto& d : result.getDocuments())
        out.push_back(d.getDsId().getText());
    return out;
}

TEST(TwSearchAnswerReading, ErrorTextsIdsAndPages) {
    const std::string error = "{\"error\":\"x\"}";
    const std::string oops = "oops";
    EXPECT_EQ(exchangeErrorText(404, &error), u"HTTP error code:404 Error in response: x");
    EXPECT_EQ(exchangeErrorText(404, &oops), u"HTTP error code:404 body:[oops]");
    EXPECT_EQ(exchangeErrorText(404, nullptr), u"HTTP error code:404");
    EXPECT_EQ(exchangeErrorText(-1, nullptr), u"HTTP error code:-1");
    EXPECT_EQ(docIdToDsId("12-ab-cd").getText(), u"/tw/12/ab-cd");
    EXPECT_TRUE(docIdToDsId("abc").getText().empty());

    struct Case {
        std::string body;
        uint32_t offset;
        std::vector<TwString> docs;
        bool more;
        std::string error;
    } cases[] = {
        {answer({"5-a1"}, 3), 0, {u"/tw/5/a1"}, true, ""},
        {answer({"5-a1"}, 3), 2, {u"/tw/5/a1"}, false, ""},
        {answer({"abc", "5-b"}, 5), 0, {u"/tw/5/b"}, true, ""},
        {answer({}, 5), 0, {}, true, ""},
        {"", 0, {}, false, "empty search result"},
        {"{\"error\":\"boom\"}", 0, {}, false, "boom"},
        {"{\"took\":1}", 0, {}, false, "{\"took\":1}"},
    };
    for (const Case& c : cases) {
        TwSearchResult result(1);
        fillSearchResult(result, c.offset, &c.body);
        EXPECT_EQ(dsids(result), c.docs) << c.body;
        EXPECT_EQ(result.mayHaveMore(), c.more) << c.body;
        EXPECT_EQ(toUtf8(result.getError()), c.error) << c.body;
    }
    TwSearchResult one(1);
    const std::string body = answer({"5-a1"}, 1);
    fillSearchResult(one, 0, &body);
    ASSERT_EQ(one.getDocuments().size(), 1u);
    EXPECT_EQ(one.getDocuments()[0].getScore(), 1.5f);
    EXPECT_EQ(one.getDocuments()[0].getFile(), u"x.txt");
    EXPECT_EQ(one.getDocuments()[0].getSize(), 10);
    EXPECT_EQ(one.getDocuments()[0].getMtime(), 1234567);
}

TEST(TwSearchAnswerReading, PropertiesHighlightsAndMalformedHits) {
    const std::string body =
        "{\"hits\":{\"total\":9,\"hits\":[{\"_id\":\"5-a\",\"fields\":{\"props\":{\"iso\":200.7,"
        "\"capt\":\"c\",\"tdig\":765.9,\"exbias\":\"-1/3\",\"ort\":-3.7,\"other\":1}},"
        "\"highlight\":{\"text\":[\"one\",\"two\"],\"file\":[]}},"
        "{\"_id\":\"5-b\",\"highlight\":{\"text\":\"one\"}}]}}";
    TwSearchResult result(1);
    fillSearchResult(result, 0, &body);
    ASSERT_EQ(result.getDocuments().size(), 1u);  // the hit before the malformed one stays
    const TwSearchResult::Document& doc = result.getDocuments()[0];
    EXPECT_EQ(doc.getProps(), (TwSearchResult::Document::Props{{u"props.iso", u"200"},
                                                               {u"props.capt", u"c"},
                                                               {u"props.tdig", u"765"},
                                                               {u"props.exbias", u"-1/3"},
                                                               {u"props.ort", u"-3"}}));
    EXPECT_EQ(doc.getHighlights(), (TwSearchResult::Document::Highlights{{u"text", {u"one", u"two"}}}));
    EXPECT_EQ(toUtf8(result.getError()), "result element 'highlight.text' is not an array. {\"text\":\"one\"}");
    EXPECT_FALSE(result.mayHaveMore());
}

// A local volume over SQLite in bucket 5: F holds a in its vector "c" and the sub-folder S,
// which holds b.
class TwLocalSearchDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager.start();
        m_fixture.open();
        m_fixture.put({collection(u"/tw/5/F"), member(u"/tw/5/a", {{u"/tw/5/F", u"c"}}),
                       member(u"/tw/5/S", {{u"/tw/5/F", u"c"}}), member(u"/tw/5/b", {{u"/tw/5/S", u"c"}})});
        m_listener = std::make_shared<FileListener>(&m_manager, true);
    }
    void TearDown() override {
        m_listener.reset();
        m_manager.stop();
    }

    // Runs one answer through a handler of the user's search in bucket 5 and takes the result.
    std::unique_ptr<TwSearchResult> run(const TwAuthToken& user, const std::string& body,
                                        const std::vector<TwMembershipSpec>& include = {},
                                        const std::vector<TwMembershipSpec>& exclude = {}) {
        TwLocalVolume& volume = *m_fixture.volume;
        TwSearchElasticSearchResultHandler handler(volume, user, 5, include, exclude, volume.getSearchCache(),
                                                   volume.getMembershipCache().createLookup(), m_listener, 0);
        handler.responseReceived(3, 0, 0, std::make_unique<std::string>(body));
        handler.handleResponse(0);
        return m_listener->take();
    }

    TwThreadTaskManager m_manager{u"local search"};
    lvtest::VolumeFixture m_fixture{true, true, 5};
    std::shared_ptr<FileListener> m_listener;
};

TEST_F(TwLocalSearchDispatch, AccessDecidesWhichHitsStay) {
    // No hits: delivered unchanged, nothing read.
    const int opened = m_fixture.db->reads();
    auto empty = run(token(42), answer({}, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->succeeded());
    EXPECT_EQ(m_fixture.db->reads(), opened);

    // The owner and the superuser read only the hits, no access list.
    for (const TwAuthToken& user : {token(5), lvtest::superUser()}) {
        const int before = m_fixture.db->reads();
        auto result = run(user, answer({"5-a", "5-gone", "5-b"}, 3));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(dsids(*result), (std::vector<TwString>{u"/tw/5/a", u"/tw/5/b"}));
        EXPECT_EQ(m_fixture.db->reads() - before, 3);
    }

    // Another user without an access list in the bucket: no hits at all.
    auto refused = run(token(42), answer({"5-a"}, 1));
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->getDocuments().empty());
    EXPECT_EQ(refused->getError(), u"Could not obtain ACL from datastore.");

    // A read failure other than absence fails the whole result (database status 3 is the
    // volume's 4).
    m_fixture.db->failReads(3, 1);
    auto failed = run(token(5), answer({"5-a", "5-b"}, 2));
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->getDocuments().empty());
    EXPECT_EQ(failed->getError(), u"Error reading document data from datastore. volume status=4");
}

TEST_F(TwLocalSearchDispatch, IncludeAndExcludeCriteria) {
    const std::string body = answer({"5-a", "5-b"}, 2);
    struct Case {
        std::vector<TwMembershipSpec> include;
        std::vector<TwMembershipSpec> exclude;
        std::vector<TwString> kept;
    } cases[] = {
        {{TwMembershipSpec(TwDsId(u"/tw/5/F"), u"", false, false)}, {}, {u"/tw/5/a"}},
        {{TwMembershipSpec(TwDsId(u"/tw/5/F"), u"", true, false)}, {}, {u"/tw/5/a", u"/tw/5/b"}},
        {{TwMembershipSpec(TwDsId(u"/tw/5/F"), u"other", true, false)}, {}, {}},
        {{}, {TwMembershipSpec(TwDsId(u"/tw/5/S"), u"", false, false)}, {u"/tw/5/a"}},
        {{}, {TwMembershipSpec(TwDsId(u"/tw/5/F"), u"", true, false)}, {}},
        {{TwMembershipSpec(TwDsId(u"/tw/5/F"), u"", true, false)},
         {TwMembershipSpec(TwDsId(u"/tw/5/S"), u"", false, false)},
         {u"/tw/5/a"}},
        {{TwMembershipSpec(TwDsId(u"/tw/5/b"), u"", false, false)}, {}, {u"/tw/5/b"}},
    };
    for (const Case& c : cases) {
        auto result = run(token(5), body, c.include, c.exclude);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(dsids(*result), c.kept);
    }
}

TEST_F(TwLocalSearchDispatch, WalksEndAboveDepthOneHundredAndTeachTheFilterCache) {
    // h sits at the bottom of a chain c1 < c2 < ... of owners; the include names the top.
    auto chain = [&](const TwString& prefix, int length) {
        std::vector<TwRecord> records{member(u"/tw/5/" + prefix + u"h", {{u"/tw/5/" + prefix + u"c1", u"c"}})};
        for (int i = 1; i < length; ++i)
            records.push_back(member(u"/tw/5/" + prefix + u"c" + fromUtf8(std::to_string(i)),
                                     {{u"/tw/5/" + prefix + u"c" + fromUtf8(std::to_string(i + 1)), u"c"}}));
        records.push_back(collection(u"/tw/5/" + prefix + u"c" + fromUtf8(std::to_string(length))));
        m_fixture.put(records);
        return TwMembershipSpec(TwDsId(u"/tw/5/" + prefix + u"c" + fromUtf8(std::to_string(length))), u"", true,
                                false);
    };
    const TwMembershipSpec top101 = chain(u"x", 101);  // the top is at depth 100
    const TwMembershipSpec top102 = chain(u"y", 102);  // the top is at depth 101
    EXPECT_EQ(dsids(*run(token(5), answer({"5-xh"}, 1), {top101})), std::vector<TwString>{u"/tw/5/xh"});
    EXPECT_TRUE(dsids(*run(token(5), answer({"5-yh"}, 1), {top102})).empty());

    // What the walk of the first search learnt is in the entry of its criteria.
    auto handle = m_fixture.volume->getSearchCache().acquire(5, 5, {top101}, {});
    EXPECT_TRUE(handle->getIncluded().count(u"/tw/5/xc2"));
    EXPECT_TRUE(handle->getIncluded().count(top101.getVectorId().getText()));
}

TEST_F(TwLocalSearchDispatch, AListenerGoneBeforeTheAnswerGetsNothing) {
    std::weak_ptr<TwSearchResultListener> gone;
    {
        auto listener = std::make_shared<FileListener>(&m_manager, true);
        gone = listener;
    }
    TwLocalVolume& volume = *m_fixture.volume;
    TwSearchElasticSearchResultHandler handler(volume, token(5), 5, {}, {}, volume.getSearchCache(),
                                               volume.getMembershipCache().createLookup(), gone, 0);
    handler.responseReceived(3, 0, 0, std::make_unique<std::string>(answer({"5-a"}, 1)));
    handler.handleResponse(0);  // the result is deleted (AddressSanitizer checks)
    EXPECT_TRUE(gone.expired());
}

TEST_F(TwLocalSearchDispatch, AnUnansweredSearchWaitsNoLongerThanItsTimeOut) {
    TwLocalVolume& volume = *m_fixture.volume;
    TwSearchElasticSearchResultHandler handler(volume, token(5), 5, {}, {}, volume.getSearchCache(),
                                               volume.getMembershipCache().createLookup(), m_listener, 0);
    twtest::MessageCapture log("datastore.search.result_handler", TW_LEVEL_ERROR);
    handler.handleResponse(50);
    EXPECT_EQ(m_listener->take(), nullptr);
    EXPECT_FALSE(log.messages().empty());
}

TEST(TwLocalUserSearchDispatch, UserResultsCarryTheirErrorOrUsers) {
    TwThreadTaskManager manager(u"user search");
    manager.start();
    auto listener = std::make_shared<UserListener>(&manager, true);
    {
        TwSearchElasticSearchUserResultHandler handler(listener, 0);
        handler.responseReceived(4, 0, 500, nullptr);
        handler.handleResponse(0);
    }
    auto failed = listener->take();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->getId(), 4);
    EXPECT_EQ(failed->getError(), u"HTTP error code:500");
    EXPECT_EQ(failed->getUserCount(), 0u);
    {
        TwSearchElasticSearchUserResultHandler handler(listener, 0);
        handler.responseReceived(4, 0, 0,
                                 std::make_unique<std::string>("{\"hits\":{\"total\":1,\"hits\":[{\"_id\":\"0-u1\","
                                                               "\"_score\":2,\"fields\":{\"uid\":7}}]}}"));
        handler.handleResponse(0);
    }
    auto found = listener->take();
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->getUserCount(), 1u);
    EXPECT_EQ(found->getUsers()[0].getUserId().getText(), u"/tw/0/u1");
    EXPECT_EQ(found->getUsers()[0].getScore(), 2.0f);
    EXPECT_FALSE(found->hasMore());
    listener.reset();
    manager.stop();
}

}  // namespace
