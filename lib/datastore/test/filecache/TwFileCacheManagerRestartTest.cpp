// A download cut short by a killed process resumes at the next start: the manager runs in a
// child process that is killed with SIGKILL halfway through writing the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "TwCacheLimit.h"
#include "TwDatabaseTestSupport.h"
#include "TwFileCacheManagerTestSupport.h"

namespace {

using cmtest::ManagerFixture;
using cmtest::RefListener;
using cmtest::Version;

const char* const kChildDir = "QUILLOW_FILE_CACHE_CHILD_DIR";
const size_t kSize = 1 << 20;

// The child: asks for the download and writes half of the file, then waits to be killed.
TEST(TwFileCacheManagerRestart, ChildDownloadsUntilKilled) {
    const char* dir = std::getenv(kChildDir);
    if (!dir)
        GTEST_SKIP() << "runs as the child of KilledDownloadResumesAtTheNextStart";
    const std::string root = dir;
    ManagerFixture f(&root);
    f.save("doc", {Version{true, false, static_cast<int64_t>(kSize)}});
    TwFileCacheManager& m = f.start(-1);
    m.setCacheLimit(u"small_file", 4 << 20, true);
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("doc"), u"!3_1", &listener, u"small_file", cmtest::kHigh, true, nullptr,
                                   false));
    std::unique_ptr<TwFileGroup> group;
    const std::string source = readFile(f.dir.native("source.bin"));
    ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path("doc"), u"!3_1", source.substr(0, kSize / 2), group, false));
    f.dir.write("child.ready", "");
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(TwFileCacheManagerRestart, KilledDownloadResumesAtTheNextStart) {
    ScratchDir top;
    std::string source(kSize, '\0');
    std::mt19937_64 rng(11);
    for (char& c : source)
        c = static_cast<char>(rng());
    top.write("source.bin", source);

    const std::string filter = "--gtest_filter=TwFileCacheManagerRestart.ChildDownloadsUntilKilled";
    ::setenv(kChildDir, top.path().c_str(), 1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "twdatastore_tests", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::unsetenv(kChildDir);
    ASSERT_GT(child, 0);
    const bool ready = test::waitFor([&] { return top.exists("child.ready"); }, std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(ready) << "the child never reached the middle of its download";
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string root = top.path();
    ManagerFixture f(&root);
    const TwFileInfo cut = f.info("doc");
    ASSERT_TRUE(cut.isResumableDownloadRequested());
    ASSERT_TRUE(cut.isDownloadRequested());  // left by the killed run
    TwFileCacheManager& m = f.start(-1);
    cmtest::TestDownloader downloader(*f.session, m, source);
    ASSERT_TRUE(test::waitFor([&] { return m.getCache(u"small_file").isCached(f.path("doc"), u"!3_1"); }));
    const TwFileInfo done = f.info("doc");
    EXPECT_FALSE(done.isResumableDownloadRequested());
    EXPECT_FALSE(done.isDownloadRequested());
    EXPECT_EQ(uqtest::sha1(readFile(toUtf8(done.getStorageKey().substr(7)))), uqtest::sha1(source));
    EXPECT_EQ(dbtest::cli(f.dir, dbtest::dbFileOf(f.dir, "filecache.db"), "SELECT count(*) FROM TwBase WHERE p LIKE '%/tw/3/doc/%';"),
              "1\n");
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir.native("cache")))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace
