#pragma once
// Platform events: small value objects that the engine hands to the one process-wide event
// manager, which gives each at once, on the posting thread, to every registered listener in
// registration order and then destroys it. Listeners keep delivery short and copy what they
// keep (into a task or a queued GUI call).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TwAuthToken.h"
#include "TwConfigListener.h"
#include "TwLifecycle.h"
#include "TwString.h"
#include "TwSyncStatus.h"

class TwPlatformEvent {
public:
    TwPlatformEvent() = default;
    explicit TwPlatformEvent(const char16_t* typeName) : type(typeName ? typeName : u"") {}
    virtual ~TwPlatformEvent();
    TwPlatformEvent(const TwPlatformEvent&) = default;
    TwPlatformEvent& operator=(const TwPlatformEvent&) = default;

    TwString type;
};

class TwPlatformEventListener {
public:
    virtual ~TwPlatformEventListener();
    // Called once per registration for every posted event; the pointer is not kept.
    virtual void handleEvent(const TwPlatformEvent* event, int32_t priority) = 0;
};

// A lifecycle component and a configuration listener (registered), both named
// "TwPlatformEventManager".
class TwPlatformEventManager : public TwLifecycleListener, public TwConfigListener {
public:
    using TwLifecycleListener::getName;

    TwPlatformEventManager();
    // Neither deletes nor tells the listeners.
    ~TwPlatformEventManager() override;
    TwPlatformEventManager(const TwPlatformEventManager&) = delete;
    TwPlatformEventManager& operator=(const TwPlatformEventManager&) = delete;

    static TwPlatformEventManager& instance();

    // The configuration element `events` is looked up and ignored.
    void configure(TwConfigElement* root) override;
    // The manager delivers before start and after stop alike.
    void initialize() override {}
    void start() override {}
    void stop() override {}
    void cleanup() override {}

    // Appends the listener (no check for one already present).
    void addListener(TwPlatformEventListener* listener);
    // Removes the first registration of the listener; an unknown one is logged at debug2.
    void removeListener(TwPlatformEventListener* listener);
    // Delivers the event to every listener under the manager's recursive lock, then destroys
    // it. A handler may post, add or remove listeners on the delivering thread: the delivery
    // goes to the listeners registered when it began, less those removed meanwhile. A handler
    // that throws ends the delivery and the exception reaches the caller.
    void postEvent(std::unique_ptr<TwPlatformEvent> event, int32_t priority);
    size_t getListenerCount();
    // Without the lock: whether any listener is registered, so that a frequent poster (the
    // connections' network events) builds no event that nobody would receive.
    bool hasListeners() const { return m_listenerCount.load(std::memory_order_relaxed) != 0; }

private:
    struct Walk {
        size_t next;
        size_t end;
    };

    std::vector<TwPlatformEventListener*> m_listeners;
    std::vector<Walk*> m_walks;  // deliveries in progress on the thread that holds the lock
    std::recursive_mutex m_lock;
    std::atomic<size_t> m_listenerCount{0};
};

// --- The event classes ----------------------------------------------------------------------
// The transfer events that name files by datastore id (TwFileTransferStatusEvent,
// TwFileUploadFailedEvent) belong to the datastore library, which owns those ids.

class TwBucketSyncEvent : public TwPlatformEvent {
public:
    TwBucketSyncEvent() : TwPlatformEvent(u"bucket_sync") {}
    TwBucketSyncEvent(uint32_t bucketId, bool inProgressNow, bool uploadsComplete, bool downloadsComplete)
        : TwPlatformEvent(u"bucket_sync"),
          bucket(bucketId),
          inProgress(inProgressNow),
          initialUploadsComplete(uploadsComplete),
          initialDownloadsComplete(downloadsComplete) {}
    uint32_t bucket = 0;
    bool inProgress = false;
    bool initialUploadsComplete = false;
    bool initialDownloadsComplete = false;
};

// A file that a connection was sending could not be read.
class TwConnectionIOErrorEvent : public TwPlatformEvent {
public:
    explicit TwConnectionIOErrorEvent(const TwString& filePath = TwString())
        : TwPlatformEvent(u"connection_io_error"), path(filePath) {}
    TwString path;
};

// Progress of reading a file into a connection's send buffer.
class TwFileProgressEvent : public TwPlatformEvent {
public:
    TwFileProgressEvent() : TwPlatformEvent(u"file_progress") {}
    TwFileProgressEvent(const TwString& filePath, int64_t done, int64_t total)
        : TwPlatformEvent(u"file_progress"), path(filePath), bytesDone(done), bytesTotal(total) {}
    TwString path;
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
};

// The path the file-system scanner works on; empty when it is idle.
class TwFileSystemScanEvent : public TwPlatformEvent {
public:
    explicit TwFileSystemScanEvent(const TwString& scanPath = TwString()) : TwPlatformEvent(u"fs_scan"), path(scanPath) {}
    TwString path;
};

// The path of the file-system change being handled; empty when none.
class TwFileSystemWatchEvent : public TwPlatformEvent {
public:
    explicit TwFileSystemWatchEvent(const TwString& changePath = TwString())
        : TwPlatformEvent(u"fs_watch"), path(changePath) {}
    TwString path;
};

// A received message carried a nonzero error code in its header.
class TwMessageChannelErrorEvent : public TwPlatformEvent {
public:
    explicit TwMessageChannelErrorEvent(int32_t errorCode = 0) : TwPlatformEvent(u"channel"), error(errorCode) {}
    int32_t error;
};

// The initial sync of a sync priority level (5000, 4000, 3000, 2000) is complete.
class TwPrioritySyncEvent : public TwPlatformEvent {
public:
    explicit TwPrioritySyncEvent(int32_t priority = 0) : TwPlatformEvent(u"priority_sync"), syncPriority(priority) {}
    int32_t syncPriority;
};

// The sync manager's status, copied whole.
class TwSyncEvent : public TwPlatformEvent {
public:
    TwSyncEvent() : TwPlatformEvent(u"sync") {}
    explicit TwSyncEvent(const TwSyncStatus& syncStatus) : TwPlatformEvent(u"sync"), status(syncStatus) {}
    TwSyncStatus status;
};

// The volume id the bootstrap server handed out; 0 when none.
class TwVolumeBootstrapEvent : public TwPlatformEvent {
public:
    explicit TwVolumeBootstrapEvent(uint32_t id = 0) : TwPlatformEvent(u"volumeBootstrap"), volumeId(id) {}
    uint32_t volumeId;
};

// An event about an authenticated peer or user, stamped with its construction time.
class TwUserEvent : public TwPlatformEvent {
public:
    TwUserEvent();
    TwUserEvent(const char16_t* typeName, const TwAuthToken& userToken);
    TwAuthToken token;
    uint32_t time;  // seconds since 1970-01-01 00:00 UTC
};

class TwLoginEvent : public TwUserEvent {
public:
    TwLoginEvent() : TwUserEvent(u"login", TwAuthToken()) {}
    TwLoginEvent(const TwAuthToken& userToken, const TwString& user, int32_t status)
        : TwUserEvent(u"login", userToken), userName(user), authStatus(status) {}
    TwString userName;
    int32_t authStatus = 0;
};

// Bytes moved by one read (received) or one write of a connection.
class TwNetworkEvent : public TwUserEvent {
public:
    TwNetworkEvent() : TwUserEvent(u"network", TwAuthToken()) {}
    TwNetworkEvent(const TwAuthToken& userToken, int32_t byteCount, bool wasReceived)
        : TwUserEvent(u"network", userToken), bytes(byteCount), received(wasReceived) {}
    int32_t bytes = 0;
    bool received = false;
};

// Members of the family that no component posts.
class TwFileEvent : public TwUserEvent {
public:
    TwFileEvent() : TwUserEvent(u"file", TwAuthToken()) {}
    uint16_t code = 0;
};

class TwVolumeEvent : public TwUserEvent {
public:
    TwVolumeEvent() : TwUserEvent(u"volume", TwAuthToken()) {}
    uint32_t volumeId = 0;
    uint16_t code = 0;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};
