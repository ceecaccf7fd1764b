// The login record: the salted password hash, equality, the record form and the printed form.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TwException.h"
#include "TwHash.h"
#include "TwLoginInfo.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwRecordTestSupport.h"

namespace {

using twtest::Bytes;

Bytes bytes(TwByteSpan span) { return Bytes(span.data, span.data + span.length); }
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
TwByteSpan span(const std::string& text) { return TwByteSpan(text.data(), static_cast<uint32_t>(text.size())); }

Bytes hashOf(const TwLoginInfo& login) {
    TwByteSpan out;
    login.getPasswordHash(out);
    return bytes(out);
}

Bytes twofaOf(const TwLoginInfo& login) {
    TwByteSpan out;
    login.getTwofaId(out);
    return bytes(out);
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TwLoginInfo sample() {
    TwLoginInfo login(u"tarnwick", u"ann", span("salt"), span("hash"), u"Ann A.", 42);
    login.setTwofaId(span("2fa"));
    login.setLoginTime(1700000000123);
    return login;
}

// A copy of the record's fields without the named ones.
TwRecord without(const TwRecord& record, const std::vector<std::string>& dropped) {
    TwRecord out;
    for (const std::string& name : twtest::names(record)) {
        bool skip = false;
        for (const std::string& d : dropped)
            skip = skip || d == name;
        if (skip)
            continue;
        TwValue v;
        record.findField(name).getValue(v);
        out.getOrAddField(name).setValue(v, TwRecordField::KEEP_FLAGS);
    }
    return out;
}

std::string printed(const TwLoginInfo& login) {
    std::ostringstream s;
    s << login;
    return s.str();
}

TEST(TwLoginInfo, PasswordHashForms) {
    // The digest runs over the salt immediately followed by the password: "ab" + "c" is "abc".
    const struct {
        int algorithm;
        const char* digest;
    } cases[] = {{TwHash::HASH_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                 {TwHash::HASH_MD5, "900150983cd24fb0d6963f7d28e17f72"}};
    for (const auto& c : cases) {
        TwLoginInfo login;
        login.setPassword(u"c");
        login.setSaltAndHashPassword(span("ab"), c.algorithm);
        EXPECT_EQ(hashOf(login), fromHex(c.digest)) << c.algorithm;
        EXPECT_EQ(login.getPassword(), u"");
        TwByteSpan salt;
        login.getPasswordSalt(salt);
        EXPECT_EQ(bytes(salt), bytes("ab"));
    }

    // Each UTF-16 unit is encoded on its own: a surrogate pair gives two three-byte sequences.
    TwLoginInfo wide;
    wide.setPassword(u"\u00e9\U0001F600");
    wide.setSaltAndHashPassword(span("s"), TwHash::HASH_SHA1);
    const std::string input = "s\xC3\xA9\xED\xA0\xBD\xED\xB8\x80";
    uint8_t expected[20];
    ASSERT_TRUE(TwHash::instance().hash(TwHash::HASH_SHA1, span(input), TwByteSpan(), expected));
    EXPECT_EQ(hashOf(wide), Bytes(expected, expected + 20));

    // NONE (whose digest would not depend on the password) and unknown codes give no digest:
    // the hash is empty and the password is gone all the same.
    for (int algorithm : {int(TwHash::HASH_NONE), 7}) {
        TwLoginInfo login = sample();
        login.setPassword(u"secret");
        login.hashPassword(algorithm);
        EXPECT_TRUE(hashOf(login).empty()) << algorithm;
        EXPECT_EQ(login.getPassword(), u"");
    }

    // Without a clear password the hash stays; only the new salt is stored.
    TwLoginInfo kept = sample();
    kept.setSaltAndHashPassword(span("new salt"), TwHash::HASH_SHA1);
    EXPECT_EQ(hashOf(kept), bytes("hash"));
    TwByteSpan salt;
    kept.getPasswordSalt(salt);
    EXPECT_EQ(bytes(salt), bytes("new salt"));
}

TEST(TwLoginInfo, EqualityClearAndCredentials) {
    const TwLoginInfo a = sample();
    TwLoginInfo b = sample();
    EXPECT_EQ(a, b);
    b.setPassword(u"x");
    EXPECT_NE(a, b);
    b = sample();
    b.setDisabled(true);
    EXPECT_NE(a, b);

    TwLoginInfo credentials = sample();
    credentials.setPassword(u"x");
    credentials.clearCredentials();
    EXPECT_EQ(credentials.getPassword(), u"");
    EXPECT_TRUE(hashOf(credentials).empty());
    EXPECT_TRUE(twofaOf(credentials).empty());
    EXPECT_EQ(credentials.getDisplayName(), u"");
    EXPECT_EQ(credentials.getDomain(), u"tarnwick");
    EXPECT_EQ(credentials.getUsername(), u"ann");
    EXPECT_EQ(credentials.getUserId(), 42);
    EXPECT_EQ(credentials.getLoginTime(), 1700000000123);

    // clear keeps the login time, which is all that then tells it from a new login.
    TwLoginInfo cleared = sample();
    cleared.setDisabled(true);
    cleared.clear();
    EXPECT_NE(cleared, TwLoginInfo());
    cleared.setLoginTime(0);
    EXPECT_EQ(cleared, TwLoginInfo());
}

TEST(TwLoginInfo, RecordRoundTripThroughTheFactory) {
    TwLoginInfo login = sample();
    login.setDisabled(true);
    login.setPassword(u"never stored");
    TwRecord record;
    login.save(record);
    EXPECT_EQ(record.getObjectType().getTypeName(), u"TwLoginInfo");
    EXPECT_FALSE(record.findField("password").isValid());

    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, record);
    auto* back = dynamic_cast<TwLoginInfo*>(object.get());
    ASSERT_NE(back, nullptr);
    login.setPassword(u"");
    EXPECT_EQ(*back, login);

    // A required key that is missing fails the load.
    for (const char* key : {"domain", "usr", "pwdsalt", "pwdhash", "displayName", "uid"}) {
        const TwRecord partial = without(record, {key});
        TwLoginInfo t;
        try {
            t.load(partial);
            ADD_FAILURE() << key;
        } catch (const TwRecordException& e) {
            EXPECT_EQ(toUtf8(e.getMessage()), std::string("exchange of ") + key + " failed with status 2");
        }
    }
}

TEST(TwLoginInfo, TwoFactorIdOfOlderRecords) {
    // A record written before two-factor ids existed.
    TwLoginInfo old(u"tarnwick", u"ann", span("salt"), span("hash"), u"Ann", 7);
    TwRecord full;
    old.save(full);
    TwRecord record = without(full, {"twofaid", "disabled", "loginTime"});

    TwLoginInfo loaded;
    loaded.load(record);
    EXPECT_TRUE(twofaOf(loaded).empty());
    EXPECT_FALSE(loaded.isDisabled());
    EXPECT_EQ(loaded.getLoginTime(), 0);
    // The loaded default (the integer 0) is not the null id of a new login.
    EXPECT_NE(loaded, old);
    loaded.save(record);
    EXPECT_FALSE(record.findField("twofaid").isValid());

    // A login whose id was never set writes its null id; a set id is written as its bytes.
    TwRecord fresh;
    TwLoginInfo(u"d", u"u", TwByteSpan(), TwByteSpan(), u"n", 1).save(fresh);
    ASSERT_TRUE(fresh.findField("twofaid").isValid());
    EXPECT_EQ(fresh.findField("twofaid").valueType(), TwValue::TYPE_NULL);
    TwRecord withId;
    sample().save(withId);
    TwLoginInfo back;
    back.load(withId);
    EXPECT_EQ(twofaOf(back), bytes("2fa"));
}

TEST(TwLoginInfo, PrintedFormHidesSecrets) {
    TwLoginInfo login = sample();
    login.setPassword(u"p4ss");
    EXPECT_EQ(printed(login),
              "(TwLoginInfo: domain='tarnwick' username='ann' passwordSalt=<not shown> passwordHash=<not shown> "
              "twofaid='<not shown>' displayname='Ann A.')");
}

}  // namespace
