// The ring of change records, its record-list encoding, and the change-trackable object.
#include <gtest/gtest.h>

#include <vector>

#include "TwChangeHistory.h"
#include "TwRecordExchange.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

uint32_t next(const TwRecord& r) {
    uint32_t n = 99;
    r.get("h_n", n);
    return n;
}

std::vector<TwRecord> entries(const TwRecord& r) {
    std::vector<TwRecord> out;
    r.get("h_v", out);
    return out;
}

int32_t userOf(const TwRecord& entry) {
    int32_t u = -1;
    entry.get("c_u", u);
    return u;
}

TEST(TwChangeHistory, RingOfFiveReplacesTheOldestEntry) {
    TwRecord r;
    r.set("h_sz", 5u, TwRecordField::KEEP_FLAGS);
    std::vector<uint32_t> seen;
    for (int32_t user = 1; user <= 6; ++user) {
        TwEditChange change(user);
        TwChangeHistory::addChange(r, change);
        seen.push_back(next(r));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 0, 1}));
    const std::vector<TwRecord> list = entries(r);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(userOf(list[0]), 6);
    EXPECT_EQ(userOf(list[1]), 2);
}

TEST(TwChangeHistory, FirstChangeOnABareRecordAndSizeZero) {
    TwRecord bare;
    TwAddChange add(3);
    TwChangeHistory::addChange(bare, add);
    EXPECT_EQ(next(bare), 1u);
    EXPECT_FALSE(bare.findField("h_sz").isValid());
    ASSERT_EQ(entries(bare).size(), 1u);

    // A synced size of 0 counts as the default 5 instead of dividing by zero.
    TwRecord zero;
    zero.set("h_sz", 0u, TwRecordField::KEEP_FLAGS);
    for (int i = 0; i < 5; ++i) {
        TwAddChange c(i);
        TwChangeHistory::addChange(zero, c);
    }
    EXPECT_EQ(next(zero), 0u);
    EXPECT_EQ(entries(zero).size(), 5u);

    // "h_n" past a shorter list appends and still advances modulo the size.
    TwRecord past;
    past.set("h_n", 3u, TwRecordField::KEEP_FLAGS);
    TwAddChange c(1);
    TwChangeHistory::addChange(past, c);
    EXPECT_EQ(entries(past).size(), 1u);
    EXPECT_EQ(next(past), 4u);
}

TEST(TwChangeHistory, ListKeysTerminatorAndMissingMiddleKey) {
    TwRecord r;
    for (int i = 0; i < 3; ++i) {
        TwDeleteChange c(i);
        TwChangeHistory::addChange(r, c);
    }
    const TwRecord list = twtest::sub(r, "h_v");
    EXPECT_EQ(twtest::names(list), (std::vector<std::string>{"0000000000", "0000000001", "0000000002", "0000000003"}));
    EXPECT_EQ(list.findField("0000000003").valueType(), TwValue::TYPE_NULL);

    TwRecord gap(r);
    gap.set("h_v", typestest::without(list, "0000000001"), TwRecordField::KEEP_FLAGS);
    EXPECT_EQ(entries(gap).size(), 1u);

    TwChangeHistory::resetRecord(r);
    EXPECT_EQ(next(r), 0u);
    EXPECT_EQ(twtest::sub(r, "h_v").fieldCount(), 4u);
    EXPECT_TRUE(entries(r).empty());
}

TEST(TwChangeHistory, KindsComeBackFromTheirTypeNames) {
    TwRecord r;
    TwMoveChange move(7, TwDsId(u"/tw/1/a"), TwDsId(u"/tw/1/b"));
    TwRenameChange rename(8, u"old", u"new");
    TwDeleteChange del(9);
    TwChangeHistory::addChange(r, move);
    TwChangeHistory::addChange(r, rename);
    TwChangeHistory::addChange(r, del);

    TwChangeHistory history;
    history.load(r);
    auto m = history.getChange(0);
    ASSERT_NE(dynamic_cast<TwMoveChange*>(m.get()), nullptr);
    EXPECT_EQ(static_cast<TwMoveChange&>(*m).getOldParent(), TwDsId(u"/tw/1/a"));
    EXPECT_EQ(static_cast<TwMoveChange&>(*m).getNewParent(), TwDsId(u"/tw/1/b"));
    EXPECT_EQ(m->getUser(), 7);
    auto n = history.getChange(1);
    ASSERT_NE(dynamic_cast<TwRenameChange*>(n.get()), nullptr);
    EXPECT_EQ(static_cast<TwRenameChange&>(*n).getNewName(), u"new");
    EXPECT_NE(dynamic_cast<TwDeleteChange*>(history.getChange(2).get()), nullptr);
    EXPECT_EQ(history.getChange(3), nullptr);
}

TEST(TwChangeHistory, ChangesAreStampedByTheDatastoreClock) {
    typestest::FixedClock clock(1700000000123456LL);
    TwAddChange change(1);
    EXPECT_EQ(change.getTime(), 1700000000);
    EXPECT_FALSE(change.isProcessed());
}

// A small change-trackable record type for the tests.
class Tracked : public TwObject, public TwChangeTrackableObject {
public:
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        exchangeChangeHistory(ex);
    }
};
const TwObjectFactoryT<Tracked> s_trackedFactory(typeid(Tracked), u"TwTestTrackedObject", u"TwObject");

TEST(TwChangeTrackableObject, MissingOrForeignHistoryBecomesEmptyAndIsWritten) {
    Tracked fresh;
    fresh.load(TwRecord());
    ASSERT_NE(fresh.getChangeHistory(), nullptr);
    EXPECT_EQ(fresh.getChangeHistory()->getCount(), 0u);
    TwRecord out;
    fresh.save(out);
    EXPECT_EQ(twtest::sub(out, "c_h").getObjectType().getTypeName(), u"TwChangeHistory");

    TwRecord foreign;
    TwRecord notHistory;
    TwMoveChange(1, TwDsId(), TwDsId()).save(notHistory);
    foreign.set("c_h", notHistory, TwRecordField::KEEP_FLAGS);
    Tracked other;
    other.load(foreign);
    ASSERT_NE(other.getChangeHistory(), nullptr);
    EXPECT_EQ(other.getChangeHistory()->getCount(), 0u);

    TwRecord nullHistory;
    nullHistory.getOrAddField("c_h").setNull(TwRecordField::KEEP_FLAGS);
    TwRecord untouched;
    untouched.set("keep", true, TwRecordField::KEEP_FLAGS);
    EXPECT_FALSE(TwChangeTrackableObject::changeHistoryOf(nullHistory, untouched));
    EXPECT_TRUE(untouched.findField("keep").isValid());
    EXPECT_TRUE(TwChangeTrackableObject::changeHistoryOf(out, untouched));
}

}  // namespace
