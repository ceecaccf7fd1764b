#pragma once
// The pieces a file channel is made of: its request and response handlers, the file saver with
// its download and upload receivers, the context of one incoming push, the datastore response
// listeners that carry a push from step to step, and the tasks that run each step on the
// channel's task group.
#include <cstdint>
#include <memory>
#include <vector>

#include "TwDatastoreResponseListener.h"
#include "TwException.h"
#include "TwFileChannel.h"
#include "TwFileChannelMsg.h"
#include "TwFileHandler.h"
#include "TwMessageHandler.h"
#include "TwPlatformEvent.h"
#include "TwTask.h"
#include "TwTimeValue.h"

class TwBackgroundMerkleHasher;
class TwBlockWriter;
class TwMerkleTreeFileHash;
struct TwMerkleHashBlock;
class TwStorageTxn;

// --- Message handlers ---------------------------------------------------------------------------

class TwGetFileRequestHdlr : public TwRequestHandlerT<TwFileChannel, TwFileMsg> {
public:
    explicit TwGetFileRequestHdlr(TwFileChannel* channel);
    void handle(const TwMessageHeader& header, std::unique_ptr<TwFileMsg> message, TwConnection* connection) override;
};

class TwPushFileRequestHdlr : public TwRequestHandlerT<TwFileChannel, TwFileMsg> {
public:
    explicit TwPushFileRequestHdlr(TwFileChannel* channel);
    void handle(const TwMessageHeader& header, std::unique_ptr<TwFileMsg> message, TwConnection* connection) override;
};

class TwPushFileResponseHdlr : public TwResponseHandlerT<TwFileChannel, TwFileChanStatus> {
public:
    TwPushFileResponseHdlr(TwFileChannel* channel, const TwPath& groupPath, const TwString& key);
    void handle(const TwMessageHeader& header, std::unique_ptr<TwFileChanStatus> status,
                TwConnection* connection) override;

private:
    TwDsId m_groupPath;
    TwString m_key;
};

// A response handler that takes the status record of a reply and the file bytes that follow it.
class TwFileHandlerT : public TwFileHandler, public TwMessageParser<TwFileChannel, TwFileChanStatus> {
public:
    TwFileHandlerT(const TwString& name, TwFileChannel* channel);
    void recv(TwMessage* message, TwConnection* connection) override;
    void recvFileChunk(TwMessage* message, TwConnection* connection, TwBufCursor& reader, int64_t position,
                       int64_t count) override;
    // A reply without file bytes.
    void handle(const TwMessageHeader& header, std::unique_ptr<TwFileChanStatus> status,
                TwConnection* connection) override;
    // One run of bytes (reader null for a reply without bytes).
    virtual void recv(const TwMessageHeader& header, std::unique_ptr<TwFileChanStatus> status,
                      TwConnection* connection, TwBufCursor* reader, int64_t position, int64_t count) = 0;
    // A reply without bytes that asked for none completes; false for the default.
    virtual bool expectsNoBytes() const { return false; }

private:
    // The status record of the reply whose bytes are arriving.
    std::unique_ptr<TwFileChanStatus> m_replyStatus;
};

// The saver's failure with the status it ends the transfer with.
class TwFileSaverStatusException : public TwFileSaverException {
public:
    explicit TwFileSaverStatusException(const TwFileChanStatus& status)
        : TwFileSaverException(status.getDescription()), m_status(status.getStatus()) {}
    uint32_t getFileStatus() const { return m_status; }

private:
    uint32_t m_status;
};

// Writes the bytes of one requested range through a storage write transaction.
class TwFileSaver : public TwFileHandlerT {
public:
    TwFileSaver(TwFileChannel* channel, std::unique_ptr<TwFileGroup> group, const TwString& key,
                int64_t startOffset, int64_t size);
    ~TwFileSaver() override;

    void recv(const TwMessageHeader& header, std::unique_ptr<TwFileChanStatus> status, TwConnection* connection,
              TwBufCursor* reader, int64_t position, int64_t count) override;
    bool expectsNoBytes() const override { return m_cbsize == 0; }
    virtual void handleFailure(const TwFileChanStatus& status) = 0;
    virtual void handleCompletion(bool success) = 0;
    virtual void handleProgress(int64_t position) {}

    void open();
    void validateOffsets(int64_t position, int64_t count);
    void write(TwBufCursor* reader, int64_t position, int64_t count);
    // 0 done, 1 the commit failed, 2 it failed with storage status 10.
    int close(bool abort);

    TwPath getGroupPath() const;
    int64_t getWritten() const { return m_cbWritten; }

protected:
    std::unique_ptr<TwFileGroup> m_group;
    TwString m_key;
    TwFileInfo* m_info = nullptr;
    int64_t m_startOffset;
    int64_t m_cbsize;
    int64_t m_cbWritten = 0;
    bool m_open = false;
    std::unique_ptr<TwStorageTxn> m_txn;
    TwPath m_groupPath;
    // Set by a receiver that wants the content hash of the bytes as they are written (a range
    // from the version's first byte), so that nobody has to read them back for it.
    std::unique_ptr<TwBackgroundMerkleHasher> m_hasher;
    // The range was stored whole and committed: every byte of it went to the hasher too.
    bool m_closedWhole = false;

private:
    // With a hasher, the received bytes gather here; they are written in whole multiples of
    // kWriteSize (the rest when the range ends), and a full block is hashed beside the receiving
    // of the next. A range of kWriterMinimum bytes or more has its full blocks written by a
    // writer thread of its own instead, in order, while the next ones arrive; a write failure
    // there fails the next bytes received, or the close.
    static constexpr size_t kWriteSize = 16384;
    static constexpr int64_t kWriterMinimum = int64_t(8) << 20;
    void writeGathered(size_t end);
    std::unique_ptr<TwMerkleHashBlock> m_block;
    size_t m_blockWritten = 0;
    std::unique_ptr<TwBlockWriter> m_writer;
};

// A download from the version's first byte hashes its bytes as they arrive, as an upload does, so
// that its completion checks them against the version's hash without reading them back.
class TwDownloadReceiver : public TwFileSaver {
public:
    TwDownloadReceiver(TwFileChannel* channel, std::unique_ptr<TwFileGroup> group, const TwString& key,
                       int64_t startOffset, int64_t size);
    // A receiver dropped before it finished ends the download as a failure that is not fatal.
    ~TwDownloadReceiver() override;
    void handleFailure(const TwFileChanStatus& status) override;
    void handleCompletion(bool success) override;
    void handleProgress(int64_t position) override;
    void notifyChannelClosing() override;

private:
    int64_t m_lastReportMs = 0;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};

class TwUploadReceiver : public TwFileSaver {
public:
    TwUploadReceiver(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context, int64_t startOffset,
                     int64_t size);
    ~TwUploadReceiver() override;
    void handleFailure(const TwFileChanStatus& status) override;
    void handleCompletion(bool success) override;

private:
    std::unique_ptr<TwPushRequestContext> m_context;
    TwTimeValue m_created;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};

// --- The context of one incoming push -----------------------------------------------------------

class TwPushRequestContext {
public:
    TwPushRequestContext(std::unique_ptr<TwFileMsg> message, int32_t messageId);
    ~TwPushRequestContext();

    TwFileGroup* getFileGroup() const { return m_group.get(); }
    std::unique_ptr<TwFileGroup> takeFileGroup();
    void setFileGroup(std::unique_ptr<TwFileGroup> group);
    TwFileMsg& getMessage() const { return *m_message; }
    int32_t getMessageId() const { return m_messageId; }
    const TwPath& getGroupPath() const;
    const TwString& getGroupKey() const;
    bool getResumption() const;
    TwStoragePreferences* getStoragePreferences() const { return m_preferences.get(); }
    void setMatchedHash(bool matched) { m_matchedHash = matched; }
    bool getMatchedHash() const { return m_matchedHash; }
    // The received bytes did not match the announced hash.
    void setHashConflict(bool conflict) { m_hashConflict = conflict; }
    bool getHashConflict() const { return m_hashConflict; }
    // The content hash of the received bytes when the receiver computed it over the whole
    // version as they came in; null otherwise.
    void setReceivedHash(std::unique_ptr<TwMerkleTreeFileHash> hash);
    const TwMerkleTreeFileHash* getReceivedHash() const { return m_receivedHash.get(); }

private:
    std::unique_ptr<TwFileMsg> m_message;
    int32_t m_messageId;
    std::unique_ptr<TwFileGroup> m_group;
    std::unique_ptr<TwStoragePreferences> m_preferences;
    bool m_matchedHash = false;
    bool m_hashConflict = false;
    std::unique_ptr<TwMerkleTreeFileHash> m_receivedHash;
};

// --- Response listeners -------------------------------------------------------------------------

// The shared frame of every listener: its callback runs on the channel's task group, enters
// only while the channel exists, and deletes the listener afterwards.
class TwFileChannelResponseListener : public TwDatastoreResponseListener {
public:
    TwFileChannelResponseListener(TwFileChannel* channel);
    ~TwFileChannelResponseListener() override;

protected:
    // Runs step under the read hold when the channel still exists, then deletes this.
    template <class F>
    void enter(F&& step);
    TwFileChannel* m_channel;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};

class TwPushRequestInfoListener : public TwFileChannelResponseListener {
public:
    TwPushRequestInfoListener(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context);
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override;

private:
    void handleLookupFailure(int status);
    std::unique_ptr<TwPushRequestContext> m_context;
};

class TwResourceMetricListener : public TwFileChannelResponseListener {
public:
    TwResourceMetricListener(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context, int32_t kind,
                             int64_t impact);
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override;

private:
    std::unique_ptr<TwPushRequestContext> m_context;
    int32_t m_kind;
    int64_t m_impact;
};

class TwStoragePrefsListener : public TwFileChannelResponseListener {
public:
    TwStoragePrefsListener(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context);
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override;

private:
    std::unique_ptr<TwPushRequestContext> m_context;
};

class TwSendGetFileRequestListener : public TwFileChannelResponseListener {
public:
    TwSendGetFileRequestListener(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context,
                                 int64_t offset, int64_t length);
    void handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override;

private:
    std::unique_ptr<TwPushRequestContext> m_context;
    int64_t m_offset;
    int64_t m_length;
};

class TwSetPresOnServerListener : public TwFileChannelResponseListener {
public:
    TwSetPresOnServerListener(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context);
    void handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override;

private:
    std::unique_ptr<TwPushRequestContext> m_context;
};

class TwGetRequestInfoListener : public TwFileChannelResponseListener {
public:
    TwGetRequestInfoListener(TwFileChannel* channel, int32_t messageId, std::unique_ptr<TwFileMsg> request);
    void handleGetResponse(std::unique_ptr<TwRecord> record, int status) override;

private:
    int32_t m_messageId;
    std::unique_ptr<TwFileMsg> m_request;
};

class TwClearUploadStateListener : public TwFileChannelResponseListener {
public:
    TwClearUploadStateListener(TwFileChannel* channel, const TwPath& versionPath);
    void handleSaveResponse(std::unique_ptr<TwRecord> record, int status) override;

private:
    TwPath m_versionPath;
};

// --- Progress -----------------------------------------------------------------------------------

class TwFileProgressListener : public TwPlatformEventListener {
public:
    explicit TwFileProgressListener(TwFileChannel* channel) : m_channel(channel) {}
    void handleEvent(const TwPlatformEvent* event, int32_t flag) override;

private:
    TwFileChannel* m_channel;
};

// --- Tasks --------------------------------------------------------------------------------------

// A step of the channel run on its task group; the bound call owns what it carries, so a task
// dropped with its group frees it.
class TwFileChannelTask : public TwTask {
public:
    TwFileChannelTask(TwFileChannel* channel, int32_t priority, std::function<void()> step);
    void execute() override;

private:
    TwFileChannel* m_channel;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
    std::function<void()> m_step;
};

// Schedules the step on the channel's group (2 for the initiating steps, else 0).
void scheduleFileChannelStep(TwFileChannel* channel, std::function<void()> step, int32_t priority = 0);
