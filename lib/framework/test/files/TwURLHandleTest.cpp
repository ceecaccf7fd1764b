// URLs, the file device and URL handles on files in a scratch folder: parsing and its failures,
// opening for reading and writing at offsets, reads, writes, short writes, sizes and copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwBuf.h"
#include "TwException.h"
#include "TwFileURLDevice.h"
#include "TwLog.h"
#include "TwStorage.h"
#include "TwURL.h"
#include "TwURLHandle.h"

namespace {

TwString fileUrl(const ScratchDir& dir, const std::string& rel) { return u"file://" + dir.tw(rel); }

// The status and message of the storage exception that the call throws.
template <class Call>
std::pair<int, TwString> storageFailure(Call&& call) {
    try {
        call();
    } catch (const TwStorageException& e) {
        return {e.getStatus(), e.getMessage()};
    }
    ADD_FAILURE() << "no TwStorageException";
    return {-1, TwString()};
}

TEST(TwURL, ParsesSchemeHostAndPathAsWritten) {
    struct Case {
        const char16_t* text;
        const char16_t* scheme;
        const char16_t* host;
        const char16_t* path;
    } cases[] = {
        {u"file://host/dir/f", u"file", u"host", u"/dir/f"},
        {u"file:///home/u/x", u"file", u"", u"/home/u/x"},
        {u"file://host", u"file", u"host", u""},
        {u"file:///C:/dir/f.txt", u"file", u"", u"/C:/dir/f.txt"},
        // A path that looks like a drive stays the absolute path it is.
        {u"file:///a:/b", u"file", u"", u"/a:/b"},
        {u"FILE:///x", u"FILE", u"", u"/x"},
        {u"file:///a%20b?q#f", u"file", u"", u"/a%20b?q#f"},
    };
    for (const Case& c : cases) {
        TwURL url(c.text);
        EXPECT_TRUE(url.isParsed());
        EXPECT_EQ(url.getText(), c.text);
        EXPECT_EQ(url.getScheme(), c.scheme) << toUtf8(c.text);
        EXPECT_EQ(url.getHost(), c.host) << toUtf8(c.text);
        EXPECT_EQ(url.getPath(), c.path) << toUtf8(c.text);
    }
}

TEST(TwURL, SyntaxFailuresAreInternalErrors) {
    struct Case {
        const char16_t* text;
        const char16_t* message;
    } cases[] = {
        {u"C:\\dir\\f.txt", u"Punctuation missing for C:\\dir\\f.txt"},
        {u"", u"Empty URL"},
        {u"abc", u"Protocol doesn't exist for abc"},
        {u"file:/", u"Punctuation missing for file:/"},
    };
    for (const Case& c : cases) {
        auto failure = storageFailure([&] { TwURL url(c.text); });
        EXPECT_EQ(failure.first, TW_SSTATUS_INTERNAL_ERROR) << toUtf8(c.text);
        EXPECT_EQ(failure.second, c.message);
    }
    // A local path becomes its file key; an empty one is refused by the provider.
    EXPECT_EQ(TwURL(TwPath(u"/srv/x")).getText(), u"file:///srv/x");
    EXPECT_EQ(storageFailure([] { TwURL url{TwPath()}; }).second, u"Empty URL");
}

TEST(TwURLDevice, OnlyTheLowerCaseFileSchemeHasADevice) {
    EXPECT_NE(dynamic_cast<TwFileURLDevice*>(TwURLDevice::create(TwURL(u"file:///x"), 0, -1).get()), nullptr);
    auto failure = storageFailure([] { TwURLHandle handle(TwURL(u"FILE:///x"), 0, -1, true); });
    EXPECT_EQ(failure.first, TW_SSTATUS_INTERNAL_ERROR);
    EXPECT_EQ(failure.second, u"Unknown URL scheme FILE");
    EXPECT_EQ(storageFailure([] { TwURLDevice::create(TwURL(u"mogile://k"), 0, -1); }).second,
              u"Unknown URL scheme mogile");
}

TEST(TwFileURLDevice, WritingAtOffsetsReplacesOrAppends) {
    ScratchDir dir;
    dir.write("f", "old content");
    {
        TwURLHandle handle(fileUrl(dir, "f"), 0, -1, false);
        ASSERT_TRUE(handle.open(false));
        EXPECT_EQ(handle.size(), 0) << "offset 0 starts the file afresh";
        EXPECT_TRUE(handle.write(reinterpret_cast<const uint8_t*>("abc"), 3));
    }
    EXPECT_EQ(readFile(dir.native("f")), "abc");
    {
        TwURLHandle handle(fileUrl(dir, "f"), 3, -1, false);
        EXPECT_TRUE(handle.write(reinterpret_cast<const uint8_t*>("de"), 2)) << "write opens for writing";
    }
    EXPECT_EQ(readFile(dir.native("f")), "abcde");

    TwURLHandle wrong(fileUrl(dir, "f"), 7, -1, false);
    auto failure = storageFailure([&] { wrong.open(false); });
    EXPECT_EQ(failure.first, TW_SSTATUS_UNAVAILABLE);
    EXPECT_EQ(failure.second, u"trying to write to offset 7 but file size is 5");
    EXPECT_FALSE(wrong.isOpen());
    EXPECT_EQ(readFile(dir.native("f")), "abcde");

    // Parents of a new file are made.
    TwURLHandle fresh(fileUrl(dir, "a/b/c/new"), 0, -1, false);
    ASSERT_TRUE(fresh.open(false));
    EXPECT_TRUE(fresh.write(reinterpret_cast<const uint8_t*>("x"), 1));
    fresh.close();
    EXPECT_EQ(readFile(dir.native("a/b/c/new")), "x");
}

TEST(TwFileURLDevice, AResumeOfAMissingFileFailsInsteadOfStoringOnlyTheTail) {
    ScratchDir dir;
    TwURLHandle handle(fileUrl(dir, "gone/f"), 5, -1, false);
    auto failure = storageFailure([&] { handle.open(false); });
    EXPECT_EQ(failure.first, TW_SSTATUS_UNAVAILABLE);
    EXPECT_EQ(failure.second, u"trying to write to offset 5 but file \"" + dir.tw("gone/f") + u"\" does not exist");
    EXPECT_FALSE(dir.exists("gone/f"));
    TwURLHandle quiet(fileUrl(dir, "gone/f"), 5, -1, true);
    EXPECT_FALSE(quiet.write(reinterpret_cast<const uint8_t*>("tail"), 4));
    EXPECT_FALSE(dir.exists("gone/f"));
}

TEST(TwFileURLDevice, PathsWithoutAFolderAreRefusedForWriting) {
    TwURLHandle handle(TwURL(u"file://host"), 0, -1, false);
    auto failure = storageFailure([&] { handle.open(false); });
    EXPECT_EQ(failure.first, TW_SSTATUS_UNAVAILABLE);
    EXPECT_EQ(failure.second, u"path \"\" not absolute");
}

TEST(TwFileURLDevice, MissingFilesToRead) {
    ScratchDir dir;
    const TwString url = fileUrl(dir, "missing");
    TwURLHandle loud(url, 0, -1, false);
    auto failure = storageFailure([&] { loud.open(true); });
    EXPECT_EQ(failure.first, TW_SSTATUS_NOT_FOUND);
    EXPECT_EQ(failure.second.rfind(u"failed stat \"" + dir.tw("missing") + u"\" with error 2", 0), 0u);

    TwURLHandle quiet(url, 0, -1, true);
    EXPECT_FALSE(quiet.open(true));
    uint8_t byte = 0;
    EXPECT_EQ(quiet.read(&byte, 1), -1);
    EXPECT_EQ(quiet.size(), -1);
    EXPECT_EQ(quiet.length(), -1);
    int64_t size = 0, modified = 7;
    EXPECT_FALSE(quiet.getLastModifiedAndSize(size, modified));
    EXPECT_EQ(size, -1);
    EXPECT_EQ(modified, 0);
    TwURLInfo info;
    quiet.getInfo(info);
    EXPECT_EQ(info.size, -1);
    EXPECT_FALSE(info.exists);
    EXPECT_FALSE(info.present);
}

TEST(TwURLHandle, ReadsStopAtTheEndOrWhenTheCountIsMet) {
    ScratchDir dir;
    dir.write("four", "abcd");
    TwURLHandle handle(fileUrl(dir, "four"), 0, -1, false);
    uint8_t bytes[16] = {};
    EXPECT_EQ(handle.read(bytes, 0), 0);
    EXPECT_TRUE(handle.isOpen()) << "a read opens the handle";
    EXPECT_EQ(handle.read(bytes, 10), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "abcd");
    EXPECT_EQ(handle.read(bytes, 10), 0);

    TwURLHandle exact(fileUrl(dir, "four"), 1, -1, false);
    TwBufChain chain(true, 2);
    TwBufCursor writer(chain);
    EXPECT_EQ(exact.read(writer, 3), 3) << "across the chain's chunks";
    EXPECT_EQ(chain.totalLength(), 3u);
    TwBufCursor reader(chain);
    char out[3];
    reader.readExact(out, 3);
    EXPECT_EQ(std::string(out, 3), "bcd");
    EXPECT_EQ(exact.length(), 4) << "the whole file, whatever the offset";

    TwURLHandle beyond(fileUrl(dir, "four"), 100, -1, false);
    EXPECT_TRUE(beyond.open(true));
    EXPECT_EQ(beyond.read(bytes, 4), 0);
    int64_t size = 0, modified = 0;
    EXPECT_TRUE(beyond.getLastModifiedAndSize(size, modified));
    EXPECT_EQ(size, 4);
    struct stat st;
    ASSERT_EQ(::stat(dir.native("four").c_str(), &st), 0);
    EXPECT_EQ(modified, static_cast<int64_t>(st.st_mtime));
}

TEST(TwURLHandle, AReadAtThreeGibibytesStartsThere) {
    ScratchDir dir;
    const int64_t offset = 3LL << 30;
    const int fd = ::open(dir.native("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XYZ", 3, offset), 3);
    ::close(fd);
    TwURLHandle handle(fileUrl(dir, "sparse"), offset + 1, -1, false);
    uint8_t bytes[4] = {};
    EXPECT_EQ(handle.read(bytes, 4), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 2), "YZ");
}

TEST(TwURLHandle, AFailedSeekFailsTheOpen) {
    ScratchDir dir;
    dir.write("f", "abc");
    TwURLHandle handle(fileUrl(dir, "f"), INT64_MAX, -1, false);
    auto failure = storageFailure([&] { handle.open(true); });
    EXPECT_EQ(failure.first, TW_SSTATUS_UNAVAILABLE);
    EXPECT_EQ(failure.second.rfind(u"Couldn't seek to offset 9223372036854775807", 0), 0u);
    EXPECT_FALSE(handle.isOpen());
}

TEST(TwURLHandle, WriteFailures) {
    ScratchDir dir;
    dir.write("f", "abc");
    {
        TwURLHandle reading(fileUrl(dir, "f"), 0, -1, false);
        ASSERT_TRUE(reading.open(true));
        test::LogCapture log("datastore.url.handle", TW_LEVEL_ERROR);
        EXPECT_TRUE(reading.open(false)) << "already open";
        EXPECT_TRUE(log.contains(toUtf8(fileUrl(dir, "f")) + " already opened"));
        EXPECT_TRUE(reading.isReadMode());
        auto failure = storageFailure([&] { reading.write(reinterpret_cast<const uint8_t*>("x"), 1); });
        EXPECT_EQ(failure.first, TW_SSTATUS_INTERNAL_ERROR);
        EXPECT_EQ(failure.second, u"Attempting to write a read-only URL " + fileUrl(dir, "f"));
    }
    EXPECT_EQ(readFile(dir.native("f")), "abc");

    // 200 bytes asked from a buffer that holds 100.
    TwBufChain chain(true, 64);
    TwBufCursor writer(chain);
    writer.write(std::string(100, 'q').data(), 100);
    TwBufCursor reader(chain);
    TwURLHandle short_(fileUrl(dir, "g"), 0, -1, false);
    auto failure = storageFailure([&] { short_.write(reader, 200); });
    EXPECT_EQ(failure.first, TW_SSTATUS_UNAVAILABLE);
    EXPECT_EQ(failure.second, u"write failed - 100 short writes " + fileUrl(dir, "g"));
    short_.close();
    EXPECT_EQ(readFile(dir.native("g")), std::string(100, 'q'));

    TwURLHandle quiet(fileUrl(dir, "h"), 0, -1, true);
    test::LogCapture log("datastore.url.handle", TW_LEVEL_ERROR);
    TwBufChain empty(true, 64);
    TwBufCursor drained(empty);
    EXPECT_FALSE(quiet.write(drained, 5)) << "nothing to take from";
    EXPECT_TRUE(log.contains("write failed - 100 short writes " + toUtf8(fileUrl(dir, "h")) + ", status 2"));
}

TEST(TwURLHandle, CopiesWholeFiles) {
    ScratchDir dir;
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + 7);
    dir.write("src", big);
    dir.write("empty", "");
    dir.write("dst2", "stale");
    {
        TwURLHandle source(fileUrl(dir, "src"), 0, -1, false);
        TwURLHandle target(fileUrl(dir, "out/dst"), 0, -1, false);
        EXPECT_TRUE(TwURLHandle::copy(source, target));
        EXPECT_FALSE(source.isOpen());
        EXPECT_FALSE(target.isOpen());
    }
    EXPECT_EQ(readFile(dir.native("out/dst")), big);
    TwURLHandle empty(fileUrl(dir, "empty"), 0, -1, false);
    TwURLHandle target(fileUrl(dir, "dst2"), 0, -1, false);
    EXPECT_TRUE(TwURLHandle::copy(empty, target));
    EXPECT_EQ(readFile(dir.native("dst2")), "");
    TwURLHandle missing(fileUrl(dir, "nothing"), 0, -1, true);
    TwURLHandle unused(fileUrl(dir, "never"), 0, -1, true);
    EXPECT_FALSE(TwURLHandle::copy(missing, unused));
    EXPECT_FALSE(dir.exists("never"));
}

}  // namespace
