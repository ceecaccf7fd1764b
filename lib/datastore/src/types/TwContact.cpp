#include "TwContact.h"

#include "TwLog.h"
#include "TwRecordExchange.h"
#include "TwTextNormalise.h"
#include "TwUnitTest.h"
#include "TwUser.h"

TW_LOG_CATEGORY(s_log, "datastore.contact");
TW_LOG_CATEGORY(s_validatorLog, "datastore.email_validator");

namespace {

const TwObjectFactoryT<TwContact> s_contactFactory(typeid(TwContact), u"TwContact", u"TwDatastoreObject");
const TwObjectFactoryT<TwContactGroup> s_groupFactory(typeid(TwContactGroup), u"TwContactGroup", u"TwCollection");
const TwObjectFactoryT<TwEmail> s_emailFactory(typeid(TwEmail), u"TwEmail", u"TwObject");
const TwObjectFactoryT<TwPhone> s_phoneFactory(typeid(TwPhone), u"TwPhone", u"TwObject");
const TwObjectFactoryT<TwUnresolvedContact> s_unresolvedFactory(typeid(TwUnresolvedContact), u"TwUnresolvedContact",
                                                                u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool isLocalChar(char16_t c) {
    if (isLetter(c) || isDigit(c) || c == u'.' || c == u'`')
        return true;
    for (char16_t s : u"!#$%&'*+-/=?^_{|}~")
        if (s && c == s)
            return true;
    return false;
}

bool isDomainChar(char16_t c) { return isLetter(c) || isDigit(c) || c == u'.' || c == u'-' || c == u'_'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// E-mail and phone entries

TwEmail::~TwEmail() = default;

void TwEmail::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("type", m_type, TwString(), kKeep);
    ex.exchangeWithDefault("name", m_name, TwString(), kKeep);
    ex.exchangeWithDefault("email", m_email, TwString(), kKeep);
}

TwPhone::~TwPhone() = default;

void TwPhone::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("type", m_type, TwString(), kKeep);
    ex.exchangeWithDefault("name", m_name, TwString(), kKeep);
    ex.exchangeWithDefault("phone", m_phone, TwString(), kKeep);
}

// ---------------------------------------------------------------------------------------------
// Contacts

TwContact::~TwContact() = default;

TwString TwContact::getDisplayName() const {
    if (m_firstName.empty() && m_lastName.empty())
        return m_emailAddr;
    if (m_firstName.empty())
        return m_lastName;
    if (m_lastName.empty())
        return m_firstName;
    return m_firstName + u" " + m_lastName;
}

void TwContact::addEmail(const TwString& key, const TwEmail& email) {
    if (m_emails.count(key)) {
        TW_LOG_ERROR(s_log, "addEmail - TwEmail already exists in contact" << getPath() << " with key " << key);
        return;
    }
    TW_LOG_DEBUG2(s_log, "Adding Email to email map with key " << key);
    m_emails.emplace(key, email);
}

void TwContact::addPhone(const TwString& key, const TwPhone& phone) {
    if (m_phones.count(key)) {
        TW_LOG_ERROR(s_log, "addPhone - TwPhone already exists in contact" << getPath() << " with key " << key);
        return;
    }
    TW_LOG_DEBUG2(s_log, "Adding Phone to Phone map with key " << key);
    m_phones.emplace(key, phone);
}

const TwEmail* TwContact::getEmail(const TwString& key) const {
    auto it = m_emails.find(key);
    if (it == m_emails.end()) {
        TW_LOG_DEBUG2(s_log, "TwEmail not found in " << getPath() << " for key " << key);
        return nullptr;
    }
    return &it->second;
}

const TwPhone* TwContact::getPhone(const TwString& key) const {
    auto it = m_phones.find(key);
    if (it == m_phones.end()) {
        TW_LOG_DEBUG2(s_log, "TwPhone not found in " << getPath() << " for key " << key);
        return nullptr;
    }
    return &it->second;
}

void TwContact::removeEmail(const TwString& key) {
    if (!m_emails.erase(key))
        TW_LOG_ERROR(s_log, "removeEmail: TwEmail not found in " << getPath() << " for key " << key);
}

void TwContact::removePhone(const TwString& key) {
    if (!m_phones.erase(key))
        TW_LOG_ERROR(s_log, "removePhone: TwPhone not found in " << getPath() << " for key " << key);
}

void TwContact::setFromUser(const TwUser& user) {
    m_userId = static_cast<uint32_t>(user.getUserId());
    setTwDisplay(user.getDisplayName());
    if (m_firstName.empty())
        m_firstName = user.getFirstName();
    if (m_lastName.empty())
        m_lastName = user.getLastName();
}

TwString TwContact::getSourcePrefix() const {
    const size_t colon = m_source.find(u':');
    return colon == TwString::npos ? TwString() : m_source.substr(0, colon);
}

TwString TwContact::getSourceSuffix() const {
    const size_t colon = m_source.find(u':');
    return colon == TwString::npos ? TwString() : m_source.substr(colon + 1);
}

void TwContact::setTwDisplay(const TwString& text) { m_display = tw_text::trimmed(text); }
void TwContact::setFirstName(const TwString& name) { m_firstName = tw_text::trimmed(name); }
void TwContact::setLastName(const TwString& name) { m_lastName = tw_text::trimmed(name); }
void TwContact::setEmailAddr(const TwString& addr) { m_emailAddr = tw_text::lowered(tw_text::trimmed(addr)); }

void TwContact::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchangeWithDefault("source", m_source, TwString(), kKeep);
    ex.exchange("resolve_queued", m_resolveQueued, kKeep);
    ex.exchange("autoresolve", m_autoResolve, kKeep);
    ex.exchange("user_id", m_userId, kKeep);
    ex.exchange("tw_display", m_display, kKeep);
    ex.exchange("first_name", m_firstName, kKeep);
    ex.exchange("last_name", m_lastName, kKeep);
    ex.exchange("email_addr", m_emailAddr, kKeep);
    ex.exchangeWithDefault("emails", m_emails, EmailMap(), kKeep);
    ex.exchangeWithDefault("primary_email", m_primaryEmail, TwString(), kKeep);
    ex.exchangeWithDefault("phones", m_phones, PhoneMap(), kKeep);
    ex.exchangeWithDefault("primary_phone", m_primaryPhone, TwString(), kKeep);
    ex.exchangeWithDefault("photo", m_photo, TwString(), kKeep);
}

// ---------------------------------------------------------------------------------------------
// Groups and unresolved contacts

TwContactGroup::TwContactGroup() { getRefVector(u"contacts", true); }
TwContactGroup::~TwContactGroup() = default;

void TwContactGroup::setName(const TwString& name) { TwDatastoreObject::setName(tw_text::trimmed(name)); }

void TwContactGroup::openContactsVector(TwRefVectorHost* resultSet) {
    setResultSet(resultSet);
    getRefVector(u"contacts", true)->open();
}

TwUnresolvedContact::~TwUnresolvedContact() = default;

void TwUnresolvedContact::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("email", m_email, kKeep);
    ex.exchange("contact", m_contact, kKeep);
}

TwDsId unresolvedContactsDsId() { return TwDsIdManager::instance().getWorkingDsId(3); }

// ---------------------------------------------------------------------------------------------
// The e-mail address validator

bool TwEmailValidator::validate(const TwString& text) {
    const size_t n = text.size();
    // Local part: up to the first character outside its set, which must be the at sign.
    size_t i = 0;
    if (n == 0 || text[0] == u'.')
        return false;
    for (; i < n && isLocalChar(text[i]); ++i)
        if (text[i] == u'.' && i > 0 && text[i - 1] == u'.')
            return false;
    if (i == 0 || i == n || text[i] != u'@' || text[i - 1] == u'.')
        return false;
    const TwString domain = text.substr(i + 1);
    const size_t lastDot = domain.rfind(u'.');
    if (lastDot == TwString::npos || lastDot == 0 || domain[0] == u'.')
        return false;
    for (size_t k = 0; k < lastDot; ++k)
        if (!isDomainChar(domain[k]))
            return false;
    if (domain[lastDot - 1] == u'.')
        return false;
    const size_t labelLength = domain.size() - lastDot - 1;
    if (labelLength < 2 || labelLength > 6)
        return false;
    for (size_t k = lastDot + 1; k < domain.size(); ++k)
        if (!isLetter(domain[k]))
            return false;
    return true;
}

bool TwEmailValidator::selfTest() {
    struct Sample {
        const char16_t* text;
        bool valid;
    };
    static const Sample samples[] = {
        {u"user@example.com", true},
        {u"us er@example.com", false},
        {u"user @example.com", false},
        {u"user@ example.com", false},
        {u"user@exa mple.com", false},
        {u"user@example.c om", false},
        {u"a$b@example.com", true},
        {u"ab@exa$mple.com", false},
        {u"ab@example.c$m", false},
        {u"!#$%&'*+-/=?^_`{|}~@example.com", true},
        {u"a..b@example.com", false},
        {u".ab@example.com", false},
        {u"ab.@example.com", false},
        {u"a.b@example.com", true},
        {u"ab@example..com", false},
        {u"ab@example...com", false},
        {u"ab@ex..ample.com", true},
        {u"ab@.example.com", false},
        {u"ab@examplecom", false},
        {u"ab@", false},
        {u"@example.com", false},
        {u"abexample.com", false},
        {u"ab@example.com.", false},
        {u"ab@example_com", false},
        {u"first.last+t_x-y@a.b.c.de", true},
        {u"Name <ab@example.com>", false},
        {u"\"Name\" <ab@example.com>", false},
        {u"\"ab@example.com\"", false},
        {u"x@y.c", false},
        {u"x@y.abcdefg", false},
        {u"x@y.c0m", false},
        {u"x@y.ab", true},
        {u"x@y.abcdef", true},
    };
    TwUnitTestReport report(u"TwEmailValidator Unit Tests Results", s_validatorLog);
    for (const Sample& sample : samples) {
        const bool answer = validate(sample.text);
        report.addCase(answer == sample.valid, sample.text, sample.valid ? u"expected valid" : u"expected invalid");
    }
    TW_LOG_DEBUG1(s_validatorLog, report.getText());
    return report.allPassed();
}
