#include <gtest/gtest.h>

#include <string>

#include "TwConfig.h"
#include "TwDsId.h"
#include "TwTestSupport.h"

namespace {

void configureIds(const TwString& xml) {
    TwConfigManager manager;
    manager.loadString(xml, &TwDsIdManager::instance(), false, false, TwConfigManager::LOCAL);
}

struct ParseCase {
    const char16_t* id;
    bool valid;
    int32_t bucket;
    const char16_t* domain;
    const char16_t* unique;
    const char* reason;  // of a failure
};

TEST(TwDsId, ParsesTheGrammar) {
    const TwString longest(128, u'a');
    const TwString tooLong(129, u'a');
    TwString tooLongWithUpper(129, u'a');
    tooLongWithUpper[100] = u'A';
    const TwString ids[] = {u"/tw/" + fromUtf8("12/") + longest, u"/tw/12/" + tooLong, u"/tw/12/" + tooLongWithUpper};
    const ParseCase cases[] = {
        {u"/tw/1", true, 1, u"tw", u"", nullptr},
        {u"/tw/12/a_9", true, 12, u"tw", u"a_9", nullptr},
        {u"/tw/ 12/a", true, 12, u"tw", u"a", nullptr},  // leading blanks are read over
        {u"/tw/+12/a", true, 12, u"tw", u"a", nullptr},
        {u"/tw/4294967294/a", true, -2, u"tw", u"a", nullptr},
        {u"/tw//12/./ab", true, 12, u"tw", u"ab", nullptr},  // normalized first
        {ids[0].c_str(), true, 12, u"tw", longest.c_str(), nullptr},
        {u"/tw/12/A_9", false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {u"/tw/12/a/b", false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {u"/tw/12/a-b", false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {ids[1].c_str(), false, 12, u"tw", u"", "unique part of DsId is too long"},
        {ids[2].c_str(), false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {u"/tw/0/x", false, -1, u"tw", u"", "BucketId set to 0"},
        {u"/tw/4294967295/x", false, -1, u"tw", u"", "BucketId set to -1"},
        {u"/tw/-1/x", false, -1, u"tw", u"", "BucketId set to -1"},
        {u"/tw/4294967296/x", false, -1, u"tw", u"", "Bucket conversion failed"},
        {u"/tw/x/y", false, -1, u"tw", u"", "Bucket conversion failed"},
        {u"/tw/-/y", false, -1, u"tw", u"", "Bucket conversion failed"},
        {u"/tw/12x/y", false, -1, u"tw", u"", "Extra chars at end of bucket"},
        {u"/tw/12 /y", false, -1, u"tw", u"", "Extra chars at end of bucket"},
        {u"/tx/12/x", false, -1, u"", u"", "Incorrect domain"},
        {u"/tw", false, -1, u"", u"", "Incorrect domain"},
        {u"tw/12/x", false, -1, u"", u"", "Incorrect domain"},
        {u"/TW/12/x", false, -1, u"", u"", "Incorrect domain"},
        {u"", false, -1, u"", u"", "Empty DsId"},
    };
    twtest::LogCapture log("datastore.dsid_manager", TW_LEVEL_ERROR);
    for (const ParseCase& c : cases) {
        const TwDsId id(c.id);
        const std::string label = toUtf8(c.id).substr(0, 40);
        TwString domain, unique;
        int32_t bucket = 7;
        EXPECT_EQ(id.parse(domain, bucket, unique, false, false), c.valid) << label;
        EXPECT_EQ(bucket, c.bucket) << label;
        EXPECT_EQ(domain, c.domain) << label;
        EXPECT_EQ(unique, c.unique) << label;
        EXPECT_EQ(id.getBucketId(), c.bucket) << label;
        EXPECT_EQ(id.getDomain(), c.domain) << label;
        EXPECT_EQ(id.getUniquePart(), c.unique) << label;
        EXPECT_EQ(id.isBucketDsId(), TwString(c.unique).empty()) << label;
        EXPECT_EQ(id.isValid(), c.valid) << label;
        if (c.valid)
            continue;
        const std::string message = toUtf8(id.getText()) + ": " + c.reason;
        // The three accessors that log wrote the failure as their whole line.
        log.clear();
        id.getBucketId();
        ASSERT_EQ(log.lines().size(), 1u) << label;
        EXPECT_NE(log.lines()[0].find("[" + message + "]"), std::string::npos) << log.lines()[0];
        if (id.isEmpty())
            continue;
        try {
            id.isValid(true);
            ADD_FAILURE() << label << ": nothing thrown";
        } catch (const TwDsIdException& e) {
            EXPECT_EQ(e.getClassName(), u"TwDsIdException");
            EXPECT_EQ(toUtf8(e.getMessage()), message);
        }
    }
    // The empty id is simply invalid, even when a throw is asked for; silent calls log nothing.
    log.clear();
    EXPECT_FALSE(TwDsId().isValid(true));
    EXPECT_TRUE(TwDsId(u"/tx/1/a").isBucketDsId());
    EXPECT_FALSE(TwDsId(u"/tx/1/a").isValid());
    EXPECT_TRUE(log.lines().empty());
}

TEST(TwDsId, ValueEqualityAndJoining) {
    EXPECT_EQ(TwDsId(u"/tw//12/ab"), TwDsId(u"/tw/12/ab"));
    EXPECT_NE(TwDsId(u"/tw/12/ab"), TwDsId(u"/tw/12/AB"));
    TwDsId copy = TwDsId(u"/tw/12");
    EXPECT_EQ(copy.getSeparator(), u'/');

    TwDsId acl(u"/tw/12/acl");
    acl.append(TwPath(u"__bob"), u'_');  // leading joiners are dropped
    EXPECT_EQ(acl.getText(), u"/tw/12/acl_bob");
    TwDsId version(u"/tw/12/group");
    version.append(TwPath(u"/key1"));
    EXPECT_EQ(version.getText(), u"/tw/12/group/key1");
    TwDsId numbered(u"/tw/12");
    numbered.append(static_cast<uint32_t>(7)).append(static_cast<uint64_t>(5000000000ull), u'_');
    EXPECT_EQ(numbered.getText(), u"/tw/12/7_5000000000");
    TwDsId empty;
    empty.append(TwPath(u"x"));
    EXPECT_EQ(empty.getText(), u"/x");
}

TEST(TwDsIdManager, DomainAndRootBucketFromTheConfiguration) {
    TwDsIdManager& ids = TwDsIdManager::instance();
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(&ids));
    EXPECT_EQ(ids.getRootDsId().getText(), u"/");
    EXPECT_EQ(ids.getDomainDsId().getText(), u"/tw");
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/tw/1");
    EXPECT_EQ(ids.getWorkingDsId(1234).getText(), u"/tw/1234");
    TwPath bucketPath;
    ASSERT_TRUE(TwDsId(u"/tw/1234/a").getBucketPath(bucketPath));
    EXPECT_EQ(bucketPath.getText(), u"/tw/1234");

    configureIds(u"<config/>");  // no element: nothing changes
    EXPECT_EQ(ids.getDomainDsId().getText(), u"/tw");

    configureIds(u"<config><dsid_manager domain='xy' root_bucket='5'/></config>");
    EXPECT_EQ(ids.getRootBucket(), 5);
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/xy/5");
    EXPECT_TRUE(TwDsId(u"/xy/12/a").isValid());
    EXPECT_EQ(TwDsId(u"/xy/12/a").getDomain(), u"xy");
    TwString domain, unique;
    int32_t bucket;
    EXPECT_FALSE(TwDsId(u"/tw/12/a").parse(domain, bucket, unique, false, false));
    EXPECT_THROW(TwDsId(u"/tw/12/a").isValid(true), TwDsIdException);
    // Paths find their bucket below the configured domain too.
    EXPECT_EQ(TwPath(u"/xy/12/a").getBucketId(), 12);

    // A root bucket that is not a number is the element's error, and nothing changes.
    EXPECT_THROW(configureIds(u"<config><dsid_manager domain='zz' root_bucket='one'/></config>"),
                 TwConfigElementException);
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/xy/5");

    configureIds(u"<config><dsid_manager domain='tw' root_bucket='1'/></config>");
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/tw/1");
    EXPECT_TRUE(TwDsId(u"/tw/12/a").isValid());
}

}  // namespace
