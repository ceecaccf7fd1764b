#include "TwConfigUserLoader.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <ostream>
#include <sstream>

#include "TwAuthManager.h"
#include "TwConfigElement.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwHash.h"
#include "TwLog.h"
#include "TwQuotaManager.h"
#include "TwUser.h"

TW_LOG_CATEGORY(s_log, "datastore.config_user_loader");

const char16_t* const TwConfigUserLoader::kDefaultDomain = u"quillow.com";
const char16_t* const TwConfigUserLoader::kUnresolvedSharesUser = u"unresolved-shares@quillow.com";
const char16_t* const TwConfigUserLoader::kUnresolvedContactsUser = u"unresolved-contacts@quillow.com";

namespace {

enum : uint32_t { kSaltLength = 4 };

// A whole signed 64-bit decimal number, or the element's invalid-value error.
int64_t readInt64(TwConfigElement& element, const TwString& name) {
    std::lock_guard<std::recursive_mutex> g(twConfigElementLock());
    TwString text;
    element.getAttribute(text, name, true);
    const std::string digits = toUtf8(text);
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || errno == ERANGE || end == digits.c_str() || *end != '\0')
        element.throwInvalidValue(name, text);
    return static_cast<int64_t>(value);
}

}  // namespace

TwConfigUserLoader* TwConfigUserLoader::instance() {
    static std::once_flag once;
    static TwConfigUserLoader* loader = nullptr;
    std::call_once(once, [] {
        TwFunctionTrace trace(s_log, "instance ");
        loader = new TwConfigUserLoader();
    });
    return loader;
}

TwConfigUserLoader::TwConfigUserLoader()
    : TwConfigListener(u"TwConfigUserLoader", true),
      TwLifecycleListener(u"TwConfigUserLoader"),
      m_auth(TwAuthManager::instance()),
      m_quotaManager(TwQuotaManager::instance()),
      m_domain(kDefaultDomain) {}

TwConfigUserLoader::TwConfigUserLoader(TwAuthManager& auth, TwQuotaManager& quotas)
    : TwConfigListener(u"TwConfigUserLoader", false),
      TwLifecycleListener(u"TwConfigUserLoader"),
      m_auth(&auth),
      m_quotaManager(&quotas),
      m_domain(kDefaultDomain) {}

TwConfigUserLoader::~TwConfigUserLoader() {
    TwFunctionTrace trace(s_log, "~TwConfigUserLoader");
    clear();
}

void TwConfigUserLoader::clear() {
    m_users.clear();
    m_quotas.clear();
}

void TwConfigUserLoader::configure(TwConfigElement* root) {
    TwFunctionTrace trace(s_log, "configure");
    clear();
    TwConfigElementPtr database;
    root->getChild(database, u"user_database", false);
    if (!database)
        return;
    database->getAttribute(m_domain, u"domain", false, kDefaultDomain);
    TW_LOG_INFO(s_log, "Configuring auth handler for domain " << m_domain);

    const int32_t rootBucket = TwDsIdManager::instance().getRootBucket();
    TwConfigElementList users;
    database->getChildren(users, u"user", false);
    for (const TwConfigElementPtr& element : users) {
        const int32_t roles = element->getInt(u"roles", false, 1);
        const int32_t id = element->getInt(u"id", false, -1);
        TwString username, email2, password, displayName, firstName, lastName;
        element->getAttribute(username, u"username", true);
        element->getAttribute(email2, u"email2", false);
        element->getAttribute(password, u"password", true);
        element->getAttribute(displayName, u"displayname", true);
        element->getAttribute(firstName, u"firstname", false);
        element->getAttribute(lastName, u"lastname", false);
        int32_t creationDate = element->getInt(u"creationdate", false, 0);
        const int32_t vid = element->getInt(u"vid", false, 0);
        const int64_t fileQuota = readInt64(*element, u"fileQuota");
        if (creationDate == 0)
            creationDate = static_cast<int32_t>(std::time(nullptr));

        if (username == kUnresolvedSharesUser && (id != 2 || vid != rootBucket))
            TW_THROW(s_log, TwConfigElementException(u"invalid unresolved share user or volume id"));
        if (username == kUnresolvedContactsUser && (id != 3 || vid != rootBucket))
            TW_THROW(s_log, TwConfigElementException(u"invalid unresolved contact user or volume id"));

        auto user = std::make_unique<TwUser>();
        user->setUserId(id);
        user->setUsername(username.c_str());
        uint8_t salt[kSaltLength];
        TwHash::instance().random(salt, sizeof salt);
        uint8_t digest[TwHash::MAX_DIGEST_LENGTH];
        TwHash::instance().hashUtf8(TwHash::HASH_MD5, TwByteSpan(salt, sizeof salt), password, digest);
        user->setPasswordSalt(TwByteSpan(salt, sizeof salt));
        user->setPasswordHash(
            TwByteSpan(digest, static_cast<uint32_t>(TwHash::digestLength(TwHash::HASH_MD5))));
        user->setDisplayName(displayName.c_str());
        user->setFirstName(firstName.c_str());
        user->setLastName(lastName.c_str());
        user->setCreationDate(creationDate);
        user->setRoles(static_cast<uint32_t>(roles));
        user->setVolumeId(vid);
        if (!email2.empty())
            user->addEmailAddr(email2.c_str(), false, true);
        // The user's print form leaves out the salt and the password hash.
        if (s_log->getEffectiveLevel() >= TW_LEVEL_DEBUG2) {
            std::ostringstream text;
            TwUser::writeForChangeLines(text, user.get());
            TW_LOG_DEBUG2(s_log, "Read user " << text.str() << " from config");
        }
        m_users.push_back(std::move(user));
        m_quotas.push_back(fileQuota);
    }
}

void TwConfigUserLoader::reconfigure(TwConfigElement* root) {
    configure(root);
    createUsers();
}

void TwConfigUserLoader::start() {
    TwFunctionTrace trace(s_log, "start");
    TW_LOG_DEBUG2(s_log, "Registering with AuthManager");
    createUsers();
}

void TwConfigUserLoader::createUsers() {
    for (size_t i = 0; i < m_users.size(); ++i) {
        TwUser& user = *m_users[i];
        try {
            TwUser* existing = nullptr;
            const bool known = m_auth->getUserByName(m_domain.c_str(), user.getUsername().c_str(), existing);
            std::unique_ptr<TwUser> owned(existing);
            if (known)
                continue;
            if (m_auth->createUser(m_domain.c_str(), &user))
                m_quotaManager->setQuota(TwQuotaManager::RESOURCE_DEFAULT_FILE_STORAGE, user.getUserId(), m_quotas[i]);
            else
                TW_LOG_ERROR(s_log, "TwConfigUserLoader: createUser failed");
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "TwConfigUserLoader: createUser failed with exception " << e.getMessage());
        }
    }
}
