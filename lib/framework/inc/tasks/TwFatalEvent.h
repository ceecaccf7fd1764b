#pragma once
// The process-wide outlet for fatal platform events raised inside the framework.
//
// The framework cannot reach the component that counts fatal events (it lives in a library
// that stands on the framework), so that component installs a reporter here. Until one is
// installed, and after null is installed, a fatal event is only logged: at error level on
// "datastore.platform_monitor", "fatal platform event: " followed by the name, " - " and the
// text, with the source-location prefix.
#include "TwString.h"

using TwFatalEventReporter = void (*)(const TwString& name, const TwString& text);

// Installs the reporter (null restores the logging default); returns the one it replaces
// (null when that was the default). Any thread.
TwFatalEventReporter setFatalEventReporter(TwFatalEventReporter reporter);

// Hands a fatal platform event to the installed reporter. Any thread.
void reportFatalPlatformEvent(const TwString& name, const TwString& text);
