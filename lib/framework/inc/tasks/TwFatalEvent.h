#pragma once
// The process-wide outlets for platform health reports raised below the platform monitor:
// fatal platform events, and dependencies (a database, a server) becoming pending or satisfied.
//
// The framework and the lower layers of the datastore cannot reach the component that counts
// them (it stands above them), so that component installs its reporters here. Until one is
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

// Dependencies: a report that the named dependency is pending (satisfied false) or satisfied
// again. Until a reporter is installed a report is dropped, since nothing counts them yet.
using TwDependencyReporter = void (*)(const TwString& name, bool satisfied);

// Installs the reporter (null drops reports again); returns the one it replaces. Any thread.
TwDependencyReporter setDependencyReporter(TwDependencyReporter reporter);

// Hands a dependency report to the installed reporter. Any thread.
void reportPlatformDependency(const TwString& name, bool satisfied);
