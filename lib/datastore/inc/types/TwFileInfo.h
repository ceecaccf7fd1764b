#pragma once
// One version of a file: where its data is stored, how large it is, whether the data is on the
// server and in the local file cache, which transfers are wanted, its content hashes and media
// type, its predecessor and the bookkeeping of the file cache, the upload queue, conflict
// resolution and pruning. Versions live inside a file group's "local_map" and "global_map",
// keyed by storage key; a version has no path of its own.
//
// Stored fields in exchange order (flags: 1 local to the volume that wrote it, 128 kept):
//     "local_size" int64 -1 (1)           "total_size" int64 required (128)
//     "present_on_server" bool required   "upload_priority" uint32 0 (1)
//     "cache_name" text "Cache None" (1)  "have_local_copy" bool false (1)
//     "local_copy_released" bool true (1) "download_requested" bool false (1)
//     "res_dl_requested" bool false (1)   "source_dsid" dsid empty
//     "copy_destinations" map path->bool  "storage_key" text empty (1)
//     "storage_class" text empty (1)      "previous_key" text empty
//     "last_modified" int64 0             "file_hash" TwFileHash null
//     "media_type" narrow "application"   "media_subtype" narrow "octet-stream"
//     "did_conflict_resolution" bool false  "not_head_revision" bool false
//     "local_previous_key" text empty (1) "immune_from_pruning" bool false (1)
//     "file_hash_ex" TwFileHash null      "time_added" int64 -1
//     "origin_workspace" dsid empty       "dep_childs" map text->text
//     "dep_parent" text empty             "defer_upload" bool false (1)
//     "locked_by_user" bool false (1)
// "temp_do_not_prune" (bool, flag 4) is read and written only on raw records.
//
// A stored upload priority below level 12's value is an old-style grade and is migrated to its
// current value after every load.
#include <cstdint>
#include <map>
#include <memory>

#include "TwDsId.h"
#include "TwFileHash.h"
#include "TwMediaType.h"
#include "TwObject.h"
#include "TwRecord.h"
#include "TwString.h"

class TwAuditDump;
class TwLogCategory;

class TwFileInfo : public TwObject {
public:
    using CopyDestinations = std::map<TwString, bool>;
    using Dependencies = std::map<TwString, TwString>;

    // reset() with an empty origin workspace and no cache name.
    TwFileInfo();
    TwFileInfo(const TwDsId& originWorkspace, const char16_t* cacheName);
    explicit TwFileInfo(const char16_t* cacheName);
    // Copies every field; hashes are cloned, and a source without a hash leaves none.
    TwFileInfo(const TwFileInfo& other);
    TwFileInfo& operator=(const TwFileInfo& other);
    ~TwFileInfo() override;

    // Sizes -1, every flag false, the fallback media type, priority 0, "Cache None", "time_added"
    // -1, the given workspace, then the cache name when one is given.
    void reset(const TwDsId& originWorkspace, const char16_t* cacheName);

    void exchange(TwRecordExchange& ex) override;

    int64_t getLocalSize() const { return m_localSize; }
    void setLocalSize(int64_t size) { m_localSize = size; }
    int64_t getTotalSize() const { return m_totalSize; }
    void setTotalSize(int64_t size) { m_totalSize = size; }
    bool isPresentOnServer() const { return m_presentOnServer; }
    void setPresentOnServer(bool present) { m_presentOnServer = present; }
    uint32_t getUploadPriority() const { return m_uploadPriority; }
    void setUploadPriority(uint32_t priority) { m_uploadPriority = priority; }
    const TwString& getCacheName() const { return m_cacheName; }
    void setCacheName(const TwString& name);
    bool hasLocalCopy() const { return m_haveLocalCopy; }
    void setHaveLocalCopy(bool have) { m_haveLocalCopy = have; }
    bool isLocalCopyReleased() const { return m_localCopyReleased; }
    void setLocalCopyReleased(bool released) { m_localCopyReleased = released; }
    bool isDownloadRequested() const { return m_downloadRequested; }
    void setDownloadRequested() { m_downloadRequested = true; }
    void clearDownloadRequested() { m_downloadRequested = false; }
    bool isResumableDownloadRequested() const { return m_resumableDownloadRequested; }
    void setResumableDownloadRequested(bool requested) { m_resumableDownloadRequested = requested; }
    const TwDsId& getSourceDsid() const { return m_sourceDsid; }
    void setSourceDsid(const TwDsId& source) { m_sourceDsid = source; }
    const CopyDestinations& getCopyDestinations() const { return m_copyDestinations; }
    void addCopyDestination(const TwString& path) { m_copyDestinations[path] = false; }
    void markCopyDestinationDone(const TwString& path) { m_copyDestinations[path] = true; }
    void clearCopyDestinations() { m_copyDestinations.clear(); }
    const TwString& getStorageKey() const { return m_storageKey; }
    void setStorageKey(const TwString& key) { m_storageKey = key; }
    const TwString& getStorageClass() const { return m_storageClass; }
    void setStorageClass(const TwString& storageClass) { m_storageClass = storageClass; }
    // "local_previous_key" when not empty, else "previous_key".
    const TwString& getPreviousKey() const;
    void setPreviousKey(const char16_t* key) { m_previousKey = key ? key : u""; }
    void setLocalPreviousKey(const TwString& key) { m_localPreviousKey = key; }
    int64_t getLastModified() const { return m_lastModified; }
    void setLastModified(int64_t seconds) { m_lastModified = seconds; }
    // "file_hash", else "file_hash_ex"; still owned by the version.
    TwFileHash* getFileHash() const;
    // Stores a clone; a null hash changes nothing.
    void setFileHash(const TwFileHash* hash);
    void setFileHashEx(const TwMerkleTreeFileHash* hash);
    // "file_hash_ex" alone; null when unset.
    const TwFileHash* getFileHashEx() const { return m_fileHashEx.get(); }
    TwMediaType getMediaType() const { return TwMediaType(m_mediaType, m_mediaSubtype); }
    void setMediaType(const TwMediaType& type);
    bool didConflictResolution() const { return m_didConflictResolution; }
    void setDidConflictResolution(bool done) { m_didConflictResolution = done; }
    bool isNotHeadRevision() const { return m_notHeadRevision; }
    void setNotHeadRevision(bool notHead) { m_notHeadRevision = notHead; }
    bool isImmuneFromPruning() const { return m_immuneFromPruning; }
    void setImmuneFromPruning(bool immune) { m_immuneFromPruning = immune; }
    int64_t getTimeAdded() const { return m_timeAdded; }
    void setTimeAdded(int64_t time) { m_timeAdded = time; }
    const TwDsId& getOriginWorkspace() const { return m_originWorkspace; }
    const TwString& getDepParent() const { return m_depParent; }
    void setDepParent(const TwString& parent) { m_depParent = parent; }
    bool isDeferUpload() const { return m_deferUpload; }
    void setDeferUpload(bool defer) { m_deferUpload = defer; }
    bool isLockedByUser() const { return m_lockedByUser; }
    void setLockedByUser(bool locked) { m_lockedByUser = locked; }
    bool isAutoUploadPriorityEnabled() const { return m_autoUploadPriority; }
    void setAutoUploadPriorityEnabled(bool enabled) { m_autoUploadPriority = enabled; }

    // Inserts the entry unless the key is present (then false, logged, nothing changes).
    bool addDependency(const TwString& key, const TwString& value);
    // The value, empty when the key is absent.
    TwString getDependency(const TwString& key) const;
    bool removeDependency(const TwString& key);
    const Dependencies& getDependencies() const { return m_dependencies; }

    // By "total_size": up to 131072 bytes (or negative) 0x55555554, up to 4194304 0x3FFFFFFF,
    // larger 0x2AAAAAAA.
    uint32_t getDownloadPriority() const;
    // The default upload priority of "total_size" and "last_modified" at the datastore clock's
    // time.
    uint32_t getAutoUploadPriority() const;

    // Links the version to the stored data of the key: sizes, modification time, storage key
    // and class, media type, local copy present and released; the automatic priority when the
    // switch is on and no priority is set. Throws TwIoException "TwFileInfo::linkToFile failed"
    // when the data cannot be opened or examined; the version is then unchanged.
    void linkToFile(const TwString& storageKey, const TwString& storageClass, const TwMediaType& mediaType);
    // linkToFile with the local path's file key, its extension's media type and no class.
    void linkToLocalFile(const TwDsId& localPath);

    void writeAudit(TwAuditDump& dump) const;

    // Raw-record accessors on the record of one version. Lookups without a found flag throw
    // TwRecordException "field lookup failed: <name>".
    static TwString storageKeyOf(const TwRecord& record, bool* found = nullptr);
    static TwString previousKeyOf(const TwRecord& record, bool* found);
    static TwString previousKeyFieldOf(const TwRecord& record, bool* found = nullptr);
    static TwDsId sourceDsidOf(const TwRecord& record);
    static TwDsId originWorkspaceOf(const TwRecord& record, bool* found = nullptr);
    static bool haveLocalCopyOf(const TwRecord& record, bool* found = nullptr);
    static bool localCopyReleasedOf(const TwRecord& record, bool* found = nullptr);
    static bool downloadRequestedOf(const TwRecord& record, bool* found = nullptr);
    static bool presentOnServerOf(const TwRecord& record, bool* found = nullptr);
    static bool immuneFromPruningOf(const TwRecord& record);
    static bool notHeadRevisionOf(const TwRecord& record);
    static bool didConflictResolutionOf(const TwRecord& record);
    static bool tempDoNotPruneOf(const TwRecord& record);
    // "previous_key" is exactly "!branch".
    static bool isBranchRecord(const TwRecord& record);
    // True when a destination still waits; a missing field gives false with *missing true.
    static bool hasPendingCopyDestination(const TwRecord& record, bool* missing);
    static bool depChildsOf(const TwRecord& record, TwRecord& out);
    static void setLocalPreviousKeyOf(TwRecord& record, const TwString& key);
    static void setNotHeadRevisionOf(TwRecord& record);
    static void setDidConflictResolutionOf(TwRecord& record);
    static void setTempDoNotPruneOf(TwRecord& record, bool value);

    static TwLogCategory* logCategory();

private:
    void copyFrom(const TwFileInfo& other);

    int64_t m_localSize = -1;
    int64_t m_totalSize = -1;
    bool m_presentOnServer = false;
    uint32_t m_uploadPriority = 0;
    TwString m_cacheName;
    bool m_haveLocalCopy = false;
    bool m_localCopyReleased = false;
    bool m_downloadRequested = false;
    bool m_resumableDownloadRequested = false;
    TwDsId m_sourceDsid;
    CopyDestinations m_copyDestinations;
    TwString m_storageKey;
    TwString m_storageClass;
    TwString m_previousKey;
    int64_t m_lastModified = 0;
    std::unique_ptr<TwFileHash> m_fileHash;
    std::string m_mediaType;
    std::string m_mediaSubtype;
    bool m_didConflictResolution = false;
    bool m_notHeadRevision = false;
    TwString m_localPreviousKey;
    bool m_immuneFromPruning = false;
    std::unique_ptr<TwFileHash> m_fileHashEx;
    int64_t m_timeAdded = -1;
    TwDsId m_originWorkspace;
    Dependencies m_dependencies;
    TwString m_depParent;
    bool m_deferUpload = false;
    bool m_lockedByUser = false;
    bool m_autoUploadPriority = false;
};
