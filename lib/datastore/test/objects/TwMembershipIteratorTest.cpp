// Membership filters and the three membership iterators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwMembershipIterator.h"
#include "TwTestSupport.h"

namespace {

// Live and removed memberships in buckets 5 and 7, and one with an empty owner.
void addFixtureMemberships(TwDatastoreObject& o) {
    o.addMembership(TwDsId(u"/tw/5/a"), u"items", 1, false, false);
    o.addMembership(TwDsId(u"/tw/5/b"), u"items", 2, false, true);
    o.addMembership(TwDsId(u"/tw/7/c"), u"items", 3, false, false);
    o.addMembership(TwDsId(u"/tw/7/d"), u"cover", 4, false, true);
    o.addMembership(TwDsId(), u"loose", 5, false, false);
    o.getMemberships()[u"items$/tw/5/b"].setRemovedChangeId(40);
    o.getMemberships()[u"cover$/tw/7/d"].setRemovedChangeId(90);
}

// The owner paths that an iteration yields, in order.
std::vector<std::string> owners(TwMembershipIterator& it) {
    std::vector<std::string> out;
    const TwRefVectorMembership* m = nullptr;
    while (it.getNext(m))
        out.push_back(toUtf8(m->getVectorPath().getText()) + "/" + toUtf8(m->getVectorName()));
    EXPECT_EQ(m, nullptr) << "the end hands out null";
    return out;
}

struct FilterCase {
    const char* name;
    void (*set)(TwMembershipFilter&);
    std::vector<std::string> expected;
};

TEST(TwMembershipFilter, CasesOverObjectRecordAndList) {
    const std::vector<FilterCase> cases = {
        {"default: live only", [](TwMembershipFilter&) {}, {"/tw/5/a/items", "/tw/7/c/items", "/loose"}},
        {"include removed", [](TwMembershipFilter& f) { f.includeRemoved = true; },
         {"/tw/7/d/cover", "/tw/5/a/items", "/tw/5/b/items", "/tw/7/c/items", "/loose"}},
        {"only removed", [](TwMembershipFilter& f) { f.includeRemoved = true, f.onlyRemoved = true; },
         {"/tw/7/d/cover", "/tw/5/b/items"}},
        {"bucket 7 skips empty owners", [](TwMembershipFilter& f) { f.bucket = 7, f.includeRemoved = true; },
         {"/tw/7/d/cover", "/tw/7/c/items"}},
        {"minimum rmch", [](TwMembershipFilter& f) { f.includeRemoved = true, f.minRemovedChangeId = 41; },
         {"/tw/7/d/cover"}},
        {"owner and name", [](TwMembershipFilter& f) { f.vectorOwner = TwDsId(u"/tw/7/c"), f.vectorName = u"items"; },
         {"/tw/7/c/items"}},
    };
    TwDatastoreObject o;
    o.setPath(TwDsId(u"/tw/5/member"));
    addFixtureMemberships(o);
    const TwRecord record = *o.getRecord(true);
    std::vector<TwRefVectorMembership> list;
    for (const auto& e : o.getMemberships())
        list.push_back(e.second);

    for (const FilterCase& c : cases) {
        TwMembershipFilter filter;
        initMembershipFilter(filter);
        c.set(filter);
        TwDsoMembershipIterator onObject = o.getMembershipIterator(filter);
        TwDsoMembershipIterator onRecord = TwDatastoreObject::membershipIteratorOf(record, filter);
        TwMembershipVectorIterator onList(list, filter);
        EXPECT_EQ(owners(onObject), c.expected) << c.name;
        EXPECT_EQ(owners(onRecord), c.expected) << c.name;
        EXPECT_EQ(owners(onList), c.expected) << c.name;
        // After the end, reset starts again from the first membership.
        onObject.reset();
        onList.reset();
        EXPECT_EQ(owners(onObject), c.expected) << c.name << " after reset";
        EXPECT_EQ(owners(onList), c.expected) << c.name << " after reset";
    }
}

TEST(TwMembershipFilter, FindMembershipAndIsMember) {
    TwDatastoreObject o;
    o.addMembership(TwDsId(u"/tw/5/a"), u"items", 1, false, false);
    o.removeMemberships(TwDsId(u"/tw/5/a"), u"items");
    EXPECT_EQ(o.findMembership(TwDsId(u"/tw/5/a"), u"items", false), nullptr);
    TwRefVectorMembership* removed = o.findMembership(TwDsId(u"/tw/5/a"), u"items", true);
    ASSERT_NE(removed, nullptr);
    EXPECT_TRUE(removed->isRemoved());
    EXPECT_FALSE(o.isMember(TwDsId(u"/tw/5/a"), u"items"));

    o.addMembership(TwDsId(u"/tw/5/a"), u"items", 9, false, false);
    EXPECT_TRUE(o.isMember(TwDsId(u"/tw/5/a"), u"items"));
    EXPECT_EQ(o.findMembership(TwDsId(u"/tw/5/a"), u"items", false)->getRank(), 9u);
    EXPECT_FALSE(o.isMember(TwDsId(u"/tw/5/b"), u"items"));
}

TEST(TwMembershipFilter, UnboundAndUnreadableIterators) {
    twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_ERROR);
    TwDsoMembershipIterator unbound;
    TwRefVectorMembership* m = reinterpret_cast<TwRefVectorMembership*>(1);
    EXPECT_FALSE(unbound.getNext(m));
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.hasErrorLine("TwMembershipIterator.cpp", "getNext called on invalid iterator"));

    TwRecord noVm;
    TwRecord notARecord;
    notARecord.set("vm", int64_t(3), TwRecordField::KEEP_FLAGS);
    for (const TwRecord* r : {&noVm, &notARecord}) {
        TwDsoMembershipIterator it(*r, TwMembershipFilter());
        EXPECT_FALSE(it.getNext(m));
    }
}

}  // namespace
