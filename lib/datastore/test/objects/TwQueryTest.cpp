// The query's record matching: life state, change id, path, test specifications with their
// result windows, the completeness of a result, and copying a query through its record.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordTestSupport.h"
#include "TwTestOpTestSupport.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

TwRecord objectRecord(const char16_t* path, int64_t ch = 1, bool deleted = false,
                      const char16_t* type = u"TwDatastoreObject") {
    TwRecord r;
    r.setObjectType(TwObjectType(type));
    r.set("p", TwPath(path), kKeep);
    r.set("ch", ch, kKeep);
    r.set("d", deleted, kKeep);
    return r;
}

TwQuery queryUnder(const char16_t* path) {
    TwQuery q;
    q.setPath(TwPath(path));
    return q;
}

TEST(TwQuery, StartsWithDefaultMaskAndNoTests) {
    TwQuery q;
    EXPECT_EQ(3u, q.getNotifyMask());
    EXPECT_EQ(0, q.getChidMin());
    EXPECT_FALSE(q.getIgnoreChidMin());
    EXPECT_EQ(0u, q.size());
    EXPECT_TRUE(q.getPath().isEmpty());
    EXPECT_EQ(0u, q.getMaxResults());
    TwQuery onPath(nullptr, TwPath(u"/tw/5"), 40);
    EXPECT_EQ(0u, onPath.getNotifyMask());
    EXPECT_EQ(40, onPath.getChidMin());
}

TEST(TwQuery, LifeStateFollowsTheMask) {
    struct Case {
        bool deleted;
        uint32_t mask;
        bool asChange;
        bool selected;
    } cases[] = {
        {false, 3, false, true},  {false, 2, false, false}, {false, 128, false, true}, {false, 256, true, true},
        {true, 3, false, false},  {true, 3, true, true},    {true, 4, false, true},    {true, 4, true, false},
    };
    for (const Case& c : cases) {
        TwQuery q = queryUnder(u"/tw");
        q.setNotifyMask(c.mask);
        EXPECT_EQ(c.selected, q.testRecord(objectRecord(u"/tw/5/a", 1, c.deleted), nullptr, c.asChange))
            << "deleted " << c.deleted << " mask " << c.mask << " asChange " << c.asChange;
    }
}

TEST(TwQuery, ChangeIdBelowTheMinimumIsRefusedUnlessIgnored) {
    TwQuery q = queryUnder(u"/tw");
    q.setChidMin(10, false);
    EXPECT_FALSE(q.testRecord(objectRecord(u"/tw/5/a", 9), nullptr, false));
    EXPECT_TRUE(q.testRecord(objectRecord(u"/tw/5/a", 10), nullptr, false));
    TwRecord noChid;
    noChid.setObjectType(TwObjectType(u"TwDatastoreObject"));
    noChid.set("p", TwPath(u"/tw/5/a"), kKeep);
    EXPECT_TRUE(q.testRecord(noChid, nullptr, false));
    q.setChidMin(10, true);
    EXPECT_TRUE(q.testRecord(objectRecord(u"/tw/5/a", 9), nullptr, false));
}

TEST(TwQuery, OnlyDatastoreObjectsAreTestedForThePath) {
    TwQuery q = queryUnder(u"/tw/5");
    EXPECT_TRUE(q.testRecord(objectRecord(u"/tw/5"), nullptr, false));
    EXPECT_TRUE(q.testRecord(objectRecord(u"/tw/5/a/b"), nullptr, false));
    EXPECT_FALSE(q.testRecord(objectRecord(u"/tw/55/a"), nullptr, false));
    EXPECT_FALSE(q.testRecord(objectRecord(u"/tw/6/a", 1, false, u"TwFileGroup.TwDatastoreObject"), nullptr, false));
    EXPECT_TRUE(q.testRecord(objectRecord(u"/tw/6/a", 1, false, u"TwFsInfo"), nullptr, false));
}

TEST(TwQuery, SpecificationsTestTypeAndOperator) {
    TwQuery q = queryUnder(u"/tw");
    q.addTest(TwObjectType(u"TwFileGroup"), std::make_unique<TwFieldIsTestOp>("ch", 7));
    EXPECT_TRUE(q.testRecord(objectRecord(u"/tw/5/a", 7, false, u"TwFileGroup.TwDatastoreObject"), nullptr, false));
    EXPECT_FALSE(q.testRecord(objectRecord(u"/tw/5/a", 8, false, u"TwFileGroup.TwDatastoreObject"), nullptr, false));
    EXPECT_FALSE(q.testRecord(objectRecord(u"/tw/5/a", 7), nullptr, false));
}

TEST(TwQuery, ResultWindowAdmitsItsRangeAndCountsEveryPass) {
    TwQuery q = queryUnder(u"/tw");
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 3, 2);
    TwQuery::ResultCounters counters;
    q.initResultCounters(counters);
    std::vector<bool> admitted;
    for (int i = 0; i < 7; ++i) {
        admitted.push_back(q.testRecord(objectRecord(u"/tw/5/a", i), &counters, false));
        EXPECT_EQ(i >= 4, q.resultsComplete(counters)) << i;
    }
    EXPECT_EQ((std::vector<bool>{false, false, true, true, true, false, false}), admitted);
    EXPECT_EQ(7u, counters[0]);
}

TEST(TwQuery, ALaterSpecificationAdmitsWhatAnEarlierWindowRefuses) {
    TwQuery q = queryUnder(u"/tw");
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 1, 0);
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, -1, 0);
    TwQuery::ResultCounters counters;
    q.initResultCounters(counters);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(q.testRecord(objectRecord(u"/tw/5/a", i), &counters, false));
    EXPECT_EQ((TwQuery::ResultCounters{3, 2}), counters);
    EXPECT_FALSE(q.resultsComplete(counters));
}

TEST(TwQuery, ResultsCompleteOnMaximumOrFullWindows) {
    TwQuery none;
    EXPECT_FALSE(none.resultsComplete({}));

    TwQuery open = queryUnder(u"/tw");
    open.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, -1, 0);
    open.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 2, 0);
    EXPECT_FALSE(open.resultsComplete({100, 100}));
    open.setMaxResults(10);
    EXPECT_FALSE(open.resultsComplete({4, 5}));
    EXPECT_TRUE(open.resultsComplete({4, 6}));

    TwQuery bounded = queryUnder(u"/tw");
    bounded.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 2, 1);
    bounded.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 1, 0);
    EXPECT_FALSE(bounded.resultsComplete({3, 0}));
    EXPECT_TRUE(bounded.resultsComplete({3, 1}));
}

TEST(TwQuery, CopiesThroughItsRecordWithOperatorsOfTheirOwn) {
    TwQuery q = queryUnder(u"/tw/5");
    q.setName(u"files");
    q.setHints(u"idx_b_d_tn");
    q.setMaxResults(9);
    q.setChidMin(4, true);
    q.addTestSpec(TwObjectType(u"TwFileGroup.TwDatastoreObject"), std::make_unique<TwFieldIsTestOp>("ch", 3), "ch",
                  false, 5, 1);
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);

    TwRecord stored;
    q.save(stored);
    const TwRecord specs = twtest::sub(stored, "test_specs");
    EXPECT_EQ((std::vector<std::string>{"0000000000", "0000000001", "0000000002"}), twtest::names(specs));
    EXPECT_EQ(0, specs.findField("0000000002").valueType());

    TwQuery copy(q);
    EXPECT_EQ(u"files", copy.getName());
    EXPECT_EQ(u"idx_b_d_tn", copy.getHints());
    EXPECT_EQ(9u, copy.getMaxResults());
    EXPECT_EQ(TwPath(u"/tw/5"), copy.getPath());
    EXPECT_TRUE(copy.getIgnoreChidMin());
    ASSERT_EQ(2u, copy.size());
    const TwQuery::TestSpec& first = copy.getTestSpecs()[0];
    EXPECT_EQ(u"TwFileGroup", first.getType().getTypeName());
    EXPECT_EQ(5, first.getResMax());
    EXPECT_EQ(1, first.getResFirst());
    EXPECT_EQ("ch", first.getOrderByField());
    EXPECT_FALSE(first.getOrderAscending());
    auto* op = dynamic_cast<TwFieldIsTestOp*>(first.getTestOp());
    ASSERT_NE(nullptr, op);
    EXPECT_NE(q.getTestSpecs()[0].getTestOp(), op);
    EXPECT_EQ(3, op->getValue());
    EXPECT_EQ(nullptr, copy.getTestSpecs()[1].getTestOp());
    EXPECT_TRUE(copy.getTestSpecs()[1].getOrderAscending());
}

}  // namespace
