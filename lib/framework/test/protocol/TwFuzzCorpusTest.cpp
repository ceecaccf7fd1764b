// Replays every committed input of the fuzz targets' corpora through their entry functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwFuzzCorpusSupport.h"
#include "TwFuzzTargets.h"

namespace {

void replay(const std::string& target, int (*entry)(const uint8_t*, size_t)) {
    const std::vector<std::string> files = twtest::fuzzCorpusFiles(target);
    ASSERT_FALSE(files.empty()) << "no corpus for " << target;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::vector<char> bytes = twtest::fuzzInput(file);
        EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

TEST(TwFuzzCorpus, MessageReader) { replay("message_reader", twFuzzMessageReader); }
TEST(TwFuzzCorpus, RecordReader) { replay("record_reader", twFuzzRecordReader); }
TEST(TwFuzzCorpus, BufCodec) { replay("buf_codec", twFuzzBufCodec); }

}  // namespace
