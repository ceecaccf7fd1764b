#pragma once
// Accounts of the service and the small records that travel inside them.
//
// TwUser is the stored datastore object of one account: numeric user id, names, the salt and
// salted hash of its password, role bits, its volume and file-server path, its e-mail
// addresses (one of them primary), referrals, partner data and notification flags. The e-mail
// management (adding, removing, verifying and choosing the primary address) lives here.
// TwOrganization is the stored object of an organization: its id and the id of its volume.
//
// Stored fields of TwUser after the base fields, in exchange order, all with KEEP_FLAGS:
//     "userid"           int32        required   -1 until assigned
//     "password_salt"    bytes        required   a credential: stored and compared, never shown
//     "password_hash"    bytes        required   a credential like the salt
//     "displayname"      text         required
//     "firstname"        text         required
//     "lastname"         text         required
//     "creationdate"     int32        required   set only by a load
//     "roles"            uint32       required   role bits
//     "volid"            int32        required
//     "file_server_path" path         required
//     "referral_map"     map          empty      key partner "$" product -> TwReferralRecord
//     "email_addrs"      map          required   normalised address -> TwEmailAddrRecord
//     "generation"       uint32       0
//     "partner"          text         empty
//     "partner_userid"   text         empty
//     "locale"           text         empty
//     "notified_map"     map          empty      key path ":" name -> bool
// A map is stored as a sub-record with one field per key (UTF-8); an entry removed from the map
// stays in a stored record as a null field and does not come back on loading.
//
// Address normalisation: lower-casing changes only the letters A to Z, each UTF-16 unit on its
// own; trimming removes space, line feed, tab and carriage return from both ends. Adding an
// address lower-cases and trims it; the lookups only lower-case.
//
// None of these types locks: one thread builds, loads or changes a user at a time.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <vector>

#include "TwByteSpan.h"
#include "TwDatastoreObject.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwContigBuf;

// One e-mail address of a user with its verified, primary and resolved flags. Stored fields,
// all required: "addr", "verified", "primary", "resolved".
class TwEmailAddrRecord : public TwObject {
public:
    TwEmailAddrRecord() = default;
    TwEmailAddrRecord(const TwEmailAddrRecord&) = default;
    TwEmailAddrRecord& operator=(const TwEmailAddrRecord&) = default;

    const TwString& getAddr() const { return m_addr; }
    // Stores the address lower-cased (A to Z only); null is the empty address.
    void setAddr(const char16_t* addr);
    bool isVerified() const { return m_verified; }
    void setVerified(bool verified) { m_verified = verified; }
    bool isPrimary() const { return m_primary; }
    void setPrimary(bool primary) { m_primary = primary; }
    // Kept for the server roles; no rule of the user reads it.
    bool isResolved() const { return m_resolved; }
    void setResolved(bool resolved) { m_resolved = resolved; }

    bool operator==(const TwEmailAddrRecord& other) const;
    bool operator!=(const TwEmailAddrRecord& other) const { return !(*this == other); }

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_addr;
    bool m_verified = false;
    bool m_primary = false;
    bool m_resolved = false;
};

// One referral of a user: partner, product and time. Stored fields, all required: "partner",
// "product", "timestamp" (int64 seconds since 1970-01-01 00:00 UTC).
class TwReferralRecord : public TwObject {
public:
    TwReferralRecord() = default;
    TwReferralRecord(const TwReferralRecord&) = default;
    TwReferralRecord& operator=(const TwReferralRecord&) = default;

    const TwString& getPartner() const { return m_partner; }
    // Null is the empty text.
    void setPartner(const char16_t* partner);
    const TwString& getProduct() const { return m_product; }
    void setProduct(const char16_t* product);
    int64_t getTimestamp() const { return m_timestamp; }
    void setTimestamp(int64_t seconds) { m_timestamp = seconds; }
    // The current system time in whole seconds.
    void setTimestampNow();
    // The key in a user's referral map: partner, "$", product.
    TwString getKey() const;

    bool operator==(const TwReferralRecord& other) const;
    bool operator!=(const TwReferralRecord& other) const { return !(*this == other); }

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_partner;
    TwString m_product;
    int64_t m_timestamp = 0;
};

class TwUser : public TwDatastoreObject {
public:
    enum : int32_t { NO_USER_ID = -1 };

    // Maps ordered by their keys, code unit by code unit.
    using EmailAddrMap = std::map<TwString, TwEmailAddrRecord>;
    using ReferralMap = std::map<TwString, TwReferralRecord>;
    using NotifiedMap = std::map<TwString, bool>;

    // User id -1, every other field empty or 0; the base fields at their defaults.
    TwUser();
    ~TwUser() override;

    int32_t getUserId() const { return m_userId; }
    void setUserId(int32_t id) { m_userId = id; }
    uint32_t getRoles() const { return m_roles; }
    void setRoles(uint32_t roles) { m_roles = roles; }
    void addRoles(uint32_t roles) { m_roles |= roles; }
    void removeRoles(uint32_t roles) { m_roles &= ~roles; }
    // The argument and the roles share at least one bit.
    bool hasRole(uint32_t roles) const { return (m_roles & roles) != 0; }
    int32_t getVolumeId() const { return m_volumeId; }
    void setVolumeId(int32_t id) { m_volumeId = id; }
    int32_t getCreationDate() const { return m_creationDate; }
    // Seconds since 1970, as a user made from configuration gets it.
    void setCreationDate(int32_t seconds) { m_creationDate = seconds; }

    // The name setters trim; null is the empty text.
    const TwString& getDisplayName() const { return m_displayName; }
    void setDisplayName(const char16_t* name);
    const TwString& getFirstName() const { return m_firstName; }
    void setFirstName(const char16_t* name);
    const TwString& getLastName() const { return m_lastName; }
    void setLastName(const char16_t* name);
    // Stored unchanged.
    const TwString& getLocale() const { return m_locale; }
    void setLocale(const TwString& locale) { m_locale = locale; }
    TwString getPartner() const { return m_partner; }
    void setPartner(const char16_t* partner);
    TwString getPartnerUserId() const { return m_partnerUserId; }
    void setPartnerUserId(const char16_t* id);
    uint32_t getGeneration() const { return m_generation; }
    void setGeneration(uint32_t generation) { m_generation = generation; }
    void incrementGeneration() { ++m_generation; }
    TwPath getFileServerPath() const { return m_fileServerPath; }
    void setFileServerPath(const TwPath& path) { m_fileServerPath = path; }

    // Views of the stored bytes, valid until the user changes; empty when there are none. The
    // setters copy the bytes.
    TwByteSpan getPasswordHash() const;
    void setPasswordHash(TwByteSpan hash);
    TwByteSpan getPasswordSalt() const;
    void setPasswordSalt(TwByteSpan salt);

    const ReferralMap& getReferralMap() const { return m_referrals; }
    ReferralMap& getReferralMap() { return m_referrals; }
    // Stores a copy under the referral's key, replacing an entry there.
    void setReferral(const TwReferralRecord& referral);

    const NotifiedMap& getNotifiedMap() const { return m_notified; }
    NotifiedMap& getNotifiedMap() { return m_notified; }
    // The flag under the path's text, ":" and the name; false when there is none.
    bool isNotified(const TwPath& path, const TwString& name) const;
    void setNotified(const TwPath& path, const TwString& name, bool notified);

    // --- E-mail addresses ---------------------------------------------------------------------
    // Adds the lower-cased, trimmed address. An address already held is refused with an error
    // line and changes nothing. A new primary address takes the primary flag from every other.
    void addEmailAddr(const char16_t* addr, bool primary, bool verified);
    // Erases a non-primary address. The primary one is refused with an error line; an address
    // the user does not hold throws TwDatastoreException "invalid email address".
    void removeEmailAddr(const char16_t* addr);
    // Moves the primary flag to the address; an address the user does not hold is refused with
    // an error line and changes nothing.
    void setPrimaryEmailAddr(const char16_t* addr);
    // The primary address (the first in key order); without one throws TwDatastoreException
    // "no primary email addr found".
    const TwString& getEmailAddr() const;
    // The text equals the primary address exactly (no normalisation); throws as getEmailAddr.
    bool isPrimaryEmailAddr(const TwString& addr) const;
    bool hasEmailAddr(const char16_t* addr) const;
    // The record of the lower-cased address; absent throws TwDatastoreException
    // "invalid email address".
    const TwEmailAddrRecord& getEmailAddrRecord(const char16_t* addr) const;
    TwEmailAddrRecord& getEmailAddrRecord(const char16_t* addr);
    bool isEmailAddrVerified(const char16_t* addr) const;
    void setEmailAddrVerified(const char16_t* addr, bool verified);
    bool isEmailAddrResolved(const char16_t* addr) const;
    void setEmailAddrResolved(const char16_t* addr, bool resolved);
    // Empties the list, then appends in key order the verified addresses, or every address when
    // includeUnverified is set.
    void getEmailAddrs(std::vector<TwString>& out, bool includeUnverified) const;

    // Older names: getUsername is getEmailAddr, setUsername adds a verified primary address.
    const TwString& getUsername() const;
    void setUsername(const char16_t* addr);

    void exchange(TwRecordExchange& ex) override;

    // The log category of the user records.
    static TwLogCategory* logCategory();

    // Replaces "password_salt" and "password_hash" of a user record (its type TwUser or derived)
    // by empty byte strings, their flags kept, so that the record still loads; what a server
    // does to every user record it sends to a client, since the hash alone signs in. True when
    // the record is a user record.
    static bool stripCredentialsOf(TwRecord& record);

    // The user in the authentication manager's change lines (installed there at load time): as
    // writeUser, but a user without a primary address prints "username=<none>" and the other
    // fields, because a log line must not throw.
    static std::ostream& writeForChangeLines(std::ostream& os, const TwUser* user);

private:
    const TwEmailAddrRecord* findPrimary() const;

    int32_t m_userId = NO_USER_ID;
    std::shared_ptr<TwContigBuf> m_passwordSalt;
    std::shared_ptr<TwContigBuf> m_passwordHash;
    TwString m_displayName;
    TwString m_firstName;
    TwString m_lastName;
    int32_t m_creationDate = 0;
    uint32_t m_roles = 0;
    int32_t m_volumeId = 0;
    TwPath m_fileServerPath{u'/'};
    ReferralMap m_referrals;
    EmailAddrMap m_emailAddrs;
    uint32_t m_generation = 0;
    TwString m_partner;
    TwString m_partnerUserId;
    TwString m_locale;
    NotifiedMap m_notified;
};

// An organization: "orgid" and "volid" (int32, both required) after the base fields.
class TwOrganization : public TwDatastoreObject {
public:
    // Both ids 0; the object factory builds organizations so before a load.
    TwOrganization() = default;
    TwOrganization(int32_t orgId, int32_t volumeId) : m_orgId(orgId), m_volumeId(volumeId) {}

    int32_t getOrgId() const { return m_orgId; }
    int32_t getVolumeId() const { return m_volumeId; }

    void exchange(TwRecordExchange& ex) override;

private:
    int32_t m_orgId = 0;
    int32_t m_volumeId = 0;
};

// The user's print form on one line: "username=" and the primary address, then
// " displayname=", " firstname=", " lastname=", " creationdate=", " userId=", " roles=",
// " volumeId=", " fileServerPath=", " generation=", " partner=", " partnerUserId=" and
// " locale=" with their values; numbers unsigned decimal. Never the password salt or hash.
// "null" for a null pointer. A user without a primary address throws as getEmailAddr, and then
// nothing has been written.
std::ostream& writeUser(std::ostream& os, const TwUser* user);
