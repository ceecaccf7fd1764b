#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "TwOSVersionChecker.h"
#include "TwOSVersionSource.h"
#include "TwTestSupport.h"

namespace {

TEST(TwOSVersion, OrderIsByMajorMinorBuildUnsigned) {
    const TwOSVersion v10(10, 0, 19045), v11(11, 0, 22000), old(10, 0, 17763);
    EXPECT_LT(v10, v11);
    EXPECT_GT(v10, old);
    EXPECT_EQ(TwOSVersion(6, 3, 9600), TwOSVersion(6, 3, 9600));
    // Each operator against the order of the same pairs; a number above 2^31 is still larger.
    const TwOSVersion ordered[] = {TwOSVersion(), TwOSVersion(0, 0, 1), TwOSVersion(0, 1, 0), TwOSVersion(1, 0, 0),
                                   TwOSVersion(1, 0, 0x80000000u), TwOSVersion(0x80000000u, 0, 0)};
    const size_t n = sizeof ordered / sizeof ordered[0];
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const TwOSVersion &a = ordered[i], &b = ordered[j];
            EXPECT_EQ(a == b, i == j) << i << " " << j;
            EXPECT_EQ(a != b, i != j) << i << " " << j;
            EXPECT_EQ(a < b, i < j) << i << " " << j;
            EXPECT_EQ(a <= b, i <= j) << i << " " << j;
            EXPECT_EQ(a > b, i > j) << i << " " << j;
            EXPECT_EQ(a >= b, i >= j) << i << " " << j;
        }
    EXPECT_TRUE(TwOSVersion().isZero());
    EXPECT_FALSE(TwOSVersion(0, 0, 1).isZero());
    std::ostringstream s;
    s << TwOSVersion(4294967295u, 0, 12);
    EXPECT_EQ(s.str(), "4294967295.0.12");
}

TEST(TwOSVersionChecker, ReadsTheRunningKernel) {
    EXPECT_EQ(TwOSVersionChecker::getOSName(), u"linux");
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const TwOSVersion v = TwOSVersionChecker::getVersion();
    ASSERT_FALSE(v.isZero());
    std::ostringstream text;
    text << v;
    EXPECT_EQ(std::string(names.release).rfind(text.str(), 0), 0u) << names.release;
    EXPECT_EQ(toUtf8(TwOSVersionChecker::getVersionString()), text.str());
}

// The release text the fake reader hands out.
std::string g_release;
int g_error = 0;
int fakeRelease(std::string& release) {
    release = g_release;
    return g_error;
}

class TwOSVersionReleaseTest : public ::testing::Test {
protected:
    void SetUp() override { m_saved = TwOSVersionSource::setReader(&fakeRelease); }
    void TearDown() override {
        TwOSVersionSource::setReader(m_saved);
        g_error = 0;
    }
    TwOSVersionSource::Reader m_saved = nullptr;
    twtest::MessageCapture log{"framework.os_version_checker"};
};

TEST_F(TwOSVersionReleaseTest, ParsesReleaseNumbers) {
    const struct {
        const char* release;
        TwOSVersion version;
        const char* text;
    } cases[] = {
        {"6.1.0-18-amd64", TwOSVersion(6, 1, 0), "6.1.0"},
        {"5.10.209", TwOSVersion(5, 10, 209), "5.10.209"},
        {"6.8.0-rc1", TwOSVersion(6, 8, 0), "6.8.0"},
        {"4.19", TwOSVersion(4, 19, 0), "4.19.0"},
        {"3.10.0+", TwOSVersion(3, 10, 0), "3.10.0"},
        {"6.18.44-fc-v2771", TwOSVersion(6, 18, 44), "6.18.44"},
        // The numbers keep their own meaning: no renumbering from the build.
        {"10.0.22000", TwOSVersion(10, 0, 22000), "10.0.22000"},
        {"4294967295.0.1", TwOSVersion(4294967295u, 0, 1), "4294967295.0.1"},
    };
    for (auto& c : cases) {
        g_release = c.release;
        TwOSVersion v;
        EXPECT_TRUE(TwOSVersionChecker::queryVersion(v)) << c.release;
        EXPECT_EQ(v, c.version) << c.release;
        EXPECT_EQ(TwOSVersionChecker::getVersion(), c.version) << c.release;
        EXPECT_EQ(toUtf8(TwOSVersionChecker::getVersionString()), c.text) << c.release;
    }
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(TwOSVersionReleaseTest, UnreadableVersionsGiveZero) {
    for (const char* bad : {"", "linux", "6", "6.", ".1.2", "6.1.x", "4294967296.0.0"}) {
        g_release = bad;
        log.clear();
        TwOSVersion v(1, 2, 3);
        EXPECT_FALSE(TwOSVersionChecker::queryVersion(v)) << bad;
        EXPECT_TRUE(TwOSVersionChecker::getVersion().isZero()) << bad;
        EXPECT_EQ(TwOSVersionChecker::getVersionString(), u"0.0.0") << bad;
        const std::string line = std::string("Attempt to get Linux OS version failed, unable to parse kernel release \"") + bad + "\"";
        EXPECT_TRUE(log.hasErrorLine("TwOSVersionChecker.cpp", line)) << bad;
        // getVersionString adds a line of its own after the reader's.
        ASSERT_EQ(log.messages().size(), 4u) << bad;
        EXPECT_TRUE(log.hasErrorLine("TwOSVersionChecker.cpp", "Attempt to get OS version failed."));
    }

    g_error = EFAULT;
    log.clear();
    EXPECT_TRUE(TwOSVersionChecker::getVersion().isZero());
    EXPECT_TRUE(log.hasErrorLine("TwOSVersionChecker.cpp",
                                 "Attempt to get Linux OS version failed, uname failed, error is " + std::to_string(EFAULT)));
}

}  // namespace
