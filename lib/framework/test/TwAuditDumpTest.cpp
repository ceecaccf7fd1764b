#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TwAuditDump.h"

namespace {

TEST(TwAuditor, SummarisesChecks) {
    LogCapture log("framework.TwAuditor", TW_LEVEL_DEBUG2);
    TwAuditor a(u"Names", TwAuditor::EACH_ON_OWN_LINE | TwAuditor::RECORD_PASSED);
    EXPECT_TRUE(a.check(true, u"first", u"unused"));
    EXPECT_TRUE(a.passed());
    EXPECT_FALSE(a.check(false, u"second", u"detail"));
    EXPECT_TRUE(a.check(true, u"third"));
    EXPECT_FALSE(a.passed());
    EXPECT_EQ(a.summary(), u"Names:\n  Test passed [first]\n  Test FAILED [second][detail]\n  Test passed [third]");
    EXPECT_TRUE(log.contains("[Test FAILED [second][detail]]")) << log.all();

    // Without flags only failures are recorded.
    TwAuditor quiet(0);
    quiet.check(true, u"ok");
    EXPECT_TRUE(quiet.passed());
    EXPECT_EQ(quiet.summary(), u"");
    quiet.check(false, u"bad");
    quiet.check(false, u"worse", u"why");
    EXPECT_EQ(quiet.summary(), u"Test FAILED [bad] Test FAILED [worse][why]");
    EXPECT_FALSE(quiet.passed());
}

}  // namespace
