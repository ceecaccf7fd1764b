#include "TwLoginInfo.h"

#include <ostream>

#include "TwHash.h"
#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwLoginInfo> s_factory(typeid(TwLoginInfo), u"TwLoginInfo", u"TwObject");

void setBytes(TwValue& field, TwByteSpan bytes) { field.setBinary(bytes.data, bytes.length); }

}  // namespace

TwLoginInfo::TwLoginInfo(const char16_t* domain, const char16_t* userName, TwByteSpan salt, TwByteSpan hash,
                         const char16_t* displayName, int32_t userId)
    : m_domain(domain ? domain : u""),
      m_userName(userName ? userName : u""),
      m_displayName(displayName ? displayName : u""),
      m_userId(userId) {
    setBytes(m_salt, salt);
    setBytes(m_hash, hash);
}

bool TwLoginInfo::operator==(const TwLoginInfo& o) const {
    return m_domain == o.m_domain && m_userName == o.m_userName && m_password == o.m_password &&
           m_salt == o.m_salt && m_hash == o.m_hash && m_twofaId == o.m_twofaId &&
           m_displayName == o.m_displayName && m_userId == o.m_userId && m_disabled == o.m_disabled &&
           m_loginTime == o.m_loginTime;
}

void TwLoginInfo::getPasswordSalt(TwByteSpan& out) const { m_salt.getBinary(out); }
void TwLoginInfo::setPasswordSalt(TwByteSpan salt) { setBytes(m_salt, salt); }
void TwLoginInfo::getPasswordHash(TwByteSpan& out) const { m_hash.getBinary(out); }
void TwLoginInfo::setPasswordHash(TwByteSpan hash) { setBytes(m_hash, hash); }
void TwLoginInfo::getTwofaId(TwByteSpan& out) const { m_twofaId.getBinary(out); }
void TwLoginInfo::setTwofaId(TwByteSpan id) { setBytes(m_twofaId, id); }

void TwLoginInfo::setSaltAndHashPassword(TwByteSpan salt, int algorithm) {
    setBytes(m_salt, salt);
    hashPassword(algorithm);
}

void TwLoginInfo::hashPassword(int algorithm) {
    if (m_password.empty())
        return;
    // The salt is read through a copy: the value's bytes stay alive whatever the hash becomes.
    const TwValue salt = m_salt;
    TwByteSpan saltBytes;
    salt.getBinary(saltBytes);
    // NONE and unknown codes have no digest (TwHash refuses them): the hash becomes empty.
    uint8_t digest[TwHash::MAX_DIGEST_LENGTH] = {};
    TwHash::instance().hashUtf8(algorithm, saltBytes, m_password, digest);
    m_hash.setBinary(digest, static_cast<uint32_t>(TwHash::digestLength(algorithm)));
    m_password.clear();
}

void TwLoginInfo::clear() {
    m_domain.clear();
    m_userName.clear();
    m_userId = -1;
    m_disabled = false;
    clearCredentials();
}

void TwLoginInfo::clearCredentials() {
    m_password.clear();
    m_salt.reset();
    m_hash.reset();
    m_twofaId.reset();
    m_displayName.clear();
}

void TwLoginInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("domain", m_domain, TwRecordField::KEEP_FLAGS);
    ex.exchange("usr", m_userName, TwRecordField::KEEP_FLAGS);
    ex.exchange("pwdsalt", m_salt, TwRecordField::KEEP_FLAGS);
    ex.exchange("pwdhash", m_hash, TwRecordField::KEEP_FLAGS);
    ex.exchange("displayName", m_displayName, TwRecordField::KEEP_FLAGS);
    ex.exchange("uid", m_userId, TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("disabled", m_disabled, false, TwRecordField::KEEP_FLAGS);
    // Records written before two-factor ids existed lack the key: they load the integer 0 (an
    // empty id) and, while it stays so, are saved without the key again. An id never set (null)
    // differs from that default and is written.
    ex.exchangeWithDefault("twofaid", m_twofaId, TwValue(int32_t(0)), TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("loginTime", m_loginTime, int64_t(0), TwRecordField::KEEP_FLAGS);
}

std::ostream& operator<<(std::ostream& os, const TwLoginInfo& login) {
    return os << "(TwLoginInfo: domain='" << login.getDomain() << "' username='" << login.getUsername()
              << "' passwordSalt=<not shown> passwordHash=<not shown> twofaid='<not shown>' displayname='"
              << login.getDisplayName() << "')";
}
