#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "TwException.h"
#include "TwLog.h"
#include "TwPlatformThread.h"
#include "TwTestSupport.h"

namespace {

std::string streamed(const TwException& e) {
    std::ostringstream s;
    s << e;
    return s.str();
}

TEST(TwException, ThrowWritesItsLineFirstAtErrorLevelOnly) {
    struct Case {
        int32_t level;
        size_t lines;
    } cases[] = {{TW_LEVEL_WARNING, 0}, {TW_LEVEL_ERROR, 1}, {TW_LEVEL_TRACE, 1}};
    for (const Case& c : cases) {
        twtest::LogCapture cap("t.exception.throw", c.level);
        cap.category()->setTimeFormat(TwLogCategory::TIME_NONE);
        cap.category()->setIncludeName(TwLogCategory::TRI_FALSE);
        int line = 0;
        try {
            line = __LINE__ + 1;
            TW_THROW(cap.category(), TwVolumeException(u"volume gone \u00e9"));
        } catch (const TwVolumeException& e) {
            EXPECT_EQ(e.getClassName(), u"TwVolumeException");
            EXPECT_EQ(e.getMessage(), u"volume gone \u00e9");
        }
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), c.lines) << c.level;
        if (c.lines) {
            EXPECT_EQ(lines[0], "[error] [" + std::to_string(TwPlatform::currentThreadId()) + "] [TwExceptionTest.cpp:" +
                                    std::to_string(line) + " THROW: TwVolumeException: volume gone \xC3\xA9]\n");
        }
    }
}

TEST(TwException, StreamFormUsesTheClassNameText) {
    struct Case {
        TwException e;
        const char* text;
    } cases[] = {
        {TwIoException(u""), "TwIoException: "},
        {TwQueryException(u"bad query"), "TwDatastoreException: bad query"},
        {TwSqliteSchemaException(11, u"corrupt"), "TwDatastoreException: corrupt"},
        {TwAuthException(TwVolumeException(u"no access")), "TwAuthException: no access"},
        {TwConflictException(), "TwConflictException: File hash conflict"},
        {TwStorageException(404, u"missing"), "TwStorageException: missing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(streamed(c.e), c.text);
}

TEST(TwException, SubclassesAreCaughtAsTheirBases) {
    try {
        throw TwSqliteException(5, u"busy");
    } catch (const TwDatastoreException& e) {
        EXPECT_EQ(e.getClassName(), u"TwDatastoreException");
    }
    try {
        throw TwQueryException(u"q");
    } catch (const TwQueryException& e) {
        EXPECT_EQ(e.getClassName(), u"TwDatastoreException");
    }
    TwException copy = TwSysException(EACCES);
    TwException assigned(u"x");
    assigned = copy;
    EXPECT_EQ(assigned.getClassName(), u"TwSysException");
    EXPECT_EQ(assigned.getMessage(), copy.getMessage());
}

TEST(TwException, SystemErrorsCarryNumberAndText) {
    TwSysException sys(ENOENT);
    EXPECT_EQ(sys.getErrorNumber(), ENOENT);
    EXPECT_EQ(sys.getMessage(), u"No such file or directory");
    TwFileException file(EACCES);
    EXPECT_EQ(streamed(file), "TwFileException: Permission denied");
    EXPECT_EQ(file.getErrorNumber(), EACCES);

    errno = ECONNREFUSED;
    TwNetException net;
    EXPECT_EQ(net.getErrorNumber(), ECONNREFUSED);
    EXPECT_EQ(streamed(net), "TwNetException: Connection refused");
    errno = ETIMEDOUT;
    TwNetException withText(u"connect failed");
    EXPECT_EQ(withText.getErrorNumber(), ETIMEDOUT);
    EXPECT_EQ(withText.getMessage(), u"connect failed");
}

TEST(TwException, BaseFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/src/lib/framework/src/TwLog.cpp", "TwLog.cpp"},
        {"C:\\build\\src\\TwApp.cpp", "TwApp.cpp"},
        {"mixed/dir\\TwX.cpp", "TwX.cpp"},
        {"TwY.cpp", "TwY.cpp"},
        {"dir/", ""},
    };
    for (auto& c : cases)
        EXPECT_STREQ(baseFileName(c.first), c.second) << c.first;
}

}  // namespace
