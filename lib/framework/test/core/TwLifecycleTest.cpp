#include <langinfo.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TwLifecycle.h"
#include "TwLocale.h"
#include "TwLog.h"
#include "TwTestSupport.h"

namespace {

class Manager : public TwLifecycleManager {
public:
    Manager() = default;
};

// Records every call as "<name>.<transition>" and throws where told.
class Component : public TwLifecycleListener {
public:
    Component(const char* name, std::vector<std::string>& calls) : TwLifecycleListener(fromUtf8(name)), m_calls(calls) {}
    void initialize() override { call("initialize"); }
    void start() override { call("start"); }
    void stop() override { call("stop"); }
    void cleanup() override { call("cleanup"); }

    std::string throwIn;       // the transition that throws
    bool throwOther = false;   // throw something that is not a TwException
    std::function<void(const std::string&)> during;

private:
    void call(const std::string& what) {
        m_calls.push_back(toUtf8(getName()) + "." + what);
        if (during)
            during(what);
        if (what == throwIn) {
            if (throwOther)
                throw std::runtime_error("other");
            throw TwTestException(u"boom");
        }
    }
    std::vector<std::string>& m_calls;
};

class TwLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : {"A", "B", "C"})
            parts.push_back(std::make_unique<Component>(n, calls));
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
    void registerAll() {
        for (auto& p : parts)
            mgr.registerListener(p.get());
    }
    Component& part(size_t i) { return *parts[i]; }
    void clearLogs() {
        calls.clear();
        mainLog.clear();
        perfLog.clear();
    }
    bool hasError(const std::string& text) const { return mainLog.hasErrorLine("TwLifecycle.cpp", text); }

    twtest::MessageCapture mainLog{"framework.lifecycle", TW_LEVEL_DEBUG3};
    twtest::MessageCapture perfLog{"perf.framework.lifecycle", TW_LEVEL_DEBUG3};
    std::vector<std::string> main() const { return mainLog.messages(); }
    std::vector<std::string> perf() const { return perfLog.messages(); }
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<Component>> parts;
    Manager mgr;
};

using Strings = std::vector<std::string>;

TEST_F(TwLifecycleTest, FullCycleInOrderWithItsLines) {
    registerAll();
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::UNINITIALIZED);

    EXPECT_EQ(mgr.initialize(), 0);
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::INITIALIZED);
    EXPECT_EQ(calls, (Strings{"A.initialize", "B.initialize", "C.initialize"}));
    EXPECT_EQ(main(), (Strings{"initializing...", "initializing... done."}));
    EXPECT_EQ(perf(), (Strings{"initialize", "initialize A", "initialize B", "initialize C", "initialized"}));
    clearLogs();

    EXPECT_EQ(mgr.start(), 0);
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::STARTED);
    EXPECT_EQ(calls, (Strings{"A.start", "B.start", "C.start"}));
    EXPECT_EQ(main(), (Strings{"starting...", "starting A", "started A", "starting B", "started B", "starting C",
                             "started C", "starting... done."}));
    EXPECT_EQ(perf(), (Strings{"start", "start A", "start B", "start C", "started"}));
    clearLogs();

    EXPECT_EQ(mgr.stop(), 0);
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::STOPPED);
    EXPECT_EQ(calls, (Strings{"C.stop", "B.stop", "A.stop"}));
    EXPECT_EQ(main(), (Strings{"stopping...", "stopping... done."}));
    clearLogs();

    // Started again after a stop.
    EXPECT_EQ(mgr.start(), 0);
    EXPECT_EQ(calls, (Strings{"A.start", "B.start", "C.start"}));
    EXPECT_EQ(mgr.stop(), 0);
    clearLogs();

    EXPECT_EQ(mgr.cleanup(), 0);
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::CLEANED_UP);
    EXPECT_EQ(calls, (Strings{"A.cleanup", "B.cleanup", "C.cleanup"}));
    EXPECT_EQ(main(), (Strings{"cleaning up...", "cleaning up... done."}));
    EXPECT_TRUE(perf().empty());
    clearLogs();

    // The sequence was emptied: a stop after the clean-up calls nobody.
    EXPECT_EQ(mgr.stop(), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(TwLifecycleTest, WrongStatesAreRefused) {
    registerAll();
    struct Step {
        int (TwLifecycleManager::*call)();
        int result;
        int state;
        const char* error;  // the refusal's line, if any
    } steps[] = {
        {&TwLifecycleManager::start, 1, TwLifecycleManager::UNINITIALIZED, "start() called when not in INITIALIZED or STOPPED state"},
        {&TwLifecycleManager::cleanup, 1, TwLifecycleManager::UNINITIALIZED, "cleanup() called when not in STOPPED state"},
        {&TwLifecycleManager::initialize, 0, TwLifecycleManager::INITIALIZED, nullptr},
        {&TwLifecycleManager::initialize, 1, TwLifecycleManager::INITIALIZED, "initialize() called when not in UNINITIALIZED state"},
        {&TwLifecycleManager::start, 0, TwLifecycleManager::STARTED, nullptr},
        {&TwLifecycleManager::start, 1, TwLifecycleManager::STARTED, "start() called when not in INITIALIZED or STOPPED state"},
        {&TwLifecycleManager::cleanup, 1, TwLifecycleManager::STARTED, "cleanup() called when not in STOPPED state"},
        {&TwLifecycleManager::stop, 0, TwLifecycleManager::STOPPED, nullptr},
        {&TwLifecycleManager::initialize, 1, TwLifecycleManager::STOPPED, "initialize() called when not in UNINITIALIZED state"},
        {&TwLifecycleManager::cleanup, 0, TwLifecycleManager::CLEANED_UP, nullptr},
        {&TwLifecycleManager::start, 1, TwLifecycleManager::CLEANED_UP, "start() called when not in INITIALIZED or STOPPED state"},
        {&TwLifecycleManager::cleanup, 1, TwLifecycleManager::CLEANED_UP, "cleanup() called when not in STOPPED state"},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        clearLogs();
        const Step& s = steps[i];
        EXPECT_EQ((mgr.*s.call)(), s.result) << "step " << i;
        EXPECT_EQ(mgr.getState(), s.state) << "step " << i;
        if (s.error) {
            EXPECT_TRUE(calls.empty()) << "step " << i;
            EXPECT_TRUE(hasError(s.error)) << "step " << i;
        }
    }
}

TEST_F(TwLifecycleTest, StopRunsFromTheInitialState) {
    registerAll();
    EXPECT_EQ(mgr.stop(), 0);
    EXPECT_EQ(calls, (Strings{"C.stop", "B.stop", "A.stop"}));
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::STOPPED);
}

TEST_F(TwLifecycleTest, AThrowingListenerFailsTheTransition) {
    registerAll();
    part(1).throwIn = "start";
    ASSERT_EQ(mgr.initialize(), 0);
    clearLogs();

    EXPECT_EQ(mgr.start(), 2);
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::FAILED);
    EXPECT_EQ(calls, (Strings{"A.start", "B.start"}));
    EXPECT_TRUE(hasError("start(): TwException exception thrown: TwTestException: boom"));
    EXPECT_EQ(main().back().find("started B"), std::string::npos);

    EXPECT_EQ(mgr.start(), 1);
    clearLogs();
    EXPECT_EQ(mgr.stop(), 0);
    EXPECT_EQ(calls, (Strings{"C.stop", "B.stop", "A.stop"}));
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::STOPPED);

    // Something that is not a TwException, and a failed clean-up keeps the sequence.
    part(0).throwIn = "cleanup";
    part(0).throwOther = true;
    clearLogs();
    EXPECT_EQ(mgr.cleanup(), 2);
    EXPECT_TRUE(hasError("cleanup(): non-TwException exception thrown"));
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::FAILED);
    part(0).throwIn.clear();
    ASSERT_EQ(mgr.stop(), 0);
    clearLogs();
    EXPECT_EQ(mgr.cleanup(), 0);
    EXPECT_EQ(calls, (Strings{"A.cleanup", "B.cleanup", "C.cleanup"}));
}

TEST_F(TwLifecycleTest, ThrowsInInitializeAndStopAreCaught) {
    registerAll();
    part(0).throwIn = "initialize";
    EXPECT_EQ(mgr.initialize(), 2);
    EXPECT_EQ(calls, (Strings{"A.initialize"}));
    EXPECT_TRUE(hasError("initialize(): TwException exception thrown: TwTestException: boom"));

    part(2).throwIn = "stop";
    part(2).throwOther = true;
    clearLogs();
    EXPECT_EQ(mgr.stop(), 2);
    EXPECT_EQ(calls, (Strings{"C.stop"}));
    EXPECT_TRUE(hasError("stop(): non-TwException exception thrown"));
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::FAILED);
}

TEST_F(TwLifecycleTest, StopRequestCutsAStartShort) {
    // Set before the start: refused before the first listener, after the opening lines.
    registerAll();
    ASSERT_EQ(mgr.initialize(), 0);
    clearLogs();
    mgr.requestStop();
    EXPECT_TRUE(mgr.isStopRequested());
    EXPECT_EQ(mgr.start(), 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(main(), (Strings{"starting..."}));
    EXPECT_EQ(perf(), (Strings{"start"}));
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::INITIALIZED);

    // With no listeners the flag is never read.
    Manager empty;
    ASSERT_EQ(empty.initialize(), 0);
    empty.requestStop();
    EXPECT_EQ(empty.start(), 0);
    EXPECT_EQ(empty.getState(), TwLifecycleManager::STARTED);
}

TEST_F(TwLifecycleTest, StopRequestFromAnotherThreadDuringStart) {
    registerAll();
    // While A starts, the application asks from another thread for the program to close.
    part(0).during = [this](const std::string& what) {
        if (what == "start")
            std::thread([this] { mgr.requestStop(); }).join();
    };
    ASSERT_EQ(mgr.initialize(), 0);
    clearLogs();
    EXPECT_EQ(mgr.start(), 1);
    EXPECT_EQ(calls, (Strings{"A.start"}));
    EXPECT_EQ(mgr.getState(), TwLifecycleManager::INITIALIZED);
    EXPECT_EQ(main().back(), "started A");
}

TEST_F(TwLifecycleTest, RegistrationDuringAWalk) {
    std::vector<std::unique_ptr<Component>> late;
    // Each start registers two more listeners from another thread and one unregisters itself:
    // the walk goes over the sequence as it was when the walk began.
    for (auto& p : parts) {
        Component* self = p.get();
        self->during = [this, self, &late](const std::string& what) {
            if (what != "start")
                return;
            std::thread([&] {
                for (int i = 0; i < 2; ++i) {
                    late.push_back(std::make_unique<Component>("L", calls));
                    mgr.registerListener(late.back().get());
                }
            }).join();
            if (self == parts[1].get())
                mgr.unregisterListener(self);
        };
    }
    registerAll();
    ASSERT_EQ(mgr.initialize(), 0);
    calls.clear();
    EXPECT_EQ(mgr.start(), 0);
    EXPECT_EQ(calls, (Strings{"A.start", "B.start", "C.start"}));
    calls.clear();
    // The late ones take part from the next transition on; B is gone.
    EXPECT_EQ(mgr.stop(), 0);
    EXPECT_EQ(calls, (Strings{"L.stop", "L.stop", "L.stop", "L.stop", "L.stop", "L.stop", "C.stop", "A.stop"}));
}

TEST_F(TwLifecycleTest, DuplicatesAreDrivenTwice) {
    mgr.registerListener(&part(0));
    mgr.registerListener(&part(1));
    mgr.registerListener(&part(0));
    mgr.initialize();
    EXPECT_EQ(calls, (Strings{"A.initialize", "B.initialize", "A.initialize"}));
    mgr.unregisterListener(&part(0));
    mgr.unregisterListener(&part(2));  // absent: nothing happens
    calls.clear();
    mgr.stop();
    EXPECT_EQ(calls, (Strings{"A.stop", "B.stop"}));
}

TEST_F(TwLifecycleTest, InitializeSetsTheEnglishLocale) {
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(mgr.initialize(), 0);
    const std::string now = std::setlocale(LC_ALL, nullptr);
    EXPECT_TRUE(now == "en_US.UTF-8" || now == "C.UTF-8" || now == "C") << now;
    locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) {
        // An English UTF-8 locale exists, so it must have been taken.
        ::freelocale(utf8);
        EXPECT_STREQ(::nl_langinfo(CODESET), "UTF-8");
    }
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

TEST(TwLifecycleManagerInstance, OnePerProcess) {
    TwLifecycleManager* seen = nullptr;
    std::thread t([&] { seen = &TwLifecycleManager::instance(); });
    TwLifecycleManager* here = &TwLifecycleManager::instance();
    t.join();
    EXPECT_EQ(seen, here);
}

}  // namespace
