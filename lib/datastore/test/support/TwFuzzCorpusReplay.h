#pragma once
// Replays every committed input of a fuzz target's corpus (fuzz/corpus/<target>) through its
// entry function, and every prefix of each input cut every `step` bytes: hostile input cut
// anywhere.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TwFuzzCorpusSupport.h"

namespace twtest {

inline void replayFuzzCorpus(const std::string& target, int (*entry)(const uint8_t*, size_t), size_t step) {
    const std::vector<std::string> files = fuzzCorpusFiles(target);
    ASSERT_FALSE(files.empty()) << "no corpus for " << target;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::vector<char> bytes = fuzzInput(file);
        EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        for (size_t cut = 0; cut < bytes.size(); cut += step)
            EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), cut), 0);
    }
}

}  // namespace twtest
