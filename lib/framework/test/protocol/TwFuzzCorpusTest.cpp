// Replays every committed input of the fuzz targets' corpora through their entry functions.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TwFuzzTargets.h"

namespace {

std::vector<std::string> corpusFiles(const std::string& target) {
    std::vector<std::string> files;
    const std::string dir = std::string(QUILLOW_FUZZ_CORPUS_DIR) + "/" + target;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const std::string& target, int (*entry)(const uint8_t*, size_t)) {
    const std::vector<std::string> files = corpusFiles(target);
    ASSERT_FALSE(files.empty()) << "no corpus for " << target;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

TEST(TwFuzzCorpus, MessageReader) { replay("message_reader", twFuzzMessageReader); }
TEST(TwFuzzCorpus, RecordReader) { replay("record_reader", twFuzzRecordReader); }
TEST(TwFuzzCorpus, BufCodec) { replay("buf_codec", twFuzzBufCodec); }

}  // namespace
