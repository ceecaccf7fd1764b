#include "TwDiffSyncRequest.h"

#include "TwLog.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.diffsync.request");

namespace {
const TwObjectFactoryT<TwDiffSyncRequest> s_factory(typeid(TwDiffSyncRequest), u"TwDiffSyncRequest", u"TwFileGroup");
const uint32_t kDeltaUploadPriority = 2147483647u;
}  // namespace

TwDiffSyncRequest::TwDiffSyncRequest() = default;

TwDiffSyncRequest::TwDiffSyncRequest(const TwDsId& target, const TwString& targetKey)
    : m_state(SIGNATURE_PENDING), m_target(target), m_targetKey(targetKey) {}

TwDiffSyncRequest::~TwDiffSyncRequest() = default;

void TwDiffSyncRequest::exchange(TwRecordExchange& ex) {
    TwFileGroup::exchange(ex);
    ex.exchangeWithDefault("state", m_state, 0u, TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("have_local_target", m_haveLocalTarget, false, 1);
    ex.exchangeWithDefault("target", m_target, TwDsId(), TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("target_key", m_targetKey, TwString(), TwRecordField::KEEP_FLAGS);
}

TwFileInfo* TwDiffSyncRequest::getSignatureInfo() { return getFileInfo(u"signature"); }

bool TwDiffSyncRequest::linkDelta(const TwString& storageKey) {
    TwFileInfo delta;
    try {
        delta.linkToFile(storageKey, u"basic-file", TwMediaTypes::APPLICATION_OCTET_STREAM);
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "error linking to new file at " << storageKey);
        return false;
    }
    delta.setUploadPriority(kDeltaUploadPriority);
    getLocalMap().erase(u"delta");
    getGlobalMap()[u"delta"] = delta;
    return true;
}
