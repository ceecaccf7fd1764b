#include "TwDiffSyncRequest.h"

#include "TwLog.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");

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
    ex.exchange("state", m_state, TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("have_local_target", m_haveLocalTarget, false, TwRecordField::LOCAL);
    ex.exchange("target", m_target, TwRecordField::KEEP_FLAGS);
    ex.exchange("target_key", m_targetKey, TwRecordField::KEEP_FLAGS);
}

TwFileInfo* TwDiffSyncRequest::getSignatureInfo() { return getFileInfo(u"signature"); }

TwFileInfo* TwDiffSyncRequest::getDeltaInfo() { return getFileInfo(u"delta"); }

bool TwDiffSyncRequest::addVersionFromFile(const TwString& location, const TwString& storageClass,
                                           const TwString& slot, bool global) {
    // A slot that is taken keeps its version: adding would drop the new file unnoticed.
    if (getFileInfo(slot)) {
        TW_LOG_ERROR(s_log, "error linking to new file at " << location << ": version " << slot << " exists already");
        return false;
    }
    try {
        TwFileInfo version;
        version.linkToFile(location, storageClass, TwMediaTypes::APPLICATION_OCTET_STREAM);
        if (global)
            addGlobalFile(slot.c_str(), version);
        else
            addLocalFile(slot.c_str(), version);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "error linking to new file at " << location);
        return false;
    }
    return true;
}

bool TwDiffSyncRequest::addDelta(const TwString& location) {
    if (!addVersionFromFile(location, u"basic-file", u"delta", true))
        return false;
    getDeltaInfo()->setUploadPriority(kDeltaUploadPriority);
    return true;
}
