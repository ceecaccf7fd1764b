#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "FileTestSupport.h"
#include "TwFileStat.h"

namespace {

TEST(TwPathUtil, SplitsPaths) {
    struct Case {
        TwString path;
        bool hasParent;
        TwString parent, name, ext, stem;
    } cases[] = {
        {u"/a/b.txt", true, u"/a", u"b.txt", u".txt", u"b"},
        {u"/a", true, u"/", u"a", u"", u"a"},
        {u"/", false, u"", u"", u"", u""},
        {u"/a/", false, u"", u"", u"", u""},
        {u"name.tar.gz", false, u"", u"name.tar.gz", u".gz", u"name.tar"},
        {u"/d/.profile", true, u"/d", u".profile", u".profile", u""},
        {u"/d/back\\slash", true, u"/d", u"back\\slash", u"", u"back\\slash"},
    };
    for (const auto& c : cases) {
        TwString out;
        EXPECT_EQ(getParentPath(c.path, out), c.hasParent) << toUtf8(c.path);
        EXPECT_EQ(out, c.parent) << toUtf8(c.path);
        getFileName(c.path, out);
        EXPECT_EQ(out, c.name) << toUtf8(c.path);
        EXPECT_EQ(getExtension(c.path, out), !c.ext.empty()) << toUtf8(c.path);
        EXPECT_EQ(out, c.ext) << toUtf8(c.path);
        getStem(c.path, out);
        EXPECT_EQ(out, c.stem) << toUtf8(c.path);
    }
}

TEST(TwPathUtil, JoinsAndReplaces) {
    struct Case {
        TwString dir, name, out;
    } joins[] = {{u"/a/", u"b", u"/a/b"}, {u"/a", u"b", u"/a/b"}, {u"", u"b", u"b"}, {u"/a", u"", u"/a"},
                 {u"/", u"x", u"/x"}};
    for (const auto& c : joins) {
        TwString out = u"junk";
        joinPath(c.dir, c.name, out);
        EXPECT_EQ(out, c.out);
    }
    TwString self = u"/a";
    joinPath(self, u"b", self);
    EXPECT_EQ(self, u"/a/b");

    TwString p = u"/a/b.txt";
    replaceFileName(u"c.log", p);
    EXPECT_EQ(p, u"/a/c.log");
    p = u"plain";
    replaceFileName(u"other", p);
    EXPECT_EQ(p, u"other");

    TwString rel;
    getRelativePath(u"/home/u/x/y", u"/home/u", rel);
    EXPECT_EQ(rel, u"x/y");
    getRelativePath(u"/home/u/x/y", u"/home/u/", rel);
    EXPECT_EQ(rel, u"x/y");
    getRelativePath(u"/home/u", u"/home/u", rel);
    EXPECT_EQ(rel, u"");
    getRelativePath(u"a/b", u"", rel);
    EXPECT_EQ(rel, u"a/b");

    TwString top;
    EXPECT_TRUE(getTopDirectory(u"/a/b", top));
    EXPECT_EQ(top, u"/");
    EXPECT_TRUE(getFirstComponent(u"a/b/c", top));
    EXPECT_EQ(top, u"a");
    EXPECT_FALSE(getFirstComponent(u"a/", top));
    EXPECT_EQ(top, u"");
    EXPECT_FALSE(getTopDirectory(u"name", top));
}

TEST(TwPathUtil, PrefixesAndComparisons) {
    struct Case {
        TwString path, prefix;
        bool sensitive, expected;
    } cases[] = {
        {u"/a/b", u"/a", true, true},    {u"/a/b", u"/a", false, true},  {u"/ab", u"/a", true, false},
        {u"/ab", u"/a", false, false},   {u"/A/b", u"/a", false, true},  {u"/A/b", u"/a", true, false},
        {u"/a/b", u"/a/", true, true},   {u"/a", u"/a", true, true},     {u"/a", u"/a/b", true, false},
        {u"x", u"", true, true},         {u"/\u00c9t\u00e9/x", u"/\u00e9t\u00e9", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPathPrefix(c.path, c.prefix, u'/', c.sensitive), c.expected)
            << toUtf8(c.path) << " in " << toUtf8(c.prefix) << " sensitive " << c.sensitive;

    EXPECT_EQ(comparePaths(u"/a/b", u"/a/b", u'/', true), 0);
    EXPECT_EQ(comparePaths(u"/a/b", u"/a", u'/', true), 1);
    EXPECT_EQ(comparePaths(u"/a", u"/a/b", u'/', true), 2);
    EXPECT_EQ(comparePaths(u"/a/b", u"/a/c", u'/', true), 3);

    EXPECT_TRUE(haveSameParent(u"x", u"y"));
    EXPECT_TRUE(haveSameParent(u"/d/x", u"/d/y"));
    EXPECT_TRUE(haveSameParent(u"/x", u"/y"));
    EXPECT_FALSE(haveSameParent(u"/d/x", u"/e/x"));
    EXPECT_FALSE(haveSameParent(u"/d/x", u"/dd/x"));
    EXPECT_FALSE(haveSameParent(u"x", u"/x"));
    EXPECT_FALSE(haveSameParent(u"/x", u"/d/x"));

    EXPECT_TRUE(isRootPath(u"/"));
    EXPECT_FALSE(isRootPath(u"/a"));
    EXPECT_FALSE(isRootPath(u"C:"));
    EXPECT_TRUE(isDriveSpec(u"/"));

    // Linux takes long paths as they are.
    TwString longPath = u"/" + TwString(300, u'a') + u"/b";
    TwString copy = longPath;
    toLongPath(copy);
    EXPECT_EQ(copy, longPath);
    EXPECT_EQ(makeLongPath(longPath), longPath);
}

TEST(TwPathUtil, FileUrlsAndParents) {
    EXPECT_EQ(fileUrlToPath(u"file:///home/u/x.txt"), u"/home/u/x.txt");
    EXPECT_EQ(fileUrlToPath(u"/home/u/x.txt"), u"/home/u/x.txt");
    EXPECT_EQ(fileUrlToPath(u"see file:///x"), u"see file:///x");
    EXPECT_EQ(fileUrlToPath(u"FILE:///x"), u"FILE:///x");

    ScratchDir dir;
    dir.write("sub/f", "x");
    EXPECT_TRUE(parentExists(dir.tw("sub/f")));
    EXPECT_TRUE(parentExists(dir.tw("sub/missing")));
    EXPECT_FALSE(parentExists(dir.tw("nodir/f")));
    EXPECT_FALSE(parentExists(u"name"));
}

TEST(TwPathUtil, SystemTexts) {
    EXPECT_EQ(systemErrorText(ENOENT), u"No such file or directory");
    EXPECT_EQ(systemErrorText(987654), u"");
    errno = EACCES;
    EXPECT_EQ(lastErrorText(), u"Permission denied");

    EXPECT_EQ(shellErrorText(113),
              u"Shell error 71 maybe (DE_SAMEFILE: The source and destination files are the same file.)");
    EXPECT_EQ(shellErrorText(65652),
              u"Shell error 10074 maybe (DE_ROOTDIR | ERRORONDEST: Destination is a root directory and cannot be "
              u"renamed.)");
    EXPECT_EQ(shellErrorText(ENOENT), u"No such file or directory");

    EXPECT_EQ(fileAttributesToString(0), u"");
    EXPECT_EQ(fileAttributesToString(0x21), u"READONLY | ARCHIVE");
    EXPECT_EQ(fileAttributesToString(0x8 | 0x8000), u"");
    EXPECT_EQ(fileAttributesToString(0x4410), u"DIRECTORY | REPARSE_POINT | ENCRYPTED");
    EXPECT_EQ(volumeFlagsToString(0x3), u"CASE_SENSITIVE_SEARCH | CASE_PRESERVED_NAMES");
    EXPECT_EQ(volumeFlagsToString(0x200000), u"SUPPORTS_TRANSACTIONS");
}

class TwTimeText : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz)
            m_oldTz = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            ::setenv("TZ", m_oldTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(TwTimeText, FormatsSecondsAndMillis) {
    const char* fmt = "%m/%d/%y %H:%M:%S";
    TwString out = u"junk";
    formatFileTime(out, 0, fmt, false);
    EXPECT_EQ(out, u"");
    formatFileTime(out, 0, fmt, true);
    EXPECT_EQ(out, u"");

    formatFileTime(out, 86400 + 3661, fmt, false);
    EXPECT_EQ(out, u"01/02/70 01:01:01");
    formatFileTime(out, (86400 + 3661) * 1000LL, fmt, true);
    EXPECT_EQ(out, u"01/02/70 01:01:01:000");
    formatFileTime(out, (86400 + 3661) * 1000LL + 7, "%H:%M:%S", true);
    EXPECT_EQ(out, u"01:01:01:007");

    struct tm t {};
    t.tm_year = 122;
    t.tm_mon = 2;
    t.tm_mday = 1;
    EXPECT_EQ(formatTm(&t, ".%y-%m-%d"), u".22-03-01");
    EXPECT_EQ(formatTm(nullptr, ".%y"), u"");

    TwString now;
    currentTimeText(now, "%Y", false);
    EXPECT_EQ(now.size(), 4u);
    currentTimeText(now, "%S", true);
    EXPECT_EQ(now.size(), 6u);  // "ss:mmm"
}

}  // namespace
