#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "TwTestSupport.h"
#include "TwFileOp.h"

using twtest::LogCapture;

namespace {

bool sameDevice(const std::string& a, const std::string& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev;
}

TEST(TwFileOpMkdir, CreatesAndReports) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    EXPECT_EQ(TwFileOp::mkdir(dir.tw(), false), EEXIST);
    EXPECT_EQ(TwFileOp::mkdir(u"/", true), EEXIST);
    EXPECT_TRUE(log.lines().empty()) << log.all();

    EXPECT_EQ(TwFileOp::mkdir(dir.tw("a/b/c"), true), 0);
    EXPECT_TRUE(dir.exists("a/b/c"));
    EXPECT_EQ(TwFileOp::mkdir(dir.tw("a/b/c"), true), EEXIST);
    EXPECT_EQ(TwFileOp::mkdir(dir.tw("trailing blank "), false), 0);
    EXPECT_TRUE(dir.exists("trailing blank "));
    EXPECT_TRUE(log.lines().empty()) << log.all();

    EXPECT_EQ(TwFileOp::mkdir(dir.tw("x/y/z"), false), ENOENT);
    EXPECT_FALSE(dir.exists("x"));
    EXPECT_TRUE(log.contains("TwFileOp.cpp:"));
    EXPECT_TRUE(log.contains("mkdir \"" + dir.native("x/y/z") + "\" failed with error 2: No such file or directory"))
        << log.all();

    dir.write("file", "");
    EXPECT_EQ(TwFileOp::mkdir(dir.tw("file/sub"), true), ENOTDIR);
}

TEST(TwFileOpRmdir, RemovesTreesButNeverFollowsLinks) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    EXPECT_EQ(TwFileOp::rmdir(dir.tw("missing"), true), ENOENT);
    EXPECT_TRUE(log.lines().empty()) << "a missing directory is no failure to report";

    dir.write("tree/f", "1");
    dir.write("tree/sub/g", "2");
    dir.write("tree/sub/deeper/ro", "3");
    ASSERT_EQ(::chmod(dir.native("tree/sub/deeper/ro").c_str(), 0444), 0);
    dir.write("outside/precious", "keep");
    ASSERT_EQ(::symlink(dir.native("outside").c_str(), dir.native("tree/sub/link").c_str()), 0);

    EXPECT_EQ(TwFileOp::rmdir(dir.tw("tree"), false), ENOTEMPTY);
    EXPECT_TRUE(log.contains("rmdir \"" + dir.native("tree") + "\" failed with error 39: Directory not empty"))
        << log.all();
    EXPECT_TRUE(dir.exists("tree/f"));

    log.clear();
    EXPECT_EQ(TwFileOp::rmdir(dir.tw("tree"), true), 0);
    EXPECT_FALSE(dir.exists("tree"));
    EXPECT_EQ(readFile(dir.native("outside/precious")), "keep") << "the link went, not what it points to";
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST(TwFileOpUnlink, DeletesFilesAndLinksThemselves) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    dir.write("ro", "x");
    ASSERT_EQ(::chmod(dir.native("ro").c_str(), 0444), 0);
    EXPECT_EQ(TwFileOp::unlink(dir.tw("ro")), 0);
    EXPECT_FALSE(dir.exists("ro"));

    dir.write("target", "t");
    ASSERT_EQ(::symlink(dir.native("target").c_str(), dir.native("link").c_str()), 0);
    EXPECT_EQ(TwFileOp::unlink(dir.tw("link")), 0);
    EXPECT_TRUE(dir.exists("target"));
    EXPECT_TRUE(log.lines().empty()) << log.all();

    EXPECT_EQ(TwFileOp::unlink(dir.tw("ro")), ENOENT);
    EXPECT_TRUE(log.contains("unlink \"" + dir.native("ro") + "\" failed with error 2: No such file or directory"))
        << log.all();
}

TEST(TwFileOpCopy, CopiesBytes) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    const std::string big(10000, 'b');
    dir.write("src", big);
    EXPECT_EQ(TwFileOp::copy(dir.tw("src"), dir.tw("new/deep/dst"), false, true), 0);
    EXPECT_EQ(readFile(dir.native("new/deep/dst")), big);

    // A longer old destination is cut to the new content.
    dir.write("short", "tiny");
    EXPECT_EQ(TwFileOp::copy(dir.tw("short"), dir.tw("new/deep/dst"), true, false), 0);
    EXPECT_EQ(readFile(dir.native("new/deep/dst")), "tiny");

    // Copying a file onto itself must not destroy it.
    EXPECT_NE(TwFileOp::copy(dir.tw("src"), dir.tw("src"), true, false), 0);
    EXPECT_EQ(readFile(dir.native("src")), big);
    EXPECT_TRUE(log.contains("failed in open dst with error 22")) << log.all();
}

TEST(TwFileOpCopy, ReportsFailures) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    dir.write("dst", "12345");
    // Without overwrite an existing destination ends the copy before the source is opened.
    EXPECT_EQ(TwFileOp::copy(dir.tw("no-source"), dir.tw("dst"), false, false), EEXIST);
    EXPECT_TRUE(log.contains("copy from \"" + dir.native("no-source") + "\" to \"" + dir.native("dst") +
                             "\" failed: dest exists size: 5; attr: NORMAL"))
        << log.all();
    EXPECT_EQ(readFile(dir.native("dst")), "12345");

    log.clear();
    EXPECT_EQ(TwFileOp::copy(dir.tw("no-source"), dir.tw("dst2"), false, false), ENOENT);
    EXPECT_TRUE(log.contains("open \"" + dir.native("no-source") + "\" with flags 0 failed with error 2: "));
    EXPECT_TRUE(log.contains("failed in open src with error 2: No such file or directory")) << log.all();

    log.clear();
    dir.write("src", "x");
    EXPECT_EQ(TwFileOp::copy(dir.tw("src"), dir.tw("missing/dst"), false, false), ENOENT);
    EXPECT_TRUE(log.contains("failed in open dst with error 2")) << log.all();

    // A directory as source opens but cannot be read.
    log.clear();
    dir.mkdirs("adir");
    EXPECT_EQ(TwFileOp::copy(dir.tw("adir"), dir.tw("from-dir"), false, false), EISDIR);
    EXPECT_TRUE(log.contains("failed in recv: read -1 with error 21: Is a directory")) << log.all();
}

TEST(TwFileOpOpen, OpensWithFlagsAndRefusesNul) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    TwFileIo file;
    EXPECT_EQ(TwFileOp::open(dir.tw("f"), file, TwFileOp::WRITE_ONLY | TwFileOp::CREATE | TwFileOp::EXCLUSIVE), 0);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.write("abc", 3), 0);
    file.close();
    EXPECT_EQ(TwFileOp::open(dir.tw("f"), file, TwFileOp::WRITE_ONLY | TwFileOp::CREATE | TwFileOp::EXCLUSIVE), EEXIST);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(TwFileOp::open(dir.tw("f"), file, TwFileOp::WRITE_ONLY | TwFileOp::TRUNCATE), 0);
    file.close();
    EXPECT_EQ(readFile(dir.native("f")), "");

    TwString withNul = dir.tw("f");
    withNul += u'\0';
    withNul += u"x";
    EXPECT_EQ(TwFileOp::open(withNul, file, TwFileOp::READ_ONLY), EINVAL);
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(log.contains("with flags 0 failed with error 22: Invalid argument")) << log.all();
}

TEST(TwFileOpListDirectory, ListsAllNames) {
    ScratchDir dir;
    std::vector<TwString> names = {u"kept"};
    TwFileOp::listDirectory(dir.tw(), names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<TwString>{u".", u"..", u"kept"}));

    dir.write("caf\xc3\xa9", "");
    names.clear();
    TwFileOp::listDirectory(dir.tw() + u"/", names);
    EXPECT_EQ(std::count(names.begin(), names.end(), u"caf\u00e9"), 1);

    names = {u"kept"};
    TwFileOp::listDirectory(dir.tw("missing"), names);
    EXPECT_EQ(names, (std::vector<TwString>{u"kept"}));
}

TEST(TwFileOpMove, RenamesWithinAFileSystem) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    dir.write("a", "A");
    dir.write("b", "B");
    EXPECT_EQ(TwFileOp::move(dir.tw("a"), dir.tw("b"), false, false), EEXIST);
    EXPECT_EQ(readFile(dir.native("b")), "B");
    EXPECT_TRUE(log.contains("windowsMove src=\"" + dir.native("a") + "\" dst=\"" + dir.native("b") +
                             "\" failed with error 17: File exists"))
        << log.all();
    EXPECT_EQ(TwFileOp::move(dir.tw("a"), dir.tw("b"), true, false), 0);
    EXPECT_EQ(readFile(dir.native("b")), "A");

    EXPECT_EQ(TwFileOp::move(dir.tw("b"), dir.tw("p/q/b"), false, false), ENOENT);
    EXPECT_EQ(TwFileOp::move(dir.tw("b"), dir.tw("p/q/b"), false, true), 0);
    EXPECT_EQ(readFile(dir.native("p/q/b")), "A");

    dir.write("folder/x", "x");
    EXPECT_EQ(TwFileOp::move(dir.tw("folder"), dir.tw("renamed"), false, false), 0);
    EXPECT_EQ(readFile(dir.native("renamed/x")), "x");
}

TEST(TwFileOpMove, MovesFoldersEntryByEntry) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    dir.write("src/a.txt", "a");
    dir.write("src/sub/b.txt", "b");
    dir.mkdirs("src/empty");
    ASSERT_EQ(::symlink("sub", dir.native("src/link").c_str()), 0);
    EXPECT_EQ(TwFileOp::windowsMoveBetweenDrives(dir.tw("src"), dir.tw("dst/inner")), 0);
    EXPECT_FALSE(dir.exists("src"));
    EXPECT_EQ(readFile(dir.native("dst/inner/a.txt")), "a");
    EXPECT_EQ(readFile(dir.native("dst/inner/sub/b.txt")), "b");
    EXPECT_TRUE(dir.exists("dst/inner/empty"));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.native("dst/inner/link"), ec)) << "a link moves as a link";

    // Without replace an existing destination stops the move before anything moves.
    dir.write("again/a.txt", "new");
    EXPECT_EQ(TwFileOp::windowsMoveBetweenDrives(dir.tw("again"), dir.tw("dst/inner"), false), EEXIST);
    EXPECT_EQ(readFile(dir.native("again/a.txt")), "new");
    EXPECT_EQ(readFile(dir.native("dst/inner/a.txt")), "a");
    // With it the trees merge and files are replaced.
    EXPECT_EQ(TwFileOp::windowsMoveBetweenDrives(dir.tw("again"), dir.tw("dst/inner"), true), 0);
    EXPECT_EQ(readFile(dir.native("dst/inner/a.txt")), "new");
    EXPECT_EQ(readFile(dir.native("dst/inner/sub/b.txt")), "b");
}

TEST(TwFileOpMove, FolderMoveStopsAtTheFirstFailure) {
    ScratchDir dir;
    LogCapture log("framework.fileop");
    for (const char* n : {"a", "b", "c", "d"})
        dir.write(std::string("src/") + n, n);
    // A file cannot take the place of a directory that holds something.
    dir.write("dst/c/occupied", "");
    EXPECT_EQ(TwFileOp::windowsMoveFolderBetweenDrives(dir.tw("src"), dir.tw("dst")), EISDIR);
    EXPECT_TRUE(dir.exists("src")) << "the source folder stays";
    EXPECT_EQ(readFile(dir.native("src/c")), "c");
    for (const char* n : {"a", "b", "d"})
        EXPECT_NE(dir.exists(std::string("src/") + n), dir.exists(std::string("dst/") + n)) << n << " is in one place";
    EXPECT_TRUE(log.contains("failed with error 21: Is a directory")) << log.all();
}

TEST(TwFileOpMove, CrossesFileSystems) {
    ScratchDir here;
    ScratchDir there("/dev/shm");
    if (sameDevice(here.path(), there.path()))
        GTEST_SKIP() << "no second file system to move to";
    LogCapture log("framework.fileop");
    here.write("x.txt", "payload");
    // Missing parents are made on the other file system whatever createParent says.
    EXPECT_EQ(TwFileOp::move(here.tw("x.txt"), there.tw("b/c/x.txt"), false, false), 0);
    EXPECT_FALSE(here.exists("x.txt"));
    EXPECT_EQ(readFile(there.native("b/c/x.txt")), "payload");

    // An existing target is kept when replacing was not asked for.
    here.write("y.txt", "newer");
    EXPECT_EQ(TwFileOp::move(here.tw("y.txt"), there.tw("b/c/x.txt"), false, false), EEXIST);
    EXPECT_EQ(readFile(there.native("b/c/x.txt")), "payload");
    EXPECT_EQ(readFile(here.native("y.txt")), "newer");
    EXPECT_TRUE(log.contains("windowsMoveBetweenDrives src=\"" + here.native("y.txt") + "\" dst=\"" +
                             there.native("b/c/x.txt") + "\" failed: dest exists"))
        << log.all();
    log.clear();
    EXPECT_EQ(TwFileOp::move(here.tw("y.txt"), there.tw("b/c/x.txt"), true, false), 0);
    EXPECT_EQ(readFile(there.native("b/c/x.txt")), "newer");

    here.write("tree/one", "1");
    here.write("tree/sub/two", "2");
    EXPECT_EQ(TwFileOp::move(here.tw("tree"), there.tw("tree"), false, false), 0);
    EXPECT_FALSE(here.exists("tree"));
    EXPECT_EQ(readFile(there.native("tree/sub/two")), "2");
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

}  // namespace
