#pragma once
// A volume that a server holds, reached over relay channels. It keeps no data of its own: each
// operation goes to one of its relay clients (the one at the caller's token request id modulo
// the channel count, so that one session keeps to one channel) and its answer arrives on the
// caller's listener. The blocking forms wait on a listener whose answers run on the process-wide
// "TwRemoteVolTaskMgr" pool.
//
// The volume also follows its channels: each attach and each loss queues a status task on the
// volume's serialized task group, which reports the volume to the platform monitor as up when
// every channel is connected and as down when the first one drops.
//
// The address, volume id and pod name are set before connect and read without a lock after it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TwString.h"
#include "TwVolume.h"

class TwChannelStatusListener;
class TwEndpoint;
class TwServerAddress;
class TwTaskGroup;
class TwThreadTaskManager;
class TwVolumeRelayClient;

// The pool on which the remote volumes' blocking listeners are answered and the temporary
// session of getObjectWithTest runs (the default manager's remote_volume_threads, else its
// thread count). Created and started on first use.
class TwRemoteVolTaskMgr {
public:
    static TwThreadTaskManager* instance();
};

class TwRemoteVolume : public TwVolume {
public:
    // channelCount relay clients (at least one), none connected yet.
    explicit TwRemoteVolume(int32_t channelCount = 1);
    ~TwRemoteVolume() override;
    TwRemoteVolume(const TwRemoteVolume&) = delete;
    TwRemoteVolume& operator=(const TwRemoteVolume&) = delete;

    // ----- configuration (before connect)
    void setServerAddress(const TwServerAddress& address);
    const TwServerAddress& getServerAddress() const;
    // The server address as a connection endpoint (port 0 when none is set).
    TwEndpoint getServerEndpoint() const;
    void setVolumeId(int32_t id) { m_volumeId = id; }
    void setPodName(const TwString& name) { m_podName = name; }
    const TwString& getPodName() const { return m_podName; }
    int32_t getChannelCount() const { return m_channelCount; }

    // Registers the listener with, or removes it from, every relay channel.
    void registerStatusListener(TwChannelStatusListener* listener);
    void removeStatusListener(TwChannelStatusListener* listener);

    // Starts the status task group and connects every channel to the pod's endpoint for the
    // server address (a pod that is not configured throws TwConfigElementException). The
    // connection listener, when given, hears every channel's state changes.
    void connect(bool autoReconnect, bool shared, int delaySeconds, TwChannelStatusListener* connectionListener);
    // Closes every channel (pending requests are answered with status 3); with closeConnection
    // their connections are closed too, without retries.
    void closeChannels(bool closeConnection);

    // Called by a relay client when its channel is lost or attached: queues a status task.
    void notifyChannelClosed(TwVolumeRelayClient* client);
    void notifyChannelAttached(TwVolumeRelayClient* client);
    // Called by a relay client whose server's request closed its channel for good: reported to
    // the platform monitor as a fatal event (the process goes on).
    void notifyChannelFailed(TwVolumeRelayClient* client, const TwString& reason);
    // Run by the status tasks, one at a time.
    void channelUp(TwVolumeRelayClient* client);
    void channelDown(TwVolumeRelayClient* client);

    // The relay client of the token: its request id modulo the channel count.
    TwVolumeRelayClient* getRelayClient(const TwAuthToken& token);
    TwVolumeRelayClient* getRelayClientAt(size_t index) { return m_relayClients.at(index).get(); }

    // ----- TwVolume
    bool isLocal() override { return false; }
    bool isPersistent() override { return true; }
    uint64_t getVolumeId() override { return static_cast<uint64_t>(static_cast<uint32_t>(m_volumeId)); }
    // Not offered over a relay: 3, out untouched.
    int reserveDsId(const TwAuthToken& token, int32_t& bucket, TwDsId& out) override;
    int getRecord(const TwAuthToken& token, const TwPath& path, std::unique_ptr<TwRecord>& out) override;
    void getRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener) override;
    int removeRecord(const TwAuthToken& token, const TwPath& path, uint32_t flags, uint32_t deletionFlags) override;
    void removeRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener,
                      uint32_t flags, uint32_t deletionFlags) override;
    int saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) override;
    void saveRecord(const TwAuthToken& token, const TwRecord& record, TwDatastoreResponseListener* listener,
                    uint32_t flags) override;
    int incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                    std::unique_ptr<TwDatastoreCounter>& out) override;
    void incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                     TwDatastoreResponseListener* listener) override;
    int incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t ifEqualVal,
                           uint64_t incrAmnt, std::unique_ptr<TwDatastoreCounter>& out) override;
    void incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t ifEqualVal,
                            uint64_t incrAmnt, TwDatastoreResponseListener* listener) override;
    // Drops the response handler of the listener's pending request, if it has one.
    void removeDsResponseListener(TwDatastoreResponseListener* listener) override;
    // Waits at most the relay client's bucket time-out; 0 on time-out or failure.
    int64_t getBucketChangeId(const TwAuthToken& token, int32_t bucket) override;
    void getBucketChangeId(const TwAuthToken& token, int32_t bucket, TwDatastoreResponseListener* listener) override;
    // A one-shot query on a session bound to this volume: 0 found, 1 nothing found, 3 failure.
    int getObjectWithTest(const TwAuthToken& token, const TwObjectType& type, std::unique_ptr<TwTestOp> test,
                          const TwPath& path, std::unique_ptr<TwDatastoreObject>& out) override;
    int getQueryResultCount(const TwAuthToken& token, TwQuery& query, int64_t& count) override;
    int executeQuery(const TwAuthToken& token, TwQuery& query) override;
    int executeQueryAsync(const TwAuthToken& token, TwQuery& query) override;
    int openQuery(const TwAuthToken& token, TwQuery& query) override;
    int closeQuery(const TwAuthToken& token, TwQuery& query) override;
    int stopQuery(const TwAuthToken& token, TwQuery& query) override;
    // Sent on the relay client of the search's session; the result reaches its listener.
    int executeFileFolderSearch(TwSearchQuery& query) override;
    int executeUserSearch(TwSearchUserQuery& query) override;
    int getVolumeKind() override { return 1; }

private:
    // Reports the volume's state to the platform monitor with the address in force.
    void reportStatus(bool up);

    std::vector<std::unique_ptr<TwVolumeRelayClient>> m_relayClients;
    // Touched only by the status tasks (serialized); guarded all the same for readers.
    std::vector<bool> m_channelConnected;
    std::mutex m_statusLock;
    int32_t m_volumeId = 0;
    std::unique_ptr<TwServerAddress> m_serverAddress;
    TwString m_podName;
    int32_t m_channelCount;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    bool m_bTaskGroupStarted = false;
};
