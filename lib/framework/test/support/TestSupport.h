#pragma once
// Helpers of the framework's tests: capturing log lines, configuring a component from a
// configuration text and waiting for a condition.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwException.h"
#include "TwLog.h"

class TwConfigListener;

namespace test {

// Captures the lines written to one category (and its children) at the given level while
// the capture lives; the category is reset afterwards.
class LogCapture {
public:
    LogCapture(const std::string& category, int32_t level);
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;

private:
    struct State {
        mutable std::mutex lock;
        std::vector<std::string> lines;
    };
    class Appender;
    TwLogCategory* m_category;
    std::shared_ptr<State> m_state;
};

// Loads the configuration text through a private configuration manager and hands its root to
// the listener alone (its rules first when validate is set; reconfigure instead of configure
// when asked). Exceptions of the rules and of the listener propagate.
void configureFrom(TwConfigListener& listener, const TwString& xml, bool validate = true, bool reconfigure = false);

// Regular expressions (ECMAScript grammar), compiled in one place so that the tests do not each
// instantiate <regex>. matchesRegex asks for the whole text; searchRegex for a match anywhere,
// filling groups (the whole match first) when given; escapeRegex quotes a literal.
bool matchesRegex(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);
bool searchRegex(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);
std::string escapeRegex(const std::string& literal);

// Polls the condition until it holds or the time is up; true when it held.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace test
