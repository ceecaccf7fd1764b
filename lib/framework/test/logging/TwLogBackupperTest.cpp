#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "FileTestSupport.h"
#include "TwFileAppender.h"
#include "TwFileStat.h"
#include "TwLog.h"
#include "TwLogBackupper.h"
#include "TwTestSupport.h"

namespace {

using twtest::gunzip;

std::vector<std::string> entries(const ScratchDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Counts how often each numbered line "line <n>" occurs in the text.
void countLines(const std::string& text, std::map<int, int>& seen) {
    size_t pos = 0;
    while ((pos = text.find("line ", pos)) != std::string::npos) {
        pos += 5;
        seen[std::atoi(text.c_str() + pos)]++;
    }
}

TEST(TwLogBackupper, StartUpRemovesOnlyUnfinishedCopies) {
    ScratchDir dir;
    for (const char* n : {"tw1.log.1.221231235959", "tw1.log.1.2212312359591", "tw1.log.1.x", "tw1.log.1", "tw1.log",
                          "tw1.log.22-03-01.gz", "tw1.log.10", "other.log.1.x"})
        dir.write(n, "x");
    { TwLogBackupper backupper(dir.tw("tw1.log.1"), 20); }
    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{"other.log.1.x", "tw1.log", "tw1.log.1", "tw1.log.10", "tw1.log.22-03-01.gz"}));
}

TEST(TwLogBackupper, RotatedLogsBecomeDatedBackupsWithNoTextLost) {
    ScratchDir dir;
    TwString date;
    currentTimeText(date, ".%y-%m-%d", false);
    const std::string d = toUtf8(date);
    const int kLines = 60;
    {
        // About 20 lines per file: rotations follow each other while earlier backups still run.
        TwFileAppender appender(dir.tw("tw1.log"), 400, 20);
        for (int i = 0; i < kLines; ++i)
            appender.append("[some log text] line " + std::to_string(i) + "\n");
        // Destroying the appender waits for every queued backup.
    }
    std::map<int, int> seen;
    countLines(readFile(dir.native("tw1.log")), seen);
    int backups = 0;
    for (const std::string& name : entries(dir)) {
        if (name == "tw1.log")
            continue;
        ASSERT_EQ(name.compare(0, 7 + d.size(), "tw1.log" + d), 0) << "only dated backups are left: " << name;
        ASSERT_EQ(name.substr(name.size() - 3), ".gz") << name;
        const std::string text = gunzip(dir.native(name));
        EXPECT_NE(text.find("[Rotating log]"), std::string::npos) << name;
        countLines(text, seen);
        ++backups;
    }
    EXPECT_GE(backups, 3);
    for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(seen[i], 1) << "line " << i;
}

TEST(TwLogBackupper, KeepsTheConfiguredNumberOfBackups) {
    ScratchDir dir;
    {
        TwFileAppender appender(dir.tw("tw1.log"), 100, 3);
        for (int i = 0; i < 6; ++i)
            appender.append(std::string(120, 'a' + i) + "\n");
    }
    std::vector<std::string> backups;
    for (const std::string& name : entries(dir))
        if (name != "tw1.log")
            backups.push_back(name);
    ASSERT_EQ(backups.size(), 3u) << ::testing::PrintToString(backups);
    // The newest three rotations survive: the texts of the lines written second to fourth
    // from last (the last line is still in the log itself).
    std::set<char> kept;
    for (const std::string& name : backups) {
        const std::string text = gunzip(dir.native(name));
        ASSERT_EQ(text.compare(0, 13, "[Log rotated]"), 0) << text;
        kept.insert(text[13]);
    }
    EXPECT_EQ(kept, (std::set<char>{'c', 'd', 'e'}));
    EXPECT_EQ(readFile(dir.native("tw1.log")).substr(13, 1), "f");
}

TEST(TwLogBackupper, FirstRotationDuringTheStartUpCleanUpIsKept) {
    // Many leftovers keep the clean-up busy while the first rotation comes (a log that is
    // already too long rotates at its first line); the clean-up must not take it with it.
    ScratchDir dir("/dev/shm");
    for (int i = 0; i < 3000; ++i) {
        const int fd = ::open(dir.native("tw1.log.1.old" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                              0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    dir.write("tw1.log", std::string(500, 'z') + "\n");
    {
        TwFileAppender appender(dir.tw("tw1.log"), 100, 5);
        appender.append("after\n");
    }
    std::vector<std::string> left = entries(dir);
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0], "tw1.log");
    const std::string text = gunzip(dir.native(left[1]));
    EXPECT_EQ(text, std::string(500, 'z') + "\n[Rotating log]");
}

TEST(TwLogBackupperThreadSafety, ConcurrentLoggingKeepsEveryLine) {
    // Threads log through one category while rotated files are compressed on the backup thread.
    ScratchDir dir;
    TwLogCategory* cat = TwLogManager::instance().getCategory("test.backup.concurrent");
    cat->setLevel(TW_LEVEL_INFO);
    cat->addAppender(std::make_unique<TwFileAppender>(dir.tw("tw1.log"), 2000, 200));
    const int kThreads = 4, kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([cat, t] {
            for (int i = 0; i < kEach; ++i)
                TW_LOG_INFO(cat, "line " << t * kEach + i);
        });
    for (auto& th : threads)
        th.join();
    cat->reset();  // destroys the appender once its backups have run

    std::map<int, int> seen;
    int backups = 0;
    for (const std::string& name : entries(dir)) {
        if (name == "tw1.log") {
            countLines(readFile(dir.native(name)), seen);
        } else {
            ASSERT_EQ(name.substr(name.size() - 3), ".gz") << name;
            countLines(gunzip(dir.native(name)), seen);
            ++backups;
        }
    }
    EXPECT_GT(backups, 5);
    for (int i = 0; i < kThreads * kEach; ++i)
        EXPECT_EQ(seen[i], 1) << "line " << i;
}

}  // namespace
