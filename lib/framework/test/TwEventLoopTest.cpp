#include <gtest/gtest.h>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <atomic>

#include "TestSupport.h"
#include "TwCountdown.h"
#include "TwEventLoop.h"

namespace {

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
    test::FakeElement root;
    loop.configureFrom(root);
    EXPECT_EQ(loop.getNumThreads(), 1);
    loop.open();
    EXPECT_TRUE(capture.contains("EPOLL reactor disabled, running with select reactor"));
    EXPECT_TRUE(capture.contains("[Forking 1 reactor thread]"));  // no plural for one
    TimerHandler timer;
    EXPECT_TRUE(fires(timer));

    loop.close();
    EXPECT_EQ(loop.getNumThreads(), 0);
    EXPECT_FALSE(loop.isOpen());
    EXPECT_EQ(ACE_Reactor::instance(nullptr, false), nullptr);  // uninstalled
    loop.close();                                                // a second close does nothing
    // Configured once: a new open starts no thread until the count is set again.
    loop.configureFrom(root);
    loop.open();
    EXPECT_TRUE(capture.contains("Forking 0 reactor thread"));
    loop.close();
}

TEST(TwEventLoop, ConfiguredThreadCountAppliesOnce) {
    test::LogCapture capture("framework.eventloop", TW_LEVEL_INFO);
    TwEventLoop loop;
    test::FakeElement root;
    root.child(u"event_loop").set(u"num_threads", u"4");
    loop.configureFrom(root);
    test::FakeElement other;
    other.child(u"event_loop").set(u"num_threads", u"6");
    loop.configureFrom(other);
    EXPECT_EQ(loop.getNumThreads(), 4);
    loop.open();
    EXPECT_TRUE(capture.contains("Forking 4 reactor threads"));
    TimerHandler timer;
    EXPECT_TRUE(fires(timer));
    loop.close();
    loop.setNumThreads(2);
    EXPECT_EQ(loop.getNumThreads(), 2);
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
