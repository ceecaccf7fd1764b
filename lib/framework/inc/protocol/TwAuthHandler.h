#pragma once
// The authentication of one domain's users and the lookup and change of its users and
// organizations, as the authentication manager forwards them; and the credentials that the
// server side of the handshake hands to authenticate.
//
// Users and organizations are datastore records, defined by the datastore library; here they
// are only passed through by pointer.
#include <cstdint>
#include <vector>

#include "TwByteSpan.h"
#include "TwString.h"

class TwAuthToken;
class TwOrganization;
class TwUser;

class TwAuthCredentials {
public:
    // Copies the bytes of nonce and hash. Null texts are empty.
    TwAuthCredentials(const char16_t* userName, const char16_t* domain, TwByteSpan nonce, TwByteSpan hash,
                      int32_t hashAlgorithm);
    // With the second-factor digest the client sent (the digest of the nonce followed by the
    // second-factor id; empty when it sent none).
    TwAuthCredentials(const char16_t* userName, const char16_t* domain, TwByteSpan nonce, TwByteSpan hash,
                      int32_t hashAlgorithm, TwByteSpan twofaHash);

    const TwString& getUserName() const { return m_userName; }
    const TwString& getDomain() const { return m_domain; }
    // Each fills the span with a view of the stored bytes, valid while the credentials live.
    void getNonce(TwByteSpan& out) const;
    void getHash(TwByteSpan& out) const;
    void getTwofaHash(TwByteSpan& out) const;
    int32_t getHashAlgorithm() const { return m_hashAlgorithm; }

private:
    TwString m_userName;
    TwString m_domain;
    std::vector<uint8_t> m_nonce;
    std::vector<uint8_t> m_hash;
    std::vector<uint8_t> m_twofaHash;
    int32_t m_hashAlgorithm;
};

// Implementations must be safe for concurrent calls and must not register or remove handlers
// from inside their operations.
class TwAuthHandler {
public:
    virtual ~TwAuthHandler();
    // A login status, 0 on success; on success the token holds the established identity.
    virtual int authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) = 0;
    // Lookups: true and a new object that the caller owns when found; false and the pointer
    // left as it was otherwise. May throw a TwException for a failed query.
    virtual bool getUserByName(const char16_t* userName, TwUser*& user) = 0;
    virtual bool getUserById(uint32_t userId, TwUser*& user) = 0;
    virtual bool getOrgById(uint32_t orgId, TwOrganization*& organization) = 0;
    virtual bool getUserByDisplayName(const char16_t* displayName, TwUser*& user) = 0;
    // Changes: true on success.
    virtual bool createUser(TwUser* user) = 0;
    virtual bool updateUser(TwUser* user) = 0;
    virtual bool deleteUser(TwUser* user, bool removeObjects) = 0;
    virtual bool createOrganization(TwOrganization* organization) = 0;
    virtual bool updateOrganization(TwOrganization* organization) = 0;
};
