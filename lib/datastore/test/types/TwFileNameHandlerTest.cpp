// File name comparison: the caseless and exact orders of two names, the munged-form test and
// the runtime locale set-up.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "TwFileNameHandler.h"
#include "TwTestSupport.h"

namespace {

TEST(TwFileNameHandler, CompareNamesInBothModes) {
    const TwString nulA(u"ab\0x", 4);
    const TwString nulB(u"ab\0y", 4);
    struct Case {
        TwString first;
        TwString second;
        int caseless;
        int exact;
    } cases[] = {
        {u"abc", u"ABC", 0, 1},
        {u"ab", u"abc", -1, -1},
        {u"abc", u"ab", 1, 1},
        {u"", u"", 0, 0},
        {u"", u"a", -1, -1},
        {u"a_b", u"aab", 1, -1},        // 0x5F after 0x41 once munged, before 0x61 as it is
        {u"\uFF21", u"a", 1, 1},        // units compare unsigned
        {u"\U0001F600", u"\uFF21", -1, -1},  // surrogate D83D sorts before FF21
        {nulA, nulB, -1, -1},           // a null unit does not end a name
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0, 1},
    };
    for (const Case& c : cases) {
        const TwString first = c.first;
        const TwString second = c.second;
        EXPECT_EQ(TwFileNameHandler::compareNames(first, second, false), c.caseless) << toUtf8(c.first);
        EXPECT_EQ(TwFileNameHandler::compareNames(first, second, true), c.exact) << toUtf8(c.first);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

TEST(TwFileNameHandler, MungeKeepsTheLengthAndIsMungedTestsTheForm) {
    TwString name(u"a\0b\U0001F600\u00df", 6);
    TwFileNameHandler::munge(name);
    // Sharp s has no one-unit upper case and stays; surrogates stay.
    EXPECT_EQ(name, TwString(u"A\0B\U0001F600\u00df", 6));

    EXPECT_TRUE(TwFileNameHandler::isMunged(u""));
    EXPECT_TRUE(TwFileNameHandler::isMunged(u"ABC1."));
    EXPECT_FALSE(TwFileNameHandler::isMunged(u"aB"));
}

TEST(TwFileNameHandler, MungeUpperCasesWholePathsOfAnyLength) {
    TwString path(u"c:\\Users\\Docs\\Mixed.TXT");
    TwFileNameHandler::munge(path);
    EXPECT_EQ(path, u"C:\\USERS\\DOCS\\MIXED.TXT");

    // Lengths around the one at which a mapping buffer stops fitting on the stack: every unit
    // up to the last is mapped, and nothing is cut or added.
    for (size_t n : {size_t(1023), size_t(1024), size_t(4097)}) {
        TwString name(n - 1, u'\u00e9');
        name += u'z';
        TwFileNameHandler::munge(name);
        TwString expected(n - 1, u'\u00c9');
        expected += u'Z';
        EXPECT_EQ(name, expected) << n;
    }

    // Munging is idempotent, also over units that have no one-unit upper case.
    TwString mixed(u"\u00dfa\u0131\u01c5x\U0001F600\u03c2/.. b");
    TwFileNameHandler::munge(mixed);
    const TwString once = mixed;
    TwFileNameHandler::munge(mixed);
    EXPECT_EQ(mixed, once);
    EXPECT_EQ(once, TwString(u"\u00dfAI\u01c4X\U0001F600\u03a3/.. B"));
}

TEST(TwFileNameHandler, AnEmptyPathStaysEmptyAndIsStillLogged) {
    twtest::MessageCapture log("fs.stat.munger", TW_LEVEL_DEBUG2);
    TwString empty;
    TwFileNameHandler::munge(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"TwFileNameHandler::munge initial path: ",
                                                        "TwFileNameHandler::munge munted path: "}));
}

TEST(TwFileNameHandler, CaselessModeMungesTheFirstNameFirstAndExactModeNeither) {
    twtest::MessageCapture log("fs.stat.munger", TW_LEVEL_DEBUG2);
    EXPECT_EQ(TwFileNameHandler::compareNames(u"one", u"two", true), -1);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(TwFileNameHandler::compareNames(u"one", u"two", false), -1);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "TwFileNameHandler::munge initial path: one");
    EXPECT_EQ(lines[1], "TwFileNameHandler::munge munted path: ONE");
    EXPECT_EQ(lines[2], "TwFileNameHandler::munge initial path: two");
}

TEST(TwFileNameHandler, SetLocaleAnswersNullAndKeepsTheLocale) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(TwFileNameHandler::setLocale(), nullptr);
    EXPECT_EQ(before, std::setlocale(LC_ALL, nullptr));
}

}  // namespace
