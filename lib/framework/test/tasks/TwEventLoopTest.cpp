#include <gtest/gtest.h>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <atomic>

#include "TestSupport.h"
#include "TwConfig.h"
#include "TwCountdown.h"
#include "TwEventLoop.h"

namespace {

// Reads the process's installed reactor without installing one: ACE_Reactor::instance(nullptr)
// registers a framework component whenever none is installed, and a second registration of the
// same null reactor in one process is refused and its component leaked.
struct InstalledReactor : ACE_Reactor {
    static ACE_Reactor* get() { return reactor_; }
};

class TimerHandler : public ACE_Event_Handler {
public:
    explicit TimerHandler(bool throws = false) : m_throws(throws) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override {
        if (m_throws)
            throw TwIoException(u"timer failed");
        fired.countDown();
        return 0;
    }
    TwCountdown fired{1};

private:
    bool m_throws;
};

bool fires(TimerHandler& handler) {
    if (ACE_Reactor::instance()->schedule_timer(&handler, nullptr, ACE_Time_Value(0, 1000)) == -1)
        return false;
    return handler.fired.timedWait(TwTimeValue::now() + TwTimeValue(10, 0));
}

TEST(TwEventLoop, OneThreadByDefaultServingTimersUntilClosed) {
    test::LogCapture capture("framework.eventloop", TW_LEVEL_INFO);
    TwEventLoop loop;
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(&loop));
    // Without validation a configuration without the element gives one thread.
    test::configureFrom(loop, u"<config/>", false);
    EXPECT_EQ(loop.getNumThreads(), 1);
    loop.open();
    EXPECT_TRUE(capture.contains("EPOLL reactor disabled, running with select reactor"));
    EXPECT_TRUE(capture.contains("[Forking 1 reactor thread]"));  // no plural for one
    TimerHandler timer;
    EXPECT_TRUE(fires(timer));

    loop.close();
    EXPECT_EQ(loop.getNumThreads(), 0);
    EXPECT_FALSE(loop.isOpen());
    EXPECT_EQ(InstalledReactor::get(), nullptr);  // uninstalled
    loop.close();                                                // a second close does nothing
    // Configured once: a new open starts no thread until the count is set again.
    test::configureFrom(loop, u"<config><event_loop num_threads='3'/></config>");
    loop.open();
    EXPECT_TRUE(capture.contains("Forking 0 reactor thread"));
    loop.close();
}

TEST(TwEventLoop, ConfiguredThreadCountAppliesOnce) {
    test::LogCapture capture("framework.eventloop", TW_LEVEL_INFO);
    TwEventLoop loop;
    test::configureFrom(loop, u"<config><event_loop num_threads='4'/></config>");
    test::configureFrom(loop, u"<config><event_loop num_threads='6'/></config>");
    EXPECT_EQ(loop.getNumThreads(), 4);
    loop.open();
    EXPECT_TRUE(capture.contains("Forking 4 reactor threads"));
    TimerHandler timer;
    EXPECT_TRUE(fires(timer));
    loop.close();
    loop.setNumThreads(2);
    EXPECT_EQ(loop.getNumThreads(), 2);
}

// The rule asks for the element and a count above 0; a refused configuration applies nothing.
TEST(TwEventLoop, ValidationRefusesAMissingElementOrCount) {
    struct Case {
        const char16_t* xml;
        const char16_t* message;
    };
    const Case cases[] = {
        {u"<config/>", u"Elem /event_loop is required, (for context 'TwEventLoop')"},
        {u"<config><event_loop num_threads='0'/></config>",
         u"Elem , attribute num_threads with value '[value int 0]' must be greater than '[value int 0]' (for context "
         u"'TwEventLoop')"},
    };
    for (const Case& c : cases) {
        TwEventLoop loop;
        try {
            test::configureFrom(loop, c.xml);
            ADD_FAILURE() << toUtf8(c.xml) << ": no validation failure";
        } catch (const TwInvalidConfigException& e) {
            EXPECT_EQ(e.getMessage(), c.message);
        }
        EXPECT_FALSE(loop.isConfigured());
        EXPECT_EQ(loop.getNumThreads(), 1);  // the default of construction stays
    }
    // An element without the attribute fails the rule with the element's own error.
    TwEventLoop loop;
    EXPECT_THROW(test::configureFrom(loop, u"<config><event_loop/></config>"), TwConfigElementException);
    // Without validation the same element gives the default of one thread.
    test::configureFrom(loop, u"<config><event_loop/></config>", false);
    EXPECT_EQ(loop.getNumThreads(), 1);
}

// A program that never reads a configuration gets the same one reactor thread as one whose
// configuration leaves the element out.
TEST(TwEventLoop, WithoutAConfigurationOneReactorThreadServesTimers) {
    test::LogCapture capture("framework.eventloop", TW_LEVEL_INFO);
    TwEventLoop loop;
    EXPECT_FALSE(loop.isConfigured());
    EXPECT_EQ(loop.getNumThreads(), 1);
    loop.open();
    EXPECT_TRUE(capture.contains("[Forking 1 reactor thread]"));
    TimerHandler timer;
    EXPECT_TRUE(fires(timer));
    loop.close();
}

class Lifecycle : public TwLifecycleManager {};

TEST(TwEventLoop, TheLifecycleOpensAndClosesIt) {
    TwEventLoop loop;
    EXPECT_EQ(loop.getName(), u"TwEventLoop");
    loop.setNumThreads(1);
    Lifecycle lifecycle;
    lifecycle.registerListener(&loop);
    lifecycle.initialize();
    ASSERT_EQ(lifecycle.start(), TwLifecycleManager::RESULT_OK);
    EXPECT_TRUE(loop.isOpen());
    TimerHandler timer;
    EXPECT_TRUE(fires(timer));
    ASSERT_EQ(lifecycle.stop(), TwLifecycleManager::RESULT_OK);
    EXPECT_FALSE(loop.isOpen());
    EXPECT_EQ(InstalledReactor::get(), nullptr);
}

TEST(TwEventLoop, AFailingCallBackIsLoggedAndTheThreadGoesOn) {
    test::LogCapture capture("framework.eventloop", TW_LEVEL_ERROR);
    TwEventLoop loop;
    loop.setNumThreads(1);
    loop.open();
    TimerHandler failing(true), after;
    ASSERT_NE(ACE_Reactor::instance()->schedule_timer(&failing, nullptr, ACE_Time_Value(0, 1000)), -1);
    EXPECT_TRUE(test::waitFor([&] { return capture.contains("TwIoException: timer failed"); }));
    // The one reactor thread still serves timers.
    EXPECT_TRUE(fires(after));
    loop.close();
}

}  // namespace
