#pragma once
// What the benchmarks that write to disk share: a scratch folder of their own and the
// super-user token their saves run under.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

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
