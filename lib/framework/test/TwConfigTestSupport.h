#pragma once
// Helpers shared by the framework's tests: captured log lines and scratch directories.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ftw.h>
#include <unistd.h>

#include "TwLog.h"

namespace twtest {

// Collects the lines that reach one category while the object lives; the category is reset
// (level undefined, no appenders) afterwards.
class LogCapture {
public:
    explicit LogCapture(const std::string& category, int32_t level = TW_LEVEL_UNDEFINED)
        : m_category(TwLogManager::instance().getCategory(category)), m_lines(std::make_shared<Lines>()) {
        m_category->addAppender(std::make_unique<Appender>(m_lines));
        if (level != TW_LEVEL_UNDEFINED)
            m_category->setLevel(level);
    }
    ~LogCapture() { m_category->reset(); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(m_lines->lock);
        return m_lines->lines;
    }
    // How many lines contain the text.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines())
            s += l;
        return s;
    }

private:
    struct Lines {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    class Appender : public TwLogAppender {
    public:
        explicit Appender(std::shared_ptr<Lines> lines) : m_lines(std::move(lines)) {}
        void append(const std::string& line) override {
            std::lock_guard<std::mutex> g(m_lines->lock);
            m_lines->lines.push_back(line);
        }

    private:
        std::shared_ptr<Lines> m_lines;
    };

    TwLogCategory* m_category;
    std::shared_ptr<Lines> m_lines;
};

// A fresh directory under the system's temporary directory, removed with its content.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/twtest.XXXXXX");
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        m_path = ::mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~ScratchDir() {
        if (!m_path.empty())
            ::nftw(m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
                   FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }

private:
    std::string m_path;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace twtest
