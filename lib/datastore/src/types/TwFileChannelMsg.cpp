#include "TwFileChannelMsg.h"

#include "TwOwnedField.h"
#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwFileMsg> s_msgFactory(typeid(TwFileMsg), u"TwFileMsg", u"TwObject");
const TwObjectFactoryT<TwFileChanStatus> s_statusFactory(typeid(TwFileChanStatus), u"TwFileChanStatus",
                                                         u"TwObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

const char16_t* const kStatusNames[] = {
    u"ok",
    u"quota exceeded",
    u"access denied",
    u"invalid",
    u"temporary system error",
    u"fatal system error",
    u"file not needed because of hash match",
    u"file rejected because of hash mismatch",
};
}  // namespace

TwFileMsg::TwFileMsg() = default;

TwFileMsg::TwFileMsg(const TwPath& groupPath, const char16_t* groupKey, int64_t offset, int64_t bytesRequested,
                     std::unique_ptr<TwFileHash> hash)
    : m_groupPath(groupPath),
      m_groupKey(groupKey ? groupKey : u""),
      m_offset(offset),
      m_bytesRequested(bytesRequested),
      m_hash(std::move(hash)) {}

TwFileMsg::~TwFileMsg() = default;

void TwFileMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("group_path", m_groupPath, kKeep);
    ex.exchange("group_key", m_groupKey, kKeep);
    ex.exchange("offset", m_offset, kKeep);
    ex.exchange("bytes_requested", m_bytesRequested, kKeep);
    ex.exchangeWithDefault("resumption", m_resumption, false, kKeep);
    twExchangeOwned(ex, "hash", m_hash, kKeep);
    ex.exchangeWithDefault("transform_query", m_transformQuery, TwString(), kKeep);
    ex.exchangeWithDefault("transform_type", m_transformType, uint8_t(0), kKeep);
}

TwFileChanStatus::TwFileChanStatus(uint32_t status, const char16_t* description)
    : m_status(status), m_description(description ? description : u"") {}

TwFileChanStatus::~TwFileChanStatus() = default;

const char16_t* TwFileChanStatus::statusName(uint32_t status) {
    return status <= 7 ? kStatusNames[status] : u"UNKNOWN STATUS CODE";
}

const char16_t* TwFileChanStatus::statusName() const { return statusName(m_status); }

void TwFileChanStatus::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("status", m_status, kKeep);
    ex.exchange("descrip", m_description, kKeep);
}
