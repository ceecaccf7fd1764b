#pragma once
// The message channel that moves file contents over one connection, in one of two roles.
//
// Client (created by the sync manager): uploads a version with "PushFile" and answers the
// server's "GetFile" requests for its bytes; downloads a version with its own "GetFile". The
// outcomes go to the channel's TwFileTransferListener.
//
// Serving (created by the object factory for a peer's "TwFileChannel"): receives "PushFile"
// (access, quota, storage, resumption, the bytes, their hash) and answers "GetFile" from storage.
// It serves only on a connection that this side accepted and whose peer authenticated; on any
// other connection it closes.
//
// Peer-given names are checked on both sides before they reach storage: a version key is a file
// version key ("!" volume "_" counter) or "signature"/"delta", a group path has no "." or ".."
// component, and a stored key of the local provider is used only inside its file-server folders.
//
// Every step runs as a task on the channel's serialized task group under the channel's
// recursive lock; listeners and tasks that outlive the channel find it gone through the
// exists-holder and touch nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "TwDsId.h"
#include "TwMessageChannel.h"
#include "TwPath.h"
#include "TwRecursiveMutex.h"
#include "TwString.h"

class TwAggregationEvent;
class TwAuditDump;
class TwDatastoreSession;
class TwFileChanStatus;
class TwFileGroup;
class TwFileHash;
class TwFileInfo;
class TwFileMsg;
class TwFileProgressEvent;
class TwFileProgressListener;
class TwFileTransferListener;
class TwGetFileRequestHdlr;
class TwMessageChannelExistsStatusHolder;
class TwPushFileRequestHdlr;
class TwPushRequestContext;
class TwRecord;
class TwResourceMetrics;
class TwStoragePreferences;
class TwTaskGroup;

class TwFileChannel : public TwMessageChannel {
public:
    // Transfer statuses: those of TwFileChanStatus, and 8, given to the file cache manager for a
    // download that a closing connection cut off (never sent).
    enum : uint32_t {
        ERR_QUOTA = 1,
        ERR_ACCESS_DENIED = 2,
        ERR_INVALID = 3,
        ERR_SYS_TEMP = 4,
        ERR_SYS_FATAL = 5,
        ERR_NOT_NEEDED = 6,
        ERR_CONFLICT = 7,
        ERR_CONNECTION_CLOSED = 8,
    };

    // How the "proxy_upload" event of a push that made its version present leaves the process
    // (the platform monitor agent installs it); returns the reporter it replaces.
    using EventReporter = std::function<void(const TwAggregationEvent&)>;
    static EventReporter setEventReporter(EventReporter reporter);

    // The factory builds serving channels (false); the sync manager client channels (true).
    explicit TwFileChannel(bool client = false);
    ~TwFileChannel() override;

    void attachConnection(TwConnection* connection) override;
    TwString typeName() const override;
    void handleClose() override;

    // The receiver of a client channel's outcomes (not owned; null: nobody is told).
    void setTransferListener(TwFileTransferListener* listener);
    TwFileTransferListener* getTransferListener();

    // --- Bookkeeping --------------------------------------------------------------------------
    bool markReceiveInProgress(const TwPath& groupPath, const TwString& key);
    void clearReceiveInProgress(const TwPath& groupPath, const TwString& key);
    bool isReceiveInProgress(const TwPath& groupPath, const TwString& key);
    void addInfoToUploadSet(const TwPath& groupPath, const TwString& key, std::unique_ptr<TwFileInfo> info);
    void deleteInfoFromUploadSet(const TwPath& groupPath, const TwString& key);
    // Still the channel's; null (logged) when the version has no upload entry.
    TwFileInfo* getUploadInfo(const TwPath& groupPath, const TwString& key);
    void addListener(void* listener);
    void removeListener(void* listener);
    size_t getListenerCount();

    bool isClient() const { return m_bClient; }
    TwTaskGroup* getTaskGroup() const { return m_taskGroup.get(); }
    TwDatastoreSession* getSession() const { return m_session.get(); }
    const std::shared_ptr<TwMessageChannelExistsStatusHolder>& getExistsHolder() const { return m_existsHolder; }
    // The peer session's user id, for log lines.
    int64_t userId() const;
    // The peer's session for its own bucket, else the super-user session (opened on first use).
    TwDatastoreSession* sessionForResource(TwFileGroup& group);

    // --- Progress and metrics -----------------------------------------------------------------
    void handleProgressEvent(const TwFileProgressEvent& event, int32_t flag);
    void notifyTransferProgress(const TwFileProgressEvent& event);
    void recordTransferMetric(uint32_t status, const TwString& description, uint32_t metricCode);
    void dumpStatus(TwAuditDump& dump);

    // --- Uploads (client) ---------------------------------------------------------------------
    void requestUpload(const TwPath& groupPath, const TwString& key, std::unique_ptr<TwFileInfo> info,
                       std::unique_ptr<TwFileHash> hash);
    void sendUploadRequest(const TwPath& groupPath, const TwString& key, std::unique_ptr<TwFileInfo> info,
                           std::unique_ptr<TwFileHash> hash);
    void uploadToServer(std::unique_ptr<TwFileMsg> request, int32_t messageId);
    void handlePushFileResponse(std::unique_ptr<TwFileChanStatus> status, const TwPath& groupPath,
                                const TwString& key);

    // --- Downloads (client) -------------------------------------------------------------------
    void requestDownload(std::unique_ptr<TwFileGroup> group, const TwString& key);
    void sendDownloadRequest(std::unique_ptr<TwFileGroup> group, const TwString& key);
    // receivedHash: the content hash of the bytes as they were received from the version's first
    // byte, when the receiver computed one; else a complete download's stored bytes are read
    // back and hashed to check them.
    void notifyDownloadTransferComplete(std::unique_ptr<TwFileGroup> group, const TwString& key, int64_t startOffset,
                                        int64_t bytesReceived, const TwFileHash* receivedHash = nullptr);
    // A receiver's failure, or the end of a download that cannot go on: the mark cleared and the
    // listener told (fatal unless the status is 4).
    void notifyDownloadFailure(std::unique_ptr<TwFileGroup> group, const TwPath& groupPath, const TwString& key,
                               uint32_t status, bool fatal);

    // --- Serving ------------------------------------------------------------------------------
    void handlePushFileRequest(std::unique_ptr<TwFileMsg> request, int32_t messageId);
    void handlePushRequestInfo(std::unique_ptr<TwPushRequestContext> context);
    void handleResourceMetrics(const TwResourceMetrics& metrics, std::unique_ptr<TwPushRequestContext> context,
                               int32_t kind, int64_t impact);
    void retrieveStoragePrefs(std::unique_ptr<TwPushRequestContext> context);
    void handleStoragePrefsLookup(std::unique_ptr<TwPushRequestContext> context);
    void sendGetFileRequest(std::unique_ptr<TwPushRequestContext> context, int64_t offset, int64_t length);
    void volumeError(std::unique_ptr<TwPushRequestContext> context);
    void notifyUploadTransferComplete(std::unique_ptr<TwPushRequestContext> context, int64_t elapsedMs,
                                      int64_t startOffset, int64_t bytes, bool success);
    void sendPushResponse(uint32_t status, const TwString& description, TwPushRequestContext& context,
                          uint32_t metricCode);
    void finishPushRequest(uint32_t status, const TwString& description, std::unique_ptr<TwPushRequestContext> context,
                           uint32_t metricCode);
    void handleGetRequestInfo(std::unique_ptr<TwRecord> record, int status, int32_t messageId,
                              std::unique_ptr<TwFileMsg> request);
    void sendFileToClient(const TwRecord& record, int32_t messageId, const TwFileMsg& request);
    void sendGetFileError(uint32_t status, const TwString& description, int32_t messageId, uint32_t metricCode);

    // --- Storage and resumption ---------------------------------------------------------------
    int createStorageFile(TwFileGroup* group, const TwString& key, TwFileInfo* info, TwDatastoreSession* session,
                          const TwStoragePreferences* preferences, const TwFileHash* hash);
    // A stored version of the same bucket whose bytes match the hash: its bytes copied into the
    // version's new storage place, so that the push needs none. False when there is none.
    bool copyContentOfBucket(TwFileGroup& group, const TwString& key, TwFileInfo& info, const TwFileHash* hash);
    // Enters a version whose stored bytes match its hash in the content index of its bucket,
    // when this channel has searched that bucket already.
    void indexStoredContent(const TwPath& groupPath, const TwString& key, int64_t size, const TwFileHash& hash,
                            const TwString& storageKey);
    void reconcileLocalSize(TwFileInfo& info, int64_t& offset, int64_t& length, bool& stored,
                            const TwPath& groupPath, const TwString& key);
    void resetUploadState(TwFileGroup& group, const TwString& key);
    void clearUploadState(std::unique_ptr<TwFileGroup> group, const TwString& key);

    // A response for the message id of this channel: its record, and the file part when a
    // storage key is given.
    void sendReply(const char16_t* type, int32_t messageId, TwObject& body);

private:
    void shutdown();
    void closeRefusedChannel();
    // Verifies the stored bytes of the version against the hash; false on a mismatch or when
    // they cannot be read.
    bool storedDataMatches(const TwString& storageKey, const TwFileHash& hash);

    std::unique_ptr<TwGetFileRequestHdlr> m_getFileHdlr;
    std::unique_ptr<TwPushFileRequestHdlr> m_pushFileHdlr;
    std::set<TwPath> m_setReceives;
    std::map<TwPath, std::unique_ptr<TwFileInfo>> m_mapUploads;
    std::map<TwString, TwPath> m_mapStorageKeys;
    // The stored versions of each bucket this channel has pushed into, by size and hash bytes
    // (contentIndexKey): one search of the bucket at its first push fills it, and the pushes and
    // copies of this channel that follow add to it, so that a push does not read every file group
    // of its bucket again. Entries are candidates only: their bytes are checked before a copy.
    struct StoredContent {
        TwPath groupPath;
        TwString key;
        TwString storageKey;
    };
    std::map<int32_t, std::multimap<std::string, StoredContent>> m_storedContent;
    std::shared_ptr<TwTaskGroup> m_taskGroup;
    std::unique_ptr<TwDatastoreSession> m_session;
    std::unique_ptr<TwDatastoreSession> m_superuserSession;
    int64_t m_pending = 0;
    int64_t m_committed = 0;
    std::unique_ptr<TwFileProgressListener> m_progressListener;
    bool m_bClient;
    bool m_bRefused = false;
    std::atomic<bool> m_bShutDown{false};
    std::multiset<void*> m_setListeners;
    TwRecursiveMutex m_lock;
    bool m_bMetrics = false;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_existsHolder;
    TwFileTransferListener* m_transferListener = nullptr;
};

namespace twfilechannel {
// A file version key or "signature" / "delta".
bool isValidVersionKey(const TwString& key);
// Not empty, absolute, and no component "." or "..".
bool isValidGroupPath(const TwPath& path);
// A key that a provider other than the local one accepts, or a local key whose path stays
// inside one of the local provider's file-server folders.
bool isStorageKeyInsideStorage(const TwString& storageKey);
// The on-demand print URL: base + "?sk=" + the encoded key + "&" + the query with its names and
// values encoded; empty when the query is empty or sets "sk" itself.
TwString assembleKopraUrl(const TwString& storageKey, const TwString& transformQuery);
}  // namespace twfilechannel
