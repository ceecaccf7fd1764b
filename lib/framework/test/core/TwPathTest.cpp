#include <gtest/gtest.h>

#include <unistd.h>

#include "TwPath.h"

namespace {

TEST(TwPath, Normalisation) {
    const struct {
        const char16_t* in;
        const char16_t* text;
        int depth;
    } cases[] = {
        {u"a//b/", u"a/b", 2},
        {u"/a/./b/../c", u"/a/c", 2},
        {u"//server/share", u"//server/share", 2},
        {u"/..", u"/", 0},
        {u"/../a", u"/a", 1},
        {u"../../a", u"../../a", 3},
        {u"a/../..", u"..", 1},
        {u"", u"", 0},
        {u"/", u"/", 0},
        {u"./", u"", 0},
    };
    for (const auto& c : cases) {
        TwPath p(c.in);
        EXPECT_EQ(p.getText(), c.text) << toUtf8(c.in);
        EXPECT_EQ(p.getDepth(), c.depth) << toUtf8(c.in);
    }
}

TEST(TwPath, RootParentsAndRemoveLast) {
    TwPath root(u"/");
    EXPECT_TRUE(root.isAbsolute());
    EXPECT_FALSE(root.isEmpty());
    root.removeLast();
    EXPECT_EQ(root.getText(), u"/");
    EXPECT_EQ(root.getParent().getText(), u"/");
    EXPECT_EQ(TwPath(u"a").getParent().getText(), u"");
    EXPECT_EQ(TwPath().getParent().getText(), u"/");
    EXPECT_EQ(TwPath(u"/a/b").getParent().getText(), u"/a");

    TwPath drive(u"C:");
    EXPECT_TRUE(drive.isAbsolute());
    drive.removeLast();
    EXPECT_EQ(drive.getText(), u"C");
    EXPECT_TRUE(TwPath(u"\\x").isAbsolute());
    EXPECT_TRUE(TwPath(u"a").isRelative());
}

TEST(TwPath, AppendResolveAndMakeAbsolute) {
    EXPECT_EQ((TwPath(u"/a") / TwPath(u"b/c")).getText(), u"/a/b/c");
    EXPECT_EQ((TwPath(u"a") / TwPath(u"/x")).getText(), u"a/x");
    EXPECT_EQ((TwPath() / TwPath(u"a")).getText(), u"/a");
    EXPECT_EQ((TwPath(u"/a") / TwPath()).getText(), u"/a");
    TwPath r(u"/a/b");
    r.resolve(TwPath(u"../c"));
    EXPECT_EQ(r.getText(), u"/a/c");
    r.resolve(TwPath(u"/z"));
    EXPECT_EQ(r.getText(), u"/z");
    TwPath rel(u"x/y");
    rel.makeAbsolute(TwPath(u"/"));
    EXPECT_EQ(rel.getText(), u"/x/y");
    TwPath rel2(u"x");
    rel2.makeAbsolute(TwPath(u"/base"));
    EXPECT_EQ(rel2.getText(), u"/base/x");
}

TEST(TwPath, ComparisonOrderAndAncestry) {
    EXPECT_EQ(TwPath(u"/a"), TwPath(u"/a/"));
    EXPECT_NE(TwPath(u"/A"), TwPath(u"/a"));
    EXPECT_LT(TwPath(u"/a"), TwPath(u"/a/b"));
    EXPECT_LT(TwPath(u"/a/b"), TwPath(u"/ab"));
    EXPECT_LT(TwPath(u"/a"), TwPath(u"/\uFFFF")) << "units compare unsigned";
    EXPECT_TRUE(TwPath(u"/tw").isAncestorOf(TwPath(u"/tw/1")));
    EXPECT_TRUE(TwPath(u"/tw").isAncestorOf(TwPath(u"/tw")));
    EXPECT_FALSE(TwPath(u"/tw").isAncestorOf(TwPath(u"/twx")));
    EXPECT_TRUE(TwPath(u"/").isAncestorOf(TwPath(u"/any/path")));
    EXPECT_FALSE(TwPath(u"tw").isAncestorOf(TwPath(u"tw/1")));
}

TEST(TwPath, LeafAndExtension) {
    EXPECT_EQ(TwString(TwPath(u"/a.b/c").getExtension()), u"");
    EXPECT_EQ(TwString(TwPath(u"/a/c.tar.gz").getExtension()), u".gz");
    EXPECT_EQ(TwString(TwPath(u"/a/c").getLeafName()), u"c");
    EXPECT_EQ(TwString(TwPath(u"c").getLeafName()), u"c");
}

TEST(TwPath, BucketOfADatastorePath) {
    TwPath bucket;
    EXPECT_TRUE(TwPath(u"/tw/1234/a/b").getBucketPath(bucket));
    EXPECT_EQ(bucket.getText(), u"/tw/1234");
    EXPECT_EQ(TwPath(u"/tw/1234/a/b").getBucketId(), 1234);
    EXPECT_EQ(TwPath(u"/tw/77").getBucketId(), 77);
    EXPECT_EQ(TwPath(u"/tw/12ab/x").getBucketId(), 12);
    EXPECT_EQ(TwPath(u"/tw/0/x").getBucketId(), -1);
    EXPECT_EQ(TwPath(u"/tw/abc").getBucketId(), -1);
    EXPECT_EQ(TwPath(u"/other/5").getBucketId(), -1);
    EXPECT_FALSE(TwPath(u"/tw").getBucketPath(bucket));
    EXPECT_TRUE(bucket.isEmpty());

    setDatastoreDomainRoot(TwPath(u"/dom"));
    EXPECT_EQ(TwPath(u"/dom/9/x").getBucketId(), 9);
    EXPECT_EQ(TwPath(u"/tw/9/x").getBucketId(), -1);
    setDatastoreDomainRoot(TwPath(u"/tw"));
}

// The bucket is the component right below the domain root, whatever the root.
TEST(TwPath, BucketIdUnderEveryKindOfRoot) {
    const struct {
        const char16_t* root;
        const char16_t* path;
        int32_t bucket;
    } cases[] = {
        {u"/tw", u"/tw/5/tw/7", 5},       {u"/tw", u"/twx/5", -1},          {u"/tw", u"//tw/3", -1},
        {u"/tw", u"tw/4/x", -1},          {u"/tw", u"/", -1},               {u"/tw", u"", -1},
        {u"/tw", u"/tw/4294967296/x", -1}, {u"/", u"/8/y", 8},              {u"/", u"/", -1},
        {u"/", u"/tw/12/x", -1},          {u"/a/b", u"/a/b/6/c", 6},        {u"/a/b", u"/a/b", -1},
        {u"/a/b", u"/a/bc/6", -1},        {u"/a/b", u"/a/b/../b/9", 9},     {u"/a/b", u"/tw/12/x", -1},
        {u"tw", u"tw/4/x", 4},            {u"tw", u"/tw/12/x", -1},
    };
    for (const auto& c : cases) {
        setDatastoreDomainRoot(TwPath(c.root));
        EXPECT_EQ(TwPath(c.path).getBucketId(), c.bucket) << toUtf8(c.root) << " " << toUtf8(c.path);
    }
    setDatastoreDomainRoot(TwPath(u"/tw"));
}

TEST(TwPath, AbsoluteFromCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    TwPath p = makeAbsoluteFromCurrentDirectory(TwPath(u"x/../y"));
    EXPECT_EQ(p.getText(), TwPath(fromUtf8(cwd) + u"/y").getText());
}

}  // namespace
