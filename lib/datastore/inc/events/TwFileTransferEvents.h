#pragma once
// The platform events of file transfers, which name their files by datastore id.
#include <cstdint>
#include <memory>

#include "TwDsId.h"
#include "TwPlatformEvent.h"

// A transfer's progress or its place in a transfer queue (uploads and downloads alike).
// `dsId` with `name` appended as last component is the file version's path, by which
// listeners key transfers.
class TwFileTransferStatusEvent : public TwPlatformEvent {
public:
    enum Status : uint32_t {
        UPLOAD = 0,                // upload progress
        DOWNLOAD = 1,              // download progress or completion
        UPLOAD_INFO = 2,           // an upload entered or moved in the upload queue
        DOWNLOAD_INFO = 3,         // a download's place in the download queue
        REMOVE_UPLOAD_INFO = 4,    // an upload left the upload queue
        REMOVE_DOWNLOAD_INFO = 5,  // a download left the download queue
        ACTIVE_UPLOAD = 6,
        INACTIVE_UPLOAD = 7,
        ACTIVE_DOWNLOAD = 8,
        INACTIVE_DOWNLOAD = 9,
    };

    TwFileTransferStatusEvent() : TwPlatformEvent(u"file_upload_status") {}
    TwFileTransferStatusEvent(const TwDsId& id, const TwString& storageKey, uint32_t transferStatus)
        : TwPlatformEvent(u"file_upload_status"), dsId(id), name(storageKey), status(transferStatus) {}
    TwFileTransferStatusEvent(const TwDsId& id, const TwString& storageKey, uint32_t transferStatus, int64_t current,
                              int64_t total)
        : TwPlatformEvent(u"file_upload_status"),
          dsId(id),
          name(storageKey),
          status(transferStatus),
          bytesCurrent(current),
          bytesTotal(total) {}
    TwFileTransferStatusEvent(const TwDsId& id, const TwString& storageKey, uint32_t transferStatus, int64_t current,
                              int64_t total, const TwDsId& preceding, bool flag)
        : TwPlatformEvent(u"file_upload_status"),
          dsId(id),
          name(storageKey),
          status(transferStatus),
          bytesCurrent(current),
          bytesTotal(total),
          precedingDsId(preceding),
          queueFlag(flag) {}
    TwFileTransferStatusEvent(const TwDsId& id, const TwString& storageKey, uint32_t transferStatus, int64_t current,
                              int64_t total, const TwDsId& preceding, bool flag, const TwString& version)
        : TwPlatformEvent(u"file_upload_status"),
          dsId(id),
          name(storageKey),
          status(transferStatus),
          bytesCurrent(current),
          bytesTotal(total),
          precedingDsId(preceding),
          queueFlag(flag),
          versionId(version) {}

    TwDsId dsId;           // the file group the transfer belongs to
    TwString name;         // the storage key of the file version
    uint32_t status = 0;   // a Status code
    int64_t bytesCurrent = 0;
    int64_t bytesTotal = 0;
    TwDsId precedingDsId;  // a queue announcement's preceding entry; empty otherwise
    bool queueFlag = false;
    TwString versionId;
    bool hashMatch = false;  // set by the producer: the server already held the content
};

// An upload failed.
class TwFileUploadFailedEvent : public TwPlatformEvent {
public:
    TwFileUploadFailedEvent() : TwPlatformEvent(u"file_upload_failed") {}
    TwFileUploadFailedEvent(const TwDsId& id, const TwString& localPath)
        : TwPlatformEvent(u"file_upload_failed"), dsId(id), path(localPath) {}

    TwDsId dsId;
    TwString path;
};

// The stage of one differential upload: its target version and display name, and the state
// number the differential sync manager reports (1 request made, 2 signature downloading, 3
// delta generating, 4 delta stored or uploading, 5 delta uploaded, 6 completed, 7 failed).
struct TwDifferentialUploadStatus {
    TwDsId target;
    TwString targetKey;
    TwString targetDisplayName;
    uint32_t state = 0;

    // "{target_dsid=<dsid> key=<key> target_display=<name> state=<state text>}"; the state text
    // is "downloading signature" (2), "generating delta" (3), "pending patch" (5), else "invalid".
    TwString toString() const;
};

// A differential upload's change of stage. Its type name is empty: receivers recognise it by
// its class. It owns its status, which may be null.
class TwDiffTransferStatusEvent : public TwPlatformEvent {
public:
    TwDiffTransferStatusEvent() : TwPlatformEvent(u"") {}
    explicit TwDiffTransferStatusEvent(std::unique_ptr<TwDifferentialUploadStatus> status)
        : TwPlatformEvent(u""), m_status(std::move(status)) {}
    const TwDifferentialUploadStatus* getStatus() const { return m_status.get(); }

private:
    std::shared_ptr<const TwDifferentialUploadStatus> m_status;
};
