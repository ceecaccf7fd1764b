#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "TwFileAppender.h"
#include "TwFileOp.h"
#include "TwLog.h"
#include "TwLogBackupper.h"
#include "TwPlatformFile.h"
#include "TwTestSupport.h"

using twtest::fileExists;
using twtest::readFile;

namespace {

class TwFileAppenderTest : public ::testing::Test {
protected:
    twtest::TempDir dir;
    std::string log = dir.file("tw1.log");
    TwString logName = fromUtf8(log);
};

TEST_F(TwFileAppenderTest, RotatesBeforeTheLineThatFindsTheFileFull) {
    {
        TwFileAppender app(logName, 100, 0);
        EXPECT_EQ(app.getBackupper(), nullptr);
        const std::string line(59, 'a');
        app.append(line + "\n");  // 60
        app.append(line + "\n");  // 120: full now, rotated at the next line
        EXPECT_FALSE(fileExists(log + ".1"));
        app.append("third\n");
        EXPECT_EQ(readFile(log + ".1"), line + "\n" + line + "\n[Rotating log]");
        EXPECT_EQ(readFile(log), "[Log rotated]third\n");
        EXPECT_EQ(app.getSizeWritten(), 19);
    }
    // Without backups each rotation replaces the previous rotated file.
    twtest::writeFile(log, std::string(200, 'b'));
    {
        TwFileAppender app(logName, 100, 0);
        app.append("fourth\n");
    }
    EXPECT_EQ(readFile(log + ".1"), std::string(200, 'b') + "[Rotating log]");
    EXPECT_EQ(readFile(log), "[Log rotated]fourth\n");
}

TEST_F(TwFileAppenderTest, ExistingFileCountsTowardsTheLimitAndZeroMeansNever) {
    twtest::writeFile(log, "old\n");
    {
        TwFileAppender app(logName, 0, 0);
        EXPECT_EQ(app.getSizeWritten(), 4);
        for (int i = 0; i < 50; ++i)
            app.append("some text\n");
    }
    EXPECT_FALSE(fileExists(log + ".1"));
    EXPECT_EQ(readFile(log).size(), 4u + 50 * 10);
}

TEST_F(TwFileAppenderTest, WritesUtf8WithoutMarkAndCountsUtf16Units) {
    // Five euro signs: 15 bytes but 5 units; with the line feed 6, below the limit of 10.
    const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n";
    const std::string smile = "\xF0\x9F\x98\x80";  // two units
    {
        TwFileAppender app(logName, 10, 0);
        app.append(euros);
        EXPECT_EQ(app.getSizeWritten(), 6);
        app.append(smile);
        EXPECT_EQ(app.getSizeWritten(), 8);
    }
    EXPECT_FALSE(fileExists(log + ".1"));
    EXPECT_EQ(readFile(log), euros + smile);
}

TEST_F(TwFileAppenderTest, FailedRenameKeepsWritingAndRetriesAfterAnotherMaxSize) {
    // A non-empty directory of the backup's name can be neither deleted nor replaced.
    ASSERT_EQ(::mkdir((log + ".1").c_str(), 0700), 0);
    twtest::writeFile(log + ".1/keep", "x");
    {
        TwFileAppender app(logName, 10, 0);
        app.append("0123456789\n");                 // 11
        app.append("b\n");                          // rotation fails; threshold 20
        app.append("c\n");                          // 11 + 14 + 19 + 2 + 2 = 48 >= 20: tried again
        ::unlink((log + ".1/keep").c_str());
        ::rmdir((log + ".1").c_str());
        app.append("d\n");                          // 50 >= 30: succeeds
    }
    EXPECT_EQ(readFile(log + ".1"),
              "0123456789\n[Rotating log][Log rotate failed]b\n[Rotating log][Log rotate failed]c\n[Rotating log]");
    EXPECT_EQ(readFile(log), "[Log rotated]d\n");
}

TEST_F(TwFileAppenderTest, UnopenableFileLogsTheFailureAndDropsText) {
    twtest::LogCapture cap("framework.fileop", TW_LEVEL_ERROR);
    cap.category()->setTimeFormat(TwLogCategory::TIME_NONE);
    const std::string missing = dir.file("no/such/dir/x.log");
    {
        TwFileAppender app(fromUtf8(missing), 100, 0);
        EXPECT_EQ(app.getSizeWritten(), -1);
        app.append("lost\n");
    }
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string form = R"(\[error\] \[framework\.fileop\] \[\d+\] \[TwFileOp\.cpp:\d+ open ")" + missing +
                             R"(" with flags 265 failed with error 2: No such file or directory\]\n)";
    EXPECT_TRUE(test::matchesRegex(lines[0], form)) << lines[0];
    EXPECT_FALSE(fileExists(missing));
}

TEST_F(TwFileAppenderTest, BackupperIsGivenTheRotatedFileName) {
    TwFileAppender app(logName, 10, 20);
    ASSERT_NE(app.getBackupper(), nullptr);
    EXPECT_EQ(app.getBackupper()->getBackupFileName(), logName + u".1");
    EXPECT_EQ(app.getBackupper()->getNumBackups(), 20);
    EXPECT_EQ(TwFileAppender::DEFAULT_MAX_SIZE, 10485760);
}

TEST_F(TwFileAppenderTest, EightThreadsNeverInterleave) {
    // Long lines pass through the stream buffer in several writes; the category lock must keep
    // each line whole. The threads log to sibling categories that meet at the appender's.
    TwLogManager& mgr = TwLogManager::instance();
    TwLogCategory* parent = mgr.getCategory("t.threads");
    parent->setLevel(TW_LEVEL_INFO);
    parent->addAppender(std::make_unique<TwFileAppender>(logName, 0, 0));
    const int kThreads = 8, kLines = 300;
    const std::string filler(1500, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            TwLogCategory* cat = mgr.getCategory("t.threads." + std::to_string(t));
            for (int i = 0; i < kLines; ++i)
                TW_LOG_INFO(cat, t << " " << i << " " << filler);
        });
    for (auto& th : threads)
        th.join();
    parent->reset();

    std::istringstream in(readFile(log));
    const std::string form = R"(\[[^\]]+\] \[info\] \[t\.threads\.(\d)\] \[\d+\] \[(\d) (\d+) x{1500}\])";
    std::map<int, int> next;
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> m;
        ASSERT_TRUE(test::matchesRegex(line, form, &m)) << "line " << total << " is cut or mixed";
        const int t = std::stoi(m[2]);
        ASSERT_EQ(std::stoi(m[1]), t);
        ASSERT_EQ(std::stoi(m[3]), next[t]++);
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

TEST(TwFileStreambuf, WritesUtf16UnitsWithoutTheUtf8Flag) {
    twtest::TempDir dir;
    TwPlatform::FileHandle file;
    ASSERT_EQ(file.open(dir.file("u16"), TwPlatform::FileHandle::OPEN_WRITE_ONLY | TwPlatform::FileHandle::OPEN_CREATE), 0);
    // 1022 ASCII bytes put the euro sign across the edge of the 1023-byte buffer.
    const std::string text = std::string(1022, 'a') + "\xE2\x82\xAC" + "\xF0\x9F\x98\x80";
    {
        TwFileOutputStream out(&file, false);
        out << text;
        out.flush();
    }
    std::string expected;
    for (int i = 0; i < 1022; ++i)
        expected += std::string("a\0", 2);
    expected += std::string("\xAC\x20\x3D\xD8\x00\xDE", 6);
    EXPECT_EQ(readFile(dir.file("u16")), expected);
}

TEST(TwFileOp, OpenAppendsAndSharesTheFile) {
    twtest::TempDir dir;
    const std::string path = dir.file("a.txt");
    twtest::writeFile(path, "one\n");
    TwFileIo file;
    ASSERT_EQ(TwFileOp::open(fromUtf8(path), file, TwFileOp::WRITE_ONLY | TwFileOp::APPEND | TwFileOp::CREATE), 0);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.path(), path);
    // Renamed while open, the file keeps receiving what is written.
    ASSERT_EQ(TwPlatform::movePath(path, path + ".1", true), 0);
    ASSERT_EQ(file.write("two\n", 4), 0);
    file.close();
    EXPECT_EQ(file.get(), -1);
    EXPECT_EQ(readFile(path + ".1"), "one\ntwo\n");

    twtest::LogCapture cap("framework.fileop", TW_LEVEL_ERROR);
    EXPECT_EQ(TwFileOp::open(fromUtf8(path), file, TwFileOp::READ_ONLY), ENOENT);
    EXPECT_FALSE(file.isOpen());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_NE(cap.lines()[0].find(" with flags 0 failed with error 2: "), std::string::npos);
}

}  // namespace
