// Contacts, contact groups and the e-mail address validator.
#include <gtest/gtest.h>

#include "TwContact.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"
#include "TwUser.h"

namespace {

TEST(TwEmailValidator, AcceptsAndRefuses) {
    struct Case {
        const char16_t* text;
        bool valid;
    };
    const Case cases[] = {
        {u"user@example.com", true},
        {u"a$b@example.com", true},
        {u"ab@ex..ample.com", true},
        {u"x@y.ab", true},
        {u"x@y.abcdef", true},
        {u"first.last+t_x-y@a.b.c.de", true},
        {u"!#$%&'*+-/=?^_`{|}~@example.com", true},
        {u"a.b@example.com", true},
        {u"us er@example.com", false},
        {u"user @example.com", false},
        {u"user@ example.com", false},
        {u"user@example.c om", false},
        {u"ab@exa$mple.com", false},
        {u"ab@example.c$m", false},
        {u"a..b@example.com", false},
        {u".ab@example.com", false},
        {u"ab.@example.com", false},
        {u"ab@example..com", false},
        {u"ab@example...com", false},
        {u"ab@.example.com", false},
        {u"ab@examplecom", false},
        {u"ab@example.com.", false},
        {u"ab@example_com", false},
        {u"x@y.c", false},
        {u"x@y.abcdefg", false},
        {u"x@y.c0m", false},
        {u"<a@b.com>", false},
        {u"Name <a@b.com>", false},
        {u"\"a@b.com\"", false},
        {u"ab@", false},
        {u"@b.com", false},
        {u"abexample.com", false},
        {u"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TwEmailValidator::validate(c.text), c.valid) << toUtf8(c.text);
}

TEST(TwEmailValidator, SelfTestPassesAndLogsItsReport) {
    twtest::MessageCapture log("datastore.email_validator", TW_LEVEL_DEBUG1);
    EXPECT_TRUE(TwEmailValidator::selfTest());
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back().rfind("TwEmailValidator Unit Tests Results:", 0), 0u);
}

TEST(TwContact, NamesAndNormalisation) {
    TwContact c;
    c.setEmailAddr(u" Bob@Example.COM\n");
    EXPECT_EQ(c.getEmailAddr(), u"bob@example.com");
    EXPECT_EQ(c.getDisplayName(), u"bob@example.com");
    c.setLastName(u"\tSmith ");
    EXPECT_EQ(c.getDisplayName(), u"Smith");
    c.setFirstName(u"Bob");
    EXPECT_EQ(c.getDisplayName(), u"Bob Smith");

    c.setSource(u"google:abc:def");
    EXPECT_EQ(c.getSourcePrefix(), u"google");
    EXPECT_EQ(c.getSourceSuffix(), u"abc:def");
    c.setSource(u"plain");
    EXPECT_EQ(c.getSourcePrefix(), u"");
    EXPECT_EQ(c.getSourceSuffix(), u"");

    TwUser user;
    user.setUserId(42);
    user.setDisplayName(u" Robert ");
    user.setFirstName(u"Robert");
    user.setLastName(u"Jones");
    c.setFromUser(user);
    EXPECT_EQ(c.getUserId(), 42u);
    EXPECT_EQ(c.getTwDisplay(), u"Robert");
    EXPECT_EQ(c.getFirstName(), u"Bob") << "names the contact has stay";
    EXPECT_EQ(c.getLastName(), u"Smith");
}

TEST(TwContact, EmailAndPhoneMaps) {
    twtest::MessageCapture log("datastore.contact", TW_LEVEL_ERROR);
    TwContact c;
    c.setPath(TwDsId(u"/tw/5/c1"));
    c.addEmail(u"home", TwEmail(u"home", u"Home", u"a@b.com"));
    c.addEmail(u"home", TwEmail(u"home", u"Other", u"x@y.com"));
    EXPECT_EQ(c.getEmail(u"home")->getEmail(), u"a@b.com") << "the first entry stays";
    EXPECT_TRUE(log.hasErrorLine("TwContact.cpp", "addEmail - TwEmail already exists in contact/tw/5/c1 with key home"));
    EXPECT_EQ(c.getEmail(u"work"), nullptr);
    c.removeEmail(u"work");
    EXPECT_TRUE(log.hasErrorLine("TwContact.cpp", "removeEmail: TwEmail not found in /tw/5/c1 for key work"));
    c.addPhone(u"cell", TwPhone(u"cell", u"Cell", u"555"));

    c.setUserId(9);
    const TwRecord r = *c.getRecord(true);
    TwContact loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_EQ(loaded.getEmails(), c.getEmails());
    EXPECT_EQ(loaded.getPhone(u"cell")->getPhone(), u"555");
    loaded.removeEmail(u"home");
    EXPECT_EQ(loaded.getEmail(u"home"), nullptr);

    TwContact target;
    EXPECT_EQ(twtest::thrownMessage(
                  [&] { target.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "user_id"))); }),
              "exchange of user_id failed with status 2");
}

TEST(TwContactGroup, ContactsVectorAndName) {
    TwContactGroup group;
    EXPECT_NE(group.getRefVector(u"contacts", false), nullptr);
    group.setName(u"  Friends\r\n");
    EXPECT_EQ(group.getName(), u"Friends");
    EXPECT_EQ(group.getSp(), 3000u);
}

}  // namespace
