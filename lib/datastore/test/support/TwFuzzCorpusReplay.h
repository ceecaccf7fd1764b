#pragma once
// Replays every committed input of a fuzz target's corpus (fuzz/corpus/<target>) through its
// entry function, and every prefix of each input cut every `step` bytes: hostile input cut
// anywhere.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace twtest {

inline void replayFuzzCorpus(const std::string& target, int (*entry)(const uint8_t*, size_t), size_t step) {
    const std::string dir = std::string(QUILLOW_FUZZ_CORPUS_DIR) + "/" + target;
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
        EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        for (size_t cut = 0; cut < bytes.size(); cut += step)
            EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), cut), 0);
    }
}

}  // namespace twtest
