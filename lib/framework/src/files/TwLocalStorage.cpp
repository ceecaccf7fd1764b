#include "TwLocalStorage.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "TwException.h"
#include "TwLog.h"
#include "TwURLHandle.h"

TW_LOG_CATEGORY(s_log, "storage.local");
TW_LOG_CATEGORY(s_managerLog, "datastore.storage.manager");

TwLocalStorageProvider::~TwLocalStorageProvider() = default;

int TwLocalStorageProvider::fail(int status, const TwString& message) const {
    if (!m_noThrow)
        TW_THROW(s_managerLog, TwStorageException(status, message));
    TW_LOG_ERROR(s_managerLog, message << ", status " << status);
    return status;
}

int TwLocalStorageProvider::buildFileKey(const TwPath& path, TwString& outKey) const {
    if (path.isEmpty())
        return TW_STORAGE_INVALID_KEY;
    const TwPath absolute = path.isAbsolute() ? path : makeAbsoluteFromCurrentDirectory(path);
    TwString key = m_scheme;
    if (absolute.getText().empty() || absolute.getText()[0] != u'/')
        key += u'/';
    key += absolute.getText();
    outKey = key;
    TW_LOG_DEBUG3(s_log, "buildFileKey: " << outKey);
    return TW_STORAGE_SUCCESS;
}

int TwLocalStorageProvider::createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& out) {
    const std::string path = TwURLHandle::filePath(key);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        const int error = path.empty() ? ENOENT : errno;
        return fail(TW_STORAGE_NOT_FOUND, u"File \"" + fromUtf8(path) + u"\" does not exist for storage key " + key +
                                              u": " + fromUtf8(std::to_string(error)));
    }
    out = std::make_unique<TwStorageTxn>(key, m_noThrow, offset, -1);
    return TW_STORAGE_SUCCESS;
}

std::unique_ptr<TwStorageTxn> TwLocalStorageProvider::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    return std::make_unique<TwStorageTxn>(key, m_noThrow, offset, size);
}

bool TwLocalStorageProvider::exists(const TwString& key) {
    const std::string path = TwURLHandle::filePath(key);
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}
