#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "FileTestSupport.h"
#include "TwTestSupport.h"
#include "TwGZipper.h"

using twtest::LogCapture;

namespace {

// The whole output of a shell command.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

struct GzipHeader {
    unsigned char flags = 0, os = 0;
    uint32_t mtime = 0;
    std::string name;
};

bool parseHeader(const std::string& gz, GzipHeader& h) {
    if (gz.size() < 10 || static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b ||
        gz[2] != 8)
        return false;
    h.flags = static_cast<unsigned char>(gz[3]);
    h.mtime = 0;
    for (int i = 0; i < 4; ++i)
        h.mtime |= static_cast<uint32_t>(static_cast<unsigned char>(gz[4 + i])) << (8 * i);
    h.os = static_cast<unsigned char>(gz[9]);
    if (h.flags & 0x08)
        h.name = std::string(gz.c_str() + 10);
    return true;
}

TEST(TwGZipper, SystemGzipReadsBackTheExactBytes) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"text.log", std::string(5000, 'a') + "line\n"},
        {"two-chunks", randomBytes(2 * 32768, 1)},
        {"odd-size", randomBytes(100001, 2)},
    };
    for (const auto& c : cases) {
        dir.write(c.name, c.content);
        // The source's time, not the time of compression, goes into the header.
        const std::string src = dir.native(c.name);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
        const std::string gz = src + ".gz";
        ASSERT_TRUE(TwGZipper::compressFile(fromUtf8(src), u"", fromUtf8(gz), 9, true)) << c.name;
        EXPECT_EQ(run("gzip -dc '" + gz + "'"), c.content) << c.name;

        GzipHeader h;
        ASSERT_TRUE(parseHeader(readFile(gz), h)) << c.name;
        EXPECT_EQ(h.flags, 0x08) << "a name and nothing else";
        EXPECT_EQ(h.os, 255);
        EXPECT_EQ(h.mtime, 1000000000u);
        EXPECT_EQ(h.name, src) << "an empty header name gives the source path";
        EXPECT_EQ(run("gzip -t '" + gz + "' 2>&1 && echo ok"), "ok\n");
    }
}

TEST(TwGZipper, HeaderNameIsWrittenAsGiven) {
    ScratchDir dir;
    dir.write("a", "x");
    ASSERT_TRUE(TwGZipper::compressFile(dir.tw("a"), u"caf\u00e9.log", dir.tw("a.gz"), 1, true));
    GzipHeader h;
    ASSERT_TRUE(parseHeader(readFile(dir.native("a.gz")), h));
    EXPECT_EQ(h.name, "caf\xc3\xa9.log");
    EXPECT_EQ(run("gzip -dc '" + dir.native("a.gz") + "'"), "x");

    // An existing destination is replaced.
    dir.write("b.gz", std::string(100000, 'z'));
    ASSERT_TRUE(TwGZipper::compressFile(dir.tw("a"), u"", dir.tw("b.gz"), 9, true));
    EXPECT_EQ(run("gzip -dc '" + dir.native("b.gz") + "'"), "x");
}

TEST(TwGZipper, FailuresAreReportedAndReturnFalse) {
    ScratchDir dir;
    LogCapture log("framework.gzipper");

    EXPECT_FALSE(TwGZipper::compressFile(dir.tw("missing"), u"", dir.tw("out.gz"), 9, true));
    EXPECT_TRUE(log.contains("TwGZipper.cpp:"));
    EXPECT_TRUE(log.contains("Input file " + dir.native("missing") + " does not exist.")) << log.all();
    EXPECT_FALSE(dir.exists("out.gz")) << "no destination for a missing source";

    log.clear();
    dir.write("src", "data");
    EXPECT_FALSE(TwGZipper::compressFile(dir.tw("src"), u"", dir.tw("no/such/dir.gz"), 9, true));
    EXPECT_TRUE(log.contains("Failed to open output file: " + dir.native("no/such/dir.gz"))) << log.all();

    log.clear();
    TwString withNul = dir.tw("out.gz");
    withNul += u'\0';
    withNul += u"more";
    EXPECT_FALSE(TwGZipper::compressFile(dir.tw("src"), u"", withNul, 9, true));
    EXPECT_TRUE(log.contains("Failed to open output file: ")) << log.all();
    EXPECT_FALSE(dir.exists("out.gz")) << "a path is never cut short at a NUL";

    // Reading a directory fails at the first read: that is an error, not an empty file.
    log.clear();
    dir.mkdirs("adir");
    EXPECT_FALSE(TwGZipper::compressFile(dir.tw("adir"), u"", dir.tw("adir.gz"), 9, true));
    EXPECT_TRUE(log.contains("Input file read error: " + dir.native("adir"))) << log.all();

    log.clear();
    EXPECT_FALSE(TwGZipper::compressFile(dir.tw("src"), u"", dir.tw("bad-level.gz"), 42, true));
    EXPECT_TRUE(log.contains("zlib deflateInit2 failed. ")) << log.all();
}

TEST(TwGZipper, ReportsToTheConsoleWithoutTheLog) {
    LogCapture log("framework.gzipper");
    TwLogCategory* cat = TwLogManager::instance().getCategory("framework.gzipper");
    testing::internal::CaptureStdout();
    reportLine(false, TW_LEVEL_ERROR, cat, "message \xc3\xa9", "/src/dir/TwThing.cpp", 42);
    reportLine(false, TW_LEVEL_DEBUG1, cat, "not admitted", "TwThing.cpp", 43);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[error] [framework.gzipper] [TwThing.cpp:42] [message \xc3\xa9]\n");
    EXPECT_TRUE(log.lines().empty()) << "the console form bypasses the log";

    testing::internal::CaptureStderr();
    cat->setLevel(TW_LEVEL_DEBUG1);
    reportLine(false, TW_LEVEL_DEBUG1, cat, "detail", "TwThing.cpp", 44);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[debug1] [framework.gzipper] [TwThing.cpp:44] [detail]\n");

    reportLine(true, TW_LEVEL_ERROR, cat, "through the log", "a/b/TwThing.cpp", 45);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[TwThing.cpp:45 through the log]"), std::string::npos) << log.lines()[0];
}

// Current resident memory of the process in KiB.
long residentKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

TEST(TwGZipper, StreamsWithConstantMemory) {
    // A generated stream through a pipe: the source is never held anywhere as a whole, so memory
    // that grows with the input is the compressor's own.
    ScratchDir dir;
    const std::string fifo = dir.native("stream");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const size_t kTotal = 64u << 20;
    const long before = residentKiB();
    std::atomic<long> peak{before};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        std::string block = randomBytes(1 << 20, 7);
        for (size_t sent = 0; sent < kTotal; sent += block.size()) {
            block[sent % block.size()] ^= 0x5a;  // no two blocks alike
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                break;
            peak = std::max(peak.load(), residentKiB());
        }
        ::close(fd);
    });
    const bool ok = TwGZipper::compressFile(fromUtf8(fifo), u"stream", u"/dev/null", 1, true);
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

}  // namespace
