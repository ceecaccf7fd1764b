// Users, their e-mail address and referral records, organizations, and the user's print form.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TwAuthManager.h"
#include "TwException.h"
#include "TwRecordTestSupport.h"
#include "TwTestSupport.h"
#include "TwUser.h"

namespace {

using twtest::sub;

// The messages of a category's lines, searched by fragment.
class Messages : public twtest::MessageCapture {
public:
    using MessageCapture::MessageCapture;
    bool hasMessage(const std::string& fragment) const {
        for (const std::string& m : messages())
            if (m.find(fragment) != std::string::npos)
                return true;
        return false;
    }
};

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint8_t kSalt[] = {0x00, 0x9a, 0xff, 0x10};
const uint8_t kHash[] = {0xde, 0xad, 0xbe, 0xef, 0x01};

std::vector<uint8_t> bytesOf(TwByteSpan span) { return std::vector<uint8_t>(span.data, span.data + span.length); }

using twtest::thrownMessage;

// A copy of the record without the named field.
TwRecord without(const TwRecord& r, const char* key) {
    TwRecord out;
    out.setObjectType(r.getObjectType(), true);
    for (TwRecordFieldIterator it = r.begin(); it.hasMore(); ++it) {
        const TwRecordField field = it.current();
        const std::string name = field.name();
        if (name == key)
            continue;
        if (field.valueType() == TwValue::TYPE_RECORD) {
            out.set(name.c_str(), sub(r, name.c_str()), kKeep);
        } else {
            TwValue value;
            field.get(value);
            out.set(name.c_str(), value, kKeep);
        }
    }
    return out;
}

std::unique_ptr<TwUser> reload(const TwRecord& record) {
    auto object = TwDatastoreObject::createFromRecord(&record);
    auto* user = dynamic_cast<TwUser*>(object.get());
    if (!user)
        return nullptr;
    object.release();
    return std::unique_ptr<TwUser>(user);
}

// A user with every field set.
void fill(TwUser& u) {
    u.setPath(TwDsId(u"/tw/1/users/7"));
    u.setUserId(7);
    u.setPasswordSalt(TwByteSpan(kSalt, sizeof kSalt));
    u.setPasswordHash(TwByteSpan(kHash, sizeof kHash));
    u.setDisplayName(u"Ann Lee");
    u.setFirstName(u"Ann");
    u.setLastName(u"Lee");
    u.setRoles(5);
    u.setVolumeId(-3);
    u.setFileServerPath(TwPath(u"/fs/ann"));
    u.addEmailAddr(u"ann@example.com", true, true);
    u.addEmailAddr(u"lee@example.org", false, false);
    TwReferralRecord referral;
    referral.setPartner(u"acme");
    referral.setProduct(u"pro");
    referral.setTimestamp(1700000000);
    u.setReferral(referral);
    u.setGeneration(9);
    u.setPartner(u"acme");
    u.setPartnerUserId(u"A-17");
    u.setLocale(u"de_DE");
    u.setNotified(TwPath(u"/tw/1/f"), u"shared", true);
}

TEST(TwUser, NewUserDefaults) {
    TwUser u;
    EXPECT_EQ(u.getUserId(), -1);
    EXPECT_EQ(u.getRoles(), 0u);
    EXPECT_EQ(u.getVolumeId(), 0);
    EXPECT_EQ(u.getCreationDate(), 0);
    EXPECT_EQ(u.getGeneration(), 0u);
    EXPECT_TRUE(u.getDisplayName().empty() && u.getFirstName().empty() && u.getLastName().empty());
    EXPECT_TRUE(u.getPartner().empty() && u.getPartnerUserId().empty() && u.getLocale().empty());
    EXPECT_TRUE(u.getFileServerPath().getText().empty());
    EXPECT_TRUE(u.getPasswordSalt().empty() && u.getPasswordHash().empty());
    EXPECT_TRUE(u.getReferralMap().empty() && u.getNotifiedMap().empty());
    EXPECT_EQ(u.getFlags(), 15u) << "base fields at their defaults";
    EXPECT_EQ(u.getObjectType().getTypePathText(), u"TwUser.TwDatastoreObject");

    Messages log("datastore.user", TW_LEVEL_ERROR);
    EXPECT_EQ(thrownMessage([&] { u.getEmailAddr(); }), "no primary email addr found");
    EXPECT_TRUE(log.hasErrorLine("TwUser.cpp", "no primary email found for user with ID 4294967295"));
    EXPECT_EQ(thrownMessage([&] { u.isPrimaryEmailAddr(u""); }), "no primary email addr found");
}

TEST(TwUser, RoundTripOfEveryField) {
    TwUser u;
    fill(u);
    TwRecord* r = u.getRecord(true);
    ASSERT_NE(r, nullptr);
    // Value kinds as stored.
    int32_t userId = 0;
    EXPECT_EQ(r->get("userid", userId), 0);
    uint32_t roles = 0;
    EXPECT_EQ(r->get("roles", roles), 0);
    EXPECT_EQ(r->findField("password_salt").valueType(), TwValue::TYPE_BINARY);
    EXPECT_EQ(r->findField("file_server_path").valueType(), TwValue::TYPE_PATH);
    EXPECT_EQ(r->findField("creationdate").valueType(), TwValue::TYPE_INT);
    const TwRecord emails = sub(*r, "email_addrs");
    bool primary = false;
    EXPECT_EQ(sub(emails, "ann@example.com").get("primary", primary), 0);
    EXPECT_TRUE(primary);
    EXPECT_TRUE(sub(*r, "referral_map").findField("acme$pro").isValid());
    bool flag = false;
    EXPECT_EQ(sub(*r, "notified_map").get("/tw/1/f:shared", flag), 0);
    EXPECT_TRUE(flag);

    // A creation date only comes in through a load.
    r->set("creationdate", int32_t(1600000000), kKeep);
    auto back = reload(*r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getPath().getText(), u"/tw/1/users/7");
    EXPECT_EQ(back->getUserId(), 7);
    EXPECT_EQ(bytesOf(back->getPasswordSalt()), bytesOf(TwByteSpan(kSalt, sizeof kSalt)));
    EXPECT_EQ(bytesOf(back->getPasswordHash()), bytesOf(TwByteSpan(kHash, sizeof kHash)));
    EXPECT_EQ(back->getDisplayName(), u"Ann Lee");
    EXPECT_EQ(back->getFirstName(), u"Ann");
    EXPECT_EQ(back->getLastName(), u"Lee");
    EXPECT_EQ(back->getCreationDate(), 1600000000);
    EXPECT_EQ(back->getRoles(), 5u);
    EXPECT_EQ(back->getVolumeId(), -3);
    EXPECT_EQ(back->getFileServerPath().getText(), u"/fs/ann");
    EXPECT_EQ(back->getReferralMap(), u.getReferralMap());
    EXPECT_EQ(back->getReferralMap().at(u"acme$pro").getTimestamp(), 1700000000);
    EXPECT_EQ(back->getEmailAddr(), u"ann@example.com");
    EXPECT_TRUE(back->hasEmailAddr(u"lee@example.org"));
    EXPECT_FALSE(back->isEmailAddrVerified(u"lee@example.org"));
    EXPECT_EQ(back->getGeneration(), 9u);
    EXPECT_EQ(back->getPartner(), u"acme");
    EXPECT_EQ(back->getPartnerUserId(), u"A-17");
    EXPECT_EQ(back->getLocale(), u"de_DE");
    EXPECT_TRUE(back->isNotified(TwPath(u"/tw/1/f"), u"shared"));
}

TEST(TwUser, OptionalFieldsAreLeftOutAndLoadAsDefaults) {
    TwUser u;
    u.setUsername(u"a@b.c");
    TwRecord r = *u.getRecord(true);
    for (const char* key : {"referral_map", "notified_map", "generation", "partner", "partner_userid", "locale"})
        EXPECT_FALSE(r.findField(key).isValid()) << key << " is written only when it differs from the default";
    EXPECT_TRUE(r.findField("email_addrs").isValid());

    // Missing, or holding another kind of value, they load as their defaults.
    fill(u);
    TwRecord full = *u.getRecord(true);
    TwRecord missing = full;
    for (const char* key : {"referral_map", "notified_map", "generation", "partner", "partner_userid", "locale"})
        missing = without(missing, key);
    TwRecord mistyped = full;
    mistyped.set("generation", TwString(u"9"), kKeep);
    mistyped.set("locale", int32_t(1), kKeep);
    mistyped.set("partner", true, kKeep);
    mistyped.set("partner_userid", uint32_t(17), kKeep);
    mistyped.set("notified_map", int32_t(1), kKeep);
    mistyped.set("referral_map", TwString(u"x"), kKeep);
    for (const TwRecord* rec : {&missing, &mistyped}) {
        auto back = reload(*rec);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(back->getReferralMap().empty());
        EXPECT_TRUE(back->getNotifiedMap().empty());
        EXPECT_EQ(back->getGeneration(), 0u);
        EXPECT_TRUE(back->getPartner().empty() && back->getPartnerUserId().empty() && back->getLocale().empty());
        EXPECT_EQ(back->getEmailAddr(), u"ann@example.com");
    }
}

TEST(TwUser, RequiredFieldsFailTheLoad) {
    TwUser u;
    fill(u);
    const TwRecord full = *u.getRecord(true);
    for (const char* key : {"userid", "password_salt", "password_hash", "displayname", "firstname", "lastname",
                            "creationdate", "roles", "volid", "file_server_path", "email_addrs"}) {
        const TwRecord r = without(full, key);
        TwUser loaded;
        EXPECT_EQ(thrownMessage([&] { loaded.load(r); }), std::string("exchange of ") + key + " failed with status 2");
    }
    struct Case {
        const char* name;
        std::function<void(TwRecord&)> change;
        std::string message;
    } cases[] = {
        {"signed id stored unsigned", [](TwRecord& r) { r.set("userid", uint32_t(7), kKeep); },
         "exchange of userid failed with status 1"},
        {"salt as text", [](TwRecord& r) { r.set("password_salt", TwString(u"salt"), kKeep); },
         "exchange of password_salt failed with status 1"},
        {"addresses not a record", [](TwRecord& r) { r.set("email_addrs", TwString(u"a@b"), kKeep); },
         "exchange of email_addrs failed with status 1"},
        {"an address entry that is no record",
         [](TwRecord& r) {
             TwRecord emails = sub(r, "email_addrs");
             emails.set("x@y", true, kKeep);
             r.set("email_addrs", emails, kKeep);
         },
         "exchange of email_addrs failed with status 1"},
        {"an address entry without its primary flag",
         [](TwRecord& r) {
             // Setting a sub-record merges (fields it lacks become null): build the field anew.
             TwRecord emails = without(sub(r, "email_addrs"), "lee@example.org");
             emails.set("lee@example.org", without(sub(sub(r, "email_addrs"), "lee@example.org"), "primary"), kKeep);
             r = without(r, "email_addrs");
             r.set("email_addrs", emails, kKeep);
         },
         "exchange of primary failed with status 2"},
    };
    for (const Case& c : cases) {
        TwRecord r = full;
        c.change(r);
        TwUser loaded;
        EXPECT_EQ(thrownMessage([&] { loaded.load(r); }), c.message) << c.name;
    }
}

TEST(TwUser, RemovedMapEntriesStayNullInTheRecord) {
    TwUser u;
    fill(u);
    u.refreshRecord();
    u.removeEmailAddr(u"lee@example.org");
    u.getNotifiedMap().clear();
    TwRecord r = *u.getRecord(true);
    const TwRecordField gone = sub(r, "email_addrs").findField("lee@example.org");
    ASSERT_TRUE(gone.isValid()) << "the entry keeps its name";
    EXPECT_EQ(gone.valueType(), 0);
    EXPECT_EQ(sub(r, "notified_map").findField("/tw/1/f:shared").valueType(), 0);

    auto back = reload(r);
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->hasEmailAddr(u"lee@example.org"));
    EXPECT_TRUE(back->hasEmailAddr(u"ann@example.com"));
    EXPECT_TRUE(back->getNotifiedMap().empty());
}

TEST(TwUser, PlainAccessors) {
    TwUser u;
    u.setRoles(0x1);
    u.addRoles(0x6);
    EXPECT_EQ(u.getRoles(), 0x7u);
    u.removeRoles(0x3);
    EXPECT_EQ(u.getRoles(), 0x4u);
    EXPECT_TRUE(u.hasRole(0x5));
    EXPECT_FALSE(u.hasRole(0x3));

    // Names are trimmed (space, line feed, tab, carriage return), never lower-cased.
    u.setDisplayName(u" \t Ann Lee\r\n");
    EXPECT_EQ(u.getDisplayName(), u"Ann Lee");
    u.setFirstName(u"\n\n");
    EXPECT_EQ(u.getFirstName(), u"");
    u.setLastName(nullptr);
    EXPECT_EQ(u.getLastName(), u"");
    u.setPartner(u" Acme ");
    EXPECT_EQ(u.getPartner(), u" Acme ") << "stored unchanged";
    u.setGeneration(0xFFFFFFFEu);
    u.incrementGeneration();
    EXPECT_EQ(u.getGeneration(), 0xFFFFFFFFu);

    TwReferralRecord first;
    first.setPartner(u"acme");
    first.setProduct(u"pro");
    first.setTimestamp(1);
    u.setReferral(first);
    TwReferralRecord second = first;
    second.setTimestamp(2);
    u.setReferral(second);
    ASSERT_EQ(u.getReferralMap().size(), 1u);
    EXPECT_EQ(u.getReferralMap().at(u"acme$pro").getTimestamp(), 2) << "same key replaces";

    EXPECT_FALSE(u.isNotified(TwPath(u"/a/b"), u"n"));
    u.setNotified(TwPath(u"/a/b"), u"n", true);
    EXPECT_TRUE(u.isNotified(TwPath(u"/a/b"), u"n"));
    EXPECT_EQ(u.getNotifiedMap().count(u"/a/b:n"), 1u);
    u.setNotified(TwPath(u"/a/b"), u"n", false);
    EXPECT_FALSE(u.isNotified(TwPath(u"/a/b"), u"n"));

    // The setters copy the bytes.
    uint8_t salt[] = {1, 2, 3};
    u.setPasswordSalt(TwByteSpan(salt, 3));
    salt[0] = 9;
    EXPECT_EQ(bytesOf(u.getPasswordSalt()), (std::vector<uint8_t>{1, 2, 3}));
    u.setPasswordSalt(TwByteSpan());
    EXPECT_TRUE(u.getPasswordSalt().empty());
}

// ---------------------------------------------------------------------------------------------
// E-mail management

TEST(TwUserEmail, AddingNormalisesTheAddress) {
    Messages log("datastore.user", TW_LEVEL_INFO);
    TwUser u;
    u.addEmailAddr(u" Ann@Example.COM\n", true, false);
    std::vector<TwString> all;
    u.getEmailAddrs(all, true);
    EXPECT_EQ(all, std::vector<TwString>{u"ann@example.com"});
    EXPECT_EQ(u.getEmailAddrRecord(u"ann@example.com").getAddr(), u"ann@example.com");
    EXPECT_FALSE(u.hasEmailAddr(u" Ann@Example.COM\n")) << "lookups do not trim";
    EXPECT_TRUE(u.hasEmailAddr(u"Ann@Example.COM"));
    EXPECT_FALSE(u.isPrimaryEmailAddr(u"Ann@Example.COM")) << "compared unchanged";
    EXPECT_TRUE(u.isPrimaryEmailAddr(u"ann@example.com"));
    EXPECT_TRUE(log.hasMessage("adding email addr ann@example.com to user uninitialized id"));

    u.setUserId(42);
    u.addEmailAddr(u"b@x.org", false, true);
    EXPECT_TRUE(log.hasMessage("adding email addr b@x.org to user with id 42"));
    EXPECT_FALSE(u.getEmailAddrRecord(u"B@X.ORG").isResolved());
}

TEST(TwUserEmail, AddingAnAddressAlreadyHeldChangesNothing) {
    TwUser u;
    u.addEmailAddr(u"a@x.com", false, false);
    Messages log("datastore.user", TW_LEVEL_INFO);
    u.addEmailAddr(u"A@X.com ", true, true);
    EXPECT_TRUE(log.hasErrorLine("TwUser.cpp", "email address a@x.com already present in user"));
    const TwEmailAddrRecord& kept = u.getEmailAddrRecord(u"a@x.com");
    EXPECT_FALSE(kept.isPrimary());
    EXPECT_FALSE(kept.isVerified());
}

TEST(TwUserEmail, ANewPrimaryTakesOverThePrimaryFlag) {
    Messages log("datastore.user", TW_LEVEL_INFO);
    TwUser u;
    u.addEmailAddr(u"a@x.com", true, true);
    u.addEmailAddr(u"b@x.com", true, false);
    EXPECT_EQ(u.getEmailAddr(), u"b@x.com");
    EXPECT_FALSE(u.getEmailAddrRecord(u"a@x.com").isPrimary());
    EXPECT_TRUE(log.hasMessage("addEmailAddr: changing primary from a@x.com to new addr b@x.com"));
    // A non-primary address leaves the primary alone.
    u.addEmailAddr(u"c@x.com", false, true);
    EXPECT_EQ(u.getEmailAddr(), u"b@x.com");
}

TEST(TwUserEmail, Removing) {
    TwUser u;
    u.addEmailAddr(u"a@x.com", true, true);
    u.addEmailAddr(u"b@x.com", false, true);
    Messages log("datastore.user", TW_LEVEL_INFO);

    u.removeEmailAddr(u"A@x.com");
    EXPECT_TRUE(log.hasErrorLine("TwUser.cpp", "cannot remove primary email"));
    EXPECT_TRUE(u.hasEmailAddr(u"a@x.com"));
    EXPECT_TRUE(log.hasMessage("removing email addr a@x.com from user with id 4294967295"));

    u.removeEmailAddr(u"B@X.COM");
    EXPECT_FALSE(u.hasEmailAddr(u"b@x.com"));

    EXPECT_EQ(thrownMessage([&] { u.removeEmailAddr(u"Zed@x.com"); }), "invalid email address");
    EXPECT_TRUE(log.hasErrorLine("TwUser.cpp", "addr not found: zed@x.com"));
    std::vector<TwString> all;
    u.getEmailAddrs(all, true);
    EXPECT_EQ(all, std::vector<TwString>{u"a@x.com"});
}

TEST(TwUserEmail, ChoosingThePrimary) {
    Messages log("datastore.user", TW_LEVEL_INFO);
    TwUser u;
    u.addEmailAddr(u"a@x.com", false, true);
    u.addEmailAddr(u"b@x.com", false, true);
    EXPECT_THROW(u.getEmailAddr(), TwDatastoreException) << "nothing enforces a primary";

    u.setPrimaryEmailAddr(u"A@X.COM");
    EXPECT_EQ(u.getEmailAddr(), u"a@x.com");
    EXPECT_FALSE(log.hasMessage("changing primary email from"));

    u.setPrimaryEmailAddr(u"b@x.com");
    EXPECT_EQ(u.getEmailAddr(), u"b@x.com");
    EXPECT_FALSE(u.getEmailAddrRecord(u"a@x.com").isPrimary());
    EXPECT_TRUE(log.hasMessage("changing primary email from a@x.com to b@x.com"));

    u.setPrimaryEmailAddr(u"b@x.com");
    EXPECT_EQ(u.getEmailAddr(), u"b@x.com") << "the primary stays primary";

    log.clear();
    EXPECT_NO_THROW(u.setPrimaryEmailAddr(u"Nobody@x.com"));
    EXPECT_TRUE(log.hasErrorLine("TwUser.cpp", "addr not found: nobody@x.com"));
    EXPECT_EQ(u.getEmailAddr(), u"b@x.com");
}

TEST(TwUserEmail, FlagsAndLists) {
    TwUser u;
    u.addEmailAddr(u"c@x.com", false, true);
    u.addEmailAddr(u"a@x.com", true, false);
    u.addEmailAddr(u"b@x.com", false, true);
    std::vector<TwString> list{u"stale"};
    u.getEmailAddrs(list, false);
    EXPECT_EQ(list, (std::vector<TwString>{u"b@x.com", u"c@x.com"})) << "verified only, in key order";
    u.getEmailAddrs(list, true);
    EXPECT_EQ(list, (std::vector<TwString>{u"a@x.com", u"b@x.com", u"c@x.com"}));

    u.setEmailAddrVerified(u"A@x.com", true);
    EXPECT_TRUE(u.isEmailAddrVerified(u"a@x.com"));
    EXPECT_FALSE(u.isEmailAddrResolved(u"a@x.com"));
    u.setEmailAddrResolved(u"a@X.com", true);
    EXPECT_TRUE(u.isEmailAddrResolved(u"a@x.com"));
    u.getEmailAddrRecord(u"c@x.com").setVerified(false);
    EXPECT_FALSE(u.isEmailAddrVerified(u"c@x.com"));

    const std::function<void()> absent[] = {
        [&] { u.isEmailAddrVerified(u"z@x.com"); },  [&] { u.isEmailAddrResolved(u"z@x.com"); },
        [&] { u.setEmailAddrVerified(u"z@x.com", true); }, [&] { u.setEmailAddrResolved(u"z@x.com", true); },
        [&] { u.getEmailAddrRecord(u"z@x.com"); },
    };
    for (const auto& call : absent)
        EXPECT_EQ(thrownMessage(call), "invalid email address");
}

TEST(TwUserEmail, OlderNames) {
    Messages log("datastore.user", TW_LEVEL_DEBUG2);
    TwUser u;
    u.setUsername(u"Ann@X.com");
    EXPECT_TRUE(log.hasMessage("note - setUsername deprecated.  Use addEmailAddr ()"));
    EXPECT_TRUE(u.isEmailAddrVerified(u"ann@x.com"));
    EXPECT_EQ(u.getUsername(), u"ann@x.com");
    EXPECT_TRUE(log.hasMessage("note - setUsername deprecated.  Use getEmailAddr ()"));
}

// ---------------------------------------------------------------------------------------------
// Embedded records and organizations

TEST(TwEmailAddrRecord, AddressLowerCasingAndFields) {
    TwEmailAddrRecord e;
    e.setAddr(u"\u00C9Ve@X.\u0130O");
    EXPECT_EQ(e.getAddr(), u"\u00C9ve@x.\u0130o") << "only A to Z change";
    e.setVerified(true);
    e.setResolved(true);
    TwRecord r;
    e.save(r);
    EXPECT_EQ(r.getObjectType().getTypePathText(), u"TwEmailAddrRecord");
    TwEmailAddrRecord back;
    back.load(r);
    EXPECT_EQ(back, e);
    r = without(r, "resolved");
    EXPECT_EQ(thrownMessage([&] { back.load(r); }), "exchange of resolved failed with status 2");
}

TEST(TwReferralRecord, KeyTimeAndFields) {
    TwReferralRecord ref;
    ref.setPartner(u"acme");
    ref.setProduct(u"Pro Plan");
    EXPECT_EQ(ref.getKey(), u"acme$Pro Plan");
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    ref.setTimestampNow();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(ref.getTimestamp(), before);
    EXPECT_LE(ref.getTimestamp(), after);

    TwRecord r;
    ref.save(r);
    int64_t stamp = 0;
    EXPECT_EQ(r.get("timestamp", stamp), 0);
    TwReferralRecord back;
    back.load(r);
    EXPECT_EQ(back, ref);
    r = without(r, "product");
    EXPECT_EQ(thrownMessage([&] { back.load(r); }), "exchange of product failed with status 2");
}

TEST(TwOrganization, FieldsAndLoading) {
    TwOrganization blank;
    EXPECT_EQ(blank.getOrgId(), 0);
    EXPECT_EQ(blank.getVolumeId(), 0);
    TwOrganization org(12, 34);
    org.setPath(TwDsId(u"/tw/1/orgs/12"));
    TwRecord r = *org.getRecord(true);
    EXPECT_EQ(r.getObjectType().getTypePathText(), u"TwOrganization.TwDatastoreObject");
    auto object = TwDatastoreObject::createFromRecord(&r);
    auto* back = dynamic_cast<TwOrganization*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getOrgId(), 12);
    EXPECT_EQ(back->getVolumeId(), 34);
    EXPECT_EQ(back->getFlags(), 15u);
    for (const char* key : {"orgid", "volid"}) {
        TwRecord missing = r;
        missing = without(missing, key);
        TwOrganization loaded;
        EXPECT_EQ(thrownMessage([&] { loaded.load(missing); }),
                  std::string("exchange of ") + key + " failed with status 2");
    }
}

// ---------------------------------------------------------------------------------------------
// Print form

TEST(TwUserPrint, WriteUser) {
    std::ostringstream none;
    writeUser(none, nullptr);
    EXPECT_EQ(none.str(), "null");

    TwUser u;
    fill(u);
    std::ostringstream os;
    writeUser(os, &u);
    EXPECT_EQ(os.str(),
              "username=ann@example.com displayname=Ann Lee firstname=Ann lastname=Lee creationdate=0 userId=7 "
              "roles=5 volumeId=4294967293 fileServerPath=/fs/ann generation=9 partner=acme partnerUserId=A-17 "
              "locale=de_DE");

    TwUser fresh;
    fresh.setPasswordSalt(TwByteSpan(kSalt, sizeof kSalt));
    std::ostringstream failed;
    EXPECT_EQ(thrownMessage([&] { writeUser(failed, &fresh); }), "no primary email addr found");
    EXPECT_EQ(failed.str(), "") << "nothing written before the failure";
}

// A handler that accepts every change.
class AcceptingHandler : public TwAuthHandler {
public:
    int authenticate(const TwAuthCredentials&, TwAuthToken&) override { return 0; }
    bool getUserByName(const char16_t*, TwUser*&) override { return false; }
    bool getUserById(uint32_t, TwUser*&) override { return false; }
    bool getOrgById(uint32_t, TwOrganization*&) override { return false; }
    bool getUserByDisplayName(const char16_t*, TwUser*&) override { return false; }
    bool createUser(TwUser*) override { return true; }
    bool updateUser(TwUser*) override { return true; }
    bool deleteUser(TwUser*, bool) override { return true; }
    bool createOrganization(TwOrganization*) override { return true; }
    bool updateOrganization(TwOrganization*) override { return true; }
};

TEST(TwUserPrint, AuthManagerChangeLinesPrintThroughTheDatastore) {
    TwAuthManager manager;
    AcceptingHandler handler;
    manager.addHandler(u"d", &handler);
    Messages log("framework.auth_manager", TW_LEVEL_INFO);

    TwUser u;
    fill(u);
    EXPECT_TRUE(manager.createUser(u"d", &u));
    EXPECT_TRUE(log.hasMessage("Created user username=ann@example.com displayname=Ann Lee firstname=Ann"));

    // A log line never throws: the user without a primary address is still created.
    TwUser nameless;
    nameless.setUserId(3);
    EXPECT_TRUE(manager.updateUser(u"d", &nameless));
    EXPECT_TRUE(log.hasMessage("Updated user username=<none> displayname= firstname= lastname= creationdate=0 userId=3"));
    EXPECT_TRUE(manager.deleteUser(u"d", nullptr, false));
    EXPECT_TRUE(log.hasMessage("Deleted user null"));

    TwOrganization org(12, 34);
    EXPECT_TRUE(manager.createOrganization(u"d", &org));
    const auto lines = log.messages();
    bool printed = false;
    for (const std::string& line : lines)
        printed |= line.rfind("Created organization ", 0) == 0 && line.find("orgid") != std::string::npos &&
                   line.find("TwOrganization") != std::string::npos;
    EXPECT_TRUE(printed) << "the organization prints as its record";
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("password"), std::string::npos) << line;
}

// The hash alone signs in, so a user record on its way to a client loses both credentials; it
// still loads there, and the stored flags stay for the server volumes.
TEST(TwUser, CredentialsAreStrippedFromRecordsForClients) {
    TwUser user;
    user.setUserId(7);
    user.addEmailAddr(u"a@b.com", true, true);
    const uint8_t salt[] = {1, 2, 3, 4};
    const uint8_t hash[] = {9, 9, 9, 9, 9};
    user.setPasswordSalt(TwByteSpan(salt, sizeof salt));
    user.setPasswordHash(TwByteSpan(hash, sizeof hash));
    TwRecord r = *user.getRecord(true);
    const uint8_t saltFlags = r.findField("password_salt").flags();
    std::ostringstream dump;
    writeDatastoreObject(dump, &user);
    EXPECT_NE(dump.str().find("password_hash='<not shown>'"), std::string::npos) << "dumps never show them";
    EXPECT_NE(dump.str().find("password_salt='<not shown>'"), std::string::npos);

    EXPECT_TRUE(TwUser::stripCredentialsOf(r));
    EXPECT_EQ(r.findField("password_salt").flags(), saltFlags);
    TwUser client;
    client.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_EQ(client.getPasswordSalt().length, 0u);
    EXPECT_EQ(client.getPasswordHash().length, 0u);
    EXPECT_EQ(client.getUserId(), 7);

    TwRecord other;
    other.set("password_hash", TwString(u"kept"), TwRecordField::KEEP_FLAGS);
    EXPECT_FALSE(TwUser::stripCredentialsOf(other)) << "only user records are touched";
    TwString kept;
    EXPECT_EQ(other.get("password_hash", kept), 0);
}

}  // namespace
