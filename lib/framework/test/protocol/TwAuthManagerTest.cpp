#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>

#include "TestSupport.h"
#include "TwAuthManager.h"
#include "TwAuthToken.h"
#include "TwBase64.h"

namespace {

// Stand-ins for records that only pass through the manager by pointer.
int s_userObject = 0;
int s_orgObject = 0;
TwUser* const kUser = reinterpret_cast<TwUser*>(&s_userObject);
TwOrganization* const kOrg = reinterpret_cast<TwOrganization*>(&s_orgObject);

class RecordingHandler : public TwAuthHandler {
public:
    int status = 0;
    bool found = true;
    bool changeResult = true;
    bool throwInLookup = false;
    TwString lastName;
    uint32_t lastId = 0;
    bool lastRemoveObjects = false;
    TwUser* lastUser = nullptr;
    TwOrganization* lastOrg = nullptr;
    std::atomic<bool> blockAuthenticate{false};
    std::promise<void> entered;
    std::shared_future<void> release;

    int authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) override {
        if (blockAuthenticate) {
            entered.set_value();
            release.wait();
        }
        lastName = credentials.getUserName();
        if (status == 0)
            token.displayName = u"Signed In";
        return status;
    }
    bool lookupUser(TwUser*& user) {
        if (throwInLookup)
            throw TwIoException(u"query failed");
        if (found)
            user = kUser;
        return found;
    }
    bool getUserByName(const char16_t* name, TwUser*& user) override {
        lastName = name;
        return lookupUser(user);
    }
    bool getUserById(uint32_t id, TwUser*& user) override {
        lastId = id;
        return lookupUser(user);
    }
    bool getOrgById(uint32_t id, TwOrganization*& org) override {
        lastId = id;
        if (found)
            org = kOrg;
        return found;
    }
    bool getUserByDisplayName(const char16_t* name, TwUser*& user) override {
        lastName = name;
        return lookupUser(user);
    }
    bool createUser(TwUser* user) override { return change(user); }
    bool updateUser(TwUser* user) override { return change(user); }
    bool deleteUser(TwUser* user, bool removeObjects) override {
        lastRemoveObjects = removeObjects;
        return change(user);
    }
    bool createOrganization(TwOrganization* org) override {
        lastOrg = org;
        return changeResult;
    }
    bool updateOrganization(TwOrganization* org) override {
        lastOrg = org;
        return changeResult;
    }

private:
    bool change(TwUser* user) {
        lastUser = user;
        return changeResult;
    }
};

TwAuthCredentials credentials(const char16_t* user, const char16_t* domain) {
    const uint8_t nonce[] = {1, 2, 3, 4};
    const uint8_t hash[] = {9, 8};
    return TwAuthCredentials(user, domain, TwByteSpan(nonce, 4), TwByteSpan(hash, 2), 2);
}

TEST(TwAuthCredentials, CopiesItsBytes) {
    uint8_t nonce[] = {1, 2, 3, 4};
    uint8_t hash[] = {5, 6, 7};
    TwAuthCredentials c(u"ann", u"dom", TwByteSpan(nonce, 4), TwByteSpan(hash, 3), 3);
    nonce[0] = 0xff;
    hash[0] = 0xff;
    TwByteSpan n, h;
    c.getNonce(n);
    c.getHash(h);
    const uint8_t expectNonce[] = {1, 2, 3, 4};
    const uint8_t expectHash[] = {5, 6, 7};
    EXPECT_EQ(n, TwByteSpan(expectNonce, 4));
    EXPECT_EQ(h, TwByteSpan(expectHash, 3));
    EXPECT_EQ(c.getUserName(), u"ann");
    EXPECT_EQ(c.getDomain(), u"dom");
    EXPECT_EQ(c.getHashAlgorithm(), 3);
}

TEST(TwAuthManager, ForwardsToTheDomainsHandler) {
    TwAuthManager manager;
    RecordingHandler a, b;
    manager.addHandler(u"alpha", &a);
    manager.addHandler(u"beta", &b);

    TwAuthToken token;
    b.status = 2;
    EXPECT_EQ(manager.authenticate(credentials(u"bob", u"beta"), token), 2);
    EXPECT_EQ(b.lastName, u"bob");
    EXPECT_EQ(a.lastName, u"");
    EXPECT_EQ(manager.authenticate(credentials(u"ann", u"alpha"), token), 0);
    EXPECT_EQ(token.displayName, u"Signed In");

    TwUser* user = nullptr;
    EXPECT_TRUE(manager.getUserByName(u"alpha", u"ann", user));
    EXPECT_EQ(user, kUser);
    EXPECT_EQ(a.lastName, u"ann");
    user = nullptr;
    EXPECT_TRUE(manager.getUserById(u"alpha", 42, user));
    EXPECT_EQ(a.lastId, 42u);
    EXPECT_EQ(user, kUser);
    TwOrganization* org = nullptr;
    EXPECT_TRUE(manager.getOrgById(u"alpha", 7, org));
    EXPECT_EQ(org, kOrg);
    b.found = false;
    user = nullptr;
    EXPECT_FALSE(manager.getUserByDisplayName(u"beta", u"Nobody", user));
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(b.lastName, u"Nobody");

    EXPECT_TRUE(manager.createUser(u"alpha", kUser));
    EXPECT_EQ(a.lastUser, kUser);
    EXPECT_TRUE(manager.deleteUser(u"alpha", kUser, true));
    EXPECT_TRUE(a.lastRemoveObjects);
    a.changeResult = false;
    EXPECT_FALSE(manager.updateUser(u"alpha", kUser));
    EXPECT_FALSE(manager.updateOrganization(u"alpha", kOrg));
    EXPECT_EQ(a.lastOrg, kOrg);

    // Domains match exactly.
    EXPECT_EQ(manager.authenticate(credentials(u"ann", u"Alpha"), token), 4);
}

TEST(TwAuthManager, ChangeLinesPrintTheRecords) {
    TwAuthManager manager;
    RecordingHandler handler;
    manager.addHandler(u"d", &handler);
    test::LogCapture capture("framework.auth_manager", TW_LEVEL_INFO);
    TwAuthManager::setObjectWriters([](std::ostream& os, const TwUser*) -> std::ostream& { return os << "<user>"; },
                                    [](std::ostream& os, const TwOrganization*) -> std::ostream& { return os << "<org>"; });
    manager.createUser(u"d", kUser);
    manager.createOrganization(u"d", kOrg);
    handler.changeResult = false;
    manager.deleteUser(u"d", nullptr, false);
    manager.updateOrganization(u"d", nullptr);
    TwAuthManager::setObjectWriters(nullptr, nullptr);
    EXPECT_TRUE(capture.contains("Created user <user>"));
    EXPECT_TRUE(capture.contains("Created organization <org>"));
    EXPECT_TRUE(capture.contains("Could not delete user null"));
    EXPECT_TRUE(capture.contains("Could not update organization null"));
}

TEST(TwAuthManager, DomainWithoutHandler) {
    TwAuthManager manager;
    test::LogCapture capture("framework.auth_manager", TW_LEVEL_DEBUG2);
    TwAuthToken token;
    token.displayName = u"before";
    EXPECT_EQ(manager.authenticate(credentials(u"ann", u"nowhere"), token), 4);
    EXPECT_EQ(token.displayName, u"before");
    EXPECT_TRUE(capture.contains("Authenticating user ann at domain nowhere"));
    EXPECT_TRUE(capture.contains("No handler found for domain nowhere among the 0 registered handlers."));
    EXPECT_TRUE(capture.contains("Authentication failure - no handler registered for domain nowhere"));

    TwUser* user = nullptr;
    try {
        manager.getUserById(u"nowhere", 1, user);
        ADD_FAILURE() << "no exception";
    } catch (const TwAuthException& e) {
        EXPECT_EQ(e.getMessage(), u"invalid domain");
    }
    EXPECT_TRUE(capture.contains("user lookup failed with exception invalid domain"));
    EXPECT_EQ(user, nullptr);
    EXPECT_FALSE(manager.createUser(u"nowhere", kUser));
    EXPECT_FALSE(manager.createOrganization(u"nowhere", kOrg));
}

TEST(TwAuthManager, HandlerExceptions) {
    TwAuthManager manager;
    RecordingHandler handler;
    handler.throwInLookup = true;
    manager.addHandler(u"d", &handler);
    test::LogCapture capture("framework.auth_manager", TW_LEVEL_ERROR);
    TwUser* user = nullptr;
    for (int i = 0; i < 3; ++i) {
        try {
            if (i == 0)
                manager.getUserByName(u"d", u"x", user);
            else if (i == 1)
                manager.getUserById(u"d", 1, user);
            else
                manager.getUserByDisplayName(u"d", u"x", user);
            ADD_FAILURE() << "no exception";
        } catch (const TwAuthException& e) {
            EXPECT_EQ(e.getMessage(), u"query failed");
            EXPECT_EQ(e.getClassName(), u"TwAuthException");
        }
    }
    EXPECT_EQ(capture.count("user lookup failed with exception query failed"), 3u);
    // The lock was released on the way out: registration still works.
    manager.removeHandler(u"d");
    EXPECT_THROW(manager.getUserByName(u"d", u"x", user), TwAuthException);
}

TEST(TwAuthManager, ReplacingAHandler) {
    TwAuthManager manager;
    RecordingHandler first, second;
    second.status = 3;
    manager.addHandler(u"d", &first);
    manager.addHandler(u"d", &second);
    TwAuthToken token;
    EXPECT_EQ(manager.authenticate(credentials(u"u", u"d"), token), 3);
    EXPECT_EQ(first.lastName, u"");
    test::LogCapture capture("framework.auth_manager", TW_LEVEL_ERROR);
    manager.authenticate(credentials(u"u", u"e"), token);
    EXPECT_TRUE(capture.contains("among the 1 registered handlers."));
}

TEST(TwAuthManager, RemovalWaitsForCallsInFlight) {
    TwAuthManager manager;
    RecordingHandler handler;
    std::promise<void> release;
    handler.release = release.get_future().share();
    handler.blockAuthenticate = true;
    manager.addHandler(u"d", &handler);

    auto call = std::async(std::launch::async, [&] {
        TwAuthToken token;
        return manager.authenticate(credentials(u"u", u"d"), token);
    });
    handler.entered.get_future().wait();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        manager.removeHandler(u"d");
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    release.set_value();
    EXPECT_EQ(call.get(), 0);
    remover.join();
    EXPECT_TRUE(removed.load());
    handler.blockAuthenticate = false;
    TwAuthToken token;
    EXPECT_EQ(manager.authenticate(credentials(u"u", u"d"), token), 4);
}

TEST(TwAuthManagerValues, GeneratedKeyEncryptsAndDecrypts) {
    TwString key = TwAuthManager::generateKey();
    ASSERT_EQ(key.size(), 13u);
    EXPECT_EQ(key.substr(11), u"=\n");
    EXPECT_NE(TwAuthManager::generateKey(), key);

    struct Case {
        const char16_t* text;
        size_t base64Length;  // without the line feed
    } cases[] = {{u"", 0}, {u"12345678", 12}, {u"123456789", 24}, {u"caf\u00e9 secret", 24}};
    for (const Case& c : cases) {
        TwString encrypted = u"stale";
        ASSERT_TRUE(TwAuthManager::encryptValue(key, c.text, encrypted));
        if (c.base64Length == 0) {
            EXPECT_EQ(encrypted, u"");
            continue;
        }
        ASSERT_EQ(encrypted.size(), c.base64Length + 1);
        EXPECT_EQ(encrypted.back(), u'\n');
        TwString back;
        ASSERT_TRUE(TwAuthManager::decryptValue(key, encrypted, back));
        EXPECT_EQ(back, c.text);
        // Line breaks inside the value are skipped.
        TwString broken = encrypted.substr(0, 5) + u"\r\n" + encrypted.substr(5);
        back.clear();
        ASSERT_TRUE(TwAuthManager::decryptValue(key, broken, back));
        EXPECT_EQ(back, c.text);
    }
    TwString nine;
    TwAuthManager::encryptValue(key, u"123456789", nine);
    EXPECT_EQ(nine.substr(22), u"==\n");
}

// An empty text encrypts to an empty value and decrypts back to an empty text. (Its copy into
// the empty block buffer went to a null pointer, which UndefinedBehaviorSanitizer reports.)
TEST(TwAuthManagerValues, AnEmptyTextEncryptsToAnEmptyValue) {
    const TwString key = TwAuthManager::generateKey();
    TwString encrypted = u"stale";
    ASSERT_TRUE(TwAuthManager::encryptValue(key, u"", encrypted));
    EXPECT_EQ(encrypted, u"");
    TwString text = u"stale";
    ASSERT_TRUE(TwAuthManager::decryptValue(key, encrypted, text));
    EXPECT_EQ(text, u"");
}

TEST(TwAuthManagerValues, RefusedKeysAndValues) {
    test::LogCapture capture("framework.auth_manager", TW_LEVEL_ERROR);
    TwString out = u"kept";
    const uint8_t seven[] = {1, 2, 4, 7, 8, 11, 13};
    EXPECT_FALSE(TwAuthManager::encryptValue(fromUtf8(base64EncodeLines(seven, 7)), u"x", out));
    EXPECT_TRUE(capture.contains("bad key len 7"));
    EXPECT_EQ(out, u"");

    // 0x03 has even parity.
    const uint8_t evenParity[] = {0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    EXPECT_FALSE(TwAuthManager::encryptValue(fromUtf8(base64EncodeLines(evenParity, 8)), u"x", out));
    EXPECT_TRUE(capture.contains("invalid key"));
    // A weak key has odd parity but is refused too.
    const uint8_t weak[] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    EXPECT_FALSE(TwAuthManager::encryptValue(fromUtf8(base64EncodeLines(weak, 8)), u"x", out));

    TwString key = TwAuthManager::generateKey();
    TwString text = u"kept";
    const uint8_t twelve[12] = {};
    EXPECT_FALSE(TwAuthManager::decryptValue(key, fromUtf8(base64EncodeLines(twelve, 12)), text));
    EXPECT_TRUE(capture.contains("invalid encrypted value"));
    EXPECT_FALSE(TwAuthManager::decryptValue(fromUtf8(base64EncodeLines(seven, 7)), u"AAAAAAAAAAA=", text));
    EXPECT_EQ(text, u"kept");
}

}  // namespace
