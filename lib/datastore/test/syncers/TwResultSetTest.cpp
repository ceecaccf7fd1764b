// Result sets: applied objects, query results with the awaited change stamp, removals, the ref
// vectors rebuilt from memberships and their announcements, listeners, iteration, and saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "TestSupport.h"
#include "TwDatastoreResponseListener.h"
#include "TwRsQueryListener.h"
#include "TwTaskGroup.h"

#include "TwRefVector.h"
#include "TwResultSetTestSupport.h"
#include "TwTestSupport.h"

namespace {

class ResultSetTest : public ::testing::Test, public twtest::ResultSetFixture {};

std::unique_ptr<TwDatastoreObject> withRsch(std::unique_ptr<TwDatastoreObject> o, int64_t rsch, const char16_t* name) {
    TwRecord* r = o->getRecord(true);
    TwDatastoreObject::setRschOf(*r, rsch);
    o->adoptRecord(std::make_unique<TwRecord>(*r));
    o->setName(name);
    return o;
}

TEST_F(ResultSetTest, AppliedObjectsAreAddedOnceAndUpdatedByHigherStamps) {
    TwDatastoreObject* held = resultSet.applyObject(withRsch(object("/tw/5/a"), 1, u"first"));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->getResultSet(), &resultSet);
    EXPECT_EQ(resultSet.applyObject(withRsch(object("/tw/5/a"), 1, u"same stamp")), held);
    EXPECT_EQ(held->getName(), u"first");
    EXPECT_EQ(resultSet.applyObject(withRsch(object("/tw/5/a"), 2, u"second")), held);
    EXPECT_EQ(held->getName(), u"second");
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"added /tw/5/a", "updated /tw/5/a"}));

    std::unique_ptr<TwDatastoreObject> copy = resultSet.getObject(TwPath(u"/tw/5/a"));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), held);
    EXPECT_EQ(copy->getResultSet(), &resultSet);
    EXPECT_EQ(resultSet.getObject(TwPath(u"/tw/5/none")), nullptr);

    resultSet.close();
    EXPECT_TRUE(resultSet.isClosed());
    EXPECT_FALSE(session.isOpen());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resultSet.applyObject(object("/tw/5/late")), nullptr) << "a closed result set changes nothing";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ResultSetTest, RefVectorsFollowTheMembershipsOfHeldObjects) {
    add("/tw/5/owner");
    TwRefVector v(&resultSet, TwPath(u"/tw/5/owner"), u"items");
    v.open();
    // A member of an owner the result set does not hold is tracked but announced to nobody.
    addMember("/tw/5/stray", "/tw/5/nobody", u"items", 7);
    EXPECT_EQ(TwRefVector(&resultSet, TwPath(u"/tw/5/nobody"), u"items").size(), 1u);
    listener.clear();

    addMember("/tw/5/a", "/tw/5/owner", u"items", 2048);
    addMember("/tw/5/b", "/tw/5/owner", u"items", 1024);
    EXPECT_EQ(v.begin().getPath().getText(), u"/tw/5/b") << "rank order";
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"added /tw/5/a", "5 1 items /tw/5/a 2048",
                                                           "6 1 items /tw/5/a 2048", "7 1 items /tw/5/a 2048",
                                                           "added /tw/5/b", "5 1 items /tw/5/b 1024",
                                                           "6 1 items /tw/5/b 1024", "7 1 items /tw/5/b 1024"}));

    // A rank change and a removal arrive as updates of the member.
    listener.clear();
    auto a = resultSet.getObject(TwPath(u"/tw/5/a"));
    a->addMembership(TwDsId(u"/tw/5/owner"), u"items", 512, false, false);
    resultSet.applyObject(withRsch(std::move(a), 1, u"item"));
    EXPECT_EQ(v.begin().getPath().getText(), u"/tw/5/a");
    auto b = resultSet.getObject(TwPath(u"/tw/5/b"));
    b->removeMemberships(TwDsId(u"/tw/5/owner"), u"items");
    resultSet.applyObject(withRsch(std::move(b), 1, u"item"));
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(listener.events(),
              (std::vector<std::string>{"updated /tw/5/a", "5 3 items /tw/5/a 512 from 2048",
                                        "6 3 items /tw/5/a 512 from 2048", "7 3 items /tw/5/a 512 from 2048",
                                        "updated /tw/5/b", "5 2 items /tw/5/b 1024", "6 2 items /tw/5/b 1024",
                                        "7 2 items /tw/5/b 1024"}));
}

TEST_F(ResultSetTest, AnInsertThatTheMembersNextUpdateDoesNotConfirmLeavesTheVector) {
    add("/tw/5/owner");
    add("/tw/5/a");
    TwRefVector v(&resultSet, TwPath(u"/tw/5/owner"), u"items");
    v.open();
    v.pushBack(TwPath(u"/tw/5/a"), true);
    ASSERT_EQ(v.size(), 1u);
    listener.clear();
    // An update that still shows the object without the membership.
    resultSet.applyObject(withRsch(object("/tw/5/a"), 5, u"item"));
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"updated /tw/5/a", "5 1 items /tw/5/a 1024",
                                                           "6 1 items /tw/5/a 1024", "7 1 items /tw/5/a 1024",
                                                           "5 2 items /tw/5/a 1024", "6 2 items /tw/5/a 1024",
                                                           "7 2 items /tw/5/a 1024"}));
}

class ThrowingListener : public TwResultSetListener {
public:
    void handleObjectAdded(TwDatastoreObject*, bool) override { throw TwDatastoreException(u"listener broke"); }
};

TEST_F(ResultSetTest, AListenerThatThrowsIsLoggedAndTheNextIsServed) {
    ThrowingListener thrower;
    resultSet.removeListener(&listener);
    resultSet.addListener(&thrower);
    resultSet.addListener(&listener);
    resultSet.addListener(&listener);
    twtest::MessageCapture log("datastore.result_set", TW_LEVEL_ERROR);
    add("/tw/5/a");
    EXPECT_TRUE(log.hasErrorLine("TwResultSet.cpp",
                                 "Unhandled Exception thrown by callback: TwDatastoreException: listener broke"));
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"added /tw/5/a", "added /tw/5/a"}));
    resultSet.removeListener(&listener);
    add("/tw/5/b");
    EXPECT_EQ(listener.events().size(), 2u) << "both registrations are gone";
}

TEST_F(ResultSetTest, SavesRaiseTheAwaitedStamp) {
    add("/tw/5/a");
    EXPECT_EQ(resultSet.saveHeldObject(TwPath(u"/tw/5/none"), 0), 1);
    resultSet.saveHeldObjectAsync(TwPath(u"/tw/5/none"), 0);
    resultSet.waitForPendingSaves();
    EXPECT_EQ(volume.totalSaves(), 0);

    volume.onSave([](TwRecord& r) { TwDatastoreObject::setRschOf(r, 5); });
    EXPECT_EQ(resultSet.saveHeldObject(TwPath(u"/tw/5/a"), 0), 0);
    EXPECT_EQ(resultSet.getAwaitedRsch(TwPath(u"/tw/5/a")), 5);
    volume.failWith(3);
    volume.onSave(nullptr);
    TwRecord r = *object("/tw/5/a")->getRecord(true);
    TwDatastoreObject::setRschOf(r, 9);
    EXPECT_EQ(resultSet.saveRecord(r, 0), 3);
    EXPECT_EQ(resultSet.getAwaitedRsch(TwPath(u"/tw/5/a")), 5) << "a failed save leaves it";
    volume.failWith(0);
    resultSet.saveRecordAsync(r, 0);
    EXPECT_EQ(resultSet.getAwaitedRsch(TwPath(u"/tw/5/a")), 10) << "one above the queued record's stamp";
    resultSet.waitForPendingSaves();
    EXPECT_EQ(volume.saves("/tw/5/a"), 2);

    auto o = object("/tw/5/b");
    volume.onSave([](TwRecord& saved) { TwDatastoreObject::setChidOf(saved, 77); });
    EXPECT_EQ(resultSet.saveObject(*o, 0), 0);
    EXPECT_EQ(o->getChid(), 77) << "the object adopts the saved record";
    volume.onSave(nullptr);
}

// A result set fed by a query open on the test volume, whose changes the tests offer to it.
class ResultSetQueries : public ResultSetTest {
protected:
    void SetUp() override { openQuery(); }
    void TearDown() override {
        query.close();
        queryListener.reset();
    }
    void openQuery() {
        // A closed query has let go of its session.
        query.setSession(&session, false);
        query.setPath(TwPath(u"/tw/5"));
        if (query.size() == 0)
            query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
        ASSERT_EQ(0, query.open(queryListener.get(), 3, false));
        settle();
    }
    // Waits until the query listener has handed on everything.
    void settle() { queryListener->getTaskGroup()->waitForAllTasks(); }
    static TwRecord stamped(const std::string& path, int64_t rsch, const char16_t* name = u"item") {
        auto o = object(path);
        o->setName(name);
        TwRecord r = *o->getRecord(true);
        TwDatastoreObject::setRschOf(r, rsch);
        return r;
    }
    void offer(const TwRecord& r) {
        volume.notify(r);
        settle();
    }
    void offerRemoval(const std::string& path) {
        volume.notifyRemoval(stamped(path, 0));
        settle();
    }
    std::string nameAt(const std::string& path) {
        std::unique_ptr<TwDatastoreObject> o = resultSet.getObject(TwPath(fromUtf8(path)));
        return o ? toUtf8(o->getName()) : "(none)";
    }

    std::unique_ptr<TwRsQueryListener> queryListener = resultSet.createQueryListener();
    TwQuery query{&session};
};

TEST_F(ResultSetQueries, UpdatesOlderThanTheAwaitedStampAreDropped) {
    const TwPath a(u"/tw/5/a");
    offer(stamped("/tw/5/a", 0, u"first"));
    twtest::MessageCapture log("datastore.result_set", TW_LEVEL_DEBUG2);
    resultSet.saveRecordAsync(stamped("/tw/5/a", 5, u"mine"), 0);
    resultSet.waitForPendingSaves();
    EXPECT_EQ(resultSet.getAwaitedRsch(a), 6);
    offer(stamped("/tw/5/a", 5, u"stale"));
    EXPECT_EQ(nameAt("/tw/5/a"), "first") << "dropped unseen";
    bool suppressed = false;
    for (const std::string& m : log.messages())
        suppressed = suppressed || (m.rfind("suppressing update of ", 0) == 0 && m.find(" chid is5 waiting for 6") !=
                                                                                     std::string::npos);
    EXPECT_TRUE(suppressed);
    offer(stamped("/tw/5/a", 6, u"saved"));
    EXPECT_EQ(nameAt("/tw/5/a"), "saved") << "an equal stamp applies";
    EXPECT_EQ(resultSet.getAwaitedRsch(a), 0);
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"added /tw/5/a", "updated /tw/5/a"}));
}

TEST_F(ResultSetQueries, ARemovalHoldsUpdatesBackUntilTheQueryConfirmsIt) {
    const TwPath a(u"/tw/5/a");
    volume.saveRecord(TwAuthToken(), *object("/tw/5/a")->getRecord(true), 0);
    offer(stamped("/tw/5/a", 0));
    ASSERT_EQ(resultSet.removeObject(a, 0), 0);
    EXPECT_EQ(resultSet.getAwaitedRsch(a), 9223372036854775807);
    offer(stamped("/tw/5/a", 100, u"late"));
    EXPECT_EQ(nameAt("/tw/5/a"), "item");
    offerRemoval("/tw/5/a");
    EXPECT_EQ(nameAt("/tw/5/a"), "(none)");
    EXPECT_EQ(resultSet.getAwaitedRsch(a), 0);
    offer(stamped("/tw/5/a", 0, u"back"));
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"added /tw/5/a", "removed /tw/5/a", "added /tw/5/a"}));

    // A failed removal leaves the object and its later updates alone.
    volume.failWith(3);
    EXPECT_EQ(resultSet.removeObject(a, 0), 3);
    volume.failWith(0);
    EXPECT_EQ(resultSet.getAwaitedRsch(a), 0);
    offer(stamped("/tw/5/a", 1, u"after failure"));
    EXPECT_EQ(nameAt("/tw/5/a"), "after failure");

    // A removal of a path that holds nothing suppresses its updates; the query's removal then
    // finds no object.
    ASSERT_EQ(resultSet.removeObject(TwPath(u"/tw/5/z"), 0), 0);
    offer(stamped("/tw/5/z", 7));
    EXPECT_EQ(nameAt("/tw/5/z"), "(none)");
    twtest::MessageCapture log("datastore.result_set", TW_LEVEL_DEBUG2);
    offerRemoval("/tw/5/z");
    EXPECT_NE(std::find(log.messages().begin(), log.messages().end(),
                        "updateStateForRemovedObj called for object not in map /tw/5/z"),
              log.messages().end());
}

TEST_F(ResultSetQueries, QueryResultsAreAnnouncedAsAddedUpdatedAndRemoved) {
    query.close();
    for (const char* p : {"/tw/5/a", "/tw/5/b"})
        volume.saveRecord(TwAuthToken(), *object(p)->getRecord(true), 0);
    openQuery();
    offer(stamped("/tw/5/a", 0, u"changed"));
    query.notifyFailTestSpec(std::make_unique<TwRecord>(stamped("/tw/5/b", 0)), nullptr);
    settle();
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"added /tw/5/a more", "added /tw/5/b more",
                                                           "updated /tw/5/a", "removed /tw/5/b"}));
}

class Answers : public TwDatastoreResponseListener {
public:
    explicit Answers(TwThreadTaskManager* manager) : TwDatastoreResponseListener(manager) {}
    void handleSaveResponse(std::unique_ptr<TwRecord> record, int status) override {
        std::lock_guard<std::mutex> g(lock);
        answers.push_back(std::to_string(status) + (record ? " record" : " none"));
    }
    std::vector<std::string> wait(size_t n) {
        test::waitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return answers.size() >= n;
        });
        std::lock_guard<std::mutex> g(lock);
        return answers;
    }
    std::mutex lock;
    std::vector<std::string> answers;
};

TEST_F(ResultSetTest, SaveAnswersReachTheirListener) {
    Answers answers(&callbacks);
    add("/tw/5/a");
    TwRecord r = *object("/tw/5/a")->getRecord(true);
    TwDatastoreObject::setRschOf(r, 4);
    ASSERT_EQ(resultSet.saveRecord(r, 0, &answers), 0);
    volume.failWith(3);
    TwDatastoreObject::setRschOf(r, 9);
    EXPECT_EQ(resultSet.saveRecord(r, 0, &answers), 3);
    EXPECT_EQ(resultSet.getAwaitedRsch(TwPath(u"/tw/5/a")), 4) << "a failed save leaves the stamp";
    resultSet.saveHeldObjectAsync(TwPath(u"/tw/5/a"), 0, &answers);
    resultSet.waitForPendingSaves();
    EXPECT_EQ(answers.wait(3), (std::vector<std::string>{"0 record", "3 none", "3 none"}));
    volume.failWith(0);
    auto o = object("/tw/5/b");
    resultSet.saveObjectAsync(*o, &answers, 0);
    resultSet.waitForPendingSaves();
    EXPECT_EQ(answers.wait(4).back(), "0 record");
    EXPECT_EQ(volume.saves("/tw/5/b"), 1);
}

TEST_F(ResultSetTest, TheIteratorSkipsEmptyEntriesAndSeesLaterOnes) {
    add("/tw/5/b");
    resultSet.findOrCreateEntry(TwPath(u"/tw/5/c"), true);  // an entry without an object
    add("/tw/5/d");
    TwResultSet::Iterator it = resultSet.iterate();
    TwDatastoreObject* o = nullptr;
    ASSERT_TRUE(it.next(o));
    EXPECT_EQ(o->getPath().getText(), u"/tw/5/b");
    add("/tw/5/a");   // behind the position: not seen
    add("/tw/5/bb");  // ahead of it: seen
    std::vector<std::u16string> rest;
    while (it.next(o))
        rest.push_back(o->getPath().getText());
    EXPECT_EQ(rest, (std::vector<std::u16string>{u"/tw/5/bb", u"/tw/5/d"}));
    EXPECT_FALSE(it.next(o));
    EXPECT_EQ(o, nullptr);
}

TEST_F(ResultSetTest, RefVectorOrderAndOpening) {
    add("/tw/5/owner");
    addMember("/tw/5/m2", "/tw/5/owner", u"items", 2147483648u);
    addMember("/tw/5/m1b", "/tw/5/owner", u"items", 5);
    addMember("/tw/5/m1a", "/tw/5/owner", u"items", 5);
    EXPECT_EQ(listener.events().size(), 4u) << "a vector that is not open announces nothing";
    listener.clear();
    TwRefVector v(&resultSet, TwPath(u"/tw/5/owner"), u"items");
    v.open();
    EXPECT_EQ(listener.events(),
              (std::vector<std::string>{"5 1 items /tw/5/m1a 5 more", "5 1 items /tw/5/m1b 5 more",
                                        "5 1 items /tw/5/m2 2147483648", "6 1 items /tw/5/m1a 5 more",
                                        "6 1 items /tw/5/m1b 5 more", "6 1 items /tw/5/m2 2147483648",
                                        "7 1 items /tw/5/m1a 5 more", "7 1 items /tw/5/m1b 5 more",
                                        "7 1 items /tw/5/m2 2147483648"}));
    listener.clear();
    v.open();
    EXPECT_TRUE(listener.events().empty()) << "a second opening does nothing";

    // An insert that the member's next update confirms is announced once.
    add("/tw/5/n");
    v.pushBack(TwPath(u"/tw/5/n"), true);
    auto confirmed = resultSet.getObject(TwPath(u"/tw/5/n"));
    ASSERT_TRUE(confirmed);
    resultSet.applyObject(withRsch(std::move(confirmed), 3, u"item"));
    const std::vector<std::string> events = listener.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("5 1 items /tw/5/n", 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("5 2 items /tw/5/n", 0) == 0; }),
              0);
    EXPECT_EQ(v.size(), 4u);
}

TEST(ResultSetLifetime, DestroyingAResultSetRunsItsQueuedSavesFirst) {
    twtest::TestVolume volume;
    TwThreadTaskManager callbacks(u"ResultSetLifetime");
    callbacks.start();
    {
        TwDatastoreSession session(&volume, &callbacks);
        const int64_t created = TwResultSet::createdCount();
        const int64_t destroyed = TwResultSet::destroyedCount();
        {
            TwResultSet rs(&session);
            for (int i = 0; i < 20; ++i) {
                TwRecord r = *twtest::ResultSetFixture::object("/tw/5/q" + std::to_string(i))->getRecord(true);
                rs.saveRecordAsync(r, 0);
            }
        }
        EXPECT_EQ(volume.totalSaves(), 20);
        EXPECT_EQ(TwResultSet::createdCount(), created + 1);
        EXPECT_EQ(TwResultSet::destroyedCount(), destroyed + 1);
    }
    callbacks.stop();
}

}  // namespace
