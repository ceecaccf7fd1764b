#pragma once
// One login as it travels through the engine: domain and user name, the salt and password
// hash that the service gave, the user's id and display name, a disabled mark, the two-factor
// id and the login time. The clear password is held only from the moment the user or the
// configuration supplies it until the service's salt arrives; then it is replaced by its hash.
// It is never stored and never printed.
#include <cstdint>
#include <iosfwd>

#include "TwByteSpan.h"
#include "TwObject.h"
#include "TwString.h"
#include "TwValue.h"

class TwLoginInfo : public TwObject {
public:
    // Every field at its default: empty texts, null byte fields, user id -1, not disabled,
    // login time 0.
    TwLoginInfo() = default;
    // Password and two-factor id stay empty, not disabled, login time 0. Null texts are empty.
    TwLoginInfo(const char16_t* domain, const char16_t* userName, TwByteSpan salt, TwByteSpan hash,
                const char16_t* displayName, int32_t userId);
    TwLoginInfo(const TwLoginInfo&) = default;
    TwLoginInfo& operator=(const TwLoginInfo&) = default;
    ~TwLoginInfo() override = default;

    // All ten fields, the clear password included; byte fields by value type and bytes.
    bool operator==(const TwLoginInfo& other) const;
    bool operator!=(const TwLoginInfo& other) const { return !(*this == other); }

    const TwString& getDomain() const { return m_domain; }
    void setDomain(const TwString& domain) { m_domain = domain; }
    const TwString& getUsername() const { return m_userName; }
    void setUsername(const TwString& userName) { m_userName = userName; }
    const TwString& getPassword() const { return m_password; }
    void setPassword(const TwString& password) { m_password = password; }
    // The byte getters fill a view of the stored bytes, valid while the login is unchanged; a
    // null field reads as an empty view.
    void getPasswordSalt(TwByteSpan& out) const;
    void setPasswordSalt(TwByteSpan salt);
    void getPasswordHash(TwByteSpan& out) const;
    void setPasswordHash(TwByteSpan hash);
    void getTwofaId(TwByteSpan& out) const;
    void setTwofaId(TwByteSpan id);
    const TwString& getDisplayName() const { return m_displayName; }
    void setDisplayName(const TwString& name) { m_displayName = name; }
    int32_t getUserId() const { return m_userId; }
    void setUserId(int32_t id) { m_userId = id; }
    bool isDisabled() const { return m_disabled; }
    void setDisabled(bool disabled) { m_disabled = disabled; }
    int64_t getLoginTime() const { return m_loginTime; }
    void setLoginTime(int64_t time) { m_loginTime = time; }

    // Stores the salt, then hashPassword(algorithm).
    void setSaltAndHashPassword(TwByteSpan salt, int algorithm);
    // With a clear password: the hash becomes the digest of the algorithm (hash algorithm
    // codes 1 NONE, 2 MD5, 3 SHA1) over the salt followed by the password's UTF-8 bytes, and
    // the password is emptied. NONE and unknown codes have no digest (TwHash refuses them): the
    // hash becomes empty. Without a clear password, salt and hash stay as they are.
    void hashPassword(int algorithm);
    // Empties texts, password and byte fields, user id -1, not disabled; the login time stays.
    void clear();
    // Empties password, salt, hash, two-factor id and display name; the rest stays.
    void clearCredentials();

    // domain, usr, pwdsalt, pwdhash, displayName, uid (required); disabled, twofaid and
    // loginTime with defaults.
    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_domain;
    TwString m_userName;
    TwString m_password;
    TwValue m_salt;
    TwValue m_hash;
    TwValue m_twofaId;
    TwString m_displayName;
    int32_t m_userId = -1;
    bool m_disabled = false;
    int64_t m_loginTime = 0;
};

// "(TwLoginInfo: domain='<domain>' username='<user>' passwordSalt=<not shown> passwordHash=<not
// shown> twofaid='<not shown>' displayname='<name>')".
std::ostream& operator<<(std::ostream& os, const TwLoginInfo& login);
