#pragma once
// The door to stored data: the registry of storage providers, the storage keys they make and
// the read, write and remove transactions they open on those keys.
//
// A storage key is a URL-like text whose scheme names the provider that holds the data
// ("file://..." for the local provider, "fssync://..." for synced files; "http://" and
// "mogile://" are server-side stores). The manager finds the provider that accepts a key and has
// it open a transaction; the transaction owns a URL handle on the data.
//
// Failures follow one pattern: with the no-throw flag of the failing object false (the default)
// they throw TwStorageException with their status; with it true they are logged at error level
// as the message, ", status " and the status, and the status is returned.
//
// The operations that need file groups, sessions and storage preferences (the provider's key
// helpers, the preferred provider, copying and migration) are defined with the datastore's
// volumes; the framework only passes those objects through.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "TwPath.h"
#include "TwString.h"
#include "TwURLHandle.h"

class TwDatastoreSession;
class TwDsId;
class TwFileGroup;
class TwFileInfo;
class TwMetricAggregator;
class TwStoragePreferences;

enum TwStorageStatus : int {
    TW_SSTATUS_OK = 0,
    // A key part missing when a key is built; a copy that fell short.
    TW_SSTATUS_INTERNAL_ERROR = 1,
    // Stored data that cannot be opened, read, written or sized.
    TW_SSTATUS_UNAVAILABLE = 2,
    // No stored data under the key; no such file version; no provider holding a print order.
    TW_SSTATUS_NOT_FOUND = 3,
    // No provider registered; a provider's configuration missing.
    TW_SSTATUS_CONFIG_ERROR = 4,
    // An empty key, a key of an unknown scheme, a key that no provider accepts.
    TW_SSTATUS_INVALID_KEY = 5,
    TW_SSTATUS_INVALID_CLASS = 6,
    // The earlier names of the same statuses, which the transfer code still uses.
    TW_STORAGE_SUCCESS = TW_SSTATUS_OK,
    TW_STORAGE_INTERNAL_ERROR = TW_SSTATUS_INTERNAL_ERROR,
    TW_STORAGE_UNAVAILABLE = TW_SSTATUS_UNAVAILABLE,
    TW_STORAGE_NOT_FOUND = TW_SSTATUS_NOT_FOUND,
    TW_STORAGE_CONFIG_ERROR = TW_SSTATUS_CONFIG_ERROR,
    TW_STORAGE_INVALID_KEY = TW_SSTATUS_INVALID_KEY,
    TW_STORAGE_INVALID_CLASS = TW_SSTATUS_INVALID_CLASS,
};

// "ok", "internal_error", "unavilable", "not_found", "config_error", "invalid_key",
// "invalid_class", "UNKNOWN_STATUS_CODE" for any other value.
const char* storageStatusWord(int status);

// The "file://" key of a local path: "file://", "/" unless the path's text begins with one, and
// the path, made absolute against the current directory first (with "\" written as "/"). 5 for
// an empty path, which leaves the output alone; 0 otherwise.
int buildFileStorageKey(const TwPath& path, TwString& outKey);

// One read or write on one key. Deleting it without a commit commits it, so its data is closed.
class TwStorageTxn {
public:
    TwStorageTxn(const TwURL& url, bool noThrow, int64_t offset, int64_t size);
    virtual ~TwStorageTxn();
    TwStorageTxn(const TwStorageTxn&) = delete;
    TwStorageTxn& operator=(const TwStorageTxn&) = delete;

    // Closes the handle with the close flag and marks the transaction committed; true.
    virtual bool commit();
    TwURLHandle& getHandle() { return m_handle; }
    const TwURL& getUrl() const { return m_handle.getURL(); }
    bool isCommitted() const { return m_committed; }
    void setCloseFlag(bool flag) { m_closeFlag = flag; }

private:
    TwURLHandle m_handle;
    bool m_committed = false;
    bool m_noThrow;
    bool m_closeFlag = false;
};

class TwStorageProvider {
public:
    TwStorageProvider(const TwString& name, const TwString& scheme);
    virtual ~TwStorageProvider();
    TwStorageProvider(const TwStorageProvider&) = delete;
    TwStorageProvider& operator=(const TwStorageProvider&) = delete;

    const TwString& getName() const { return m_name; }
    const TwString& getScheme() const { return m_scheme; }
    bool getExceptions() const { return !m_noThrow; }

    // A key form that no provider implements: 11.
    virtual int createStorageKey(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
    // The key of one photo of a print order.
    virtual int createStorageKey(int orderId, const TwDsId& photoDsId, TwString& outKey, TwString& outStorageClass) = 0;
    // The key of a file version with a path hint; the base drops the hint.
    virtual int createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                                 TwString& outKey, TwString& outStorageClass, const TwString& pathHint, void* extra);
    // The key of the version fileInfoKey of the group.
    virtual int createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                                 TwString& outKey, TwString& outStorageClass, void* extra) = 0;
    virtual bool exists(const TwString& key) = 0;
    // A status; on success outTxn holds a new transaction that the caller owns.
    virtual int createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& outTxn) = 0;
    virtual int createWriteTxn(const TwString& key, const TwString& storageClass, int64_t offset, int64_t size,
                               std::unique_ptr<TwStorageTxn>& outTxn) = 0;
    virtual int remove(const TwString& key) = 0;
    // True when the key's scheme (up to and including the first "://"; the first two characters
    // of a key without one) equals the provider's exactly.
    virtual bool acceptKey(const TwString& key);
    virtual void setExceptions(bool on);
    // Have the provider copy sourceKey's data into a new key of the version itself; the base
    // refuses (false).
    virtual bool replicate(const TwString& sourceKey, TwFileGroup& fileGroup, const TwString& fileInfoKey,
                           TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass);
    // A read transaction on the key that does not look at the data first (whether it exists
    // shows when its handle opens); the base makes one that reports by results. Never null.
    virtual std::unique_ptr<TwStorageTxn> openReadTxn(const TwString& key, int64_t offset, int64_t size);

    // The scheme of a key as acceptKey compares it.
    static TwString schemeOf(const TwString& key);

protected:
    // Append "<group path>.<fileInfoKey>" (1 when either is empty) and
    // "/<orderId>/<photo's unique part>" (1 for order 0 or an empty photo) to a key.
    int appendFileVersionKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwString& key);
    int appendPrintOrderKey(int orderId, const TwDsId& photoDsId, TwString& key);
    // Reports a failure by the no-throw flag: throws, or logs and returns the status.
    int fail(int status, const TwString& message) const;

    bool m_noThrow = false;

private:
    TwString m_name;
    TwString m_scheme;
};

// What the manager asks of the datastore when it picks the provider of a new file version's
// key: the provider that the group's owner prefers, or null. The datastore installs it.
class TwStoragePreferenceSource {
public:
    virtual ~TwStoragePreferenceSource();
    virtual TwStorageProvider* preferredProviderFor(TwDatastoreSession* session, TwFileGroup& fileGroup) = 0;
};

class TwLocalStorageProvider;

class TwStorageManager : public TwStorageProvider {
public:
    // The process's manager, created on first use, destroyed at exit.
    static TwStorageManager* instance();

    // An empty manager; the process uses instance(), separate managers serve tests.
    TwStorageManager();
    ~TwStorageManager() override;

    // Takes ownership; the provider's exception setting becomes the manager's. Providers are
    // asked in registration order.
    void registerProvider(TwStorageProvider* provider);
    void registerProvider(std::unique_ptr<TwStorageProvider> provider) { registerProvider(provider.release()); }
    // Takes the first provider of that name out of the registry and hands it back (null when
    // there is none). The engine never unregisters; tests do.
    std::unique_ptr<TwStorageProvider> unregisterProvider(const TwString& name);

    TwStorageProvider* findProviderForKey(const TwString& key);
    TwStorageProvider* findProvider(const TwString& name);
    TwLocalStorageProvider* getLocalStorageProvider();
    // The local provider's next file server, an empty path without one.
    TwPath allocateFileServer();
    bool isFileServerPath(const TwPath& path);
    // preferred when not null, else the first provider; null for an empty registry.
    TwStorageProvider* chooseProvider(TwStorageProvider* preferred);
    // The provider named by the owner's storage preferences, null without them.
    TwStorageProvider* getPreferredProvider(TwDatastoreSession* session, int32_t ownerId);
    // Writes the owner's storage preferences naming the provider; false when the save fails.
    bool setPreferredProvider(TwStorageProvider* provider, TwDatastoreSession* session, int32_t ownerId);

    using TwStorageProvider::createStorageKey;
    int createStorageKey(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
    int createStorageKey(int orderId, const TwDsId& photoDsId, TwString& outKey, TwString& outStorageClass) override;
    int createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                         TwString& outKey, TwString& outStorageClass, const TwString& pathHint, void* extra) override;
    int createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                         TwString& outKey, TwString& outStorageClass, void* extra) override;
    // Key creation on chooseProvider(provider): 4 without any provider (never throws).
    int createStorageKeyWithProvider(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                                     TwStorageProvider* provider, TwString& outKey, TwString& outStorageClass,
                                     const TwString& pathHint, void* extra);
    // The same on the provider that the preferences name (none without a record).
    int createStorageKeyWithPreferences(TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                        TwDatastoreSession* session, const TwStoragePreferences* preferences,
                                        TwString& outKey, TwString& outStorageClass, const TwString& pathHint,
                                        void* extra);
    // Throws TwStorageException 5 for a key that no provider accepts, whatever the exception
    // setting.
    bool exists(const TwString& key) override;
    int createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& outTxn) override;
    int createWriteTxn(const TwString& key, const TwString& storageClass, int64_t offset, int64_t size,
                       std::unique_ptr<TwStorageTxn>& outTxn) override;
    int remove(const TwString& key) override;
    bool acceptKey(const TwString& key) override;
    void setExceptions(bool on) override;
    // The accepting provider's transaction; null when no provider accepts the key.
    std::unique_ptr<TwStorageTxn> openReadTxn(const TwString& key, int64_t offset, int64_t size) override;

    // The first provider that holds the photo of the order opens the read; 3 when none does.
    int createPrintRequestReadTxn(int orderId, const TwDsId& photoDsId, std::unique_ptr<TwStorageTxn>& outTxn);
    // The key's URL path with separator "/"; 0.
    int keyToPath(const TwString& key, TwPath& outPath);
    // buildFileStorageKey of a local path.
    int createFileStorageKey(const TwPath& path, TwString& outKey);
    // The data's size through a read transaction: 0, the read's status, or 2 for a negative size.
    // Never throws a TwStorageException: its status is returned.
    int getSize(const TwString& key, int64_t& outSize);
    int64_t getSizeOrMinusOne(const TwString& key);
    // The size and whether it could be read: 0 when found, else 2.
    int getSizeStatus(const TwString& key, TwURLInfo& outStatus);
    // Today's name of getSize.
    int size(const TwString& key, int64_t& out) { return getSize(key, out); }

    // Copying, key assignment and migration of file versions' data.
    int assignStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwString& outKey,
                         TwString& outStorageClass);
    // Copies sourceInfo's data to a new key and links the destination version to it; false when
    // the destination version is missing (the data is copied all the same).
    bool copyFile(TwFileInfo& sourceInfo, TwFileGroup& fileGroup, const TwString& fileInfoKey,
                  TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass);
    void copyFileData(TwFileInfo& sourceInfo, TwFileGroup& fileGroup, const TwString& fileInfoKey,
                      TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass);
    // True, or throws TwStorageException; a failed copy leaves nothing under the new key.
    bool simpleCopy(const TwString& sourceKey, TwFileGroup& fileGroup, const TwString& fileInfoKey,
                    TwDatastoreSession* session, TwStorageProvider* provider, TwString& outKey,
                    TwString& outStorageClass);
    // Moves the version's data to a new key of targetProvider; 3 for a missing version.
    int migrate(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                TwStorageProvider* targetProvider, bool deleteSource);

    // The counters of the manager's metrics: "/storage/provider/<a>/<b>/<status word>" and
    // "/storage/txn/commit".
    void countProviderStatus(const TwString& a, const TwString& b, int status);
    void countCommit();

    // The datastore's source of storage preferences for new keys (not owned; null: none).
    static void setPreferenceSource(TwStoragePreferenceSource* source);

private:
    // Opens a read transaction on key and hands its handle to inspect; the open's failure status otherwise.
    int readHandleStatus(const TwString& key, const std::function<int(TwURLHandle&)>& inspect);
    TwStorageProvider* findProviderForKeyLocked(const TwString& key);
    TwStorageProvider* findProviderLocked(const TwString& name);
    // The status check shared by read, write and remove: the provider, or null after fail().
    TwStorageProvider* checkedProvider(const TwString& key, const char16_t* emptyMessage, int& status);
    TwStorageProvider* preferredProviderFor(TwDatastoreSession* session, TwFileGroup& fileGroup);

    std::shared_mutex m_registryLock;
    std::vector<std::unique_ptr<TwStorageProvider>> m_registry;
    std::unique_ptr<TwMetricAggregator> m_metrics;
};
