// Configuration of the log manager and its categories from the XML configuration.
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwDebuggerAppender.h"
#include "TwFileAppender.h"
#include "TwLog.h"
#include "TwOSVersionChecker.h"
#include "TwPath.h"
#include "TwStreamAppender.h"
#include "TwVersion.h"

TW_LOG_CATEGORY(s_log, "framework.log_manager");

namespace {


const int32_t kDefaultMaxSize = static_cast<int32_t>(TwFileAppender::DEFAULT_MAX_SIZE);
const int32_t kDefaultNumBackups = TwFileAppender::DEFAULT_NUM_BACKUPS;
const int32_t kMaxNumBackups = 200;

[[noreturn]] void invalid(const TwString& message) { TW_THROW(s_log, TwConfigElementException(message)); }

int32_t readLevel(TwConfigElement* e) {
    TwString text;
    e->getAttribute(text, u"level", false, u"undefined");
    if (text == u"undefined")
        return TW_LEVEL_UNDEFINED;
    const int32_t level = levelFromName(toUtf8(text));
    if (level == TW_LEVEL_UNDEFINED)
        invalid(u"Invalid logger level: " + text);
    return level;
}

int32_t readTimeFormat(TwConfigElement* e) {
    TwString text;
    e->getAttribute(text, u"time_format", false, u"undefined");
    if (text == u"undefined")
        return TwLogCategory::TIME_UNDEFINED;
    if (text == u"none")
        return TwLogCategory::TIME_NONE;
    if (text == u"full")
        return TwLogCategory::TIME_FULL;
    if (text == u"millis")
        return TwLogCategory::TIME_MILLIS;
    invalid(u"Invalid logger time_format: " + text);
}

int32_t readSwitch(TwConfigElement* e, const TwString& name) {
    TwString text;
    e->getAttribute(text, name, false, u"undefined");
    if (text == u"true")
        return TwLogCategory::TRI_TRUE;
    if (text == u"false")
        return TwLogCategory::TRI_FALSE;
    if (text == u"undefined")
        return TwLogCategory::TRI_UNDEFINED;
    invalid(u"Invalid logger " + name + u": " + text);
}

// Whether a log file of a configuration that came from outside the program stays inside the
// data directory (lexically: "." and ".." resolved, no escape above the directory).
bool insideDataDirectory(const TwString& fileName) {
    TwString dataDirectory;
    if (!TwConfigManager::instance().getProperty(u"DataDirectory", dataDirectory) || dataDirectory.empty())
        return false;
    // Both must be absolute; a ".." at the root stays at the root, as the system resolves it.
    auto normalise = [](const TwString& path, bool& ok) {
        ok = !path.empty() && path[0] == u'/';
        const size_t first = path.find_first_not_of(u'/');
        return TwPath(first == TwString::npos ? TwString(u"/") : u"/" + path.substr(first), u'/');
    };
    bool dirOk = false, fileOk = false;
    const TwPath dir = normalise(dataDirectory, dirOk);
    const TwPath file = normalise(fileName, fileOk);
    return dirOk && fileOk && file != dir && dir.isAncestorOf(file);
}

std::unique_ptr<TwLogAppender> buildAppender(TwConfigElement* e) {
    TwString type;
    e->getAttribute(type, u"type", true);
    if (type == u"stderr")
        return std::make_unique<TwStreamAppender>(TwStreamAppender::STDERR);
    if (type == u"stdout")
        return std::make_unique<TwStreamAppender>(TwStreamAppender::STDOUT);
    if (type == u"win32debug")
        return std::make_unique<TwWin32DebugAppender>();
    if (type != u"file")
        invalid(u"Invalid appender type: " + type);

    TwString fileName;
    e->getAttribute(fileName, u"file_name", true);
    const size_t pid = fileName.find(u"%d");
    if (pid != TwString::npos)
        fileName.replace(pid, 2, fromUtf8(std::to_string(::getpid())));
    const int64_t maxSize = e->getInt(u"max_size", false, kDefaultMaxSize);
    int32_t numBackups = e->getInt(u"num_backups", false, kDefaultNumBackups);
    if (numBackups < 0 || numBackups > kMaxNumBackups)
        numBackups = kMaxNumBackups;
    if (e->isOutsideInput() && !insideDataDirectory(fileName)) {
        TW_LOG_ERROR(s_log, "Log file outside the data directory refused: " << fileName);
        return nullptr;
    }
    return std::make_unique<TwFileAppender>(fileName, maxSize, numBackups);
}

std::string osVersionText() { return toUtf8(TwOSVersionChecker::getVersionString()); }

// "Timezone:+1hr DST:0": the standard offset from UTC in hours and whether daylight saving
// time is in effect now.
void writeTimeZoneLine(TwLogCategory* root) {
    ::tzset();
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // timezone: seconds west of UTC outside daylight saving time.
    const long biasMinutes = ::timezone / 60;
    const float offsetHours = static_cast<float>(-biasMinutes) / 60.0f;
    TW_LOG(root, TW_LEVEL_CRITICAL,
           "Timezone:" << (offsetHours >= 0 ? "+" : "") << offsetHours << "hr DST:" << (local.tm_isdst > 0 ? 1 : 0));
}

}  // namespace

void TwLogCategory::configure(TwConfigElement* element) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    setLevel(readLevel(element));
    setTimeFormat(readTimeFormat(element));
    setBucketId(element->getInt(u"bucketID", false, 0));
    setFixedFormat(readSwitch(element, u"fixed_format"));
    setIncludeLevel(readSwitch(element, u"include_level"));
    setIncludeThreadId(readSwitch(element, u"include_thread_id"));
    setIncludeName(readSwitch(element, u"include_name"));
    TwConfigElementList appenders;
    element->getChildren(appenders, u"appender", false);
    for (auto& a : appenders)
        addAppender(buildAppender(a.get()));
}

void TwLogManager::configure(TwConfigElement* root) {
    TwConfigElementPtr logManager;
    if (!root || !root->getChild(logManager, u"log_manager", false))
        return;

    // Every level back to undefined (the root's to error) and every appender destroyed.
    resetCategories();

    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_root.configure(logManager.get());
    TW_LOG(&m_root, TW_LEVEL_CRITICAL, "LOGGING STARTS version " << TwVersion::getBuildVersion());
    writeTimeZoneLine(&m_root);
    TW_LOG(&m_root, TW_LEVEL_CRITICAL, "WINDOWS version " << osVersionText());

    TwConfigElementList loggers;
    logManager->getChildren(loggers, u"logger", false);
    TwString name;
    for (auto& logger : loggers) {
        logger->getAttribute(name, u"name", true);
        TwLogCategory* category = getCategory(toUtf8(name));
        category->configure(logger.get());
        if (name == u"support")
            TW_LOG(category, TW_LEVEL_INFO,
                   "LOGGING STARTS app version " << TwVersion::getBuildVersion() << ", "
                                                 << "WINDOWS version " << osVersionText());
    }
}

void TwLogManager::reconfigure(TwConfigElement* root) { configure(root); }
