#pragma once
// The file channel's process-wide setting and counters.
//
// TwFileChannelConfig reads the optional element kopra_on_demand (attribute base_url, required
// when the element is there): the base URL of the Kopra-on-Demand service, empty until
// configured. TwFileTransferMetrics counts file-transfer outcomes by status code in 20 counters
// "/file_channel/<name>" that the metric manager reports with every other metric: the transfer
// results 0 "success", 1 "quota_error", 2 "access_denied", 3 "invalid", 6 "not_needed",
// 7 "conflict", 8 "connection_closed", and the step failures 10001 to 10013.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TwConfigListener.h"
#include "TwMetric.h"
#include "TwString.h"

class TwFileChannelConfig : public TwConfigListener {
public:
    // Registered with the configuration manager as "TwFileChannelConfig".
    static TwFileChannelConfig* instance();

    // A separate, registered listener (tests build their own).
    TwFileChannelConfig();
    ~TwFileChannelConfig() override;

    void configure(TwConfigElement* root) override;
    // A copy; empty when not configured.
    TwString getBaseUrl() const;

private:
    mutable std::mutex m_lock;
    TwString m_baseUrl;
};

class TwFileTransferMetrics {
public:
    // Codes from 10001: failures inside the file channel's steps.
    enum : uint32_t {
        GET_INFO_LOOKUP_VOLUME_ERROR = 10001,
        SEND_FILE_RESPONSE_IO_EXCEPTION = 10002,
        SEND_FILE_RESPONSE_STORAGE_EXCEPTION = 10003,
        STORAGE_PREFS_LOOKUP_RECONCILIATION_FAILURE = 10004,
        STORAGE_PREFS_LOOKUP_STORAGE_FILE_CREATION_EXCEPTION = 10005,
        STORAGE_PREFS_LOOKUP_STORAGE_FILE_CREATION_ERROR = 10006,
        STORAGE_PREFS_LOOKUP_LISTENER_VOLUME_ERROR = 10007,
        GET_FILE_REQUEST_CANCELED = 10008,
        QUOTA_LOOKUP_LISTENER_VOLUME_ERROR = 10009,
        PUSH_REQUEST_LISTENER_VOLUME_ERROR = 10010,
        SET_PRESENT_ON_SERVER_LISTENER_UPLOAD_INTERRUPTED = 10011,
        SET_PRESENT_ON_SERVER_LISTENER_VOLUME_ERROR = 10012,
        ERR_SYS_TEMP_PROGRAM_ERROR = 10013,
    };

    // Makes sure that the shared counters exist.
    TwFileTransferMetrics();

    // Adds 1 to the counter of the code; else to that of the fallback code (when not 0 and
    // known); else to "err_sys_temp_program_error".
    static void increment(uint32_t code, uint32_t fallback);

    // The shared counters, a metric provider.
    class Impl : public TwMetricProvider {
    public:
        static Impl& instance();
        ~Impl() override;
        // The 20 counters in ascending code order.
        std::vector<TwMetric*> getMetrics() override;
        // The counter of a code; null for a code without one.
        TwCounterMetric* find(uint32_t code) const;

    private:
        Impl();
        std::map<uint32_t, TwCounterMetric*> m_counters;
        std::vector<TwMetric*> m_ordered;
    };
};
