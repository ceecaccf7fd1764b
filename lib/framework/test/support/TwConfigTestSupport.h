#pragma once
// Small additions to the shared test helpers for the configuration tests.
#include <string>

#include "TwTestSupport.h"

namespace twtest {

// Writes the file below the directory and returns its path.
inline std::string writeIn(const TempDir& dir, const std::string& name, const std::string& content) {
    writeFile(dir.file(name), content);
    return dir.file(name);
}

inline size_t countWith(const LogCapture& log, const std::string& fragment) { return log.linesWith(fragment).size(); }

inline std::string joined(const LogCapture& log) {
    std::string s;
    for (const auto& l : log.lines())
        s += l;
    return s;
}

}  // namespace twtest
