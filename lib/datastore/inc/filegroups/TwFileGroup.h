#pragma once
// A file in the datastore: a datastore object whose path is the file's id and which holds every
// version of the file's content as a TwFileInfo, keyed by storage key, in two maps: the versions
// shared with the server ("global_map", flag 128) and those this client keeps for itself
// ("local_map", flag 1). A storage key is in at most one of them.
//
// Stored fields after the base fields, in exchange order: "local_map", "global_map",
// "local_replica" (bool, flag 1), "last_key" (text, flag 5), "last_modified" (int64),
// "date_deleted" (int64), "mon_tmp" (bool, flag 1), "over_quota", "shrf_over_quota",
// "pruned_versions" (volume id -> int64), "del_after_replication" (bool), "mi_map" (main type
// -> TwMediaInfo), "mt" (TwMediaType, null by default); then the common-file fields and "c_h".
// Every field has a default (empty, 0, false). A map field that is missing or does not read
// leaves its map empty.
#include <cstdint>
#include <map>
#include <memory>

#include "TwChangeHistory.h"
#include "TwDatastoreObject.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFsCommonFile.h"
#include "TwMediaType.h"
#include "TwString.h"

class TwFileGroup : public TwDatastoreObject, public TwFsCommonFile, public TwChangeTrackableObject {
public:
    using FileInfoMap = std::map<TwString, TwFileInfo>;
    using MediaInfoMap = std::map<TwString, std::shared_ptr<TwMediaInfo>>;
    using PrunedVersions = std::map<TwString, int64_t>;

    // Walks every version: the global map first (in key order, marked global), then the local.
    class FileInfoIterator {
    public:
        explicit FileInfoIterator(TwFileGroup& group);
        // False at the end; the outputs are emptied first. The pointer leads into the group's
        // map and stays valid until the maps change.
        bool next(TwString& key, TwFileInfo*& info, bool& isGlobal);

    private:
        TwFileGroup& m_group;
        FileInfoMap::iterator m_position;
        bool m_inGlobal = true;
    };

    TwFileGroup();
    ~TwFileGroup() override;

    void exchange(TwRecordExchange& ex) override;

    // Add a copy of the version under the key unless either map holds the key (then logged).
    void addGlobalFile(const char16_t* key, const TwFileInfo& info);
    void addLocalFile(const char16_t* key, const TwFileInfo& info);
    // The version under the key in either map; null when there is none.
    TwFileInfo* getFileInfo(const TwString& key);

    // Stores the media info under the type's main type, replacing an earlier one.
    void setMediaInfo(const TwMediaType& type, std::shared_ptr<TwMediaInfo> info);

    FileInfoMap& getGlobalMap() { return m_globalMap; }
    FileInfoMap& getLocalMap() { return m_localMap; }
    const MediaInfoMap& getMediaInfoMap() const { return m_mediaInfos; }
    TwMediaType* getMediaType() const { return m_mediaType.get(); }
    const TwString& getLastKey() const { return m_lastKey; }
    void setLastKey(const TwString& key) { m_lastKey = key; }
    bool isOverQuota() const { return m_overQuota; }
    void setOverQuota(bool over) { m_overQuota = over; }
    bool isMonitoredTemp() const { return m_monTmp; }
    void setMonitoredTemp(bool monitored) { m_monTmp = monitored; }

private:
    void addFile(FileInfoMap& target, const char* operation, const char16_t* key, const TwFileInfo& info);

    FileInfoMap m_localMap;
    FileInfoMap m_globalMap;
    MediaInfoMap m_mediaInfos;
    std::unique_ptr<TwMediaType> m_mediaType;
    int64_t m_lastModified = 0;
    int64_t m_dateDeleted = 0;
    bool m_monTmp = false;
    bool m_localReplica = false;
    bool m_overQuota = false;
    bool m_shrfOverQuota = false;
    TwString m_lastKey;
    PrunedVersions m_prunedVersions;
    bool m_delAfterReplication = false;
};
