#include "TwDsId.h"

#include <string>

#include "TwConfigElement.h"
#include "TwLocalString.h"
#include "TwLoginManager.h"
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
    out = getRedirectInfoDsId();
}

TwDsId TwDsIdManager::getCurrentWorkingDsId() const {
    const int32_t bucket = TwLoginManager::instance().getWorkingBucketId();
    return getWorkingDsId(static_cast<uint32_t>(bucket));
}

TwDsId TwDsIdManager::getRootOrCurrentWorkingDsId(bool useRoot) const {
    return useRoot ? getRootWorkingDsId() : getCurrentWorkingDsId();
}

TwDsId TwDsIdManager::getObjectWorkingDsId(const TwDsId& dsid) const {
    return getWorkingDsId(static_cast<uint32_t>(dsid.getBucketId()));
}

bool TwDsIdManager::hasUniquePart30(const TwDsId& dsid) const { return dsid.getUniquePart() == u"30"; }

// ---------------------------------------------------------------------------------------------
// Well-known ids

namespace {

TwString decimal(uint64_t number) { return fromUtf8(std::to_string(number)); }

// A to Z become a to z; every other character stays.
TwString lowerAscii(TwString text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

TwString localName(const char16_t* table, const char16_t* key, const char16_t* fallback) {
    TwString out;
    return getLocalString(out, key, table, fallback);
}

}  // namespace

TwDsId TwDsIdManager::compose(TwDsId base, std::initializer_list<TwString> pieces, const char* label) const {
    bool first = true;
    for (const TwString& piece : pieces) {
        base.append(TwPath(piece, u'/'), first ? char16_t(0) : u'_');
        first = false;
    }
    if (label)
        TW_LOG_DEBUG2(s_log, label << base);
    return base;
}

TwDsId TwDsIdManager::getAcceptedSharesDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"accepted_shares"}, "Accepted Shares DsId: ");
}

TwDsId TwDsIdManager::getPendingSharesDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"pending_shares"}, "Pending Shares DsId: ");
}

TwDsId TwDsIdManager::getBlockedSharesDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"blocked_shares"}, "Blocked Shares DsId: ");
}

TwDsId TwDsIdManager::getAclDsId(uint32_t bucket, const TwString& name) const {
    return compose(getWorkingDsId(bucket), {u"acl", name}, "Acl DsId: ");
}

TwDsId TwDsIdManager::getBrandingDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"branding"}, nullptr);
}

TwDsId TwDsIdManager::getBucketLockDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"lock"}, "Bucket DsId: ");
}

TwDsId TwDsIdManager::getClientSyncCounterDsId(uint32_t bucket, uint32_t volumeId) const {
    return compose(getWorkingDsId(bucket), {decimal(volumeId), u"client_sync_ctr"}, "Client Sync Counter DsId: ");
}

TwDsId TwDsIdManager::getServerSyncCounterDsId(uint32_t bucket, uint32_t volumeId) const {
    return compose(getWorkingDsId(bucket), {decimal(volumeId), u"server_sync_ctr"}, "Server Sync Counter DsId: ");
}

TwDsId TwDsIdManager::getDownloadInfoDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"download_transfer_rates"}, "Download Info DsId: ");
}

TwDsId TwDsIdManager::getUploadInfoDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"upload_transfer_rates"}, "Upload Info DsId: ");
}

TwDsId TwDsIdManager::getNamedDsId(uint32_t bucket, const TwString& name) const {
    const TwDsId id = compose(getWorkingDsId(bucket), {name}, nullptr);
    TW_LOG_DEBUG2(s_log, "Java DsId: " << id << " for obj " << name);
    return id;
}

TwDsId TwDsIdManager::getLogRequestDsId(uint32_t bucket, const TwString& name) const {
    return compose(getWorkingDsId(bucket), {u"log_request", name}, "Log request DsId: ");
}

TwDsId TwDsIdManager::getLoginRecordDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"logins"}, "Login record DsId: ");
}

TwDsId TwDsIdManager::getUniqueDsId(uint32_t bucket, uint32_t volumeId, uint64_t counter) const {
    // The whole counter: writing only its low 32 bits would hand out an id again after 2^32
    // reservations, and the new object would overwrite the old one.
    const TwDsId id = compose(getWorkingDsId(bucket), {decimal(volumeId), decimal(counter)}, nullptr);
    TW_LOG_DEBUG3(s_log, "Unique DsId : " << id);
    return id;
}

TwDsId TwDsIdManager::getObjDsId(uint32_t bucket, const char16_t* name) const {
    TwDsId id = getWorkingDsId(bucket);
    if (name && *name)
        id = compose(id, {TwString(name)}, nullptr);
    TW_LOG_DEBUG3(s_log, "Obj DsId: " << id);
    return id;
}

TwDsId TwDsIdManager::getMetadataGenerationDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"metadata_gen"}, "Metadata generation DsId: ");
}

TwDsId TwDsIdManager::getWebWorkspaceDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"0"}, "Web Workspace DsId: ");
}

TwDsId TwDsIdManager::getWebRootFolderDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"1"}, "Web Root Folder DsId: ");
}

TwDsId TwDsIdManager::getWebSyncedFolderDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"2"}, "Web Strovel Folder DsId: ");
}

TwDsId TwDsIdManager::getWebMobilePhotosFolderDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"3"}, "Web Mobile Photos Folder DsId: ");
}

TwDsId TwDsIdManager::getRecycleBinWorkspaceDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"8"}, "Recycle Bin Workspace DsId: ");
}

TwDsId TwDsIdManager::getRecycleBinFolderDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"9"}, "Recycle Bin Folder DsId: ");
}

TwDsId TwDsIdManager::getRootAlbumsDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"10"}, "Root Albums DsId: ");
}

TwDsId TwDsIdManager::getMobileAlbumDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"11"}, "Mobile Album DsId: ");
}

TwDsId TwDsIdManager::getUploadByEmailFolderDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"12"}, "Upload by Email Folder DsId: ");
}

TwDsId TwDsIdManager::getProtectedFolderDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"32"}, "Protected Folder DsId: ");
}

TwDsId TwDsIdManager::getPublicBulletinDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"public_bulletin"}, "Public Bulletin DsId: ");
}

TwDsId TwDsIdManager::getPublicClientPushConfigDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"public_client_push_config"}, "Public Client Push Config DsId: ");
}

TwDsId TwDsIdManager::getQuotaDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"quota"}, "Quota DsId: ");
}

TwDsId TwDsIdManager::getRecvShareInfoDsId(uint32_t bucket, const TwString& text, uint32_t n,
                                           const TwString& name) const {
    return compose(getWorkingDsId(bucket), {u"ri", text, decimal(n), name}, "Recv Share Info DsId: ");
}

TwDsId TwDsIdManager::getSharedFolderDsId(uint32_t bucket, uint32_t sharingBucket, const TwString& name) const {
    return compose(getWorkingDsId(bucket), {u"shr", decimal(sharingBucket), name}, "Shared folder DsId: ");
}

TwDsId TwDsIdManager::getSimDsId(uint32_t bucket, const TwString& name, uint32_t n) const {
    return compose(getWorkingDsId(bucket), {name, decimal(n)}, "Sim DsId: ");
}

TwDsId TwDsIdManager::getTestDsId(uint32_t bucket, const TwString& name, int32_t n, int32_t m) const {
    if (m == -1)
        return compose(getWorkingDsId(bucket), {name, decimal(static_cast<uint32_t>(n))}, "Test DsId: ");
    return compose(getWorkingDsId(bucket),
                   {name, decimal(static_cast<uint32_t>(n)), decimal(static_cast<uint32_t>(m))}, "Test DsId: ");
}

TwDsId TwDsIdManager::getStoragePrefsDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"storage_prefs"}, "Storage Prefs DsId: ");
}

TwDsId TwDsIdManager::getUpdateStatusDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"update_status"}, "Update status DsId: ");
}

TwDsId TwDsIdManager::getWebPhotosPrefsDsId(uint32_t bucket) const {
    return compose(getWorkingDsId(bucket), {u"web_photos_prefs"}, "Web Photos Prefs DsId: ");
}

TwDsId TwDsIdManager::getFailedObjectDsId(const TwString& kind, const TwDsId& object, bool bucketOne) const {
    const uint32_t bucket = bucketOne ? 1u : static_cast<uint32_t>(object.getBucketId());
    return compose(getWorkingDsId(bucket), {u"failures", lowerAscii(kind), object.getUniquePart()},
                   "Failed object dsId: ");
}

TwDsId TwDsIdManager::getBucketCounterDsId() const {
    return compose(getRootWorkingDsId(), {u"userid_ctr"}, "Bucket Counter DsId: ");
}

TwDsId TwDsIdManager::getVolumeCounterDsId() const {
    return compose(getRootWorkingDsId(), {u"volid_ctr"}, "Volume Counter DsId: ");
}

TwDsId TwDsIdManager::getFileVersionCounterDsId() const {
    return compose(getRootWorkingDsId(), {u"file_version_ctr"}, "File Version Counter DsId: ");
}

TwDsId TwDsIdManager::getVolInfoDsId() const {
    return compose(getRootWorkingDsId(), {u"volinfo"}, "Vol Info DsId: ");
}

TwDsId TwDsIdManager::getClientSchemaInfoDsId() const {
    return compose(getRootWorkingDsId(), {u"schema_info"}, "Client Schema Info DsId: ");
}

TwDsId TwDsIdManager::getLoginInfoDsId() const {
    return compose(getRootWorkingDsId(), {u"login_info"}, "Login Info DsId: ");
}

TwDsId TwDsIdManager::getRedirectInfoDsId() const {
    return compose(getRootWorkingDsId(), {u"redirect_info"}, "Redirect Info DsId: ");
}

TwDsId TwDsIdManager::getFileCacheDsId(const TwString& name) const {
    TwDsId id = compose(getRootWorkingDsId(), {u"caches"}, nullptr);
    // Logged before the name is joined, as the callers' logs have always shown it.
    TW_LOG_DEBUG2(s_log, "File Cache DsId: " << id << " for cache " << name);
    id.append(TwPath(lowerAscii(name), u'/'), u'_');
    return id;
}

TwDsId TwDsIdManager::getOrganizationRecordsDsId() const {
    return compose(getRootWorkingDsId(), {}, "Organization Records DsId: ");
}

TwDsId TwDsIdManager::getUserRecordsDsId() const {
    return compose(getRootWorkingDsId(), {}, "User Records DsId: ");
}

TwDsId TwDsIdManager::getChidRecordDsId(const TwString& app, bool useRoot) const {
    const TwDsId id = compose(getRootOrCurrentWorkingDsId(useRoot), {lowerAscii(app), u"chid"}, nullptr);
    TW_LOG_DEBUG2(s_log, "Chid Record DsId: " << id << " for app " << app);
    return id;
}

TwDsId TwDsIdManager::getFsSyncChidDsId() const { return getChidRecordDsId(u"fs_sync", true); }

TwDsId TwDsIdManager::getKopraChidDsId(bool useRoot) const { return getChidRecordDsId(u"kopra", useRoot); }

TwDsId TwDsIdManager::getSyncChidDsId(uint32_t bucket) const {
    return compose(getRootWorkingDsId(), {u"sync_chid", decimal(bucket)}, "Chid Record DsId: ");
}

TwDsId TwDsIdManager::getSyncChidDsId(uint32_t bucket, uint32_t priority) const {
    return compose(getRootWorkingDsId(), {u"sync_chid", decimal(bucket), decimal(priority)}, "Chid Record DsId: ");
}

TwDsId TwDsIdManager::getKopraLocalPhotoDsId(const TwPath& path, bool useRoot) const {
    TwString text = path.getText();
    for (char16_t& c : text)
        if (c == u'/')
            c = u'_';
    return compose(getRootOrCurrentWorkingDsId(useRoot), {text}, "Kopra Local Photo DsId: ");
}

TwDsId TwDsIdManager::getBucket2WorkingDsId() const { return getWorkingDsId(2); }

TwDsId TwDsIdManager::getBucket3WorkingDsId() const { return getWorkingDsId(3); }

TwString TwDsIdManager::getRecycleBinFolderName(const char16_t* table) {
    return localName(table, u"Deleted Files", u"Deleted Files");
}

TwString TwDsIdManager::getRecycleBinWorkspaceName(const char16_t* table) {
    return localName(table, u"Recycle Bin", u"Recycle Bin");
}

TwString TwDsIdManager::getWebSyncedFolderName(const char16_t* table) {
    return localName(table, u"Strovel", u"My Quillow");
}

TwString TwDsIdManager::getWebMobilePhotosFolderName(const char16_t* table) {
    return localName(table, u"Mobile Photos", u"Mobile Photos");
}

TwString TwDsIdManager::getWebRootFolderName(const char16_t* table) {
    return localName(table, u"Web Archive", u"Web Archive");
}

TwString TwDsIdManager::getWebWorkspaceName(const char16_t* table) { return localName(table, u"Web", u"Web"); }

TwString TwDsIdManager::getUploadByEmailFolderName() { return u"Quillow Email Uploaded"; }
