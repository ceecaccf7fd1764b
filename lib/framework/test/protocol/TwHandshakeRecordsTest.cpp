// The handshake records: stored field names, defaults, optional fields, dumps and login statuses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TwContigBuf.h"
#include "TwException.h"
#include "TwHandshakeRecords.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {

TwByteString bytes(const std::string& s) {
    auto b = std::make_shared<TwContigBuf>();
    b->assign(s.data(), static_cast<uint32_t>(s.size()));
    return b;
}

std::string text(const TwByteString& b) {
    return b ? std::string(reinterpret_cast<const char*>(b->data()), b->length()) : std::string("(null)");
}

std::vector<std::string> fieldNames(const TwRecord& r) {
    std::vector<std::string> out;
    for (TwRecordFieldIterator it = r.begin(); it.hasMore(); ++it)
        out.push_back(it.current().name());
    return out;
}

TwRecord saved(TwObject& object) {
    TwRecord r;
    object.save(r);
    return r;
}

// The object the object manager makes of the record, of the expected class.
template <class T>
std::unique_ptr<T> created(const TwRecord& r) {
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, r);
    T* typed = dynamic_cast<T*>(object.get());
    if (!typed)
        return nullptr;
    object.release();
    return std::unique_ptr<T>(typed);
}

std::string loadFailure(TwObject& object, const TwRecord& r) {
    try {
        object.load(r);
    } catch (const TwRecordException& e) {
        return toUtf8(e.getMessage());
    }
    return "(loaded)";
}

TwHelloResponse sampleHelloResponse() {
    TwHelloResponse h;
    h.heartbeatInterval = 30;
    h.hashAlgorithm = 3;
    h.salt = bytes("NaCl");
    h.nonce = bytes(std::string("\x00\x01\x02\x03", 4));
    h.agentInfo.setKey(u"tarnwick.agent");
    h.agentInfo.setName(u"desktop");
    h.agentInfo.setVersion(TwVersion(5, 2, 1, 7));
    h.agentInfo.setUpdateStatus(TwCapability::OPTIONAL);
    h.result = 0;
    return h;
}

TEST(TwHandshakeRecords, StoredFieldNamesAndTypeNames) {
    TwHelloRequest hello;
    TwHelloResponse helloResponse = sampleHelloResponse();
    TwRedirectionEndPoint endPoint(u"h", 1, 2, true);
    TwAuthenticationRequest auth;
    auth.hash = bytes("h");
    auth.twofahash = bytes("t");
    TwAuthResponse authResponse;
    authResponse.metdataGeneration = 5;
    authResponse.stime = 9;
    TwCreateChanState create;
    struct Case {
        TwObject* object;
        const char16_t* type;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {&hello, u"TwHelloRequest", {"agentInfo", "domain", "username"}},
        {&helloResponse, u"TwHelloResponse",
         {"agentInfo", "hashAlgorithm", "heartbeatInterval", "nonce", "result", "salt"}},
        {&endPoint, u"TwRedirectionEndPoint", {"host", "port", "ssl", "ttl"}},
        {&auth, u"TwAuthenticationRequest", {"hash", "twofahash"}},
        {&authResponse, u"TwAuthResponse", {"authenticationResult", "displayName", "metdataGeneration", "stime", "userId"}},
        {&create, u"TwCreateChanState", {"channelID", "objectType"}},
    };
    for (const Case& c : cases) {
        const TwRecord r = saved(*c.object);
        EXPECT_EQ(r.getObjectType().getTypeName(), c.type);
        EXPECT_EQ(fieldNames(r), c.names) << toUtf8(c.type);
        // Every field carries the flag word of the records' fields.
        for (TwRecordFieldIterator it = r.begin(); it.hasMore(); ++it)
            EXPECT_EQ(it.current().flags(), 0) << it.current().name();
    }
}

TEST(TwHandshakeRecords, HelloResponseRoundTripThroughTheObjectManager) {
    TwHelloResponse sent = sampleHelloResponse();
    sent.redirectionEndPoint = TwRedirectionEndPoint(u"pod2.example", 443, 86400, true);
    sent.result = TW_LOGIN_FAILED_REDIRECTION_NEEDED;
    const TwRecord r = saved(sent);
    auto got = created<TwHelloResponse>(r);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->heartbeatInterval, 30);
    EXPECT_EQ(got->hashAlgorithm, 3);
    EXPECT_EQ(text(got->salt), "NaCl");
    EXPECT_EQ(text(got->nonce), std::string("\x00\x01\x02\x03", 4));
    EXPECT_EQ(got->agentInfo, sent.agentInfo);
    EXPECT_EQ(got->result, 13);
    EXPECT_EQ(got->redirectionEndPoint, sent.redirectionEndPoint);

    // A copy takes the nested capability and end point.
    const TwHelloResponse copy(*got);
    EXPECT_EQ(copy.agentInfo, sent.agentInfo);
    EXPECT_EQ(copy.redirectionEndPoint, sent.redirectionEndPoint);
}

TEST(TwHandshakeRecords, RedirectionEndPointIsWrittenOnlyWhenItDiffersFromTheEmptyOne) {
    TwHelloResponse plain = sampleHelloResponse();
    const TwRecord without = saved(plain);
    EXPECT_FALSE(without.findField("redirectionEndPoint").isValid());
    TwHelloResponse back;
    back.redirectionEndPoint.port = 7;
    back.load(without);
    EXPECT_EQ(back.redirectionEndPoint, TwRedirectionEndPoint());

    // Each member alone makes it differ.
    const TwRedirectionEndPoint differing[] = {
        {u"", 443, 0, false}, {u"h", 0, 0, false}, {u"", 0, -1, false}, {u"", 0, 0, true}};
    for (const TwRedirectionEndPoint& e : differing) {
        TwHelloResponse h = sampleHelloResponse();
        h.redirectionEndPoint = e;
        const TwRecord r = saved(h);
        ASSERT_TRUE(r.findField("redirectionEndPoint").isValid()) << e.port;
        TwHelloResponse loaded;
        loaded.load(r);
        EXPECT_EQ(loaded.redirectionEndPoint, e);
    }

    // A field that is not a record gives the empty end point.
    TwRecord notRecord = saved(plain);
    notRecord.set("redirectionEndPoint", int32_t(5), TwRecordField::KEEP_FLAGS);
    back.redirectionEndPoint.port = 7;
    back.load(notRecord);
    EXPECT_EQ(back.redirectionEndPoint, TwRedirectionEndPoint());

    // A nested end point that lacks one of its keys fails the whole response.
    TwRecord partial = saved(plain);
    TwRecord endPoint;
    endPoint.set("host", TwString(u"h"), TwRecordField::KEEP_FLAGS);
    endPoint.set("port", uint16_t(1), TwRecordField::KEEP_FLAGS);
    endPoint.set("ssl", false, TwRecordField::KEEP_FLAGS);
    partial.set("redirectionEndPoint", endPoint, TwRecordField::KEEP_FLAGS);
    TwHelloResponse failing;
    EXPECT_EQ(loadFailure(failing, partial), "exchange of ttl failed with status 2");
}

TEST(TwHandshakeRecords, RequiredAndOptionalFieldsOnLoad) {
    // An authentication request without a second factor has no "twofahash" and loads with none.
    TwAuthenticationRequest auth;
    auth.hash = bytes("0123456789abcdef");
    const TwRecord authRecord = saved(auth);
    EXPECT_FALSE(authRecord.findField("twofahash").isValid());
    TwAuthenticationRequest authBack;
    authBack.twofahash = bytes("stale");
    authBack.load(authRecord);
    EXPECT_EQ(text(authBack.hash), "0123456789abcdef");
    EXPECT_EQ(authBack.twofahash, nullptr);

    // An auth response with only its required keys, and the generation under a misspelling
    // that is not the wire's.
    TwRecord r;
    r.set("authenticationResult", int32_t(0), TwRecordField::KEEP_FLAGS);
    r.set("userId", int32_t(42), TwRecordField::KEEP_FLAGS);
    r.set("displayName", TwString(u"Ann"), TwRecordField::KEEP_FLAGS);
    r.set("metadataGeneration", uint32_t(3), TwRecordField::KEEP_FLAGS);
    TwAuthResponse response;
    response.metdataGeneration = 1;
    response.stime = 1;
    response.load(r);
    EXPECT_EQ(response.userId, 42);
    EXPECT_EQ(response.displayName, u"Ann");
    EXPECT_EQ(response.metdataGeneration, 0xFFFFFFFFu);
    EXPECT_EQ(response.stime, 0);

    struct Missing {
        std::function<TwObject*()> make;
        std::function<void(TwRecord&)> fill;
        const char* failure;
    };
    TwAuthResponse a;
    TwRedirectionEndPoint e;
    TwCreateChanState c;
    TwHelloRequest h;
    TwAuthenticationRequest q;
    const Missing cases[] = {
        {[&] { return &q; }, [](TwRecord& x) { x.set("hash", TwString(u"0123"), TwRecordField::KEEP_FLAGS); },
         "exchange of hash failed with status 1"},
        {[&] { return &q; }, [](TwRecord&) {}, "exchange of hash failed with status 2"},
        {[&] { return &a; },
         [](TwRecord& x) {
             x.set("authenticationResult", int32_t(0), TwRecordField::KEEP_FLAGS);
             x.set("displayName", TwString(u"Ann"), TwRecordField::KEEP_FLAGS);
         },
         "exchange of userId failed with status 2"},
        {[&] { return &a; },
         [](TwRecord& x) {
             x.set("authenticationResult", TwString(u"0"), TwRecordField::KEEP_FLAGS);
         },
         "exchange of authenticationResult failed with status 1"},
        {[&] { return &e; },
         [](TwRecord& x) {
             x.set("host", TwString(u"h"), TwRecordField::KEEP_FLAGS);
             x.set("port", uint16_t(1), TwRecordField::KEEP_FLAGS);
             x.set("ssl", true, TwRecordField::KEEP_FLAGS);
         },
         "exchange of ttl failed with status 2"},
        {[&] { return &c; }, [](TwRecord& x) { x.set("objectType", TwString(u"X"), TwRecordField::KEEP_FLAGS); },
         "exchange of channelID failed with status 2"},
        {[&] { return &h; },
         [](TwRecord& x) {
             x.set("username", TwString(u"u"), TwRecordField::KEEP_FLAGS);
             x.set("domain", TwString(u"d"), TwRecordField::KEEP_FLAGS);
         },
         "exchange of agentInfo failed with status 2"},
    };
    for (const Missing& m : cases) {
        TwRecord x;
        m.fill(x);
        EXPECT_EQ(loadFailure(*m.make(), x), m.failure);
    }
}

TEST(TwHandshakeRecords, DefaultsOfTheConstructors) {
    // The response for an unknown user sets only its result: the rest is defined.
    const TwHelloResponse h;
    EXPECT_EQ(h.heartbeatInterval, 0);
    EXPECT_EQ(h.hashAlgorithm, 0);
    EXPECT_EQ(h.salt, nullptr);
    EXPECT_EQ(h.nonce, nullptr);
    EXPECT_EQ(h.result, 0);
    EXPECT_EQ(h.redirectionEndPoint, TwRedirectionEndPoint());
    EXPECT_EQ(h.agentInfo, TwCapability());
    const TwAuthResponse a;
    EXPECT_EQ(a.metdataGeneration, 0xFFFFFFFFu);
    EXPECT_EQ(a.stime, 0);

    // Saved and loaded, such a response keeps its missing salt and nonce.
    TwHelloResponse unknown;
    unknown.result = TW_LOGIN_FAILED_UNKNOWN_USER;
    TwHelloResponse back = sampleHelloResponse();
    back.load(saved(unknown));
    EXPECT_EQ(back.salt, nullptr);
    EXPECT_EQ(back.nonce, nullptr);
    EXPECT_EQ(back.heartbeatInterval, 0);
    EXPECT_EQ(back.result, 1);
}

TEST(TwHandshakeRecords, DumpsHideHashesSaltsAndNonces) {
    TwHelloResponse h = sampleHelloResponse();
    h.salt = bytes("SALTSALT");
    h.nonce = bytes("NONCENONCE");
    TwAuthenticationRequest a;
    a.hash = bytes("HASHHASH");
    a.twofahash = bytes("TWOFATWOFA");
    for (TwObject* o : std::vector<TwObject*>{&h, &a}) {
        std::ostringstream s;
        s << o;
        const std::string dump = s.str();
        EXPECT_NE(dump.find("<not shown>"), std::string::npos) << dump;
        for (const char* secret : {"SALT", "NONCE", "HASH", "TWOFA", "534154", "4841534"})
            EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in " << dump;
    }
}

TEST(TwHandshakeRecords, LoginStatusTexts) {
    const char* const expected[] = {
        "success",
        "failed_unknown_user",
        "failed_password",
        "failed_disabled_user",
        "failed_error",
        "failed_too_many_failures",
        "failed_capabilities",
        "failed_unverified",
        "failed_connection",
        "failed_proxy_connection",
        "failed_proxy_auth",
        "failed_proxy_auth_ntlm",
        "failed_metadata_geration_mismatch",
        "failed_redirection_needd",
        "failed_twofa_required",
    };
    for (int32_t i = 0; i < 15; ++i)
        EXPECT_STREQ(twLoginStatusText(i), expected[i]) << i;
    EXPECT_STREQ(twLoginStatusText(-1), "");
    EXPECT_STREQ(twLoginStatusText(15), "");
}

}  // namespace
