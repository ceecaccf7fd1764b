#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "TwTestSupport.h"
#include "TwDirectoryReader.h"
#include "TwFileStat.h"

using twtest::LogCapture;

namespace {

using namespace TwPlatform;

TEST(TwFileStat, ReadsFilesAndDirectories) {
    ScratchDir dir;
    dir.write("f.txt", "hello");
    dir.mkdirs("d");

    TwFileStat file;
    ASSERT_EQ(file.stat(dir.tw("f.txt")), 0);
    EXPECT_EQ(file.getKind(), TwFileStat::KIND_STAT);
    EXPECT_EQ(file.getSize(), 5);
    EXPECT_EQ(file.getAttributes(), FILE_ATTR_NORMAL);
    EXPECT_FALSE(file.isDirectory());
    struct stat st {};
    ASSERT_EQ(::stat(dir.native("f.txt").c_str(), &st), 0);
    EXPECT_EQ(file.getFileId(), static_cast<int64_t>(st.st_ino));
    EXPECT_EQ(fileTimeToSeconds(file.getLastWriteTime()), st.st_mtime);
    EXPECT_NE(file.getCreationTime(), 0);

    TwFileStat d;
    ASSERT_EQ(d.stat(dir.tw("d")), 0);
    EXPECT_TRUE(d.isDirectory());
    TwFileStat root;
    EXPECT_EQ(root.stat(u"/"), 0);
    EXPECT_TRUE(root.isDirectory());

    ASSERT_EQ(::chmod(dir.native("f.txt").c_str(), 0444), 0);
    TwFileStat ro;
    ASSERT_EQ(ro.stat(dir.tw("f.txt")), 0);
    EXPECT_EQ(ro.getAttributes(), FILE_ATTR_READONLY);
}

TEST(TwFileStat, MissingPathLeavesItEmpty) {
    ScratchDir dir;
    LogCapture log("framework.stat", TW_LEVEL_DEBUG2);
    TwFileStat s;
    EXPECT_EQ(s.stat(dir.tw("missing")), 2);
    EXPECT_EQ(s.getKind(), TwFileStat::KIND_EMPTY);
    EXPECT_EQ(s.getSize(), -1);
    EXPECT_EQ(s.getFileId(), -1);
    EXPECT_EQ(s.getLastWriteTime(), 0);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "size: -1; attr: ");
    EXPECT_TRUE(log.contains("failed CreateFile \"" + dir.native("missing") +
                             "\" with error 2: No such file or directory"))
        << log.all();

    EXPECT_EQ(s.stat(dir.tw("missing/below")), 2);
    dir.write("file", "");
    EXPECT_EQ(s.stat(dir.tw("file/below")), ENOTDIR);
    TwString withNul = dir.tw("file");
    withNul += u'\0';
    EXPECT_EQ(s.stat(withNul), EINVAL) << "a NUL would name another file";
    EXPECT_EQ(s.getKind(), TwFileStat::KIND_EMPTY);
}

TEST(TwFileStat, EntryStatusMatchesPathStatus) {
    ScratchDir dir;
    dir.write("a.bin", std::string(10000, 'x'));
    dir.mkdirs("sub");
    TwDirectoryReader reader(dir.tw());
    ASSERT_EQ(reader.open(), 0);
    int status = 0, seen = 0;
    while (reader.next(status)) {
        ++seen;
        TwFileStat byPath;
        ASSERT_EQ(byPath.stat(reader.getFullPath()), 0);
        const TwFileStat& entry = reader.getStat();
        EXPECT_EQ(entry.getKind(), TwFileStat::KIND_ENTRY);
        EXPECT_EQ(entry.getAttributes(), byPath.getAttributes());
        EXPECT_EQ(entry.getSize(), byPath.getSize());
        EXPECT_EQ(entry.getCreationTime(), byPath.getCreationTime());
        EXPECT_EQ(entry.getLastWriteTime(), byPath.getLastWriteTime());
        EXPECT_EQ(entry.getFileId(), byPath.getFileId());
        std::ostringstream os;
        os << entry;
        EXPECT_EQ(os.str(), reader.getName() == u"sub" ? "size: " + std::to_string(entry.getSize()) + "; attr: DIRECTORY"
                                                       : std::string("size: 10000; attr: NORMAL"));
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, 2);
}

TEST(TwFileStat, LinksAreFollowedByPathButNotInListings) {
    ScratchDir dir;
    dir.mkdirs("target");
    ASSERT_EQ(::symlink(dir.native("target").c_str(), dir.native("link").c_str()), 0);
    TwFileStat byPath;
    ASSERT_EQ(byPath.stat(dir.tw("link")), 0);
    EXPECT_TRUE(byPath.isDirectory());

    TwDirectoryReader reader(dir.tw());
    ASSERT_EQ(reader.open(), 0);
    int status = 0;
    bool sawLink = false;
    while (reader.next(status))
        if (reader.getName() == u"link") {
            sawLink = true;
            EXPECT_EQ(reader.getStat().getAttributes(), FILE_ATTR_REPARSE_POINT);
        }
    EXPECT_TRUE(sawLink);
}

}  // namespace
