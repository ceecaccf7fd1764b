#include "TwStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TwBuf.h"
#include "TwLocalStorage.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwPlatformError.h"

TW_LOG_CATEGORY(s_log, "datastore.storage.manager");
TW_LOG_CATEGORY(s_urlLog, "datastore.url.handle");

// --- URL handle ------------------------------------------------------------------------------

struct TwURLHandle::Device {
    int fd = -1;
    ~Device() {
        if (fd >= 0)
            ::close(fd);
    }
};

TwURLHandle::TwURLHandle(const TwString& url, int64_t offset, int64_t expectedSize, bool noException)
    : m_url(url), m_offset(offset), m_expectedSize(expectedSize), m_bNoException(noException) {}

TwURLHandle::~TwURLHandle() = default;

std::string TwURLHandle::filePath(const TwString& url) {
    static const TwString kScheme = u"file://";
    if (url.compare(0, kScheme.size(), kScheme) != 0)
        return std::string();
    return toSystemUtf8(url.substr(kScheme.size()));
}

bool TwURLHandle::isOpen() const { return m_device != nullptr; }

bool TwURLHandle::open() {
    if (m_device)
        return true;
    const std::string path = filePath(m_url);
    if (path.empty()) {
        TW_LOG_ERROR(s_urlLog, "No device for URL " << m_url);
        return false;
    }
    auto device = std::make_unique<Device>();
    device->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (device->fd < 0) {
        TW_LOG_ERROR(s_urlLog, "Could not open " << m_url << ": " << TwPlatform::errorText(errno));
        return false;
    }
    if (m_offset > 0 && ::lseek(device->fd, static_cast<off_t>(m_offset), SEEK_SET) < 0) {
        TW_LOG_ERROR(s_urlLog, "Could not seek " << m_url << " to " << m_offset << ": "
                                                 << TwPlatform::errorText(errno));
        return false;
    }
    m_device = std::move(device);
    return true;
}

void TwURLHandle::close(int) { m_device.reset(); }

void TwURLHandle::fail(int status, const TwString& message) {
    if (!m_bNoException)
        TW_THROW(s_urlLog, TwStorageException(status, message));
}

int64_t TwURLHandle::read(TwBufCursor& writer, uint64_t count, int) {
    if (!m_device) {
        TW_LOG_DEBUG2(s_urlLog, "Handle not open, opening.");
        if (!open()) {
            fail(TW_STORAGE_NOT_FOUND, u"Could not open " + m_url);
            return -1;
        }
    }
    uint8_t* p = nullptr;
    const size_t span = writer.writableSpan(static_cast<size_t>(std::min<uint64_t>(count, SIZE_MAX)), &p);
    size_t done = 0;
    while (done < span) {
        const ssize_t got = ::read(m_device->fd, p + done, span - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            TW_LOG_ERROR(s_urlLog, "Read error " << m_url << ": " << TwPlatform::errorText(errno));
            if (done)
                break;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    writer.advanceWrite(done);
    return static_cast<int64_t>(done);
}

int64_t TwURLHandle::peekSize() {
    if (!m_device && !open()) {
        fail(TW_STORAGE_NOT_FOUND, u"Could not open " + m_url);
        return -1;
    }
    struct stat st;
    if (::fstat(m_device->fd, &st) != 0) {
        fail(TW_STORAGE_INTERNAL_ERROR, u"Could not read the size of " + m_url);
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool TwURLHandle::getLastModifiedAndSize(int64_t& size, int64_t& modified) {
    struct stat st;
    int rc = -1;
    if (m_device) {
        rc = ::fstat(m_device->fd, &st);
    } else {
        const std::string path = filePath(m_url);
        if (!path.empty())
            rc = ::stat(path.c_str(), &st);
    }
    if (rc != 0)
        return false;
    size = static_cast<int64_t>(st.st_size);
    modified = static_cast<int64_t>(st.st_mtime);
    return true;
}

// --- Transactions, providers and the manager ---------------------------------------------------

TwStorageTxn::~TwStorageTxn() = default;
TwStorageProvider::~TwStorageProvider() = default;

std::unique_ptr<TwStorageTxn> TwStorageProvider::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    return std::make_unique<TwStorageTxn>(key, true, offset, size);
}

TwStorageManager* TwStorageManager::instance() {
    static TwStorageManager s_instance;
    return &s_instance;
}

void TwStorageManager::registerProvider(const TwString& scheme, TwStorageProvider* provider) {
    std::lock_guard<std::mutex> g(m_lock);
    m_providers[scheme] = provider;
}

void TwStorageManager::unregisterProvider(const TwString& scheme) {
    std::lock_guard<std::mutex> g(m_lock);
    m_providers.erase(scheme);
}

int TwStorageManager::createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& out) {
    if (key.empty())
        TW_THROW(s_log, TwStorageException(TW_STORAGE_INVALID_KEY, u"empty storage key"));
    const size_t colon = key.find(u"://");
    TwStorageProvider* provider = nullptr;
    if (colon != TwString::npos) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_providers.find(key.substr(0, colon));
        if (it != m_providers.end())
            provider = it->second;
    }
    if (!provider)
        TW_THROW(s_log, TwStorageException(TW_STORAGE_INVALID_KEY, u"no storage provider for key " + key));
    const int status = provider->createReadTxn(key, offset, out);
    TW_LOG_DEBUG2(s_log, "Requesting read for storage key " << key << ", status " << status);
    return status;
}

std::unique_ptr<TwStorageTxn> TwStorageManager::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    const size_t colon = key.find(u"://");
    TwStorageProvider* provider = nullptr;
    if (colon != TwString::npos) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_providers.find(key.substr(0, colon));
        if (it != m_providers.end())
            provider = it->second;
    }
    if (!provider) {
        TW_LOG_DEBUG2(s_log, "openReadTxn: no provider for storage key " << key);
        return nullptr;
    }
    TW_LOG_DEBUG2(s_log, "Opening read for storage key " << key);
    return provider->openReadTxn(key, offset, size);
}

int TwStorageManager::createFileStorageKey(const TwPath& path, TwString& outKey) {
    TwLocalStorageProvider provider;
    return provider.buildFileKey(path, outKey);
}

int TwStorageManager::size(const TwString& key, int64_t& out) {
    std::unique_ptr<TwStorageTxn> txn;
    int status = createReadTxn(key, 0, txn);
    if (status == TW_STORAGE_SUCCESS && !txn)
        status = TW_STORAGE_INTERNAL_ERROR;
    if (status != TW_STORAGE_SUCCESS) {
        TW_LOG_ERROR(s_log, "size: createReadTxn " << key << " failed with status " << status);
        return status;
    }
    out = txn->getHandle().peekSize();
    return out < 0 ? TW_STORAGE_UNAVAILABLE : TW_STORAGE_SUCCESS;
}
