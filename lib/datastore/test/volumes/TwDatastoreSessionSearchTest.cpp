// Searches through sessions: the file and folder search goes to the volume of its work bucket,
// the user search to its designated volume, and a missing volume answers 3.
#include <gtest/gtest.h>

#include <mutex>

#include "TwSearchFieldQueries.h"
#include "TwSearchQuery.h"
#include "TwSearchUserQuery.h"
#include "TwSessionTestSupport.h"

namespace {

using namespace sessiontest;

class Users : public TwSearchUserResultListener {
public:
    using TwSearchUserResultListener::TwSearchUserResultListener;
    ~Users() override { stop(); }
    void handleUserSearchResult(std::unique_ptr<TwSearchUserResult> result) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_last = std::move(result);
    }
    std::unique_ptr<TwSearchUserResult> last() {
        std::lock_guard<std::mutex> g(m_lock);
        return std::move(m_last);
    }

private:
    std::mutex m_lock;
    std::unique_ptr<TwSearchUserResult> m_last;
};

class Files : public TwSearchResultListener {
public:
    using TwSearchResultListener::TwSearchResultListener;
    ~Files() override { stop(); }
    void handleSearchResult(std::unique_ptr<TwSearchResult>) override {}
};

const TwSearchTextFieldQuery& userQuery() {
    static const TwSearchTextFieldQuery s_query(userIndexField(u"emails"), u"someone", 1);
    return s_query;
}

TEST(TwDatastoreSessionSearch, AUserSearchRunsOnItsDesignatedVolume) {
    Volumes volumes;
    TwDatastoreSession session(volumes.manager, listenerManager());
    session.open(superToken());
    auto listener = std::make_shared<Users>(listenerManager(), true);

    TwSearchUserQuery onUsers(&session, 9, std::weak_ptr<TwSearchUserResultListener>(listener));
    onUsers.setQuery(userQuery());
    onUsers.setId(6);
    EXPECT_TRUE(onUsers.search(0));
    std::unique_ptr<TwSearchUserResult> result = listener->last();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getId(), 6);
    EXPECT_EQ(result->getUserCount(), 0u);
    EXPECT_EQ(result->getError(), u"HTTP error code:503");

    twtest::MessageCapture sessionLog("datastore.datastore_session", TW_LEVEL_ERROR);
    twtest::MessageCapture queryLog("datastore.search.user.query", TW_LEVEL_ERROR);
    TwSearchUserQuery nowhere(&session, 4, std::weak_ptr<TwSearchUserResultListener>(listener));
    nowhere.setQuery(userQuery());
    EXPECT_FALSE(nowhere.searchAsync());
    EXPECT_TRUE(logged(sessionLog, "User search designated exec volume 4 does not exist"));
    EXPECT_TRUE(logged(queryLog, "Session::executeUserSearch VolStatus error 3 id:0"));
}

TEST(TwDatastoreSessionSearch, UserSearchChecks) {
    Volumes volumes;
    TwDatastoreSession session(volumes.manager, listenerManager());
    session.open(lvtest::token(42));
    auto listener = std::make_shared<Users>(listenerManager(), true);
    const std::weak_ptr<TwSearchUserResultListener> weak = listener;
    EXPECT_EQ(twtest::thrownMessage([&] { TwSearchUserQuery q(&session, 9, weak); }),
              "User search needs super-user auth token");

    TwDatastoreSession super(volumes.manager, listenerManager());
    super.open(superToken());
    twtest::MessageCapture log("datastore.search.user.query", TW_LEVEL_ERROR);
    TwSearchUserQuery query(&super, 9, std::weak_ptr<TwSearchUserResultListener>(listener));
    EXPECT_FALSE(query.search(0));
    query.setQuery(TwSearchFileNameQuery(u"x"));
    EXPECT_FALSE(query.search(0));
    EXPECT_TRUE(logged(log, "No query has been set."));
    EXPECT_TRUE(logged(log, "Given query is not for user search but for f"));
}

TEST(TwDatastoreSessionSearch, AFileSearchWithoutAVolumeAnswersThree) {
    Volumes volumes;
    TwDatastoreSession session(volumes.manager, listenerManager());
    session.open(lvtest::token(77));
    auto listener = std::make_shared<Files>(listenerManager(), true);
    TwSearchQuery query(&session, std::weak_ptr<TwSearchResultListener>(listener));
    query.setQuery(TwSearchFileNameQuery(u"x"));
    twtest::MessageCapture log("datastore.datastore_session", TW_LEVEL_ERROR);
    EXPECT_EQ(session.executeSearch(query), 3);
    EXPECT_TRUE(logged(log, "Volume Exception caught in session"));
}

}  // namespace
