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
// -> TwMediaInfo), "mt" (TwMediaType, null by default); then the common-file fields, "c_h" and
// the web link "wl".
// Every field has a default (empty, 0, false). A map field that is missing or does not read
// leaves its map empty.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TwChangeHistory.h"
#include "TwDatastoreObject.h"
#include "TwFileHash.h"
#include "TwException.h"
#include "TwFileInfo.h"
#include "TwFileKeySource.h"
#include "TwFileVersion.h"
#include "TwFsCommonFile.h"
#include "TwMediaType.h"
#include "TwShareableViaWebLink.h"
#include "TwString.h"
#include "TwTestOp.h"
#include "TwVisitorHost.h"

class TwAuthToken;
class TwDatastoreSession;
class TwLocalVolume;
class TwPruneCheck;
class TwTaskGroup;
class TwVersionSuccessorMap;
class TwVolume;

// Raised when the versions of a file group cannot be joined into one history. Carries copies of
// the group's record as it was stored and as it arrived.
class TwFileConflictResolutionException : public TwDatastoreException {
public:
    explicit TwFileConflictResolutionException(const TwString& message);
    TwFileConflictResolutionException(const TwString& message, const TwRecord& oldRecord, const TwRecord& newRecord);

    const TwRecord& getOldRecord() const { return *m_old; }
    const TwRecord& getNewRecord() const { return *m_new; }

private:
    std::shared_ptr<const TwRecord> m_old;
    std::shared_ptr<const TwRecord> m_new;
};

// Names the stored map of pruned versions that a volume's prune check and file filter use: the
// synced "pruned_versions" of a server volume, or the client's own "client_pruned_versions".
struct TwPrunedVersionsField {
    std::string name;
    int isClient;

    // The named field of the group record as a record; an empty record when it is missing.
    TwRecord read(const TwRecord& group) const;
    // Stores the map under the name, client-local (flag 1) or synced (flag 128).
    void write(TwRecord& group, const TwRecord& map) const;

    static const TwPrunedVersionsField SERVER;
    static const TwPrunedVersionsField CLIENT;
};

using TwPrunedMapField = TwPrunedVersionsField;

class TwFileGroup : public TwDatastoreObject,
                    public TwFsCommonFile,
                    public TwChangeTrackableObject,
                    public TwShareableViaWebLink,
                    public TwVisitorHost {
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
    // Hands the group to the visitor's file-group operation.
    void accept(TwDatastoreVisitor& visitor) override;

    // Add a copy of the version under the key unless either map holds the key (then logged).
    void addGlobalFile(const char16_t* key, const TwFileInfo& info);
    void addLocalFile(const char16_t* key, const TwFileInfo& info);
    // The version under the key, looked up in the local map first, then in the global map;
    // null (logged at debug2) when neither holds it. An empty key stands for the first version
    // of the local map, else of the global map, and receives that version's key.
    TwFileInfo* findFileInfo(TwString& key);
    TwFileInfo* getFileInfo(TwString& key) { return findFileInfo(key); }
    // The same on a copy of the key; a null key gives null.
    TwFileInfo* getFileInfo(const TwString& key);
    TwFileInfo* getFileInfo(const char16_t* key);
    const TwFileInfo* getFileInfo(const char16_t* key) const;
    // The version named by the last key (with an empty last key, the first version).
    TwFileInfo* getLastFileInfo();
    // The keys from the last key back along the previous keys, newest first, while the group
    // holds the key; empty with an empty last key. A chain of more than 100 ancestors (a cycle
    // of previous keys) ends the walk with an error line.
    std::vector<TwString> getVersionHistory();

    // Adds the version as the group's newest global version under a new key from the process's
    // key source (or the given one): its previous key becomes previousKey, its time added now,
    // and the group's last modified time its own. False, logged, and nothing changed when no
    // key can be made.
    bool updateFile(TwFileInfo& version, const TwString& previousKey, TwString& newKey);
    bool updateFile(TwFileInfo& version, const TwString& previousKey, TwString& newKey, TwFileKeySource* keys);
    // Removes the version from the local map, else from the global map; logged when neither
    // holds it.
    void removeFile(const char16_t* key);
    // Copies the type; a video type also gets a new video info under its main type.
    void setMediaType(const TwMediaType& type);
    // The registered type of file groups ("TwFileGroup", based on "TwDatastoreObject").
    static TwObjectType objectType();

    // Copies this group into the destination as a new file at the destination path, keeping of
    // the versions those of the key set and those that depend on one of them ("dep_parent").
    // The copies keep their history among themselves but no data, storage, copy destinations or
    // transfer state of their own, and name this group in "source_dsid"; each version copied
    // here remembers the destination in its "copy_destinations". The copy is a local replica
    // without memberships in public ref vectors, change history or pruned versions. Types
    // derived from the file group extend it.
    virtual void replicateFileGroup(const TwDsId& destinationPath, TwFileGroup& destination,
                                    const std::set<TwString>& keys);
    // The copy of every version of the global map, through the overridable form above.
    void replicateAllVersions(const TwDsId& destinationPath, TwFileGroup& destination);

    // Stores the media info under the type's main type, replacing an earlier one.
    void setMediaInfo(const TwMediaType& type, std::shared_ptr<TwMediaInfo> info);

    FileInfoMap& getGlobalMap() { return m_globalMap; }
    FileInfoMap& getLocalMap() { return m_localMap; }
    const MediaInfoMap& getMediaInfoMap() const { return m_mediaInfos; }
    TwMediaType* getMediaType() const { return m_mediaType.get(); }
    const TwString& getLastKey() const { return m_lastKey; }
    void setLastKey(const TwString& key) { m_lastKey = key; }
    // Over quota itself or through its shared folder.
    bool isOverQuota() const { return m_overQuota || m_shrfOverQuota; }
    void setOverQuota(bool over) { m_overQuota = over; }
    bool isMonitoredTemp() const { return m_monTmp; }
    void setMonitoredTemp(bool monitored) { m_monTmp = monitored; }
    bool isSharedFolderOverQuota() const { return m_shrfOverQuota; }
    void setSharedFolderOverQuota(bool over) { m_shrfOverQuota = over; }
    bool isLocalReplica() const { return m_localReplica; }
    int64_t getLastModified() const { return m_lastModified; }
    void setLastModified(int64_t time) { m_lastModified = time; }
    int64_t getDateDeleted() const { return m_dateDeleted; }
    void setDateDeleted(int64_t time) { m_dateDeleted = time; }
    const PrunedVersions& getPrunedVersions() const { return m_prunedVersions; }
    bool isDelAfterReplication() const { return m_delAfterReplication; }
    void setDeleteAfterReplication() { m_delAfterReplication = true; }
    // Invalidates every media info, in key order: its status is reset (a video's "vpe_status"
    // becomes 3) and it is marked deleted ("d"). The entries stay in the map.
    void markMediaInfoDeleted();

    // For each version copied into another group: the source version remembers the destination
    // (when asked), the copy names its source group and forgets its own copy destinations.
    static void linkReplicaVersion(TwFileInfo& source, const TwDsId& sourceGroup, const TwDsId& destinationGroup,
                                   TwFileInfo& copy, bool recordDestination);

    // ---- Query tests over the version maps ---------------------------------------------------
    // Each builder puts a new test tree, owned by the caller, into the out slot; nothing is
    // evaluated until a query tests a record with it.

    // A version on the server, without local copy, whose download was requested.
    static void makePendingDownloadVersionTest(std::unique_ptr<TwTestOp>& out);
    // A version not on the server, with a local copy, not copied from another group.
    static void makeUnsentVersionTest(std::unique_ptr<TwTestOp>& out);
    // Some version (either map) in a named cache with a local copy or a requested download.
    static void makeCachedVersionTest(std::unique_ptr<TwTestOp>& out);
    // A group flagged "fs" or deleted with a global version pending download.
    static void makePendingDownloadTest(std::unique_ptr<TwTestOp>& out);
    // Some version (either map) in the pending-upload cache, with a local copy, on the server.
    static void makePendingUploadCacheTest(std::unique_ptr<TwTestOp>& out);
    // A group not over quota (or over quota only through a shared folder that is) with an
    // unsent global version.
    static void makeReadyToUploadTest(std::unique_ptr<TwTestOp>& out);
    // A group flagged "fs" or deleted, not over quota (or with "shrf_over_quota" stored false),
    // with an unsent global version.
    static void makePendingUploadTest(std::unique_ptr<TwTestOp>& out);
    // The global version of the key is on the server.
    static void makeVersionOnServerTest(std::unique_ptr<TwTestOp>& out, const char16_t* key);
    // The global version named by the group's field is on the server.
    static void makeKeyFieldVersionOnServerTest(std::unique_ptr<TwTestOp>& out, const char* fieldName);
    // The version of the key, in either map, has a local copy.
    static void makeVersionLocalCopyTest(std::unique_ptr<TwTestOp>& out, const char16_t* key);
    // The media info of the main type is not marked deleted.
    static void makeMediaInfoPresentTest(std::unique_ptr<TwTestOp>& out, const char16_t* mainType);

    // ---- Raw file-group records ------------------------------------------------------------
    // Map entries are named by the version key in UTF-8.

    // The record's "last_key" (empty when missing; *found tells).
    static TwString lastKeyOf(const TwRecord& record, bool* found);
    // Writes "last_key" (client-local, manually resolved).
    static void setLastKeyOf(TwRecord& record, const TwString& key);
    // A copy of the key's "global_map" entry; an empty record and found false without one.
    static TwRecord globalMapEntryOf(const TwRecord& record, const TwString& key, bool& found);
    // The key's version record from "global_map", else from "local_map".
    static bool findVersionRecord(const TwRecord& record, const std::string& key, TwRecord& out);
    // The record's "prune_history", or a new history of 5 slots without one.
    static TwRecord pruneHistoryOf(const TwRecord& record);
    static void setPruneHistoryOf(TwRecord& record, const TwRecord& history);
    // Every "!" version of "global_map" that claims a local copy has a storage key that the
    // storage manager can open: false when one is missing or invalid (a missing file is not).
    // Changes nothing and throws nothing.
    static bool validateClientStorageKeys(const TwRecord& record);
    // True when the key is a file key whose counter is at or below the counter that the
    // record's "pruned_versions" holds for its volume.
    static bool isVersionObsolete(const TwString& key, const TwRecord& record);
    // The head versions: "global_map" entries named "!..." that hold records and are not
    // dropped, not obsolete, not dead ("not_head_revision") and not branch roots ("previous_key"
    // "!branch"), less every key such an entry names as its predecessor. Empty without
    // "global_map".
    static std::set<TwString> getHeadKeys(const TwRecord& record);
    // The lowest head key, or empty.
    static TwString firstHeadKey(const TwRecord& record);
    // The keys of the new record's synced "global_map" entries that the old record's lacks.
    static std::set<std::string> findNewVersions(const TwRecord& newRecord, const TwRecord& oldRecord);
    // Chooses among two or more heads (the caller's head set of the new record). False: the
    // newest new head of the last key's volume (or of any volume without a last key) is the new
    // last key, put into lastKey. True: the one new head of another volume was split off into
    // the branch record, named by branchKey, and every new version of globalMap (the new
    // record's "global_map", edited in place) has "previous_key" "!branch". Any other case
    // throws TwFileConflictResolutionException.
    static bool resolveMultipleHeads(const TwRecord& oldRecord, const TwRecord& newRecord, TwRecord& branch,
                                     TwRecord& globalMap, const std::set<TwString>& heads,
                                     std::unique_ptr<TwString>& lastKey, std::unique_ptr<TwString>& branchKey);
    // Fills the destination as a new file group in the source's bucket holding copies of the
    // source's versions of the given keys; each copy names the source in "source_dsid" and has
    // no data, copy destinations or predecessor of its own.
    static void replicateFileGroup(const TwRecord& source, const std::set<TwString>& keys, TwRecord& destination);

    // ---- Conflict resolution ----------------------------------------------------------------
    // Settles the current version of a file group about to be stored over the previous record:
    // one head becomes "last_key" (and its "last_modified" the group's), several are resolved
    // by resolveMultipleHeads, none leave "last_key" as it is. Every version of the merged
    // record is then marked "did_conflict_resolution". True when a diverged version was split
    // off into the branch record under branchKey, which the caller saves as a file of its own.
    // Throws TwFileConflictResolutionException when the heads cannot be resolved.
    static bool resolveConflicts(const TwRecord& previous, TwRecord& merged, TwRecord& branch, TwString& branchKey);
    // Sets "did_conflict_resolution" on every entry of the record's "global_map".
    static void markConflictResolved(TwRecord& group);
    // The client's settling of a group about to be stored as an update: every pruning exemption
    // is cleared; of the heads, the greatest key whose version exists and was not made by a
    // conflict resolution becomes "last_key", while each head made by one is exempt from pruning
    // until the next update. Without heads, or when no head qualifies, "last_key" stays as
    // stored. With heads, the obsolete versions are then localized.
    static void resolveClientConflicts(TwRecord& group);

    // The display name of a branch: the name with " (" + suffix + ")" before its extension (the
    // text from its last "." when that follows its last "/").
    static TwString makeConflictName(const TwString& displayName, const TwString& suffix);
    // "from " + the display name of the workspace, or "from unknown workspace" when it cannot be
    // read.
    static TwString workspaceSuffix(const TwDsId& workspace, TwDatastoreSession& session);
    // "by " + the address of the share-list element of the file's bucket that names the
    // workspace's bucket as recipient, or "by unknown user".
    static TwString sharerSuffix(int32_t fileBucket, int32_t workspaceBucket, TwDatastoreSession& session);
    // Server text that goes into a file name: "/", "\\" and control characters become "_", and
    // so does a leading "..".
    static TwString sanitizeNameText(const TwString& text);
    // Names the branch after where its version came from and saves it through a session of its
    // own bound to the volume; on a server volume the branch's version first gets its own copy
    // of the stored bytes of the version it was split from. False when the save failed (logged)
    // or those bytes are not stored yet, so that it may be tried again; true when it was saved
    // or can never be (a branch without path, version or display name, logged).
    static bool saveReplicatedGroup(const TwAuthToken& token, TwVolume* volume, const TwRecord& branch,
                                    const TwString& branchKey);
    // Runs saveReplicatedGroup on the volume's task group and, while it fails, again on the
    // volume's retries with growing delays for as long as the volume is open.
    static void scheduleReplicatedGroupSave(const TwAuthToken& token, TwLocalVolume* volume, const TwRecord& branch,
                                            const TwString& branchKey);

    // ---- Pruning ----------------------------------------------------------------------------
    // A pruned-versions map holds, per volume id in decimal, the highest counter of that
    // volume's versions pruned so far; a file key whose counter is at or below its volume's
    // entry has been pruned and must not come back. Lines go to "datastore.file.group".

    // The field name of the volume in a pruned-versions map: the id in plain decimal.
    static TwString volumeIdKey(uint32_t volumeId);
    // Raises the version's volume entry of the map to its counter; a lower or equal counter
    // leaves it.
    static void raisePrunedCounter(TwRecord& prunedMap, const TwFileVersion& version);
    // Marks every ancestor of the key's version (through "local_previous_key", else
    // "previous_key") "not_head_revision". More than 100 ancestors throw TwRecordException
    // "Detected a cycle on the version history at <key>".
    static void markDeadRevisions(TwRecord& globalMap, const TwString& key);
    // Cuts the key's version out of its chain: its ancestors are dead revisions, its successor
    // (from the map) takes its predecessor as "local_previous_key", and the map follows. The
    // version's own entry stays.
    static void exciseVersion(TwRecord& globalMap, const TwString& key, TwVersionSuccessorMap& successors);
    // Offers every record entry of "global_map" named "!..." to the check; each version it
    // releases (and each dependant named in its "dep_childs") is flagged dropped, so that it is
    // left out when the record is stored, raises the map, is excised from its chain and, with
    // recordHistory, joins the group's "prune_history". With scheduleDeletion a file removal
    // request for the stored data of each one is handed to the task group, after the group's
    // map has been written back. A key that does not parse is logged and skipped. True when
    // something was pruned.
    static bool pruneObsoleteVersions(TwRecord& group, TwPruneCheck& check, TwVolume* volume, TwTaskGroup* taskGroup,
                                      bool scheduleDeletion, TwRecord& prunedMap, bool recordHistory);
    // Drops from the incoming group every file-key version that the stored group does not hold
    // and that the stored group's map says was pruned ("Avoiding revivification of file key
    // <key> in <group>"). A key that does not parse is logged and skipped.
    static void filterPrunedVersions(TwRecord& incoming, const TwRecord& stored, const TwRecord& prunedMap);
    // Hands the task group the saving of a file removal request for the version's stored data
    // (nothing without a storage key or a group path); within a write on the local volume, once
    // that write is committed. Never runs on the caller's thread.
    static void scheduleFileDeletionRequest(const TwRecord& group, const TwRecord& version, const std::string& key,
                                            TwTaskGroup* taskGroup, TwVolume* volume);
    // Saves the request as a new object in the group's bucket on the volume; false (logged) when
    // the save fails. Scheduled requests that fail are tried again on a local volume's retries.
    static bool saveFileDeletionRequest(const TwDsId& group, const TwString& key, const TwString& storageKey,
                                        TwVolume* volume);
    // Makes client-local every "global_map" entry that the group's synced "pruned_versions" says
    // is obsolete, so that the version stays here but no longer syncs; dropped entries are left
    // alone. A key that does not parse is logged and skipped. True when an entry changed and the
    // map was written back.
    static bool localizeObsoleteVersions(TwRecord& group);
    // Sets "temp_do_not_prune" on the key's "global_map" version, in place, so that the client
    // prune check keeps it; a missing map or version is logged and changes nothing.
    static void temporarilyExemptFileFromPruning(TwRecord& group, const TwString& key);
    // Clears "temp_do_not_prune" on every record entry of "global_map", in place.
    static void markAllNotExemptFromPruning(TwRecord& group);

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

// The inverse of makeFileVersionPath: the group's path (the parent) and the key (the text after
// the last separator, or the whole path without one).
void splitFileVersionPath(const TwPath& path, TwPath& groupPath, TwString& key);

// Whether two file keys were made by the same volume.
bool isSameVolume(const TwFileVersion& a, const TwFileVersion& b);
// The path that names one version of one file: the group's path with the key as one more
// component.
void makeFileVersionPath(TwPath& out, const TwPath& groupPath, const TwString& key);
// The entry's UTF-8 name against the key in UTF-8, byte by byte as unsigned values: negative,
// zero or positive.
int compareFieldNameToKey(const TwRecordField& entry, const TwString& key);
