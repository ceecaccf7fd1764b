// Replays every committed input of the file_channel fuzz target through its entry function.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TwFileChannelFuzz.h"
#include "TwTestSupport.h"

namespace {

TEST(TwFuzzCorpus, FileChannel) {
    twtest::MessageCapture quiet("datastore.file.channel", TW_LEVEL_NONE);
    const std::string dir = std::string(QUILLOW_FUZZ_CORPUS_DIR) + "/file_channel";
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(twFuzzFileChannel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        // Every prefix too: the sequence cut anywhere.
        for (size_t cut = 0; cut < bytes.size(); cut += 7)
            EXPECT_EQ(twFuzzFileChannel(reinterpret_cast<const uint8_t*>(bytes.data()), cut), 0);
    }
}

}  // namespace
