#pragma once
// One cached file version as the file cache database keeps it: a plain object record (type
// "TwFileCacheRecord", base TwObject) stored under the key "/" + cache name + the group path's
// components + group key (makeCacheRecordPath), so that every record of one cache lies below
// "/" + its cache name.
//
// Fields, in exchange order, each with the field flag 128: "cache_name" (text, required),
// "group_path" (dsid, required), "group_key" (text, required), "storage_key" (text, default
// empty), "storage_class" (text, default empty), "file_path" (path, required; the cache leaves
// it empty) and "file_size" (int64, required).
#include <cstdint>

#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwFileCacheRecord : public TwObject {
public:
    // Empty texts and paths (separator "/"), size 0.
    TwFileCacheRecord();
    // file_path stays empty.
    TwFileCacheRecord(const TwString& cacheName, const TwDsId& groupPath, const TwString& groupKey,
                      const TwString& storageKey, const TwString& storageClass, int64_t fileSize);
    ~TwFileCacheRecord() override;

    void exchange(TwRecordExchange& ex) override;

    const TwString& getCacheName() const { return m_cacheName; }
    const TwDsId& getGroupPath() const { return m_groupPath; }
    const TwString& getGroupKey() const { return m_groupKey; }
    // storage_key; when it is empty and file_path is not, the file key of file_path.
    TwString getStorageKey() const;
    const TwString& getStorageClass() const { return m_storageClass; }
    const TwPath& getFilePath() const { return m_filePath; }
    int64_t getFileSize() const { return m_fileSize; }

    // The record's key in the file cache database.
    TwPath getRecordPath() const { return makeCacheRecordPath(m_cacheName, m_groupPath, m_groupKey); }
    // "/" + cache name + the group path's components + group key, separator "/"; for the
    // cache small_file, the group /tw/12/abc and the key !3_45: /small_file/tw/12/abc/!3_45.
    static TwPath makeCacheRecordPath(const TwString& cacheName, const TwPath& groupPath, const TwString& groupKey);

private:
    TwString m_cacheName;
    TwDsId m_groupPath;
    TwString m_groupKey;
    TwString m_storageKey;
    TwString m_storageClass;
    TwPath m_filePath;
    int64_t m_fileSize = 0;
};

// A user's share of a group: after the base fields, "uid" (unsigned 32-bit, default all bits
// set) and "quota" (int64, default 0), both synced.
class TwGroupUserRef : public TwDatastoreObject {
public:
    TwGroupUserRef();
    explicit TwGroupUserRef(uint32_t uid);
    ~TwGroupUserRef() override;

    void exchange(TwRecordExchange& ex) override;

    uint32_t getUid() const { return m_uid; }
    int64_t getQuota() const { return m_quota; }

private:
    uint32_t m_uid = 0xFFFFFFFFu;
    int64_t m_quota = 0;
};
