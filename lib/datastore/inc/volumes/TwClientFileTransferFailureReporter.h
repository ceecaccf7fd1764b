#pragma once
// Counts the failed transfers of file versions ("upload" or "download") and saves a report
// when the failures of one version, weighted by their transfer status, reach a configured
// threshold within a configured time span. Counts live in memory only. Inert until a
// configuration with at least one criterion has been applied.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TwClientFailureReporter.h"
#include "TwDsId.h"

class TwClientFileTransferFailureReporter : public TwClientFailureReporter {
public:
    explicit TwClientFileTransferFailureReporter(const TwString& name, TwWorkspaceIdRepository* repository = nullptr);
    ~TwClientFileTransferFailureReporter() override;

    // The "client_failure_report" element: replaces the configuration and forgets all counts.
    void configure(TwConfigElement* element) override;
    void reconfigure(TwConfigElement* element) override { configure(element); }

    // time in milliseconds since 1970, 0 meaning now.
    void notifyTransferFailure(const TwDsId& fileId, const TwString& versionKey, int32_t status, int64_t time);
    void notifyTransferSuccess(const TwDsId& fileId, const TwString& versionKey);
    void notifyVersionObsolete(const TwDsId& fileId, const TwString& versionKey);

    const TwString& getName() const { return m_name; }
    const char* typeName() const override { return "TwClientFileTransferFailureReporter"; }
    // The occurrences held for the version (for the status report and tests).
    size_t getFailureCount(const TwDsId& fileId, const TwString& versionKey);

private:
    struct Criterion {
        int64_t timeSpan;  // seconds
        int32_t threshold;
    };
    struct Occurrence {
        int64_t time;
        int32_t status;
    };
    struct Entry {
        std::deque<Occurrence> queue;
        int64_t window = 0;  // ms
    };
    struct CriterionState {
        size_t criterion;
        int64_t since = 0;
    };

    static TwString keyOf(const TwDsId& fileId, const TwString& versionKey);
    int32_t weightOf(int32_t status) const;
    void recordFailure(const TwDsId& fileId, const TwString& versionKey, int32_t status, int64_t time);
    void sweep(int64_t now);
    void sendReport(const TwDsId& fileId, const TwString& versionKey, const Criterion& criterion, int64_t since,
                    const std::map<int32_t, uint32_t>& counts);

    std::vector<Criterion> m_criteria;
    std::map<uint32_t, int32_t> m_weights;
    std::map<TwString, Entry> m_failures;
    std::map<TwString, std::vector<CriterionState>> m_states;
    std::mutex m_lock;
    int32_t m_maxTotal = 10000;
    bool m_reportSummary = false;
    const TwString m_name;
};

// A reporter for the transfer direction ("upload" or "download") with its own saver on a
// thread task manager; the caller owns it.
std::unique_ptr<TwClientFileTransferFailureReporter> createFileTransferFailureReporter(const TwString& direction);
