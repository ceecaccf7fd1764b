#include "TwWebLinkInfo.h"

#include <cstring>
#include <string>

#include "TwContigBuf.h"
#include "TwHash.h"
#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwWebLinkInfo> s_factory(typeid(TwWebLinkInfo), u"TwWebLinkInfo", u"TwObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

// MD5 over the salt followed by the password's UTF-8 bytes, every byte of them.
bool digestOf(const TwContigBuf& salt, const TwString& password, uint8_t* out) {
    const std::string bytes = toUtf8(password);
    return TwHash::instance().hash(TwHash::HASH_MD5, TwByteSpan(salt.data(), salt.length()),
                                   TwByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), out);
}

std::shared_ptr<TwContigBuf> copyOf(const std::shared_ptr<TwContigBuf>& bytes) {
    auto copy = std::make_shared<TwContigBuf>();
    if (bytes && bytes->length() > 0)
        copy->assign(bytes->data(), bytes->length());
    return copy;
}

}  // namespace

TwWebLinkInfo::TwWebLinkInfo() : m_salt(std::make_shared<TwContigBuf>()), m_digest(std::make_shared<TwContigBuf>()) {}

TwWebLinkInfo::TwWebLinkInfo(int64_t expiry, bool notifyEnabled) : TwWebLinkInfo() {
    m_expiry = expiry;
    m_notifyEnabled = notifyEnabled;
}

TwWebLinkInfo::TwWebLinkInfo(const TwWebLinkInfo& other)
    : TwObject(other),
      m_accessCount(other.m_accessCount),
      m_expiry(other.m_expiry),
      m_notifyEnabled(other.m_notifyEnabled),
      m_salt(copyOf(other.m_salt)),
      m_digest(copyOf(other.m_digest)) {}

TwWebLinkInfo& TwWebLinkInfo::operator=(const TwWebLinkInfo& other) {
    if (this == &other)
        return *this;
    TwObject::operator=(other);
    m_accessCount = other.m_accessCount;
    m_expiry = other.m_expiry;
    m_notifyEnabled = other.m_notifyEnabled;
    m_salt = copyOf(other.m_salt);
    m_digest = copyOf(other.m_digest);
    return *this;
}

TwWebLinkInfo::~TwWebLinkInfo() = default;

void TwWebLinkInfo::setPassword(const TwString& password) {
    uint8_t salt[SALT_LENGTH];
    TwHash::instance().random(salt, sizeof salt);
    auto saltBuf = std::make_shared<TwContigBuf>();
    saltBuf->assign(salt, sizeof salt);
    uint8_t digest[TwHash::MAX_DIGEST_LENGTH];
    digestOf(*saltBuf, password, digest);
    auto digestBuf = std::make_shared<TwContigBuf>();
    digestBuf->assign(digest, TwHash::digestLength(TwHash::HASH_MD5));
    m_salt = saltBuf;
    m_digest = digestBuf;
}

bool TwWebLinkInfo::checkPassword(const TwString& password) const {
    if (!hasPassword())
        return false;
    uint8_t digest[TwHash::MAX_DIGEST_LENGTH];
    if (!digestOf(*m_salt, password, digest))
        return false;
    const size_t length = TwHash::digestLength(TwHash::HASH_MD5);
    return m_digest->length() == length && std::memcmp(m_digest->data(), digest, length) == 0;
}

void TwWebLinkInfo::clearPassword() {
    m_salt = std::make_shared<TwContigBuf>();
    m_digest = std::make_shared<TwContigBuf>();
}

bool TwWebLinkInfo::hasPassword() const {
    return m_salt && m_digest && m_salt->length() > 0 && m_digest->length() > 0;
}

uint32_t TwWebLinkInfo::getSaltLength() const { return m_salt ? static_cast<uint32_t>(m_salt->length()) : 0; }
uint32_t TwWebLinkInfo::getDigestLength() const { return m_digest ? static_cast<uint32_t>(m_digest->length()) : 0; }

void TwWebLinkInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("ac", m_accessCount, uint32_t(0), kKeep);
    ex.exchangeWithDefault("exp", m_expiry, int64_t(0), kKeep);
    ex.exchangeWithDefault("notifyEnabled", m_notifyEnabled, false, kKeep);
    if (ex.isLoading()) {
        // A missing or unreadable byte string is no password.
        auto salt = std::make_shared<TwContigBuf>();
        auto digest = std::make_shared<TwContigBuf>();
        const TwRecordField saltField = ex.getRecord().findField("wl_pwsalt");
        if (!saltField.isValid() || !saltField.get(*salt))
            salt = std::make_shared<TwContigBuf>();
        const TwRecordField digestField = ex.getRecord().findField("wl_pwhash");
        if (!digestField.isValid() || !digestField.get(*digest))
            digest = std::make_shared<TwContigBuf>();
        m_salt = salt;
        m_digest = digest;
        return;
    }
    TwRecord& record = ex.getRecord();
    for (auto [name, bytes] : {std::pair<const char*, TwContigBuf*>("wl_pwsalt", m_salt.get()),
                               std::pair<const char*, TwContigBuf*>("wl_pwhash", m_digest.get())}) {
        TwRecordField field = record.findField(name);
        if (!field.isValid() && bytes->length() == 0)
            continue;
        record.set(name, *bytes, kKeep);
    }
}
