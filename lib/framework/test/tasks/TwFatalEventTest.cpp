// The process-wide fatal event hook: the logging default, an installed reporter, and the
// connection manager's listen failure going through it.
#include <gtest/gtest.h>

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "TwConnectionManager.h"
#include "TwEventLoop.h"
#include "TwException.h"
#include "TwFatalEvent.h"
#include "TwTestSupport.h"
#include "TwSocketTestSupport.h"

namespace {

std::mutex s_lock;
std::vector<std::pair<TwString, TwString>> s_reported;

void record(const TwString& name, const TwString& text) {
    std::lock_guard<std::mutex> g(s_lock);
    s_reported.emplace_back(name, text);
}

// Installs the recording reporter for the life of the object and restores the one before.
class Recording {
public:
    Recording() : m_previous(setFatalEventReporter(&record)) {
        std::lock_guard<std::mutex> g(s_lock);
        s_reported.clear();
    }
    ~Recording() { setFatalEventReporter(m_previous); }
    std::vector<std::pair<TwString, TwString>> reported() {
        std::lock_guard<std::mutex> g(s_lock);
        return s_reported;
    }

private:
    TwFatalEventReporter m_previous;
};

TEST(TwFatalEvent, WithoutAReporterTheEventIsLogged) {
    twtest::MessageCapture log("datastore.platform_monitor");
    reportFatalPlatformEvent(u"volume", u"volume open failed");
    EXPECT_TRUE(log.hasErrorLine("TwFatalEvent.cpp", "fatal platform event: volume - volume open failed"));
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(TwFatalEvent, AnInstalledReporterReceivesTheEventsInsteadOfTheLog) {
    twtest::MessageCapture log("datastore.platform_monitor");
    {
        Recording recording;
        EXPECT_EQ(setFatalEventReporter(&record), &record);  // the one just installed
        reportFatalPlatformEvent(u"network", u"listen failed");
        const auto reported = recording.reported();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].first, u"network");
        EXPECT_EQ(reported[0].second, u"listen failed");
        EXPECT_TRUE(log.messages().empty());
    }
    // Restored to the default, the event is logged again.
    reportFatalPlatformEvent(u"network", u"listen failed");
    EXPECT_EQ(log.messages().size(), 1u);
}

// Listening on a port that is taken: the failure is reported as the fatal event "network"
// with the text "listen failed", and the exception still reaches the caller.
TEST(TwFatalEvent, ListenFailureOfTheConnectionManagerIsReported) {
    Recording recording;
    twtest::LoopbackListener busy;
    TwEventLoop loop;
    loop.open();
    TwConnectionManager* manager = TwConnectionManager::instance();
    manager->setListenAddress(ACE_INET_Addr(busy.port(), "127.0.0.1"));
    EXPECT_THROW(manager->listenForConnections(), TwSysException);
    manager->stopListening();
    loop.close();
    busy.close();

    const auto reported = recording.reported();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, u"network");
    EXPECT_EQ(reported[0].second, u"listen failed");
}

}  // namespace
