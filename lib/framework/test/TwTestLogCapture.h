#pragma once
// Collects the messages that one log category writes, for the duration of a test.
#include <memory>
#include <string>
#include <vector>

#include "TwLog.h"

class TwTestLogCapture {
public:
    // Captures the category's lines down to `level`; lines do not reach its ancestors' outputs.
    explicit TwTestLogCapture(const char* category, int32_t level = TW_LEVEL_TRACE) : m_cat(TwLogManager::instance().getCategory(category)) {
        m_cat->reset();
        m_cat->setLevel(level);
        m_cat->setTimeFormat(TwLogCategory::TIME_NONE);
        m_cat->setIncludeLevel(TwLogCategory::TRI_FALSE);
        m_cat->setIncludeName(TwLogCategory::TRI_FALSE);
        m_cat->addAppender(std::make_unique<Appender>(messages));
    }
    ~TwTestLogCapture() {
        m_cat->reset();
        m_cat->setTimeFormat(TwLogCategory::TIME_UNDEFINED);
        m_cat->setIncludeLevel(TwLogCategory::TRI_UNDEFINED);
        m_cat->setIncludeName(TwLogCategory::TRI_UNDEFINED);
    }
    TwTestLogCapture(const TwTestLogCapture&) = delete;
    TwTestLogCapture& operator=(const TwTestLogCapture&) = delete;

    // True when a message is an error line: "<file>:<line> " and then exactly the text.
    bool hasErrorLine(const std::string& file, const std::string& text) const {
        for (const auto& m : messages) {
            const size_t space = m.find(' ');
            if (m.rfind(file + ":", 0) == 0 && space != std::string::npos && m.substr(space + 1) == text)
                return true;
        }
        return false;
    }

    std::vector<std::string> messages;

private:
    class Appender : public TwLogAppender {
    public:
        explicit Appender(std::vector<std::string>& out) : m_out(out) {}
        void append(const std::string& line) override {
            // With the time, level and name switched off a line is "[tid] [message]\n".
            const size_t start = line.find("] [") + 3;
            m_out.push_back(line.substr(start, line.size() - start - 2));
        }

    private:
        std::vector<std::string>& m_out;
    };
    TwLogCategory* m_cat;
};
