// The relay server over TLS on 127.0.0.1 against a server volume on SQLite: object requests
// answered under their names, the identity they run under, the volume check, queries and the
// channel's life.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "TwAcl.h"
#include "TwAggregationEvent.h"
#include "TwDatastoreCounter.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwQuery.h"
#include "TwRecordTestSupport.h"
#include "TwRelayMessages.h"
#include "TwRelayTestSupport.h"

using namespace relaytest;

namespace {

TwAuthToken tokenOf(uint32_t user) {
    TwAuthToken token(kTwServiceLoginDomain, u"", user, 0, u"127.0.0.1", u"test");
    return token;
}

// A query of the path in Ann's name, checked against the volume id (0: any).
TwQueryMsg queryOf(const char16_t* path, uint32_t vid) {
    auto query = std::make_unique<TwQuery>();
    query->setPath(TwPath(path));
    return TwQueryMsg(std::move(query), tokenOf(USER_A), vid);
}

TwRecord objectRecord(const char16_t* path, size_t padding = 0) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwDatastoreObject"), true);
    r.set("p", TwPath(path), 128);
    r.set("f", uint32_t(15), 128);
    if (padding)
        r.set("pad", std::string(padding, 'x'), 128);
    return r;
}

template <class T>
std::shared_ptr<T> bodyOf(const Reply& reply) {
    auto out = std::make_shared<T>();
    out->load(*reply.body);
    return out;
}

// The last reply to the request, waiting for it.
Reply replyTo(ScriptedClient& client, uint32_t id) {
    EXPECT_TRUE(client.log->waitFor(id, 1));
    for (const Reply& r : client.log->snapshot())
        if (r.msgId == id)
            return r;
    return Reply();
}

class VolumeRelayServerTest : public RelayEndpoint {};

TEST_F(VolumeRelayServerTest, ObjectRequestsAreAnsweredUnderTheirNames) {
    ScriptedClient& ann = open(u"ann");
    // The schema comes first, unasked.
    ASSERT_TRUE(ann.log->waitFor(0, 1));
    const Reply schema = ann.log->snapshot().front();
    EXPECT_EQ(schema.type, u"DevSchema");
    EXPECT_EQ(bodyOf<TwSchemaMsg>(schema)->getSchemaVersion(), 32u);

    TwDatastoreMsg save(tokenOf(USER_A), objectRecord(u"/tw/5/doc"), 0, 0, 5);
    Reply saved = replyTo(ann, ann.send(u"SaveObject", save));
    EXPECT_EQ(saved.type, u"SaveObject");
    EXPECT_EQ(saved.flags, 1u);
    EXPECT_EQ(saved.status, 0u);
    EXPECT_EQ(bodyOf<TwDatastoreMsg>(saved)->m_status, 0u);

    TwPathMsg get(TwPath(u"/tw/5/doc"), tokenOf(USER_A), 0, 0, 5);
    auto got = bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"GetObject", get)));
    EXPECT_EQ(got->m_status, 0u);
    ASSERT_NE(got->m_record, nullptr);
    EXPECT_EQ(TwDatastoreObject::pathOf(*got->m_record).getText(), u"/tw/5/doc");

    TwPathMsg missing(TwPath(u"/tw/5/none"), tokenOf(USER_A), 0, 0, 5);
    auto none = bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"GetObject", missing)));
    EXPECT_EQ(none->m_status, 1u);
    EXPECT_EQ(none->m_record, nullptr);

    // Too big: refused with 3, nothing stored.
    TwDatastoreMsg big(tokenOf(USER_A), objectRecord(u"/tw/5/big", 256001), 0, 0, 5);
    EXPECT_EQ(bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"SaveObject", big)))->m_status, 3u);
    std::unique_ptr<TwRecord> stored;
    EXPECT_EQ(volume->getFromDb(TwPath(u"/tw/5/big"), stored, nullptr), 1);

    // A save without a record is answered.
    TwDatastoreMsg empty(tokenOf(USER_A), std::unique_ptr<TwRecord>(), 0, 0, 5);
    EXPECT_EQ(bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"SaveObject", empty)))->m_status, 3u);

    TwBucketChidMsg chid(tokenOf(USER_A), 5, 0, 5);
    auto chidReply = bodyOf<TwBucketChidMsg>(replyTo(ann, ann.send(u"BucketChid", chid)));
    EXPECT_EQ(chidReply->getBucket(), 5u);
    EXPECT_EQ(chidReply->getChid(), volume->getBucketChangeId(tokenOf(USER_A), 5));
    EXPECT_EQ(chidReply->m_vid, 0u);
    EXPECT_EQ(chidReply->m_authToken.getUserId(), USER_A);

    TwCounterMsg counter(TwPath(u"/tw/5/ctr"), tokenOf(USER_A), 1, 1, 5);
    auto counted = bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"IncrCounter", counter)));
    EXPECT_EQ(counted->m_authToken.getUserId(), 0xFFFFFFFFu);
}

TEST_F(VolumeRelayServerTest, ABurstOfRequestsIsAnsweredWholeAndInOrder) {
    // Replies that queue up behind one another go out together: none may be left unwritten,
    // and they keep the order in which the channel ran the requests.
    ScriptedClient& ann = open(u"ann");
    ASSERT_TRUE(ann.log->waitFor(0, 1));
    TwDatastoreMsg save(tokenOf(USER_A), objectRecord(u"/tw/5/doc"), 0, 0, 5);
    ASSERT_EQ(bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"SaveObject", save)))->m_status, 0u);
    const size_t before = ann.log->snapshot().size();
    std::vector<uint32_t> sent;
    for (int i = 0; i < 300; ++i) {
        TwPathMsg get(TwPath(i % 2 ? u"/tw/5/doc" : u"/tw/5/none"), tokenOf(USER_A), 0, 0, 5);
        sent.push_back(ann.send(u"GetObject", get));
    }
    ASSERT_TRUE(test::waitFor([&] { return ann.log->snapshot().size() == before + sent.size(); }));
    const std::vector<Reply> replies = ann.log->snapshot();
    for (size_t i = 0; i < sent.size(); ++i) {
        const Reply& reply = replies[before + i];
        ASSERT_EQ(reply.msgId, sent[i]) << i;
        EXPECT_EQ(bodyOf<TwDatastoreMsg>(reply)->m_status, i % 2 ? 0u : 1u) << i;
    }
}

TEST_F(VolumeRelayServerTest, RequestsReachOnlyTheCallersBucket) {
    TwRecord bobs = objectRecord(u"/tw/6/secret");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_B), bobs, 0), 0);
    ScriptedClient& ann = open(u"ann");

    // Bob's token does not make Ann Bob.
    TwPathMsg get(TwPath(u"/tw/6/secret"), tokenOf(USER_B), 0, 0, 0);
    auto got = bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"GetObject", get)));
    EXPECT_NE(got->m_status, 0u);
    EXPECT_EQ(got->m_record, nullptr);
    TwDatastoreMsg save(tokenOf(USER_B), objectRecord(u"/tw/6/planted"), 0, 0, 0);
    EXPECT_NE(bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"SaveObject", save)))->m_status, 0u);
    std::unique_ptr<TwRecord> stored;
    EXPECT_EQ(volume->getFromDb(TwPath(u"/tw/6/planted"), stored, nullptr), 1);
    TwPathMsg remove(TwPath(u"/tw/6/secret"), tokenOf(USER_B), 0, 0, 0);
    EXPECT_NE(bodyOf<TwDatastoreMsg>(replyTo(ann, ann.send(u"RemoveObject", remove)))->m_status, 0u);
    EXPECT_EQ(volume->getFromDb(TwPath(u"/tw/6/secret"), stored, nullptr), 0);

    TwBucketChidMsg chid(tokenOf(USER_A), 6, 0, 0);
    EXPECT_EQ(bodyOf<TwBucketChidMsg>(replyTo(ann, ann.send(u"BucketChid", chid)))->getChid(), 0);

    TwQueryMsg count = queryOf(u"/tw/6", 0);
    auto counted = bodyOf<TwRemoteQueryResult>(replyTo(ann, ann.send(u"QueryResultCount", count)));
    EXPECT_EQ(counted->getType(), TwRemoteQueryResult::RESULT_COUNT);
    EXPECT_EQ(counted->getStatus(), 2u);
    EXPECT_EQ(counted->getCount(), 0xFFFFFFFFu);

    // The super-user relays Ann's request as Ann.
    ScriptedClient& sue = open(u"sue");
    TwDatastoreMsg relayed(tokenOf(USER_A), objectRecord(u"/tw/5/relayed"), 0, 0, 0);
    EXPECT_EQ(bodyOf<TwDatastoreMsg>(replyTo(sue, sue.send(u"SaveObject", relayed)))->m_status, 0u);
    TwDatastoreMsg relayedIntoB(tokenOf(USER_A), objectRecord(u"/tw/6/relayed"), 0, 0, 0);
    EXPECT_NE(bodyOf<TwDatastoreMsg>(replyTo(sue, sue.send(u"SaveObject", relayedIntoB)))->m_status, 0u);
}

// A folder shared with Ann is synced from its bucket's change id: Ann gets it once Bob's bucket
// holds her access list with a read bit, and not for a grant without one.
TEST_F(VolumeRelayServerTest, ASharedBucketsChangeIdGoesToTheRecipient) {
    const TwAuthToken super(kTwServiceLoginDomain, u"", USER_S, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"test");
    TwRecord folder = objectRecord(u"/tw/6/shared");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_B), folder, 0), 0);
    ScriptedClient& ann = open(u"ann");
    auto chidOfBobsBucket = [&] {
        TwBucketChidMsg chid(tokenOf(USER_A), 6, 0, 0);
        return bodyOf<TwBucketChidMsg>(replyTo(ann, ann.send(u"BucketChid", chid)))->getChid();
    };
    const int64_t bobs = volume->getBucketChangeId(super, 6);
    ASSERT_NE(bobs, 0);
    const std::pair<uint32_t, int64_t> grants[] = {{2u, 0}, {1u | 8u, bobs}};
    for (const auto& [mask, expected] : grants) {
        TwAcl acl;
        acl.setPath(makeNumericDsId(6, USER_A));
        acl.grant(TwPath(u"/tw/6/shared"), TwAcl::SELF, mask);
        TwRecord record(*acl.getRecord(true));
        ASSERT_EQ(volume->saveRecord(super, record, 0), 0);
        EXPECT_EQ(chidOfBobsBucket(), expected == 0 ? 0 : volume->getBucketChangeId(super, 6)) << mask;
    }
}

TEST_F(VolumeRelayServerTest, TheHomePathIsTakenOnlyInsideThePeersBucket) {
    auto* server = [&] {
        ScriptedClient& ann = open(u"ann");
        return servingChannelOf<TwVolumeRelayServer>(ann);
    }();
    ASSERT_NE(server, nullptr);
    TwAuthToken request = tokenOf(USER_B);
    request.setAgentHostInfo(u"/tw/6/x");
    EXPECT_EQ(server->makeRequestSession(request)->getAuthToken().agentHostInfo, server->getPeerToken().agentHostInfo);
    request.setAgentHostInfo(u"/tw/5/home");
    auto session = server->makeRequestSession(request);
    EXPECT_EQ(session->getAuthToken().agentHostInfo, u"/tw/5/home");
    EXPECT_EQ(session->getAuthToken().getUserId(), USER_A);
}

TEST_F(VolumeRelayServerTest, RequestsForAnotherVolumeAreRefused) {
    ScriptedClient& ann = open(u"ann");
    TwPathMsg wrong(TwPath(u"/tw/5/doc"), tokenOf(USER_A), 0, 0, 7);
    const uint32_t id = ann.send(u"GetObject", wrong);
    ASSERT_TRUE(test::waitFor([&] {
        for (const Reply& r : ann.log->snapshot())
            if (r.type == u"VolumeValidation")
                return true;
        return false;
    }));
    for (const Reply& r : ann.log->snapshot()) {
        EXPECT_NE(r.msgId, id) << "the refused request got a reply";
        if (r.type == u"VolumeValidation") {
            auto v = bodyOf<TwVolValidateMessage>(r);
            EXPECT_EQ(v->getVid(), 5u);
            EXPECT_EQ(v->getReqVid(), 7u);
        }
    }
    // vid 0 is any volume; a server without an id takes every vid.
    TwPathMsg any(TwPath(u"/tw/5/doc"), tokenOf(USER_A), 0, 0, 0);
    EXPECT_EQ(replyTo(ann, ann.send(u"GetObject", any)).type, u"GetObject");
    TwVolumeRelayServerConfig::instance()->setVolumeId(0);
    EXPECT_EQ(replyTo(ann, ann.send(u"GetObject", wrong)).type, u"GetObject");
}

std::vector<int32_t> resultTypes(ScriptedClient& client, uint32_t id) {
    std::vector<int32_t> types;
    for (const Reply& r : client.log->snapshot())
        if (r.msgId == id && r.type == u"QueryResult")
            types.push_back(bodyOf<TwRemoteQueryResult>(r)->getType());
    return types;
}

TEST_F(VolumeRelayServerTest, ExecutedQueriesCloseOpenedOnesKeepRelaying) {
    TwRecord doc = objectRecord(u"/tw/5/doc");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), doc, 0), 0);
    ScriptedClient& ann = open(u"ann");
    TwVolumeRelayServer* server = servingChannelOf<TwVolumeRelayServer>(ann);
    ASSERT_NE(server, nullptr);

    TwQueryMsg exec = queryOf(u"/tw/5", 5);
    const uint32_t execId = ann.send(u"ExecuteQuery", exec, u"QueryResult");
    ASSERT_TRUE(test::waitFor([&] {
        auto types = resultTypes(ann, execId);
        return !types.empty() && types.back() == TwRemoteQueryResult::UPDATES_COMPLETE;
    }));
    EXPECT_EQ(resultTypes(ann, execId), (std::vector<int32_t>{TwRemoteQueryResult::UPDATE,
                                                              TwRemoteQueryResult::UPDATES_COMPLETE}));
    EXPECT_TRUE(test::waitFor([&] { return server->getProxyQueryCount() == 0; })) << "closed by the server";

    TwQueryMsg open = queryOf(u"/tw/5", 0);
    const uint32_t openId = ann.send(u"OpenQuery", open, u"QueryResult");
    ASSERT_TRUE(test::waitFor([&] { return resultTypes(ann, openId).size() >= 2; }));
    EXPECT_EQ(server->getProxyQueryCount(), 1u);
    TwRecord later = objectRecord(u"/tw/5/later");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), later, 0), 0);
    EXPECT_TRUE(test::waitFor([&] { return resultTypes(ann, openId).size() >= 3; })) << "changes keep coming";
    TwQuery close;
    close.setId(static_cast<int32_t>(openId));
    ann.post(u"CloseQuery", close);
    EXPECT_TRUE(test::waitFor([&] { return server->getProxyQueryCount() == 0; }));
}

TEST_F(VolumeRelayServerTest, CountsAndFailingQueries) {
    TwRecord doc = objectRecord(u"/tw/5/doc");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), doc, 0), 0);
    ScriptedClient& ann = open(u"ann");
    TwVolumeRelayServer* server = servingChannelOf<TwVolumeRelayServer>(ann);
    ASSERT_NE(server, nullptr);

    TwQueryMsg count = queryOf(u"/tw/5", 5);
    auto result = bodyOf<TwRemoteQueryResult>(replyTo(ann, ann.send(u"QueryResultCount", count)));
    EXPECT_EQ(result->getType(), TwRemoteQueryResult::RESULT_COUNT);
    EXPECT_EQ(result->getStatus(), 0u);
    EXPECT_EQ(result->getCount(), 1u);

    // A path without a bucket is refused by the session: one error result each; the executed
    // query is closed by the server, the opened one stays until it is closed.
    for (const char16_t* type : {u"ExecuteQuery", u"OpenQuery"}) {
        TwQueryMsg msg = queryOf(u"/nowhere/x", 0);
        const uint32_t id = ann.send(type, msg, u"QueryResult");
        ASSERT_TRUE(test::waitFor([&] { return !resultTypes(ann, id).empty(); })) << toUtf8(type);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(resultTypes(ann, id), std::vector<int32_t>{TwRemoteQueryResult::ERROR}) << toUtf8(type);
    }
    EXPECT_TRUE(test::waitFor([&] { return server->getProxyQueryCount() == 1; }));
}

TEST_F(VolumeRelayServerTest, APeerThisSideDidNotAuthenticateIsNotServed) {
    ScriptedClient& ann = open(u"ann", u"TwIncrCounterChannel");
    TwConnection* accepted = nullptr;
    ASSERT_TRUE(test::waitFor([&] {
        for (TwConnection* c : TwConnectionManager::instance()->getConnections())
            if (c != ann.getConnection() && c->getProtoChannel()->isAuthenticated())
                accepted = c;
        return accepted != nullptr;
    }));
    // The accepting side asks the client for a relay server: the client logged in to its peer
    // and serves it nothing.
    ScriptedClient asking(u"TwVolumeRelayServer");
    asking.setInitiator(true);
    asking.setConnection(accepted);
    accepted->addChannel(&asking);
    accepted->getProtoChannel()->connectChannel(&asking);
    EXPECT_TRUE(test::waitFor([&] { return asking.getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
    EXPECT_EQ(asking.log->count(0), 0u) << "no schema for an unserved peer";
}

TEST_F(VolumeRelayServerTest, LoginAndLogoutAreReportedOnce) {
    std::mutex lock;
    std::vector<TwString> events;
    auto previous = TwVolumeRelayServer::setEventReporter([&](const TwAggregationEvent& e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e.toString());
    });
    {
        ScriptedClient& ann = open(u"ann");
        ASSERT_NE(servingChannelOf<TwVolumeRelayServer>(ann), nullptr);
        // A request in flight while the channel closes sends nothing more.
        TwQueryMsg open = queryOf(u"/tw/5", 0);
        ann.send(u"OpenQuery", open, u"QueryResult");
        ann.closeChannel(nullptr, true);
    }
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return events.size() == 2;
    }));
    TwVolumeRelayServer::setEventReporter(previous);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find(u"name=remote_vol_login\t"), TwString::npos) << toUtf8(events[0]);
    EXPECT_NE(events[0].find(u"agent="), TwString::npos);
    EXPECT_NE(events[0].find(u"userid=5"), TwString::npos);
    EXPECT_NE(events[1].find(u"name=remote_vol_logout\t"), TwString::npos) << toUtf8(events[1]);
}

TEST(TwVolumeRelayServerLife, StopTwiceAndDestroyUnattached) {
    TwVolumeRelayServer server;
    server.stopRelay();
    server.stopRelay();
    EXPECT_EQ(server.getExistsHolder(), nullptr);
    EXPECT_EQ(server.getProxyQueryCount(), 0u);
}

}  // namespace

namespace {

// A result-group task that, once the server is gone, drops the last reference to the group
// from inside the group (as a late listener does).
class LastOwnerTask : public TwTask {
public:
    LastOwnerTask(std::shared_ptr<TwMessageChannelExistsStatusHolder> holder, std::promise<void>& serverGone,
                  std::promise<void>& deleted)
        : TwTask(0, holder->getTaskGroup()->getTaskManager()), m_holder(std::move(holder)),
          m_serverGone(serverGone.get_future()), m_deleted(deleted) {}
    ~LastOwnerTask() override { m_deleted.set_value(); }
    void execute() override {
        m_serverGone.wait();
        m_holder.reset();
    }

private:
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
    std::future<void> m_serverGone;
    std::promise<void>& m_deleted;
};

TEST(TwVolumeRelayServerLife, ATaskDroppingTheLastOwnerOfTheResultGroupFinishesInIt) {
    std::promise<void> serverGone;
    std::promise<void> deleted;
    auto server = std::make_unique<TwVolumeRelayServer>();
    auto holder = server->getExistsHolder();
    std::shared_ptr<TwTaskGroup> group = holder->getTaskGroup();
    group->schedule(new LastOwnerTask(std::move(holder), serverGone, deleted));
    group.reset();
    server.reset();
    serverGone.set_value();
    EXPECT_EQ(deleted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
