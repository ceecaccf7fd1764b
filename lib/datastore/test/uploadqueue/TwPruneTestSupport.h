#pragma once
// Helpers of the pruning tests: a local volume over SQLite in a scratch folder, made by the
// volume manager from a local_volume element (server or client), so that it carries the prune
// callbacks a configured volume gets; file-group records with versions; and a look at the
// records of one type stored in a bucket.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwDatabase.h"
#include "TwDatabaseListener.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwQuery.h"
#include "TwQuota.h"
#include "TwRecord.h"
#include "TwTaskGroup.h"
#include "TwVolumeManager.h"

namespace prunetest {

// A version record: on the server or not, with its predecessor on this volume and a storage key
// named after its key.
inline TwRecord version(const char16_t* key, bool onServer, const char16_t* localPrevious = u"") {
    TwRecord v;
    TwFileInfo().save(v);
    v.set("present_on_server", onServer, 0);
    if (*localPrevious)
        v.set("local_previous_key", TwString(localPrevious), TwRecordField::LOCAL);
    v.set("storage_key", u"file:///store/" + TwString(key), 0);
    return v;
}

// A new file group record (dirty path) holding the versions under their keys.
inline TwRecord fileGroup(const char16_t* path, const std::vector<std::pair<TwString, TwRecord>>& versions) {
    TwRecord group = lvwrite::newRecord(path);
    group.setObjectType(TwFileGroup().getObjectType());
    TwRecord map;
    for (const auto& entry : versions)
        map.set(toUtf8(entry.first).c_str(), entry.second, 0);
    group.set("global_map", map, 0);
    return group;
}

inline bool hasVersion(const TwRecord& group, const char16_t* key) {
    TwRecord map(TwRecord::noStorage);
    return group.get("global_map", map) == 0 && map.findField(toUtf8(key)).isValid() &&
           map.findField(toUtf8(key)).valueType() == TwValue::TYPE_RECORD;
}

// The stored records of the type in the bucket, read from the volume's database.
inline std::vector<TwRecord> storedOfType(TwLocalVolume& volume, int32_t bucket, const TwObjectType& type) {
    struct Collect : TwDatabaseListener {
        std::vector<TwRecord> records;
        void handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) override {
            if (record)
                records.push_back(*record);
        }
    } collect;
    TwQuery query;
    query.setPath(TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(bucket)));
    query.addTest(type, nullptr);
    volume.getDatabase()->executeQuery(query, collect);
    return collect.records;
}

// The metrics record every file-group save in the bucket charges.
inline void createMetrics(TwLocalVolume& volume, int32_t bucket) {
    TwResourceMetrics metrics;
    metrics.setPath(TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(bucket)));
    TwRecord record = *metrics.getRecord(true);
    ASSERT_EQ(0, volume.saveRecord(lvwrite::superToken(), record, 0));
}

// A volume manager of the test's own with one local volume mounted at "/" over SQLite, opened
// with id 3, as a server or a client (logged in as user 5).
struct ConfiguredVolume {
    ScratchDir dir;
    TwVolumeManager manager{false};
    TwLocalVolume* volume = nullptr;

    void configure(bool server) {
        lvwrite::logInAsUser5();
        const std::string xml = std::string("<config><volume_manager><local_volume mount_point='/' id='3' server='") +
                                (server ? "true" : "false") + "'><database type='Sqlite' path='" + dir.native("vol") +
                                "'/></local_volume></volume_manager></config>";
        TwConfigManager config;
        config.loadString(fromUtf8(xml), &manager, false, false, TwConfigManager::LOCAL);
        volume = dynamic_cast<TwLocalVolume*>(manager.getConfiguredVolume(TwPath(u"/", u'/')));
        ASSERT_NE(nullptr, volume);
        ASSERT_TRUE(volume->open());
        createMetrics(*volume, 5);
    }

    // Waits until the volume ran the work its saves handed off.
    void drain() {
        if (volume && volume->getTaskGroup())
            volume->getTaskGroup()->waitForAllTasks();
    }

    std::unique_ptr<TwRecord> stored(const TwPath& path) {
        std::unique_ptr<TwRecord> out;
        if (volume->getFromDb(path, out, nullptr) != 0)
            out.reset();
        return out;
    }

    ~ConfiguredVolume() {
        if (volume)
            volume->close();
        manager.stop();
        TwLoginManagerTestAccess::reset();
    }
};

}  // namespace prunetest
