#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "TwConfig.h"
#include "TwConfigTestSupport.h"
#include "TwLog.h"
#include "TwOSVersionChecker.h"

namespace {

TwLogCategory* cat(const char* name) { return TwLogManager::instance().getCategory(name); }

// Configures the log from a log_manager element through a private manager; the log is put
// back to its defaults when the test ends.
class LogConfig : public ::testing::Test {
protected:
    void TearDown() override { load(u"<log_manager level='error'/>"); }
    void load(const TwString& logManager, TwConfigManager::Origin origin = TwConfigManager::LOCAL) {
        TwConfigManager mgr;
        mgr.loadString(u"<c>" + logManager + u"</c>", &TwLogManager::instance(), false, false, origin);
    }
};

// Collects what the process writes to its standard output meanwhile.
class StdoutCapture {
public:
    StdoutCapture() {
        std::cout.flush();
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        const int fd = ::open(m_dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { text(); }
    std::string text() {
        if (m_saved >= 0) {
            std::cout.flush();
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        return twtest::readFile(m_dir.file("out"));
    }

private:
    twtest::TempDir m_dir;
    int m_saved = -1;
};

TEST_F(LogConfig, LevelsSwitchesAndInheritance) {
    load(u"<log_manager level='info' fixed_format='true' time_format='millis' bucketID='7'>"
         u"<logger name='cfgtest.a' level='debug2' include_name='false'/>"
         u"<logger name='cfgtest.a.b' level='undefined'/>"
         u"<logger name='cfgtest.c' include_level='true' include_thread_id='false' time_format='none'/>"
         u"</log_manager>");
    TwLogCategory* root = TwLogManager::instance().getRoot();
    EXPECT_EQ(root->getLevel(), TW_LEVEL_INFO);
    EXPECT_EQ(root->getBucketId(), 7);
    EXPECT_EQ(cat("cfgtest.a")->getLevel(), TW_LEVEL_DEBUG2);
    EXPECT_EQ(cat("cfgtest.a.b")->getEffectiveLevel(), TW_LEVEL_DEBUG2) << "undefined inherits";
    EXPECT_EQ(cat("cfgtest.c")->getEffectiveLevel(), TW_LEVEL_INFO) << "no level inherits";
    EXPECT_TRUE(cat("cfgtest.c")->effectiveFixedFormat()) << "the root's switch reaches every category";
    EXPECT_FALSE(cat("cfgtest.a.b")->effectiveIncludeName());
    EXPECT_EQ(cat("cfgtest.a")->effectiveTimeFormat(), TwLogCategory::TIME_MILLIS);
    EXPECT_EQ(cat("cfgtest.c")->getTimeFormat(), TwLogCategory::TIME_NONE);
    EXPECT_EQ(cat("cfgtest.c")->getIncludeThreadId(), TwLogCategory::TRI_FALSE);

    // A smaller second pass forgets what it no longer names.
    load(u"<log_manager level='warning'><logger name='cfgtest.c' level='trace'/></log_manager>");
    EXPECT_EQ(root->getLevel(), TW_LEVEL_WARNING);
    EXPECT_EQ(cat("cfgtest.a")->getLevel(), TW_LEVEL_UNDEFINED);
    EXPECT_EQ(cat("cfgtest.a")->getEffectiveLevel(), TW_LEVEL_WARNING);
    EXPECT_FALSE(cat("cfgtest.c")->effectiveFixedFormat());
    EXPECT_EQ(cat("cfgtest.c")->getLevel(), TW_LEVEL_TRACE);

    // A configuration without log_manager changes nothing.
    TwConfigManager mgr;
    mgr.loadString(u"<c/>", &TwLogManager::instance(), false, false, TwConfigManager::LOCAL);
    EXPECT_EQ(cat("cfgtest.c")->getLevel(), TW_LEVEL_TRACE);
}

TEST_F(LogConfig, RefusedValues) {
    struct Case {
        const char16_t* xml;
        const char16_t* message;  // the end of the exception's message
    } cases[] = {
        {u"<log_manager level='Info'/>", u"Invalid logger level: Info"},
        {u"<log_manager time_format='short'/>", u"Invalid logger time_format: short"},
        {u"<log_manager fixed_format='yes'/>", u"Invalid logger fixed_format: yes"},
        {u"<log_manager><logger name='cfgtest.x' include_name='1'/></log_manager>", u"Invalid logger include_name: 1"},
        {u"<log_manager><appender type='syslog'/></log_manager>", u"Invalid appender type: syslog"},
        {u"<log_manager><appender/></log_manager>", u"element: appender, required attribute not found: type)"},
        {u"<log_manager><appender type='file'/></log_manager>",
         u"element: appender, required attribute not found: file_name)"},
        {u"<log_manager><logger level='info'/></log_manager>", u"element: logger, required attribute not found: name)"},
        {u"<log_manager bucketID='x'/>", u"Invalid bucketID value x\n)"},
    };
    for (const Case& c : cases) {
        try {
            load(c.xml);
            ADD_FAILURE() << toUtf8(c.xml);
        } catch (const TwConfigElementException& e) {
            const TwString end = c.message;
            const TwString& m = e.getMessage();
            EXPECT_TRUE(m.size() >= end.size() && m.compare(m.size() - end.size(), end.size(), end) == 0)
                << toUtf8(m);
        }
    }

    // Categories configured before the failure keep their settings; the others stay reset.
    EXPECT_THROW(load(u"<log_manager level='debug1'><logger name='cfgtest.first' level='trace'/>"
                      u"<logger name='cfgtest.bad' level='loud'/><logger name='cfgtest.after' level='trace'/>"
                      u"</log_manager>"),
                 TwConfigElementException);
    EXPECT_EQ(TwLogManager::instance().getRoot()->getLevel(), TW_LEVEL_DEBUG1);
    EXPECT_EQ(cat("cfgtest.first")->getLevel(), TW_LEVEL_TRACE);
    EXPECT_EQ(cat("cfgtest.after")->getLevel(), TW_LEVEL_UNDEFINED);
}

TEST_F(LogConfig, StartupLinesAndStreamAppenders) {
    ::setenv("TZ", "UTC-1", 1);  // one hour east of UTC, no daylight saving time
    StdoutCapture out;
    load(u"<log_manager level='info' time_format='none' include_thread_id='true'><appender type='stdout'/>"
         u"<logger name='support' level='info'><appender type='stdout'/></logger>"
         u"<logger name='cfgtest.quiet' level='error'/></log_manager>");
    EXPECT_EQ(TwLogManager::instance().getRoot()->appenderCount(), 1u);
    EXPECT_EQ(cat("support")->appenderCount(), 1u);
    TW_LOG_INFO(cat("support"), "support line");
    TW_LOG_INFO(cat("cfgtest.quiet"), "filtered line");
    load(u"<log_manager level='error'/>");
    const std::string text = out.text();
    const std::string os = toUtf8(TwOSVersionChecker::getVersionString());
    EXPECT_NE(text.find("[critical] [main] "), std::string::npos) << text;
    EXPECT_NE(text.find("[LOGGING STARTS version 4.1.2.8.0.20220301]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Timezone:+1hr DST:0]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[WINDOWS version " + os + "]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[info] [support] "), std::string::npos);
    EXPECT_NE(text.find("[LOGGING STARTS app version 4.1.2.8.0.20220301, WINDOWS version " + os + "]\n"),
              std::string::npos)
        << text;
    // The support line reaches its own appender and the root's.
    size_t n = 0;
    for (size_t at = text.find("[support line]"); at != std::string::npos; at = text.find("[support line]", at + 1))
        ++n;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(text.find("filtered line"), std::string::npos);
}

TEST_F(LogConfig, TimeZoneLine) {
    struct Case {
        const char* tz;
        const char* line;
    } cases[] = {{"UTC0", "[Timezone:+0hr DST:0]"}, {"IST-5:30", "[Timezone:+5.5hr DST:0]"},
                 {"PST8", "[Timezone:-8hr DST:0]"},
                 // Daylight saving time all year: the standard offset with DST:1.
                 {"XST-1XDT,J1/0,J365/25", "[Timezone:+1hr DST:1]"}};
    for (const Case& c : cases) {
        ::setenv("TZ", c.tz, 1);
        StdoutCapture out;
        load(u"<log_manager level='info'><appender type='stdout'/></log_manager>");
        load(u"<log_manager level='error'/>");
        EXPECT_NE(out.text().find(c.line), std::string::npos) << c.tz;
    }
    ::unsetenv("TZ");
}

// The log_manager element of the program's built-in configuration.
const char16_t* const kBuiltInLogManager =
    u"<log_manager level='info' include_thread_id='true'>"
    u"<appender type='file' file_name='${DataDirectory}/tw1.log'/>"
    u"<logger name='support' level='info'><appender type='file' file_name='${DataDirectory}/QV.sup'/></logger>"
    u"</log_manager>";

TEST_F(LogConfig, BuiltInConfigurationWritesTheMainAndSupportLogs) {
    twtest::TempDir dir;
    TwConfigManager::instance().loadPropertiesString(u"DataDirectory=" + fromUtf8(dir.path()));
    load(kBuiltInLogManager);
    TW_LOG_INFO(cat("support"), "support line");
    TW_LOG_INFO(cat("cfgtest.engine"), "engine line");
    TW_LOG_DEBUG1(cat("cfgtest.engine"), "debug line");
    load(u"<log_manager level='error'/>");  // closes the files

    const std::string main = twtest::readFile(dir.file("tw1.log"));
    const std::string support = twtest::readFile(dir.file("QV.sup"));
    EXPECT_NE(main.find("[LOGGING STARTS version 4.1.2.8.0.20220301]"), std::string::npos) << main;
    EXPECT_NE(main.find("[Timezone:"), std::string::npos);
    EXPECT_NE(main.find("[support line]"), std::string::npos);
    EXPECT_NE(main.find("[engine line]"), std::string::npos);
    EXPECT_EQ(main.find("debug line"), std::string::npos);
    EXPECT_NE(support.find("[LOGGING STARTS app version 4.1.2.8.0.20220301, WINDOWS version "), std::string::npos)
        << support;
    EXPECT_NE(support.find("[support line]"), std::string::npos);
    EXPECT_EQ(support.find("engine line"), std::string::npos);
}

TEST_F(LogConfig, FileNamesAndBackups) {
    twtest::TempDir dir;
    const std::string pid = std::to_string(::getpid());
    load(fromUtf8("<log_manager level='info'><appender type='file' file_name='" + dir.path() +
                  "/log%d_%d.txt' max_size='200' num_backups='0'/></log_manager>"));
    for (int i = 0; i < 10; ++i)
        TW_LOG_INFO(cat("cfgtest.files"), "a line of some forty characters or so " << i);
    load(u"<log_manager level='error'/>");
    // Only the first %d names the process.
    const std::string file = dir.file("log" + pid + "_%d.txt");
    EXPECT_TRUE(twtest::fileExists(file));
    // No backups: the rotated file stays uncompressed beside it.
    EXPECT_TRUE(twtest::fileExists(file + ".1"));
}

TEST_F(LogConfig, OutsideConfigurationsKeepLogFilesInTheDataDirectory) {
    twtest::TempDir data, elsewhere;
    ::mkdir(data.file("sub").c_str(), 0700);
    TwConfigManager::instance().loadPropertiesString(u"DataDirectory=" + fromUtf8(data.path()));
    twtest::LogCapture refused("framework.log_manager", TW_LEVEL_UNDEFINED);
    struct Case {
        std::string fileName;
        bool allowed;
    } cases[] = {
        {"${DataDirectory}/remote.log", true},
        {"${DataDirectory}/sub/../remote2.log", true},
        {"${DataDirectory}/../escape.log", false},
        {elsewhere.file("other.log"), false},
        {"relative.log", false},
    };
    for (const Case& c : cases) {
        load(fromUtf8("<log_manager level='info'><appender type='file' file_name='" + c.fileName +
                      "' num_backups='0'/></log_manager>"),
             TwConfigManager::OUTSIDE);
        EXPECT_EQ(TwLogManager::instance().getRoot()->appenderCount(), c.allowed ? 1u : 0u) << c.fileName;
    }
    load(u"<log_manager level='error'/>");
    EXPECT_TRUE(twtest::fileExists(data.file("remote.log")));
    EXPECT_FALSE(twtest::fileExists(elsewhere.file("other.log")));
    EXPECT_FALSE(twtest::fileExists("relative.log"));
    // A local configuration may name any file.
    load(fromUtf8("<log_manager><appender type='file' file_name='" + elsewhere.file("local.log") +
                  "' num_backups='0'/></log_manager>"));
    EXPECT_EQ(TwLogManager::instance().getRoot()->appenderCount(), 1u);
}

}  // namespace
