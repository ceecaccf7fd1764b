#pragma once
// Collects the lines that one log category writes while the object lives.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwLog.h"

class LogCapture {
public:
    explicit LogCapture(const std::string& category, int32_t level = TW_LEVEL_ERROR)
        : m_cat(TwLogManager::instance().getCategory(category)), m_oldLevel(m_cat->getLevel()) {
        m_cat->setLevel(level);
        m_cat->addAppender(std::make_unique<Sink>(this));
    }
    ~LogCapture() {
        m_cat->reset();
        m_cat->setLevel(m_oldLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    // Whether any line holds the text.
    bool contains(const std::string& text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines())
            s += l;
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }

private:
    class Sink : public TwLogAppender {
    public:
        explicit Sink(LogCapture* owner) : m_owner(owner) {}
        void append(const std::string& line) override {
            std::lock_guard<std::mutex> g(m_owner->m_lock);
            m_owner->m_lines.push_back(line);
        }

    private:
        LogCapture* m_owner;
    };

    TwLogCategory* m_cat;
    int32_t m_oldLevel;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};
