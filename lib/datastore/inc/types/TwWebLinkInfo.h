#pragma once
// The settings of a web (public) link to a folder or file: how often it was used, when it
// expires, whether notifications are on, and an optional link password kept as a 4-byte salt
// and the MD5 digest of the salt followed by the password's UTF-8 bytes. Kept by its owner as
// the nested record "wl".
//
// Stored fields, all with defaults, flag 128: "ac" uint32 0, "exp" int64 0 (seconds since
// 1970; 0 none), "notifyEnabled" false, "wl_pwsalt" bytes empty, "wl_pwhash" bytes empty.
#include <cstdint>
#include <memory>

#include "TwObject.h"
#include "TwString.h"

class TwContigBuf;

class TwWebLinkInfo : public TwObject {
public:
    enum : uint32_t { SALT_LENGTH = 4 };

    TwWebLinkInfo();
    TwWebLinkInfo(int64_t expiry, bool notifyEnabled);
    TwWebLinkInfo(const TwWebLinkInfo& other);
    TwWebLinkInfo& operator=(const TwWebLinkInfo& other);
    ~TwWebLinkInfo() override;

    uint32_t getAccessCount() const { return m_accessCount; }
    void setAccessCount(uint32_t count) { m_accessCount = count; }
    int64_t getExpiry() const { return m_expiry; }
    void setExpiry(int64_t expiry) { m_expiry = expiry; }
    bool isNotifyEnabled() const { return m_notifyEnabled; }
    void setNotifyEnabled(bool enabled) { m_notifyEnabled = enabled; }

    // A fresh salt from the strong random source, and the digest of the password with it.
    void setPassword(const TwString& password);
    // False without a salt or digest; else whether the password gives the stored digest.
    bool checkPassword(const TwString& password) const;
    // Salt and digest become empty.
    void clearPassword();
    bool hasPassword() const;
    uint32_t getSaltLength() const;
    uint32_t getDigestLength() const;

    void exchange(TwRecordExchange& ex) override;

private:
    uint32_t m_accessCount = 0;
    int64_t m_expiry = 0;
    bool m_notifyEnabled = false;
    std::shared_ptr<TwContigBuf> m_salt;
    std::shared_ptr<TwContigBuf> m_digest;
};
