// The configured user loader: reading users (quota, placeholders, errors, the salted hash kept
// out of the log) and creating the unknown ones with their quota in a real datastore.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwAuthHandler.h"
#include "TwAuthManager.h"
#include "TwConfig.h"
#include "TwConfigUserLoader.h"
#include "TwException.h"
#include "TwHash.h"
#include "TwQuota.h"
#include "TwQuotaManager.h"
#include "TwSessionTestSupport.h"
#include "TwTestSupport.h"
#include "TwUser.h"

namespace {

constexpr const char16_t* kDomain = u"loader-tests";

// The domain's directory: the names it knows, the users it was asked to create (it refuses
// or throws for chosen names).
class Directory : public TwAuthHandler {
public:
    std::vector<std::string> known{"known@example.com"};
    std::string refuse, explode;
    std::vector<std::string> created;

    bool getUserByName(const char16_t* name, TwUser*& user) override {
        std::lock_guard<std::mutex> g(m_lock);
        for (const std::string& k : known)
            if (k == toUtf8(TwString(name))) {
                user = new TwUser;
                return true;
            }
        return false;
    }
    bool createUser(TwUser* user) override {
        std::lock_guard<std::mutex> g(m_lock);
        const std::string name = toUtf8(user->getUsername());
        if (name == explode)
            throw TwAuthException(u"directory offline");
        if (name == refuse)
            return false;
        created.push_back(name);
        return true;
    }
    int authenticate(const TwAuthCredentials&, TwAuthToken&) override { return 4; }
    bool getUserById(uint32_t, TwUser*&) override { return false; }
    bool getOrgById(uint32_t, TwOrganization*&) override { return false; }
    bool getUserByDisplayName(const char16_t*, TwUser*&) override { return false; }
    bool updateUser(TwUser*) override { return false; }
    bool deleteUser(TwUser*, bool) override { return false; }
    bool createOrganization(TwOrganization*) override { return false; }
    bool updateOrganization(TwOrganization*) override { return false; }

private:
    std::mutex m_lock;
};

// Users 42 and 44 live on a real in-memory server volume; the quota manager writes there.
struct Fixture {
    sessiontest::Volumes volumes;
    Directory directory;
    TwQuotaManager quotas{volumes.manager};
    TwConfigUserLoader loader{*TwAuthManager::instance(), quotas};
    Fixture() { TwAuthManager::instance()->addHandler(kDomain, &directory); }
    ~Fixture() { TwAuthManager::instance()->removeHandler(kDomain); }

    void configure(const std::string& users, const std::string& domain = "loader-tests") {
        TwConfigManager config;
        const std::string xml = "<config><user_database" + (domain.empty() ? "" : " domain='" + domain + "'") +
                                ">" + users + "</user_database></config>";
        config.loadString(fromUtf8(xml), &loader, false, false, TwConfigManager::LOCAL);
    }
    std::string configError(const std::string& users) {
        try {
            configure(users);
        } catch (const TwConfigException& e) {
            return toUtf8(e.getMessage());
        }
        return "(none)";
    }
    int64_t storedQuota(int32_t userId) {
        std::unique_ptr<TwResourceMetrics> m = quotas.getResourceMetrics(userId, false);
        return m ? m->getQuota(TwQuotaManager::RESOURCE_DEFAULT_FILE_STORAGE) : -999;
    }
};

std::string user(const std::string& name, int id, const std::string& quota, const std::string& extra = "") {
    return "<user id='" + std::to_string(id) + "' username='" + name +
           "' password='pw-" + name + "' displayname='D " + name + "' fileQuota='" + quota + "' " + extra + "/>";
}

TEST(TwConfigUserLoader, ReadsUsersWithSaltedHashAndKeepsSecretsOutOfTheLog) {
    twtest::MessageCapture log("datastore.config_user_loader", TW_LEVEL_DEBUG2);
    Fixture f;
    f.configure(user("a@example.com", 42, "5000000000", "roles='3' vid='9' email2='Second@Example.com'") +
                user("b@example.com", 44, "7"));

    ASSERT_EQ(f.loader.getUsers().size(), 2u);
    EXPECT_EQ(f.loader.getQuotas(), (std::vector<int64_t>{5000000000LL, 7}));
    const TwUser& a = *f.loader.getUsers()[0];
    EXPECT_EQ(a.getUserId(), 42);
    EXPECT_EQ(a.getRoles(), 3u);
    EXPECT_EQ(a.getVolumeId(), 9);
    EXPECT_EQ(a.getDisplayName(), u"D a@example.com");
    EXPECT_TRUE(a.isPrimaryEmailAddr(u"a@example.com"));
    EXPECT_TRUE(a.isEmailAddrVerified(u"second@example.com"));
    EXPECT_GT(a.getCreationDate(), 1700000000);  // 0 became the time of reading
    EXPECT_EQ(f.loader.getUsers()[1]->getRoles(), 1u);

    // The stored hash is MD5 over the salt and the password; salts differ per user.
    const TwByteSpan salt = a.getPasswordSalt();
    ASSERT_EQ(salt.length, 4u);
    uint8_t digest[TwHash::MAX_DIGEST_LENGTH];
    ASSERT_TRUE(TwHash::instance().hashUtf8(TwHash::HASH_MD5, salt, u"pw-a@example.com", digest));
    ASSERT_EQ(a.getPasswordHash().length, 16u);
    EXPECT_EQ(std::memcmp(a.getPasswordHash().data, digest, 16), 0);
    const TwByteSpan otherSalt = f.loader.getUsers()[1]->getPasswordSalt();
    EXPECT_NE(std::memcmp(salt.data, otherSalt.data, 4), 0);

    char hex[2 * 16 + 1];
    TwHash::toHex(a.getPasswordHash().data, hex, 16);
    char saltHex[2 * 4 + 1];
    TwHash::toHex(salt.data, saltHex, 4);
    bool sawRead = false;
    for (const std::string& m : log.messages()) {
        if (m.rfind("Read user ", 0) == 0) {
            sawRead = true;
            EXPECT_NE(m.find("@example.com"), std::string::npos) << m;
        }
        EXPECT_EQ(m.find(hex), std::string::npos) << m;
        EXPECT_EQ(m.find(saltHex), std::string::npos) << m;
        EXPECT_EQ(m.find("pw-"), std::string::npos) << m;
    }
    EXPECT_TRUE(sawRead);
}

TEST(TwConfigUserLoader, ConfigurationErrors) {
    const int32_t root = TwDsIdManager::instance().getRootBucket();
    const std::string rootVid = "vid='" + std::to_string(root) + "'";
    struct Case {
        std::string users;
        std::string error;  // a part of the message, "(none)" when accepted
    } cases[] = {
        {user("a@example.com", 42, "12x"), "Invalid fileQuota value 12x"},
        {user("a@example.com", 42, "99999999999999999999"), "Invalid fileQuota value"},
        {"<user username='a@example.com' password='p' displayname='d'/>", "fileQuota"},
        {"<user password='p' displayname='d' fileQuota='1'/>", "username"},
        {user("unresolved-shares@quillow.com", 5, "1", rootVid), "invalid unresolved share user or volume id"},
        {user("unresolved-shares@quillow.com", 2, "1", "vid='12345'"), "invalid unresolved share user or volume id"},
        {user("unresolved-contacts@quillow.com", 2, "1", rootVid), "invalid unresolved contact user or volume id"},
        {user("unresolved-shares@quillow.com", 2, "1", rootVid), "(none)"},
        {user("unresolved-contacts@quillow.com", 3, "1", rootVid), "(none)"},
    };
    for (const Case& c : cases) {
        Fixture f;
        const std::string error = f.configError(user("first@example.com", 44, "1") + c.users);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.users << " -> " << error;
        // The users read before the failing one stay.
        EXPECT_EQ(f.loader.getUsers().size(), c.error == "(none)" ? 2u : 1u) << c.users;
    }
}

TEST(TwConfigUserLoader, CreatesOnlyUnknownUsersAndSetsTheirQuota) {
    twtest::MessageCapture log("datastore.config_user_loader", TW_LEVEL_ERROR);
    Fixture f;
    f.directory.refuse = "refused@example.com";
    f.directory.explode = "boom@example.com";
    f.configure(user("known@example.com", 42, "11") + user("refused@example.com", 42, "12") +
                user("boom@example.com", 42, "13") + user("new@example.com", 44, "5000000000"));
    f.loader.start();

    EXPECT_EQ(f.directory.created, (std::vector<std::string>{"new@example.com"}));
    EXPECT_EQ(f.storedQuota(44), 5000000000LL);  // above 2^32, stored exactly
    EXPECT_EQ(f.storedQuota(42), -999);           // known, refused and failed users get none
    const std::vector<std::string> errors = log.messages();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("TwConfigUserLoader: createUser failed"), std::string::npos);
    EXPECT_NE(errors[1].find("TwConfigUserLoader: createUser failed with exception directory offline"),
              std::string::npos);

    // A later start asks again; the created user is known by then.
    f.directory.known.push_back("new@example.com");
    f.loader.start();
    EXPECT_EQ(f.directory.created.size(), 1u);
}

TEST(TwConfigUserLoader, WithoutUserDatabaseHoldsNothing) {
    Fixture f;
    f.configure(user("new@example.com", 44, "1"));
    TwConfigManager config;
    config.loadString(u"<config/>", &f.loader, false, false, TwConfigManager::LOCAL);
    EXPECT_TRUE(f.loader.getUsers().empty());
    f.loader.start();
    EXPECT_TRUE(f.directory.created.empty());

    // A database without a domain uses the built-in one (which has no handler here).
    f.configure(user("new@example.com", 44, "1"), "");
    EXPECT_EQ(f.loader.getDomain(), TwConfigUserLoader::kDefaultDomain);
}

}  // namespace
