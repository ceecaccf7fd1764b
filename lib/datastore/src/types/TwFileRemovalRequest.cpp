#include "TwFileRemovalRequest.h"

#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwFileRemovalRequest> s_factory(typeid(TwFileRemovalRequest), u"TwFileRemovalRequest",
                                                       u"TwDatastoreObject");
}  // namespace

TwFileRemovalRequest::TwFileRemovalRequest() { setLocalObjectFlags(); }

TwFileRemovalRequest::TwFileRemovalRequest(const TwString& storageKey, const TwDsId& group, const TwString& fileKey)
    : m_storageKey(storageKey), m_group(group), m_fileKey(fileKey) {
    setLocalObjectFlags();
}

TwFileRemovalRequest::~TwFileRemovalRequest() = default;

void TwFileRemovalRequest::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchangeWithDefault("frr_storage_key", m_storageKey, TwString(), TwRecordField::LOCAL);
    ex.exchangeWithDefault("frr_dsid", m_group, TwDsId(), TwRecordField::LOCAL);
    ex.exchangeWithDefault("frr_file_info_key", m_fileKey, TwString(), TwRecordField::LOCAL);
}
