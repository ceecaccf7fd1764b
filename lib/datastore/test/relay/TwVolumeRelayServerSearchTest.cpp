// The relay server's searches over TLS on 127.0.0.1: each search gets exactly one reply under
// its request's id, a search reaches only a bucket its caller may read, and a channel that
// closes during a search sends nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TwRelayMessages.h"
#include "TwRelayTestSupport.h"
#include "TwSearchFieldQueries.h"
#include "TwSearchQuery.h"
#include "TwSearchQueryData.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"
#include "TwSearchUserQuery.h"
#include "TwTestVolume.h"

using namespace relaytest;

namespace {

const TwString kServerError = u"Server error.";

TwAuthToken tokenOf(uint32_t user) { return TwAuthToken(kTwServiceLoginDomain, u"", user, 0, u"127.0.0.1", u"test"); }

TwSearchQueryData searchOf(int32_t id, uint32_t workBucket) {
    TwSearchQueryData data;
    data.id = id;
    data.workBucket = workBucket;
    data.query = std::make_unique<TwSearchFileNameQuery>(u"doc");
    return data;
}

TwSearchQueryData userSearchOf(int32_t id) {
    TwSearchQueryData data;
    data.id = id;
    data.idxInfo = userIndexInfo();
    data.query = std::make_unique<TwSearchTextFieldQuery>(userIndexField(u"emails"), u"ann", 1);
    return data;
}

template <class T>
std::shared_ptr<T> bodyOf(const Reply& reply) {
    auto out = std::make_shared<T>();
    out->load(*reply.body);
    return out;
}

// Every reply to the request, after a pause in which a second one would have come.
std::vector<Reply> repliesTo(ScriptedClient& client, uint32_t id) {
    EXPECT_TRUE(client.log->waitFor(id, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<Reply> out;
    for (const Reply& r : client.log->snapshot())
        if (r.msgId == id)
            out.push_back(r);
    return out;
}

// A volume whose search answers as the test says: it may wait until released,
// post a result to the search's listener, and return a status.
class SearchingVolume : public twtest::TestVolume {
public:
    int executeFileFolderSearch(TwSearchQuery& query) override {
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(g, [&] { return !m_hold; });
        }
        if (m_post)
            if (auto listener = query.getListener().lock()) {
                auto result = std::make_unique<TwSearchResult>(query.getId());
                result->setError(u"from the volume");
                listener->postResult(std::move(result), query.getIssueTag());
                // Time for the listener to take the result before the status is known.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        return m_status;
    }
    void answer(bool post, int status) {
        m_post = post;
        m_status = status;
    }
    void hold() {
        std::lock_guard<std::mutex> g(m_lock);
        m_hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> g(m_lock);
        m_hold = false;
        m_changed.notify_all();
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return m_entered; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_hold = false;
    bool m_entered = false;
    std::atomic<bool> m_post{true};
    std::atomic<int> m_status{0};
};

class VolumeRelayServerSearchTest : public RelayEndpoint {};

// The searches reach the scripted volume in place of the server volume.
class ScriptedSearchTest : public RelayEndpoint {
protected:
    void SetUp() override {
        RelayEndpoint::SetUp();
        TwVolumeManager::instance().mount(TwPath(u"/"), &searching);
    }
    SearchingVolume searching;
};

TEST_F(VolumeRelayServerSearchTest, EachSearchGetsOneReplyWithinTheCallersReach) {
    ScriptedClient& ann = open(u"ann");
    ScriptedClient& sue = open(u"sue");
    struct Case {
        const char* name;
        ScriptedClient* client;
        TwSearchQueryData data;
        bool serverError;
    };
    TwSearchQueryData noQuery = searchOf(14, 5);
    noQuery.query.reset();
    TwSearchQueryData bobsCollection = searchOf(15, TwSearchQueryData::NO_BUCKET);
    bobsCollection.includeSpecs.push_back(TwMembershipSpec(TwDsId(u"/tw/6/coll"), u"", false, false));
    std::vector<Case> cases;
    // Ann's own bucket: the volume's answer (its search service is not reachable here).
    cases.push_back({"own bucket", &ann, searchOf(11, 5), false});
    cases.push_back({"Bob's work bucket", &ann, searchOf(12, 6), true});
    cases.push_back({"Bob's collection", &ann, std::move(bobsCollection), true});
    cases.push_back({"no query", &ann, std::move(noQuery), true});
    // The super-user relays Ann's search into Bob's bucket as Ann.
    cases.push_back({"relayed for Ann", &sue, searchOf(13, 6), true});
    for (Case& c : cases) {
        TwSearchQueryMsg msg(c.data, tokenOf(USER_A), 5);
        const uint32_t id = c.client->send(u"SearchQuery", msg, u"SearchResult");
        std::vector<Reply> replies = repliesTo(*c.client, id);
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(replies[0].type, u"SearchResult") << c.name;
        EXPECT_EQ(replies[0].status, 0u) << c.name;
        auto result = bodyOf<TwSearchResult>(replies[0]);
        EXPECT_EQ(result->getId(), c.data.id) << c.name;
        EXPECT_TRUE(result->getDocuments().empty()) << c.name;
        if (c.serverError)
            EXPECT_EQ(result->getError(), kServerError) << c.name;
        else
            EXPECT_NE(result->getError(), kServerError) << c.name;
    }
}

TEST_F(ScriptedSearchTest, AResultAndAFailureOfOneSearchMakeOneReply) {
    ScriptedClient& ann = open(u"ann");
    // The volume hands over a result and then reports the search failed.
    searching.answer(true, 3);
    TwSearchQueryMsg msg(searchOf(21, 5), tokenOf(USER_A), 0);
    std::vector<Reply> replies = repliesTo(ann, ann.send(u"SearchQuery", msg, u"SearchResult"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(bodyOf<TwSearchResult>(replies[0])->getId(), 21);

    searching.answer(true, 0);
    TwSearchQueryMsg ok(searchOf(22, 5), tokenOf(USER_A), 0);
    replies = repliesTo(ann, ann.send(u"SearchQuery", ok, u"SearchResult"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(bodyOf<TwSearchResult>(replies[0])->getError(), u"from the volume");
}

TEST_F(VolumeRelayServerSearchTest, UserSearchesNeedASuperUserPeer) {
    ScriptedClient& ann = open(u"ann");
    ScriptedClient& sue = open(u"sue");
    TwAuthToken superUser = tokenOf(USER_S);
    superUser.roles |= TwAuthToken::ROLE_SUPER_USER;
    // Ann's peer is served as Ann, whatever token she sends.
    for (auto [client, serverError] : {std::pair<ScriptedClient*, bool>{&ann, true}, {&sue, false}}) {
        TwUserSearchQueryMsg msg(userSearchOf(31), superUser, 5);
        std::vector<Reply> replies = repliesTo(*client, client->send(u"UserSearchQuery", msg, u"UserSearchResult"));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type, u"UserSearchResult");
        auto result = bodyOf<TwSearchUserResult>(replies[0]);
        EXPECT_EQ(result->getId(), 31);
        EXPECT_EQ(result->getError() == kServerError, serverError) << toUtf8(result->getError());
    }
    // A search body under the other search's name is not parsed as that search.
    TwSearchQueryMsg fileSearch(searchOf(32, 5), superUser, 5);
    const uint32_t id = sue.send(u"UserSearchQuery", fileSearch, u"UserSearchResult");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sue.log->count(id), 0u);
}

TEST_F(ScriptedSearchTest, AChannelClosedDuringASearchSendsNothingMore) {
    ScriptedClient& ann = open(u"ann");
    ASSERT_NE(servingChannelOf<TwVolumeRelayServer>(ann), nullptr);
    searching.hold();
    TwSearchQueryMsg msg(searchOf(41, 5), tokenOf(USER_A), 0);
    ann.send(u"SearchQuery", msg, u"SearchResult");
    ASSERT_TRUE(searching.waitEntered());
    const size_t before = ann.log->count(0);
    // The result comes after the close; the server's teardown waits for the search and frees
    // it all.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        searching.release();
    });
    ann.closeChannel(nullptr, true);
    releaser.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ann.log->count(0), before);
}

}  // namespace
