#pragma once
// The door to stored data: storage providers registered by key scheme, and the read
// transactions through which stored data is read.
//
// A storage key is a URL-like text whose scheme names the provider that holds the data
// ("file://..."). The manager finds the provider of a key and has it open a transaction; the
// transaction owns a URL handle that reads the data.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "TwPath.h"
#include "TwString.h"
#include "TwURLHandle.h"

// Storage statuses.
enum TwStorageStatus : int {
    TW_STORAGE_SUCCESS = 0,
    TW_STORAGE_INTERNAL_ERROR = 1,
    TW_STORAGE_UNAVAILABLE = 2,
    TW_STORAGE_NOT_FOUND = 3,
    TW_STORAGE_CONFIG_ERROR = 4,
    TW_STORAGE_INVALID_KEY = 5,
    TW_STORAGE_INVALID_CLASS = 6,
};

// One read (or write) on one key. Deleting it ends it and frees its handle.
class TwStorageTxn {
public:
    TwStorageTxn(const TwString& url, bool noThrow, int64_t offset, int64_t size)
        : m_handle(url, offset, size, noThrow) {}
    virtual ~TwStorageTxn();
    TwStorageTxn(const TwStorageTxn&) = delete;
    TwStorageTxn& operator=(const TwStorageTxn&) = delete;

    virtual int commit() { return TW_STORAGE_SUCCESS; }
    TwURLHandle& getHandle() { return m_handle; }

private:
    TwURLHandle m_handle;
};

class TwStorageProvider {
public:
    virtual ~TwStorageProvider();
    // Opens a read at the offset of the key's data; a status, out set on success.
    virtual int createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& out) = 0;
    // A read transaction on the key without looking at the data first: whether the data exists
    // shows when its handle is opened. Failures are reported by the handle's results.
    virtual std::unique_ptr<TwStorageTxn> openReadTxn(const TwString& key, int64_t offset, int64_t size);
    // Whether data is stored at the key: here, whether a read transaction opens on it.
    virtual bool exists(const TwString& key);
};

class TwStorageManager {
public:
    static TwStorageManager* instance();

    // Keys of the scheme ("file" for "file://...") go to the provider, which stays the
    // caller's and must outlive its registration.
    void registerProvider(const TwString& scheme, TwStorageProvider* provider);
    void unregisterProvider(const TwString& scheme);

    // Opens a read transaction on the key at the offset; returns the provider's status.
    // Throws TwStorageException for an empty key or one that no provider serves.
    int createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& out);
    // The size of the key's data: 0 on success, the read's status otherwise, 2 when the
    // reported size is negative.
    int size(const TwString& key, int64_t& out);
    // Whether data is stored at the key, through the provider of its scheme. Throws
    // TwStorageException for an empty key or one that no provider serves.
    bool exists(const TwString& key);
    // A read transaction on the key through the provider of its scheme (TwStorageProvider::
    // openReadTxn); null when no provider serves the key. The caller owns the transaction.
    std::unique_ptr<TwStorageTxn> openReadTxn(const TwString& key, int64_t offset, int64_t size);
    // The "file://" key of a local path (TwLocalStorageProvider::buildFileKey): 0, or 5 for an
    // empty path.
    int createFileStorageKey(const TwPath& path, TwString& outKey);

private:
    // The provider of the key's scheme, or null.
    TwStorageProvider* findProvider(const TwString& key);

    std::mutex m_lock;
    std::map<TwString, TwStorageProvider*> m_providers;
};
