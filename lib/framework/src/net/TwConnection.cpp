#include "TwConnection.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include "TwBandwidthThrottle.h"
#include "TwConnectionManager.h"
#include "TwEmptyMessage.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageChannel.h"
#include "TwPlatformCodePage.h"
#include "TwPlatformEvent.h"
#include "TwPlatformTime.h"
#include "TwProtoChannel.h"
#include "TwProtocolCore.h"
#include "TwStorage.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "framework.connection");

namespace {

// A file size announced as unknown: the storage tells it.
const uint64_t kUnknownFileSize = std::numeric_limits<uint64_t>::max();

int64_t nowMillis() { return TwTimeValue::now().toMillis(); }

std::atomic<size_t> s_liveConnections{0};

// The status of an incoming file message whose channel refused its length: the peer's message
// could not be processed.
const int32_t kStatusFileRefused = 7;

TwString refusedFileText(const TwMessageHeader& header) {
    return u"The file length " + fromUtf8(std::to_string(header.getFileLength())) + u" of message '" +
           header.getType() + u"' is above what channel " + fromUtf8(std::to_string(header.getChannelID())) +
           u" accepts";
}

}  // namespace

TwConnection::TwConnection()
    : m_inputBuf(false, kBufferBlockSize),
      m_inputWriter(m_inputBuf),
      m_inputReader(m_inputBuf),
      m_inputMessage(new TwMessage()),
      m_outputBuf(false, kBufferBlockSize),
      m_outputWriter(m_outputBuf),
      m_outputReader(m_outputBuf) {
    TwFunctionTrace trace(s_log, "TwConnection");
    ++s_liveConnections;
    m_throttle.reset(new TwBandwidthThrottle(*TwConnectionManager::instance()));
    m_protoChannel.reset(new TwProtoChannel(this));
}

TwConnection::~TwConnection() {
    TwFunctionTrace trace(s_log, "~TwConnection");
    TW_LOG_DEBUG2(s_log, "~TwConnection: " << identity());
    for (auto& queue : m_queues) {
        while (!queue.empty()) {
            delete queue.front();
            queue.pop_front();
        }
    }
    m_setupState.reset();
    m_throttle.reset();
    m_protoChannel.reset();
    m_readTxn.reset();
    m_inputMessage.reset();
    --s_liveConnections;
}

size_t TwConnection::liveCount() { return s_liveConnections.load(); }

// --- Peer ------------------------------------------------------------------------------------

void TwConnection::setPeer(const TwString& host, int port) {
    m_peerHost = host;
    m_peerPort = port;
    m_peerName = getPeerName();
    TW_LOG_DEBUG2(s_log, logPrefix() << "Setting peer to " << m_peerName);
}

TwString TwConnection::getPeerName() const {
    if (m_peerHost.empty() && m_peerPort == 0)
        return m_peerName;
    TwString name = m_peerHost;
    name += u':';
    const std::string digits = std::to_string(m_peerPort);
    name.append(digits.begin(), digits.end());
    return name;
}

const ACE_INET_Addr& TwConnection::getPeerAddress() {
    const std::string host = TwPlatform::toCodePage(m_peerHost);
    m_peerAddress.set(static_cast<u_short>(m_peerPort), host.c_str(), 1, AF_INET);
    return m_peerAddress;
}

std::string TwConnection::identity() const {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(this));
    return text;
}

std::string TwConnection::logPrefix() const {
    std::ostringstream s;
    s << m_peerName << " (" << identity() << ") - ";
    return s.str();
}

void TwConnection::setTableKey(const TwString& key) {
    std::lock_guard<std::mutex> g(m_keyLock);
    m_tableKey = key;
}

TwString TwConnection::getTableKey() const {
    std::lock_guard<std::mutex> g(m_keyLock);
    return m_tableKey;
}

// --- Channels --------------------------------------------------------------------------------

void TwConnection::addChannel(TwMessageChannel* channel) {
    TwFunctionTrace trace(s_log, "addChannel");
    std::lock_guard<TwRecursiveMutex> g(m_channelLock);
    if (std::find(m_channels.begin(), m_channels.end(), channel) != m_channels.end()) {
        TW_LOG_ERROR(s_log, logPrefix() << "addChannel - channel " << static_cast<uint32_t>(channel->getChannelId())
                                        << " already in list");
        return;
    }
    TW_LOG_DEBUG2(s_log, logPrefix() << "Adding channel of type " << channel->typePath() << " (" << static_cast<const void*>(channel) << ")");
    m_channels.push_back(channel);
}

void TwConnection::removeChannel(TwMessageChannel* channel) {
    TwFunctionTrace trace(s_log, "removeChannel");
    std::lock_guard<TwRecursiveMutex> g(m_channelLock);
    auto it = std::find(m_channels.begin(), m_channels.end(), channel);
    if (it == m_channels.end()) {
        TW_LOG_ERROR(s_log, logPrefix() << "removeChannel - channel not found");
        return;
    }
    m_channels.erase(it);
    TW_LOG_DEBUG2(s_log, logPrefix() << "removed channel " << static_cast<const void*>(channel) << " ID "
                                     << static_cast<uint32_t>(channel->getChannelId()));
}

TwMessageChannel* TwConnection::getChannel(int channelId) {
    if (channelId == 0)
        return m_protoChannel.get();
    for (TwMessageChannel* channel : m_channels)
        if (channel->getChannelId() == channelId)
            return channel;
    return nullptr;
}

std::vector<TwMessageChannel*> TwConnection::getChannels() {
    std::lock_guard<TwRecursiveMutex> g(m_channelLock);
    return m_channels;
}

void TwConnection::openChannel(int channelId) {
    std::lock_guard<TwRecursiveMutex> g(m_channelLock);
    TwMessageChannel* channel = getChannel(channelId);
    if (!channel) {
        TW_LOG_ERROR(s_log, logPrefix() << "openChannel - channel not found");
        return;
    }
    channel->attachConnection(this);
}

void TwConnection::closeChannel(int channelId) {
    std::lock_guard<TwRecursiveMutex> life(TwMessageChannel::lifeLock());
    std::lock_guard<TwRecursiveMutex> g(m_channelLock);
    TwMessageChannel* channel = getChannel(channelId);
    if (!channel) {
        TW_LOG_ERROR(s_log, logPrefix() << "closeChannel - channel not found");
        return;
    }
    TwMessageChannel::closeChannelIfAlive(channel, this, true);
}

void TwConnection::setChannelStatus(int status) {
    TwFunctionTrace trace(s_log, "setChannelStatus");
    std::lock_guard<TwRecursiveMutex> g(m_channelLock);
    const std::vector<TwMessageChannel*> channels = m_channels;
    for (TwMessageChannel* channel : channels)
        channel->setState(status);
}

// --- Input -----------------------------------------------------------------------------------

void TwConnection::preloadInput(const char* bytes, size_t count) {
    std::lock_guard<TwRecursiveMutex> g(m_inputLock);
    m_inputWriter.write(bytes, count);
    m_bInputPreloaded = true;
}

uint64_t TwConnection::maxInputBacklog() {
    return static_cast<uint64_t>(TwProtocolCore::maxRecordLength()) + std::numeric_limits<uint16_t>::max();
}

void TwConnection::processInputBuf() {
    TwFunctionTrace trace(s_log, "processInputBuf");
    TW_LOG_DEBUG1(s_log, "processInputBuf: peer name = " << m_peerName);
    for (;;) {
        TwMessage& message = *m_inputMessage;
        const bool deliveringFile = message.isComplete() && message.getHeader().hasFile();
        if (!deliveringFile) {
            if (m_inputReader.remaining() == 0)
                break;
            message.readObject(m_inputReader);
            if (!message.isComplete()) {
                TW_LOG_DEBUG1(s_log, "processInputBuf: peer name = " << m_peerName << ". message incomplete");
                // Only one message can be incomplete, and its header and record are bounded.
                if (m_inputReader.remaining() > maxInputBacklog())
                    TW_THROW(s_log, TwMessageException(2, u"Incoming message exceeds the message length limit"));
                break;
            }
        }
        std::lock_guard<TwRecursiveMutex> g(m_channelLock);
        TwMessageChannel* channel = getChannel(static_cast<int>(message.getHeader().getChannelID()));
        if (message.getHeader().hasFile()) {
            // Just completed: the channel may refuse the length before a byte of it is stored.
            if (!deliveringFile && channel && !channel->acceptFileLength(message, message.getHeader().getFileLength()))
                TW_THROW(s_log, TwMessageException(kStatusFileRefused, refusedFileText(message.getHeader())));
            const uint64_t left = message.getHeader().getFileLength() - static_cast<uint64_t>(m_cbFileDelivered);
            if (left > 0 && m_inputReader.remaining() == 0)
                break;  // the rest of the file has not arrived yet
            deliverFileChunk(channel);
        } else {
            if (channel) {
                TW_LOG_DEBUG2(s_log, logPrefix() << "delivering message to channel ID "
                                                 << message.getHeader().getChannelID());
                channel->recvMessage(&message, this);
            }
            message.reset();
        }
    }
    TW_LOG_DEBUG1(s_log, "Done with processInputBuf: peer name = " << m_peerName);
}

void TwConnection::deliverFileChunk(TwMessageChannel* channel) {
    TwFunctionTrace trace(s_log, "deliverFileChunk");
    TwMessage& message = *m_inputMessage;
    const uint64_t total = message.getHeader().getFileLength();
    const uint64_t delivered = static_cast<uint64_t>(m_cbFileDelivered);
    if (delivered > total) {
        TW_LOG_ERROR(s_log, logPrefix() << "Header file size less than current position pointer");
        TW_THROW(s_log, TwIoException(u"file size mismatch"));
    }
    const uint64_t n = std::min(m_inputReader.remaining(), total - delivered);
    const uint64_t p0 = m_inputReader.position();
    if (channel)
        channel->recvFileChunk(&message, this, m_inputReader, static_cast<int64_t>(delivered),
                               static_cast<int64_t>(n));
    const uint64_t p1 = m_inputReader.position();
    if (p1 > p0 + n)
        TW_THROW(s_log, TwIoException(u"file chunk read beyond its end"));
    if (p1 < p0 + n) {
        if (channel)
            TW_LOG_DEBUG2(s_log, logPrefix() << "File chunk not read by channel callback.  Advancing buf pointer");
        m_inputReader.skip(p0 + n - p1);
    }
    m_cbFileDelivered = static_cast<int64_t>(delivered + n);
    if (delivered + n == total) {
        message.reset();
        m_cbFileDelivered = 0;
    }
}

void TwConnection::handleInputError(int status, const TwString& statusText, bool notifyPeer) {
    TwFunctionTrace trace(s_log, "handleInputError");
    if (notifyPeer) {
        TwEmptyMessage body;
        auto* notice = new TwMessage(m_protoChannel->getChannelId(), body, u"tw_proto_error", 0, 666, status,
                                     statusText.c_str());
        sendMessage(notice, true);
    }
    close(0);
}

// --- Output ----------------------------------------------------------------------------------

void TwConnection::sendMessage(TwMessage* message, bool purgeNow) {
    TwFunctionTrace trace(s_log, "sendMessage");
    TwOutputGuard guard(m_outputLock);
    const int priority = message->getPriority();
    if (priority < 0 || priority > 2) {
        TW_LOG_ERROR(s_log, logPrefix() << "Bad message priority " << priority);
        delete message;
        return;
    }
    m_queues[priority].push_back(message);
    if (purgeNow && m_throttle->canWrite())
        purgeMsgQueue(0, guard);
}

void TwConnection::flush() {
    TwFunctionTrace trace(s_log, "flush");
    TwOutputGuard guard(m_outputLock);
    if (m_throttle->canWrite())
        purgeMsgQueue(0, guard);
    else
        TW_LOG_DEBUG2(s_log, "flush (): output throttled or blocked");
}

size_t TwConnection::getQueuedCount(int priority) {
    std::lock_guard<TwRecursiveMutex> g(m_outputLock);
    return priority >= 0 && priority <= 2 ? m_queues[priority].size() : 0;
}

uint64_t TwConnection::getOutputBacklog() {
    std::lock_guard<TwRecursiveMutex> g(m_outputLock);
    return m_outputReader.remaining();
}

int64_t TwConnection::bufferAndSendData(bool& failed, bool& blocked) {
    TwFunctionTrace trace(s_log, "bufferAndSendData");
    failed = false;
    blocked = false;
    std::lock_guard<TwRecursiveMutex> g(m_outputLock);
    int64_t written = purgeBuffer(&blocked, &failed);
    while (!failed && !blocked) {
        if (!bufferFile()) {
            failed = true;
            break;
        }
        if (bufferQueuedMessages() == -1) {
            failed = true;
            break;
        }
        if (m_outputReader.remaining() == 0)
            break;
        written += purgeBuffer(&blocked, &failed);
    }
    TW_LOG_DEBUG2(s_log, logPrefix() << "bufferAndSendData: wrote " << written << " bytes");
    return written;
}

int TwConnection::bufferQueuedMessages() {
    for (int priority = 2; priority >= 0; --priority)
        if (bufferMessageQueue(m_queues[priority]) == -1)
            return -1;
    return 0;
}

int TwConnection::bufferMessageQueue(std::deque<TwMessage*>& queue) {
    while (!queue.empty() && !m_readTxn) {
        TwMessage* message = queue.front();
        const TwMessageHeader& header = message->getHeader();
        TW_LOG_DEBUG2(s_log, logPrefix() << "Buffering message: chanID=" << header.getChannelID()
                                         << " msgID=" << header.getMsgID() << " msgType=" << header.getType());
        if (!header.hasFile()) {
            message->writeObject(m_outputWriter);
        } else {
            try {
                std::unique_ptr<TwStorageTxn> txn;
                const int status =
                    TwStorageManager::instance()->createReadTxn(message->getStorageKey(), message->getFileOffset(), txn);
                if (status != TW_SSTATUS_OK || !txn) {
                    TW_LOG_ERROR(s_log, logPrefix() << "Could not create read txn");
                    return -1;
                }
                // The stored data must hold every byte the header announces, or the stream
                // would wait for bytes that never come.
                const int64_t stored = txn->getHandle().length();
                const int64_t offset = message->getFileOffset();
                if (stored < 0 || offset < 0 || offset > stored) {
                    TW_LOG_ERROR(s_log, logPrefix() << "Could not get file size");
                    return -1;
                }
                uint64_t count = header.getFileLength();
                if (count == kUnknownFileSize) {
                    count = static_cast<uint64_t>(stored - offset);
                    TW_LOG_DEBUG1(s_log, logPrefix() << "File size was unknown; peek returned " << count);
                    message->getHeader().setFileLength(count);
                } else {
                    TW_LOG_DEBUG1(s_log, logPrefix() << "File size is " << count);
                    if (count > static_cast<uint64_t>(stored - offset)) {
                        TW_LOG_ERROR(s_log, logPrefix() << "File of " << stored << " bytes is shorter than offset "
                                                        << offset << " and count " << count);
                        return -1;
                    }
                }
                m_readTxn = std::move(txn);
                m_fileStorageKey = message->getStorageKey();
                m_cbFileBuffered = 0;
                m_cbFileSize = static_cast<int64_t>(count);
                message->writeObject(m_outputWriter);
                if (!bufferFile())
                    return -1;
            } catch (const TwStorageException& e) {
                TW_LOG_ERROR(s_log, logPrefix() << " " << e);
                return -1;
            }
        }
        queue.pop_front();
        delete message;
    }
    return 0;
}

bool TwConnection::bufferFile() {
    if (!m_readTxn)
        return true;
    int64_t chunk = m_cbFileSize - m_cbFileBuffered;
    if (chunk > static_cast<int64_t>(kBufferBlockSize))
        chunk = kBufferBlockSize;
    bool failed = false;
    bool finished = false;
    int64_t got = 0;
    if (chunk > 0) {
        try {
            got = m_readTxn->getHandle().read(m_outputWriter, chunk);
        } catch (const TwStorageException&) {
            got = -1;
        }
        // A read that ends before the announced size is as much a failure as an error.
        if (got <= 0) {
            TW_LOG_ERROR(s_log, logPrefix() << "bufferFile: read failed");
            failed = true;
            finished = true;
        }
    }
    if (!failed) {
        m_cbFileBuffered += got;
        TW_LOG_DEBUG2(s_log, logPrefix() << "bufferFile: buffered " << got << " bytes");
        if (m_cbFileBuffered > m_cbFileSize) {
            TW_LOG_ERROR(s_log, logPrefix() << "bufferFile: buffered file length " << m_cbFileBuffered
                                            << " greater than expected file size " << m_cbFileSize);
            failed = true;
            finished = true;
        } else if (m_cbFileBuffered == m_cbFileSize) {
            finished = true;
        }
    }
    const int64_t now = nowMillis();
    if (finished || now - m_lastProgressMillis > 1000) {
        TwPlatformEventManager::instance().postEvent(
            std::make_unique<TwFileProgressEvent>(m_fileStorageKey, m_cbFileBuffered, m_cbFileSize), -1);
        m_lastProgressMillis = now;
    }
    if (failed) {
        TW_LOG_INFO(s_log, "firing i/o error event for " << m_fileStorageKey);
        TwPlatformEventManager::instance().postEvent(std::make_unique<TwConnectionIOErrorEvent>(m_fileStorageKey),
                                                     -1);
    }
    if (finished)
        endFile();
    return !failed;
}

void TwConnection::endFile() {
    m_cbFileBuffered = -1;
    m_cbFileSize = -1;
    m_readTxn.reset();
    m_fileStorageKey.clear();
    m_lastProgressMillis = 0;
}

// --- Timers ----------------------------------------------------------------------------------

void TwConnection::startHeartbeat(const ACE_Time_Value& interval) {
    TwFunctionTrace trace(s_log, "startHeartbeat");
    m_heartbeatMicros = static_cast<int64_t>(interval.sec()) * 1000000 + interval.usec();
    scheduleTimer(interval, TIMER_HEARTBEAT);
    TW_LOG_DEBUG2(s_log, logPrefix() << "Set heartbeat interval to " << interval.sec());
}

void TwConnection::changeHeartbeat(const ACE_Time_Value& interval) {
    TwFunctionTrace trace(s_log, "changeHeartbeat");
    const int64_t micros = static_cast<int64_t>(interval.sec()) * 1000000 + interval.usec();
    if (m_heartbeatMicros.exchange(micros) == micros)
        return;
    TW_LOG_DEBUG2(s_log, logPrefix() << "Changed heartbeat interval to " << interval.sec());
}

ACE_Time_Value TwConnection::getHeartbeatInterval() const {
    const int64_t micros = m_heartbeatMicros.load();
    return ACE_Time_Value(static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000));
}

void TwConnection::handleHeartbeatTimer(const ACE_Time_Value&) {
    TW_LOG_DEBUG2(s_log, logPrefix() << "received heartbeat timer event");
    m_protoChannel->sendHeartbeat(this);
    scheduleTimer(getHeartbeatInterval(), TIMER_HEARTBEAT);
}

void TwConnection::setIdleTimeout(const ACE_Time_Value& timeout) {
    TwFunctionTrace trace(s_log, "setIdleTimeout");
    std::lock_guard<TwRecursiveMutex> g(m_idleLock);
    m_idleTimeout = timeout;
    // Before the stream opens the time-out is only kept: opening schedules the idle timer.
    if (m_bStreamOpen)
        scheduleIdleTimer();
}

void TwConnection::scheduleIdleTimer() {
    TwFunctionTrace trace(s_log, "scheduleIdleTimer");
    std::lock_guard<TwRecursiveMutex> g(m_idleLock);
    if (m_idleTimerId != -1) {
        cancelTimer(m_idleTimerId);
        m_idleTimerId = -1;
    }
    if (m_idleTimeout > ACE_Time_Value::zero) {
        m_lastInputNanos.store(TwPlatform::monotonicNanos(), std::memory_order_relaxed);
        m_idleTimerId = scheduleTimer(m_idleTimeout, TIMER_IDLE | kIdleTimerTag);
        TW_LOG_DEBUG2(s_log, logPrefix() << "Scheduled idle timer with ID " << m_idleTimerId);
    }
}

void TwConnection::noteInputArrived() {
    m_lastInputNanos.store(TwPlatform::monotonicNanos(), std::memory_order_relaxed);
    std::lock_guard<TwRecursiveMutex> g(m_idleLock);
    if (m_idleTimerId == -1 && m_idleTimeout > ACE_Time_Value::zero)
        scheduleIdleTimer();
}

bool TwConnection::idleTimerRearmed() {
    std::lock_guard<TwRecursiveMutex> g(m_idleLock);
    if (m_idleTimerId == -1 || m_idleTimeout <= ACE_Time_Value::zero)
        return false;
    const uint64_t timeout = static_cast<uint64_t>(m_idleTimeout.sec()) * 1000000000ull +
                             static_cast<uint64_t>(m_idleTimeout.usec()) * 1000ull;
    const uint64_t idle = TwPlatform::monotonicNanos() - m_lastInputNanos.load(std::memory_order_relaxed);
    if (idle >= timeout)
        return false;
    // The fired timer is gone from the reactor; its successor waits out the rest.
    const uint64_t rest = timeout - idle;
    const int id = scheduleTimer(ACE_Time_Value(static_cast<time_t>(rest / 1000000000ull),
                                                static_cast<suseconds_t>((rest % 1000000000ull) / 1000ull)),
                                 TIMER_IDLE | kIdleTimerTag);
    if (id == -1)
        return false;  // the teardown forbade timers
    m_idleTimerId = id;
    TW_LOG_DEBUG2(s_log, logPrefix() << "Re-armed idle timer with ID " << id << " for the rest of the idle time");
    return true;
}

void TwConnection::scheduleWriteTimer() {
    TwFunctionTrace trace(s_log, "scheduleWriteTimer");
    int previous;
    {
        std::lock_guard<TwRecursiveMutex> g(m_outputLock);
        previous = m_writeTimerId;
        m_writeTimerId = -1;
    }
    const int id = scheduleTimer(ACE_Time_Value(kWriteTimeoutSeconds), TIMER_IDLE);
    bool preempted = false;
    {
        std::lock_guard<TwRecursiveMutex> g(m_outputLock);
        if (m_writeTimerId == -1) {
            m_writeTimerId = id;
            TW_LOG_DEBUG2(s_log, logPrefix() << "Scheduled write timer with ID " << id);
        } else {
            TW_LOG_DEBUG2(s_log, logPrefix() << " - scheduleWriteTimer - new timer preempted");
            preempted = true;
        }
    }
    if (previous != -1) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "canceling previous write timer with ID " << previous);
        cancelTimer(previous);
    }
    if (preempted && id != -1)
        cancelTimer(id);
}

void TwConnection::handleTimeout(const ACE_Time_Value&) {
    TwFunctionTrace trace(s_log, "handleTimeout");
    TW_LOG_INFO(s_log, logPrefix() << "Timeout");
    int idle;
    {
        std::lock_guard<TwRecursiveMutex> g(m_idleLock);
        idle = m_idleTimerId;
        m_idleTimerId = -1;
    }
    if (idle != -1)
        cancelTimer(idle);
    int write;
    {
        std::lock_guard<TwRecursiveMutex> g(m_outputLock);
        write = m_writeTimerId;
        m_writeTimerId = -1;
    }
    if (write != -1)
        cancelTimer(write);
    close(0);
}

void TwConnection::handleThrottledWriteTimer(const ACE_Time_Value&) {
    TW_LOG_DEBUG2(s_log, logPrefix() << "received throttled write timer event");
    m_throttle->notifyTimerExpired(this);
}

void TwConnection::scheduleThrottleTimer(uint64_t delayMs) {
    scheduleTimer(ACE_Time_Value(static_cast<time_t>(delayMs / 1000), static_cast<suseconds_t>((delayMs % 1000) * 1000)),
                  TIMER_THROTTLED_WRITE);
}

void TwConnection::resumeThrottledOutput(const std::function<void()>& underOutputLock) {
    TwOutputGuard guard(m_outputLock);
    underOutputLock();
    purgeMsgQueue(0, guard);
}

void TwConnection::scheduleConnect(int seconds) {
    TwFunctionTrace trace(s_log, "scheduleConnect");
    TW_LOG_DEBUG2(s_log, logPrefix() << " - scheduling delayed connection in " << seconds << " seconds");
    std::lock_guard<TwRecursiveMutex> g(m_delayedConnectLock);
    m_delayedConnectTimerId = scheduleTimer(ACE_Time_Value(seconds), TIMER_DELAYED_CONNECT);
}

// --- Teardown and setup state ----------------------------------------------------------------

void TwConnection::scheduleTeardown() {
    {
        std::lock_guard<TwRecursiveMutex> g(m_closeLock);
        if (m_bTeardownScheduled)
            return;
        m_bTeardownScheduled = true;
        TW_LOG_DEBUG2(s_log, "scheduling teardown: " << identity());
    }
    TwConnectionManager::instance()->scheduleTeardown(this);
}

bool TwConnection::isTeardownScheduled() {
    std::lock_guard<TwRecursiveMutex> g(m_closeLock);
    return m_bTeardownScheduled;
}

void TwConnection::setSetupState(std::unique_ptr<TwConnectionSetupState> state) {
    std::lock_guard<TwRecursiveMutex> g(m_setupStateLock);
    m_setupState = std::move(state);
}

void TwConnection::extractSetupState(std::unique_ptr<TwConnectionSetupState>& out) {
    std::lock_guard<TwRecursiveMutex> g(m_setupStateLock);
    TW_LOG_INFO(s_log, "Extracting setup state " << static_cast<const void*>(m_setupState.get()) << " from "
                                                 << identity());
    out = std::move(m_setupState);
}

std::pair<TwConnectionSetupState*, std::unique_ptr<std::unique_lock<TwRecursiveMutex>>> TwConnection::lockSetupState() {
    auto guard = std::make_unique<std::unique_lock<TwRecursiveMutex>>(m_setupStateLock);
    return {m_setupState.get(), std::move(guard)};
}

void TwConnection::connectViaProxy(const TwString&, int, const TwString&, const TwString&, const TwString&) {
    TwFunctionTrace trace(s_log, "connectViaProxy");
    std::lock_guard<TwRecursiveMutex> g(m_setupStateLock);
    if (m_setupState)
        m_setupState->viaProxy = true;
}

int TwConnection::closeWithoutRetry() {
    TW_LOG_DEBUG1(s_log, logPrefix() << "Closing connection, bypassing retries.");
    {
        std::lock_guard<TwRecursiveMutex> g(m_setupStateLock);
        m_setupState.reset();
    }
    return close(0);
}
