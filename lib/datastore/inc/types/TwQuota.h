#pragma once
// A user's storage quotas and usage: one TwResourceMetrics object whose "resource_map" (required,
// flag 128) maps each resource key to a TwResourceRecord.
//
// TwResourceRecord fields: "quota" (int64, required, flag 128; -1 means unlimited), "rusage"
// (int64, default 0, flag 5), "external_usage" (int64, default 0, flag 128).
//
// Resource types and keys: 0 "none", 1 "non_jpg_photo_storage", 2 "tmp_orig_jpg_photo_storage",
// 3 "perm_orig_jpg_photo_storage", 4 "downsized_jpg_photo_storage", 5 "default_file_storage",
// 6 "pending_file_storage", 7 "committed_file_storage", 8 "pending_external_storage",
// 9 "committed_external_storage"; any other type has the key "invalid_resource", any other key
// the type -1.
#include <cstdint>
#include <map>

#include "TwDatastoreObject.h"
#include "TwObject.h"
#include "TwString.h"

enum : int32_t {
    TW_RESOURCE_NONE = 0,
    TW_RESOURCE_NON_JPG_PHOTO = 1,
    TW_RESOURCE_TMP_ORIG_JPG_PHOTO = 2,
    TW_RESOURCE_PERM_ORIG_JPG_PHOTO = 3,
    TW_RESOURCE_DOWNSIZED_JPG_PHOTO = 4,
    TW_RESOURCE_DEFAULT_FILE_STORAGE = 5,
    TW_RESOURCE_PENDING_FILE_STORAGE = 6,
    TW_RESOURCE_COMMITTED_FILE_STORAGE = 7,
    TW_RESOURCE_PENDING_EXTERNAL_STORAGE = 8,
    TW_RESOURCE_COMMITTED_EXTERNAL_STORAGE = 9,
};

// The key of a resource type; "invalid_resource" (logged) for any other type.
const char16_t* getResourceKey(int32_t type);
// The type of a key; -1 (logged) for any other key.
int32_t getResourceType(const TwString& key);

class TwResourceRecord : public TwObject {
public:
    // Every value -1.
    TwResourceRecord() = default;
    TwResourceRecord(int64_t quota, int64_t usage, int64_t externalUsage)
        : m_quota(quota), m_usage(usage), m_externalUsage(externalUsage) {}
    TwResourceRecord(const TwResourceRecord&) = default;
    TwResourceRecord& operator=(const TwResourceRecord&) = default;
    ~TwResourceRecord() override;

    void exchange(TwRecordExchange& ex) override;

    int64_t getQuota() const { return m_quota; }
    void setQuota(int64_t quota) { m_quota = quota; }
    int64_t getUsage() const { return m_usage; }
    void setUsage(int64_t usage) { m_usage = usage; }
    int64_t getExternalUsage() const { return m_externalUsage; }
    void setExternalUsage(int64_t usage) { m_externalUsage = usage; }

private:
    int64_t m_quota = -1;
    int64_t m_usage = -1;
    int64_t m_externalUsage = -1;
};

class TwResourceMetrics : public TwDatastoreObject {
public:
    using ResourceMap = std::map<TwString, TwResourceRecord>;

    // An empty map, "sp" 5000 and "f" 6 (read-only: downloaded, never uploaded).
    TwResourceMetrics();
    ~TwResourceMetrics() override;

    void exchange(TwRecordExchange& ex) override;

    // 0 when the map has no entry for the type.
    int64_t getQuota(int32_t type) const;
    int64_t getUsage(int32_t type) const;
    int64_t getExternalUsage(int32_t type) const;
    // The usage that falls on the "default_file_storage" quota: its own usage plus, for every
    // other entry whose type's quota is not -1, the usage above that quota.
    int64_t getDefaultStorageUsage() const;

    // A missing entry is created with the other values 0.
    void setQuota(int32_t type, int64_t quota);
    void setUsage(int32_t type, int64_t usage);
    void setExternalUsage(int32_t type, int64_t usage);
    void impactUsage(int32_t type, int64_t change);
    void clearUsage();
    void clearExternalUsage();

    const ResourceMap& getResourceMap() const { return m_resources; }

    // On the record of a stored TwResourceMetrics, changing only its "resource_map" (created when
    // missing). An entry that does not load throws and nothing is written.
    static void impactUsage(TwRecord& record, int32_t type, int64_t change);
    static void setUsage(TwRecord& record, int32_t type, int64_t usage);

private:
    ResourceMap m_resources;
};
