#pragma once
// What the benchmarks that write to disk share: a scratch folder of their own, the random
// file contents they write and the super-user token their saves run under.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "TwAuthToken.h"

// A new folder under the system's temporary folder, removed with everything in it at the end.
struct BenchFolder {
    BenchFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillow-bench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    std::string path;
};

inline TwAuthToken benchSuperToken() {
    return TwAuthToken(u"(local)", u"bench", 0, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"bench");
}

// Fills the bytes from the generator, eight at a time (a tail of fewer than eight stays as it is).
inline void benchFillRandom(std::vector<char>& bytes, std::mt19937_64& rng) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&bytes[i], &v, 8);
    }
}

// Writes the bytes as the whole file at the path; nothing when it cannot be opened.
inline void benchWriteFile(const std::string& path, const std::vector<char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}
