#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "TestSupport.h"
#include "TwLog.h"
#include "TwPlatformThread.h"
#include "TwTestSupport.h"

using twtest::LogCapture;

namespace {

std::string tid() { return std::to_string(TwPlatform::currentThreadId()); }

std::string padLeft(const std::string& s, size_t width) {
    return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

std::string lit(const std::string& s) { return test::escapeRegex(s); }

TEST(TwLogLine, LayoutFollowsTheSwitches) {
    const std::string fullTime = R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{6}\] )";
    const std::string fixedTime = R"(\[\d\d/\d\d/\d{4}@\d\d:\d\d:\d\d:\d{3}\] )";
    const std::string longName = "t.layout.abcdefghijklmnopqrstuvwxyz01234";  // 40 characters
    ASSERT_EQ(longName.size(), 40u);
    struct Case {
        const char* what;
        std::string name;
        int32_t level;
        int32_t time, fixed, withName, withLevel;
        std::string pattern;
        int32_t withThread = TwLogCategory::TRI_UNDEFINED;
    } cases[] = {
        {"defaults", "t.layout.plain", TW_LEVEL_INFO, 0, 2, 2, 2,
         fullTime + R"(\[info\] \[t\.layout\.plain\] \[)" + tid() + R"(\] \[hello\]\n)"},
        {"only thread and message", "t.layout.bare", TW_LEVEL_INFO, TwLogCategory::TIME_NONE, 2, 0, 0,
         R"(\[)" + tid() + R"(\] \[hello\]\n)"},
        {"fixed widths", "t.layout.fixed", TW_LEVEL_INFO, 0, 1, 2, 2,
         fixedTime + R"(\[    info\] \[)" + lit(padLeft("t.layout.fixed", 30)) + R"(\] \[)" + lit(padLeft(tid(), 5)) +
             R"(\] \[hello\]\n)"},
        {"fixed, long level name written whole", "t.layout.fixed2", TW_LEVEL_TRACE_TIMING, TwLogCategory::TIME_NONE, 1, 0,
         2, R"(\[trace_timing\] \[ *)" + tid() + R"(\] \[hello\]\n)"},
        {"fixed, long category name shortened", longName, TW_LEVEL_CRITICAL, TwLogCategory::TIME_NONE, 1, 2, 0,
         R"(\[t\.layou\.\.\.lmnopqrstuvwxyz01234\] \[ *)" + tid() + R"(\] \[hello\]\n)"},
        {"epoch milliseconds", "t.layout.millis", TW_LEVEL_INFO, TwLogCategory::TIME_MILLIS, 2, 0, 0,
         R"(\[\d{13}\] \[)" + tid() + R"(\] \[hello\]\n)"},
        {"epoch milliseconds, fixed", "t.layout.millis2", TW_LEVEL_INFO, TwLogCategory::TIME_MILLIS, 1, 0, 0,
         R"(\[0{7}\d{13}\] \[ *)" + tid() + R"(\] \[hello\]\n)"},
        {"thread id switched off", "t.layout.nothread", TW_LEVEL_INFO, TwLogCategory::TIME_NONE, 2, 0, 0,
         R"(\[hello\]\n)", TwLogCategory::TRI_FALSE},
    };
    for (const Case& c : cases) {
        LogCapture cap(c.name, TW_LEVEL_TRACE_TIMING);
        TwLogCategory* cat = cap.category();
        cat->setTimeFormat(c.time);
        cat->setFixedFormat(c.fixed);
        cat->setIncludeName(c.withName);
        cat->setIncludeLevel(c.withLevel);
        cat->setIncludeThreadId(c.withThread);
        cat->log(c.level, "hello");
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_TRUE(test::matchesRegex(lines[0], c.pattern)) << c.what << ": " << lines[0];
    }
}

TEST(TwLogLine, MillisecondTimeIsNow) {
    LogCapture cap("t.layout.now", TW_LEVEL_INFO);
    cap.category()->setTimeFormat(TwLogCategory::TIME_MILLIS);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    cap.category()->log(TW_LEVEL_INFO, "x");
    const long long stamp = std::stoll(cap.lines().at(0).substr(1));
    EXPECT_GE(stamp, before);
    EXPECT_LT(stamp, before + 5000);
}

TEST(TwLogLine, RawLineHasOnlyTimeAndMessage) {
    LogCapture cap("t.layout.raw", TW_LEVEL_INFO);
    cap.category()->setTimeFormat(TwLogCategory::TIME_MILLIS);
    cap.category()->logRaw("raw text");
    EXPECT_TRUE(test::matchesRegex(cap.lines().at(0), R"(\[\d+\] \[raw text\]\n)")) << cap.lines()[0];
}

TEST(TwLogLine, ErrorSitesCarryTheSourceLocation) {
    LogCapture cap("t.layout.prefix", TW_LEVEL_INFO);
    cap.category()->setTimeFormat(TwLogCategory::TIME_NONE);
    const int line = __LINE__ + 1;
    TW_LOG_ERROR(cap.category(), "broken " << 42);
    TW_LOG_INFO(cap.category(), "fine");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[TwLogTest.cpp:" + std::to_string(line) + " broken 42]\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] [fine]\n"), std::string::npos);
}

TEST(TwLogTree, LevelsAndSwitchesInheritDownTheTree) {
    TwLogManager& mgr = TwLogManager::instance();
    TwLogCategory* leaf = mgr.getCategory("t.inh.mid.leaf");
    TwLogCategory* mid = mgr.getCategory("t.inh.mid");
    TwLogCategory* top = mgr.getCategory("t.inh");
    ASSERT_EQ(leaf->getParent(), mid);
    ASSERT_EQ(mid->getParent(), top);
    ASSERT_EQ(top->getParent()->getParent(), mgr.getRoot());  // "t" under the root

    // Nobody configured: the root's level (error) applies.
    EXPECT_EQ(leaf->getEffectiveLevel(), TW_LEVEL_ERROR);
    LogCapture cap(top, TW_LEVEL_DEBUG1);
    EXPECT_EQ(leaf->getEffectiveLevel(), TW_LEVEL_DEBUG1);
    mid->setLevel(TW_LEVEL_WARNING);
    EXPECT_EQ(leaf->getEffectiveLevel(), TW_LEVEL_WARNING);
    mid->setLevel(TW_LEVEL_UNDEFINED);
    EXPECT_EQ(leaf->getEffectiveLevel(), TW_LEVEL_DEBUG1);

    top->setIncludeName(TwLogCategory::TRI_FALSE);
    top->setTimeFormat(TwLogCategory::TIME_NONE);
    TW_LOG_INFO(leaf, "a");
    mid->setIncludeName(TwLogCategory::TRI_TRUE);
    TW_LOG_INFO(leaf, "b");
    mid->setIncludeName(TwLogCategory::TRI_UNDEFINED);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[info] [" + tid() + "] [a]\n");
    EXPECT_EQ(lines[1], "[info] [t.inh.mid.leaf] [" + tid() + "] [b]\n");
}

TEST(TwLogTree, LinesReachEveryAncestorNearestFirst) {
    auto order = std::make_shared<twtest::LineStore>();
    struct Tagged : TwLogAppender {
        std::shared_ptr<twtest::LineStore> s;
        std::string tag;
        void append(const std::string& line) override { s->add(tag + line); }
    };
    TwLogManager& mgr = TwLogManager::instance();
    TwLogCategory* a = mgr.getCategory("t.order");
    TwLogCategory* b = mgr.getCategory("t.order.b");
    auto tagged = [&](const char* tag) {
        auto t = std::make_unique<Tagged>();
        t->s = order;
        t->tag = tag;
        return t;
    };
    a->addAppender(tagged("a:"));
    b->addAppender(tagged("b1:"));
    b->addAppender(tagged("b2:"));
    b->setLevel(TW_LEVEL_INFO);
    {
        twtest::StderrCapture err;
        TW_LOG_INFO(mgr.getCategory("t.order.b.c"), "x");
        // A line that met an appender does not go to standard error as well.
        EXPECT_EQ(err.text(), "");
    }
    auto got = order->snapshot();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(0, 3), "b1:");
    EXPECT_EQ(got[1].substr(0, 3), "b2:");
    EXPECT_EQ(got[2].substr(0, 2), "a:");
    a->reset();
    b->reset();
}

TEST(TwLogTree, LookupCreatesAncestorsAndMainIsNotTheRoot) {
    TwLogManager& mgr = TwLogManager::instance();
    TwLogCategory* c = mgr.getCategory("t.look.a.b.c");
    EXPECT_EQ(c->getName(), "t.look.a.b.c");
    EXPECT_EQ(c, mgr.getCategory("t.look.a.b.c"));
    EXPECT_EQ(c->getParent(), mgr.getCategory("t.look.a.b"));
    EXPECT_EQ(c->getParent()->getParent(), mgr.getCategory("t.look.a"));

    TwLogCategory* main = mgr.getCategory("main");
    EXPECT_NE(main, mgr.getRoot());
    EXPECT_EQ(main->getParent(), mgr.getRoot());
    EXPECT_EQ(mgr.getRoot()->getName(), "main");
    EXPECT_EQ(mgr.getRoot()->getParent(), nullptr);

    // A leading dot gives a parent with the empty name, under the root.
    TwLogCategory* dotted = mgr.getCategory(".x");
    EXPECT_EQ(dotted->getParent()->getName(), "");
    EXPECT_EQ(dotted->getParent()->getParent(), mgr.getRoot());
}

TEST(TwLogTree, UnconfiguredLinesGoToStandardErrorUpToErrorLevel) {
    TwLogCategory* cat = TwLogManager::instance().getCategory("t.stderr.quiet");
    ASSERT_EQ(TwLogManager::instance().getRoot()->getEffectiveLevel(), TW_LEVEL_ERROR);
    twtest::StderrCapture err;
    TW_LOG_ERROR(cat, "level five");
    TW_LOG_INFO(cat, "level six");
    const std::string text = err.text();
    EXPECT_NE(text.find("[error] [t.stderr.quiet]"), std::string::npos) << text;
    EXPECT_NE(text.find(" level five]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("level six"), std::string::npos) << text;
}

TEST(TwLogLevels, NamesBothWays) {
    EXPECT_STREQ(levelName(0), "none");
    EXPECT_STREQ(levelName(5), "error");
    EXPECT_STREQ(levelName(11), "trace_timing");
    EXPECT_STREQ(levelName(-1), "undefined");
    EXPECT_STREQ(levelName(12), "undefined");
    EXPECT_EQ(levelFromName("debug3"), 9);
    EXPECT_EQ(levelFromName("undefined"), -1);
    EXPECT_EQ(levelFromName("Info"), TW_LEVEL_UNDEFINED);
}

TEST(TwLogSites, DisabledSiteAllocatesNothingAndComposesNothing) {
    TwLogCategory* cat = TwLogManager::instance().getCategory("t.sites.off.deep");
    int composed = 0;
    auto expensive = [&] {
        ++composed;
        return 1;
    };
    twtest::AllocationCounter allocs;
    TW_LOG_DEBUG3(cat, "value " << expensive());
    TW_LOG_TRACE(cat, std::string(100, 'x'));
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(composed, 0);
}

TEST(TwLogSites, DumpIndentIsResetBeforeComposing) {
    LogCapture cap("t.sites.indent", TW_LEVEL_INFO);
    dumpIndent = 3;
    TW_LOG_INFO(cap.category(), "[" << [] {
        std::ostringstream s;
        writeDumpIndent(s);
        return s.str();
    }() << "]");
    EXPECT_NE(cap.lines().at(0).find("[[]]\n"), std::string::npos) << cap.lines()[0];
}

TEST(TwLogSites, AssertionsGoToTheRootAtCriticalLevel) {
    TwLogCategory* root = TwLogManager::instance().getRoot();
    auto store = std::make_shared<twtest::LineStore>();
    root->addAppender(std::make_unique<twtest::CaptureAppender>(store));
    const int line = __LINE__ + 1;
    TW_ASSERT(1 + 1 == 3, "arithmetic");
    TW_ASSERT(true, "never");
    std::vector<std::unique_ptr<TwLogAppender>> detached;
    root->detachAppenders(detached);
    root->setLevel(TW_LEVEL_ERROR);
    auto lines = store->snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[critical] [main] "), std::string::npos);
    EXPECT_NE(lines[0].find("[ASSERT: TwLogTest.cpp:" + std::to_string(line) + " arithmetic]\n"), std::string::npos)
        << lines[0];
}

void tracedFunction(TwLogCategory* cat) { TW_TRACE_FUNCTION(cat); }

TEST(TwLogSites, FunctionTraceByLevel) {
    struct Case {
        int32_t level;
        std::vector<std::string> starts;
    } cases[] = {
        {TW_LEVEL_DEBUG3, {}},
        {TW_LEVEL_TRACE, {"Enter Function :: tracedFunction", "Exit Function :: tracedFunction"}},
        {TW_LEVEL_TRACE_TIMING,
         {"Enter Function :: tracedFunction", "Timing Function :: tracedFunction", "Exit Function :: tracedFunction"}},
    };
    for (const Case& c : cases) {
        LogCapture cap("t.sites.trace", c.level);
        cap.category()->setTimeFormat(TwLogCategory::TIME_NONE);
        cap.category()->setIncludeName(TwLogCategory::TRI_FALSE);
        tracedFunction(cap.category());
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), c.starts.size()) << c.level;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string prefix = (i == 1 && lines.size() == 3 ? "[trace_timing] [" : "[trace] [") + tid() + "] [";
            EXPECT_EQ(lines[i].substr(0, prefix.size() + c.starts[i].size()), prefix + c.starts[i]) << lines[i];
        }
        if (lines.size() == 3) {
            const std::string timing = R"(.*\[Timing Function :: tracedFunction \[real: [0-9.e+-]+ms user: [0-9.e+-]+ms )"
                                       R"(system: [0-9.e+-]+ms\]\]\n)";
            EXPECT_TRUE(test::matchesRegex(lines[1], timing)) << lines[1];
        }
    }
}

TEST(TwLogMsg, KeepsAtMost2047BytesWithoutTheHeap) {
    long allocations;
    size_t length, textLength;
    bool bad;
    char head[17] = {};
    {
        twtest::AllocationCounter allocs;
        TwLogMsg msg;
        for (int i = 0; i < 300; ++i)
            msg << "0123456" << i % 10;  // 8 bytes a round, 2400 in all
        msg << 12345;
        length = msg.length();
        bad = msg.bad();
        const char* t = msg.text();
        textLength = std::strlen(t);
        std::memcpy(head, t, 16);
        allocations = allocs.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(length, 2047u);
    EXPECT_EQ(textLength, 2047u);
    EXPECT_TRUE(bad);
    EXPECT_STREQ(head, "0123456001234561");

    TwLogMsg shortMsg;
    shortMsg << "n=" << 7 << u" é";
    EXPECT_STREQ(shortMsg.text(), "n=7 \xC3\xA9");
}

TEST(TwLogMsg, CutNeverSplitsACharacter) {
    TwLogMsg msg;
    msg << std::string(2046, 'a') << "\xE2\x82\xAC";  // the euro sign does not fit
    EXPECT_EQ(std::string(msg.text()), std::string(2046, 'a'));
    EXPECT_EQ(msg.length(), 2046u);
}

// An appender whose destruction waits for another thread that logs through the same
// category, as a file appender waits for its log backup. Destroying it under the category's
// lock would block that thread.
class BackupLikeAppender : public TwLogAppender {
public:
    BackupLikeAppender(TwLogCategory* cat, std::shared_ptr<std::atomic<int>> result) : m_cat(cat), m_result(result) {}
    ~BackupLikeAppender() override {
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> done = finished->get_future();
        // Detached: when it stays blocked the test fails instead of hanging.
        std::thread([cat = m_cat, finished] {
            cat->log(TW_LEVEL_CRITICAL, "backup finished");
            finished->set_value();
        }).detach();
        m_result->store(done.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? 1 : -1);
    }
    void append(const std::string&) override {}

private:
    TwLogCategory* m_cat;
    std::shared_ptr<std::atomic<int>> m_result;
};

TEST(TwLogReset, AppendersAreDestroyedOutsideTheLocks) {
    TwLogManager& mgr = TwLogManager::instance();
    TwLogCategory* cat = mgr.getCategory("t.reset.backup");
    {
        auto result = std::make_shared<std::atomic<int>>(0);
        cat->addAppender(std::make_unique<BackupLikeAppender>(cat, result));
        cat->setLevel(TW_LEVEL_INFO);
        twtest::StderrCapture err;
        cat->reset();
        EXPECT_EQ(result->load(), 1) << "reset destroyed the appender under the category lock";
        EXPECT_EQ(cat->appenderCount(), 0u);
        EXPECT_EQ(cat->getLevel(), TW_LEVEL_UNDEFINED);
    }
    {
        auto result = std::make_shared<std::atomic<int>>(0);
        cat->addAppender(std::make_unique<BackupLikeAppender>(cat, result));
        cat->setLevel(TW_LEVEL_INFO);
        mgr.getRoot()->setLevel(TW_LEVEL_DEBUG2);
        twtest::StderrCapture err;
        mgr.resetCategories();
        EXPECT_EQ(result->load(), 1) << "the configuration reset destroyed an appender under a lock";
        EXPECT_EQ(cat->getLevel(), TW_LEVEL_UNDEFINED);
        EXPECT_EQ(mgr.getRoot()->getLevel(), TW_LEVEL_ERROR);
    }
}

class StderrNoteAppender : public TwLogAppender {
public:
    explicit StderrNoteAppender(std::string tag) : m_tag(std::move(tag)) {}
    ~StderrNoteAppender() override { std::fprintf(stderr, "%s closed\n", m_tag.c_str()); }
    void append(const std::string& line) override { std::fprintf(stderr, "%s: %s", m_tag.c_str(), line.c_str()); }

private:
    std::string m_tag;
};

TEST(TwLogShutdownDeathTest, LoggingEndsAtExit) {
    // Even with the root's level at none; to standard error when the root has no appender.
    EXPECT_EXIT(
        {
            TwLogManager::instance().getRoot()->setLevel(TW_LEVEL_NONE);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[critical\\] \\[main\\] \\[[0-9]+\\] \\[LOGGING ENDS\\]\n");

    // Category appenders close first (their backups may still log), then the closing line goes
    // to the root's appenders, which close last; lines after that are dropped.
    EXPECT_EXIT(
        {
            TwLogManager& mgr = TwLogManager::instance();
            TwLogCategory* cat = mgr.getCategory("t.end");
            auto result = std::make_shared<std::atomic<int>>(0);
            cat->addAppender(std::make_unique<StderrNoteAppender>("category"));
            cat->addAppender(std::make_unique<BackupLikeAppender>(cat, result));
            mgr.getRoot()->addAppender(std::make_unique<StderrNoteAppender>("root"));
            mgr.getRoot()->setLevel(TW_LEVEL_NONE);
            mgr.shutdown();
            cat->log(TW_LEVEL_CRITICAL, "late");
            TW_LOG_CRITICAL(cat, "late");
            std::fprintf(stderr, "END%d\n", result->load());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "category closed\nroot: [^\n]*\\[backup finished\\]\nroot: [^\n]*\\[critical\\] \\[main\\] [^\n]*"
        "\\[LOGGING ENDS\\]\nroot closed\nEND1\n$");
}

}  // namespace
