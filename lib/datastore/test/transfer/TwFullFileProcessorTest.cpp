// Deltas against librsync signatures: signatures made and deltas applied by librsync's own
// rdiff, so that the delta written here is judged by the tool that defines the format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwException.h"
#include "TwFullFileProcessor.h"
#include "TwLog.h"
#include "TwURLHandle.h"

namespace {

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

TwString url(const ScratchDir& dir, const std::string& rel) { return u"file://" + dir.tw(rel); }

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Writes the delta of "new" against the signature of "old" through the processors, patches
// "old" with it by rdiff and returns the patched bytes.
std::string roundTrip(const ScratchDir& dir, const std::string& oldBytes, const std::string& newBytes) {
    dir.write("old", oldBytes);
    dir.write("new", newBytes);
    EXPECT_TRUE(run("rdiff -f signature " + dir.native("old") + " " + dir.native("sig")));
    TwRsyncSignature signature;
    signature.load(TwURL(url(dir, "sig")));
    EXPECT_TRUE(signature.isLoaded());
    {
        TwURLHandle output(url(dir, "delta"), 0, -1, true);
        TwURLHandle input(url(dir, "new"), 0, -1, true);
        TwRsyncDeltaGenerator generator(signature, output);
        TwFullFileProcessor processor(generator, input, newBytes.size());
        processor.processFull();
    }
    signature.free();
    ::unlink(dir.native("patched").c_str());
    EXPECT_TRUE(run("rdiff -f patch " + dir.native("old") + " " + dir.native("delta") + " " + dir.native("patched")));
    return readFile(dir.native("patched"));
}

TEST(TwRsyncDeltaGenerator, PatchedDeltasRebuildTheNewFile) {
    ScratchDir dir;
    const std::string old = randomBytes(1 << 20, 1);
    std::string middle = old;
    middle.replace(500000, 1000, randomBytes(3000, 2));
    std::string end = old;
    end.resize(old.size() - 777);
    end += randomBytes(4321, 3);
    EXPECT_EQ(roundTrip(dir, old, middle), middle);
    const size_t deltaSize = readFile(dir.native("delta")).size();
    EXPECT_LT(deltaSize, 64u * 1024) << "the unchanged blocks travel as copies";
    EXPECT_EQ(roundTrip(dir, old, end), end);
    // Inputs of no chunk, exactly one, and one and a byte.
    for (size_t size : {size_t(0), size_t(65536), size_t(65537)}) {
        const std::string input = randomBytes(size, static_cast<unsigned>(size) + 9);
        EXPECT_EQ(roundTrip(dir, old.substr(0, 100000), input), input) << size;
    }
}

TEST(TwRsyncSignature, BrokenSignaturesAreRefused) {
    ScratchDir dir;
    dir.write("old", randomBytes(200000, 4));
    ASSERT_TRUE(run("rdiff -f signature " + dir.native("old") + " " + dir.native("sig")));
    const std::string good = readFile(dir.native("sig"));
    dir.write("garbage", randomBytes(5000, 5));
    dir.write("cut", good.substr(0, good.size() - 7));
    dir.write("header", good.substr(0, 6));
    for (const char* name : {"garbage", "cut", "header"}) {
        TwRsyncSignature signature;
        EXPECT_THROW(signature.load(TwURL(url(dir, name))), TwInvalidRsyncSignature) << name;
        EXPECT_FALSE(signature.isLoaded());
    }
    TwRsyncSignature missing;
    try {
        missing.load(TwURL(url(dir, "none")));
        ADD_FAILURE() << "loaded a missing signature";
    } catch (const TwIoException& e) {
        EXPECT_EQ(e.getMessage(), u"Failed to open URL: " + url(dir, "none"));
    }
}

TEST(TwFullFileProcessor, ShortInputsAndRefusingOutputsFail) {
    ScratchDir dir;
    dir.write("old", randomBytes(100000, 6));
    dir.write("new", randomBytes(70000, 7));
    ASSERT_TRUE(run("rdiff -f signature " + dir.native("old") + " " + dir.native("sig")));
    TwRsyncSignature signature;
    signature.load(TwURL(url(dir, "sig")));
    {
        TwURLHandle output(url(dir, "delta"), 0, -1, true);
        TwURLHandle input(url(dir, "new"), 0, -1, true);
        TwRsyncDeltaGenerator generator(signature, output);
        TwFullFileProcessor processor(generator, input, 100000);
        test::LogCapture log("datastore.file.processor", TW_LEVEL_ERROR);
        try {
            processor.processFull();
            ADD_FAILURE() << "a short input passed";
        } catch (const TwIoException& e) {
            EXPECT_EQ(e.getMessage(), u"input file read failed");
        }
        EXPECT_TRUE(log.contains("processFull: read from input file returned 4464 bytes, expected 34464"));
        EXPECT_TRUE(log.contains("read from input file failed with exception: TwIoException: input file read failed"));
    }
    // An output that takes no bytes: a handle already open for reading.
    dir.write("readonly", "x");
    TwURLHandle output(url(dir, "readonly"), 0, -1, true);
    ASSERT_TRUE(output.open(true));
    TwURLHandle input(url(dir, "new"), 0, -1, true);
    TwRsyncDeltaGenerator generator(signature, output);
    TwFullFileProcessor processor(generator, input, 70000);
    try {
        processor.processFull();
        ADD_FAILURE() << "a refusing output passed";
    } catch (const TwFileProcessingException& e) {
        EXPECT_EQ(e.getMessage(), u"Failed to write to handle for URL " + url(dir, "readonly"));
    }
    TwURLHandle missing(url(dir, "nothing"), 0, -1, true);
    EXPECT_THROW(TwFullFileProcessor(generator, missing, 1), TwIoException);
}

}  // namespace
