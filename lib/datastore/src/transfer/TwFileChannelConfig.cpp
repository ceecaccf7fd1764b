#include "TwFileChannelConfig.h"

#include "TwConfigElement.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.file.channel");

// --- Configuration -------------------------------------------------------------------------------

TwFileChannelConfig* TwFileChannelConfig::instance() {
    static std::once_flag once;
    static TwFileChannelConfig* config = nullptr;
    std::call_once(once, [] { config = new TwFileChannelConfig(); });
    return config;
}

TwFileChannelConfig::TwFileChannelConfig() : TwConfigListener(u"TwFileChannelConfig", true) {}

TwFileChannelConfig::~TwFileChannelConfig() = default;

void TwFileChannelConfig::configure(TwConfigElement* root) {
    TwConfigElementPtr element;
    root->getChild(element, u"kopra_on_demand", false);
    if (!element)
        return;
    TwString url;
    element->getAttribute(url, u"base_url", true);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_baseUrl = url;
    }
    TW_LOG_INFO(s_log, "Kopra-on-Demand base URL: " << url);
}

TwString TwFileChannelConfig::getBaseUrl() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_baseUrl;
}

// --- Metrics -------------------------------------------------------------------------------------

namespace {

struct CounterName {
    uint32_t code;
    const char16_t* name;
};

const CounterName kCounterNames[] = {
    {0, u"success"},
    {1, u"quota_error"},
    {2, u"access_denied"},
    {3, u"invalid"},
    {6, u"not_needed"},
    {7, u"conflict"},
    {8, u"connection_closed"},
    {10001, u"get_info_lookup/volume_error"},
    {10002, u"send_file_response/io_exception"},
    {10003, u"send_file_response/storage_exception"},
    {10004, u"storage_prefs_lookup/reconciliation_failure"},
    {10005, u"storage_prefs_lookup/storage_file_creation/exception"},
    {10006, u"storage_prefs_lookup/storage_file_creation/error"},
    {10007, u"storage_prefs_lookup/listener/volume_error"},
    {10008, u"get_file_request/canceled"},
    {10009, u"quota_lookup/listener/volume_error"},
    {10010, u"push_request/listener/volume_error"},
    {10011, u"set_present_on_server/listener/upload_interrupted"},
    {10012, u"set_present_on_server/listener/volume_error"},
    {10013, u"err_sys_temp_program_error"},
};

const char16_t* const kPrefix = u"/file_channel/";

}  // namespace

TwFileTransferMetrics::TwFileTransferMetrics() { Impl::instance(); }

TwFileTransferMetrics::Impl& TwFileTransferMetrics::Impl::instance() {
    static std::once_flag once;
    static Impl* impl = nullptr;
    // Never destroyed: the metric manager may walk its providers while the process exits.
    std::call_once(once, [] { impl = new Impl(); });
    return *impl;
}

TwFileTransferMetrics::Impl::Impl() {
    for (const CounterName& entry : kCounterNames)
        m_counters[entry.code] = new TwCounterMetric(TwString(kPrefix) + entry.name);
    for (const auto& entry : m_counters)
        m_ordered.push_back(entry.second);
    registerWithManager();
}

TwFileTransferMetrics::Impl::~Impl() {
    unregisterFromManager();
    for (auto& entry : m_counters)
        delete entry.second;
}

std::vector<TwMetric*> TwFileTransferMetrics::Impl::getMetrics() { return m_ordered; }

TwCounterMetric* TwFileTransferMetrics::Impl::find(uint32_t code) const {
    auto it = m_counters.find(code);
    return it == m_counters.end() ? nullptr : it->second;
}

void TwFileTransferMetrics::increment(uint32_t code, uint32_t fallback) {
    Impl& impl = Impl::instance();
    TwCounterMetric* counter = impl.find(code);
    if (!counter && fallback != 0)
        counter = impl.find(fallback);
    if (!counter)
        counter = impl.find(ERR_SYS_TEMP_PROGRAM_ERROR);
    counter->add(1);
}
