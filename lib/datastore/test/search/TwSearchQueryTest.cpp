// The search request record and its sort order, and issuing a file and folder search through a
// real session: the request's checks, its work bucket and search root, the volume's status, the
// blocking wait, issue tags, and the local volume's answer and read-rights check.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "TwAcl.h"
#include "TwDatastoreSession.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwRecordExchange.h"
#include "TwSearchFieldQueries.h"
#include "TwSearchQuery.h"
#include "TwSearchResultListener.h"
#include "TwTestSupport.h"
#include "TwTestVolume.h"

namespace {

using lvtest::token;

class Keeping : public TwSearchResultListener {
public:
    using TwSearchResultListener::TwSearchResultListener;
    ~Keeping() override { stop(); }
    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_results.push_back(std::move(result));
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_results.size();
    }
    TwSearchResult& at(size_t i) {
        std::lock_guard<std::mutex> g(m_lock);
        return *m_results.at(i);
    }

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<TwSearchResult>> m_results;
};

bool logged(const twtest::MessageCapture& log, const std::string& text) {
    for (const std::string& m : log.messages())
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

TwRecord saved(TwObject& object) {
    TwRecord record;
    object.save(record);
    return record;
}

TEST(TwSearchQueryData, AValidatedDefaultRequestSavesOnlyItsExcludeListAndLoadsBackEqual) {
    TwSearchQueryData request;
    request.idxInfo = fileIndexInfo();
    TwRecord record = saved(request);
    EXPECT_TRUE(record.findField("ex_memb_spec").isValid());
    for (const char* key : {"idxInfo", "max_snip", "query", "filter", "wrkbkt", "in_memb_spec", "sort", "psize",
                            "poffset", "id"})
        EXPECT_FALSE(record.findField(key).isValid()) << key;
    TwSearchQueryData loaded;
    loaded.idxInfo = TwSearchIndexInfo();
    loaded.load(record);
    EXPECT_EQ(loaded.idxInfo, fileIndexInfo());
    EXPECT_EQ(loaded.workBucket, TwSearchQueryData::NO_BUCKET);
    EXPECT_EQ(loaded.pageSize, 100u);
    // A new, unvalidated request names no index, so it writes its index description.
    EXPECT_TRUE(saved(*std::make_unique<TwSearchQueryData>()).findField("idxInfo").isValid());

    TwRecord withoutExcludes;
    EXPECT_EQ(twtest::thrownMessage([&] { loaded.load(withoutExcludes); }),
              "exchange of ex_memb_spec failed with status 2");
}

TEST(TwSearchQueryData, AFullRequestRoundTripsAndCopiesOwnTheirSpecs) {
    TwSearchQueryData request;
    request.query = std::make_unique<TwSearchFileNameQuery>(u"report");
    request.workBucket = 7;
    request.includeSpecs.push_back(TwMembershipSpec(TwDsId(u"/tw/12/f"), u"c", true, false));
    request.sort.addSort(fileIndexField(u"size"), SORT_DESC);
    request.pageOffset = 200;
    request.id = 4;
    TwSearchQueryData loaded;
    loaded.load(saved(request));
    ASSERT_NE(loaded.query, nullptr);
    EXPECT_EQ(dynamic_cast<TwSearchFileNameQuery&>(*loaded.query).getWords(), std::vector<TwString>{u"report"});
    EXPECT_EQ(loaded.workBucket, 7u);
    EXPECT_EQ(loaded.includeSpecs, request.includeSpecs);
    EXPECT_EQ(loaded.sort, request.sort);
    EXPECT_EQ(loaded.pageOffset, 200u);
    EXPECT_EQ(loaded.id, 4);

    auto copy = std::make_unique<TwSearchQueryData>(request);
    EXPECT_NE(copy->query.get(), request.query.get());
    copy.reset();
    EXPECT_TRUE(request.query->isValid());
}

TEST(TwSearchQueryData, TheOlderSingleIncludeSpecIsReadOnlyWhenThereIsNoList) {
    TwRecord legacyOnly;
    legacyOnly.set("ex_memb_spec", std::vector<TwMembershipSpec>(), TwRecordField::KEEP_FLAGS);
    TwChildSpec legacy(TwDsId(u"/tw/3/a"), u"c", false);
    legacyOnly.set("memb_spec", legacy, TwRecordField::KEEP_FLAGS);
    TwSearchQueryData loaded;
    loaded.load(legacyOnly);
    ASSERT_EQ(loaded.includeSpecs.size(), 1u);
    EXPECT_EQ(loaded.includeSpecs[0].getVectorId().getText(), u"/tw/3/a");

    TwRecord both = legacyOnly;
    both.set("in_memb_spec", std::vector<TwMembershipSpec>{TwMembershipSpec(TwDsId(u"/tw/4/b"), u"c", false, false)},
             TwRecordField::KEEP_FLAGS);
    loaded.load(both);
    ASSERT_EQ(loaded.includeSpecs.size(), 1u);
    EXPECT_EQ(loaded.includeSpecs[0].getVectorId().getText(), u"/tw/4/b");
}

TEST(TwSearchQueryData, WorkBucket) {
    struct Case {
        std::vector<TwMembershipSpec> include;
        uint32_t workBucket;
        int32_t expected;
    } cases[] = {
        {{}, TwSearchQueryData::NO_BUCKET, 42},
        {{}, 7, 7},
        {{TwMembershipSpec(TwDsId(u"/tw/12/f"), u"", false, false)}, 7, 12},
        {{TwMembershipSpec(TwDsId(), u"c", false, false), TwMembershipSpec(TwDsId(u"/tw/13/f"), u"", false, false)},
         7, 13},
    };
    for (const Case& c : cases) {
        TwSearchQueryData request;
        request.includeSpecs = c.include;
        request.workBucket = c.workBucket;
        EXPECT_EQ(request.getWorkBucket(token(42)), c.expected);
    }
}

TEST(TwSearchQuerySortSpec, AddSortRefusals) {
    TwSearchField sizeMissing = fileIndexField(u"size");
    TwSearchField extMissing = fileIndexField(u"ext");
    {
        TwRecord r = saved(sizeMissing);
        r.set("mis", true, TwRecordField::KEEP_FLAGS);
        sizeMissing.load(r);
        r = saved(extMissing);
        r.set("mis", true, TwRecordField::KEEP_FLAGS);
        extMissing.load(r);
    }
    struct Case {
        TwSearchField field;
        int32_t order;
        std::string message;  // empty: accepted
    } cases[] = {
        {TwSearchField(), SORT_ASC, "invalid field (empty)"},
        {userIndexField(u"uid"), SORT_ASC, "inconsistent sort field index type: f uid"},
        {sizeMissing, SORT_ASC, "invalid sort order: size"},
        {sizeMissing, SORT_MISSING_LAST, ""},
        {extMissing, SORT_MISSING_LAST, "only numeric field can be used for missing field: f ext"},
        {fileIndexField(u"file"), SORT_ASC, "field is not sortable: file"},
        {fileIndexField(u"text"), SORT_ASC, "field is not sortable: text"},
        {fileIndexField(u"size"), 7, "invalid sort order: size"},
    };
    for (const Case& c : cases) {
        TwSearchQuerySortSpec spec;
        spec.addSort(fileIndexField(u"tmod"), SORT_ASC);
        const std::string message = twtest::thrownMessage([&] { spec.addSort(c.field, c.order); });
        EXPECT_EQ(message, c.message.empty() ? "(none)" : c.message) << toUtf8(c.field.getName());
        EXPECT_EQ(spec.size(), c.message.empty() ? 2u : 1u);
    }
    TwSearchQuerySortSpec score;
    score.addSort(TwSearchField(u"", u"_score", SFT_OTHER, false, 0), SORT_DESC);
    EXPECT_TRUE(score.isValid());
    EXPECT_TRUE(score.indexType().empty());
}

// A session on a test volume that counts the searches it is given.
class TwSearchQueryIssue : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager.start();
        m_session.open(token(42));
        m_listener = std::make_shared<Keeping>(&m_manager, true);
    }
    void TearDown() override {
        m_listener.reset();
        m_manager.stop();
    }
    int searches() { return m_volume.queryCalls("executeFileFolderSearch"); }

    TwThreadTaskManager m_manager{u"search query"};
    twtest::TestVolume m_volume;
    TwDatastoreSession m_session{&m_volume, TwThreadTaskManager::instance()};
    std::shared_ptr<Keeping> m_listener;
};

TEST_F(TwSearchQueryIssue, RefusalsAreLoggedAndNeverReachTheSession) {
    struct Case {
        std::function<void(TwSearchQuery&)> setUp;
        std::string line;
    } cases[] = {
        {[](TwSearchQuery&) {}, "No query has been set."},
        {[](TwSearchQuery& q) {
             q.setQuery(TwSearchFileNameQuery(u"x"));
             q.setIncludeSpecs({TwMembershipSpec(TwDsId(), u"c", false, false),
                                TwMembershipSpec(TwDsId(u"/tw/5/a"), u"c", false, false),
                                TwMembershipSpec(TwDsId(u"/tw/7/b"), u"c", false, false)});
         },
         "Inconsistent search target owner id in include spec. found 5 and 7"},
        {[](TwSearchQuery& q) { q.setQuery(TwSearchFileExtensionQuery()); },
         "Given query is not valid. TwSearchFileExtensionQuery"},
        {[](TwSearchQuery& q) { q.setQuery(TwSearchTextFieldQuery(userIndexField(u"emails"), u"x", 1)); },
         "Given query is not for file/folder but for u"},
    };
    for (const Case& c : cases) {
        twtest::MessageCapture log("datastore.search.query", TW_LEVEL_ERROR);
        TwSearchQuery query(&m_session, std::weak_ptr<TwSearchResultListener>(m_listener));
        c.setUp(query);
        EXPECT_FALSE(query.search(0));
        EXPECT_FALSE(query.searchAsync());
        EXPECT_TRUE(logged(log, c.line)) << c.line;
    }
    EXPECT_EQ(searches(), 0);
}

TEST_F(TwSearchQueryIssue, SearchRootAndTheSuperUserCheck) {
    TwSearchQuery query(&m_session, std::weak_ptr<TwSearchResultListener>(m_listener));
    EXPECT_EQ(query.getSearchRoot().getText(), u"/tw/42");
    query.clearIncludeSpecs(9);
    EXPECT_EQ(query.getSearchRoot().getText(), u"/tw/9");
    query.setIncludeSpec(TwMembershipSpec(TwDsId(u"/tw/12/f"), u"c", false, false));
    EXPECT_EQ(query.getSearchRoot().getText(), u"/tw/12");

    TwDatastoreSession nobody(&m_volume, TwThreadTaskManager::instance());
    nobody.open(token(0));
    const std::shared_ptr<TwSearchResultListener> owned = m_listener;
    EXPECT_EQ(twtest::thrownMessage([&] { TwSearchQuery q(&nobody, owned); }),
              "Non super-user should set user id to auth token");
    TwSearchQueryData request;
    EXPECT_EQ(twtest::thrownMessage([&] { TwSearchQuery q(&nobody, m_listener, request); }), "(none)");
}

TEST_F(TwSearchQueryIssue, AVolumeStatusFailsBothFormsAndResetsTheWait) {
    m_volume.setSearchStatus(3);
    twtest::MessageCapture log("datastore.search.query", TW_LEVEL_ERROR);
    TwSearchQuery query(&m_session, std::weak_ptr<TwSearchResultListener>(m_listener));
    query.setQuery(TwSearchFileNameQuery(u"x"));
    EXPECT_FALSE(query.search(0));
    EXPECT_EQ(m_listener->getCountdown().getCount(), 0);
    EXPECT_FALSE(m_listener->isNotifyUser());
    EXPECT_FALSE(query.searchAsync());
    EXPECT_TRUE(logged(log, "Session::executeSearch VolStatus error 3 id:0"));
    EXPECT_EQ(searches(), 2);
}

TEST_F(TwSearchQueryIssue, ABlockingSearchWithoutAnswerTimesOut) {
    twtest::MessageCapture log("datastore.search.query", TW_LEVEL_ERROR);
    TwSearchQuery query(&m_session, std::weak_ptr<TwSearchResultListener>(m_listener));
    query.setQuery(TwSearchFileNameQuery(u"x"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(query.search(1000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_TRUE(logged(log, "TwSearchQuery::search timed out. 1000msec. id:0"));
    EXPECT_EQ(query.getIssueTimeout(), 1000);
}

TEST_F(TwSearchQueryIssue, ARetryNeverTakesThePageOfTheIssueBefore) {
    TwSearchQuery query(&m_session, std::weak_ptr<TwSearchResultListener>(m_listener));
    query.setQuery(TwSearchFileNameQuery(u"x"));
    ASSERT_TRUE(query.searchAsync());
    const uint64_t first = query.getIssueTag();
    ASSERT_TRUE(query.searchAsync());
    EXPECT_NE(query.getIssueTag(), first);
    m_listener->postResult(std::make_unique<TwSearchResult>(1), first);
    m_listener->postResult(std::make_unique<TwSearchResult>(2), query.getIssueTag());
    m_listener->getTaskGroup()->waitForAllTasks();
    ASSERT_EQ(m_listener->count(), 1u);
    EXPECT_EQ(m_listener->at(0).getId(), 2);
}

TEST_F(TwSearchQueryIssue, HighlightLimits) {
    TwSearchQuery query(&m_session, std::weak_ptr<TwSearchResultListener>(m_listener));
    query.setHighlightFragmentSize(2000);
    EXPECT_EQ(query.getHighlightFragmentSize(), 1024u);
    EXPECT_EQ(query.getMaxHighlightFragments(), 5u);
    query.setMaxHighlightFragments(0);
    EXPECT_EQ(query.getMaxHighlightFragments(), 0u);
    EXPECT_EQ(query.getHighlightFragmentSize(), 0u);
    query.setMaxHighlightFragments(500);
    EXPECT_EQ(query.getMaxHighlightFragments(), 100u);
    EXPECT_EQ(query.getHighlightFragmentSize(), 100u);
}

// Through a real session on a local volume over SQLite.
class TwSearchQueryLocal : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager.start();
        m_fixture.open();
        m_listener = std::make_shared<Keeping>(&m_manager, true);
    }
    void TearDown() override {
        m_listener.reset();
        m_manager.stop();
    }

    TwThreadTaskManager m_manager{u"search query"};
    lvtest::VolumeFixture m_fixture{true, true, 5};
    std::shared_ptr<Keeping> m_listener;
};

TEST_F(TwSearchQueryLocal, ALocalSearchIsAnsweredAtOnceWithoutHits) {
    TwDatastoreSession session(m_fixture.volume.get(), TwThreadTaskManager::instance());
    session.open(token(42));
    TwSearchQuery query(&session, std::weak_ptr<TwSearchResultListener>(m_listener));
    query.setQuery(TwSearchFileNameQuery(u"x"));
    query.setId(8);
    EXPECT_TRUE(query.search(0));
    ASSERT_EQ(m_listener->count(), 1u);
    EXPECT_EQ(m_listener->at(0).getId(), 8);
    EXPECT_TRUE(m_listener->at(0).getDocuments().empty());
    EXPECT_EQ(m_listener->at(0).getError(), u"HTTP error code:503");
    TwSearchQueryProcessorMetrics& metrics = m_fixture.volume->getSearchProcessor().getMetrics();
    EXPECT_EQ(metrics.getNumStarted(), 1u);
    EXPECT_EQ(metrics.getNumFailed(), 1u);
    ASSERT_EQ(metrics.getMetrics().size(), 9u);  // named after the server volume's id at open
    EXPECT_EQ(metrics.getMetrics().front()->getPath().getText(), u"/search_query/v5/num_started");
}

TEST_F(TwSearchQueryLocal, APeerRequestRunsOnlyInABucketItsTokenMayRead) {
    TwDatastoreSession session(m_fixture.volume.get(), TwThreadTaskManager::instance());
    session.open(token(42));
    TwSearchQueryData request;
    request.query = std::make_unique<TwSearchFileNameQuery>(u"x");
    request.workBucket = 9;
    TwSearchQuery query(&session, std::shared_ptr<TwSearchResultListener>(m_listener), request);
    twtest::MessageCapture log("datastore.local_volume", TW_LEVEL_ERROR);
    EXPECT_FALSE(query.search(0));
    EXPECT_TRUE(logged(log, "search refused: user 42 may not read bucket 9"));
    EXPECT_EQ(m_listener->count(), 0u);

    m_fixture.put({lvtest::acl(makeNumericDsId(9, 42), {{u"/tw/9/root", u"c", 1}})});
    EXPECT_TRUE(query.search(0));
    EXPECT_EQ(m_listener->count(), 1u);
}

}  // namespace
