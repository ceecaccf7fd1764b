// Counters, wipe and log requests, branding, bucket locks, change-id records, web links and
// developer keys.
#include <gtest/gtest.h>

#include <set>

#include "TwBucketAccess.h"
#include "TwDatastoreCounter.h"
#include "TwDeveloper.h"
#include "TwRecordTestSupport.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"
#include "TwWebLinkInfo.h"
#include "TwWipeRequest.h"

namespace {

TEST(TwDatastoreCounter, ValueFlagsAndWrapping) {
    TwDatastoreCounter counter;
    const TwRecord r = *counter.getRecord(true);
    uint64_t val = 0;
    ASSERT_EQ(r.get("val", val), 0);
    EXPECT_EQ(val, 4294967295u);
    uint32_t flags = 0;
    ASSERT_EQ(r.get("f", flags), 0);
    EXPECT_EQ(flags, 12u);

    counter.setValue(UINT64_MAX);
    EXPECT_EQ(counter.add(0), UINT64_MAX);
    EXPECT_EQ(counter.add(1), 0u);
    TwDatastoreCounter target;
    EXPECT_EQ(twtest::thrownMessage([&] { target.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "val"))); }),
              "exchange of val failed with status 2");
}

TEST(TwWipeRequest, NewRequestForADevice) {
    TwWipeRequest request(42, TwDsId(u"/tw/5/abc"));
    EXPECT_EQ(request.getPath().getText(), u"/tw/5/data_wipe_5_abc");
    EXPECT_EQ(request.getSp(), 5000u);
    EXPECT_EQ(request.getDeviceDsId().getText(), u"/tw/5/abc");
    EXPECT_EQ(request.getRequesterId(), 42u);
    const TwString key = request.getAuthenticationKey();
    ASSERT_EQ(key.size(), 20u);
    for (char16_t c : key)
        EXPECT_TRUE(c >= u'0' && c <= u'9');
    std::set<TwString> keys;
    for (int i = 0; i < 20; ++i)
        keys.insert(TwWipeRequest(1, TwDsId(u"/tw/5/abc")).getAuthenticationKey());
    EXPECT_EQ(keys.size(), 20u) << "keys are drawn afresh";

    request.setDevice(TwDsId(u"/tw/5/other"));
    EXPECT_EQ(request.getDeviceDsId().getText(), u"/tw/5/other");
    int live = 0;
    for (const auto& m : request.getMemberships())
        if (m.second.getVectorName() == u"data_wipe" && !m.second.isRemoved())
            ++live;
    EXPECT_EQ(live, 1);
}

TEST(TwWipeRequest, MissingDeviceAndStoredFields) {
    twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_ERROR);
    TwWipeRequest bare;
    bare.setPath(TwDsId(u"/tw/5/w"));
    EXPECT_TRUE(bare.getDeviceDsId().isEmpty());
    EXPECT_TRUE(log.hasErrorLine("TwWipeRequest.cpp", "cannot find any data_wipe membership. wipe request dsid = /tw/5/w"));

    const TwRecord r = *bare.getRecord(true);
    TwWipeRequest loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(typestest::without(typestest::without(r, "time_completed"), "authentication_key")));
    EXPECT_EQ(loaded.getTimeCompleted(), 0);
    EXPECT_TRUE(loaded.getAuthenticationKey().empty());
    TwWipeRequest target;
    EXPECT_EQ(twtest::thrownMessage([&] { target.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "num_failures"))); }),
              "exchange of num_failures failed with status 2");

    TwLogRequest logRequest;
    logRequest.setPending(true);
    const TwRecord lr = *logRequest.getRecord(true);
    TwLogRequest readBack;
    readBack.adoptRecord(std::make_unique<TwRecord>(typestest::without(typestest::without(lr, "pending"), "auditToo")));
    EXPECT_FALSE(readBack.isPending());
    EXPECT_FALSE(readBack.isAuditToo());
}

TEST(TwBranding, NameNormalisationAndSyncPass) {
    EXPECT_EQ(TwBranding(u" Big Brand ").getBrandName(), u"big brand");
    TwBranding standard;
    EXPECT_EQ(standard.getBrandName(), u"quillow");
    EXPECT_EQ(standard.getSp(), 5000u);
    EXPECT_EQ(standard.getFlags(), 15u);
    TwRecord r = typestest::without(*standard.getRecord(true), "bn");
    TwBranding loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_EQ(loaded.getBrandName(), u"");
}

TEST(TwBucketAccess, LockAndChangeIdRecords) {
    TwBucketAccess lock;
    EXPECT_TRUE(lock.isWriteEnabled());
    EXPECT_EQ(lock.getFlags(), 12u);
    const TwRecord r = *TwBucketAccess(false).getRecord(true);
    TwBucketAccess loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    EXPECT_FALSE(loaded.isWriteEnabled());
    EXPECT_EQ(twtest::thrownMessage([&] { loaded.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "we"))); }),
              "exchange of we failed with status 2");

    TwChidRecord chid(77);
    EXPECT_EQ(chid.getFlags(), 12u);
    TwRecord raw;
    EXPECT_EQ(TwChidRecord::chidOf(raw), 0);
    raw.set("chid_rec", TwString(u"x"), TwRecordField::KEEP_FLAGS);
    EXPECT_EQ(TwChidRecord::chidOf(raw), 0);
    TwChidRecord::setChidOf(raw, 12);
    EXPECT_EQ(TwChidRecord::chidOf(raw), 12);
}

TEST(TwWebLinkInfo, PasswordSaltAndDigest) {
    TwWebLinkInfo link;
    EXPECT_FALSE(link.checkPassword(u""));
    link.setPassword(u"s3cret\u00e9\U0001F600");
    EXPECT_EQ(link.getSaltLength(), 4u);
    EXPECT_EQ(link.getDigestLength(), 16u);
    EXPECT_TRUE(link.checkPassword(u"s3cret\u00e9\U0001F600"));
    EXPECT_FALSE(link.checkPassword(u"s3cret\u00e9"));
    EXPECT_FALSE(link.checkPassword(u"s3cret\u00e8\U0001F600")) << "every byte of the password counts";
    EXPECT_FALSE(link.checkPassword(u""));

    // Salts are drawn afresh, and the stored form carries the password to a reader.
    TwWebLinkInfo second;
    second.setPassword(u"s3cret\u00e9\U0001F600");
    TwRecord a, b;
    link.save(a);
    second.save(b);
    TwByteSpan saltA, saltB;
    ASSERT_EQ(a.get("wl_pwsalt", saltA), 0);
    ASSERT_EQ(b.get("wl_pwsalt", saltB), 0);
    ASSERT_EQ(saltA.length, 4u);
    EXPECT_NE(std::string(saltA.data, saltA.data + 4), std::string(saltB.data, saltB.data + 4));
    TwWebLinkInfo loaded;
    loaded.load(a);
    EXPECT_TRUE(loaded.checkPassword(u"s3cret\u00e9\U0001F600"));

    loaded.clearPassword();
    EXPECT_FALSE(loaded.checkPassword(u"s3cret\u00e9\U0001F600"));
    loaded.save(a);
    TwByteSpan salt, digest;
    ASSERT_EQ(a.get("wl_pwsalt", salt), 0);
    ASSERT_EQ(a.get("wl_pwhash", digest), 0);
    EXPECT_EQ(salt.length, 0u);
    EXPECT_EQ(digest.length, 0u);

    TwWebLinkInfo defaults(1700000000, true);
    TwRecord empty;
    defaults.load(empty);
    EXPECT_EQ(defaults.getExpiry(), 0);
    EXPECT_FALSE(defaults.isNotifyEnabled());
    EXPECT_FALSE(defaults.checkPassword(u""));
}

TEST(TwDeveloper, KeysAndStoredFields) {
    TwDeveloper developer(42);
    developer.addKey(u"AKID", u"private-1", 10);
    developer.addKey(u"AKID", u"private-2", 20);
    ASSERT_NE(developer.findKey(u"AKID"), nullptr);
    EXPECT_EQ(developer.findKey(u"AKID")->getPrivateAccessKey(), u"private-1");
    EXPECT_EQ(developer.findKey(u"AKID")->getTc(), 10);
    EXPECT_TRUE(developer.findKey(u"AKID")->isEnabled());
    EXPECT_EQ(developer.findKey(u"akid"), nullptr);

    const TwRecord r = *developer.getRecord(true);
    std::ostringstream dump;
    dump << r;
    EXPECT_EQ(dump.str().find("private-1"), std::string::npos) << "a dump never shows the private key";

    TwDeveloper loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "dev_en")));
    EXPECT_TRUE(loaded.isEnabled());
    EXPECT_EQ(loaded.getUserId(), 42u);
    EXPECT_EQ(loaded.getKeys(), developer.getKeys());
    TwDeveloper noKeys;
    noKeys.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "dev_keys")));
    EXPECT_TRUE(noKeys.getKeys().empty());
    EXPECT_EQ(twtest::thrownMessage([&] { noKeys.adoptRecord(std::make_unique<TwRecord>(typestest::without(r, "dev_u"))); }),
              "exchange of dev_u failed with status 2");

    TwDevKeyInfo key(u"id", u"pak", 1);
    TwRecord kr;
    key.save(kr);
    TwDevKeyInfo target;
    EXPECT_EQ(twtest::thrownMessage([&] { target.load(typestest::without(kr, "dki_en")); }),
              "exchange of dki_en failed with status 2");
}

}  // namespace
