#include "TwLocalStorage.h"

#include <cerrno>
#include <memory>

#include "TwAuthManager.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileOp.h"
#include "TwFileStat.h"
#include "TwLog.h"
#include "TwURL.h"
#include "TwUser.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "storage.local");
TW_LOG_CATEGORY(s_managerLog, "datastore.storage.manager");

void installStoragePreferenceSource();

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

TwString decimal(int64_t value) { return fromUtf8(std::to_string(value)); }

bool allDigits(const TwString& text, size_t from, size_t to) {
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    return true;
}

// "!<volume>_<counter>", the volume possibly negative.
bool isVersionKey(const TwString& key) {
    if (key.size() < 4 || key[0] != u'!')
        return false;
    const size_t underscore = key.find(u'_');
    if (underscore == TwString::npos)
        return false;
    const size_t volumeStart = key[1] == u'-' ? 2 : 1;
    return allDigits(key, volumeStart, underscore) && allDigits(key, underscore + 1, key.size());
}

// The last component of a writable key names a version or a differential-upload slot.
bool isWritableName(const TwString& name) {
    const size_t dot = name.rfind(u'.');
    if (dot == TwString::npos || dot == 0)
        return false;
    const TwString suffix = name.substr(dot + 1);
    return twlocalstorage::isVersionOrSlotKey(suffix);
}

bool hasDotComponent(const TwString& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'/', start);
        if (end == TwString::npos)
            end = path.size();
        const TwString part = path.substr(start, end - start);
        if (part == u"." || part == u"..")
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool twlocalstorage::isVersionOrSlotKey(const TwString& key) {
    return key == u"delta" || key == u"signature" || isVersionKey(key);
}

bool twlocalstorage::hasDotComponent(const TwString& path) { return ::hasDotComponent(path); }

TwFileServerValidator::~TwFileServerValidator() = default;

TwLocalStorageProvider::TwLocalStorageProvider() : TwStorageProvider(u"local", u"file://") {
    installStoragePreferenceSource();
}

TwLocalStorageProvider::~TwLocalStorageProvider() = default;

void TwLocalStorageProvider::setUserDomain(const TwString& domain) {
    Guard g(m_lock);
    m_userDomain = domain;
}

void TwLocalStorageProvider::setFileServerValidator(TwFileServerValidator* validator) {
    Guard g(m_lock);
    m_validator = validator;
}

// --- The pool ----------------------------------------------------------------------------------

void TwLocalStorageProvider::addFileServerPath(const TwPath& path) {
    TwFunctionTrace trace(s_log, "addFileServerPath");
    Guard g(m_lock);
    for (const TwPath& p : m_pool) {
        if (p == path) {
            TW_LOG_DEBUG2(s_log, "File server path " << path << " already added");
            return;
        }
    }
    m_pool.push_back(path);
    m_position = 0;
    checkServerCapacity();
}

TwPath TwLocalStorageProvider::allocateFileServer() {
    TwFunctionTrace trace(s_log, "allocateFileServer");
    Guard g(m_lock);
    checkServerCapacity();
    if (m_pool.empty()) {
        TW_LOG_INFO(s_log, "No file servers configured");
        return TwPath(u'/');
    }
    m_position = (m_position + 1) % m_pool.size();
    return m_pool[m_position];
}

TwPath TwLocalStorageProvider::getDefaultFilePath() {
    TwFunctionTrace trace(s_log, "getDefaultFilePath");
    Guard g(m_lock);
    checkServerCapacity();
    if (m_pool.empty()) {
        fail(TW_SSTATUS_CONFIG_ERROR, u"No file server(s) configured.");
        return TwPath(u'/');
    }
    return m_pool.front();
}

std::vector<TwPath> TwLocalStorageProvider::getFileServerPaths() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_pool;
}

int TwLocalStorageProvider::getFileServerPoolSize() {
    TwFunctionTrace trace(s_log, "getFileServerPoolSize");
    Guard g(m_lock);
    checkServerCapacity();
    return static_cast<int>(m_pool.size());
}

bool TwLocalStorageProvider::isFileServerPath(const TwPath& path) {
    TwFunctionTrace trace(s_log, "isFileServerPath");
    Guard g(m_lock);
    checkServerCapacity();
    for (const TwPath& p : m_pool)
        if (p == path)
            return true;
    return false;
}

void TwLocalStorageProvider::checkServerCapacity() {
    TwFunctionTrace trace(s_log, "checkServerCapacity");
    Guard g(m_lock);
    const time_t now = ::time(nullptr);
    if (now - m_lastCapacityCheck < m_capacityCheckInterval)
        return;
    for (size_t i = 0; i < m_pool.size();) {
        const TwPath path = m_pool[i];
        TW_LOG_INFO(s_log, "checking capacity of file server at path " << path);
        const unsigned utilization = getFileServerUtilization(path);
        if (utilization >= m_utilizationLimit) {
            TW_LOG_INFO(s_log, "File server at " << path << " at or above maximum allowed capacity"
                                                  << " (allowed capacity=" << m_utilizationLimit
                                                  << "%, current utilization=" << utilization << "%)");
            m_pool.erase(m_pool.begin() + static_cast<std::ptrdiff_t>(i));
            m_position = 0;
        } else {
            TW_LOG_INFO(s_log, "server at " << path << " is " << utilization << " percent full");
            ++i;
        }
    }
    m_lastCapacityCheck = now;
}

unsigned TwLocalStorageProvider::getFileServerUtilization(const TwPath& /*path*/) {
    TW_LOG_DEBUG2(s_log, "getFileServerUtilization: not implemented on this platform");
    return 0;
}

void TwLocalStorageProvider::setFileServerUtilizationLimit(unsigned percent) {
    Guard g(m_lock);
    if (percent < 1 || percent > 100) {
        TW_LOG_ERROR(s_log, "File server utilization out of bounds, should be (0-100]: " << percent);
        return;
    }
    if (percent == m_utilizationLimit)
        return;
    TW_LOG_INFO(s_log, "Setting file server utilization limit to " << percent << "%");
    m_utilizationLimit = percent;
}

TwPath TwLocalStorageProvider::getPrintRequestPath() {
    TwPath path = getDefaultFilePath();
    path.append(TwPath(u"printStorage"), u'/');
    return path;
}

int TwLocalStorageProvider::buildFileKey(const TwPath& path, TwString& outKey) {
    Guard g(m_lock);
    return buildFileStorageKey(path, outKey);
}

// --- Keys --------------------------------------------------------------------------------------

TwPath TwLocalStorageProvider::basePathForGroup(TwFileGroup& fileGroup, const TwString& fileInfoKey, int& status) {
    status = TW_SSTATUS_OK;
    if (getFileServerPoolSize() == 1) {
        TwPath base = getDefaultFilePath();
        if (base.isEmpty()) {
            status = fail(TW_SSTATUS_CONFIG_ERROR, u"createStorageKey: no default file server available");
            return base;
        }
        const TwFileInfo* info = fileGroup.getFileInfo(fileInfoKey);
        if (info && info->getCacheName() != u"Cache None" && !info->getCacheName().empty())
            base.append(TwPath(info->getCacheName()), u'/');
        return base;
    }
    const int32_t bucket = fileGroup.getPath().getBucketId();
    const TwString bucketText = decimal(bucket);
    const TwString domain = m_userDomain.empty() ? TwVolumeManager::instance().getAccountDomain() : m_userDomain;
    TwUser* found = nullptr;
    try {
        const bool ok = TwAuthManager::instance()->getUserById(domain.c_str(), static_cast<uint32_t>(bucket), found);
        std::unique_ptr<TwUser> user(found);
        if (!ok || !user) {
            status = fail(TW_SSTATUS_NOT_FOUND, u"createStorageKey: user lookup failed for bucket " + bucketText);
            return TwPath(u'/');
        }
        const bool valid = m_validator ? m_validator->validateFileServer(*user)
                                       : isFileServerPath(user->getFileServerPath());
        if (!valid) {
            status = fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: fileserver validation failed for bucket " +
                                                         bucketText);
            return TwPath(u'/');
        }
        const TwPath base = user->getFileServerPath();
        if (base.isEmpty())
            status = fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: file server path not set for bucket " +
                                                         bucketText);
        return base;
    } catch (const TwAuthException& e) {
        TW_LOG_ERROR(s_log, "user lookup failed with exception " << e.getMessage());
        status = fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: fileserver validation failed for bucket " +
                                                     bucketText);
        return TwPath(u'/');
    }
}

int TwLocalStorageProvider::createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                             TwDatastoreSession* /*session*/, TwString& outKey,
                                             TwString& outStorageClass, void* /*extra*/) {
    Guard g(m_lock);
    if (fileGroup.getPath().getText().empty())
        return fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: filegroup dsid not initialized");
    TW_LOG_DEBUG2(s_log, "createStorageKey: file server pool size set to " << getFileServerPoolSize());
    int status = TW_SSTATUS_OK;
    const TwPath base = basePathForGroup(fileGroup, fileInfoKey, status);
    if (status != TW_SSTATUS_OK)
        return status;
    buildFileKey(base, outKey);
    appendFileVersionKey(fileGroup, fileInfoKey, outKey);
    outStorageClass.clear();
    return TW_SSTATUS_OK;
}

int TwLocalStorageProvider::createStorageKey(int orderId, const TwDsId& photoDsId, TwString& outKey,
                                             TwString& outStorageClass) {
    Guard g(m_lock);
    if (photoDsId.getText().empty())
        return fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: photo dsid not initialized");
    buildFileKey(getPrintRequestPath(), outKey);
    appendPrintOrderKey(orderId, photoDsId, outKey);
    outStorageClass.clear();
    return TW_SSTATUS_OK;
}

// --- Data --------------------------------------------------------------------------------------

bool TwLocalStorageProvider::exists(const TwString& key) {
    Guard g(m_lock);
    try {
        TwURL url(key);
        TwFileStat st;
        return st.stat(url.getPath()) == 0;
    } catch (const TwStorageException&) {
        return false;
    }
}

int TwLocalStorageProvider::createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& outTxn) {
    Guard g(m_lock);
    TwURL url(key);
    TwFileStat st;
    const int error = st.stat(url.getPath());
    if (error != 0) {
        const TwString message = u"File \"" + url.getPath() + u"\" does not exist for storage key " + key + u": " +
                                 decimal(error);
        return fail(TW_SSTATUS_NOT_FOUND, message);
    }
    outTxn = std::make_unique<TwStorageTxn>(url, m_noThrow, offset, -1);
    return TW_SSTATUS_OK;
}

bool TwLocalStorageProvider::isStorageKeyInPool(const TwString& key) {
    Guard g(m_lock);
    return !writablePath(key).empty();
}

TwString TwLocalStorageProvider::writablePath(const TwString& key) {
    TwString path;
    try {
        TwURL url(key);
        if (url.getScheme() != u"file")
            return TwString();
        path = url.getPath();
    } catch (const TwStorageException&) {
        return TwString();
    }
    if (path.empty() || hasDotComponent(path))
        return TwString();
    TwString name;
    getFileName(path, name);
    if (!isWritableName(name))
        return TwString();
    for (const TwPath& server : m_pool) {
        TwString serverKey;
        if (buildFileStorageKey(server, serverKey) != TW_SSTATUS_OK)
            continue;
        const TwString serverPath = TwURL(serverKey).getPath();
        if (path.size() > serverPath.size() && isPathPrefix(path, serverPath, u'/', true))
            return path;
    }
    return TwString();
}

int TwLocalStorageProvider::createWriteTxn(const TwString& key, const TwString& /*storageClass*/, int64_t offset,
                                           int64_t size, std::unique_ptr<TwStorageTxn>& outTxn) {
    Guard g(m_lock);
    if (writablePath(key).empty())
        return fail(TW_SSTATUS_INVALID_KEY, u"Storage key " + key + u" names no file version below a file server");
    outTxn = std::make_unique<TwStorageTxn>(TwURL(key), m_noThrow, offset, size);
    return TW_SSTATUS_OK;
}

int TwLocalStorageProvider::remove(const TwString& key) {
    Guard g(m_lock);
    const TwString path = writablePath(key);
    if (path.empty()) {
        TW_LOG_ERROR(s_managerLog, "Storage key " << key << " names no file version below a file server, status "
                                                  << TW_SSTATUS_INVALID_KEY);
        return TW_SSTATUS_INVALID_KEY;
    }
    const int error = TwFileOp::unlink(path);
    if (error != 0) {
        TW_LOG_ERROR(s_managerLog, "Failed unlink \"" << path << "\" with error " << error);
        return TW_SSTATUS_INTERNAL_ERROR;
    }
    return TW_SSTATUS_OK;
}

std::unique_ptr<TwStorageTxn> TwLocalStorageProvider::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    return std::make_unique<TwStorageTxn>(key, m_noThrow, offset, size);
}
