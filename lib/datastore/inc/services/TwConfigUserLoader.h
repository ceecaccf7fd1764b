#pragma once
// Creates the user accounts that the configuration lists, in one authentication domain: on
// start (and on every reconfigure) each listed user that the domain does not know is created
// through the authentication manager and given its file-storage quota through the quota
// manager. A server keeping its users in a datastore is seeded this way, the placeholder users
// of unresolved shares and contacts included.
//
// Configuration, a child of the root (without it the loader holds no users):
//     <user_database domain="quillow.com">
//         <user roles="1" id="-1" username="a@b.c" email2="" password="secret"
//               displayname="A" firstname="" lastname="" creationdate="0" vid="0"
//               fileQuota="5000000000"/>
//     </user_database>
// username, password, displayname and fileQuota are required; creationdate 0 means the time
// configure ran. The password is kept only as an MD5 hash over a random 4-byte salt followed
// by the password. Log category "datastore.config_user_loader".
#include <cstdint>
#include <memory>
#include <vector>

#include "TwConfigListener.h"
#include "TwLifecycle.h"
#include "TwString.h"

class TwAuthManager;
class TwQuotaManager;
class TwUser;

class TwConfigUserLoader : public TwConfigListener, public TwLifecycleListener {
public:
    // The domain used when "user_database" names none.
    static const char16_t* const kDefaultDomain;
    // The placeholder users: unresolved shares (user id 2) and unresolved contacts (user id 3),
    // both on the root bucket's volume.
    static const char16_t* const kUnresolvedSharesUser;
    static const char16_t* const kUnresolvedContactsUser;

    static TwConfigUserLoader* instance();

    // A loader that creates users through the given managers; not registered with the
    // configuration manager.
    TwConfigUserLoader(TwAuthManager& auth, TwQuotaManager& quotas);
    ~TwConfigUserLoader() override;
    TwConfigUserLoader(const TwConfigUserLoader&) = delete;
    TwConfigUserLoader& operator=(const TwConfigUserLoader&) = delete;

    void configure(TwConfigElement* root) override;
    void reconfigure(TwConfigElement* root) override;
    void initialize() override {}
    void start() override;
    void stop() override {}
    void cleanup() override {}

    // Creates every held user that the domain does not know; never throws a TwException.
    void createUsers();

    const std::vector<std::unique_ptr<TwUser>>& getUsers() const { return m_users; }
    const std::vector<int64_t>& getQuotas() const { return m_quotas; }
    const TwString& getDomain() const { return m_domain; }

private:
    TwConfigUserLoader();
    void clear();

    TwAuthManager* m_auth;
    TwQuotaManager* m_quotaManager;
    std::vector<std::unique_ptr<TwUser>> m_users;
    std::vector<int64_t> m_quotas;
    TwString m_domain;
};
