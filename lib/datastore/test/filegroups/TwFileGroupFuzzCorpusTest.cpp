// Replays every committed input of the file_group fuzz target through its entry function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwFileGroupFuzz.h"
#include "TwFuzzCorpusSupport.h"
#include "TwTestSupport.h"

namespace {

TEST(TwFuzzCorpus, FileGroup) {
    twtest::MessageCapture quiet("datastore.file.group", TW_LEVEL_NONE);
    const std::vector<std::string> files = twtest::fuzzCorpusFiles("file_group");
    ASSERT_FALSE(files.empty()) << "no corpus for file_group";
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::vector<char> bytes = twtest::fuzzInput(file);
        EXPECT_EQ(twFuzzFileGroup(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        // Every prefix of an input is hostile too: records cut anywhere.
        for (size_t cut = 0; cut < bytes.size(); cut += 97)
            EXPECT_EQ(twFuzzFileGroup(reinterpret_cast<const uint8_t*>(bytes.data()), cut), 0);
    }
}

}  // namespace
