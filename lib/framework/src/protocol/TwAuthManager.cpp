// The low-level DES interface is deprecated in OpenSSL 3 but kept for values stored with it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "TwAuthManager.h"

#include <openssl/des.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <ostream>
#include <vector>

#include "TwAuthToken.h"
#include "TwBase64.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwPlatformCodePage.h"

TW_LOG_CATEGORY(s_log, "framework.auth_manager");

namespace {

std::atomic<TwAuthManager::UserWriter> s_userWriter{nullptr};
std::atomic<TwAuthManager::OrganizationWriter> s_organizationWriter{nullptr};

struct UserText {
    const TwUser* user;
};
std::ostream& operator<<(std::ostream& os, const UserText& u) {
    if (!u.user)
        return os << "null";
    if (auto writer = s_userWriter.load())
        return writer(os, u.user);
    return os << static_cast<const void*>(u.user);
}

struct OrganizationText {
    const TwOrganization* organization;
};
std::ostream& operator<<(std::ostream& os, const OrganizationText& o) {
    if (!o.organization)
        return os << "null";
    if (auto writer = s_organizationWriter.load())
        return writer(os, o.organization);
    return os << static_cast<const void*>(o.organization);
}

TwString text(const char16_t* s) { return s ? TwString(s) : TwString(); }

}  // namespace

// A reader/writer lock on which a waiting writer holds back new readers.
class TwAuthManager::Lock {
public:
    Lock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~Lock() { pthread_rwlock_destroy(&m_lock); }
    void lockRead() { pthread_rwlock_rdlock(&m_lock); }
    void lockWrite() { pthread_rwlock_wrlock(&m_lock); }
    void unlock() { pthread_rwlock_unlock(&m_lock); }

    class Read {
    public:
        explicit Read(Lock& lock) : m_lock(lock) { m_lock.lockRead(); }
        ~Read() { m_lock.unlock(); }

    private:
        Lock& m_lock;
    };
    class Write {
    public:
        explicit Write(Lock& lock) : m_lock(lock) { m_lock.lockWrite(); }
        ~Write() { m_lock.unlock(); }

    private:
        Lock& m_lock;
    };

private:
    pthread_rwlock_t m_lock;
};

TwAuthCredentials::TwAuthCredentials(const char16_t* userName, const char16_t* domain, TwByteSpan nonce,
                                     TwByteSpan hash, int32_t hashAlgorithm)
    : m_userName(text(userName)),
      m_domain(text(domain)),
      m_nonce(nonce.data, nonce.data + (nonce.data ? nonce.length : 0)),
      m_hash(hash.data, hash.data + (hash.data ? hash.length : 0)),
      m_hashAlgorithm(hashAlgorithm) {}

TwAuthCredentials::TwAuthCredentials(const char16_t* userName, const char16_t* domain, TwByteSpan nonce,
                                     TwByteSpan hash, int32_t hashAlgorithm, TwByteSpan twofaHash)
    : TwAuthCredentials(userName, domain, nonce, hash, hashAlgorithm) {
    m_twofaHash.assign(twofaHash.data, twofaHash.data + (twofaHash.data ? twofaHash.length : 0));
}

void TwAuthCredentials::getTwofaHash(TwByteSpan& out) const {
    out = TwByteSpan(m_twofaHash.data(), static_cast<uint32_t>(m_twofaHash.size()));
}

void TwAuthCredentials::getNonce(TwByteSpan& out) const {
    out = TwByteSpan(m_nonce.data(), static_cast<uint32_t>(m_nonce.size()));
}

void TwAuthCredentials::getHash(TwByteSpan& out) const {
    out = TwByteSpan(m_hash.data(), static_cast<uint32_t>(m_hash.size()));
}

TwAuthHandler::~TwAuthHandler() = default;

void TwAuthManager::setObjectWriters(UserWriter userWriter, OrganizationWriter organizationWriter) {
    s_userWriter = userWriter;
    s_organizationWriter = organizationWriter;
}

TwAuthManager* TwAuthManager::instance() {
    static std::once_flag once;
    static TwAuthManager* manager = nullptr;
    // Never destroyed: handlers may remove themselves while the process exits.
    std::call_once(once, [] { manager = new TwAuthManager(); });
    return manager;
}

TwAuthManager::TwAuthManager() : m_lock(new Lock) {}
TwAuthManager::~TwAuthManager() = default;

void TwAuthManager::addHandler(const char16_t* domain, TwAuthHandler* handler) {
    Lock::Write guard(*m_lock);
    TW_LOG_DEBUG2(s_log, "Adding handler for domain " << text(domain));
    m_handlers[text(domain)] = handler;
}

void TwAuthManager::removeHandler(const char16_t* domain) {
    Lock::Write guard(*m_lock);
    TW_LOG_DEBUG2(s_log, "Removing handler for domain " << text(domain));
    m_handlers.erase(text(domain));
}

TwAuthHandler* TwAuthManager::findHandler(const TwString& domain) {
    auto it = m_handlers.find(domain);
    if (it != m_handlers.end())
        return it->second;
    TW_LOG_ERROR(s_log, "No handler found for domain " << domain << " among the " << m_handlers.size()
                                                       << " registered handlers.");
    return nullptr;
}

int TwAuthManager::authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) {
    Lock::Read guard(*m_lock);
    TW_LOG_DEBUG2(s_log, "Authenticating user " << credentials.getUserName() << " at domain " << credentials.getDomain());
    if (TwAuthHandler* handler = findHandler(credentials.getDomain()))
        return handler->authenticate(credentials, token);
    TW_LOG_ERROR(s_log, "Authentication failure - no handler registered for domain " << credentials.getDomain());
    return 4;
}

template <class R, class F>
R TwAuthManager::lookup(const char16_t* domain, F&& call) {
    Lock::Read guard(*m_lock);
    try {
        TwAuthHandler* handler = findHandler(text(domain));
        if (!handler)
            TW_THROW(s_log, TwAuthException(TwString(u"invalid domain")));
        return call(handler);
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "user lookup failed with exception " << e.getMessage());
        TW_THROW(s_log, TwAuthException(e));
    }
}

bool TwAuthManager::getUserByName(const char16_t* domain, const char16_t* userName, TwUser*& user) {
    return lookup<bool>(domain, [&](TwAuthHandler* h) { return h->getUserByName(userName, user); });
}

bool TwAuthManager::getUserById(const char16_t* domain, uint32_t userId, TwUser*& user) {
    return lookup<bool>(domain, [&](TwAuthHandler* h) { return h->getUserById(userId, user); });
}

bool TwAuthManager::getOrgById(const char16_t* domain, uint32_t orgId, TwOrganization*& organization) {
    return lookup<bool>(domain, [&](TwAuthHandler* h) { return h->getOrgById(orgId, organization); });
}

bool TwAuthManager::getUserByDisplayName(const char16_t* domain, const char16_t* displayName, TwUser*& user) {
    return lookup<bool>(domain, [&](TwAuthHandler* h) { return h->getUserByDisplayName(displayName, user); });
}

bool TwAuthManager::createUser(const char16_t* domain, TwUser* user) {
    Lock::Read guard(*m_lock);
    TwAuthHandler* handler = findHandler(text(domain));
    bool ok = handler && handler->createUser(user);
    TW_LOG_INFO(s_log, (ok ? "Created user " : "Could not create user ") << UserText{user});
    return ok;
}

bool TwAuthManager::updateUser(const char16_t* domain, TwUser* user) {
    Lock::Read guard(*m_lock);
    TwAuthHandler* handler = findHandler(text(domain));
    bool ok = handler && handler->updateUser(user);
    TW_LOG_INFO(s_log, (ok ? "Updated user " : "Could not update user ") << UserText{user});
    return ok;
}

bool TwAuthManager::deleteUser(const char16_t* domain, TwUser* user, bool removeObjects) {
    Lock::Read guard(*m_lock);
    TwAuthHandler* handler = findHandler(text(domain));
    bool ok = handler && handler->deleteUser(user, removeObjects);
    TW_LOG_INFO(s_log, (ok ? "Deleted user " : "Could not delete user ") << UserText{user});
    return ok;
}

bool TwAuthManager::createOrganization(const char16_t* domain, TwOrganization* organization) {
    Lock::Read guard(*m_lock);
    TwAuthHandler* handler = findHandler(text(domain));
    bool ok = handler && handler->createOrganization(organization);
    TW_LOG_INFO(s_log, (ok ? "Created organization " : "Could not create organization ")
                           << OrganizationText{organization});
    return ok;
}

bool TwAuthManager::updateOrganization(const char16_t* domain, TwOrganization* organization) {
    Lock::Read guard(*m_lock);
    TwAuthHandler* handler = findHandler(text(domain));
    bool ok = handler && handler->updateOrganization(organization);
    TW_LOG_INFO(s_log, (ok ? "Updated organization " : "Could not update organization ")
                           << OrganizationText{organization});
    return ok;
}

namespace {

// The key's 8 bytes, checked; false after the error line.
bool loadKey(const TwString& key, DES_key_schedule& schedule) {
    std::vector<uint8_t> bytes = base64Decode(TwPlatform::toCodePage(key));
    if (bytes.size() != 8) {
        TW_LOG_ERROR(s_log, "bad key len " << bytes.size());
        return false;
    }
    DES_cblock block;
    std::memcpy(block, bytes.data(), 8);
    if (DES_set_key_checked(&block, &schedule) != 0) {
        TW_LOG_ERROR(s_log, "invalid key");
        return false;
    }
    return true;
}

}  // namespace

TwString TwAuthManager::generateKey() {
    DES_cblock key;
    DES_random_key(&key);
    return TwPlatform::fromCodePage(base64EncodeLines(key, sizeof key));
}

bool TwAuthManager::encryptValue(const TwString& key, const TwString& text, TwString& encrypted) {
    encrypted.clear();
    DES_key_schedule schedule;
    if (!loadKey(key, schedule))
        return false;
    std::string plain = TwPlatform::toCodePage(text);
    // The value ends at its first zero, as the decryption reads it.
    plain.resize(std::strlen(plain.c_str()));
    size_t blocks = (plain.size() + 7) / 8;
    std::vector<uint8_t> data(blocks * 8, 0);
    // An empty text has no blocks: its buffer may be a null pointer, which no copy may reach.
    if (!plain.empty())
        std::memcpy(data.data(), plain.data(), plain.size());
    for (size_t i = 0; i < blocks; ++i) {
        DES_cblock in, out;
        std::memcpy(in, &data[i * 8], 8);
        DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
        std::memcpy(&data[i * 8], out, 8);
    }
    encrypted = TwPlatform::fromCodePage(base64EncodeLines(data.data(), data.size()));
    return true;
}

bool TwAuthManager::decryptValue(const TwString& key, const TwString& encrypted, TwString& text) {
    DES_key_schedule schedule;
    if (!loadKey(key, schedule))
        return false;
    std::vector<uint8_t> data = base64Decode(TwPlatform::toCodePage(encrypted));
    if (data.size() % 8 != 0) {
        TW_LOG_ERROR(s_log, "invalid encrypted value");
        return false;
    }
    std::vector<uint8_t> plain(data.size() + 1, 0);
    for (size_t i = 0; i < data.size(); i += 8) {
        DES_cblock in, out;
        std::memcpy(in, &data[i], 8);
        DES_ecb_encrypt(&in, &out, &schedule, DES_DECRYPT);
        std::memcpy(&plain[i], out, 8);
    }
    text = TwPlatform::fromCodePage(std::string(reinterpret_cast<const char*>(plain.data())));
    return true;
}
