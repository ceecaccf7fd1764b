#include "TestSupport.h"

#include <ace/Log_Category.h>

#include <algorithm>
#include <regex>

#include "TwConfig.h"

namespace {

// ACE keeps each thread's logging state under a thread-specific key that it creates on its first
// log line. glibc keeps the values of keys numbered 32 and above in blocks of its own internal
// allocator, which LeakSanitizer does not scan, so in a test program that has made many keys
// before ACE first logs (one process runs a whole suite), a live thread's logging state looked
// leaked at exit. Creating ACE's key while the program starts gives it a low number.
const bool s_aceLogKeyCreated = ACE_Log_Category::ace_lib().per_thr_obj() != nullptr;

}  // namespace

namespace test {

class LogCapture::Appender : public TwLogAppender {
public:
    explicit Appender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void append(const std::string& line) override {
        std::lock_guard<std::mutex> lk(m_state->lock);
        m_state->lines.push_back(line);
    }

private:
    std::shared_ptr<State> m_state;
};

LogCapture::LogCapture(const std::string& category, int32_t level)
    : m_category(TwLogManager::instance().getCategory(category)), m_state(std::make_shared<State>()) {
    m_category->reset();
    m_category->setLevel(level);
    m_category->addAppender(std::make_unique<Appender>(m_state));
}

LogCapture::~LogCapture() {
    m_category->reset();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lk(m_state->lock);
    return m_state->lines;
}

bool LogCapture::contains(const std::string& text) const {
    return count(text) > 0;
}

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lk(m_state->lock);
    return static_cast<size_t>(std::count_if(m_state->lines.begin(), m_state->lines.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void configureFrom(TwConfigListener& listener, const TwString& xml, bool validate, bool reconfigure) {
    TwConfigManager manager;
    manager.loadString(xml, &listener, validate, reconfigure, TwConfigManager::LOCAL);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {
bool runRegex(const std::string& text, const std::string& pattern, std::vector<std::string>* groups, bool whole) {
    std::smatch m;
    const std::regex re(pattern);
    const bool found = whole ? std::regex_match(text, m, re) : std::regex_search(text, m, re);
    if (found && groups) {
        groups->clear();
        for (const auto& g : m)
            groups->push_back(g.str());
    }
    return found;
}
}  // namespace

bool matchesRegex(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
    return runRegex(text, pattern, groups, true);
}

bool searchRegex(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
    return runRegex(text, pattern, groups, false);
}

std::string escapeRegex(const std::string& literal) {
    static const std::string special = R"(.^$|()[]{}*+?\)";
    std::string out;
    for (char c : literal) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace test
