#include "TwWipeRequest.h"

#include <string>

#include "TwHash.h"
#include "TwLog.h"
#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwWipeRequest> s_wipeFactory(typeid(TwWipeRequest), u"TwWipeRequest", u"TwDatastoreObject");
const TwObjectFactoryT<TwLogRequest> s_logFactory(typeid(TwLogRequest), u"TwLogRequest", u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const char16_t* const kVector = u"data_wipe";

// Digits drawn without bias from the strong generator: bytes of 250 or more are drawn again.
TwString randomDigits(uint32_t count) {
    TwString digits;
    while (digits.size() < count) {
        uint8_t bytes[32];
        TwHash::instance().random(bytes, sizeof bytes);
        for (uint8_t b : bytes)
            if (b < 250 && digits.size() < count)
                digits.push_back(static_cast<char16_t>(u'0' + b % 10));
    }
    return digits;
}

}  // namespace

TwWipeRequest::TwWipeRequest(uint32_t requesterId, const TwDsId& device) : m_requesterId(requesterId) {
    addMembership(device, kVector, 0, true, false);
    const std::string bucket = std::to_string(device.getBucketId());
    const char16_t* leaf = device.getLeafName();
    const TwString path = u"/" + device.getDomain() + u"/" + fromUtf8(bucket) + u"/data_wipe_" + fromUtf8(bucket) +
                          u"_" + (leaf ? TwString(leaf) : TwString());
    setPath(TwDsId(path));
    m_authenticationKey = randomDigits(KEY_DIGITS);
    setSp(WIPE_SYNC_PASS);
}

TwWipeRequest::~TwWipeRequest() = default;

TwDsId TwWipeRequest::getDeviceDsId() {
    if (TwRefVectorMembership* membership = findMembership(TwDsId(), kVector, false))
        return membership->getVectorPath();
    TW_LOG_ERROR(logCategory(), "cannot find any " << TwString(kVector) << " membership. wipe request dsid = "
                                                   << getPath());
    return TwDsId();
}

void TwWipeRequest::setDevice(const TwDsId& device) {
    removeMemberships(TwDsId(), kVector);
    addMembership(device, kVector, 0, true, false);
}

void TwWipeRequest::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("requester_id", m_requesterId, kKeep);
    ex.exchange("status", m_status, kKeep);
    ex.exchange("num_files_removed", m_numFilesRemoved, kKeep);
    ex.exchange("num_failures", m_numFailures, kKeep);
    ex.exchangeWithDefault("time_completed", m_timeCompleted, int64_t(0), kKeep);
    ex.exchangeWithDefault("authentication_key", m_authenticationKey, TwString(), kKeep);
}

TwLogRequest::~TwLogRequest() = default;

void TwLogRequest::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("workspaceId", m_workspaceId, kKeep);
    ex.exchangeWithDefault("pending", m_pending, false, kKeep);
    ex.exchangeWithDefault("auditToo", m_auditToo, false, kKeep);
}
