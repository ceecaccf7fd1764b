#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>
#include <vector>

#include "FileTestSupport.h"
#include "TwTestSupport.h"
#include "TwDirectoryReader.h"

using twtest::LogCapture;

namespace {

std::vector<TwString> listAll(const TwString& path, int& status) {
    std::vector<TwString> names;
    TwDirectoryReader reader(path);
    status = reader.open();
    if (status != 0)
        return names;
    while (reader.next(status))
        names.push_back(reader.getName());
    return names;
}

TEST(TwDirectoryReader, EmptyAndMissingDirectories) {
    ScratchDir dir;
    LogCapture log("framework.stat", TW_LEVEL_DEBUG3);
    int status = -1;
    EXPECT_TRUE(listAll(dir.tw(), status).empty());
    EXPECT_EQ(status, 0);

    TwDirectoryReader missing(dir.tw("nothing"));
    EXPECT_EQ(missing.open(), 2);
    TwDirectoryReader notDir((dir.write("file", "x"), dir.tw("file")));
    EXPECT_EQ(notDir.open(), ENOTDIR);
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST(TwDirectoryReader, HidesOnlyTheTwoDotEntries) {
    ScratchDir dir;
    for (const char* n : {".x", "..x", "...", "a", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80.txt"})
        dir.write(n, "");
    int status = -1;
    std::vector<TwString> names = listAll(dir.tw(), status);
    std::sort(names.begin(), names.end());
    const std::vector<TwString> expected = {u"...", u"..x", u".x", u"a", u"\u00e9t\u00e9", u"\U0001F600.txt"};
    std::vector<TwString> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    EXPECT_EQ(status, 0);
}

TEST(TwDirectoryReader, ListsManyBatchesWithoutLossOrRepeat) {
    // In memory where it can be: creating and removing the entries is what takes the time.
    ScratchDir dir("/dev/shm");
    const int kCount = 100000;
    for (int i = 0; i < kCount; ++i) {
        const std::string p = dir.native("entry-with-a-longer-name-" + std::to_string(i));
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    TwDirectoryReader reader(dir.tw());
    ASSERT_EQ(reader.open(), 0);
    std::vector<bool> seen(kCount, false);
    int status = 0, count = 0;
    const TwString prefix = u"entry-with-a-longer-name-";
    while (reader.next(status)) {
        const TwString& name = reader.getName();
        ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << toUtf8(name);
        const int i = std::stoi(toUtf8(name.substr(prefix.size())));
        ASSERT_FALSE(seen[i]) << "repeated " << i;
        seen[i] = true;
        ++count;
        ASSERT_EQ(reader.getStat().getSize(), 0);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, kCount);
}

// Records what a scan reports, in order.
class Recorder : public TwRecursiveDirectoryScanner {
public:
    using TwRecursiveDirectoryScanner::TwRecursiveDirectoryScanner;
    std::vector<std::string> entries, errors, maxDepth;

protected:
    void onEntry(const TwString& path, const TwFileStat& stat) override {
        entries.push_back(toUtf8(path) + (stat.isDirectory() ? "/" : ""));
    }
    void onError(const TwString& path, int status) override {
        errors.push_back(toUtf8(path) + ":" + std::to_string(status));
    }
    void onMaxDepth(const TwString& path) override { maxDepth.push_back(toUtf8(path)); }
};

// A tree three levels deep: d1/d2/d3 with a file at every level.
void makeTree(const ScratchDir& dir) {
    dir.write("top.txt", "");
    dir.write("d1/f1", "");
    dir.write("d1/d2/f2", "");
    dir.write("d1/d2/d3/f3", "");
    dir.mkdirs("e1");
}

size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(TwRecursiveDirectoryScanner, ReportsDirectoriesByMode) {
    ScratchDir dir;
    makeTree(dir);
    const std::string r = dir.path();
    const std::set<std::string> files = {r + "/top.txt", r + "/d1/f1", r + "/d1/d2/f2", r + "/d1/d2/d3/f3"};
    const std::set<std::string> dirs = {r + "/d1/", r + "/d1/d2/", r + "/d1/d2/d3/", r + "/e1/"};
    for (int mode : {0, 1, 2}) {
        Recorder rec(100, mode);
        rec.scan(dir.tw());
        EXPECT_TRUE(rec.errors.empty());
        std::set<std::string> expected = files;
        if (mode != 2)
            expected.insert(dirs.begin(), dirs.end());
        EXPECT_EQ(std::set<std::string>(rec.entries.begin(), rec.entries.end()), expected) << "mode " << mode;
        EXPECT_EQ(rec.entries.size(), expected.size()) << "mode " << mode;
        if (mode == 2)
            continue;
        // Each directory comes before (mode 1) or after (mode 0) everything below it.
        for (const std::string& d : dirs)
            for (size_t i = 0; i < rec.entries.size(); ++i) {
                const std::string& e = rec.entries[i];
                if (e != d && e.compare(0, d.size(), d) == 0) {
                    if (mode == 1)
                        EXPECT_LT(indexOf(rec.entries, d), i) << d << " before " << e;
                    else
                        EXPECT_GT(indexOf(rec.entries, d), i) << d << " after " << e;
                }
            }
    }
}

TEST(TwRecursiveDirectoryScanner, StopsAtTheMaximumDepth) {
    ScratchDir dir;
    makeTree(dir);
    const std::string r = dir.path();
    Recorder flat(0, 1);
    flat.scan(dir.tw());
    std::sort(flat.maxDepth.begin(), flat.maxDepth.end());
    EXPECT_EQ(flat.maxDepth, (std::vector<std::string>{r + "/d1", r + "/e1"}));
    std::sort(flat.entries.begin(), flat.entries.end());
    EXPECT_EQ(flat.entries, (std::vector<std::string>{r + "/d1/", r + "/e1/", r + "/top.txt"}));

    Recorder two(2, 0);
    two.scan(dir.tw());
    EXPECT_EQ(two.maxDepth, (std::vector<std::string>{r + "/d1/d2/d3"}));
    EXPECT_EQ(std::count(two.entries.begin(), two.entries.end(), r + "/d1/d2/d3/"), 0)
        << "a directory that is not entered is not reported after its content";
    EXPECT_EQ(std::count(two.entries.begin(), two.entries.end(), r + "/d1/d2/f2"), 1);
}

TEST(TwRecursiveDirectoryScanner, NeverEntersLinks) {
    ScratchDir dir;
    dir.write("inside/f", "");
    dir.write("outside/precious", "");
    // A link to the tree's own parent would loop; one to a directory outside leads out of the root.
    ASSERT_EQ(::symlink("..", dir.native("inside/loop").c_str()), 0);
    ASSERT_EQ(::symlink(dir.native("outside").c_str(), dir.native("inside/out").c_str()), 0);
    for (int mode : {0, 1, 2}) {
        Recorder rec(100, mode);
        rec.scan(dir.tw("inside"));
        std::sort(rec.entries.begin(), rec.entries.end());
        const std::string r = dir.path() + "/inside";
        EXPECT_EQ(rec.entries, (std::vector<std::string>{r + "/f", r + "/loop", r + "/out"})) << "mode " << mode;
        EXPECT_TRUE(rec.maxDepth.empty());
    }
}

TEST(TwRecursiveDirectoryScanner, ReportsUnreadableRoot) {
    ScratchDir dir;
    Recorder rec(100, 0);
    rec.scan(dir.tw("missing"));
    EXPECT_EQ(rec.errors, (std::vector<std::string>{dir.path() + "/missing:2"}));
    EXPECT_TRUE(rec.entries.empty());
}

}  // namespace
