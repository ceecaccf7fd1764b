#include "TwLog.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "TwPlatformThread.h"
#include "TwPlatformTime.h"
#include "TwStreamAppender.h"

namespace {

struct LevelEntry {
    int32_t level;
    const char* name;
};

// In level order, ending with the undefined entry.
const LevelEntry kLevels[] = {
    {0, "none"},    {1, "critical"}, {2, "severe"}, {3, "warning"}, {4, "notice"}, {5, "error"},
    {6, "info"},    {7, "debug1"},   {8, "debug2"}, {9, "debug3"},  {10, "trace"}, {11, "trace_timing"},
    {-1, "undefined"},
};

}  // namespace

std::atomic<int> dumpIndent{0};

const char* levelName(int32_t level) {
    if (level >= 0 && level <= 11)
        return kLevels[level].name;
    return "undefined";
}

int32_t levelFromName(const std::string& name) {
    for (const auto& e : kLevels)
        if (name == e.name)
            return e.level;
    return TW_LEVEL_UNDEFINED;
}

const char* baseFileName(const char* path) {
    if (!path)
        return "";
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

void writeDumpIndent(std::ostream& os) {
    for (int i = dumpIndent.load(); i > 0; --i)
        os << '\t';
}

void reportAssertion(bool cond, const char* file, int line, const std::string& text) {
    if (cond)
        return;
    TwLogCategory* root = TwLogManager::instance().getRoot();
    if (root->getEffectiveLevel() < TW_LEVEL_CRITICAL)
        return;
    dumpIndent = 0;
    std::ostringstream s;
    s << "ASSERT: " << baseFileName(file) << ":" << line << " " << text;
    root->log(TW_LEVEL_CRITICAL, s.str());
}

// ---------------------------------------------------------------------------------------------
// TwLogCategory

TwLogCategory::TwLogCategory(const std::string& name, TwLogCategory* parent, int32_t level)
    : m_name(name), m_parent(parent), m_level(level) {}

TwLogCategory::~TwLogCategory() {
    std::vector<std::unique_ptr<TwLogAppender>> detached;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        detached.swap(m_appenders);
    }
    detached.clear();
}

int32_t TwLogCategory::getEffectiveLevel() const {
    for (const TwLogCategory* c = this; c; c = c->m_parent) {
        int32_t l = c->m_level.load(std::memory_order_relaxed);
        if (l != TW_LEVEL_UNDEFINED)
            return l;
    }
    return TW_LEVEL_ERROR;
}

int32_t TwLogCategory::effectiveTimeFormat() const {
    for (const TwLogCategory* c = this; c; c = c->m_parent) {
        int32_t f = c->m_timeFormat.load(std::memory_order_relaxed);
        if (f != TIME_UNDEFINED)
            return f;
    }
    return TIME_FULL;
}

namespace {
template <class Get>
bool effectiveSwitch(const TwLogCategory* start, Get get, bool def) {
    for (const TwLogCategory* c = start; c; c = c->getParent()) {
        int32_t v = get(c);
        if (v != TwLogCategory::TRI_UNDEFINED)
            return v == TwLogCategory::TRI_TRUE;
    }
    return def;
}
}  // namespace

bool TwLogCategory::effectiveFixedFormat() const {
    return effectiveSwitch(this, [](const TwLogCategory* c) { return c->getFixedFormat(); }, false);
}
bool TwLogCategory::effectiveIncludeName() const {
    return effectiveSwitch(this, [](const TwLogCategory* c) { return c->getIncludeName(); }, true);
}
bool TwLogCategory::effectiveIncludeLevel() const {
    return effectiveSwitch(this, [](const TwLogCategory* c) { return c->getIncludeLevel(); }, true);
}
bool TwLogCategory::effectiveIncludeThreadId() const {
    return effectiveSwitch(this, [](const TwLogCategory* c) { return c->getIncludeThreadId(); }, true);
}

std::string TwLogCategory::timeText(bool fixed, int32_t format) const {
    const uint64_t micros = TwPlatform::systemTimeMicros();
    char buf[128];
    if (format == TIME_MILLIS) {
        const unsigned long long ms = micros / 1000u;
        std::snprintf(buf, sizeof buf, fixed ? "%020llu" : "%llu", ms);
        return buf;
    }
    const time_t secs = static_cast<time_t>(micros / 1000000u);
    struct tm local {};
    ::localtime_r(&secs, &local);
    if (fixed) {
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d@%02d:%02d:%02d:%03u", local.tm_mon + 1, local.tm_mday,
                      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<unsigned>((micros % 1000000u) / 1000u));
        return buf;
    }
    // The locale's date and time ("%x %X"): in the C locale month/day/two-digit year and
    // hours:minutes:seconds, the form the program's log readers expect.
    size_t n = std::strftime(buf, sizeof buf, "%x %X", &local);
    std::snprintf(buf + n, sizeof buf - n, ":%06u", static_cast<unsigned>(micros % 1000000u));
    return buf;
}

std::string TwLogCategory::formatLine(int32_t level, const std::string& message) const {
    const bool fixed = effectiveFixedFormat();
    const int32_t tf = effectiveTimeFormat();
    std::string line;
    line.reserve(message.size() + 96);
    if (tf != TIME_NONE) {
        line += '[';
        line += timeText(fixed, tf);
        line += "] ";
    }
    if (effectiveIncludeLevel()) {
        std::string name = levelName(level);
        line += '[';
        if (fixed && name.size() < 8)
            line.append(8 - name.size(), ' ');
        line += name;
        line += "] ";
    }
    if (effectiveIncludeName()) {
        std::string name = m_name;
        line += '[';
        if (fixed) {
            if (name.size() > 30)
                name = name.substr(0, 7) + "..." + name.substr(name.size() - 20);
            if (name.size() < 30)
                line.append(30 - name.size(), ' ');
        }
        line += name;
        line += "] ";
    }
    // The thread field is written unless a category on the way up switches it off explicitly:
    // with nothing configured every line carries the thread id.
    if (effectiveIncludeThreadId()) {
        std::string tid = std::to_string(TwPlatform::currentThreadId());
        line += '[';
        if (fixed && tid.size() < 5)
            line.append(5 - tid.size(), ' ');
        line += tid;
        line += "] ";
    }
    line += '[';
    line += message;
    line += "]\n";
    return line;
}

void TwLogCategory::log(int32_t level, const std::string& message) {
    dispatch(formatLine(level, message), false);
}

void TwLogCategory::logRaw(const std::string& message) {
    std::string line;
    const int32_t tf = effectiveTimeFormat();
    if (tf != TIME_NONE) {
        line += '[';
        line += timeText(effectiveFixedFormat(), tf);
        line += "] ";
    }
    line += '[';
    line += message;
    line += "]\n";
    dispatch(line, false);
}

void TwLogCategory::dispatch(const std::string& line, bool written) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& a : m_appenders)
        a->append(line);
    if (!m_appenders.empty())
        written = true;
    if (m_parent) {
        m_parent->dispatch(line, written);
    } else if (!written) {
        TwLogManager& mgr = TwLogManager::instance();
        if (!mgr.isShutDown())
            mgr.getDefaultAppender().append(line);
    }
}

void TwLogCategory::addAppender(std::unique_ptr<TwLogAppender> appender) {
    if (!appender)
        return;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_appenders.push_back(std::move(appender));
}

size_t TwLogCategory::appenderCount() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_appenders.size();
}

void TwLogCategory::reset() {
    std::vector<std::unique_ptr<TwLogAppender>> detached;
    detachAppenders(detached);
    // Destroyed outside the lock.
    detached.clear();
}

void TwLogCategory::detachAppenders(std::vector<std::unique_ptr<TwLogAppender>>& out) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_level.store(TW_LEVEL_UNDEFINED);
    for (auto& a : m_appenders)
        out.push_back(std::move(a));
    m_appenders.clear();
}

void TwLogCategory::flush() {
    for (TwLogCategory* c = this; c; c = c->m_parent) {
        std::lock_guard<std::recursive_mutex> g(c->m_lock);
        for (auto& a : c->m_appenders)
            a->flush();
    }
}

// ---------------------------------------------------------------------------------------------
// TwLogManager

namespace {
TwLogManager* g_manager = nullptr;
std::once_flag g_managerOnce;

void endLogging() {
    if (g_manager)
        g_manager->shutdown();
}
}  // namespace

TwLogManager& TwLogManager::instance() {
    std::call_once(g_managerOnce, [] {
        g_manager = new TwLogManager();
        std::atexit(endLogging);
    });
    return *g_manager;
}

TwLogManager::TwLogManager()
    : TwConfigListener(u"TwLogManager", true), m_root("main", nullptr, TW_LEVEL_ERROR), m_defaultAppender(std::make_unique<TwStreamAppender>()) {}

// The manager is ended by shutdown() at exit and its memory kept, so that a thread still
// running at exit finds valid (silent) categories rather than freed memory.
TwLogManager::~TwLogManager() = default;

TwLogCategory* TwLogManager::getCategory(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return findOrCreate(name);
}

TwLogCategory* TwLogManager::findOrCreate(const std::string& name) {
    auto it = m_categories.find(name);
    if (it != m_categories.end())
        return it->second.get();
    TwLogCategory* parent = &m_root;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        parent = findOrCreate(name.substr(0, dot));
    auto cat = std::make_unique<TwLogCategory>(name, parent, TW_LEVEL_UNDEFINED);
    TwLogCategory* raw = cat.get();
    m_categories.emplace(name, std::move(cat));
    return raw;
}

void TwLogManager::setDefaultAppender(std::unique_ptr<TwLogAppender> appender) {
    std::unique_ptr<TwLogAppender> old;
    {
        // Lines reach the default appender under the root's lock.
        std::lock_guard<std::recursive_mutex> rootLock(m_root.m_lock);
        old = std::move(m_defaultAppender);
        m_defaultAppender = appender ? std::move(appender) : std::make_unique<TwStreamAppender>();
    }
}

std::vector<TwLogCategory*> TwLogManager::categories() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::vector<TwLogCategory*> out;
    out.reserve(m_categories.size());
    for (auto& kv : m_categories)
        out.push_back(kv.second.get());
    return out;
}

void TwLogManager::resetCategories() {
    std::vector<std::unique_ptr<TwLogAppender>> detached;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_root.detachAppenders(detached);
        m_root.setLevel(TW_LEVEL_ERROR);
        for (auto& kv : m_categories)
            kv.second->detachAppenders(detached);
    }
    // Outside every lock: a file appender's destructor waits for its pending backups, which
    // may log or look up categories.
    detached.clear();
}

void TwLogManager::shutdown() {
    bool expected = false;
    if (!m_shuttingDown.compare_exchange_strong(expected, true))
        return;
    // Every category's appenders first (closing files and finishing their backups), then the
    // closing line to the root, then the root's own appenders.
    std::vector<std::unique_ptr<TwLogAppender>> detached;
    std::vector<TwLogCategory*> cats;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (auto& kv : m_categories) {
            kv.second->detachAppenders(detached);
            cats.push_back(kv.second.get());
        }
    }
    detached.clear();
    // Written without a level test, to the root's appenders or standard error.
    m_root.dispatch(m_root.formatLine(TW_LEVEL_CRITICAL, "LOGGING ENDS"), false);
    m_shutDown.store(true);
    for (TwLogCategory* c : cats)
        c->setLevel(TW_LEVEL_NONE);
    m_root.detachAppenders(detached);
    m_root.setLevel(TW_LEVEL_NONE);
    detached.clear();
}

// ---------------------------------------------------------------------------------------------
// TwLogMsg

TwLogMsg::LogBuf::LogBuf() {
    m_data[0] = '\0';
    m_data[sizeof m_data - 1] = '\0';
    setp(m_data, m_data + sizeof m_data - 1);
}

std::streambuf::int_type TwLogMsg::LogBuf::overflow(int_type) {
    // No growth: the excess is dropped and the stream's error state is set.
    return traits_type::eof();
}

const char* TwLogMsg::LogBuf::text() {
    // A cut at the size limit may leave the first bytes of a character at the end: drop them
    // so the text stays valid UTF-8.
    if (pptr() == epptr()) {
        const char* end = pptr();
        const char* p = end;
        while (p > pbase() && end - p < 4 && (static_cast<unsigned char>(p[-1]) & 0xC0) == 0x80)
            --p;
        if (p > pbase()) {
            const unsigned char lead = static_cast<unsigned char>(p[-1]);
            const long need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (end - (p - 1) < need)
                pbump(-static_cast<int>(end - (p - 1)));
        }
    }
    *pptr() = '\0';
    return m_data;
}

TwLogMsg::TwLogMsg() : std::ostream(nullptr) { rdbuf(&m_buf); }

const char* TwLogMsg::text() { return m_buf.text(); }

// ---------------------------------------------------------------------------------------------
// TwFunctionTrace

TwFunctionTrace::TwFunctionTrace(TwLogCategory* category, const char* functionName)
    : m_category(category), m_name(functionName ? functionName : "") {
    const int32_t level = m_category->getEffectiveLevel();
    if (level > TW_LEVEL_TRACE) {
        m_timing = true;
        m_startNanos = TwPlatform::monotonicNanos();
        TwPlatform::ProcessTimes t = TwPlatform::processTimes();
        m_startUser = t.userMicros;
        m_startKernel = t.kernelMicros;
    }
    if (level > TW_LEVEL_DEBUG3)
        TW_LOG(m_category, TW_LEVEL_TRACE, "Enter Function :: " << m_name);
}

TwFunctionTrace::~TwFunctionTrace() {
    if (m_category->getEffectiveLevel() > TW_LEVEL_TRACE && m_timing) {
        const double real = static_cast<double>(TwPlatform::monotonicNanos() - m_startNanos) / 1e6;
        TwPlatform::ProcessTimes t = TwPlatform::processTimes();
        const double user = static_cast<double>(t.userMicros - m_startUser) / 1e3;
        const double sys = static_cast<double>(t.kernelMicros - m_startKernel) / 1e3;
        TW_LOG(m_category, TW_LEVEL_TRACE_TIMING,
               "Timing Function :: " << m_name << " [real: " << real << "ms" << " user: " << user << "ms"
                                     << " system: " << sys << "ms" << "]");
    }
    if (m_category->getEffectiveLevel() > TW_LEVEL_DEBUG3)
        TW_LOG(m_category, TW_LEVEL_TRACE, "Exit Function :: " << m_name);
}
