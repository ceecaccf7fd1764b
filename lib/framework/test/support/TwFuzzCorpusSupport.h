#pragma once
// The committed inputs of a fuzz target (fuzz/corpus/<target>, QUILLOW_FUZZ_CORPUS_DIR), for the
// tests that replay them through the target's entry function.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace twtest {

// The target's input files, sorted.
inline std::vector<std::string> fuzzCorpusFiles(const std::string& target) {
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

inline std::vector<char> fuzzInput(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace twtest
