#include "TwUnitTest.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>

#include "TwConfigElement.h"
#include "TwLifecycle.h"
#include "TwLog.h"
#include "TwPlatformTime.h"


TW_LOG_CATEGORY(s_log, "framework.unit_test");

namespace {

// Ends the process at once: no finit, no destructors, no exit-time clean-up. What was written
// to the standard streams is handed on first.
[[noreturn]] void endProcess(int code) {
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

TwUnitTest::~TwUnitTest() = default;

void unitTestAssert(bool condition, const char* sourceFile, int line, const TwString& text) {
    if (condition)
        return;
    std::ostringstream s;
    s << "TEST FAILED: " << baseFileName(sourceFile) << ":" << line << " " << text;
    TW_LOG(s_log, TW_LEVEL_CRITICAL, s.str());
    throw TwTestException(fromUtf8(s.str()));
}

// ---------------------------------------------------------------------------------------------
// TwUnitTestManager

TwUnitTestManager& TwUnitTestManager::instance() {
    static TwUnitTestManager manager;
    return manager;
}

TwUnitTestManager::TwUnitTestManager() : TwConfigListener(u"TwUnitTestManager", true) {}

void TwUnitTestManager::configure(TwConfigElement* root) {
    TwConfigElementPtr tests;
    root->getChild(tests, u"test_manager", false);
    if (!tests)
        return;
    TwConfigElementList list;
    tests->getChildren(list, u"test", false);
    TwString name;
    for (auto& t : list)
        t->getAttribute(name, u"name", true);
}

void TwUnitTestManager::reconfigure(TwConfigElement*) {}

TwString TwUnitTestManager::getParameter(const TwString& testName, const TwString& parameterName) {
    return m_parameters[testName + u"$" + parameterName];
}

void TwUnitTestManager::setParameter(const TwString& testName, const TwString& parameterName, const TwString& value) {
    m_parameters[testName + u"$" + parameterName] = value;
}

bool TwUnitTestManager::isEnabled(const TwString& testName) { return getParameter(testName, u"enabled") != u"false"; }

// ---------------------------------------------------------------------------------------------
// TwTestApp

TwTestApp::TwTestApp(const TwString& appName, uint8_t major, uint8_t minor, uint8_t revision, uint32_t build,
                     uint32_t buildDate)
    : TwApp(appName, major, minor, revision, build, buildDate, std::cout, std::cerr) {}

void TwTestApp::preinit() {
    TwUnitTestManager::instance();
    TwLifecycleManager::instance().initialize();
    TwApp::preinit();
}

void TwTestApp::postinit() {
    TwLifecycleManager::instance().start();
    installSignalHandlers();
}

int TwTestApp::run() {
    const uint64_t startReal = TwPlatform::monotonicNanos();
    const TwPlatform::ProcessTimes startTimes = TwPlatform::processTimes();
    try {
        runTests();
    } catch (const TwException& e) {
        ++m_failed;
        std::cout << "Unhandled exception: " << e << std::endl;
        endProcess(1);
    } catch (const std::exception& e) {
        ++m_failed;
        std::cout << "Unhandled exception: " << e.what() << std::endl;
        endProcess(1);
    }
    const TwPlatform::ProcessTimes endTimes = TwPlatform::processTimes();
    const double real = static_cast<double>(TwPlatform::monotonicNanos() - startReal) / 1e9;
    const double user = static_cast<double>(endTimes.userMicros - startTimes.userMicros) / 1e6;
    const double system = static_cast<double>(endTimes.kernelMicros - startTimes.kernelMicros) / 1e6;
    std::cout << "\n"
              << m_succeeded << " tests succeeded. " << m_failed << " tests failed. " << m_skipped
              << " tests skipped.\n\n"
              << "real: " << real << "s\n"
              << "user: " << user << "s\n"
              << "system: " << system << "s\n";
    endProcess(m_failed > 0 ? 1 : 0);
}

void TwTestApp::runTest(TwUnitTest& test) {
    std::cout << test.getName() << ": " << std::flush;
    if (!TwUnitTestManager::instance().isEnabled(test.getName())) {
        std::cout << "Skipped." << std::endl;
        ++m_skipped;
        return;
    }
    try {
        test.run();
        ++m_succeeded;
        std::cout << "Success";
    } catch (const TwTestException&) {
        ++m_failed;
        std::cout << "Failure";
    } catch (...) {
        std::cout << "Exception caught.";
        ++m_failed;
        std::cout << "Failure";
    }
    std::cout << std::endl;
}

TwUnitTestReport::TwUnitTestReport(const TwString& title, TwLogCategory* log) : m_log(log), m_text(title + u":") {}

void TwUnitTestReport::addCase(bool passed, const TwString& text, const TwString& detail) {
    TwString line = u"Test ";
    line += passed ? u"passed" : u"FAILED";
    line += u" [" + text + u"]";
    if (!passed && !detail.empty())
        line += u"[" + detail + u"]";
    if (!passed)
        m_allPassed = false;
    TW_LOG_DEBUG2(m_log, line);
    m_text += u"\n" + line;
}
