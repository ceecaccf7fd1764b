// The relay's records: round trips through stored records, the optional fields that stay out
// of a record, and the loads that fail.
#include <gtest/gtest.h>

#include <algorithm>

#include "TwDatastoreCounter.h"
#include "TwQuery.h"
#include "TwRecordTestSupport.h"
#include "TwRecordTypesTestSupport.h"
#include "TwRelayMessages.h"
#include "TwSearchFieldQueries.h"
#include "TwSearchQueryData.h"

namespace {

TwAuthToken userToken(uint32_t id) {
    TwAuthToken token(u"svc", u"User", id, 0, u"10.0.0.1", u"agent");
    token.setAgentHostInfo(u"host");
    return token;
}

// The field names, sorted.
std::vector<std::string> fieldsOf(const TwRecord& record) {
    std::vector<std::string> names = twtest::names(record);
    std::sort(names.begin(), names.end());
    return names;
}

template <class T>
std::unique_ptr<T> reload(T& message) {
    TwRecord record;
    message.save(record);
    std::unique_ptr<TwObject> object = typestest::create(record.getObjectType().getTypeName());
    EXPECT_NE(object, nullptr) << toUtf8(record.getObjectType().getTypeName());
    auto* typed = dynamic_cast<T*>(object.get());
    EXPECT_NE(typed, nullptr);
    object.release();
    std::unique_ptr<T> out(typed);
    out->load(record);
    return out;
}

TEST(TwRelayMessages, EveryRecordRoundTrips) {
    TwPathMsg path(TwPath(u"/tw/5/a"), userToken(5), 64, 2, 5);
    auto p = reload(path);
    EXPECT_EQ(p->m_path.getText(), u"/tw/5/a");
    EXPECT_EQ(p->m_authToken, userToken(5));
    EXPECT_EQ(p->m_flags, 64u);
    EXPECT_EQ(p->m_deletionFlags, 2u);
    EXPECT_EQ(p->m_vid, 5u);

    TwCounterMsg counter(TwPath(u"/tw/5/ctr"), userToken(5), 3, 2, 5);
    auto c = reload(counter);
    EXPECT_EQ(c->m_path.getText(), u"/tw/5/ctr");
    EXPECT_EQ(c->m_initVal, 3u);
    EXPECT_EQ(c->m_incrAmnt, 2u);
    EXPECT_EQ(c->m_vid, 5u);

    TwIncrCounterIfEqualMsg ifEqual(TwPath(u"/tw/5/ctr"), userToken(5), 1, 4, 1, 9);
    auto e = reload(ifEqual);
    EXPECT_EQ(e->getInitVal(), 1u);
    EXPECT_EQ(e->getIfEqualVal(), 4u);
    EXPECT_EQ(e->getIncrAmnt(), 1u);
    EXPECT_EQ(e->m_vid, 9u);

    TwDatastoreCounter object;
    object.setPath(TwDsId(u"/tw/5/ctr"));
    object.setValue(41);
    TwDatastoreMsg data(userToken(5), object, 3, 16, 5);
    auto d = reload(data);
    EXPECT_EQ(d->m_status, 3u);
    EXPECT_EQ(d->m_flags, 16u);
    EXPECT_EQ(d->m_vid, 5u);
    std::unique_ptr<TwDatastoreObject> back = d->takeObject();
    auto* counterBack = dynamic_cast<TwDatastoreCounter*>(back.get());
    ASSERT_NE(counterBack, nullptr);
    EXPECT_EQ(counterBack->getValue(), 41u);
    EXPECT_EQ(d->takeRecord(), nullptr);

    TwBucketChidMsg chid(userToken(5), 5, 1234567890123LL, 0);
    auto b = reload(chid);
    EXPECT_EQ(b->getBucket(), 5u);
    EXPECT_EQ(b->getChid(), 1234567890123LL);
    EXPECT_EQ(b->m_authToken, userToken(5));

    auto query = std::make_unique<TwQuery>();
    query->setPath(TwPath(u"/tw/5"));
    query->setId(12);
    TwQueryMsg q(std::move(query), userToken(5), 5);
    auto qb = reload(q);
    ASSERT_NE(qb->m_query, nullptr);
    EXPECT_EQ(qb->m_query->getPath().getText(), u"/tw/5");
    EXPECT_EQ(qb->m_query->getId(), 12);

    TwRemoteQueryResult revoked(TwPath(u"/tw/5/x"), 77, true);
    auto r = reload(revoked);
    EXPECT_EQ(r->getType(), TwRemoteQueryResult::ACCESS_REVOKED);
    EXPECT_EQ(r->getPath().getText(), u"/tw/5/x");
    EXPECT_EQ(r->getChid(), 77);
    EXPECT_TRUE(r->getMoreComing());

    TwSchemaMsg schema(twrelay::kSchemaVersion);
    EXPECT_EQ(reload(schema)->getSchemaVersion(), 32u);
    TwVolValidateMessage validate(5, 7);
    auto v = reload(validate);
    EXPECT_EQ(v->getVid(), 5u);
    EXPECT_EQ(v->getReqVid(), 7u);
}

TEST(TwRelayMessages, DefaultsStayOutOfTheRecord) {
    TwPathMsg path(TwPath(u"/tw/5/a"), userToken(5), 0, 0, 0);
    TwRecord record;
    path.save(record);
    EXPECT_EQ(fieldsOf(record), (std::vector<std::string>{"authtok", "flags", "path"}));

    auto changes = std::make_unique<TwRecordChanges>();
    TwRecord object;
    object.set("p", TwPath(u"/tw/5/o"), 128);
    object.set("ch", int64_t(99), 128);
    TwRemoteQueryResult update(TwRemoteQueryResult::UPDATE, std::make_unique<TwRecord>(object), std::move(changes),
                               false);
    EXPECT_EQ(update.getChid(), 99);
    TwRecord stored;
    update.save(stored);
    EXPECT_EQ(fieldsOf(stored), (std::vector<std::string>{"DsObjRec", "changes", "chid", "moreComing", "path", "type"}));
    TwPath root;
    ASSERT_EQ(stored.get("path", root), 0);
    EXPECT_EQ(root.getText(), u"/");
    EXPECT_EQ(reload(update)->getCount(), 4294967295u);

    TwRemoteQueryResult count(0u, 12u);
    TwRecord counted;
    count.save(counted);
    uint32_t n = 0;
    EXPECT_EQ(counted.get("res_count", n), 0);
    EXPECT_EQ(n, 12u);
    EXPECT_FALSE(counted.findField("status").isValid());

    // A reply's vid is optional; the counter reply's token says user -1.
    TwBucketChidMsg reply(userToken(5), 5, 1, 0);
    TwRecord chidRecord;
    reply.save(chidRecord);
    EXPECT_FALSE(chidRecord.findField("vid").isValid());
    TwDatastoreMsg counterReply(std::unique_ptr<TwRecord>(), 0, 0, 0);
    EXPECT_EQ(counterReply.m_authToken.getUserId(), 0xFFFFFFFFu);
}

TEST(TwRelayMessages, RequiredFieldsFailTheLoad) {
    TwBucketChidMsg chid(userToken(5), 5, 1, 0);
    TwRecord record;
    chid.save(record);
    TwBucketChidMsg target;
    EXPECT_EQ(toUtf8(twtest::loadError(target, typestest::without(record, "chid"))),
              "exchange of chid failed with status 2");

    // A query field holding another class of object.
    TwQueryMsg q(std::make_unique<TwQuery>(), userToken(5), 0);
    TwRecord qr;
    q.save(qr);
    TwPathMsg notAQuery(TwPath(u"/tw/5/a"), userToken(5), 0, 0, 0);
    TwRecord inner;
    notAQuery.save(inner);
    qr.set("query", inner, 128);
    TwQueryMsg qt;
    EXPECT_EQ(toUtf8(twtest::loadError(qt, qr)), "exchange of query failed with status 1");

    // A save whose record is empty loads without one; one without the field fails.
    TwDatastoreMsg empty(userToken(5), std::unique_ptr<TwRecord>(), 0, 0, 0);
    TwRecord er;
    empty.save(er);
    TwDatastoreMsg et;
    EXPECT_EQ(twtest::loadError(et, er), u"(no exception)");
    EXPECT_EQ(et.m_record, nullptr);
    EXPECT_EQ(toUtf8(twtest::loadError(et, typestest::without(er, "DsObjRec"))),
              "exchange of DsObjRec failed with status 2");

    // Optional fields of another type read as their default.
    TwRecord wrongVid = record;
    wrongVid.set("vid", TwString(u"five"), 128);
    TwBucketChidMsg vt;
    EXPECT_EQ(twtest::loadError(vt, wrongVid), u"(no exception)");
    EXPECT_EQ(vt.m_vid, 0u);
}

}  // namespace

namespace {

TEST(TwRelayMessages, SearchRequestsRoundTripAsTheirOwnClass) {
    TwSearchQueryData data;
    data.id = 9;
    data.workBucket = 5;
    data.query = std::make_unique<TwSearchFileNameQuery>(u"x");
    TwSearchQueryMsg search(data, userToken(5), 5);
    auto s = reload(search);
    EXPECT_EQ(s->getQueryData().id, 9);
    EXPECT_EQ(s->getQueryData().workBucket, 5u);
    EXPECT_NE(s->getQueryData().query, nullptr);
    EXPECT_EQ(s->m_authToken, userToken(5));
    EXPECT_EQ(s->m_vid, 5u);

    // vid 0 stays out; a user search is no file search.
    TwUserSearchQueryMsg user(data, userToken(7), 0);
    TwRecord record;
    user.save(record);
    EXPECT_EQ(fieldsOf(record), (std::vector<std::string>{"authtok", "querydata"}));
    std::unique_ptr<TwObject> object = typestest::create(record.getObjectType().getTypeName());
    EXPECT_EQ(dynamic_cast<TwSearchQueryMsg*>(object.get()), nullptr);
    EXPECT_NE(dynamic_cast<TwUserSearchQueryMsg*>(object.get()), nullptr);
}

}  // namespace
