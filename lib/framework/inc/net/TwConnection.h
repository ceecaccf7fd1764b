#pragma once
// The protocol half of one TCP or TLS connection to a peer.
//
// A connection owns its protocol channel (channel id 0) and carries any number of further
// message channels. It cuts the bytes that arrive into messages and hands each to the channel
// whose id its header names, and the file bytes that follow a file message in pieces as they
// arrive. Outgoing messages wait in three queues by priority (2 first, then 1, then 0) and are
// serialized into the output buffer as the socket takes data; the file bytes of a file message
// are streamed from storage in chunks of at most 32768 bytes right behind its header.
//
// The stream half, TwConnectionT, exists for the plain and the TLS socket stream; it implements
// the pure operations below and the reactor callbacks. A connection lives by a reference count:
// the connection's own reference (dropped at the end of its teardown), one per scheduled
// timer and one per TwConnectionRef. The last release deletes it, on whatever thread.
//
// Lock order: input lock, then channel lock, then output lock, then the throttle's lock; close
// lock before setup-state lock; delayed-connect lock before close lock. Every lock is recursive.
#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TwBandwidthThrottle.h"
#include "TwBuf.h"
#include "TwRecursiveMutex.h"
#include "TwString.h"

class TwMessage;
class TwMessageChannel;
class TwProtoChannel;
class TwStorageTxn;

using TwOutputGuard = std::unique_lock<TwRecursiveMutex>;

// How one outgoing connection was set up and what failed so far; the channel's retry reads it.
// The failure flags are only ever set, so they accumulate over the attempts of one channel.
struct TwConnectionSetupState {
    bool authFailed = false;    // the HTTP proxy refused the authorization
    bool proxyFailed = false;   // an attempt through the proxy failed
    bool directFailed = false;  // a direct attempt failed
    bool viaProxy = false;      // the current attempt goes through the proxy
    std::string text;
    int32_t ntlmWanted = 0;  // authentication failure kind: 0 credentials refused, 1 the proxy wants NTLM
};

class TwConnection : public TwThrottledConnection {
public:
    // The kinds of the connection's reactor timers; the timer callback dispatches on them.
    enum TimerKind : int {
        TIMER_IDLE = 0,  // idle or write time-out
        TIMER_DELAYED_CONNECT = 1,
        TIMER_HEARTBEAT = 2,
        TIMER_THROTTLED_WRITE = 3,
    };
    // Marks the idle timer among the timers of kind TIMER_IDLE (in the timer's argument, above
    // the kind): when it fires early because data came meanwhile, it re-arms itself.
    static constexpr int kIdleTimerTag = 0x100;
    static constexpr uint32_t kBufferBlockSize = 32768;
    // The write time-out: a socket that takes nothing for this long while data waits.
    static constexpr int kWriteTimeoutSeconds = 300;

    TwConnection();
    ~TwConnection() override;
    // Connection objects that exist in the process.
    static size_t liveCount();
    TwConnection(const TwConnection&) = delete;
    TwConnection& operator=(const TwConnection&) = delete;

    // --- The stream half ------------------------------------------------------------------
    virtual void addReference() = 0;
    virtual void removeReference() = 0;
    // Cancels one of the connection's reactor timers; the timer's reference is released when
    // the reactor still held the timer.
    virtual void cancelTimer(int timerId) = 0;
    // A one-shot timer of the kind; it holds one reference. -1 once the teardown forbade timers.
    virtual int scheduleTimer(const ACE_Time_Value& delay, int kind) = 0;
    virtual void tearDown() = 0;
    // Writes what is queued; releases the caller's guard on the output lock. 0, or -1 when the
    // write failed and the connection was closed.
    virtual int purgeMsgQueue(int flag, TwOutputGuard& guard) = 0;
    // Writes the output buffer until the socket would block; the bytes written.
    virtual int purgeBuffer(bool* blocked, bool* failed) = 0;
    // Stops the connection; always -1.
    virtual int close(int flags) = 0;

    // --- Peer -------------------------------------------------------------------------------
    void setPeer(const TwString& host, int port);
    const TwString& getPeerHost() const { return m_peerHost; }
    int getPeerPort() const { return m_peerPort; }
    TwString getPeerName() const;
    // Sets the peer address from the peer host and port and returns it (unresolved when the
    // host cannot be resolved; the connect then fails).
    const ACE_INET_Addr& getPeerAddress();
    // The object's identity as printed in log lines.
    std::string identity() const;
    // "<peer name> (<identity>) - ", the beginning of the connection's log lines.
    std::string logPrefix() const;
    // The key under which the connection manager files the connection.
    void setTableKey(const TwString& key);
    TwString getTableKey() const;

    // --- Channels ---------------------------------------------------------------------------
    void addChannel(TwMessageChannel* channel);
    void removeChannel(TwMessageChannel* channel);
    // 0 gives the protocol channel, any other id the first listed channel with it, or null.
    TwMessageChannel* getChannel(int channelId);
    void openChannel(int channelId);
    void closeChannel(int channelId);
    void setChannelStatus(int status);
    TwProtoChannel* getProtoChannel() const { return m_protoChannel.get(); }
    std::vector<TwMessageChannel*> getChannels();

    // --- Input ------------------------------------------------------------------------------
    // Cuts complete messages out of the input buffer and delivers them; the caller holds the
    // input lock.
    void processInputBuf();
    // Reports a failure of the input path: tells the peer (when asked) and closes.
    void handleInputError(int status, const TwString& statusText, bool notifyPeer);
    // The input buffer's writer, for the socket reads of the stream half.
    TwBufCursor& getInputWriter() { return m_inputWriter; }
    // Puts bytes that arrived before the stream was opened (behind a proxy's reply) into the
    // input, ahead of everything read later; the stream half processes them when it opens.
    void preloadInput(const char* bytes, size_t count);
    // Unread bytes in the input buffer.
    uint64_t getInputBacklog() { return m_inputReader.remaining(); }
    // The most the input buffer holds for one message: the largest header and record.
    static uint64_t maxInputBacklog();

    // --- Output -----------------------------------------------------------------------------
    // Queues the message (owned from now on) by its priority; with purgeNow writes at once
    // when the throttle allows.
    void sendMessage(TwMessage* message, bool purgeNow);
    // Writes queued data at once when the throttle allows.
    void flush();
    // Refills the output buffer from the current file and the queues and writes it until the
    // socket blocks, a write fails or nothing is left. The bytes written.
    int64_t bufferAndSendData(bool& failed, bool& blocked);
    size_t getQueuedCount(int priority);
    // Serialized bytes waiting in the output buffer.
    uint64_t getOutputBacklog();

    // --- Timers -----------------------------------------------------------------------------
    void startHeartbeat(const ACE_Time_Value& interval);
    void changeHeartbeat(const ACE_Time_Value& interval);
    ACE_Time_Value getHeartbeatInterval() const;
    void handleHeartbeatTimer(const ACE_Time_Value& now);
    void setIdleTimeout(const ACE_Time_Value& timeout);
    // Restarts the idle time: cancels a pending idle timer and schedules one for the whole
    // idle timeout (when it is above zero).
    void scheduleIdleTimer();
    // Data arrived: the idle time starts again. Reads only note the time (no timer is
    // cancelled and scheduled per read); the idle timer, when it fires, re-arms itself for the
    // rest of the timeout counted from the last data. Schedules the timer when none is pending.
    void noteInputArrived();
    // The idle timer fired: true when data came within the idle timeout (the timer has been
    // re-armed for the rest), false when the connection has been idle for the whole timeout.
    bool idleTimerRearmed();
    void scheduleWriteTimer();
    void handleTimeout(const ACE_Time_Value& now);
    void handleThrottledWriteTimer(const ACE_Time_Value& now);
    // What the bandwidth throttle asks of its connection.
    void scheduleThrottleTimer(uint64_t delayMs) override;
    void resumeThrottledOutput(const std::function<void()>& underOutputLock) override;
    void scheduleConnect(int seconds);

    // --- Teardown and setup state -------------------------------------------------------------
    // Queues the teardown with the connection manager, once per connection.
    void scheduleTeardown();
    bool isTeardownScheduled();
    void setSetupState(std::unique_ptr<TwConnectionSetupState> state);
    void extractSetupState(std::unique_ptr<TwConnectionSetupState>& out);
    // The setup state (maybe null) and a guard that holds the setup-state lock.
    std::pair<TwConnectionSetupState*, std::unique_ptr<std::unique_lock<TwRecursiveMutex>>> lockSetupState();
    void connectViaProxy(const TwString& host, int port, const TwString& user, const TwString& password,
                         const TwString& domain);
    // Closes without a setup state, so that nobody retries the connection.
    int closeWithoutRetry();

    // The stream is connected and registered with the reactor; until then output waits.
    bool isStreamOpen() const { return m_bStreamOpen.load(); }
    TwBandwidthThrottle& getThrottle() { return *m_throttle; }
    TwRecursiveMutex& getInputLock() { return m_inputLock; }
    TwRecursiveMutex& getOutputLock() { return m_outputLock; }

protected:
    // Serializes queued messages, queue 2 first; 0 or -1.
    int bufferQueuedMessages();
    int bufferMessageQueue(std::deque<TwMessage*>& queue);
    // Appends the next chunk of the outgoing file; false when the file failed.
    bool bufferFile();
    // Hands the file bytes of the current input message to the channel.
    void deliverFileChunk(TwMessageChannel* channel);
    // Ends the outgoing file (finished or failed).
    void endFile();

    std::atomic<bool> m_bStreamOpen{false};

    // Timers.
    TwRecursiveMutex m_timerLock;
    bool m_bCanScheduleTimer = true;
    TwRecursiveMutex m_closeLock;
    bool m_bTeardownScheduled = false;
    int m_delayedConnectTimerId = -1;
    TwRecursiveMutex m_delayedConnectLock;
    std::atomic<int64_t> m_heartbeatMicros{0};
    int m_idleTimerId = -1;
    ACE_Time_Value m_idleTimeout = ACE_Time_Value::zero;
    TwRecursiveMutex m_idleLock;
    std::atomic<uint64_t> m_lastInputNanos{0};  // monotonic time of the last data read

    // Input.
    TwBufChain m_inputBuf;
    TwBufCursor m_inputWriter;
    TwBufCursor m_inputReader;
    std::unique_ptr<TwMessage> m_inputMessage;
    int64_t m_cbFileDelivered = 0;
    // Preloaded bytes wait in the input buffer and have not been processed yet.
    bool m_bInputPreloaded = false;
    TwRecursiveMutex m_inputLock;

    // Output.
    int m_writeTimerId = -1;
    TwBufChain m_outputBuf;
    TwBufCursor m_outputWriter;
    TwBufCursor m_outputReader;
    std::deque<TwMessage*> m_queues[3];
    int64_t m_cbFileBuffered = -1;
    int64_t m_cbFileSize = -1;
    std::unique_ptr<TwStorageTxn> m_readTxn;
    TwString m_fileStorageKey;
    int64_t m_lastProgressMillis = 0;
    TwRecursiveMutex m_outputLock;

    // Channels.
    std::unique_ptr<TwProtoChannel> m_protoChannel;
    std::vector<TwMessageChannel*> m_channels;
    TwRecursiveMutex m_channelLock;

    // Peer and setup.
    TwRecursiveMutex m_setupStateLock;
    TwString m_peerHost;
    int m_peerPort = 0;
    TwString m_peerName = u"(peer address unknown)";
    ACE_INET_Addr m_peerAddress;
    mutable std::mutex m_keyLock;
    TwString m_tableKey;
    std::unique_ptr<TwBandwidthThrottle> m_throttle;
    std::unique_ptr<TwConnectionSetupState> m_setupState;
};

// One counted reference on a connection, released when the holder goes away.
class TwConnectionRef {
public:
    explicit TwConnectionRef(TwConnection* connection = nullptr) : m_connection(connection) {
        if (m_connection)
            m_connection->addReference();
    }
    ~TwConnectionRef() {
        if (m_connection)
            m_connection->removeReference();
    }
    TwConnectionRef(const TwConnectionRef&) = delete;
    TwConnectionRef& operator=(const TwConnectionRef&) = delete;

    TwConnection* get() const { return m_connection; }
    TwConnection* operator->() const { return m_connection; }
    explicit operator bool() const { return m_connection != nullptr; }

private:
    TwConnection* m_connection;
};
