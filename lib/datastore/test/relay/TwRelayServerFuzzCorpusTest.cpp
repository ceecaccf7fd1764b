// Replays every committed input of the relay_server fuzz target through its entry function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwFuzzCorpusSupport.h"
#include "TwRelayServerFuzz.h"

namespace {

TEST(TwDatastoreFuzzCorpus, RelayServer) {
    const std::vector<std::string> files = twtest::fuzzCorpusFiles("relay_server");
    ASSERT_FALSE(files.empty()) << "no corpus for relay_server";
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::vector<char> bytes = twtest::fuzzInput(file);
        EXPECT_EQ(twFuzzRelayServer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
    // Nothing of the fuzz volume stays for the tests that follow.
    twFuzzRelayServerFinish();
}

}  // namespace
