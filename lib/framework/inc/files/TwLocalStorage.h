#pragma once
// The storage provider of "file://" keys: stored data kept as plain files of the local file
// system. A key is "file://", a "/" unless the path's text begins with one, and the absolute path
// of the file ("file:///srv/store/tw/7/abc.!3_12").
//
// Failures follow the storage failure pattern: with the no-throw flag false (the default) they
// throw TwStorageException with their status; with it true they are logged at error level with
// ", status " and the status, and the status is returned.
#include <cstdint>
#include <memory>

#include "TwPath.h"
#include "TwStorage.h"
#include "TwString.h"

class TwLocalStorageProvider : public TwStorageProvider {
public:
    TwLocalStorageProvider() = default;
    ~TwLocalStorageProvider() override;

    const TwString& getName() const { return m_name; }
    const TwString& getScheme() const { return m_scheme; }
    void setNoThrow(bool noThrow) { m_noThrow = noThrow; }

    // The key of a local path: 5 for an empty path (the output stays as it was); a relative
    // path is made absolute against the current directory first. Returns 0 otherwise.
    int buildFileKey(const TwPath& path, TwString& outKey) const;

    // Opens a read of the key's file from the offset: 3 when the file does not exist
    // ("File \"<path>\" does not exist for storage key <key>: <errno>").
    int createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& out) override;
    std::unique_ptr<TwStorageTxn> openReadTxn(const TwString& key, int64_t offset, int64_t size) override;
    // Whether the key's file exists; nothing is logged or thrown for a missing one.
    bool exists(const TwString& key) override;

private:
    int fail(int status, const TwString& message) const;

    TwString m_name = u"local";
    TwString m_scheme = u"file://";
    bool m_noThrow = false;
};
