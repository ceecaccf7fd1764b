#include "TwFileChannelHelper.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "TwBackgroundMerkleHasher.h"
#include "TwBuf.h"
#include "TwDatastoreSession.h"
#include "TwDiffSyncManager.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileChannelConfig.h"
#include "TwFileTransferEvents.h"
#include "TwLog.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwQuota.h"
#include "TwStorage.h"
#include "TwStoragePreferences.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.file.channel");
TW_LOG_CATEGORY(s_parserLog, "framework.messageparser");

// --- Tasks ---------------------------------------------------------------------------------------------

TwFileChannelTask::TwFileChannelTask(TwFileChannel* channel, int32_t priority, std::function<void()> step)
    : TwTask(priority, channel->getTaskGroup()->getTaskManager()),
      m_channel(channel),
      m_holder(channel->getExistsHolder()),
      m_step(std::move(step)) {}

void TwFileChannelTask::execute() {
    auto guard = m_holder->lockIfExists();
    if (guard)
        m_step();
}

void scheduleFileChannelStep(TwFileChannel* channel, std::function<void()> step, int32_t priority) {
    channel->getTaskGroup()->schedule(new TwFileChannelTask(channel, priority, std::move(step)));
}

// --- Message handlers ------------------------------------------------------------------------------------

TwGetFileRequestHdlr::TwGetFileRequestHdlr(TwFileChannel* channel)
    : TwRequestHandlerT<TwFileChannel, TwFileMsg>(u"GetFile", channel) {}

void TwGetFileRequestHdlr::handle(const TwMessageHeader& header, std::unique_ptr<TwFileMsg> message,
                                  TwConnection* /*connection*/) {
    TwFileChannel* channel = getChannel();
    TW_LOG_INFO(s_log, "UserId:" << channel->userId() << ", Received GET request for file "
                                 << message->getGroupPath().getText() << ":" << message->getGroupKey() << ", at offset "
                                 << message->getOffset() << ", requested size " << message->getBytesRequested());
    const int32_t id = static_cast<int32_t>(header.getMsgID());
    auto held = std::make_shared<std::unique_ptr<TwFileMsg>>(std::move(message));
    if (channel->isClient()) {
        scheduleFileChannelStep(channel, [channel, held, id] { channel->uploadToServer(std::move(*held), id); });
        return;
    }
    if (!channel->getSession()->isOpen())
        return;  // a refused peer
    const TwPath path = (*held)->getGroupPath();
    if (!twfilechannel::isValidGroupPath(path)) {
        scheduleFileChannelStep(channel,
                                [channel, id] { channel->sendGetFileError(3, u"invalid or corrupt FileGroup", id, 0); });
        return;
    }
    auto* listener = new TwGetRequestInfoListener(channel, id, std::move(*held));
    channel->getSession()->getRecordAsync(path, listener);
}

TwPushFileRequestHdlr::TwPushFileRequestHdlr(TwFileChannel* channel)
    : TwRequestHandlerT<TwFileChannel, TwFileMsg>(u"PushFile", channel) {}

void TwPushFileRequestHdlr::handle(const TwMessageHeader& header, std::unique_ptr<TwFileMsg> message,
                                   TwConnection* /*connection*/) {
    TwFileChannel* channel = getChannel();
    if (!channel->isClient() && !channel->getSession()->isOpen())
        return;  // a refused peer
    const int32_t id = static_cast<int32_t>(header.getMsgID());
    auto held = std::make_shared<std::unique_ptr<TwFileMsg>>(std::move(message));
    scheduleFileChannelStep(channel, [channel, held, id] { channel->handlePushFileRequest(std::move(*held), id); });
}

TwPushFileResponseHdlr::TwPushFileResponseHdlr(TwFileChannel* channel, const TwPath& groupPath, const TwString& key)
    : TwResponseHandlerT<TwFileChannel, TwFileChanStatus>(u"PushFile", channel), m_groupPath(groupPath), m_key(key) {}

void TwPushFileResponseHdlr::handle(const TwMessageHeader& /*header*/, std::unique_ptr<TwFileChanStatus> status,
                                    TwConnection* /*connection*/) {
    TwFileChannel* channel = getChannel();
    auto held = std::make_shared<std::unique_ptr<TwFileChanStatus>>(std::move(status));
    const TwPath path = m_groupPath;
    const TwString key = m_key;
    scheduleFileChannelStep(channel,
                            [channel, held, path, key] { channel->handlePushFileResponse(std::move(*held), path, key); });
}

// --- File handler ----------------------------------------------------------------------------------------

TwFileHandlerT::TwFileHandlerT(const TwString& name, TwFileChannel* channel)
    : TwFileHandler(name), TwMessageParser<TwFileChannel, TwFileChanStatus>(channel) {}

void TwFileHandlerT::recv(TwMessage* message, TwConnection* connection) {
    const TwMessageHeader header = message->getHeader();
    this->parse(header, message->takeRecord(), connection);
}

void TwFileHandlerT::recvFileChunk(TwMessage* message, TwConnection* connection, TwBufCursor& reader,
                                   int64_t position, int64_t count) {
    const TwMessageHeader& header = message->getHeader();
    // A reply's status record is read with its first bytes; its later pieces (a position above
    // 0: the same reply) carry the same record.
    if (position > 0 && m_replyStatus) {
        recv(header,
             std::make_unique<TwFileChanStatus>(m_replyStatus->getStatus(), m_replyStatus->getDescription().c_str()),
             connection, &reader, position, count);
        return;
    }
    m_replyStatus.reset();
    std::unique_ptr<TwRecord> record = message->copyRecord();
    std::unique_ptr<TwObject> object = record ? twparser::createBody(*record) : nullptr;
    std::unique_ptr<TwFileChanStatus> status(dynamic_cast<TwFileChanStatus*>(object.get()));
    if (!status) {
        TW_LOG_ERROR(s_parserLog, "file reply without a status record");
        try {
            parseError(header, connection, record.get());
        } catch (const TwException&) {
        }
        return;
    }
    object.release();
    m_replyStatus = std::make_unique<TwFileChanStatus>(status->getStatus(), status->getDescription().c_str());
    recv(header, std::move(status), connection, &reader, position, count);
}

void TwFileHandlerT::handle(const TwMessageHeader& header, std::unique_ptr<TwFileChanStatus> status,
                            TwConnection* connection) {
    // A reply that carries no bytes: complete when none were asked for and the status is 0.
    if (status->getStatus() == 0 && expectsNoBytes())
        recv(header, std::move(status), connection, nullptr, 0, 0);
    else
        recv(header, std::move(status), connection, nullptr, -1, -1);
}

// --- Block writer --------------------------------------------------------------------------------------

// Stores the full blocks of one range through the transaction's handle on a thread of its own,
// in the order given, and hands each stored block on to the hasher. At most kMaxQueued blocks
// wait. After a failed write nothing more is written: the blocks that follow are dropped.
class TwBlockWriter {
public:
    static constexpr size_t kMaxQueued = 8;
    static constexpr size_t kPiece = 16384;

    TwBlockWriter(TwURLHandle& handle, TwBackgroundMerkleHasher& hasher)
        : m_handle(handle), m_hasher(hasher), m_thread([this] { run(); }) {}
    ~TwBlockWriter() { drain(); }
    TwBlockWriter(const TwBlockWriter&) = delete;
    TwBlockWriter& operator=(const TwBlockWriter&) = delete;

    void push(std::unique_ptr<TwMerkleHashBlock> block) {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait(g, [this] { return m_queue.size() < kMaxQueued; });
        m_queue.push_back(std::move(block));
        m_changed.notify_all();
    }

    bool failed() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_failed;
    }

    // Waits until every queued block is stored and ends the thread; false when a write failed.
    bool drain() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stopping = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
        return !m_failed;
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_changed.wait(g, [this] { return !m_queue.empty() || m_stopping; });
            if (m_queue.empty())
                return;
            std::unique_ptr<TwMerkleHashBlock> block = std::move(m_queue.front());
            m_queue.pop_front();
            m_changed.notify_all();
            if (m_failed)
                continue;
            g.unlock();
            bool ok = true;
            // A storage failure (a full disk) fails the range as a refused write does; nothing may
            // escape this thread.
            try {
                for (size_t at = 0; ok && at < block->used; at += kPiece)
                    ok = m_handle.write(block->data.get() + at,
                                        static_cast<int64_t>(std::min(kPiece, block->used - at)));
            } catch (const TwException& e) {
                TW_LOG_ERROR(s_log, "storing a received block failed: " << e.getMessage());
                ok = false;
            }
            if (ok)
                m_hasher.submit(std::move(block));
            g.lock();
            m_failed = !ok;
        }
    }

    TwURLHandle& m_handle;
    TwBackgroundMerkleHasher& m_hasher;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<TwMerkleHashBlock>> m_queue;
    bool m_stopping = false;
    bool m_failed = false;
    std::thread m_thread;  // last: it starts once the rest is made
};

// --- Saver ---------------------------------------------------------------------------------------------

TwFileSaver::TwFileSaver(TwFileChannel* channel, std::unique_ptr<TwFileGroup> group, const TwString& key,
                         int64_t startOffset, int64_t size)
    : TwFileHandlerT(u"GetFile", channel),
      m_group(std::move(group)),
      m_key(key),
      m_startOffset(startOffset),
      m_cbsize(size) {
    if (m_group) {
        m_groupPath = m_group->getPath();
        m_info = m_group->getFileInfo(key);
    }
    TW_LOG_DEBUG2(s_log, "TwFileSaver constructor, path " << m_groupPath.getText() << ", key " << key << ", offset "
                                                          << startOffset << ", size " << size);
}

TwFileSaver::~TwFileSaver() { close(true); }

TwPath TwFileSaver::getGroupPath() const { return m_groupPath; }

void TwFileSaver::recv(const TwMessageHeader& /*header*/, std::unique_ptr<TwFileChanStatus> status,
                       TwConnection* /*connection*/, TwBufCursor* reader, int64_t position, int64_t count) {
    TwFileChannel* channel = getChannel();
    const int64_t user = channel->userId();
    TW_LOG_DEBUG3(s_log, "UserId:" << user << ", TwFileSaver::recv received bytes " << (m_startOffset + position)
                                   << " through " << (m_startOffset + position + count) << " of file "
                                   << m_groupPath.getText() << ":" << m_key);
    const int32_t id = getMsgId();
    std::unique_ptr<TwFileChanStatus> failure;
    try {
        if (status->getStatus() != 0) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", Received file transfer status " << status->getStatus() << ": "
                                          << status->getDescription());
            throw TwFileSaverStatusException(*status);
        }
        validateOffsets(position, count);
        write(reader, position, count);
        handleProgress(m_startOffset + position + count);
        if (m_cbWritten == m_cbsize) {
            const int closed = close(false);
            if (closed == 0) {
                handleCompletion(true);
                channel->removeResponseHandler(id);
                return;
            }
            if (closed == 2)
                throw TwConflictException();
            throw TwIoException(u"Error closing storage transaction");
        }
        return;
    } catch (const TwConflictException&) {
        TW_LOG_ERROR(s_parserLog, "UserId:" << user << ", File hash conflict");
        failure = std::make_unique<TwFileChanStatus>(7, u"File hash conflict");
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_parserLog, "UserId:" << user << ", Storage exception: " << e.getMessage());
        failure = std::make_unique<TwFileChanStatus>(4, u"I/O error");
    } catch (const TwIoException& e) {
        TW_LOG_ERROR(s_parserLog, "UserId:" << user << ", I/O exception: " << e.getMessage());
        failure = std::make_unique<TwFileChanStatus>(4, u"I/O error");
    } catch (const TwFileSaverStatusException& e) {
        TW_LOG_ERROR(s_log, "UserId:" << user << ", TwFileSaverException");
        failure = std::make_unique<TwFileChanStatus>(e.getFileStatus(), e.getMessage().c_str());
    }
    close(true);
    handleFailure(*failure);
    channel->removeResponseHandler(id);
}

void TwFileSaver::validateOffsets(int64_t position, int64_t count) {
    if (position == m_cbWritten && position >= 0 && count >= 0 && count <= m_cbsize - position)
        return;
    TW_LOG_ERROR(s_log, "UserId:" << getChannel()->userId() << ", TwFileSaver::validateOffsets - bad offsets for file "
                                  << m_groupPath.getText() << ":" << m_key << " - pos=" << position
                                  << " m_cbWritten=" << m_cbWritten << " chunksize=" << count
                                  << " m_cbsize=" << m_cbsize);
    throw TwFileSaverStatusException(TwFileChanStatus(3, u"invalid offsets"));
}

void TwFileSaver::open() {
    if (!m_info)
        throw TwStorageException(3, u"no file version");
    const TwString storageKey = m_info->getStorageKey();
    TW_LOG_DEBUG2(s_log, "Writing " << m_cbsize << " bytes at offset " << m_startOffset << " to storage key "
                                    << storageKey);
    const int status =
        TwStorageManager::instance()->createWriteTxn(storageKey, m_info->getStorageClass(), m_startOffset, m_cbsize, m_txn);
    if (status != 0) {
        TW_LOG_ERROR(s_log, "TwFileSaver::open () - createWriteTxn failed with status " << status);
        throw TwStorageException(status, u"createWriteTxn");
    }
    m_open = true;
    if (m_hasher && m_cbsize >= kWriterMinimum)
        m_writer = std::make_unique<TwBlockWriter>(m_txn->getHandle(), *m_hasher);
}

void TwFileSaver::write(TwBufCursor* reader, int64_t /*position*/, int64_t count) {
    if (!m_open)
        open();
    // An empty range still leaves its (empty) file behind.
    if (count == 0 && !m_txn->getHandle().open(false))
        throw TwIoException(u"open for writing failed");
    if (count > 0 && m_hasher) {
        if (m_writer && m_writer->failed())
            throw TwIoException(u"write failed");
        for (int64_t left = count; left > 0;) {
            if (!m_block)
                m_block = m_hasher->takeBlock();
            const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(m_block->room()), left));
            reader->readExact(m_block->data.get() + m_block->used, n);
            m_block->used += n;
            left -= static_cast<int64_t>(n);
            if (m_writer) {
                if (m_block->room() == 0)
                    m_writer->push(std::move(m_block));
                continue;
            }
            // Stored in whole pages while the bytes are still in the cache; the hash reads them later.
            writeGathered(m_block->used - m_block->used % kWriteSize);
            if (m_block->room() == 0)
                m_hasher->submit(std::move(m_block));
        }
    } else if (count > 0 && !m_txn->getHandle().write(*reader, count)) {
        throw TwIoException(u"write failed");
    }
    m_cbWritten += count;
}

void TwFileSaver::writeGathered(size_t end) {
    if (end <= m_blockWritten)
        return;
    const bool ok = m_txn->getHandle().write(m_block->data.get() + m_blockWritten,
                                             static_cast<int64_t>(end - m_blockWritten));
    if (!ok) {
        // Where the failed write left the file is unknown: nothing more is written to it.
        m_block.reset();
        m_blockWritten = 0;
        throw TwIoException(u"write failed");
    }
    // A full block leaves for the hash; the next one is written from its start.
    static_assert(TwMerkleHashBlock::kBlockSize % kWriteSize == 0, "blocks end on a write boundary");
    m_blockWritten = end == TwMerkleHashBlock::kBlockSize ? 0 : end;
}

int TwFileSaver::close(bool abort) {
    if (!m_open)
        return 0;
    int result = 0;
    // The gathered rest is stored also when the range is given up, so that a later push resumes
    // after it; the rest of a complete range goes to the hash too.
    bool unwritten = false;
    // The writer's blocks come before the gathered rest; after a failed write nothing follows.
    if (m_writer) {
        unwritten = !m_writer->drain();
        m_writer.reset();
        if (unwritten) {
            TW_LOG_ERROR(s_parserLog, "TwFileSaver::close () - writing the received bytes failed for "
                                          << m_groupPath.getText() << ":" << m_key);
            m_block.reset();
            result = 1;
        }
    }
    if (m_block) {
        try {
            writeGathered(m_block->used);
        } catch (const TwIoException&) {
            TW_LOG_ERROR(s_parserLog, "TwFileSaver::close () - writing the last bytes failed for "
                                          << m_groupPath.getText() << ":" << m_key);
            unwritten = true;
            result = 1;
        }
        if (!abort && !unwritten)
            m_hasher->submit(std::move(m_block));
        m_block.reset();
        m_blockWritten = 0;
    }
    try {
        m_txn->setCloseFlag(abort || unwritten);
        m_txn->commit();
        m_closedWhole = !abort && !unwritten;
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_parserLog, "TwFileSaver::close () - storageTxn::commit () failed for "
                                      << (m_group ? m_groupPath.getText() : TwString(u"unknown")) << ":" << m_key
                                      << " with storage exception " << e.getMessage());
        result = e.getStatus() == 10 ? 2 : 1;
    }
    m_txn.reset();
    m_open = false;
    return result;
}

// --- Receivers -------------------------------------------------------------------------------------------

TwDownloadReceiver::TwDownloadReceiver(TwFileChannel* channel, std::unique_ptr<TwFileGroup> group, const TwString& key,
                                       int64_t startOffset, int64_t size)
    : TwFileSaver(channel, std::move(group), key, startOffset, size), m_holder(channel->getExistsHolder()) {
    if (startOffset == 0)
        m_hasher = std::make_unique<TwBackgroundMerkleHasher>();
}

TwDownloadReceiver::~TwDownloadReceiver() {
    // Dropped before it finished (not by a closing connection, which reports the cut itself):
    // what was written is recorded, and the partial download reported as a failure.
    if (m_group) {
        close(true);
        handleCompletion(true);
    }
}

void TwDownloadReceiver::notifyChannelClosing() {
    close(true);
    m_group.reset();
}

void TwDownloadReceiver::handleCompletion(bool /*success*/) {
    TW_LOG_DEBUG2(s_log, "Completed download of " << m_groupPath.getText() << ":" << m_key
                                                  << ", queueing download completion task.");
    TwFileChannel* channel = getChannel();
    auto held = std::make_shared<std::unique_ptr<TwFileGroup>>(std::move(m_group));
    const TwString key = m_key;
    const int64_t offset = m_startOffset;
    const int64_t written = m_cbWritten;
    // Without a root (a failed hash, a partial range) the stored bytes are read back instead.
    std::shared_ptr<TwMerkleTreeFileHash> received;
    if (m_hasher && m_closedWhole && m_cbWritten == m_cbsize) {
        TwHashBuffer root = m_hasher->finish();
        if (root.length() >= 20)
            received = std::make_shared<TwMerkleTreeFileHash>(root.data());
    }
    auto guard = m_holder->lockIfExists();
    if (!guard)
        return;
    scheduleFileChannelStep(channel, [channel, held, key, offset, written, received] {
        channel->notifyDownloadTransferComplete(std::move(*held), key, offset, written, received.get());
    });
}

void TwDownloadReceiver::handleFailure(const TwFileChanStatus& status) {
    TW_LOG_ERROR(s_log, "File download of " << m_groupPath.getText() << ":" << m_key << " failed with status "
                                            << status.getStatus() << " (" << status.statusName() << ") - "
                                            << status.getDescription());
    auto guard = m_holder->lockIfExists();
    if (!guard) {
        m_group.reset();
        return;
    }
    getChannel()->notifyDownloadFailure(std::move(m_group), m_groupPath, m_key, status.getStatus(),
                                        status.getStatus() != 4);
}

void TwDownloadReceiver::handleProgress(int64_t position) {
    const int64_t now = TwTimeValue::now().toMillis();
    const int64_t total = m_info ? m_info->getTotalSize() : 0;
    if (now - m_lastReportMs <= 1000 && position != total)
        return;
    m_lastReportMs = now;
    if (m_key != u"signature" && m_key != u"delta")
        TwPlatformEventManager::instance().postEvent(
            std::make_unique<TwFileTransferStatusEvent>(TwDsId(m_groupPath), m_key, TwFileTransferStatusEvent::DOWNLOAD,
                                                        position, total),
            2);
    TwDiffSyncManager::instance().notifyFileTransferProgress(TwDsId(m_groupPath), m_key, position, total);
}

TwUploadReceiver::TwUploadReceiver(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context,
                                   int64_t startOffset, int64_t size)
    : TwFileSaver(channel, context->takeFileGroup(), context->getGroupKey(), startOffset, size),
      m_context(std::move(context)),
      m_created(TwTimeValue::now()),
      m_holder(channel->getExistsHolder()) {
    if (startOffset == 0)
        m_hasher = std::make_unique<TwBackgroundMerkleHasher>();
}

TwUploadReceiver::~TwUploadReceiver() = default;

void TwUploadReceiver::handleCompletion(bool success) {
    const int64_t elapsed = TwTimeValue::now().toMillis() - m_created.toMillis();
    m_context->setFileGroup(std::move(m_group));
    if (m_hasher && success && m_cbWritten == m_cbsize) {
        // Without a root (a failed hash) the stored bytes are read back and hashed instead.
        TwHashBuffer root = m_hasher->finish();
        if (root.length() >= 20)
            m_context->setReceivedHash(std::make_unique<TwMerkleTreeFileHash>(root.data()));
    }
    TwFileChannel* channel = getChannel();
    auto held = std::make_shared<std::unique_ptr<TwPushRequestContext>>(std::move(m_context));
    const int64_t offset = m_startOffset;
    const int64_t written = m_cbWritten;
    auto guard = m_holder->lockIfExists();
    if (!guard)
        return;
    scheduleFileChannelStep(channel, [channel, held, offset, written, success, elapsed] {
        channel->notifyUploadTransferComplete(std::move(*held), elapsed, offset, written, success);
    });
}

void TwUploadReceiver::handleFailure(const TwFileChanStatus& status) {
    m_context->setFileGroup(std::move(m_group));
    TwFileChannel* channel = getChannel();
    auto held = std::make_shared<std::unique_ptr<TwPushRequestContext>>(std::move(m_context));
    const uint32_t value = status.getStatus();
    const TwString text = status.getDescription();
    auto guard = m_holder->lockIfExists();
    if (!guard)
        return;
    scheduleFileChannelStep(channel, [channel, held, value, text] {
        std::unique_ptr<TwPushRequestContext> context = std::move(*held);
        const TwString key = context->getGroupKey();
        std::unique_ptr<TwFileGroup> group;
        if (value == 7)
            group = context->takeFileGroup();
        channel->finishPushRequest(value, text, std::move(context), 0);
        if (value == 7 && group) {
            if (TwFileInfo* info = group->getFileInfo(key)) {
                try {
                    TwStorageManager::instance()->remove(info->getStorageKey());
                } catch (const TwStorageException& e) {
                    TW_LOG_ERROR(s_log, "Error deleting storage key in upload receiver failure task: " << e.getMessage());
                }
                channel->clearUploadState(std::move(group), key);
            }
        }
    });
}

// --- Push context ----------------------------------------------------------------------------------------

TwPushRequestContext::TwPushRequestContext(std::unique_ptr<TwFileMsg> message, int32_t messageId)
    : m_message(std::move(message)), m_messageId(messageId) {}

TwPushRequestContext::~TwPushRequestContext() = default;

std::unique_ptr<TwFileGroup> TwPushRequestContext::takeFileGroup() { return std::move(m_group); }

void TwPushRequestContext::setFileGroup(std::unique_ptr<TwFileGroup> group) {
    if (group.get() != m_group.get())
        m_group = std::move(group);
    else
        group.release();
}

void TwPushRequestContext::setReceivedHash(std::unique_ptr<TwMerkleTreeFileHash> hash) {
    m_receivedHash = std::move(hash);
}

const TwPath& TwPushRequestContext::getGroupPath() const { return m_message->getGroupPath(); }
const TwString& TwPushRequestContext::getGroupKey() const { return m_message->getGroupKey(); }
bool TwPushRequestContext::getResumption() const { return m_message->getResumption(); }

// --- Listeners -------------------------------------------------------------------------------------------

TwFileChannelResponseListener::TwFileChannelResponseListener(TwFileChannel* channel)
    : TwDatastoreResponseListener(channel->getTaskGroup()), m_channel(channel), m_holder(channel->getExistsHolder()) {
    channel->addListener(this);
}

TwFileChannelResponseListener::~TwFileChannelResponseListener() = default;

template <class F>
void TwFileChannelResponseListener::enter(F&& step) {
    {
        auto guard = m_holder->lockIfExists();
        if (guard) {
            m_channel->removeListener(this);
            step();
        }
    }
    // The holder keeps the task group alive; the group deletes itself once its last task has
    // left, so letting go of it here is safe even inside one of its tasks.
    delete this;
}

TwPushRequestInfoListener::TwPushRequestInfoListener(TwFileChannel* channel,
                                                     std::unique_ptr<TwPushRequestContext> context)
    : TwFileChannelResponseListener(channel), m_context(std::move(context)) {}

void TwPushRequestInfoListener::handleLookupFailure(int status) {
    const int64_t user = m_channel->userId();
    const TwString path = m_context->getGroupPath().getText();
    const uint32_t code = TwFileTransferMetrics::PUSH_REQUEST_LISTENER_VOLUME_ERROR;
    if (status == 2) {
        TW_LOG_ERROR(s_log, "UserId:" << user << ", upload access denied: " << path);
        m_channel->finishPushRequest(2, u"access denied", std::move(m_context), code);
    } else if (status == 1) {
        TW_LOG_ERROR(s_log, "UserId:" << user << ", FileGroup not found at " << path);
        m_channel->finishPushRequest(3, u"file info not found", std::move(m_context), code);
    } else if (status == 5) {
        TW_LOG_ERROR(s_log, "UserId:" << user << ", Connection failure.  Aborting upload for " << path);
        m_channel->finishPushRequest(4, u"temporary system error", std::move(m_context), code);
    } else {
        TW_LOG_ERROR(s_log, "UserId:" << user << ", getObject for " << path << " failed with volume status " << status);
        m_channel->finishPushRequest(4, u"volume error", std::move(m_context), code);
    }
}

void TwPushRequestInfoListener::handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) {
    enter([&] {
        const int64_t user = m_channel->userId();
        const TwString path = m_context->getGroupPath().getText();
        const TwString key = m_context->getGroupKey();
        if (status != 0)
            return handleLookupFailure(status);
        auto* group = dynamic_cast<TwFileGroup*>(object.get());
        if (!group) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", result cast to TwFileGroup failed: " << path);
            return m_channel->finishPushRequest(3, u"invalid or corrupt file group", std::move(m_context),
                                                TwFileTransferMetrics::ERR_SYS_TEMP_PROGRAM_ERROR);
        }
        const TwFileInfo* info = group->getFileInfo(key);
        if (!info) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", FileInfo not found with key " << key << " in group " << path);
            return m_channel->finishPushRequest(3, u"invalid group key", std::move(m_context), 0);
        }
        if (!info->getSourceDsid().getText().empty()) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", Attempted to upload replicated file at " << path << ":" << key);
            return m_channel->finishPushRequest(3, u"replicated file", std::move(m_context), 0);
        }
        if (info->isPresentOnServer()) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", Attempted to upload file already present on server at " << path
                                          << ":" << key);
            return m_channel->finishPushRequest(3, u"already uploaded", std::move(m_context), 0);
        }
        TW_LOG_DEBUG2(s_log, "TwPushRequestInfoListener::handleGetObjectResponse - valid response from volume");
        object.release();
        m_context->setFileGroup(std::unique_ptr<TwFileGroup>(group));
        m_channel->handlePushRequestInfo(std::move(m_context));
    });
}

TwResourceMetricListener::TwResourceMetricListener(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context,
                                                   int32_t kind, int64_t impact)
    : TwFileChannelResponseListener(channel), m_context(std::move(context)), m_kind(kind), m_impact(impact) {}

void TwResourceMetricListener::handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) {
    enter([&] {
        const int64_t user = m_channel->userId();
        if (status != 0) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", Quota lookup failed with status " << status);
            return m_channel->finishPushRequest(4, u"temporary system error", std::move(m_context),
                                                TwFileTransferMetrics::QUOTA_LOOKUP_LISTENER_VOLUME_ERROR);
        }
        auto* metrics = dynamic_cast<TwResourceMetrics*>(object.get());
        if (!metrics) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", Corrupt resource metrics at "
                                          << (object ? object->getPath().getText() : TwString()));
            return m_channel->finishPushRequest(4, u"temporary system error", std::move(m_context),
                                                TwFileTransferMetrics::ERR_SYS_TEMP_PROGRAM_ERROR);
        }
        m_channel->handleResourceMetrics(*metrics, std::move(m_context), m_kind, m_impact);
    });
}

TwStoragePrefsListener::TwStoragePrefsListener(TwFileChannel* channel, std::unique_ptr<TwPushRequestContext> context)
    : TwFileChannelResponseListener(channel), m_context(std::move(context)) {}

void TwStoragePrefsListener::handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) {
    enter([&] {
        const int64_t user = m_channel->userId();
        if (status == 0 && dynamic_cast<TwStoragePreferences*>(object.get()))
            return m_channel->handleStoragePrefsLookup(std::move(m_context));
        if (status == 0) {
            TW_LOG_ERROR(s_log, "UserId:" << user << ", Corrupt storage prefs at "
                                          << (object ? object->getPath().getText() : TwString()));
            return m_channel->finishPushRequest(4, u"temporary system error", std::move(m_context),
                                                TwFileTransferMetrics::ERR_SYS_TEMP_PROGRAM_ERROR);
        }
        if (status == 1) {
            TW_LOG_DEBUG2(s_log, "storage prefs not found");
            return m_channel->handleStoragePrefsLookup(std::move(m_context));
        }
        TW_LOG_ERROR(s_log, "UserId:" << user << ", Storage prefs lookup failed with status " << status);
        m_channel->finishPushRequest(4, u"temporary system error", std::move(m_context),
                                     TwFileTransferMetrics::STORAGE_PREFS_LOOKUP_LISTENER_VOLUME_ERROR);
    });
}

TwSendGetFileRequestListener::TwSendGetFileRequestListener(TwFileChannel* channel,
                                                           std::unique_ptr<TwPushRequestContext> context, int64_t offset,
                                                           int64_t length)
    : TwFileChannelResponseListener(channel), m_context(std::move(context)), m_offset(offset), m_length(length) {}

void TwSendGetFileRequestListener::handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> /*object*/, int status) {
    enter([&] {
        if (status != 0) {
            TW_LOG_ERROR(s_log, "TwSendGetFileRequestListener: saveObject failed with status "
                                    << status << " for file " << m_context->getGroupPath().getText() << ":"
                                    << m_context->getGroupKey());
            return m_channel->volumeError(std::move(m_context));
        }
        m_channel->sendGetFileRequest(std::move(m_context), m_offset, m_length);
    });
}

TwSetPresOnServerListener::TwSetPresOnServerListener(TwFileChannel* channel,
                                                     std::unique_ptr<TwPushRequestContext> context)
    : TwFileChannelResponseListener(channel), m_context(std::move(context)) {}

void TwSetPresOnServerListener::handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) {
    enter([&] {
        const TwString path = m_context->getGroupPath().getText();
        const TwString key = m_context->getGroupKey();
        TW_LOG_DEBUG2(s_log, "TwSetPresOnServerListener: status " << status << " for " << path << ":" << key);
        if (status != 0) {
            TW_LOG_ERROR(s_log, "TwSetPresOnServerListener: saveObject failed with status " << status << " for  file "
                                                                                          << path << ":" << key);
            return m_channel->finishPushRequest(4, u"temporary system error", std::move(m_context),
                                                TwFileTransferMetrics::SET_PRESENT_ON_SERVER_LISTENER_VOLUME_ERROR);
        }
        auto* group = dynamic_cast<TwFileGroup*>(object.get());
        const TwFileInfo* info = group ? group->getFileInfo(key) : nullptr;
        if (!info) {
            TW_LOG_ERROR(s_log, "invalid file group at " << path);
            return m_channel->finishPushRequest(3, u"invalid group", std::move(m_context), 0);
        }
        if (m_context->getHashConflict()) {
            TW_LOG_INFO(s_log, "TwSetPresOnServerListener: " << path << ":" << key << ": hash conflict");
            return m_channel->finishPushRequest(7, u"File hash conflict", std::move(m_context), 0);
        }
        if (info->isPresentOnServer()) {
            if (m_context->getMatchedHash()) {
                TW_LOG_INFO(s_log, "TwSetPresOnServerListener: " << path << ":" << key << ": matched hash");
                return m_channel->finishPushRequest(6, u"", std::move(m_context), 0);
            }
            TW_LOG_INFO(s_log, "TwSetPresOnServerListener: " << path << ":" << key << ": success");
            return m_channel->finishPushRequest(0, u"", std::move(m_context), 0);
        }
        if (!info->getStorageKey().empty()) {
            TW_LOG_INFO(s_log, "TwSetPresOnServerListener: " << path << ":" << key << ": incomplete");
            return m_channel->finishPushRequest(4, u"temporary system error", std::move(m_context),
                                                TwFileTransferMetrics::SET_PRESENT_ON_SERVER_LISTENER_UPLOAD_INTERRUPTED);
        }
        TW_LOG_INFO(s_log, "TwSetPresOnServerListener: " << path << ":" << key << ": incomplete, conflict");
        m_channel->finishPushRequest(7, u"unexpected / conflicting file data", std::move(m_context), 0);
    });
}

TwGetRequestInfoListener::TwGetRequestInfoListener(TwFileChannel* channel, int32_t messageId,
                                                   std::unique_ptr<TwFileMsg> request)
    : TwFileChannelResponseListener(channel), m_messageId(messageId), m_request(std::move(request)) {}

void TwGetRequestInfoListener::handleGetResponse(std::unique_ptr<TwRecord> record, int status) {
    enter([&] { m_channel->handleGetRequestInfo(std::move(record), status, m_messageId, std::move(m_request)); });
}

TwClearUploadStateListener::TwClearUploadStateListener(TwFileChannel* channel, const TwPath& versionPath)
    : TwFileChannelResponseListener(channel), m_versionPath(versionPath) {}

void TwClearUploadStateListener::handleSaveResponse(std::unique_ptr<TwRecord> /*record*/, int status) {
    enter([&] {
        if (status != 0)
            TW_LOG_ERROR(s_log, "TwClearUploadStateListener: saveObject failed with status " << status << " for file "
                                                                                           << m_versionPath.getText());
    });
}

// --- Progress ----------------------------------------------------------------------------------------------

void TwFileProgressListener::handleEvent(const TwPlatformEvent* event, int32_t flag) {
    if (auto* progress = dynamic_cast<const TwFileProgressEvent*>(event))
        m_channel->handleProgressEvent(*progress, flag);
}
