#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TwHash.h"
#include "TwOSVersionChecker.h"
#include "TwProtocolManager.h"

namespace {

// The message of the configuration failure, or "(none)".
TwString configError(TwProtocolManager& manager, const TwString& xml) {
    try {
        test::configureFrom(manager, xml, false);
    } catch (const TwException& e) {
        return e.getMessage();
    }
    return u"(none)";
}

TEST(TwProtocolManager, DefaultsWithoutConfiguration) {
    TwProtocolManager manager;
    test::configureFrom(manager, u"<config/>", false);
    EXPECT_EQ(manager.getHeartbeatInterval(), 300u);
    EXPECT_EQ(manager.getRedirectTtl(), 604800);
    EXPECT_EQ(manager.getHashAlgorithm(), TwHash::HASH_MD5);
    EXPECT_EQ(manager.getAgentName(), u"Quillow4_Windows");
    EXPECT_EQ(manager.getAgentVersion(), TwVersion());
    EXPECT_EQ(manager.getHostInfo(), TwOSVersionChecker::getVersionString());
    EXPECT_EQ(manager.getCapabilityCount(), 0u);
    EXPECT_FALSE(manager.hasAgentWildcard());
    EXPECT_EQ(TwProtocolManager::instance(), TwProtocolManager::instance());
}

TEST(TwProtocolManager, HeartbeatInterval) {
    TwProtocolManager manager;
    test::LogCapture capture("framework.protochannel", TW_LEVEL_INFO);
    test::configureFrom(manager, u"<config><protocol heartbeat_interval='60'/></config>", false);
    EXPECT_EQ(manager.getHeartbeatInterval(), 60u);
    EXPECT_TRUE(capture.contains("Setting heartbeat interval to 60 seconds"));

    EXPECT_EQ(configError(manager, u"<config><protocol heartbeat_interval='59'/></config>"),
              u"bad heartbeat interval (for context 'default')");
    EXPECT_TRUE(capture.contains("Invalid heartbeat interval - below minimum allowed value of 60"));
    // A negative number read as unsigned is far above the minimum.
    EXPECT_EQ(configError(manager, u"<config><protocol heartbeat_interval='-1'/></config>"), u"(none)");
    EXPECT_EQ(manager.getHeartbeatInterval(), 4294967295u);
}

TEST(TwProtocolManager, HashAlgorithms) {
    struct Case {
        const char16_t* text;
        int32_t code;  // 0: refused
    } cases[] = {
        {u"MD_5", 2}, {u"SHA1", 3}, {u"SIMPLE", 2}, {u"NONE", 0}, {u"md5", 0}, {u"MD5", 0}, {u"sha1", 0},
    };
    for (const Case& c : cases) {
        TwProtocolManager manager;
        // Start from SHA-1 so that a choice of MD5 shows.
        test::configureFrom(manager, u"<config><protocol hash_algorithm='SHA1'/></config>", false);
        test::LogCapture capture("framework.protochannel", TW_LEVEL_INFO);
        TwString error = configError(manager, TwString(u"<config><protocol hash_algorithm='") + c.text + u"'/></config>");
        if (c.code == 0) {
            EXPECT_EQ(error, u"bad hash algorithm (for context 'default')") << toUtf8(c.text);
            EXPECT_TRUE(capture.contains("Bad hash algorithm: " + toUtf8(c.text)));
            EXPECT_EQ(manager.getHashAlgorithm(), 3);
        } else {
            EXPECT_EQ(error, u"(none)") << toUtf8(c.text);
            EXPECT_EQ(manager.getHashAlgorithm(), c.code) << toUtf8(c.text);
        }
    }
    TwProtocolManager manager;
    test::LogCapture capture("framework.protochannel", TW_LEVEL_INFO);
    test::configureFrom(manager, u"<config><protocol hash_algorithm='SIMPLE'/></config>", false);
    EXPECT_TRUE(capture.contains("'SIMPLE' hash algorithm no longer supported - defaulting to MD5"));
    EXPECT_TRUE(capture.contains("Using password hash algorithm: MD_5"));
    // An empty attribute changes nothing.
    test::configureFrom(manager, u"<config><protocol hash_algorithm='SHA1'/></config>", false);
    test::configureFrom(manager, u"<config><protocol hash_algorithm=''/></config>", false);
    EXPECT_EQ(manager.getHashAlgorithm(), 3);
}

TEST(TwProtocolManager, RedirectTtl) {
    struct Case {
        const char16_t* days;
        int32_t seconds;
    } cases[] = {{u"24855", 2147472000}, {u"0", 0}, {u"-5", -1}, {u"1", 86400}};
    for (const Case& c : cases) {
        TwProtocolManager manager;
        test::configureFrom(manager, TwString(u"<config><protocol redirect_ttl='") + c.days + u"'/></config>", false);
        EXPECT_EQ(manager.getRedirectTtl(), c.seconds) << toUtf8(c.days);
    }
    TwProtocolManager manager;
    EXPECT_EQ(configError(manager, u"<config><protocol redirect_ttl='24856'/></config>"),
              u"Invalid Redirect TTL: 24856 Value must be <= 24855 days (for context 'default')");
    EXPECT_EQ(manager.getRedirectTtl(), 604800);
}

TEST(TwProtocolManager, FailureKeepsSettingsReadBefore) {
    TwProtocolManager manager;
    EXPECT_NE(configError(manager, u"<config><protocol heartbeat_interval='120' hash_algorithm='bogus'/>"
                                   u"<agent name='Later'/></config>"),
              u"(none)");
    EXPECT_EQ(manager.getHeartbeatInterval(), 120u);
    EXPECT_EQ(manager.getAgentName(), u"Quillow4_Windows");
}

TEST(TwProtocolManager, Agent) {
    TwProtocolManager manager;
    test::configureFrom(manager, u"<config><agent name='Tool' majorVersion='4' minorVersion='3' hostInfo='box'/></config>",
                        false);
    EXPECT_EQ(manager.getAgentName(), u"Tool");
    EXPECT_EQ(manager.getAgentVersion(), TwVersion(4, 3));
    EXPECT_EQ(manager.getHostInfo(), u"box");

    test::configureFrom(manager, u"<config><agent name='Only'/></config>", false);
    EXPECT_EQ(manager.getAgentVersion(), TwVersion());
    EXPECT_EQ(manager.getHostInfo(), u"");

    EXPECT_THROW(test::configureFrom(manager, u"<config><agent majorVersion='1'/></config>", false),
                 TwConfigElementException);
}

TEST(TwProtocolManager, CapabilityTable) {
    TwProtocolManager manager;
    test::LogCapture capture("framework.protochannel", TW_LEVEL_INFO);
    test::configureFrom(manager,
                        u"<config><capabilities>"
                        u"<capability key='tarnwick.protocol' name='proto' majorVersion='9'/>"
                        u"<capability key='first' name='Desk' majorVersion='4' minorVersion='1'/>"
                        u"<capability key='second' name='Desk' majorVersion='4' minorVersion='3'/>"
                        u"<capability key='x' name='Mobile' majorVersion='2'/>"
                        u"</capabilities></config>",
                        false);
    EXPECT_EQ(manager.getCapabilityCount(), 2u);
    EXPECT_TRUE(capture.contains("Adding capability key=second name=Desk version=4.3"));
    EXPECT_FALSE(capture.contains("name=proto"));

    TwVersion latest(7, 7);
    EXPECT_TRUE(manager.getLatestAgentVersion(u"Desk", latest));
    EXPECT_EQ(latest, TwVersion(4, 3));
    EXPECT_FALSE(manager.getLatestAgentVersion(u"desk", latest));
    EXPECT_FALSE(manager.getLatestAgentVersion(u"proto", latest));

    TwCapability wildcard;
    wildcard.setName(u"*");
    manager.addCapability(wildcard);
    EXPECT_TRUE(manager.hasAgentWildcard());
    latest = TwVersion(7, 7);
    EXPECT_TRUE(manager.getLatestAgentVersion(u"Unknown", latest));
    EXPECT_EQ(latest, TwVersion(7, 7));

    EXPECT_THROW(test::configureFrom(manager, u"<config><capabilities><capability name='n'/></capabilities></config>",
                                     false),
                 TwConfigElementException);
}

TEST(TwProtocolManager, TaskManagerThreadsAndLifecycle) {
    TwProtocolManager manager;
    test::configureFrom(manager, u"<config><task_manager num_threads='2'/></config>", false);
    EXPECT_EQ(manager.getTaskManager().getThreadCount(), 2);
    EXPECT_THROW(test::configureFrom(manager, u"<config><task_manager/></config>", false), TwConfigElementException);

    manager.initialize();
    manager.start();
    EXPECT_EQ(manager.getTaskManager().getWorkerCount(), 2u);
    manager.stop();
    EXPECT_EQ(manager.getTaskManager().getWorkerCount(), 0u);
    manager.cleanup();
}

}  // namespace
