#pragma once
// The channel over which a client volume without an id asks the bootstrap server for one
// ("VolBootstrap", body TwBootstrapMsg both ways). The same class serves both ends: the asking
// side blocks in getNewVolumeId; the serving side (created by the peer's channel request)
// draws the next number of the volume-id counter for every peer it authenticated.
//
// TwBootstrapMsg: "id" int32 required, flag 128; 0 in the request and in a reply that carries
// no id. Ids handed out lie in 1 to 2^31 - 1; a counter beyond that answers 0 and is logged.
//
// The asking side waits at most 10 seconds for a reply; an attempt without an id (no reply,
// a channel error, a reply with 0) is repeated after a pause that starts at 1 second and
// doubles up to 60 seconds. The call returns 0 once the process is stopping or stop() was
// called.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "TwMessageChannel.h"
#include "TwObject.h"

class TwDatastoreSession;
class TwRequestHandler;
class TwTaskGroup;

class TwBootstrapMsg : public TwObject {
public:
    explicit TwBootstrapMsg(int32_t id = 0) : m_id(id) {}
    void exchange(TwRecordExchange& ex) override;
    int32_t getId() const { return m_id; }

private:
    int32_t m_id;
};

class TwVolumeBootstrapChannel : public TwMessageChannel {
public:
    enum : int32_t { WAIT_SECONDS = 10, FIRST_PAUSE_SECONDS = 1, MAX_PAUSE_SECONDS = 60 };
    // The counter's first value.
    enum : uint64_t { FIRST_VOLUME_ID = 10001 };

    TwVolumeBootstrapChannel();
    ~TwVolumeBootstrapChannel() override;
    TwString typeName() const override { return u"TwVolumeBootstrapChannel"; }

    // Client: a new volume id, or 0 when the process stops (or stop() is called) first.
    // Connects, the first time, to the volume manager's bootstrap address.
    int32_t getNewVolumeId();
    // Client: connects to this address instead of the volume manager's (before the first call).
    void setEndpoint(const TwEndpoint& endpoint);
    // Ends a waiting getNewVolumeId at once; it returns 0.
    void stop();

    // Server: answers the request with that message id (on the channel's task group).
    void handleBootstrapRequest(uint32_t messageId);
    void notifyConnectionClose(TwConnection* connection) override;
    TwTaskGroup& getTaskGroup() { return *m_taskGroup; }

private:
    // Sleeps up to the seconds; false when stopped meanwhile.
    bool pause(int32_t seconds);
    bool isStopping();

    std::unique_ptr<TwRequestHandler> m_requestHandler;
    bool m_bConnected = false;
    bool m_bEndpointSet = false;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    std::unique_ptr<TwDatastoreSession> m_session;
    std::mutex m_lock;
    std::condition_variable m_stopped;
    bool m_bStop = false;
};
