#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TwPathFunctions.h"

namespace {

// A fresh directory under the system's temporary folder, removed afterwards.
class TwPathFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/twpath.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // rm copes with trees deeper than a path can name.
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    TwString wpath(const std::string& name) const { return fromUtf8(path(name)); }
    void write(const std::string& name, const std::string& text = "x") const {
        std::ofstream(path(name)) << text;
    }
    static bool present(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_dir;
};

TEST(TwPathText, AbsoluteJoinAndStrip) {
    EXPECT_TRUE(isAbsolutePath(u"/"));
    EXPECT_TRUE(isAbsolutePath(u"/a/b"));
    // Drive letters and backslashes mean nothing in a POSIX path.
    for (const char16_t* rel : {u"", u"a", u"a/b", u"C:", u"C:x", u"\\x", u"./a"})
        EXPECT_FALSE(isAbsolutePath(rel)) << toUtf8(rel);

    EXPECT_EQ(joinPath(u"/a", u"b"), u"/a/b");
    EXPECT_EQ(joinPath(u"/a/", u"b"), u"/a/b");
    EXPECT_EQ(joinPath(u"/a\\", u"b"), u"/a\\/b");

    EXPECT_EQ(absolutePath(u"/x/y"), u"/x/y");
    const TwString cwd = currentDirectory();
    ASSERT_TRUE(isAbsolutePath(cwd));
    EXPECT_EQ(absolutePath(u"C:name"), joinPath(cwd, u"C:name"));

    const std::pair<TwString, TwString> strips[] = {
        {u"/a/", u"/a"}, {u"/a//", u"/a/"}, {u"/a", u"/a"}, {u"a\\", u"a\\"}, {u"", u""}};
    for (auto& s : strips) {
        TwString p = s.first;
        stripTrailingSeparator(p);
        EXPECT_EQ(p, s.second);
    }
}

TEST(TwPathText, ToNarrowUsesTheCodePage) {
    // The default code page is windows-1252: e-acute is one byte, the euro sign 0x80, and a
    // character it lacks becomes '?'.
    EXPECT_EQ(toNarrow(u"a\u00e9\u20ac\u4e2d"), std::string("a\xe9\x80?"));
}

TEST_F(TwPathFunctionsTest, ExistenceTypeAndTime) {
    write("f");
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);

    EXPECT_TRUE(exists(wpath("f")));
    EXPECT_TRUE(exists(wpath("d")));
    EXPECT_FALSE(exists(wpath("missing")));
    EXPECT_FALSE(exists(wpath("dangling")));
    EXPECT_TRUE(exists(u"."));
    EXPECT_TRUE(exists(u".."));
    EXPECT_FALSE(exists(u""));
    EXPECT_FALSE(exists(TwString(1, u'\0') + wpath("f")));
    // A NUL inside must not cut the path down to an existing prefix.
    EXPECT_FALSE(exists(wpath("f") + TwString(1, u'\0') + u"tail"));

    EXPECT_TRUE(isDirectory(wpath("d")));
    EXPECT_FALSE(isDirectory(wpath("f")));
    EXPECT_FALSE(isDirectory(wpath("missing")));

    const struct timespec times[2] = {{1234567890, 0}, {1500000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    EXPECT_EQ(lastWriteTime(wpath("f")), 1500000000);
    EXPECT_EQ(lastWriteTime(wpath("missing")), 0);
}

TEST_F(TwPathFunctionsTest, MakeAndRemoveDirectory) {
    EXPECT_EQ(makeDirectory(wpath("d")), 0);
    EXPECT_TRUE(isDirectory(wpath("d")));
    EXPECT_EQ(makeDirectory(wpath("d")), 0);  // already there
    write("f");
    EXPECT_EQ(makeDirectory(wpath("f")), 0);  // something is there
    EXPECT_EQ(makeDirectory(wpath("no/parent")), ENOENT);

    write("d/inner");
    EXPECT_EQ(removeDirectory(wpath("d")), ENOTEMPTY);
    ASSERT_EQ(::unlink(path("d/inner").c_str()), 0);
    EXPECT_EQ(removeDirectory(wpath("d")), 0);
    EXPECT_FALSE(present(path("d")));
    EXPECT_EQ(removeDirectory(wpath("d")), 0);  // nothing there
    EXPECT_EQ(removeDirectory(wpath("f")), ENOTDIR);
}

TEST_F(TwPathFunctionsTest, RemoveDirectoryRetriesWhileHeld) {
    // Another process holds the directory for a moment; the retries outlast it.
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    write("d/held");
    const int saved = removeDirectoryRetryLimit.exchange(5000);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::unlink(path("d/held").c_str());
    });
    const int err = removeDirectory(wpath("d"));
    releaser.join();
    removeDirectoryRetryLimit = saved;
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(present(path("d")));
}

TEST_F(TwPathFunctionsTest, RacingCallsAgreeOnTheOutcome) {
    // Threads that make or remove the same objects at once all succeed: an object made or
    // removed by another thread in the meantime is what each of them asked for.
    constexpr int kThreads = 8, kObjects = 40;
    std::atomic<int> failures{0};
    auto race = [&](auto call) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                for (int i = 0; i < kObjects; ++i)
                    if (call(wpath("o" + std::to_string(i))) != 0)
                        ++failures;
            });
        go = true;
        for (auto& t : threads)
            t.join();
    };
    race([](const TwString& p) { return makeDirectory(p); });
    EXPECT_EQ(failures.load(), 0);
    race([](const TwString& p) { return removeDirectory(p); });
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kObjects; ++i)
        write("o" + std::to_string(i));
    race([](const TwString& p) { return removeFile(p); });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(present(path("o0")));
}

TEST_F(TwPathFunctionsTest, RemoveFile) {
    write("f");
    write("target", "keep");
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);

    EXPECT_EQ(removeFile(wpath("f")), 0);
    EXPECT_FALSE(present(path("f")));
    EXPECT_EQ(removeFile(wpath("f")), 0);  // nothing there
    EXPECT_EQ(removeFile(u""), 0);
    // Links go themselves, never what they point to.
    EXPECT_EQ(removeFile(wpath("link")), 0);
    EXPECT_FALSE(present(path("link")));
    EXPECT_EQ(read(path("target")), "keep");
    EXPECT_EQ(removeFile(wpath("dangling")), 0);
    EXPECT_FALSE(present(path("dangling")));
    EXPECT_EQ(removeFile(wpath("d")), EISDIR);
    EXPECT_EQ(removeFile(wpath("target") + TwString(1, u'\0')), EINVAL);
    EXPECT_TRUE(present(path("target")));
}

TEST_F(TwPathFunctionsTest, RemoveTreeEmptiesButKeepsTheDirectory) {
    ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
    write("outside/precious", "p");
    ASSERT_EQ(::mkdir(path("t").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("t/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("t/a/b").c_str(), 0755), 0);
    write("t/one");
    write("t/a/two");
    write("t/a/b/three");
    write("t/\xff\xfe-not-utf8");
    ASSERT_EQ(::symlink(path("outside").c_str(), path("t/a/dirlink").c_str()), 0);

    EXPECT_EQ(removeTree(wpath("t")), 0);
    EXPECT_TRUE(isDirectory(wpath("t")));
    EXPECT_EQ(::rmdir(path("t").c_str()), 0) << "the directory is not empty";
    // The link was removed, not followed.
    EXPECT_EQ(read(path("outside/precious")), "p");

    EXPECT_EQ(removeTree(wpath("missing")), 0);
}

TEST_F(TwPathFunctionsTest, RemoveTreeGoesOnAfterAFailure) {
    // A branch deeper than a path can name cannot be removed; everything else goes, and the
    // branch's error is the result.
    ASSERT_EQ(::mkdir(path("t").c_str(), 0755), 0);
    write("t/first");
    write("t/last");
    int fd = ::open(path("t").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string name(250, 'n');
    for (int level = 0; level < 18; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(::openat(fd, "bottom", O_CREAT | O_WRONLY, 0644));
    ::close(fd);

    const int saved = removeFileRetryLimit.exchange(0);
    const int err = removeTree(wpath("t"));
    removeFileRetryLimit = saved;
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_FALSE(present(path("t/first")));
    EXPECT_FALSE(present(path("t/last")));
    EXPECT_TRUE(present(path("t/" + name)));
}

TEST_F(TwPathFunctionsTest, MovePath) {
    write("a", "A");
    write("b", "B");
    EXPECT_EQ(movePath(wpath("a"), wpath("b"), false), EEXIST);
    EXPECT_EQ(read(path("a")), "A");
    EXPECT_EQ(read(path("b")), "B");

    EXPECT_EQ(movePath(wpath("a"), wpath("b"), true), 0);
    EXPECT_FALSE(present(path("a")));
    EXPECT_EQ(read(path("b")), "A");

    EXPECT_EQ(movePath(wpath("b"), wpath("c"), false), 0);
    EXPECT_EQ(read(path("c")), "A");
    EXPECT_EQ(movePath(wpath("missing"), wpath("x"), true), ENOENT);

    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    write("d/in", "I");
    EXPECT_EQ(movePath(wpath("d"), wpath("e"), false), 0);
    EXPECT_EQ(read(path("e/in")), "I");
}

TEST_F(TwPathFunctionsTest, MovePathAcrossFileSystems) {
    char tmpl[] = "/dev/shm/twpath.XXXXXX";
    if (!::mkdtemp(tmpl))
        GTEST_SKIP() << "no second file system";
    const std::string other = tmpl;
    struct stat a {}, b {};
    ::stat(m_dir.c_str(), &a);
    ::stat(other.c_str(), &b);
    if (a.st_dev == b.st_dev) {
        ::rmdir(other.c_str());
        GTEST_SKIP() << "the two folders share a file system";
    }
    const std::string src = path("src");
    write("src", "contents");
    ::chmod(src.c_str(), 0640);
    const struct timespec times[2] = {{1000, 0}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    const std::string dst = other + "/dst";
    {
        std::ofstream(dst) << "old";
    }

    EXPECT_EQ(movePath(fromUtf8(src), fromUtf8(dst), false), EEXIST);
    EXPECT_TRUE(present(src));
    EXPECT_EQ(read(dst), "old");

    EXPECT_EQ(movePath(fromUtf8(src), fromUtf8(dst), true), 0);
    EXPECT_FALSE(present(src));
    EXPECT_EQ(read(dst), "contents");
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);

    // Directories do not move across file systems; the source stays whole.
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    write("d/in");
    EXPECT_EQ(movePath(wpath("d"), fromUtf8(other + "/d"), false), EXDEV);
    EXPECT_TRUE(present(path("d/in")));

    // No temporary copy is left beside the moved file.
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(other)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    std::string cmd = "rm -rf '" + other + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
