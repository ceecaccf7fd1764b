// Result sets: applied objects, the ref vectors rebuilt from memberships and their
// announcements, listeners, and saves with the awaited change stamp.
#include <gtest/gtest.h>

#include <chrono>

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
