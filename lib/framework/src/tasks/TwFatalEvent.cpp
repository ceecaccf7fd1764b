#include "TwFatalEvent.h"

#include <atomic>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.platform_monitor");

namespace {

std::atomic<TwFatalEventReporter> s_reporter{nullptr};
std::atomic<TwDependencyReporter> s_dependencyReporter{nullptr};

}  // namespace

TwFatalEventReporter setFatalEventReporter(TwFatalEventReporter reporter) { return s_reporter.exchange(reporter); }

void reportFatalPlatformEvent(const TwString& name, const TwString& text) {
    if (TwFatalEventReporter reporter = s_reporter.load()) {
        reporter(name, text);
        return;
    }
    TW_LOG_ERROR(s_log, "fatal platform event: " << name << " - " << text);
}

TwDependencyReporter setDependencyReporter(TwDependencyReporter reporter) {
    return s_dependencyReporter.exchange(reporter);
}

void reportPlatformDependency(const TwString& name, bool satisfied) {
    if (TwDependencyReporter reporter = s_dependencyReporter.load())
        reporter(name, satisfied);
}
