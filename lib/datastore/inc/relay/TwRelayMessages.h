#pragma once
// The records of the volume relay: a remote volume's relay client sends a request named by its
// operation with one of these records as the body, and the relay server answers with the
// request's message id and a reply record. The datastore status of a reply travels inside the
// body; the header status stays 0.
//
// Requests and their records ("vid" names the volume the request is meant for, 0 any):
//     "ExecuteQuery", "OpenQuery", "QueryResultCount"   TwQueryMsg
//     "CloseQuery"                                      the TwQuery itself
//     "GetObject", "RemoveObject"                       TwPathMsg
//     "SaveObject"                                      TwDatastoreMsg
//     "IncrCounter"                                     TwCounterMsg
//     "IncrCounterIfEqual"                              TwIncrCounterIfEqualMsg
//     "BucketChid"                                      TwBucketChidMsg
//     "SearchQuery"                                     TwSearchQueryMsg
//     "UserSearchQuery"                                 TwUserSearchQueryMsg
// Replies: "QueryResult" and "QueryResultCount" carry TwRemoteQueryResult, the object and
// counter operations TwDatastoreMsg, "BucketChid" TwBucketChidMsg, "SearchResult" the search's
// TwSearchResult and "UserSearchResult" its TwSearchUserResult. Unasked, the server sends
// "DevSchema" (TwSchemaMsg, version 32) and "VolumeValidation" (TwVolValidateMessage).
//
// Every field is stored with the flag byte 128 but "DsObjRec" (32). Required fields fail a
// load with "exchange of <key> failed with status <2 missing, 1 other type>"; optional ones
// (all unsigned 32-bit) read as their default and are not added while equal to it.
#include <cstdint>
#include <memory>

#include "TwAuthToken.h"
#include "TwDsId.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwRecordChanges.h"

class TwDatastoreObject;
class TwQuery;
class TwSearchQueryData;

namespace twrelay {
// The relay protocol's schema version.
constexpr uint32_t kSchemaVersion = 32;
}  // namespace twrelay

// A request addressed to one object by its path.
//     "path" path required, "authtok" token required, "flags" uint32 required,
//     "deletion_flags" uint32 0, "vid" uint32 0
class TwPathMsg : public TwObject {
public:
    explicit TwPathMsg(uint32_t vid = 0);
    TwPathMsg(const TwPath& path, const TwAuthToken& token, uint32_t flags, uint32_t deletionFlags, uint32_t vid);
    ~TwPathMsg() override;
    void exchange(TwRecordExchange& ex) override;

    TwPath m_path{u"/"};
    TwAuthToken m_authToken;
    uint32_t m_flags = 0;
    uint32_t m_deletionFlags = 0;
    uint32_t m_vid = 0;
};

// A counter increment: adds "init_val" uint64 and "incr_amnt" uint64 (both required).
class TwCounterMsg : public TwPathMsg {
public:
    TwCounterMsg() = default;
    TwCounterMsg(const TwPath& path, const TwAuthToken& token, uint64_t initVal, uint64_t incrAmnt, uint32_t vid);
    void exchange(TwRecordExchange& ex) override;

    uint64_t m_initVal = 0;
    uint64_t m_incrAmnt = 0;
};

// A conditional counter increment: adds "init_val", "if_equal_val" and "incr_amnt" (uint64,
// required).
class TwIncrCounterIfEqualMsg : public TwPathMsg {
public:
    TwIncrCounterIfEqualMsg() = default;
    TwIncrCounterIfEqualMsg(const TwPath& path, const TwAuthToken& token, uint64_t initVal, uint64_t ifEqualVal,
                            uint64_t incrAmnt, uint32_t vid);
    void exchange(TwRecordExchange& ex) override;

    uint64_t getInitVal() const { return m_initVal; }
    uint64_t getIfEqualVal() const { return m_ifEqualVal; }
    uint64_t getIncrAmnt() const { return m_incrAmnt; }

    uint64_t m_initVal = 0;
    uint64_t m_ifEqualVal = 0;
    uint64_t m_incrAmnt = 0;
};

// One object's record with a status: the body of "SaveObject" and of the object and counter
// replies.
//     "authtok" token required, "DsObjRec" record required (flag 32, empty when none),
//     "status" uint32 required, "flags" uint32 required, "vid" uint32 0
class TwDatastoreMsg : public TwObject {
public:
    TwDatastoreMsg();
    // Copies the object's record.
    TwDatastoreMsg(const TwAuthToken& token, TwDatastoreObject& object, uint32_t status, uint32_t flags, uint32_t vid);
    TwDatastoreMsg(const TwAuthToken& token, const TwRecord& record, uint32_t status, uint32_t flags, uint32_t vid);
    // Move the object's record into the message and delete the object; the form without a
    // token gives the default token with user id -1. A null object gives no record.
    TwDatastoreMsg(const TwAuthToken& token, std::unique_ptr<TwDatastoreObject> object, uint32_t status,
                   uint32_t flags, uint32_t vid);
    TwDatastoreMsg(std::unique_ptr<TwDatastoreObject> object, uint32_t status, uint32_t flags, uint32_t vid);
    // Take the record over (null: none); the form without a token as above.
    TwDatastoreMsg(const TwAuthToken& token, std::unique_ptr<TwRecord> record, uint32_t status, uint32_t flags,
                   uint32_t vid);
    TwDatastoreMsg(std::unique_ptr<TwRecord> record, uint32_t status, uint32_t flags, uint32_t vid);
    ~TwDatastoreMsg() override;
    void exchange(TwRecordExchange& ex) override;

    // The record moves out; the message keeps none.
    std::unique_ptr<TwRecord> takeRecord();
    // The record moves out as the datastore object of its type (null without a record).
    std::unique_ptr<TwDatastoreObject> takeObject();

    TwAuthToken m_authToken;
    std::unique_ptr<TwRecord> m_record;
    uint32_t m_status = 0;
    uint32_t m_flags = 0;
    uint32_t m_vid = 0;
};

// The change id of one bucket.
//     "auth_tok" token required, "bucket" uint32 required, "chid" int64 required, "vid" uint32 0
class TwBucketChidMsg : public TwObject {
public:
    TwBucketChidMsg() = default;
    TwBucketChidMsg(const TwAuthToken& token, uint32_t bucket, int64_t chid, uint32_t vid);
    void exchange(TwRecordExchange& ex) override;

    uint32_t getBucket() const { return m_bucket; }
    int64_t getChid() const { return m_chid; }

    TwAuthToken m_authToken;
    uint32_t m_bucket = 0xFFFFFFFFu;
    int64_t m_chid = 0;
    uint32_t m_vid = 0;
};

// One query.  "query" TwQuery object required, "authtok" token required, "vid" uint32 0
class TwQueryMsg : public TwObject {
public:
    TwQueryMsg();
    TwQueryMsg(std::unique_ptr<TwQuery> query, const TwAuthToken& token, uint32_t vid);
    ~TwQueryMsg() override;
    void exchange(TwRecordExchange& ex) override;

    std::unique_ptr<TwQuery> m_query;
    TwAuthToken m_authToken;
    uint32_t m_vid = 0;
};

// A search request: "querydata" the search's request record (required), "authtok" token
// required, "vid" uint32 0 (for a user search also the volume that runs it). The two requests
// share the layout but not the class, so that neither body passes for the other.
class TwRelaySearchRequest : public TwObject {
public:
    // An empty search.
    TwRelaySearchRequest();
    // Copies the request.
    TwRelaySearchRequest(const TwSearchQueryData& data, const TwAuthToken& token, uint32_t vid);
    ~TwRelaySearchRequest() override;
    void exchange(TwRecordExchange& ex) override;

    const TwSearchQueryData& getQueryData() const { return *m_queryData; }

    std::unique_ptr<TwSearchQueryData> m_queryData;
    TwAuthToken m_authToken;
    uint32_t m_vid = 0;
};

// A file and folder search.
class TwSearchQueryMsg : public TwRelaySearchRequest {
public:
    using TwRelaySearchRequest::TwRelaySearchRequest;
};

// A user search.
class TwUserSearchQueryMsg : public TwRelaySearchRequest {
public:
    using TwRelaySearchRequest::TwRelaySearchRequest;
};

// One query callback relayed to the client, or a result count.
//     "DsObjRec" record required (flag 32), "type" int32 required, "moreComing" bool required,
//     "changes" TwRecordChanges object required, "path" path required, "chid" int64 required,
//     "status" uint32 0, "res_count" uint32 4294967295
class TwRemoteQueryResult : public TwObject {
public:
    enum Type : int32_t {
        NONE = 0,
        UPDATE = 1,
        REMOVE = 2,
        UPDATES_COMPLETE = 3,
        ACCESS_REVOKED = 4,
        ACL_UPDATE = 5,
        REOPENING = 6,
        ERROR = 7,
        RESULT_COUNT = 8,
        FAIL_TEST_SPEC = 9,
    };
    TwRemoteQueryResult();
    explicit TwRemoteQueryResult(int32_t type);
    // An access revocation (type 4).
    TwRemoteQueryResult(const TwPath& path, int64_t chid, bool moreComing);
    // Takes the record and the changes (either may be null); "chid" is the record's own.
    TwRemoteQueryResult(int32_t type, std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                        bool moreComing);
    // A result count (type 8).
    TwRemoteQueryResult(uint32_t status, uint32_t count);
    ~TwRemoteQueryResult() override;
    void exchange(TwRecordExchange& ex) override;

    int32_t getType() const { return m_type; }
    const TwPath& getPath() const { return m_path; }
    int64_t getChid() const { return m_chid; }
    uint32_t getStatus() const { return m_status; }
    uint32_t getCount() const { return m_resCount; }
    bool getMoreComing() const { return m_moreComing; }
    std::unique_ptr<TwRecord> takeRecord() { return std::move(m_record); }
    std::unique_ptr<TwRecordChanges> takeChanges() { return std::move(m_changes); }

    std::unique_ptr<TwRecord> m_record;
    int32_t m_type = NONE;
    bool m_moreComing = false;
    std::unique_ptr<TwRecordChanges> m_changes;
    TwPath m_path{u"/"};
    int64_t m_chid = 0;
    uint32_t m_status = 0;
    uint32_t m_resCount = 0xFFFFFFFFu;
};

// "schema_vers" uint32 required.
class TwSchemaMsg : public TwObject {
public:
    explicit TwSchemaMsg(uint32_t version = 0) : m_schemaVersion(version) {}
    void exchange(TwRecordExchange& ex) override;
    uint32_t getSchemaVersion() const { return m_schemaVersion; }
    void setSchemaVersion(uint32_t version) { m_schemaVersion = version; }

    uint32_t m_schemaVersion;
};

// A rejected request's volume: "vid" (the server's configured volume id) and "reqvid" (the one
// the request asked for), both uint32 required.
class TwVolValidateMessage : public TwObject {
public:
    TwVolValidateMessage(uint32_t vid = 0, uint32_t reqVid = 0) : m_vid(vid), m_reqVid(reqVid) {}
    void exchange(TwRecordExchange& ex) override;
    uint32_t getVid() const { return m_vid; }
    uint32_t getReqVid() const { return m_reqVid; }

    uint32_t m_vid;
    uint32_t m_reqVid;
};
