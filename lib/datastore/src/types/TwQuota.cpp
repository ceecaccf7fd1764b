#include "TwQuota.h"

#include "TwLog.h"
#include "TwOwnedField.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.quota");

namespace {
const TwObjectFactoryT<TwResourceRecord> s_recordFactory(typeid(TwResourceRecord), u"TwResourceRecord", u"TwObject");
const TwObjectFactoryT<TwResourceMetrics> s_metricsFactory(typeid(TwResourceMetrics), u"TwResourceMetrics",
                                                           u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint8_t kLocalResolved = TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED;

const char16_t* const kKeys[] = {
    u"none",
    u"non_jpg_photo_storage",
    u"tmp_orig_jpg_photo_storage",
    u"perm_orig_jpg_photo_storage",
    u"downsized_jpg_photo_storage",
    u"default_file_storage",
    u"pending_file_storage",
    u"committed_file_storage",
    u"pending_external_storage",
    u"committed_external_storage",
};

// The order in which keys are matched to their types.
const int32_t kLookupOrder[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 5};

void readMap(const TwRecord& record, TwResourceMetrics::ResourceMap& out) {
    out.clear();
    record.get("resource_map", out);
}

// "resource_map" is required: it is written even while the map is empty.
void writeMap(TwRecord& record, const TwResourceMetrics::ResourceMap& resources) {
    if (resources.empty() && !record.findField("resource_map").isValid())
        record.getOrAddField("resource_map").makeRecord(1);
    twSaveObjectMap(record, "resource_map", resources, kKeep);
}

}  // namespace

const char16_t* getResourceKey(int32_t type) {
    if (type < 0 || type > 9) {
        TW_LOG_ERROR(s_log, "getResourceKey: bad rtype " << type);
        return u"invalid_resource";
    }
    return kKeys[type];
}

int32_t getResourceType(const TwString& key) {
    for (int32_t type : kLookupOrder)
        if (key == kKeys[type])
            return type;
    TW_LOG_ERROR(s_log, "unknown resource key " << key);
    return -1;
}

TwResourceRecord::~TwResourceRecord() = default;

void TwResourceRecord::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("quota", m_quota, kKeep);
    ex.exchangeWithDefault("rusage", m_usage, int64_t(0), kLocalResolved);
    ex.exchangeWithDefault("external_usage", m_externalUsage, int64_t(0), kKeep);
}

TwResourceMetrics::TwResourceMetrics() {
    setSp(5000);
    setReadOnlyFlags();
}

TwResourceMetrics::~TwResourceMetrics() = default;

void TwResourceMetrics::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    if (ex.isLoading())
        ex.exchange("resource_map", m_resources, kKeep);
    else
        writeMap(ex.getRecord(), m_resources);
}

int64_t TwResourceMetrics::getQuota(int32_t type) const {
    const TwString key = getResourceKey(type);
    auto it = m_resources.find(key);
    if (it == m_resources.end()) {
        TW_LOG_DEBUG2(s_log, "quota not found for key " << key);
        return 0;
    }
    return it->second.getQuota();
}

int64_t TwResourceMetrics::getUsage(int32_t type) const {
    const TwString key = getResourceKey(type);
    auto it = m_resources.find(key);
    if (it == m_resources.end()) {
        TW_LOG_DEBUG2(s_log, "usage not found for key " << key);
        return 0;
    }
    return it->second.getUsage();
}

int64_t TwResourceMetrics::getExternalUsage(int32_t type) const {
    const TwString key = getResourceKey(type);
    auto it = m_resources.find(key);
    if (it == m_resources.end()) {
        TW_LOG_DEBUG2(s_log, "external usage not found for key " << key);
        return 0;
    }
    return it->second.getExternalUsage();
}

int64_t TwResourceMetrics::getDefaultStorageUsage() const {
    int64_t total = 0;
    for (const auto& entry : m_resources) {
        const int32_t type = getResourceType(entry.first);
        const int64_t usage = entry.second.getUsage();
        if (type == TW_RESOURCE_DEFAULT_FILE_STORAGE) {
            total += usage;
            continue;
        }
        const int64_t quota = getQuota(type);
        if (quota == -1)
            continue;
        if (usage > quota) {
            const int64_t overflow = usage - quota;
            total += overflow;
            TW_LOG_DEBUG2(s_log, "counting " << overflow << " overflow bytes from rtype " << entry.first
                                             << " to default file storage quota");
        }
    }
    return total;
}

void TwResourceMetrics::setQuota(int32_t type, int64_t quota) {
    const TwString key = getResourceKey(type);
    auto it = m_resources.find(key);
    if (it == m_resources.end()) {
        TW_LOG_DEBUG2(s_log, "setQuota: initializing resource record for key " << key);
        m_resources.emplace(key, TwResourceRecord(quota, 0, 0));
        return;
    }
    it->second.setQuota(quota);
}

void TwResourceMetrics::setUsage(int32_t type, int64_t usage) {
    const TwString key = getResourceKey(type);
    auto it = m_resources.find(key);
    if (it == m_resources.end()) {
        TW_LOG_DEBUG2(s_log, "setUsage: initializing resource record for key " << key);
        m_resources.emplace(key, TwResourceRecord(0, usage, 0));
        return;
    }
    it->second.setUsage(usage);
}

void TwResourceMetrics::setExternalUsage(int32_t type, int64_t usage) {
    const TwString key = getResourceKey(type);
    auto it = m_resources.find(key);
    if (it == m_resources.end()) {
        TW_LOG_DEBUG2(s_log, "setUsage: initializing resource record for key " << key);
        m_resources.emplace(key, TwResourceRecord(0, 0, usage));
        return;
    }
    it->second.setExternalUsage(usage);
}

namespace {
void impactIn(TwResourceMetrics::ResourceMap& resources, int32_t type, int64_t change) {
    const TwString key = getResourceKey(type);
    auto it = resources.find(key);
    if (it == resources.end())
        resources.emplace(key, TwResourceRecord(0, change, 0));
    else
        it->second.setUsage(it->second.getUsage() + change);
}
}  // namespace

void TwResourceMetrics::impactUsage(int32_t type, int64_t change) { impactIn(m_resources, type, change); }

void TwResourceMetrics::clearUsage() {
    for (auto& entry : m_resources)
        entry.second.setUsage(0);
}

void TwResourceMetrics::clearExternalUsage() {
    for (auto& entry : m_resources)
        entry.second.setExternalUsage(0);
}

void TwResourceMetrics::impactUsage(TwRecord& record, int32_t type, int64_t change) {
    TW_LOG_DEBUG2(s_log, "impactUsage: " << getResourceKey(type) << ": impact= " << change);
    ResourceMap resources;
    readMap(record, resources);
    impactIn(resources, type, change);
    writeMap(record, resources);
}

void TwResourceMetrics::setUsage(TwRecord& record, int32_t type, int64_t usage) {
    ResourceMap resources;
    readMap(record, resources);
    const TwString key = getResourceKey(type);
    auto it = resources.find(key);
    if (it == resources.end())
        resources.emplace(key, TwResourceRecord(0, usage, 0));
    else
        it->second.setUsage(usage);
    writeMap(record, resources);
}
