#include "TwClientFailureReport.h"

#include "TwDatastoreClock.h"
#include "TwRecordExchange.h"

namespace {
using Summary = TwClientFailureSummaryReportObject;
using Transfer = TwClientFileTransferFailureReportObject;

const TwObjectFactoryT<TwClientFailureReportObject> s_reportFactory(typeid(TwClientFailureReportObject),
                                                                    u"TwClientFailureReportObject",
                                                                    u"TwDatastoreObject");
const TwObjectFactoryT<Summary> s_summaryFactory(typeid(Summary), u"TwClientFailureSummaryReportObject",
                                                 u"TwClientFailureReportObject");
const TwObjectFactoryT<Summary::SummaryInfo> s_summaryInfoFactory(
    typeid(Summary::SummaryInfo), u"TwClientFailureSummaryReportObject::SummaryInfo", u"TwObject");
const TwObjectFactoryT<Transfer> s_transferFactory(typeid(Transfer), u"TwClientFileTransferFailureReportObject",
                                                   u"TwClientFailureReportObject");
const TwObjectFactoryT<Transfer::FailureInfo> s_failureInfoFactory(
    typeid(Transfer::FailureInfo), u"TwClientFileTransferFailureReportObject::FailureInfo", u"TwObject");
const TwObjectFactoryT<TwClientSyncDownloadFailure> s_downloadFactory(typeid(TwClientSyncDownloadFailure),
                                                                      u"TwClientSyncDownloadFailure",
                                                                      u"TwClientFailureReportObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
}  // namespace

TwClientFailureReportObject::TwClientFailureReportObject() : m_timestamp(TwDatastoreClock::nowMillis()) {}

TwClientFailureReportObject::~TwClientFailureReportObject() = default;

void TwClientFailureReportObject::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("cfr_ts", m_timestamp, kKeep);
    ex.exchange("cfr_ws", m_workspace, kKeep);
    ex.exchange("cfr_user", m_user, kKeep);
}

void TwClientFailureReportObject::setOwner(const TwPath& workspace, uint32_t user) {
    m_workspace = workspace;
    m_user = user;
    setPath(TwDsIdManager::instance().getWorkingDsId(user));
}

Summary::SummaryInfo::~SummaryInfo() = default;

void Summary::SummaryInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("descr", m_description, kKeep);
    ex.exchange("count", m_count, kKeep);
}

Summary::~TwClientFailureSummaryReportObject() = default;

void Summary::exchange(TwRecordExchange& ex) {
    TwClientFailureReportObject::exchange(ex);
    ex.exchange("summary_since", m_since, kKeep);
    ex.exchange("summaries", m_summaries, kKeep);
}

Transfer::FailureInfo::~FailureInfo() = default;

void Transfer::FailureInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("status", m_status, kKeep);
    ex.exchange("count", m_count, kKeep);
}

Transfer::TwClientFileTransferFailureReportObject(const TwPath& group, const TwString& versionKey,
                                                  const TwString& description, int64_t timeSpan,
                                                  uint32_t weightThreshold, int64_t failureSince,
                                                  const Failures& failures)
    : m_group(group),
      m_versionKey(versionKey),
      m_description(description),
      m_timeSpan(timeSpan),
      m_weightThreshold(weightThreshold),
      m_failureSince(failureSince),
      m_failures(failures) {}

Transfer::~TwClientFileTransferFailureReportObject() = default;

void Transfer::exchange(TwRecordExchange& ex) {
    TwClientFailureReportObject::exchange(ex);
    ex.exchange("group_id", m_group, kKeep);
    ex.exchange("version_key", m_versionKey, kKeep);
    ex.exchange("descr", m_description, kKeep);
    ex.exchange("time_span", m_timeSpan, kKeep);
    ex.exchange("weight_threshold", m_weightThreshold, kKeep);
    ex.exchange("filure_since", m_failureSince, kKeep);
    ex.exchange("failures", m_failures, kKeep);
}

TwClientSyncDownloadFailure::TwClientSyncDownloadFailure() { setLocalObjectFlags(); }

TwClientSyncDownloadFailure::TwClientSyncDownloadFailure(const TwDsId& object, const TwString& reason, bool batch)
    : m_object(object), m_reason(reason), m_batch(batch) {
    setLocalObjectFlags();
}

TwClientSyncDownloadFailure::~TwClientSyncDownloadFailure() = default;

void TwClientSyncDownloadFailure::exchange(TwRecordExchange& ex) {
    TwClientFailureReportObject::exchange(ex);
    ex.exchange("obj_dsid", m_object, kKeep);
    ex.exchange("vol_reason", m_reason, kKeep);
    ex.exchange("batch_failure", m_batch, kKeep);
}
