#include "TwDsId.h"

#include <string>

#include "TwConfigElement.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.dsid_manager");

namespace {

const size_t kMaxUniqueLength = 128;
const uint32_t kNoBucket = 4294967295u;

// White space as a formatted stream read in the C locale skips it.
bool isStreamSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Reads an unsigned 32-bit decimal number from the start of the text as a formatted stream
// extraction does: leading white space skipped, an optional sign (a minus negates modulo
// 2^32), at least one digit, no value beyond 32 bits. `used` is the count of characters read.
bool readUnsigned32(const TwString& text, uint32_t& value, size_t& used) {
    size_t i = 0;
    while (i < text.size() && isStreamSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    const size_t digits = i;
    uint64_t number = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        number = number * 10 + static_cast<uint64_t>(text[i] - u'0');
        if (number > UINT32_MAX) {
            overflow = true;
            number = UINT32_MAX;
        }
        ++i;
    }
    if (i == digits || overflow)
        return false;
    value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(number)) : static_cast<uint32_t>(number);
    used = i;
    return true;
}

bool isUniqueChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwDsId

bool TwDsId::parse(TwString& domain, int32_t& bucket, TwString& unique, bool throwOnError, bool logOnError) const {
    domain.clear();
    bucket = -1;
    unique.clear();
    const TwString& text = getText();
    auto fail = [&](const char16_t* reason) {
        const TwString message = text + u": " + reason;
        if (throwOnError)
            TW_THROW(s_log, TwDsIdException(message));
        if (logOnError)
            TW_LOG(s_log, TW_LEVEL_ERROR, message);
        return false;
    };

    if (text.empty())
        return fail(u"Empty DsId");
    const TwString prefix = TwDsIdManager::instance().getDomainDsId().getText() + u"/";
    if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
        return fail(u"Incorrect domain");
    domain = prefix.substr(1, prefix.size() - 2);

    const size_t bucketStart = prefix.size();
    const size_t slash = text.find(u'/', bucketStart);
    const TwString bucketText =
        text.substr(bucketStart, slash == TwString::npos ? TwString::npos : slash - bucketStart);
    uint32_t number = 0;
    size_t used = 0;
    if (!readUnsigned32(bucketText, number, used))
        return fail(u"Bucket conversion failed");
    if (used != bucketText.size())
        return fail(u"Extra chars at end of bucket");
    if (number == kNoBucket)
        return fail(u"BucketId set to -1");
    if (number == 0)
        return fail(u"BucketId set to 0");
    bucket = static_cast<int32_t>(number);
    if (slash == TwString::npos)
        return true;

    const TwString rest = text.substr(slash + 1);
    if (rest.empty())
        return fail(u"unique part of DsId cannot be empty");
    for (char16_t c : rest)
        if (!isUniqueChar(c))
            return fail(u"unique part of DsId doesn't conform to [a-z,0-9,_]");
    if (rest.size() > kMaxUniqueLength)
        return fail(u"unique part of DsId is too long");
    unique = rest;
    return true;
}

int32_t TwDsId::getBucketId() const {
    TwString domain, unique;
    int32_t bucket = -1;
    parse(domain, bucket, unique, false, true);
    return bucket;
}

TwString TwDsId::getDomain() const {
    TwString domain, unique;
    int32_t bucket = -1;
    parse(domain, bucket, unique, false, true);
    return domain;
}

TwString TwDsId::getUniquePart() const {
    TwString domain, unique;
    int32_t bucket = -1;
    parse(domain, bucket, unique, false, true);
    return unique;
}

bool TwDsId::isBucketDsId() const {
    TwString domain, unique;
    int32_t bucket = -1;
    parse(domain, bucket, unique, false, false);
    return unique.empty();
}

bool TwDsId::isValid(bool throwOnError) const {
    if (isEmpty())
        return false;
    TwString domain, unique;
    int32_t bucket = -1;
    return parse(domain, bucket, unique, throwOnError, false);
}

TwDsId& TwDsId::append(uint32_t number, char16_t joiner) {
    return append(TwPath(fromUtf8(std::to_string(number))), joiner);
}

TwDsId& TwDsId::append(uint64_t number, char16_t joiner) {
    return append(TwPath(fromUtf8(std::to_string(number))), joiner);
}

TwDsId& TwDsId::append(const TwPath& path, char16_t joiner) {
    if (joiner)
        TwPath::append(path, joiner);
    else
        TwPath::append(path);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// TwDsIdManager

TwDsIdManager::TwDsIdManager()
    : TwConfigListener(u"TwDsIdManager", true), m_domain(u"tw", u'/'), m_protocol(u'/') {}

TwDsIdManager::~TwDsIdManager() = default;

TwDsIdManager& TwDsIdManager::instance() {
    static TwDsIdManager s_instance;
    return s_instance;
}

void TwDsIdManager::configure(TwConfigElement* root) {
    TwConfigElementPtr element;
    if (root)
        root->getChild(element, u"dsid_manager", false);
    if (!element)
        return;
    // Everything is read before anything changes, so a bad value leaves the ids as they were.
    TwString protocol, domain;
    element->getAttribute(protocol, u"protocol", false, u"");
    element->getAttribute(domain, u"domain", false, u"");
    const int32_t rootBucket = element->getInt(u"root_bucket", false, 1);
    if (!protocol.empty())
        m_protocol = TwPath(protocol, u'/');
    if (!domain.empty())
        m_domain = TwPath(domain, u'/');
    m_rootBucket = rootBucket;
    // Paths find their bucket below the configured domain from now on.
    setDatastoreDomainRoot(getDomainDsId());
}

TwPath TwDsIdManager::getRootDsId() const {
    if (m_protocol.isEmpty())
        return TwPath(u"/", u'/');
    TwPath root(m_protocol);
    root.append(TwPath(u":/", u'/'));
    return root;
}

TwDsId TwDsIdManager::getDomainDsId() const {
    TwPath domain = getRootDsId();
    domain.append(m_domain);
    return TwDsId(domain);
}

TwDsId TwDsIdManager::getWorkingDsId(uint32_t bucket) const {
    TwDsId id = getDomainDsId();
    id.append(bucket);
    TW_LOG_DEBUG3(s_log, "Working DsId: " << id);
    return id;
}

TwDsId TwDsIdManager::getRootWorkingDsId() const {
    return getWorkingDsId(static_cast<uint32_t>(m_rootBucket));
}

void TwDsIdManager::getRedirectInfoId(TwDsId& out) const {
    out = getRootWorkingDsId();
    out.append(TwPath(u"redirect_info", u'/'));
    TW_LOG_DEBUG2(s_log, "Redirect Info DsId: " << out);
}
