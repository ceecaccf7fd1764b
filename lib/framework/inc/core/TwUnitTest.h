#pragma once
// The framework's self-test harness.
//
// A test program derives from TwTestApp, implements runTests by calling runTest for each of
// its TwUnitTest objects, and calls appMain. Each test prints its name and "Success",
// "Failure" or "Skipped."; the run ends with the counts and the times spent, and the process
// exits with 1 when any test failed, else 0. A test fails by throwing, usually through
// unitTestAssert. A test whose parameter "enabled" is "false" is skipped.
#include <cstdint>
#include <map>

#include "TwApp.h"
#include "TwConfigListener.h"

class TwLogCategory;

class TwUnitTest {
public:
    explicit TwUnitTest(const TwString& name) : m_name(name) {}
    virtual ~TwUnitTest();
    // The test body; it fails by throwing.
    virtual void run() = 0;
    const TwString& getName() const { return m_name; }

private:
    TwString m_name;
};

// The report of a compiled-in self-test: the title and ":", then one line per case, "Test ",
// "passed" or "FAILED", " [", the case text, "]" (a failed case with a detail adds "[", the
// detail, "]"), each logged at debug2 to the given category.
class TwUnitTestReport {
public:
    TwUnitTestReport(const TwString& title, TwLogCategory* log);
    void addCase(bool passed, const TwString& text, const TwString& detail = TwString());
    const TwString& getText() const { return m_text; }
    bool allPassed() const { return m_allPassed; }

private:
    TwLogCategory* m_log;
    TwString m_text;
    bool m_allPassed = true;
};

// When the condition is false: writes "TEST FAILED: <file base name>:<line> <text>" at critical
// level to "framework.unit_test" and throws TwTestException with that text.
void unitTestAssert(bool condition, const char* sourceFile, int line, const TwString& text);

class TwUnitTestManager : public TwConfigListener {
public:
    // Created, and registered with the configuration manager, on first use.
    static TwUnitTestManager& instance();

    // Reads the name of every test element of the optional test_manager element.
    void configure(TwConfigElement* root) override;
    void reconfigure(TwConfigElement* root) override;

    // The value stored under "<test>$<parameter>"; an absent key is stored with an empty value.
    TwString getParameter(const TwString& testName, const TwString& parameterName);
    void setParameter(const TwString& testName, const TwString& parameterName, const TwString& value);
    // False only when the test's "enabled" parameter is exactly "false".
    bool isEnabled(const TwString& testName);

private:
    TwUnitTestManager();
    std::map<TwString, TwString> m_parameters;
};

class TwTestApp : public TwApp {
public:
    TwTestApp(const TwString& appName, uint8_t major, uint8_t minor, uint8_t revision, uint32_t build,
              uint32_t buildDate);

    // Creates the test manager and initialises the lifecycle components.
    void preinit() override;
    // Starts the lifecycle components and installs the stop signals.
    void postinit() override;
    // Runs the tests, prints the summary and ends the process with the exit code at once.
    int run() override;
    virtual void runTests() = 0;

    // Runs one test and counts it.
    void runTest(TwUnitTest& test);

    int32_t getSucceeded() const { return m_succeeded; }
    int32_t getFailed() const { return m_failed; }
    int32_t getSkipped() const { return m_skipped; }

protected:
    int32_t m_succeeded = 0;
    int32_t m_failed = 0;
    int32_t m_skipped = 0;
};
