#pragma once
// The bodies of the file channel's messages.
//
// TwFileMsg is the body of "GetFile" and "PushFile": the file version named by its group's path
// and its key inside the group, the byte range, the version's content hash and an optional
// server-side transform. Stored fields in exchange order, flag 128:
//     "group_path"      path     required
//     "group_key"       text     required
//     "offset"          int64    required
//     "bytes_requested" int64    required   -1 for an on-demand print request
//     "resumption"      bool     false
//     "hash"            TwFileHash record    null
//     "transform_query" text     empty
//     "transform_type"  uint8    0          1: on-demand print transform
//
// TwFileChanStatus is the body of every answer: "status" (uint32, required) and "descrip"
// (text, required). Codes: 0 ok, 1 quota exceeded, 2 access denied, 3 invalid, 4 temporary
// system error, 5 fatal system error, 6 file not needed because of hash match, 7 file rejected
// because of hash mismatch.
#include <cstdint>
#include <memory>

#include "TwFileHash.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwFileMsg : public TwObject {
public:
    // What the factory builds before a load: bytes_requested 4294967295, resumption true.
    TwFileMsg();
    // Takes the hash (which may be null); resumption true.
    TwFileMsg(const TwPath& groupPath, const char16_t* groupKey, int64_t offset, int64_t bytesRequested,
              std::unique_ptr<TwFileHash> hash);
    ~TwFileMsg() override;

    const TwPath& getGroupPath() const { return m_groupPath; }
    const TwString& getGroupKey() const { return m_groupKey; }
    int64_t getOffset() const { return m_offset; }
    int64_t getBytesRequested() const { return m_bytesRequested; }
    // Still owned by the message.
    TwFileHash* getHash() const { return m_hash.get(); }
    bool getResumption() const { return m_resumption; }
    void setResumption(bool resumption) { m_resumption = resumption; }
    const TwString& getTransformQuery() const { return m_transformQuery; }
    void setTransformQuery(const TwString& query) { m_transformQuery = query; }
    uint8_t getTransformType() const { return m_transformType; }
    void setTransformType(uint8_t type) { m_transformType = type; }

    void exchange(TwRecordExchange& ex) override;

private:
    TwPath m_groupPath{u'/'};
    TwString m_groupKey;
    int64_t m_offset = 0;
    int64_t m_bytesRequested = 4294967295LL;
    bool m_resumption = true;
    std::unique_ptr<TwFileHash> m_hash;
    TwString m_transformQuery;
    uint8_t m_transformType = 0;
};

class TwFileChanStatus : public TwObject {
public:
    enum : uint32_t {
        OK = 0,
        QUOTA_EXCEEDED = 1,
        ACCESS_DENIED = 2,
        INVALID = 3,
        TEMPORARY_ERROR = 4,
        FATAL_ERROR = 5,
        NOT_NEEDED = 6,
        HASH_MISMATCH = 7,
        NO_STATUS = 0xFFFFFFFFu
    };

    TwFileChanStatus() = default;
    // A null text is the empty description.
    TwFileChanStatus(uint32_t status, const char16_t* description);
    ~TwFileChanStatus() override;

    uint32_t getStatus() const { return m_status; }
    const TwString& getDescription() const { return m_description; }
    // The code's name; "UNKNOWN STATUS CODE" for any code above 7. Never null.
    const char16_t* statusName() const;
    static const char16_t* statusName(uint32_t status);

    void exchange(TwRecordExchange& ex) override;

private:
    uint32_t m_status = NO_STATUS;
    TwString m_description;
};
