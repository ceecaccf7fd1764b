#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "FileTestSupport.h"
#include "TwTestSupport.h"
#include "TwFileBackupper.h"
#include "TwFileStat.h"

using twtest::LogCapture;

namespace {

using twtest::gunzip;

std::string today() {
    TwString t;
    currentTimeText(t, ".%y-%m-%d", false);
    return toUtf8(t);
}

std::set<std::string> names(const ScratchDir& dir, const std::string& rel) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.native(rel)))
        out.insert(e.path().filename().string());
    return out;
}

class TwFileBackupperTest : public ::testing::Test {
protected:
    // Backs up a fresh source holding text into dir/out as "X".
    bool backup(const std::string& text, int keep, const std::string& suffix = "", bool deleteSource = true) {
        m_dir.write("src.log", text);
        return TwFileBackupper::backupFile(m_dir.tw("src.log"), u"", u"X", keep, m_dir.tw("out"), fromUtf8(suffix), 9,
                                           deleteSource, true);
    }
    std::string out(const std::string& name) const { return m_dir.native("out/" + name); }

    ScratchDir m_dir;
    LogCapture m_log{"framework.file_backupper", TW_LEVEL_DEBUG1};
};

TEST_F(TwFileBackupperTest, ShiftsSameDayBackupsAndKeepsTheNewest) {
    m_dir.mkdirs("out");
    const std::string d = today();
    ASSERT_TRUE(backup("first", 2));
    EXPECT_FALSE(m_dir.exists("src.log")) << "the source goes once its backup is in place";
    EXPECT_EQ(gunzip(out("X" + d + ".gz")), "first");
    ASSERT_TRUE(backup("second", 2));
    ASSERT_TRUE(backup("third", 2));
    EXPECT_EQ(gunzip(out("X" + d + ".gz")), "third");
    EXPECT_EQ(gunzip(out("X" + d + ".1.gz")), "second");
    EXPECT_EQ(gunzip(out("X" + d + ".2.gz")), "first");
    ASSERT_TRUE(backup("fourth", 2));
    EXPECT_EQ(gunzip(out("X" + d + ".gz")), "fourth");
    EXPECT_EQ(gunzip(out("X" + d + ".1.gz")), "third");
    EXPECT_EQ(gunzip(out("X" + d + ".2.gz")), "second");
    EXPECT_EQ(names(m_dir, "out"), (std::set<std::string>{"X" + d + ".gz", "X" + d + ".1.gz", "X" + d + ".2.gz"}));
    EXPECT_TRUE(m_log.contains("Successfully compressed " + m_dir.native("src.log") + " to ")) << m_log.all();
    EXPECT_TRUE(m_log.contains("Temporary file " + m_dir.native("src.log") + ".")) << m_log.all();

    // With nothing older kept the newest simply replaces the one before.
    ASSERT_TRUE(backup("fifth", 0));
    EXPECT_EQ(names(m_dir, "out"), (std::set<std::string>{"X" + d + ".gz"}));
    EXPECT_EQ(gunzip(out("X" + d + ".gz")), "fifth");
}

TEST_F(TwFileBackupperTest, PrunesOnlyItsOwnBackups) {
    const std::string d = today();
    const std::set<std::string> strangers = {"other.log.20-01-01.gz", "X.20-01-0a.gz", "X.foo.gz", "X.20-01-01.txt",
                                             "X",  "X.20-01-01.gz.bak", "XY.20-01-01.gz", "X.2020-01-01.gz"};
    for (const auto& n : strangers)
        m_dir.write("out/" + n, "keep");
    for (const char* old : {"X.19-12-31.gz", "X.20-01-01.gz", "X.20-01-01.1.gz"})
        m_dir.write(std::string("out/") + old, "old");
    ASSERT_TRUE(backup("new", 1));
    std::set<std::string> expected = strangers;
    expected.insert("X.20-01-01.gz");  // the newest older backup
    expected.insert("X" + d + ".gz");
    EXPECT_EQ(names(m_dir, "out"), expected);

    // With a fixed suffix only names with exactly that suffix take part.
    m_dir.write("out/X.v2.gz", "old");
    m_dir.write("out/X.v2.1.gz", "older");
    ASSERT_TRUE(backup("fixed", 0, ".v2"));
    expected.erase("X.v2.1.gz");
    expected.insert("X.v2.gz");
    EXPECT_EQ(names(m_dir, "out"), expected);
    EXPECT_EQ(gunzip(out("X.v2.gz")), "fixed");
}

TEST_F(TwFileBackupperTest, FailuresKeepTheSource) {
    // A name with a directory part touches nothing.
    m_dir.write("src.log", "text");
    EXPECT_FALSE(TwFileBackupper::backupFile(m_dir.tw("src.log"), u"", u"sub/X", 1, m_dir.tw("out"), u"", 9, true, true));
    EXPECT_TRUE(m_log.contains("Argument outputFileName cannot contain path. sub/X")) << m_log.all();
    EXPECT_EQ(names(m_dir, ""), (std::set<std::string>{"src.log"}));

    // A source that cannot be read is no empty file: it stays, and no backup appears.
    m_log.clear();
    m_dir.mkdirs("unreadable");
    EXPECT_FALSE(TwFileBackupper::backupFile(m_dir.tw("unreadable"), u"", u"X", 1, m_dir.tw("out"), u"", 9, true, true));
    EXPECT_TRUE(m_dir.exists("unreadable"));
    EXPECT_TRUE(m_log.contains("Failed to make a backup file (zip) of " + m_dir.native("unreadable"))) << m_log.all();
    EXPECT_TRUE(m_log.contains("Faied to make backup. The original file " + m_dir.native("unreadable") + " remains."));
    EXPECT_EQ(names(m_dir, ""), (std::set<std::string>{"src.log", "unreadable"})) << "the temporary file is gone";

    // A target directory two levels down is not made: the install fails.
    m_log.clear();
    EXPECT_FALSE(TwFileBackupper::backupFile(m_dir.tw("src.log"), u"", u"X", 1, m_dir.tw("a/b/"), u".s", 9, true, true));
    EXPECT_EQ(readFile(m_dir.native("src.log")), "text");
    EXPECT_TRUE(m_log.contains("Failed to rename temporary file " + m_dir.native("src.log") + ".")) << m_log.all();
    EXPECT_TRUE(m_log.contains(" to " + m_dir.native("a/b/") + "/X.s.gz")) << m_log.all();
    EXPECT_TRUE(m_log.contains("Failed to write out result. The original file " + m_dir.native("src.log") + " remains."));
    EXPECT_EQ(names(m_dir, ""), (std::set<std::string>{"src.log", "unreadable"}));

    // One level is made, and a directory given with its final "/" is not doubled.
    m_log.clear();
    EXPECT_TRUE(TwFileBackupper::backupFile(m_dir.tw("src.log"), u"", u"X", 1, m_dir.tw("a/"), u".s", 9, false, true));
    EXPECT_EQ(gunzip(m_dir.native("a/X.s.gz")), "text");
    EXPECT_TRUE(m_dir.exists("src.log"));
    EXPECT_FALSE(m_log.contains("//")) << m_log.all();
}

TEST(TwFileBackupperParts, TemporaryNamesAreUnique) {
    ScratchDir dir;
    const TwString base = dir.tw("f.log");
    TwString first, second;
    for (int attempt = 0; attempt < 3; ++attempt) {
        first = TwFileBackupper::makeTemporaryFile(base);
        second = TwFileBackupper::makeTemporaryFile(base);
        if (second.size() == first.size() + 1)
            break;  // both within one second
    }
    ASSERT_EQ(first.size(), base.size() + 13);
    EXPECT_EQ(first[base.size()], u'.');
    EXPECT_EQ(second, first + u"1");
    EXPECT_TRUE(dir.exists("f.log" + toUtf8(first.substr(base.size()))));
    EXPECT_TRUE(dir.exists("f.log" + toUtf8(second.substr(base.size()))));
}

TEST(TwFileBackupperParts, NamesAndPaths) {
    struct Split {
        TwString path, dir, name;
    } splits[] = {{u"/var/log/tw1.log", u"/var/log", u"tw1.log"}, {u"tw1.log", u".", u"tw1.log"}, {u"/x", u"/", u"x"}};
    for (const auto& s : splits) {
        TwString d, n;
        TwFileBackupper::splitPath(s.path, d, n);
        EXPECT_EQ(d, s.dir);
        EXPECT_EQ(n, s.name);
    }
    EXPECT_EQ(TwFileBackupper::numberedName(u"/d/X.22-03-01.gz", 0), u"/d/X.22-03-01.gz");
    EXPECT_EQ(TwFileBackupper::numberedName(u"/d/X.22-03-01.gz", 2), u"/d/X.22-03-01.2.gz");
    EXPECT_EQ(TwFileBackupper::numberedName(u"/d.x/plain", 1), u"/d.x/plain.1");

    ScratchDir dir;
    for (const char* n : {"a", "b", "c"})
        dir.write(n, "");
    EXPECT_TRUE(TwFileBackupper::deleteOldestFiles(dir.tw(), {u"a", u"b", u"c"}, 3));
    EXPECT_TRUE(TwFileBackupper::deleteOldestFiles(dir.tw(), {u"a", u"missing", u"c"}, 1));
    EXPECT_FALSE(dir.exists("a"));
    EXPECT_TRUE(dir.exists("b"));
    EXPECT_TRUE(dir.exists("c"));
    dir.write("full/inside", "");
    EXPECT_FALSE(TwFileBackupper::deleteOldestFiles(dir.tw(), {u"full", u"b"}, 1)) << "a directory is no file";

    EXPECT_EQ(TwFileBackupper::moveFile(dir.tw("missing"), dir.tw("x")), 2);
    EXPECT_EQ(TwFileBackupper::moveFile(dir.tw("b"), dir.tw("new/b")), 0);
    EXPECT_EQ(TwFileBackupper::moveFile(dir.tw("c"), dir.tw("deep/er/c")), 1);
    EXPECT_TRUE(TwFileBackupper::deleteFile(dir.tw("missing")));
    EXPECT_TRUE(TwFileBackupper::deleteFile(dir.tw("new/b")));
    EXPECT_FALSE(dir.exists("new/b"));
}

}  // namespace
