#pragma once
// Helpers shared by the framework's tests: capturing log lines, counting heap allocations,
// temporary directories and capturing standard error.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwException.h"
#include "TwString.h"
#include "TwLog.h"

namespace twtest {

// Lines handed to an appender, kept for the test to read.
struct LineStore {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        lines.clear();
    }
};

class CaptureAppender : public TwLogAppender {
public:
    explicit CaptureAppender(std::shared_ptr<LineStore> store) : m_store(std::move(store)) {}
    void append(const std::string& line) override { m_store->add(line); }

private:
    std::shared_ptr<LineStore> m_store;
};

// Gives a category a level and a capturing appender for the life of the object; afterwards the
// category is reset and its switches are undefined again.
class LogCapture {
public:
    LogCapture(TwLogCategory* category, int32_t level = TW_LEVEL_ERROR)
        : m_category(category), m_store(std::make_shared<LineStore>()) {
        m_category->setLevel(level);
        m_category->addAppender(std::make_unique<CaptureAppender>(m_store));
    }
    explicit LogCapture(const std::string& name, int32_t level = TW_LEVEL_ERROR)
        : LogCapture(TwLogManager::instance().getCategory(name), level) {}
    ~LogCapture() {
        m_category->reset();
        m_category->setTimeFormat(TwLogCategory::TIME_UNDEFINED);
        m_category->setFixedFormat(TwLogCategory::TRI_UNDEFINED);
        m_category->setIncludeName(TwLogCategory::TRI_UNDEFINED);
        m_category->setIncludeLevel(TwLogCategory::TRI_UNDEFINED);
        m_category->setIncludeThreadId(TwLogCategory::TRI_UNDEFINED);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    TwLogCategory* category() const { return m_category; }
    std::vector<std::string> lines() const { return m_store->snapshot(); }
    // The lines whose text contains the fragment.
    std::vector<std::string> linesWith(const std::string& fragment) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(fragment) != std::string::npos)
                out.push_back(l);
        return out;
    }
    bool contains(const std::string& fragment) const { return !linesWith(fragment).empty(); }
    // Every line so far, joined.
    std::string all() const {
        std::string s;
        for (const auto& l : lines())
            s += l;
        return s;
    }
    void clear() { m_store->clear(); }

private:
    TwLogCategory* m_category;
    std::shared_ptr<LineStore> m_store;
};

// Captures only the messages of a category's lines: the time, level, name and thread fields
// are switched off for the life of the object.
class MessageCapture {
public:
    explicit MessageCapture(const std::string& name, int32_t level = TW_LEVEL_TRACE) : m_capture(name, level) {
        TwLogCategory* c = m_capture.category();
        c->setTimeFormat(TwLogCategory::TIME_NONE);
        c->setIncludeLevel(TwLogCategory::TRI_FALSE);
        c->setIncludeName(TwLogCategory::TRI_FALSE);
        c->setIncludeThreadId(TwLogCategory::TRI_FALSE);
    }
    // The messages so far (each line is "[message]\n").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : m_capture.lines())
            out.push_back(l.size() >= 3 ? l.substr(1, l.size() - 3) : l);
        return out;
    }
    // True when a message is an error line: "<file>:<line> " and then exactly the text.
    bool hasErrorLine(const std::string& file, const std::string& text) const {
        for (const auto& m : messages()) {
            const size_t space = m.find(' ');
            if (m.rfind(file + ":", 0) == 0 && space != std::string::npos && m.substr(space + 1) == text)
                return true;
        }
        return false;
    }
    void clear() { m_capture.clear(); }

private:
    LogCapture m_capture;
};

// Counts operator new calls made on the calling thread while the object lives, and the bytes
// they asked for.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    long count() const;
    long long bytes() const;

private:
    long m_start;
    long long m_startBytes;
};

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
// The decompressed content of a gzip file, read back by the system's gzip.
std::string gunzip(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Sends file descriptor 2 to a temporary file until text() is called or the object ends.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    // Restores standard error and returns what was written meanwhile.
    std::string text();

private:
    int m_saved = -1;
    std::string m_path;
    std::string m_text;
};

// The message (UTF-8) of the TwException that the call throws, or "(none)".
template <class F>
std::string thrownMessage(F&& call) {
    try {
        call();
    } catch (const TwException& e) {
        return toUtf8(e.getMessage());
    }
    return "(none)";
}

}  // namespace twtest
