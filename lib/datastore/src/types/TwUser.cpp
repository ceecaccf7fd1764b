#include "TwUser.h"

#include <ostream>
#include <string>

#include "TwAuthManager.h"
#include "TwContigBuf.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecordExchange.h"
#include "TwTextNormalise.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.user");

namespace {

const TwObjectFactoryT<TwEmailAddrRecord> s_emailFactory(typeid(TwEmailAddrRecord), u"TwEmailAddrRecord",
                                                         u"TwObject");
const TwObjectFactoryT<TwReferralRecord> s_referralFactory(typeid(TwReferralRecord), u"TwReferralRecord",
                                                           u"TwObject");
const TwObjectFactoryT<TwUser> s_userFactory(typeid(TwUser), u"TwUser", u"TwDatastoreObject");
const TwObjectFactoryT<TwOrganization> s_organizationFactory(typeid(TwOrganization), u"TwOrganization",
                                                             u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

using tw_text::trimmed;

TwString textOf(const char16_t* text) { return tw_text::of(text); }

// Only A to Z change, each code unit on its own.
TwString lowerCased(const char16_t* text) { return tw_text::lowered(tw_text::of(text)); }

TwByteSpan viewOf(const std::shared_ptr<TwContigBuf>& bytes) {
    if (!bytes || bytes->length() == 0)
        return TwByteSpan();
    return TwByteSpan(bytes->data(), bytes->length());
}

std::shared_ptr<TwContigBuf> copyOf(TwByteSpan bytes) {
    auto buffer = std::make_shared<TwContigBuf>();
    if (bytes.data && bytes.length > 0)
        buffer->assign(bytes.data, bytes.length);
    return buffer;
}

TwString notifiedKey(const TwPath& path, const TwString& name) { return path.getText() + u":" + name; }

std::ostream& writeUserFields(std::ostream& os, const TwUser& user, const TwString& username) {
    return os << "username=" << username << " displayname=" << user.getDisplayName()
              << " firstname=" << user.getFirstName() << " lastname=" << user.getLastName()
              << " creationdate=" << static_cast<uint32_t>(user.getCreationDate())
              << " userId=" << static_cast<uint32_t>(user.getUserId()) << " roles=" << user.getRoles()
              << " volumeId=" << static_cast<uint32_t>(user.getVolumeId())
              << " fileServerPath=" << user.getFileServerPath().getText() << " generation=" << user.getGeneration()
              << " partner=" << user.getPartner() << " partnerUserId=" << user.getPartnerUserId()
              << " locale=" << user.getLocale();
}

// Printing refreshes the organization's backing record, which changes no stored field.
std::ostream& writeOrganizationForChangeLines(std::ostream& os, const TwOrganization* organization) {
    return writeDatastoreObject(os, const_cast<TwOrganization*>(organization));
}

// The framework prints users and organizations through the datastore's writers.
[[maybe_unused]] const bool s_writersInstalled = [] {
    TwAuthManager::setObjectWriters(&TwUser::writeForChangeLines, &writeOrganizationForChangeLines);
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwEmailAddrRecord

void TwEmailAddrRecord::setAddr(const char16_t* addr) { m_addr = lowerCased(addr); }

bool TwEmailAddrRecord::operator==(const TwEmailAddrRecord& o) const {
    return m_addr == o.m_addr && m_verified == o.m_verified && m_primary == o.m_primary && m_resolved == o.m_resolved;
}

void TwEmailAddrRecord::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("addr", m_addr, kKeep);
    ex.exchange("verified", m_verified, kKeep);
    ex.exchange("primary", m_primary, kKeep);
    ex.exchange("resolved", m_resolved, kKeep);
}

// ---------------------------------------------------------------------------------------------
// TwReferralRecord

void TwReferralRecord::setPartner(const char16_t* partner) { m_partner = textOf(partner); }
void TwReferralRecord::setProduct(const char16_t* product) { m_product = textOf(product); }
void TwReferralRecord::setTimestampNow() { m_timestamp = TwTimeValue::now().sec; }
TwString TwReferralRecord::getKey() const { return m_partner + u"$" + m_product; }

bool TwReferralRecord::operator==(const TwReferralRecord& o) const {
    return m_partner == o.m_partner && m_product == o.m_product && m_timestamp == o.m_timestamp;
}

void TwReferralRecord::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("partner", m_partner, kKeep);
    ex.exchange("product", m_product, kKeep);
    ex.exchange("timestamp", m_timestamp, kKeep);
}

// ---------------------------------------------------------------------------------------------
// TwUser: plain fields

TwLogCategory* TwUser::logCategory() { return s_log; }

TwUser::TwUser() : m_passwordSalt(std::make_shared<TwContigBuf>()), m_passwordHash(std::make_shared<TwContigBuf>()) {}

TwUser::~TwUser() = default;

void TwUser::setDisplayName(const char16_t* name) { m_displayName = trimmed(textOf(name)); }
void TwUser::setFirstName(const char16_t* name) { m_firstName = trimmed(textOf(name)); }
void TwUser::setLastName(const char16_t* name) { m_lastName = trimmed(textOf(name)); }
void TwUser::setPartner(const char16_t* partner) { m_partner = textOf(partner); }
void TwUser::setPartnerUserId(const char16_t* id) { m_partnerUserId = textOf(id); }

TwByteSpan TwUser::getPasswordHash() const { return viewOf(m_passwordHash); }
void TwUser::setPasswordHash(TwByteSpan hash) { m_passwordHash = copyOf(hash); }
TwByteSpan TwUser::getPasswordSalt() const { return viewOf(m_passwordSalt); }
void TwUser::setPasswordSalt(TwByteSpan salt) { m_passwordSalt = copyOf(salt); }

void TwUser::setReferral(const TwReferralRecord& referral) { m_referrals[referral.getKey()] = referral; }

bool TwUser::isNotified(const TwPath& path, const TwString& name) const {
    auto it = m_notified.find(notifiedKey(path, name));
    return it != m_notified.end() && it->second;
}

void TwUser::setNotified(const TwPath& path, const TwString& name, bool notified) {
    m_notified[notifiedKey(path, name)] = notified;
}

void TwUser::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("userid", m_userId, kKeep);
    ex.exchange("password_salt", m_passwordSalt, kKeep);
    ex.exchange("password_hash", m_passwordHash, kKeep);
    ex.exchange("displayname", m_displayName, kKeep);
    ex.exchange("firstname", m_firstName, kKeep);
    ex.exchange("lastname", m_lastName, kKeep);
    ex.exchange("creationdate", m_creationDate, kKeep);
    ex.exchange("roles", m_roles, kKeep);
    ex.exchange("volid", m_volumeId, kKeep);
    ex.exchange("file_server_path", m_fileServerPath, kKeep);
    ex.exchangeWithDefault("referral_map", m_referrals, ReferralMap(), kKeep);
    ex.exchange("email_addrs", m_emailAddrs, kKeep);
    ex.exchangeWithDefault("generation", m_generation, uint32_t(0), kKeep);
    ex.exchangeWithDefault("partner", m_partner, TwString(), kKeep);
    ex.exchangeWithDefault("partner_userid", m_partnerUserId, TwString(), kKeep);
    ex.exchangeWithDefault("locale", m_locale, TwString(), kKeep);
    ex.exchangeWithDefault("notified_map", m_notified, NotifiedMap(), kKeep);
}

bool TwUser::stripCredentialsOf(TwRecord& record) {
    if (!record.getObjectType().isA(TwString(u"TwUser")))
        return false;
    const TwContigBuf empty;
    for (const char* name : {"password_salt", "password_hash"}) {
        TwRecordField field = record.findField(name);
        if (field.isValid())
            field.set(empty, TwRecordField::KEEP_FLAGS);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// TwUser: e-mail addresses

void TwUser::addEmailAddr(const char16_t* addr, bool primary, bool verified) {
    const TwString address = trimmed(lowerCased(addr));
    if (m_userId == NO_USER_ID)
        TW_LOG_INFO(s_log, "adding email addr " << address << " to user uninitialized id");
    else
        TW_LOG_INFO(s_log, "adding email addr " << address << " to user with id " << static_cast<uint32_t>(m_userId));
    if (m_emailAddrs.count(address)) {
        TW_LOG_ERROR(s_log, "email address " << address << " already present in user");
        return;
    }
    if (primary) {
        for (auto& entry : m_emailAddrs) {
            if (!entry.second.isPrimary())
                continue;
            TW_LOG_INFO(s_log, "addEmailAddr: changing primary from " << entry.second.getAddr() << " to new addr "
                                                                      << address);
            entry.second.setPrimary(false);
        }
    }
    TwEmailAddrRecord record;
    record.setAddr(address.c_str());
    record.setPrimary(primary);
    record.setVerified(verified);
    record.setResolved(false);
    m_emailAddrs[address] = record;
}

void TwUser::removeEmailAddr(const char16_t* addr) {
    const TwString address = lowerCased(addr);
    TW_LOG_INFO(s_log, "removing email addr " << address << " from user with id " << static_cast<uint32_t>(m_userId));
    if (getEmailAddrRecord(address.c_str()).isPrimary()) {
        TW_LOG_ERROR(s_log, "cannot remove primary email");
        return;
    }
    m_emailAddrs.erase(address);
}

void TwUser::setPrimaryEmailAddr(const char16_t* addr) {
    const TwString address = lowerCased(addr);
    auto named = m_emailAddrs.find(address);
    if (named == m_emailAddrs.end()) {
        TW_LOG_ERROR(s_log, "addr not found: " << address);
        return;
    }
    for (auto& entry : m_emailAddrs) {
        if (!entry.second.isPrimary())
            continue;
        TW_LOG_INFO(s_log, "changing primary email from " << entry.second.getAddr() << " to " << address);
        entry.second.setPrimary(false);
        break;
    }
    named->second.setPrimary(true);
}

const TwEmailAddrRecord* TwUser::findPrimary() const {
    for (const auto& entry : m_emailAddrs)
        if (entry.second.isPrimary())
            return &entry.second;
    return nullptr;
}

const TwString& TwUser::getEmailAddr() const {
    const TwEmailAddrRecord* primary = findPrimary();
    if (!primary) {
        TW_LOG_ERROR(s_log, "no primary email found for user with ID " << static_cast<uint32_t>(m_userId));
        TW_THROW(s_log, TwDatastoreException(u"no primary email addr found"));
    }
    return primary->getAddr();
}

bool TwUser::isPrimaryEmailAddr(const TwString& addr) const { return getEmailAddr() == addr; }

bool TwUser::hasEmailAddr(const char16_t* addr) const { return m_emailAddrs.count(lowerCased(addr)) != 0; }

const TwEmailAddrRecord& TwUser::getEmailAddrRecord(const char16_t* addr) const {
    const TwString address = lowerCased(addr);
    auto it = m_emailAddrs.find(address);
    if (it == m_emailAddrs.end()) {
        TW_LOG_ERROR(s_log, "addr not found: " << address);
        TW_THROW(s_log, TwDatastoreException(u"invalid email address"));
    }
    return it->second;
}

TwEmailAddrRecord& TwUser::getEmailAddrRecord(const char16_t* addr) {
    return const_cast<TwEmailAddrRecord&>(static_cast<const TwUser*>(this)->getEmailAddrRecord(addr));
}

bool TwUser::isEmailAddrVerified(const char16_t* addr) const { return getEmailAddrRecord(addr).isVerified(); }

void TwUser::setEmailAddrVerified(const char16_t* addr, bool verified) {
    getEmailAddrRecord(addr).setVerified(verified);
}

bool TwUser::isEmailAddrResolved(const char16_t* addr) const { return getEmailAddrRecord(addr).isResolved(); }

void TwUser::setEmailAddrResolved(const char16_t* addr, bool resolved) {
    getEmailAddrRecord(addr).setResolved(resolved);
}

void TwUser::getEmailAddrs(std::vector<TwString>& out, bool includeUnverified) const {
    out.clear();
    for (const auto& entry : m_emailAddrs)
        if (includeUnverified || entry.second.isVerified())
            out.push_back(entry.second.getAddr());
}

const TwString& TwUser::getUsername() const {
    TW_LOG_DEBUG2(s_log, "note - setUsername deprecated.  Use getEmailAddr ()");
    return getEmailAddr();
}

void TwUser::setUsername(const char16_t* addr) {
    TW_LOG_DEBUG2(s_log, "note - setUsername deprecated.  Use addEmailAddr ()");
    addEmailAddr(addr, true, true);
}

// ---------------------------------------------------------------------------------------------
// TwOrganization and the print form

void TwOrganization::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("orgid", m_orgId, kKeep);
    ex.exchange("volid", m_volumeId, kKeep);
}

std::ostream& TwUser::writeForChangeLines(std::ostream& os, const TwUser* user) {
    if (!user)
        return os << "null";
    if (!user->findPrimary())
        return writeUserFields(os, *user, u"<none>");
    return writeUser(os, user);
}

std::ostream& writeUser(std::ostream& os, const TwUser* user) {
    if (!user)
        return os << "null";
    // Asked first, so that a user without a primary address leaves the stream as it was.
    const TwString username = user->getUsername();
    return writeUserFields(os, *user, username);
}
