#include "LoopbackAccounts.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "LoopbackServerSettings.h"
#include "TwAcl.h"
#include "TwPermissionsSet.h"
#include "TwSharing.h"
#include "TwAuthToken.h"
#include "TwCollection.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwHandshakeRecords.h"
#include "TwHash.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwQuota.h"
#include "TwTask.h"
#include "TwUser.h"

TW_LOG_CATEGORY(s_log, "loopback.accounts");

namespace {

constexpr size_t kSaltLength = 16;
// The permission of a received share that lets the recipient's client sync the shared folder.
constexpr const char16_t* kFolderPermission = u"filefolder";

// The access bits of a share: read (1) or read and write (1 | 2), for the members of members too (8).
uint32_t shareMask(bool write) { return write ? 1u | 2u | 8u : 1u | 8u; }

TwString decimal(uint32_t n) { return fromUtf8(std::to_string(n)); }

const TwUser& userOf(const TwUser* user) { return *user; }

template <class T>
std::unique_ptr<T> loadAs(TwDatastoreSession& session, const TwPath& path) {
    std::unique_ptr<TwDatastoreObject> object;
    if (session.getObject(path, object) != 0)
        return nullptr;
    T* typed = dynamic_cast<T*>(object.get());
    if (!typed)
        return nullptr;
    object.release();
    return std::unique_ptr<T>(typed);
}

}  // namespace

LoopbackAccounts::LoopbackAccounts(TwLocalVolume& volume, int32_t volumeId, int32_t hashAlgorithm)
    : m_volume(volume), m_volumeId(volumeId), m_hashAlgorithm(hashAlgorithm) {}

LoopbackAccounts::~LoopbackAccounts() = default;

TwString LoopbackAccounts::userRecordPath(uint32_t userId) {
    const uint32_t root = static_cast<uint32_t>(TwDsIdManager::instance().getRootWorkingDsId().getBucketId());
    return TwDsIdManager::instance().getObjDsId(root, (u"user_" + decimal(userId)).c_str()).getText();
}

std::unique_ptr<TwDatastoreSession> LoopbackAccounts::openSession() {
    auto session = std::make_unique<TwDatastoreSession>(&m_volume, TwThreadTaskManager::instance());
    session->open(TwAuthToken(u"(local)", u"loopback", 0, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"loopback"));
    return session;
}

bool LoopbackAccounts::apply(const LoopbackServerSettings& settings, std::string& error) {
    std::unique_ptr<TwDatastoreSession> session = openSession();
    const int length = TwHash::digestLength(m_hashAlgorithm);
    for (const LoopbackUser& entry : settings.users) {
        const TwDsId path(TwPath(userRecordPath(entry.id)));
        std::unique_ptr<TwUser> user = loadAs<TwUser>(*session, path);
        bool changed = false;
        if (!user) {
            user = std::make_unique<TwUser>();
            user->setPath(path);
            user->setUserId(static_cast<int32_t>(entry.id));
            user->setVolumeId(m_volumeId);
            user->setName(entry.name);
            changed = true;
        }
        if (user->getDisplayName() != entry.displayName) {
            user->setDisplayName(entry.displayName.c_str());
            changed = true;
        }
        if (!user->hasEmailAddr(entry.name.c_str())) {
            user->addEmailAddr(entry.name.c_str(), true, true);
            changed = true;
        }
        // The stored hash stays while it still proves the file's password.
        std::vector<uint8_t> digest(static_cast<size_t>(length));
        const TwByteSpan storedSalt = user->getPasswordSalt();
        const TwByteSpan storedHash = user->getPasswordHash();
        const bool current = storedSalt.length == kSaltLength && storedHash.length == digest.size() &&
                             TwHash::instance().hashUtf8(m_hashAlgorithm, storedSalt, entry.password, digest.data()) &&
                             CRYPTO_memcmp(digest.data(), storedHash.data, digest.size()) == 0;
        if (!current) {
            std::vector<uint8_t> salt(kSaltLength);
            TwHash::instance().random(salt.data(), salt.size());
            const TwByteSpan saltSpan(salt.data(), static_cast<uint32_t>(salt.size()));
            if (!TwHash::instance().hashUtf8(m_hashAlgorithm, saltSpan, entry.password, digest.data())) {
                error = "cannot hash with algorithm " + std::to_string(m_hashAlgorithm);
                return false;
            }
            user->setPasswordSalt(saltSpan);
            user->setPasswordHash(TwByteSpan(digest.data(), static_cast<uint32_t>(digest.size())));
            changed = true;
        }
        OPENSSL_cleanse(digest.data(), digest.size());
        if (changed && session->saveObject(*user, 0) != 0) {
            error = "cannot save the record of user " + std::to_string(entry.id);
            return false;
        }
        m_ids[decimal(entry.id)] = entry.id;

        // The quota record keeps its usage; only the limit follows the settings.
        const TwDsId quotaPath = TwDsIdManager::instance().getQuotaDsId(entry.id);
        std::unique_ptr<TwResourceMetrics> metrics = loadAs<TwResourceMetrics>(*session, quotaPath);
        if (!metrics) {
            metrics = std::make_unique<TwResourceMetrics>();
            metrics->setPath(quotaPath);
        } else if (metrics->getQuota(TW_RESOURCE_DEFAULT_FILE_STORAGE) == entry.quota) {
            continue;
        }
        metrics->setQuota(TW_RESOURCE_DEFAULT_FILE_STORAGE, entry.quota);
        if (session->saveObject(*metrics, 0) != 0) {
            error = "cannot save the quota of user " + std::to_string(entry.id);
            return false;
        }
    }
    for (const LoopbackShare& share : settings.shares) {
        const TwDsId collectionPath{TwPath(share.path)};
        if (!collectionPath.isValid() || collectionPath.getBucketId() != static_cast<int32_t>(share.owner)) {
            error = "share path " + toUtf8(share.path) + " is not a dsid in bucket " + std::to_string(share.owner);
            return false;
        }
        std::unique_ptr<TwDatastoreObject> existing;
        if (session->getObject(collectionPath, existing) != 0) {
            TwCollection collection;
            collection.setPath(collectionPath);
            const TwString& text = share.path;
            collection.setName(text.substr(text.rfind(u'/') + 1));
            if (session->saveObject(collection, 0) != 0) {
                error = "cannot create the shared collection " + toUtf8(share.path);
                return false;
            }
        } else if (!dynamic_cast<TwCollection*>(existing.get())) {
            error = "share path " + toUtf8(share.path) + " holds a record that is no collection";
            return false;
        }
        const TwDsId aclPath = TwDsIdManager::instance().getAclDsId(share.owner, decimal(share.with));
        std::unique_ptr<TwAcl> acl = loadAs<TwAcl>(*session, aclPath);
        if (!acl) {
            acl = std::make_unique<TwAcl>();
            acl->setPath(aclPath);
        }
        const uint32_t mask = shareMask(share.write);
        std::vector<TwString> vectors = share.vectors;
        vectors.push_back(TwAcl::SELF);
        bool changed = false;
        for (const TwString& vector : vectors) {
            const uint32_t held = acl->getMask(collectionPath, vector);
            if (held == mask)
                continue;
            // A share turned from write to read loses the write bit.
            acl->revoke(collectionPath, vector, held & ~mask);
            acl->grant(collectionPath, vector, mask);
            changed = true;
        }
        if (changed && session->saveObject(*acl, 0) != 0) {
            error = "cannot save the access list of share " + toUtf8(share.path);
            return false;
        }
        // The recipient learns of the share through a received-share info in its own bucket,
        // a member of the collection's "share_recv_info" vector, whose folder permission tells
        // its sync manager to follow the collection.
        TwCollection collection;
        collection.setPath(collectionPath);
        TwReceivedShareInfo info;
        info.setup(collection, TwPermissionsSet::SHAREFOLDER_PERMS, share.with);
        std::unique_ptr<TwReceivedShareInfo> stored = loadAs<TwReceivedShareInfo>(*session, info.getPath());
        uint32_t storedMask = 0;
        if (stored && stored->getPermissionSet().getPermission(kFolderPermission, storedMask) && storedMask == mask &&
            stored->getPermissionSet().getColPerms() == mask)
            continue;
        TwReceivedShareInfo& target = stored ? *stored : info;
        target.getPermissionSet().setPermission(kFolderPermission, mask);
        target.getPermissionSet().setColPerms(mask);
        if (session->saveObject(target, 0) != 0) {
            error = "cannot save the received share of " + toUtf8(share.path) + " for user " + std::to_string(share.with);
            return false;
        }
    }
    session->close();
    return true;
}

uint32_t LoopbackAccounts::idOf(const TwString& loginName) const {
    auto it = m_ids.find(loginName);
    return it == m_ids.end() ? 0 : it->second;
}

std::unique_ptr<TwUser> LoopbackAccounts::load(uint32_t userId) {
    std::unique_ptr<TwDatastoreSession> session = openSession();
    std::unique_ptr<TwUser> user = loadAs<TwUser>(*session, TwPath(userRecordPath(userId)));
    session->close();
    return user;
}

int LoopbackAccounts::authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) {
    const uint32_t id = idOf(credentials.getUserName());
    if (id == 0) {
        TW_LOG_INFO(s_log, "login refused: unknown user " << credentials.getUserName());
        return TW_LOGIN_FAILED_UNKNOWN_USER;
    }
    if (credentials.getHashAlgorithm() != m_hashAlgorithm) {
        TW_LOG_ERROR(s_log, "login refused: user " << id << " answered with digest " << credentials.getHashAlgorithm()
                                                   << ", the server keeps " << m_hashAlgorithm);
        return TW_LOGIN_FAILED_ERROR;
    }
    std::unique_ptr<TwUser> user = load(id);
    if (!user) {
        TW_LOG_ERROR(s_log, "login refused: user " << id << " has no record");
        return TW_LOGIN_FAILED_ERROR;
    }
    const int length = TwHash::digestLength(m_hashAlgorithm);
    TwByteSpan nonce, hash;
    credentials.getNonce(nonce);
    credentials.getHash(hash);
    std::vector<uint8_t> expected(static_cast<size_t>(length));
    if (!TwHash::instance().hash(m_hashAlgorithm, nonce, user->getPasswordHash(), expected.data()))
        return TW_LOGIN_FAILED_ERROR;
    const bool proven = nonce.length > 0 && hash.length == expected.size() &&
                        CRYPTO_memcmp(expected.data(), hash.data, expected.size()) == 0;
    OPENSSL_cleanse(expected.data(), expected.size());
    if (!proven) {
        TW_LOG_INFO(s_log, "login refused: wrong password for user " << id);
        return TW_LOGIN_FAILED_PASSWORD;
    }
    token.reset();
    token.setDomain(credentials.getDomain().c_str());
    token.setDisplayName(user->getDisplayName().c_str());
    token.setUserId(id);
    return TW_LOGIN_SUCCESS;
}

bool LoopbackAccounts::getUserByName(const char16_t* userName, TwUser*& user) {
    const uint32_t id = idOf(userName ? TwString(userName) : TwString());
    return id != 0 && getUserById(id, user);
}

bool LoopbackAccounts::getUserById(uint32_t userId, TwUser*& user) {
    std::unique_ptr<TwUser> found = load(userId);
    if (!found)
        return false;
    user = found.release();
    return true;
}

std::vector<uint8_t> LoopbackAccounts::getPasswordSalt(const TwUser* user) {
    const TwByteSpan salt = userOf(user).getPasswordSalt();
    return std::vector<uint8_t>(salt.data, salt.data + salt.length);
}

uint32_t LoopbackAccounts::getVolumeId(const TwUser* user) { return static_cast<uint32_t>(userOf(user).getVolumeId()); }
TwString LoopbackAccounts::getDisplayName(const TwUser* user) { return userOf(user).getDisplayName(); }
TwString LoopbackAccounts::getUserName(const TwUser* user) { return userOf(user).getName(); }
uint32_t LoopbackAccounts::getGeneration(const TwUser* user) { return userOf(user).getGeneration(); }
void LoopbackAccounts::deleteUser(TwUser* user) { delete user; }

TwProtoServerSupport::PodLookup LoopbackAccounts::findPod(const TwUser*, PodEndpoint&) {
    // Every user's bucket lives in this server's own volume: nobody is redirected.
    return POD_LOCAL_VOLUME;
}

bool LoopbackAccounts::requiresSecondFactor(uint32_t, std::vector<uint8_t>&) { return false; }

void LoopbackAccounts::recordLogin(uint32_t userId, const TwString& agentName, const TwString& agentHostInfo) {
    TW_LOG_INFO(s_log, "user " << userId << " logged in with " << agentName << " (" << agentHostInfo << ")");
}
