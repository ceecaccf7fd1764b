#pragma once
// The storage provider of "file://" keys: file versions kept as plain files below one of a pool
// of file-server directories. A version's key is "file://", a "/" unless the base path begins
// with one, the base path, the group's dsid, "." and the version key:
// file:///srv/store/tw/7/abc.!3_12. With a single file server a version whose file cache is
// named (not "Cache None") lives in a sub-directory of that name; with several the base is the
// file server of the user who owns the group's bucket.
//
// Writes and removals go only to keys that name a file version ("<name>.!<volume>_<counter>")
// or a differential-upload slot ("<name>.delta", "<name>.signature") and whose path stays
// below a file-server path of the pool: a version key that arrives from the server cannot make
// a download write, or a removal delete, any other file. Reads accept every "file://" key.
//
// Failures follow the storage failure pattern (TwStorage.h). Every operation holds the
// provider's recursive lock; the storage manager calls it under its registry lock.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "TwPath.h"
#include "TwStorage.h"
#include "TwString.h"

class TwUser;

namespace twlocalstorage {
// A file version key ("!" volume "_" counter, both decimal, the volume possibly negative) or a
// differential-upload slot ("delta", "signature").
bool isVersionOrSlotKey(const TwString& key);
// The path has a component "." or "..".
bool hasDotComponent(const TwString& path);
}  // namespace twlocalstorage

// Decides whether a user's file server may take the user's files, and may move the user to
// another one (the datastore allocator on a server). True when the user's "file_server_path"
// is usable afterwards.
class TwFileServerValidator {
public:
    virtual ~TwFileServerValidator();
    virtual bool validateFileServer(TwUser& user) = 0;
};

class TwLocalStorageProvider : public TwStorageProvider {
public:
    TwLocalStorageProvider();
    ~TwLocalStorageProvider() override;

    using TwStorageProvider::createStorageKey;
    int createStorageKey(int orderId, const TwDsId& photoDsId, TwString& outKey, TwString& outStorageClass) override;
    int createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                         TwString& outKey, TwString& outStorageClass, void* extra) override;
    bool exists(const TwString& key) override;
    // 3 when the key's file does not exist: File "<path>" does not exist for storage key <key>: <errno>.
    int createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& outTxn) override;
    // 5 for a key that names no version or slot, or whose path leaves the pool.
    int createWriteTxn(const TwString& key, const TwString& storageClass, int64_t offset, int64_t size,
                       std::unique_ptr<TwStorageTxn>& outTxn) override;
    // 1 when the file cannot be deleted (logged, never thrown); 5 for a refused key as above.
    int remove(const TwString& key) override;
    std::unique_ptr<TwStorageTxn> openReadTxn(const TwString& key, int64_t offset, int64_t size) override;

    // Appends the path unless the pool holds an equal one ("File server path <p> already added").
    void addFileServerPath(const TwPath& path);
    // The next path of the pool, round robin; an empty path when the pool is empty.
    TwPath allocateFileServer();
    // The first path of the pool; 4 "No file server(s) configured." for an empty pool.
    TwPath getDefaultFilePath();
    int getFileServerPoolSize();
    // A copy of the pool's paths in pool order.
    std::vector<TwPath> getFileServerPaths();
    bool isFileServerPath(const TwPath& path);
    // Drops the paths whose file system is at or above the utilization limit, at most once
    // every 600 seconds.
    void checkServerCapacity();
    // The used share of the path's file system in percent; not measured here: 0.
    unsigned getFileServerUtilization(const TwPath& path);
    // Accepts 1 to 100.
    void setFileServerUtilizationLimit(unsigned percent);
    TwPath getPrintRequestPath();
    // The key of a local path (buildFileStorageKey): 5 for an empty path.
    int buildFileKey(const TwPath& path, TwString& outKey);
    // The key names a file version or slot inside the pool: one that may be written, removed
    // and (by a serving side) read.
    bool isStorageKeyInPool(const TwString& key);

    // The authentication domain whose users own the buckets (default: the volume manager's
    // account domain), and the check of their file servers (default: the pool holds it).
    void setUserDomain(const TwString& domain);
    void setFileServerValidator(TwFileServerValidator* validator);

private:
    // The key's file path when the key may be written or removed; empty otherwise.
    TwString writablePath(const TwString& key);
    TwPath basePathForGroup(TwFileGroup& fileGroup, const TwString& fileInfoKey, int& status);

    std::recursive_mutex m_lock;
    std::vector<TwPath> m_pool;
    size_t m_position = 0;
    time_t m_lastCapacityCheck = 0;
    unsigned m_utilizationLimit = 90;
    time_t m_capacityCheckInterval = 600;
    TwString m_userDomain;
    TwFileServerValidator* m_validator = nullptr;
};
