#pragma once
// The account's address book: contact groups collect contacts; a contact holds the names,
// addresses and phone numbers of one person and the user id he resolves to; an unresolved
// contact links an address to its contact until the address belongs to a user. The e-mail
// address validator decides whether a text is an acceptable address.
//
// Stored fields after the base fields, flag 128 ("req" required, else the default):
//   TwContact   "source" "", "resolve_queued" req, "autoresolve" req, "user_id" uint32 req,
//               "tw_display" req, "first_name" req, "last_name" req, "email_addr" req,
//               "emails" key -> TwEmail {}, "primary_email" "", "phones" key -> TwPhone {},
//               "primary_phone" "", "photo" ""
//   TwEmail     "type", "name", "email" ""      TwPhone  "type", "name", "phone" ""
//   TwContactGroup  the collection's fields; its contacts are the vector "contacts"
//   TwUnresolvedContact  "email" req, "contact" path req
#include <cstdint>
#include <map>

#include "TwCollection.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwObject.h"
#include "TwString.h"

class TwUser;

class TwEmail : public TwObject {
public:
    TwEmail() = default;
    TwEmail(const TwString& type, const TwString& name, const TwString& email)
        : m_type(type), m_name(name), m_email(email) {}
    TwEmail(const TwEmail&) = default;
    TwEmail& operator=(const TwEmail&) = default;
    ~TwEmail() override;
    const TwString& getType() const { return m_type; }
    void setType(const TwString& type) { m_type = type; }
    const TwString& getLabel() const { return m_name; }
    void setLabel(const TwString& name) { m_name = name; }
    const TwString& getEmail() const { return m_email; }
    void setEmail(const TwString& email) { m_email = email; }
    bool operator==(const TwEmail& o) const { return m_type == o.m_type && m_name == o.m_name && m_email == o.m_email; }
    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_type;
    TwString m_name;
    TwString m_email;
};

class TwPhone : public TwObject {
public:
    TwPhone() = default;
    TwPhone(const TwString& type, const TwString& name, const TwString& phone)
        : m_type(type), m_name(name), m_phone(phone) {}
    TwPhone(const TwPhone&) = default;
    TwPhone& operator=(const TwPhone&) = default;
    ~TwPhone() override;
    const TwString& getType() const { return m_type; }
    void setType(const TwString& type) { m_type = type; }
    const TwString& getLabel() const { return m_name; }
    void setLabel(const TwString& name) { m_name = name; }
    const TwString& getPhone() const { return m_phone; }
    void setPhone(const TwString& phone) { m_phone = phone; }
    bool operator==(const TwPhone& o) const { return m_type == o.m_type && m_name == o.m_name && m_phone == o.m_phone; }
    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_type;
    TwString m_name;
    TwString m_phone;
};

class TwContact : public TwDatastoreObject {
public:
    using EmailMap = std::map<TwString, TwEmail>;
    using PhoneMap = std::map<TwString, TwPhone>;

    TwContact() = default;
    ~TwContact() override;

    // First and last name joined by a blank; the last name alone without a first; the address
    // when both are empty.
    TwString getDisplayName() const;
    // A key already held is logged and the first entry stays.
    void addEmail(const TwString& key, const TwEmail& email);
    void addPhone(const TwString& key, const TwPhone& phone);
    // Null (logged at debug2) when the key is absent.
    const TwEmail* getEmail(const TwString& key) const;
    const TwPhone* getPhone(const TwString& key) const;
    // An absent key is logged.
    void removeEmail(const TwString& key);
    void removePhone(const TwString& key);
    const EmailMap& getEmails() const { return m_emails; }
    const PhoneMap& getPhones() const { return m_phones; }
    // The user's id and display name; the names only where the contact has none.
    void setFromUser(const TwUser& user);
    // The parts of "source" before and after its first ':'; empty without one.
    TwString getSourcePrefix() const;
    TwString getSourceSuffix() const;

    const TwString& getSource() const { return m_source; }
    void setSource(const TwString& source) { m_source = source; }
    bool getAutoResolve() const { return m_autoResolve; }
    void setAutoResolve(bool v) { m_autoResolve = v; }
    bool getResolveQueued() const { return m_resolveQueued; }
    void setResolveQueued(bool v) { m_resolveQueued = v; }
    uint32_t getUserId() const { return m_userId; }
    void setUserId(uint32_t id) { m_userId = id; }
    // The name setters trim, the address setter trims and lower-cases.
    const TwString& getTwDisplay() const { return m_display; }
    void setTwDisplay(const TwString& text);
    const TwString& getFirstName() const { return m_firstName; }
    void setFirstName(const TwString& name);
    const TwString& getLastName() const { return m_lastName; }
    void setLastName(const TwString& name);
    const TwString& getEmailAddr() const { return m_emailAddr; }
    void setEmailAddr(const TwString& addr);
    const TwString& getPrimaryEmail() const { return m_primaryEmail; }
    void setPrimaryEmail(const TwString& email) { m_primaryEmail = email; }
    const TwString& getPrimaryPhone() const { return m_primaryPhone; }
    void setPrimaryPhone(const TwString& phone) { m_primaryPhone = phone; }
    const TwString& getPhoto() const { return m_photo; }
    void setPhoto(const TwString& photo) { m_photo = photo; }

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_source;
    bool m_autoResolve = false;
    bool m_resolveQueued = false;
    uint32_t m_userId = NO_USER;
    TwString m_display;
    TwString m_firstName;
    TwString m_lastName;
    TwString m_emailAddr;
    TwString m_primaryEmail;
    EmailMap m_emails;
    TwString m_primaryPhone;
    PhoneMap m_phones;
    TwString m_photo;
};

class TwContactGroup : public TwCollection {
public:
    // Creates the vector "contacts".
    TwContactGroup();
    ~TwContactGroup() override;
    // The trimmed text as the display name.
    void setName(const TwString& name);
    void openContactsVector(TwRefVectorHost* resultSet);
};

class TwUnresolvedContact : public TwDatastoreObject {
public:
    TwUnresolvedContact() = default;
    ~TwUnresolvedContact() override;
    const TwString& getEmail() const { return m_email; }
    void setEmail(const TwString& email) { m_email = email; }
    const TwPath& getContact() const { return m_contact; }
    void setContact(const TwPath& contact) { m_contact = contact; }
    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_email;
    TwPath m_contact{u'/'};
};

// The working dsid of bucket 3, the service's placeholder user for unresolved contacts.
TwDsId unresolvedContactsDsId();

class TwEmailValidator {
public:
    // Whether the text is an acceptable address: a local part of letters, digits, dots and
    // ! # $ % & ' * + - / = ? ^ _ ` { | } ~ (no leading, doubled or final dot), "@", a domain of
    // letters, digits, dots, hyphens and underscores ending in a dot and a final label of two
    // to six letters (no dot right before that dot).
    static bool validate(const TwString& text);
    // Runs the validator over fixed samples into a report, logged at debug1; true when every
    // sample answered as expected.
    static bool selfTest();
};
