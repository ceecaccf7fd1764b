#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "TestSupport.h"
#include "TwConfig.h"
#include "TwConfigTestSupport.h"
#include "TwLifecycle.h"
#include "TwUnitTest.h"

namespace {

class FnTest : public TwUnitTest {
public:
    FnTest(const TwString& name, std::function<void()> body) : TwUnitTest(name), m_body(std::move(body)) {}
    void run() override { m_body(); }

private:
    std::function<void()> m_body;
};

class Program : public TwTestApp {
public:
    explicit Program(std::function<void(Program&)> tests) : TwTestApp(u"selftest", 1, 0, 0, 1, 20220301), m_tests(std::move(tests)) {}
    void runTests() override { m_tests(*this); }

private:
    std::function<void(Program&)> m_tests;
};

struct Outcome {
    int exitCode = -100;
    std::string out;
};

// Runs the program in a child process (its run ends the process) and collects its output.
Outcome runProgram(std::function<void(Program&)> tests, std::function<void()> setup = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        if (setup)
            setup();
        Program program(tests);
        char16_t name[] = u"selftest";
        char16_t* argv[] = {name, nullptr};
        program.appMain(1, argv);
        ::_exit(99);  // not reached: run ends the process
    }
    ::close(fds[1]);
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        o.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

const std::string kTimes = "real: [0-9.e+-]+s\nuser: [0-9.e+-]+s\nsystem: [0-9.e+-]+s\n";

TEST(TwTestApp, NoTests) {
    Outcome o = runProgram([](Program&) {});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_TRUE(test::matchesRegex(o.out, ("\n0 tests succeeded\\. 0 tests failed\\. 0 tests skipped\\.\n\n" + kTimes)))
        << o.out;
}

TEST(TwTestApp, CountsEachOutcome) {
    Outcome o = runProgram([](Program& p) {
        TwUnitTestManager::instance().setParameter(u"off", u"enabled", u"false");
        FnTest ok(u"ok", [] { unitTestAssert(true, __FILE__, __LINE__, u"holds"); });
        FnTest check(u"check", [] { unitTestAssert(1 + 1 == 3, __FILE__, __LINE__, u"arithmetic"); });
        FnTest thrower(u"thrower", [] { throw std::runtime_error("x"); });
        FnTest off(u"off", [] { throw std::runtime_error("must not run"); });
        FnTest ok2(u"ok2", [] {});
        for (TwUnitTest* t : std::initializer_list<TwUnitTest*>{&ok, &check, &thrower, &off, &ok2})
            p.runTest(*t);
    });
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_TRUE(test::matchesRegex(o.out, ("ok: Success\ncheck: Failure\nthrower: Exception caught\\.Failure\n"
                                                   "off: Skipped\\.\nok2: Success\n"
                                                   "\n2 tests succeeded\\. 2 tests failed\\. 1 tests skipped\\.\n\n" +
                                                   kTimes)))
        << o.out;
}

TEST(TwTestApp, AnExceptionOutsideATestEndsTheRun) {
    Outcome o = runProgram([](Program& p) {
        FnTest ok(u"ok", [] {});
        p.runTest(ok);
        throw TwIoException(u"no fixture");
    });
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out, "ok: Success\nUnhandled exception: TwIoException: no fixture\n");
}

class Component : public TwLifecycleListener {
public:
    Component() : TwLifecycleListener(u"Component") {}
    void initialize() override { std::cout << "[initialize]"; }
    void start() override { std::cout << "[start]"; }
    void stop() override {}
    void cleanup() override {}
};

TEST(TwTestApp, ComponentsAreInitialisedAndStartedBeforeTheTests) {
    static Component component;
    Outcome o = runProgram(
        [](Program&) {
            std::cout << (TwLifecycleManager::instance().getState() == TwLifecycleManager::STARTED ? "[started]" : "[?]");
        },
        [] { TwLifecycleManager::instance().registerListener(&component); });
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.out.rfind("[initialize][start][started]\n0 tests succeeded.", 0), 0u) << o.out;
}

TEST(TwUnitTest, AssertNamesTheSourceLocation) {
    twtest::LogCapture log("framework.unit_test", TW_LEVEL_UNDEFINED);
    EXPECT_NO_THROW(unitTestAssert(true, "/src/a/b/Foo.cpp", 42, u"fine"));
    try {
        unitTestAssert(false, "/src/a/b/Foo.cpp", 42, u"value checked");
        ADD_FAILURE();
    } catch (const TwTestException& e) {
        EXPECT_EQ(e.getMessage(), u"TEST FAILED: Foo.cpp:42 value checked");
        EXPECT_EQ(e.getClassName(), u"TwTestException");
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[critical]"), std::string::npos);
    EXPECT_NE(log.lines()[0].find("[TEST FAILED: Foo.cpp:42 value checked]"), std::string::npos);
}

TEST(TwUnitTestManager, ParametersAndConfiguration) {
    TwUnitTestManager& m = TwUnitTestManager::instance();
    EXPECT_TRUE(m.isEnabled(u"paramTest"));
    EXPECT_EQ(m.getParameter(u"paramTest", u"enabled"), u"");
    m.setParameter(u"paramTest", u"enabled", u"False");
    EXPECT_TRUE(m.isEnabled(u"paramTest")) << "only exactly false disables";
    m.setParameter(u"paramTest", u"enabled", u"false");
    EXPECT_FALSE(m.isEnabled(u"paramTest"));

    TwConfigManager mgr;
    EXPECT_NO_THROW(mgr.loadString(u"<c><test_manager><test name='a'/></test_manager></c>", &m, false, false,
                                   TwConfigManager::LOCAL));
    EXPECT_THROW(mgr.loadString(u"<c><test_manager><test/></test_manager></c>", &m, false, false,
                                TwConfigManager::LOCAL),
                 TwConfigElementException);
}

}  // namespace
