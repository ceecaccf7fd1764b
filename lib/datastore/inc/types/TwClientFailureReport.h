#pragma once
// Reports of repeated transfer and download failures, saved as datastore objects into the
// user's bucket. Times are milliseconds since 1970-01-01 UTC. Every field is required, flag 128.
//
//     TwClientFailureReportObject             "cfr_ts" int64, "cfr_ws" path, "cfr_user" uint32
//     TwClientFailureSummaryReportObject      + "summary_since" int64, "summaries" list of
//                                               SummaryInfo ("descr" text, "count" uint32)
//     TwClientFileTransferFailureReportObject + "group_id" path, "version_key" text, "descr"
//                                               text ("upload"/"download"), "time_span" int64,
//                                               "weight_threshold" uint32, "filure_since" int64,
//                                               "failures" list of FailureInfo ("status"
//                                               uint32, "count" uint32)
//     TwClientSyncDownloadFailure             + "obj_dsid" dsid, "vol_reason" text,
//                                               "batch_failure" bool; its "f" is 12
#include <cstdint>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwClientFailureReportObject : public TwDatastoreObject {
public:
    // "cfr_ts" now, an empty workspace and user 0.
    TwClientFailureReportObject();
    ~TwClientFailureReportObject() override;

    void exchange(TwRecordExchange& ex) override;

    // Sets the workspace and user, and the path to the user's bucket's working dsid.
    void setOwner(const TwPath& workspace, uint32_t user);
    void setTimestamp(int64_t millis) { m_timestamp = millis; }
    int64_t getTimestamp() const { return m_timestamp; }
    const TwPath& getWorkspace() const { return m_workspace; }
    uint32_t getUser() const { return m_user; }

private:
    int64_t m_timestamp;
    TwPath m_workspace{u'/'};
    uint32_t m_user = 0;
};

class TwClientFailureSummaryReportObject : public TwClientFailureReportObject {
public:
    class SummaryInfo : public TwObject {
    public:
        SummaryInfo() = default;
        SummaryInfo(const TwString& description, uint32_t count) : m_description(description), m_count(count) {}
        SummaryInfo(const SummaryInfo&) = default;
        SummaryInfo(SummaryInfo&&) = default;
        SummaryInfo& operator=(const SummaryInfo&) = default;
        SummaryInfo& operator=(SummaryInfo&&) = default;
        ~SummaryInfo() override;
        void exchange(TwRecordExchange& ex) override;
        const TwString& getDescription() const { return m_description; }
        uint32_t getCount() const { return m_count; }

    private:
        TwString m_description;
        uint32_t m_count = 0;
    };
    using Summaries = std::vector<SummaryInfo>;

    TwClientFailureSummaryReportObject() = default;
    TwClientFailureSummaryReportObject(int64_t since, const Summaries& summaries)
        : m_since(since), m_summaries(summaries) {}
    ~TwClientFailureSummaryReportObject() override;

    void exchange(TwRecordExchange& ex) override;
    int64_t getSummarySince() const { return m_since; }
    const Summaries& getSummaries() const { return m_summaries; }

private:
    int64_t m_since = 0;
    Summaries m_summaries;
};

class TwClientFileTransferFailureReportObject : public TwClientFailureReportObject {
public:
    class FailureInfo : public TwObject {
    public:
        FailureInfo() = default;
        FailureInfo(uint32_t status, uint32_t count) : m_status(status), m_count(count) {}
        FailureInfo(const FailureInfo&) = default;
        FailureInfo& operator=(const FailureInfo&) = default;
        ~FailureInfo() override;
        void exchange(TwRecordExchange& ex) override;
        uint32_t getStatus() const { return m_status; }
        uint32_t getCount() const { return m_count; }

    private:
        uint32_t m_status = 0;
        uint32_t m_count = 0;
    };
    using Failures = std::vector<FailureInfo>;

    TwClientFileTransferFailureReportObject() = default;
    TwClientFileTransferFailureReportObject(const TwPath& group, const TwString& versionKey,
                                            const TwString& description, int64_t timeSpan, uint32_t weightThreshold,
                                            int64_t failureSince, const Failures& failures);
    ~TwClientFileTransferFailureReportObject() override;

    void exchange(TwRecordExchange& ex) override;
    const TwPath& getGroupId() const { return m_group; }
    const TwString& getVersionKey() const { return m_versionKey; }
    const TwString& getDescription() const { return m_description; }
    int64_t getTimeSpan() const { return m_timeSpan; }
    uint32_t getWeightThreshold() const { return m_weightThreshold; }
    int64_t getFailureSince() const { return m_failureSince; }
    const Failures& getFailures() const { return m_failures; }

private:
    TwPath m_group{u'/'};
    TwString m_versionKey;
    TwString m_description;
    int64_t m_timeSpan = 0;
    uint32_t m_weightThreshold = 0;
    int64_t m_failureSince = 0;
    Failures m_failures;
};

class TwClientSyncDownloadFailure : public TwClientFailureReportObject {
public:
    TwClientSyncDownloadFailure();
    TwClientSyncDownloadFailure(const TwDsId& object, const TwString& reason, bool batch);
    ~TwClientSyncDownloadFailure() override;

    void exchange(TwRecordExchange& ex) override;
    const TwDsId& getObjectDsId() const { return m_object; }
    const TwString& getReason() const { return m_reason; }
    bool isBatchFailure() const { return m_batch; }

private:
    TwDsId m_object;
    TwString m_reason;
    bool m_batch = false;
};
