#include "TwMetric.h"

#include <algorithm>
#include <ostream>

#include <string>

#include "TwLog.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwTimeValue.h"
#include "TwValue.h"

TW_LOG_CATEGORY(s_log, "framework.metric");
TW_LOG_CATEGORY(s_exchangeLog, "framework.record_exchange");

namespace {

// Field states of a required member on load: found, present with another value type, missing.
enum FieldStatus { FOUND = 0, OTHER_TYPE = 1, MISSING = 2 };

[[noreturn]] void exchangeFailed(const char* key, int status) {
    TW_THROW(s_exchangeLog, TwRecordException(u"exchange of " + fromUtf8(key) + u" failed with status " +
                                              fromUtf8(std::to_string(status))));
}

bool readField(const TwRecord& record, const char* key, TwValue& value) {
    TwRecordField field = record.findField(key);
    return field.isValid() && field.getValue(value);
}

TwPath loadPath(const TwRecord& record, const char* key) {
    TwValue value;
    if (!readField(record, key, value))
        exchangeFailed(key, MISSING);
    TwPath path;
    if (!value.getPath(path))
        exchangeFailed(key, OTHER_TYPE);
    return TwPath(path.getText(), u'/');
}

// The value is unsigned; a writer may have stored it as either integer type.
uint64_t loadUInt64(const TwRecord& record, const char* key) {
    TwValue value;
    if (!readField(record, key, value))
        exchangeFailed(key, MISSING);
    uint64_t number = 0;
    int64_t signedNumber = 0;
    if (value.getUInt64(number))
        return number;
    if (value.getInt64(signedNumber))
        return static_cast<uint64_t>(signedNumber);
    exchangeFailed(key, OTHER_TYPE);
}

// The factory of one metric class: built with the default constructor.
template <class T>
class MetricFactory : public TwObjectFactory {
public:
    MetricFactory(const char16_t* typeName, const char16_t* baseTypeName)
        : TwObjectFactory(typeid(T), typeName, baseTypeName) {
        TwObjectManager::instance().registerFactory(this);
    }
    std::unique_ptr<TwObject> create() const override { return std::make_unique<T>(); }
    std::unique_ptr<TwObjectFactory> clone() const override {
        return std::unique_ptr<TwObjectFactory>(new MetricFactory(*this));
    }
};

// Registered when the library loads, and kept for the life of the process.
const MetricFactory<TwMetric> s_metricFactory(u"TwMetric", u"TwObject");
const MetricFactory<TwCounterMetric> s_counterFactory(u"TwCounterMetric", u"TwMetric");
const MetricFactory<TwGaugeMetric> s_gaugeFactory(u"TwGaugeMetric", u"TwMetric");

}  // namespace

TwMetric::TwMetric() = default;

TwMetric::TwMetric(const TwString& name) : m_path(name, u'/') {}

TwMetric::~TwMetric() = default;

void TwMetric::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    TwRecord& record = ex.getRecord();
    if (ex.isLoading()) {
        // Both read before either is stored, so a failed load leaves the metric as it was.
        TwPath path = loadPath(record, "path");
        const uint64_t value = loadUInt64(record, "value");
        m_path = path;
        set(value);
        return;
    }
    record.getOrAddField("path").setValue(TwValue(m_path), TwRecordField::KEEP_FLAGS);
    record.getOrAddField("value").setValue(TwValue(static_cast<unsigned long long>(getValue())),
                                           TwRecordField::KEEP_FLAGS);
}

void TwMetric::setPath(const TwString& name) {
    m_path = TwPath(name, u'/');
}

void TwMetric::add(uint64_t amount) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    m_value.store(m_value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

void TwMetric::set(uint64_t amount) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    m_value.store(amount, std::memory_order_relaxed);
}

TwCounterMetric::~TwCounterMetric() = default;

TwGaugeMetric::~TwGaugeMetric() = default;

void TwGaugeMetric::decr(uint64_t amount) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    uint64_t value = m_value.load(std::memory_order_relaxed);
    uint64_t result = value - amount;
    if (result > value) {
        TW_LOG_ERROR(s_log, "TwGaugeMetric::decr - underflow detected for metric " << static_cast<const TwMetric*>(this));
        return;
    }
    m_value.store(result, std::memory_order_relaxed);
}

std::ostream& operator<<(std::ostream& os, const TwMetric* metric) {
    if (!metric)
        return os << "null";
    return os << "path=" << metric->getPath() << " val=" << metric->getValue();
}

// ---------------------------------------------------------------------------------------------

TwMetricProvider::~TwMetricProvider() {
    // A last resort for a provider that did not unregister itself.
    if (m_bRegistered)
        TwMetricManager::instance().unregisterProvider(this);
}

void TwMetricProvider::registerWithManager() {
    if (m_bRegistered)
        return;
    TwMetricManager::instance().registerProvider(this);
    m_bRegistered = true;
}

void TwMetricProvider::unregisterFromManager() {
    if (!m_bRegistered)
        return;
    TwMetricManager::instance().unregisterProvider(this);
    m_bRegistered = false;
}

TwMetricVisitor::~TwMetricVisitor() = default;

TwMetricManager& TwMetricManager::instance() {
    static TwMetricManager s_instance;
    return s_instance;
}

void TwMetricManager::registerProvider(TwMetricProvider* provider) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    m_providers.push_back(provider);
}

void TwMetricManager::unregisterProvider(TwMetricProvider* provider) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    auto it = std::find(m_providers.begin(), m_providers.end(), provider);
    if (it != m_providers.end())
        m_providers.erase(it);
}

void TwMetricManager::visitAll(TwMetricVisitor& visitor) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    for (TwMetricProvider* provider : m_providers)
        for (TwMetric* metric : provider->getMetrics())
            visitor.visit(metric);
}

// ---------------------------------------------------------------------------------------------

namespace {
int64_t systemSeconds() {
    return TwTimeValue::now().sec;
}
}  // namespace

TwUptimeMetricProvider::TwUptimeMetricProvider(std::function<int64_t()> clock)
    : m_clock(clock ? std::move(clock) : std::function<int64_t()>(&systemSeconds)),
      m_startTime(static_cast<uint32_t>(m_clock())),
      m_gauge(u"gauge:/uptime") {
    registerWithManager();
}

TwUptimeMetricProvider::~TwUptimeMetricProvider() {
    unregisterFromManager();
}

std::vector<TwMetric*> TwUptimeMetricProvider::getMetrics() {
    m_gauge.set(static_cast<uint64_t>(m_clock() - static_cast<int64_t>(m_startTime)));
    return {&m_gauge};
}
