#pragma once
// A scratch directory per test, and small helpers to lay out files in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "TwString.h"

class ScratchDir {
public:
    // In the temporary directory, or below base when it is a writable directory.
    explicit ScratchDir(const char* base = nullptr) {
        std::filesystem::path root = std::filesystem::temp_directory_path();
        if (base && ::access(base, W_OK) == 0)
            root = base;
        std::string tmpl = (root / "quillow-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            ADD_FAILURE() << "mkdtemp failed";
        m_path = tmpl;
    }
    // An existing directory that another process of the test made; it is left in place.
    struct Existing {};
    ScratchDir(Existing, const std::string& path) : m_path(path), m_owned(false) {}
    ~ScratchDir() {
        if (!m_owned)
            return;
        std::error_code ec;
        // Give back write permission that a test took away, so that everything can go.
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink())
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return m_path; }
    // A path below the directory, as native text and as the engine's text.
    std::string native(const std::string& rel) const { return rel.empty() ? m_path : m_path + "/" + rel; }
    TwString tw(const std::string& rel = "") const { return fromUtf8(native(rel)); }

    void write(const std::string& rel, const std::string& content) const {
        const std::filesystem::path p = native(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void mkdirs(const std::string& rel) const { std::filesystem::create_directories(native(rel)); }
    bool exists(const std::string& rel) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(native(rel), ec));
    }

private:
    std::string m_path;
    bool m_owned = true;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
