// The query's record matching: life state, change id, path, test specifications with their
// result windows, the completeness of a result, and copying a query through its record.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TwException.h"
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

// The record without the named field.
TwRecord without(const TwRecord& source, const std::string& name) {
    TwRecord out;
    out.setObjectType(source.getObjectType());
    for (TwRecordFieldIterator it = source.begin(); it.hasMore(); ++it) {
        const TwRecordField field = it.current();
        if (field.name() == name)
            continue;
        TwRecordField copy = out.getOrAddField(field.name());
        if (field.valueType() == TwValue::TYPE_RECORD) {
            TwRecord nested;
            field.getRecord(nested);
            copy.setRecord(nested, kKeep);
        } else if (field.valueType() == TwValue::TYPE_NULL) {
            copy.setNull(kKeep);
        } else {
            TwValue value;
            field.getValue(value);
            copy.setValue(value, kKeep);
        }
    }
    return out;
}

class YesOrNoTester : public TwRecursiveMembershipTester {
public:
    explicit YesOrNoTester(bool answer) : m_answer(answer) {}
    bool test(const TwRecord&, const TwDsId& owner) override {
        m_owner = owner;
        return m_answer;
    }
    TwDsId m_owner;

private:
    bool m_answer;
};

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
        {false, 4, false, false},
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
    EXPECT_FALSE(q.testRecord(objectRecord(u"/tw/50/a"), nullptr, false));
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

TEST(TwQuery, NewQueryStoresOnlyWhatDiffersFromTheDefaults) {
    TwQuery q(nullptr, false);
    EXPECT_EQ(TwQuery::CLOSED, q.getState());
    EXPECT_FALSE(q.isActive());
    EXPECT_EQ(0, q.getId());
    TwRecord stored;
    q.save(stored);
    EXPECT_EQ((std::vector<std::string>{"chid_min", "id", "ignore_chid_min", "notify_mask", "path", "test_specs"}),
              twtest::names(stored));
    const TwRecord specs = twtest::sub(stored, "test_specs");
    EXPECT_EQ((std::vector<std::string>{"0000000000"}), twtest::names(specs));
    EXPECT_EQ(0, specs.findField("0000000000").valueType());

    q.setHoldCallbacks();
    q.setId(12);
    TwQuery copy(q);
    EXPECT_TRUE(copy.getHoldCallbacks());
    EXPECT_EQ(12, copy.getId());
    EXPECT_EQ(nullptr, copy.getSession());
    EXPECT_EQ(nullptr, copy.getListener());
    EXPECT_EQ(TwQuery::CLOSED, copy.getState());
}

TEST(TwQuery, SpecificationRecordsLoadWithTheirDefaultsAndNeedAnOperatorEntry) {
    TwQuery::TestSpec spec(TwObjectType(u"TwDatastoreObject"), std::make_unique<TwFieldIsTestOp>("ch", 3),
                           std::make_unique<TwChildSpec>(TwDsId(u"/tw/5/p"), u"v", false), "ch", false, 4, 1);
    TwRecord stored;
    spec.save(stored);

    TwQuery::TestSpec loaded;
    loaded.load(without(stored, "member_spec"));
    EXPECT_EQ(nullptr, loaded.getMemberSpec());
    loaded.load(without(stored, "order_ascend"));
    EXPECT_TRUE(loaded.getOrderAscending());
    ASSERT_TRUE(loaded.getMemberSpec());
    EXPECT_TRUE(*loaded.getMemberSpec() == TwChildSpec(TwDsId(u"/tw/5/p"), u"v", false));
    EXPECT_THROW(loaded.load(without(stored, "testop")), TwRecordException);
}

TEST(TwQuery, AddedSpecificationEqualsItsArgumentsWithObjectsOfItsOwn) {
    TwQuery q = queryUnder(u"/tw/5");
    auto op = std::make_unique<TwFieldIsTestOp>("ch", 3);
    auto member = std::make_unique<TwRecursiveChildSpec>(TwDsId(u"/tw/5/p"), u"v", true);
    const TwTestOp* givenOp = op.get();
    const TwMembershipSpec* givenMember = member.get();
    q.addTestSpec(TwObjectType(u"TwFileGroup.TwDatastoreObject"), std::move(op), std::move(member), "n", false, 7, 2);
    ASSERT_EQ(1u, q.getTestSpecCount());
    const TwQuery::TestSpec& spec = q.getTestSpecs()[0];
    EXPECT_EQ(TwObjectType(u"TwFileGroup.TwDatastoreObject"), spec.getType());
    EXPECT_EQ("n", spec.getOrderByField());
    EXPECT_FALSE(spec.getOrderAscending());
    EXPECT_EQ(7, spec.getResMax());
    EXPECT_EQ(2, spec.getResFirst());
    ASSERT_TRUE(dynamic_cast<TwFieldIsTestOp*>(spec.getTestOp()));
    EXPECT_EQ(3, static_cast<TwFieldIsTestOp*>(spec.getTestOp())->getValue());
    ASSERT_TRUE(dynamic_cast<TwRecursiveChildSpec*>(spec.getMemberSpec()));
    EXPECT_TRUE(*spec.getMemberSpec() == TwRecursiveChildSpec(TwDsId(u"/tw/5/p"), u"v", true));
    EXPECT_NE(givenOp, spec.getTestOp());
    EXPECT_NE(givenMember, spec.getMemberSpec());
}

TEST(TwQuery, RecursiveChildSpecsAskTheVolumesTester) {
    TwQuery q = queryUnder(u"/tw/5");
    q.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                  std::make_unique<TwRecursiveChildSpec>(TwDsId(u"/tw/5/p"), u"v", false), "", true, -1, 0);
    const TwRecord r = objectRecord(u"/tw/5/a");
    YesOrNoTester yes(true), no(false);
    EXPECT_TRUE(q.testRecord(r, nullptr, false, &yes));
    EXPECT_EQ(TwDsId(u"/tw/5/p"), yes.m_owner);
    EXPECT_FALSE(q.testRecord(r, nullptr, false, &no));
    EXPECT_THROW(q.testRecord(r, nullptr, false), TwQueryException);
}

}  // namespace
