#pragma once
// Helpers of the framework's tests: capturing log lines, a configuration element double and
// waiting for a condition.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwException.h"
#include "TwLog.h"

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

// A configuration element as the framework's listeners read it: children by name, integer
// attributes with a required flag and a default.
class FakeElement {
public:
    FakeElement& set(const TwString& name, const TwString& value) {
        m_attributes[name] = value;
        return *this;
    }
    FakeElement& child(const TwString& name) {
        auto& c = m_children[name];
        if (!c)
            c = std::make_shared<FakeElement>();
        return *c;
    }
    std::shared_ptr<FakeElement> getChild(const TwString& name, bool required) const;
    int32_t getInt(const TwString& name, bool required, int32_t defaultValue) const;

private:
    std::map<TwString, TwString> m_attributes;
    std::map<TwString, std::shared_ptr<FakeElement>> m_children;
};

// Polls the condition until it holds or the time is up; true when it held.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace test
