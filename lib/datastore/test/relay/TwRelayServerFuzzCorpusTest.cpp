// Replays every committed input of the relay_server fuzz target through its entry function.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TwRelayServerFuzz.h"
#include "TwTestSupport.h"
#include "TwVolumeManager.h"
#include "TwVolumeRelayServer.h"

namespace {

TEST(TwFuzzCorpus, RelayServer) {
    const std::string dir = std::string(QUILLOW_FUZZ_CORPUS_DIR) + "/relay_server";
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
        EXPECT_EQ(twFuzzRelayServer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
    // The fuzz volume leaves the process's volume manager as the other tests expect it.
    TwVolumeManager::instance().stop();
    TwVolumeRelayServerConfig::instance()->setVolumeId(0);
}

}  // namespace
