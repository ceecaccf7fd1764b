#include <gtest/gtest.h>

#include "TwConfig.h"
#include "TwConfigTestSupport.h"
#include "TwLocalString.h"

namespace {

std::unique_ptr<TwLocalStringProvider> provider(const TwString& xml) {
    auto p = std::make_unique<TwLocalStringProvider>(false);
    TwConfigManager mgr;
    mgr.loadString(xml, p.get(), false, false, TwConfigManager::LOCAL);
    return p;
}

TEST(TwLocalString, LookupOrderAndFallback) {
    TwString out;
    EXPECT_EQ(getLocalString(out, u"nobody.has.this", u"fr", u"Fallback"), u"Fallback");
    EXPECT_EQ(getLocalString(out, u"nobody.has.this", nullptr, nullptr), u"");

    TwLocalString& registry = TwLocalString::instance();
    registry.registerProvider(u"xx_TEST", provider(u"<c><local_string name='folder.docs' value='Dokumente'/></c>"));
    registry.registerProvider(
        u"Default", provider(u"<c><local_string name='folder.docs' value='Documents'/>"
                             u"<local_string name='folder.photos' value='Photos'/></c>"));
    struct Case {
        const char16_t* key;
        const char16_t* locale;
        const char16_t* expected;
    } cases[] = {
        {u"folder.docs", u"xx_TEST", u"Dokumente"},
        {u"folder.photos", u"xx_TEST", u"Photos"},  // missing in the locale: the Default locale
        {u"folder.docs", u"yy_NONE", u"Documents"},
        {u"folder.docs", nullptr, u"Documents"},
        {u"folder.docs", u"Default", u"Documents"},
        {u"folder.docs", u"default", u"Fallback"},  // "Default" in another case is not the Default locale
        {u"folder.music", u"xx_TEST", u"Fallback"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getLocalString(out, c.key, c.locale, u"Fallback"), c.expected)
            << toUtf8(c.key) << " " << (c.locale ? toUtf8(c.locale) : "null");
}

TEST(TwLocalString, ProviderConfiguration) {
    twtest::LogCapture log("framework.local_string_provider", TW_LEVEL_INFO);
    auto p = provider(u"<c><local_string name='k' value='first'/><local_string name='k' value='second'/></c>");
    ASSERT_NE(p->lookup(u"k"), nullptr);
    EXPECT_EQ(*p->lookup(u"k"), u"second");
    EXPECT_EQ(p->lookup(u"other"), nullptr);
    EXPECT_EQ(twtest::countWith(log, "Local string: name = k, value = first"), 1u);
    EXPECT_EQ(twtest::countWith(log, "Local string: name = k, value = second"), 1u);

    TwConfigManager mgr;
    TwLocalStringProvider empty(false);
    EXPECT_THROW(mgr.loadString(u"<c/>", &empty, false, false, TwConfigManager::LOCAL), TwConfigElementException);
    EXPECT_THROW(mgr.loadString(u"<c><local_string name='k'/></c>", &empty, false, false, TwConfigManager::LOCAL),
                 TwConfigElementException);
}

}  // namespace
