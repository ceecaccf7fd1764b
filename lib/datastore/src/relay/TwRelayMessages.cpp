#include "TwRelayMessages.h"

#include "TwDatastoreObject.h"
#include "TwQuery.h"
#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwPathMsg> s_pathMsg(typeid(TwPathMsg), u"TwPathMsg", u"TwObject");
const TwObjectFactoryT<TwCounterMsg> s_counterMsg(typeid(TwCounterMsg), u"TwCounterMsg", u"TwPathMsg");
const TwObjectFactoryT<TwIncrCounterIfEqualMsg> s_ifEqualMsg(typeid(TwIncrCounterIfEqualMsg),
                                                             u"TwIncrCounterIfEqualMsg", u"TwPathMsg");
const TwObjectFactoryT<TwDatastoreMsg> s_datastoreMsg(typeid(TwDatastoreMsg), u"TwDatastoreMsg", u"TwObject");
const TwObjectFactoryT<TwBucketChidMsg> s_bucketChidMsg(typeid(TwBucketChidMsg), u"TwBucketChidMsg", u"TwObject");
const TwObjectFactoryT<TwQueryMsg> s_queryMsg(typeid(TwQueryMsg), u"TwQueryMsg", u"TwObject");
const TwObjectFactoryT<TwRemoteQueryResult> s_remoteResult(typeid(TwRemoteQueryResult), u"TwRemoteQueryResult",
                                                           u"TwObject");
const TwObjectFactoryT<TwSchemaMsg> s_schemaMsg(typeid(TwSchemaMsg), u"TwSchemaMsg", u"TwObject");
const TwObjectFactoryT<TwVolValidateMessage> s_volValidate(typeid(TwVolValidateMessage), u"TwVolValidateMessage",
                                                           u"TwObject");

const uint8_t kFlags = 128;
const uint8_t kRecordFlags = 32;

// The default token with user id -1: the identity of counter replies.
TwAuthToken replyToken() {
    TwAuthToken token;
    token.setUserId(0xFFFFFFFFu);
    return token;
}

std::unique_ptr<TwRecord> recordOf(std::unique_ptr<TwDatastoreObject> object) {
    return object ? object->takeRecord(true) : nullptr;
}
}  // namespace

// ----- TwPathMsg

TwPathMsg::TwPathMsg(uint32_t vid) : m_vid(vid) {}

TwPathMsg::TwPathMsg(const TwPath& path, const TwAuthToken& token, uint32_t flags, uint32_t deletionFlags,
                     uint32_t vid)
    : m_path(path), m_authToken(token), m_flags(flags), m_deletionFlags(deletionFlags), m_vid(vid) {}

TwPathMsg::~TwPathMsg() = default;

void TwPathMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("path", m_path, kFlags);
    ex.exchange("authtok", m_authToken, kFlags);
    ex.exchange("flags", m_flags, kFlags);
    ex.exchangeWithDefault("deletion_flags", m_deletionFlags, uint32_t(0), kFlags);
    ex.exchangeWithDefault("vid", m_vid, uint32_t(0), kFlags);
}

// ----- counters

TwCounterMsg::TwCounterMsg(const TwPath& path, const TwAuthToken& token, uint64_t initVal, uint64_t incrAmnt,
                           uint32_t vid)
    : TwPathMsg(path, token, 0, 0, vid), m_initVal(initVal), m_incrAmnt(incrAmnt) {}

void TwCounterMsg::exchange(TwRecordExchange& ex) {
    TwPathMsg::exchange(ex);
    ex.exchange("init_val", m_initVal, kFlags);
    ex.exchange("incr_amnt", m_incrAmnt, kFlags);
}

TwIncrCounterIfEqualMsg::TwIncrCounterIfEqualMsg(const TwPath& path, const TwAuthToken& token, uint64_t initVal,
                                                 uint64_t ifEqualVal, uint64_t incrAmnt, uint32_t vid)
    : TwPathMsg(path, token, 0, 0, vid), m_initVal(initVal), m_ifEqualVal(ifEqualVal), m_incrAmnt(incrAmnt) {}

void TwIncrCounterIfEqualMsg::exchange(TwRecordExchange& ex) {
    TwPathMsg::exchange(ex);
    ex.exchange("init_val", m_initVal, kFlags);
    ex.exchange("if_equal_val", m_ifEqualVal, kFlags);
    ex.exchange("incr_amnt", m_incrAmnt, kFlags);
}

// ----- TwDatastoreMsg

TwDatastoreMsg::TwDatastoreMsg() = default;

TwDatastoreMsg::TwDatastoreMsg(const TwAuthToken& token, TwDatastoreObject& object, uint32_t status, uint32_t flags,
                               uint32_t vid)
    : m_authToken(token), m_status(status), m_flags(flags), m_vid(vid) {
    if (TwRecord* record = object.getRecord(true))
        m_record = std::make_unique<TwRecord>(*record);
}

TwDatastoreMsg::TwDatastoreMsg(const TwAuthToken& token, const TwRecord& record, uint32_t status, uint32_t flags,
                               uint32_t vid)
    : m_authToken(token), m_record(std::make_unique<TwRecord>(record)), m_status(status), m_flags(flags), m_vid(vid) {}

TwDatastoreMsg::TwDatastoreMsg(const TwAuthToken& token, std::unique_ptr<TwDatastoreObject> object, uint32_t status,
                               uint32_t flags, uint32_t vid)
    : m_authToken(token), m_record(recordOf(std::move(object))), m_status(status), m_flags(flags), m_vid(vid) {}

TwDatastoreMsg::TwDatastoreMsg(std::unique_ptr<TwDatastoreObject> object, uint32_t status, uint32_t flags,
                               uint32_t vid)
    : m_authToken(replyToken()), m_record(recordOf(std::move(object))), m_status(status), m_flags(flags), m_vid(vid) {}

TwDatastoreMsg::TwDatastoreMsg(const TwAuthToken& token, std::unique_ptr<TwRecord> record, uint32_t status,
                               uint32_t flags, uint32_t vid)
    : m_authToken(token), m_record(std::move(record)), m_status(status), m_flags(flags), m_vid(vid) {}

TwDatastoreMsg::TwDatastoreMsg(std::unique_ptr<TwRecord> record, uint32_t status, uint32_t flags, uint32_t vid)
    : m_authToken(replyToken()), m_record(std::move(record)), m_status(status), m_flags(flags), m_vid(vid) {}

TwDatastoreMsg::~TwDatastoreMsg() = default;

void TwDatastoreMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("authtok", m_authToken, kFlags);
    ex.exchange("DsObjRec", m_record, kRecordFlags);
    ex.exchange("status", m_status, kFlags);
    ex.exchange("flags", m_flags, kFlags);
    ex.exchangeWithDefault("vid", m_vid, uint32_t(0), kFlags);
}

std::unique_ptr<TwRecord> TwDatastoreMsg::takeRecord() { return std::move(m_record); }

std::unique_ptr<TwDatastoreObject> TwDatastoreMsg::takeObject() {
    if (!m_record)
        return nullptr;
    return TwDatastoreObject::createFromOwnedRecord(std::move(m_record));
}

// ----- TwBucketChidMsg

TwBucketChidMsg::TwBucketChidMsg(const TwAuthToken& token, uint32_t bucket, int64_t chid, uint32_t vid)
    : m_authToken(token), m_bucket(bucket), m_chid(chid), m_vid(vid) {}

void TwBucketChidMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("auth_tok", m_authToken, kFlags);
    ex.exchange("bucket", m_bucket, kFlags);
    ex.exchange("chid", m_chid, kFlags);
    ex.exchangeWithDefault("vid", m_vid, uint32_t(0), kFlags);
}

// ----- TwQueryMsg

TwQueryMsg::TwQueryMsg() = default;

TwQueryMsg::TwQueryMsg(std::unique_ptr<TwQuery> query, const TwAuthToken& token, uint32_t vid)
    : m_query(std::move(query)), m_authToken(token), m_vid(vid) {}

TwQueryMsg::~TwQueryMsg() = default;

void TwQueryMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("query", m_query, kFlags);
    ex.exchange("authtok", m_authToken, kFlags);
    ex.exchangeWithDefault("vid", m_vid, uint32_t(0), kFlags);
}

// ----- TwRemoteQueryResult

TwRemoteQueryResult::TwRemoteQueryResult() = default;

TwRemoteQueryResult::TwRemoteQueryResult(int32_t type) : m_type(type) {}

TwRemoteQueryResult::TwRemoteQueryResult(const TwPath& path, int64_t chid, bool moreComing)
    : m_type(ACCESS_REVOKED), m_moreComing(moreComing), m_path(path), m_chid(chid) {}

TwRemoteQueryResult::TwRemoteQueryResult(int32_t type, std::unique_ptr<TwRecord> record,
                                         std::unique_ptr<TwRecordChanges> changes, bool moreComing)
    : m_record(std::move(record)), m_type(type), m_moreComing(moreComing), m_changes(std::move(changes)) {
    bool found = false;
    if (m_record)
        m_chid = TwDatastoreObject::chidOf(*m_record, &found);
}

TwRemoteQueryResult::TwRemoteQueryResult(uint32_t status, uint32_t count)
    : m_type(RESULT_COUNT), m_status(status), m_resCount(count) {}

TwRemoteQueryResult::~TwRemoteQueryResult() = default;

void TwRemoteQueryResult::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("DsObjRec", m_record, kRecordFlags);
    ex.exchange("type", m_type, kFlags);
    ex.exchange("moreComing", m_moreComing, kFlags);
    ex.exchange("changes", m_changes, kFlags);
    ex.exchange("path", m_path, kFlags);
    ex.exchange("chid", m_chid, kFlags);
    ex.exchangeWithDefault("status", m_status, uint32_t(0), kFlags);
    ex.exchangeWithDefault("res_count", m_resCount, uint32_t(0xFFFFFFFFu), kFlags);
}

// ----- schema and volume validation

void TwSchemaMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("schema_vers", m_schemaVersion, kFlags);
}

void TwVolValidateMessage::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("vid", m_vid, kFlags);
    ex.exchange("reqvid", m_reqVid, kFlags);
}
