#include "TwFatalEvent.h"

#include <atomic>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.platform_monitor");

namespace {

std::atomic<TwFatalEventReporter> s_reporter{nullptr};

}  // namespace

TwFatalEventReporter setFatalEventReporter(TwFatalEventReporter reporter) { return s_reporter.exchange(reporter); }

void reportFatalPlatformEvent(const TwString& name, const TwString& text) {
    if (TwFatalEventReporter reporter = s_reporter.load()) {
        reporter(name, text);
        return;
    }
    TW_LOG_ERROR(s_log, "fatal platform event: " << name << " - " << text);
}
