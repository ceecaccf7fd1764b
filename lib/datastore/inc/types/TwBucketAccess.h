#pragma once
// Three small datastore objects of a bucket:
//   TwBranding      the bucket's brand: "bn" text (trimmed, lower-cased; empty when absent),
//                   "quillow" by default; "sp" 5000.
//   TwBucketAccess  the bucket's write lock at its lock id: "we" bool required (true by
//                   default); lives only in its volume ("f" 12).
//   TwChidRecord    one saved change id: "chid_rec" int64 required; "f" 12.
#include <cstdint>

#include "TwDatastoreObject.h"
#include "TwString.h"

class TwBranding : public TwDatastoreObject {
public:
    enum : uint32_t { BRANDING_SYNC_PASS = 5000 };

    TwBranding();
    explicit TwBranding(const char16_t* name);
    ~TwBranding() override;

    TwString getBrandName() const { return m_brandName; }
    // Trims space, line feed, tab and carriage return, then lower-cases A to Z.
    void setBrandName(const char16_t* name);

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_brandName;
};

class TwBucketAccess : public TwDatastoreObject {
public:
    explicit TwBucketAccess(bool writeEnabled = true);
    ~TwBucketAccess() override;

    bool isWriteEnabled() const { return m_writeEnabled; }
    void setWriteEnabled(bool enabled) { m_writeEnabled = enabled; }

    void exchange(TwRecordExchange& ex) override;

private:
    bool m_writeEnabled;
};

class TwChidRecord : public TwDatastoreObject {
public:
    explicit TwChidRecord(int64_t chid = 0);
    ~TwChidRecord() override;

    int64_t getChid() const { return m_chid; }
    void setChid(int64_t chid) { m_chid = chid; }

    // "chid_rec" of a raw record; 0 when it is missing or of another type.
    static int64_t chidOf(const TwRecord& record);
    static void setChidOf(TwRecord& record, int64_t chid);

    void exchange(TwRecordExchange& ex) override;

private:
    int64_t m_chid;
};
