#pragma once
// The log manager, its tree of dotted categories and the macros that log sites use.
//
// A log site tests its category's effective level first and composes its message only when the
// line will be written:
//     static TwLogCategory* s_log = TwLogManager::instance().getCategory("framework.lifecycle");
//     TW_LOG_INFO(s_log, "starting " << name);
// Messages and lines are UTF-8; TwString values stream into them (TwString.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

#include "TwConfigListener.h"
#include "TwLogAppender.h"
#include "TwString.h"

class TwConfigElement;

enum : int32_t {
    TW_LEVEL_UNDEFINED = -1,
    TW_LEVEL_NONE = 0,
    TW_LEVEL_CRITICAL = 1,
    TW_LEVEL_SEVERE = 2,
    TW_LEVEL_WARNING = 3,
    TW_LEVEL_NOTICE = 4,
    TW_LEVEL_ERROR = 5,
    TW_LEVEL_INFO = 6,
    TW_LEVEL_DEBUG1 = 7,
    TW_LEVEL_DEBUG2 = 8,
    TW_LEVEL_DEBUG3 = 9,
    TW_LEVEL_TRACE = 10,
    TW_LEVEL_TRACE_TIMING = 11,
};

// The level's name ("none" .. "trace_timing"), "undefined" for any other number.
const char* levelName(int32_t level);
// The level of a name, or TW_LEVEL_UNDEFINED when the name is not in the table.
int32_t levelFromName(const std::string& name);

// The indentation depth of nested dump output; every log site sets it to 0 before composing.
extern std::atomic<int> dumpIndent;
void writeDumpIndent(std::ostream& os);

// Writes "ASSERT: <file>:<line> <text>" at critical level to the root when cond is false.
void reportAssertion(bool cond, const char* file, int line, const std::string& text);

class TwLogCategory {
public:
    // Time field formats and tri-state switches as stored; 0 / 2 mean "inherit".
    enum TimeFormat : int32_t { TIME_UNDEFINED = 0, TIME_NONE = 1, TIME_FULL = 2, TIME_MILLIS = 3 };
    enum TriState : int32_t { TRI_FALSE = 0, TRI_TRUE = 1, TRI_UNDEFINED = 2 };

    TwLogCategory(const std::string& name, TwLogCategory* parent, int32_t level);
    ~TwLogCategory();
    TwLogCategory(const TwLogCategory&) = delete;
    TwLogCategory& operator=(const TwLogCategory&) = delete;

    const std::string& getName() const { return m_name; }
    TwLogCategory* getParent() const { return m_parent; }

    int32_t getLevel() const { return m_level.load(std::memory_order_relaxed); }
    void setLevel(int32_t level) { m_level.store(level, std::memory_order_relaxed); }
    // The first defined level on the way to the root, else error.
    int32_t getEffectiveLevel() const;
    bool isEnabled(int32_t level) const { return getEffectiveLevel() >= level; }

    int32_t getTimeFormat() const { return m_timeFormat.load(std::memory_order_relaxed); }
    void setTimeFormat(int32_t f) { m_timeFormat.store(f, std::memory_order_relaxed); }
    void setFixedFormat(int32_t t) { m_fixedFormat.store(t, std::memory_order_relaxed); }
    void setIncludeName(int32_t t) { m_includeName.store(t, std::memory_order_relaxed); }
    void setIncludeLevel(int32_t t) { m_includeLevel.store(t, std::memory_order_relaxed); }
    void setIncludeThreadId(int32_t t) { m_includeThreadId.store(t, std::memory_order_relaxed); }
    int32_t getFixedFormat() const { return m_fixedFormat.load(std::memory_order_relaxed); }
    int32_t getIncludeName() const { return m_includeName.load(std::memory_order_relaxed); }
    int32_t getIncludeLevel() const { return m_includeLevel.load(std::memory_order_relaxed); }
    int32_t getIncludeThreadId() const { return m_includeThreadId.load(std::memory_order_relaxed); }

    int32_t effectiveTimeFormat() const;
    bool effectiveFixedFormat() const;
    bool effectiveIncludeName() const;
    bool effectiveIncludeLevel() const;
    bool effectiveIncludeThreadId() const;

    int32_t getBucketId() const { return m_bucketId.load(std::memory_order_relaxed); }
    void setBucketId(int32_t id) { m_bucketId.store(id, std::memory_order_relaxed); }

    // Formats one full line and dispatches it; the caller has tested the level.
    void log(int32_t level, const std::string& message);
    // A line with only the time field and the bracketed message.
    void logRaw(const std::string& message);
    // Hands the line to this category's appenders, then to the parent's; a line that met no
    // appender on the whole way goes to the manager's default appender.
    void dispatch(const std::string& line, bool written);

    // The category owns the appender from then on.
    void addAppender(std::unique_ptr<TwLogAppender> appender);
    size_t appenderCount() const;
    // Level back to undefined and every appender removed. The appenders are detached under
    // the lock and destroyed after it, so an appender that logs while it shuts down (a log
    // backup finishing) cannot deadlock with a line being written.
    void reset();
    // Moves every appender into out and sets the level back to undefined, under the lock; the
    // caller destroys them after releasing every log lock.
    void detachAppenders(std::vector<std::unique_ptr<TwLogAppender>>& out);
    // Flushes the appenders of this category and of every ancestor, nearest first.
    void flush();

    // Sets the level, switches, time format and bucket id from a log_manager or logger element
    // and adds an appender for each appender child. Throws TwConfigElementException for a
    // value it does not know.
    void configure(TwConfigElement* element);

    // The text of a full line as log() writes it (exposed for the appenders' tests).
    std::string formatLine(int32_t level, const std::string& message) const;

private:
    friend class TwLogManager;
    std::string timeText(bool fixed, int32_t format) const;

    std::vector<std::unique_ptr<TwLogAppender>> m_appenders;
    std::string m_name;
    TwLogCategory* m_parent;
    std::atomic<int32_t> m_level;
    mutable std::recursive_mutex m_lock;
    std::atomic<int32_t> m_timeFormat{TIME_UNDEFINED};
    std::atomic<int32_t> m_fixedFormat{TRI_UNDEFINED};
    std::atomic<int32_t> m_includeName{TRI_UNDEFINED};
    std::atomic<int32_t> m_includeLevel{TRI_UNDEFINED};
    std::atomic<int32_t> m_includeThreadId{TRI_UNDEFINED};
    std::atomic<int32_t> m_bucketId{0};
};

// The manager is configured from the log_manager element of every configuration loaded:
//     <log_manager level="info" include_thread_id="true">
//         <appender type="file" file_name="${DataDirectory}/tw1.log"/>
//         <logger name="support" level="info"><appender type="file" file_name="${DataDirectory}/QV.sup"/></logger>
//     </log_manager>
// Each pass resets every category, configures the root from log_manager itself, writes the
// start-up lines, then configures each named logger.
class TwLogManager : public TwConfigListener {
public:
    // The process-wide manager, created on first use and ended at process exit.
    static TwLogManager& instance();

    void configure(TwConfigElement* root) override;
    void reconfigure(TwConfigElement* root) override;

    // The category of that full dotted name, created (with missing ancestors) on first use.
    // Never null; categories live until the end of the process.
    TwLogCategory* getCategory(const std::string& name);
    TwLogCategory* getRoot() { return &m_root; }

    // Receives lines for which no category on the way up has an appender (standard error).
    TwLogAppender& getDefaultAppender() { return *m_defaultAppender; }
    // Replaces the default appender (tests capture standard error this way).
    void setDefaultAppender(std::unique_ptr<TwLogAppender> appender);

    // Guards the category map and a whole configuration pass.
    std::recursive_mutex& getLock() { return m_lock; }
    // Every category created so far, root excluded (under the lock).
    std::vector<TwLogCategory*> categories();

    // The reset step of a configuration pass: the root back to error with no appenders, every
    // category back to undefined with no appenders. The appenders are detached under the
    // locks and destroyed after them.
    void resetCategories();

    // Closes every category's appenders, writes "LOGGING ENDS" to the root without a level
    // test, then closes the root's appenders; later lines are dropped. Runs at process exit.
    void shutdown();
    bool isShutDown() const { return m_shutDown.load(); }

private:
    TwLogManager();
    ~TwLogManager();
    TwLogCategory* findOrCreate(const std::string& name);

    std::unordered_map<std::string, std::unique_ptr<TwLogCategory>> m_categories;
    TwLogCategory m_root;
    std::unique_ptr<TwLogAppender> m_defaultAppender;
    std::recursive_mutex m_lock;
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<bool> m_shutDown{false};
};

// A UTF-8 output stream over a fixed 2048-byte buffer inside the object: at most 2047 bytes are
// kept, the excess is dropped, and nothing is allocated on the heap.
class TwLogMsg : public std::ostream {
public:
    TwLogMsg();
    TwLogMsg(const TwLogMsg&) = delete;
    TwLogMsg& operator=(const TwLogMsg&) = delete;
    // The composed text, NUL-terminated; a character cut at the limit is dropped whole.
    const char* text();
    size_t length() const { return m_buf.length(); }

    class LogBuf : public std::streambuf {
    public:
        LogBuf();
        const char* text();
        size_t length() const { return static_cast<size_t>(pptr() - pbase()); }

    protected:
        int_type overflow(int_type ch) override;

    private:
        char m_data[2048];
    };

private:
    LogBuf m_buf;
};

// Traces one function: enter and exit lines at trace level, and a timing line (wall clock and
// process CPU times in milliseconds) at trace_timing.
class TwFunctionTrace {
public:
    TwFunctionTrace(TwLogCategory* category, const char* functionName);
    ~TwFunctionTrace();
    TwFunctionTrace(const TwFunctionTrace&) = delete;
    TwFunctionTrace& operator=(const TwFunctionTrace&) = delete;

private:
    TwLogCategory* m_category;
    const char* m_name;
    bool m_timing = false;
    uint64_t m_startNanos = 0;
    uint64_t m_startUser = 0;
    uint64_t m_startKernel = 0;
};

// The name the datastore's sources use for the function trace.
using TwFunctionTracer = TwFunctionTrace;

// Fetches a category once, at start-up, into a file-level static pointer.
#define TW_LOG_CATEGORY(var, name) static TwLogCategory* const var = TwLogManager::instance().getCategory(name)

#define TW_LOG(category, level, expr)                                  \
    do {                                                               \
        TwLogCategory* tw_log_cat_ = (category);                       \
        if (tw_log_cat_->getEffectiveLevel() >= (level)) {             \
            dumpIndent = 0;                                            \
            std::ostringstream tw_log_s_;                              \
            tw_log_s_ << expr;                                         \
            tw_log_cat_->log((level), tw_log_s_.str());                \
        }                                                              \
    } while (0)

// Lines that report an error begin with the source-location prefix "<file>:<line> ".
#define TW_LOG_AT(category, level, expr) \
    TW_LOG(category, level, baseFileName(__FILE__) << ":" << __LINE__ << " " << expr)

#define TW_LOG_CRITICAL(c, expr) TW_LOG_AT(c, TW_LEVEL_CRITICAL, expr)
#define TW_LOG_SEVERE(c, expr) TW_LOG_AT(c, TW_LEVEL_SEVERE, expr)
#define TW_LOG_ERROR(c, expr) TW_LOG_AT(c, TW_LEVEL_ERROR, expr)
#define TW_LOG_WARNING(c, expr) TW_LOG(c, TW_LEVEL_WARNING, expr)
#define TW_LOG_NOTICE(c, expr) TW_LOG(c, TW_LEVEL_NOTICE, expr)
#define TW_LOG_INFO(c, expr) TW_LOG(c, TW_LEVEL_INFO, expr)
#define TW_LOG_DEBUG1(c, expr) TW_LOG(c, TW_LEVEL_DEBUG1, expr)
#define TW_LOG_DEBUG2(c, expr) TW_LOG(c, TW_LEVEL_DEBUG2, expr)
#define TW_LOG_DEBUG3(c, expr) TW_LOG(c, TW_LEVEL_DEBUG3, expr)
#define TW_LOG_TRACE(c, expr) TW_LOG(c, TW_LEVEL_TRACE, expr)

#define TW_ASSERT(cond, text) reportAssertion(static_cast<bool>(cond), __FILE__, __LINE__, text)
#define TW_TRACE_FUNCTION(category) TwFunctionTrace tw_function_trace_((category), __func__)

#include "TwException.h"
