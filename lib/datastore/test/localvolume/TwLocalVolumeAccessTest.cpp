// The access rules of a local volume: the decision of checkAccess over records, access lists
// and membership chains stored in a real database, the visible-since and revoked change ids,
// and the stamping of changed access-list entries.
#include <gtest/gtest.h>

#include "TwLocalVolumeTestSupport.h"
#include "TwMembershipCache.h"

namespace {

using namespace lvtest;

// Bucket 12 holds the collections; user 7 reads there through its list (acl_7).
TwString p(const std::string& unique) { return fromUtf8("/tw/12/" + unique); }

// A chain of collections l1 <- l2 <- ... <- ln (each a member of the next one's "kids"), and
// the record "leaf" in l1's "kids".
std::vector<TwRecord> chain(int n) {
    std::vector<TwRecord> records;
    for (int i = 1; i <= n; ++i) {
        std::vector<Member> members;
        if (i < n)
            members.push_back({p("l" + std::to_string(i + 1)), u"kids"});
        records.push_back(collection(p("l" + std::to_string(i)), members));
    }
    return records;
}

struct AccessCase {
    const char* name;
    int32_t user;  // -1 anonymous
    bool super;
    std::vector<TwRecord> stored;  // besides the record, in the database
    TwRecord record;
    uint32_t flags;
    bool granted;
    int aclReads;       // -1: not checked
    const char* logged;  // a line expected at debug3 and above, or null
};

std::vector<AccessCase> cases() {
    std::vector<AccessCase> c;
    c.push_back({"SuperUserOnFlagsZero", 3, true, {}, record(p("a"), 0), 2, true, 0, nullptr});
    c.push_back({"OwnerRefusedWriteWithoutFlag8", 12, false, {}, record(p("a"), 4), 2, false, 0,
                 "reason=access flags"});
    c.push_back({"OwnBucketWithoutAclRead", 12, false, {}, record(p("a")), 3, true, 0, "reason=defaultPath"});
    {
        TwRecord direct = member(p("m"), {{p("l1"), u"kids"}});
        c.push_back({"Mask1DirectMember", 7, false, {acl(makeNumericDsId(12, 7), {{p("l1"), u"kids", 1}}),
                                                     collection(p("l1"))},
                     direct, 1, true, -1, "reason=acl"});
        std::vector<TwRecord> two = chain(2);
        two.push_back(acl(makeNumericDsId(12, 7), {{p("l2"), u"kids", 1}}));
        c.push_back({"Mask1NotTwoLevels", 7, false, two, member(p("m"), {{p("l1"), u"kids"}}), 1, false, -1,
                     nullptr});
        std::vector<TwRecord> five = chain(5);
        five.push_back(acl(makeNumericDsId(12, 7), {{p("l5"), u"kids", 9}}));
        c.push_back({"Mask9FiveLevels", 7, false, five, member(p("m"), {{p("l1"), u"kids"}}), 1, true, -1,
                     "reason=acl"});
        std::vector<TwRecord> deep = chain(101);
        deep.push_back(acl(makeNumericDsId(12, 7), {{p("l101"), u"kids", 9}}));
        c.push_back({"HundredLevelsDenied", 7, false, deep, member(p("m"), {{p("l1"), u"kids"}}), 1, false, -1,
                     "checkAclPermissions: maximum recursion depth reached. path = /tw/12/l100"});
        std::vector<TwRecord> self = {acl(makeNumericDsId(12, 7), {{p("l1"), u"self", 1}}), collection(p("l1"))};
        c.push_back({"SelfGrantsTheCollection", 7, false, self, collection(p("l1")), 1, true, -1, "reason=acl"});
        c.push_back({"SelfNotItsMembers", 7, false, self, member(p("m"), {{p("l1"), u"kids"}}), 1, false, -1,
                     nullptr});
        c.push_back({"AnonymousUsesTheAnonList", -1, false,
                     {acl(makeAnonDsId(12), {{p("l1"), u"kids", 1}}), collection(p("l1"))},
                     member(p("m"), {{p("l1"), u"kids"}}), 1, true, -1, "reason=acl"});
        c.push_back({"PublicList", 7, false, {acl(makePublicDsId(12), {{p("l1"), u"kids", 3}}), collection(p("l1"))},
                     member(p("m"), {{p("l1"), u"kids"}}), 2, true, -1, "reason=public acl"});
        c.push_back({"RemovedMembershipGrantsNothing", 7, false,
                     {acl(makeNumericDsId(12, 7), {{p("l1"), u"kids", 1}}), collection(p("l1"))},
                     member(p("m"), {{p("l1"), u"kids", 0, true, 50}}), 1, false, -1, nullptr});
        c.push_back({"ReadListDoesNotGrantWrite", 7, false,
                     {acl(makeNumericDsId(12, 7), {{p("l1"), u"kids", 1}}), collection(p("l1"))},
                     member(p("m"), {{p("l1"), u"kids"}}), 2, false, -1, nullptr});
    }
    return c;
}

class TwLocalVolumeCheckAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(TwLocalVolumeCheckAccess, Decides) {
    const AccessCase& c = GetParam();
    VolumeFixture f;
    f.open();
    if (!c.stored.empty())
        f.put(c.stored);
    test::LogCapture log("datastore.local_volume", TW_LEVEL_DEBUG3);
    const int before = f.db->reads();
    EXPECT_EQ(c.granted, f.volume->checkAccess(token(c.user, c.super), c.record, c.flags));
    if (c.aclReads >= 0)
        EXPECT_EQ(c.aclReads, f.db->reads() - before);
    if (c.logged)
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
}

INSTANTIATE_TEST_SUITE_P(Table, TwLocalVolumeCheckAccess, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

// The visible-since and revoked decisions of one record in l1's "kids" for user 7.
struct ChidFixture : VolumeFixture {
    ChidFixture() { open(); }
    std::unique_ptr<TwAcl> loadList() {
        std::unique_ptr<TwAcl> holder;
        EXPECT_TRUE(volume->loadUserAcl(7, 12, holder));
        return holder;
    }
};

TEST(TwLocalVolumeAccess, AnOldRecordIsVisibleSinceItsAdditionOrTheGrantOfItsVector) {
    ChidFixture f;
    f.put({collection(p("l1")), acl(makeNumericDsId(12, 7), {{p("l1"), u"kids", 1, 500}})});
    std::unique_ptr<TwAcl> list = f.loadList();
    std::unique_ptr<TwMembershipLookup> lookup = f.volume->getMembershipCache().createLookup();
    const TwAuthToken user = token(7);
    // "ch" 100 below chid_min 400; the grant's "update_chid" 500 reaches it.
    TwRecord granted = member(p("m"), {{p("l1"), u"kids", 0}}, 100);
    EXPECT_TRUE(f.volume->isVisibleSinceChid(user, granted, 400, list.get(), nullptr, *lookup));
    EXPECT_FALSE(f.volume->isVisibleSinceChid(user, granted, 600, list.get(), nullptr, *lookup));
    // Added to the vector at 700.
    TwRecord added = member(p("n"), {{p("l1"), u"kids", 700}}, 100);
    EXPECT_TRUE(f.volume->isVisibleSinceChid(user, added, 600, list.get(), nullptr, *lookup));
    // Changed itself at or after chid_min, or no chid_min at all.
    EXPECT_TRUE(f.volume->isVisibleSinceChid(user, member(p("o"), {}, 650), 600, nullptr, nullptr, *lookup));
    EXPECT_TRUE(f.volume->isVisibleSinceChid(user, member(p("o"), {}, 1), 0, nullptr, nullptr, *lookup));
    // The owner and the superuser see only what changed since.
    EXPECT_FALSE(f.volume->isVisibleSinceChid(token(12), granted, 400, list.get(), nullptr, *lookup));
    EXPECT_FALSE(f.volume->isVisibleSinceChid(superUser(), granted, 400, list.get(), nullptr, *lookup));
}

TEST(TwLocalVolumeAccess, ARemovedMembershipRevokesAccessAtItsRemoval) {
    ChidFixture f;
    f.put({collection(p("l1")), acl(makeNumericDsId(12, 7), {{p("l1"), u"kids", 0, 300, 1}})});
    std::unique_ptr<TwAcl> list = f.loadList();
    std::unique_ptr<TwMembershipLookup> lookup = f.volume->getMembershipCache().createLookup();
    TwRecord removed = member(p("m"), {{p("l1"), u"kids", 100, true, 800}}, 100);
    int64_t revoked = -1;
    EXPECT_TRUE(f.volume->isAccessRevoked(token(7), removed, 1, 600, list.get(), nullptr, *lookup, revoked));
    EXPECT_EQ(800, revoked);
    EXPECT_FALSE(f.volume->isAccessRevoked(token(7), removed, 1, 900, list.get(), nullptr, *lookup, revoked));
    EXPECT_EQ(0, revoked);
    EXPECT_FALSE(f.volume->isAccessRevoked(token(12), removed, 1, 600, list.get(), nullptr, *lookup, revoked));
}

TEST(TwLocalVolumeAccess, SavingAListStampsOnlyNewOrChangedEntries) {
    VolumeFixture f;
    TwRecord stored = acl(makeNumericDsId(12, 7), {{p("a"), u"kids", 1, 40}, {p("b"), u"kids", 1, 41}});
    TwRecord saved = acl(makeNumericDsId(12, 7),
                         {{p("a"), u"kids", 1, 40}, {p("b"), u"kids", 3, 41}, {p("c"), u"kids", 1, 0}});
    TwDatastoreObject::setChidOf(saved, 99);
    f.volume->updateAclChids(saved, &stored);
    TwAcl::ElemMap elems;
    TwAcl::elemsOf(saved, elems);
    EXPECT_EQ(40, elems[TwAcl::elemKey(TwPath(p("a"), u'/'), u"kids")].getUpdateChid());
    EXPECT_EQ(99, elems[TwAcl::elemKey(TwPath(p("b"), u'/'), u"kids")].getUpdateChid());
    EXPECT_EQ(99, elems[TwAcl::elemKey(TwPath(p("c"), u'/'), u"kids")].getUpdateChid());
    // Without a stored list every entry is new.
    TwRecord fresh = acl(makeNumericDsId(12, 7), {{p("a"), u"kids", 1, 0}});
    TwDatastoreObject::setChidOf(fresh, 7);
    f.volume->updateAclChids(fresh, nullptr);
    TwAcl::elemsOf(fresh, elems);
    EXPECT_EQ(7, elems.begin()->second.getUpdateChid());
}

TEST(TwLocalVolumeAccess, ProtectedTypesAreTheSuperusersAndAListThatCannotBeReadThrows) {
    VolumeFixture f;
    f.open();
    TwRecord list = acl(makeNumericDsId(12, 7), {});
    EXPECT_EQ(2, f.volume->checkProtectedRecordAccess(token(12), list, TwDsId(p("acl_7")), true, false));
    EXPECT_EQ(0, f.volume->checkProtectedRecordAccess(superUser(), list, TwDsId(p("acl_7")), true, false));
    EXPECT_EQ(0, f.volume->checkProtectedRecordAccess(token(12), record(p("a")), TwDsId(p("a")), false, false));
    f.db->failReads(4);
    try {
        f.volume->checkAccess(token(7), member(p("m"), {}), 1);
        FAIL() << "no exception";
    } catch (const TwVolumeException& e) {
        EXPECT_EQ(u"could not retrieve ACL", e.getMessage());
    }
}

}  // namespace
