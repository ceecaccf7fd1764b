#pragma once
// The part that files and folders share as synced items on disk: the local name to use when the
// cloud name "dn" is not a valid file name, the file attributes last seen on disk, and the
// item's extended attributes. A second base beside TwDatastoreObject; the datastore side is
// found by a run-time cast.
//
// Stored fields in exchange order: "lfn" (text, default empty, flag 1), "hidden" (bool, default
// false, 128), "w_at" (uint32, default 0, 128), then the extended attributes ("xattr", "xattc").
//
// File names: the reserved device names (con, prn, aux, nul, com0-9, lpt0-9, alone or before
// a "."), names ending in "." and the empty name are reserved; the characters / ? < > \ : * | "
// and the control characters U+0000 to U+001F are replaced by "_"; blanks at either end become
// "_"; a reserved name is wrapped in "_".
#include <cstdint>
#include <memory>

#include "TwFsXattr.h"
#include "TwString.h"

class TwRecordExchange;

class TwFsCommonFile {
public:
    TwFsCommonFile();
    virtual ~TwFsCommonFile();
    TwFsCommonFile(const TwFsCommonFile&) = delete;
    TwFsCommonFile& operator=(const TwFsCommonFile&) = delete;

    void exchangeCommonFile(TwRecordExchange& ex);

    // "lfn" when not empty, else the "dn" of the datastore object this belongs to.
    TwString getLocalFileName() const;
    // Sanitizes the object's "dn" into "lfn" (empty when "dn" needs nothing); true when "lfn"
    // changed. False without a datastore object.
    bool updateLocalFileName();
    const TwString& getLfn() const { return m_lfn; }
    void setLfn(const TwString& lfn) { m_lfn = lfn; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    uint32_t getWAt() const { return m_wAt; }
    void setWAt(uint32_t attributes) { m_wAt = attributes; }
    // Still owned; null after takeXattrs until setXattrs.
    TwFsXattr* getXattrs() const { return m_xattrs.get(); }
    void setXattrs(std::unique_ptr<TwFsXattr> xattrs) { m_xattrs = std::move(xattrs); }
    std::unique_ptr<TwFsXattr> takeXattrs() { return std::move(m_xattrs); }

    static bool isReservedFileName(const TwString& name);
    // True when a character was replaced.
    static bool replaceInvalidFileNameChars(TwString& name);
    static TwString replaceOuterBlanks(const TwString& name);
    // True when the output differs from the input.
    static bool sanitizeFileName(const TwString& input, TwString& output);

private:
    TwString m_lfn;
    bool m_hidden = false;
    uint32_t m_wAt = 0;
    std::unique_ptr<TwFsXattr> m_xattrs;
};
