#include "TwInvalidUploadRecord.h"

#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwInvalidUploadRecord> s_factory(typeid(TwInvalidUploadRecord), u"TwInvalidUploadRecord",
                                                        u"TwDatastoreObject");
}  // namespace

TwInvalidUploadRecord::TwInvalidUploadRecord() = default;

TwInvalidUploadRecord::TwInvalidUploadRecord(const TwDsId& groupDsId, const TwString& groupKey,
                                             const TwString& storageKey)
    : m_groupDsId(groupDsId), m_groupKey(groupKey), m_storageKey(storageKey) {}

TwInvalidUploadRecord::~TwInvalidUploadRecord() = default;

void TwInvalidUploadRecord::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("group_dsid", m_groupDsId, TwRecordField::KEEP_FLAGS);
    ex.exchange("group_key", m_groupKey, TwRecordField::KEEP_FLAGS);
    ex.exchange("storage_key", m_storageKey, TwRecordField::KEEP_FLAGS);
}
