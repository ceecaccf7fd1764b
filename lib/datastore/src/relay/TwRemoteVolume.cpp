#include "TwRemoteVolume.h"

#include <ostream>
#include <utility>

#include "TwAuthToken.h"
#include "TwConnection.h"
#include "TwConnectionManager.h"
#include "TwCountdown.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwEndpoint.h"
#include "TwLog.h"
#include "TwPath.h"
#include "TwPlatformMonitorAgent.h"
#include "TwPodManager.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwServerAddress.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"
#include "TwVolumeRelayClient.h"
#include "TwWorkspaceIdRepository.h"

TW_LOG_CATEGORY(s_log, "datastore.remotevolume");
TW_LOG_CATEGORY(s_perf, "perf.datastore.remotevolume");

namespace {

// One channel's change of state, run on the volume's serialized group.
class TwRVolChannelStatusTask : public TwTask {
public:
    TwRVolChannelStatusTask(TwRemoteVolume* volume, TwVolumeRelayClient* client, int up, TwTaskGroup* group)
        : TwTask(0, group->getTaskManager()), m_volume(volume), m_client(client), m_up(up) {}
    void execute() override {
        if (m_up)
            m_volume->channelUp(m_client);
        else
            m_volume->channelDown(m_client);
    }

private:
    TwRemoteVolume* m_volume;
    TwVolumeRelayClient* m_client;
    int m_up;
};

// The waiting listener of the blocking forms: keeps the one answer and opens the latch.
class TwDsBlockingListener : public TwDatastoreResponseListener {
public:
    TwDsBlockingListener() : TwDatastoreResponseListener(TwRemoteVolTaskMgr::instance()) {}

    void handleGetResponse(std::unique_ptr<TwRecord> record, int status) override { keep(std::move(record), status); }
    void handleSaveResponse(std::unique_ptr<TwRecord> record, int status) override { keep(std::move(record), status); }
    void handleRemoveResponse(std::unique_ptr<TwRecord> record, int status) override {
        keep(std::move(record), status);
    }
    void handleIncrResponse(std::unique_ptr<TwDatastoreObject> counter, int status) override {
        keepCounter(std::move(counter), status);
    }
    void handleIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> counter, int status) override {
        keepCounter(std::move(counter), status);
    }

    void wait() { m_latch.wait(); }

    std::unique_ptr<TwRecord> m_record;
    std::unique_ptr<TwDatastoreObject> m_counter;
    int m_status = 3;

private:
    void keep(std::unique_ptr<TwRecord> record, int status) {
        m_record = std::move(record);
        m_status = status;
        m_latch.countDown();
    }
    void keepCounter(std::unique_ptr<TwDatastoreObject> counter, int status) {
        m_counter = std::move(counter);
        m_status = status;
        m_latch.countDown();
    }

    TwCountdown m_latch{1};
};

// The listener of getObjectWithTest's one-shot query: keeps the first object.
class TwRVBlockingListener : public TwQueryListener {
public:
    TwRVBlockingListener() : TwQueryListener(TwRemoteVolTaskMgr::instance(), true) {}
    ~TwRVBlockingListener() override { stop(); }

    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>, bool) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_first)
            m_first = std::move(object);
        m_status = 0;
    }
    void handleUpdatesComplete() override {
        if (m_latch.getCount() > 0)
            m_latch.countDown();
    }
    void handleError() override {
        TW_LOG_ERROR(s_log, "getObjectWithTest: query error");
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_status = 3;
        }
        handleUpdatesComplete();
    }

    void wait() { m_latch.wait(); }
    std::unique_ptr<TwDatastoreObject> take(int& status) {
        std::lock_guard<std::mutex> g(m_lock);
        status = m_status;
        return std::move(m_first);
    }

private:
    std::mutex m_lock;
    std::unique_ptr<TwDatastoreObject> m_first;
    TwCountdown m_latch{1};
    int m_status = 1;
};

void warnBlocking() {
    if (s_log->isEnabled(TW_LEVEL_DEBUG2))
        TW_LOG_DEBUG2(s_log, "Warning: accessing objects syncronously over a remote connection");
}

}  // namespace

TwThreadTaskManager* TwRemoteVolTaskMgr::instance() {
    static TwThreadTaskManager* pool = [] {
        auto* manager = new TwThreadTaskManager(u"TwRemoteVolTaskMgr");
        const int32_t threads = TwThreadTaskManager::instance()->getNumThreads();
        if (threads > 0)
            manager->setNumThreads(threads);
        manager->start();
        return manager;
    }();
    return pool;
}

TwRemoteVolume::TwRemoteVolume(int32_t channelCount)
    : m_serverAddress(std::make_unique<TwServerAddress>()),
      // The relay client choice divides by the count: fewer than one channel is one.
      m_channelCount(channelCount < 1 ? 1 : channelCount),
      m_taskGroup(std::make_unique<TwTaskGroup>(true, true, TwThreadTaskManager::instance())) {
    TwFunctionTracer trace(s_log, "TwRemoteVolume");
    if (channelCount < 1)
        TW_LOG_ERROR(s_log, "channel count " << channelCount << " is below 1: using one channel");
    for (int32_t i = 0; i < m_channelCount; ++i) {
        m_relayClients.push_back(std::make_unique<TwVolumeRelayClient>(this));
        m_channelConnected.push_back(false);
    }
}

TwRemoteVolume::~TwRemoteVolume() {
    // Listeners freed after this no longer withdraw their requests through the channels below.
    retire();
    // The channels go first, out of the list that a running status task reads: once they are
    // destroyed none of them reports to this volume any more.
    std::vector<std::unique_ptr<TwVolumeRelayClient>> clients;
    {
        std::lock_guard<std::mutex> g(m_statusLock);
        clients.swap(m_relayClients);
        m_channelConnected.clear();
    }
    clients.clear();
    // Waits for a running status task and deletes those still queued.
    m_taskGroup->stop();
    m_taskGroup.reset();
}

void TwRemoteVolume::setServerAddress(const TwServerAddress& address) { *m_serverAddress = address; }

const TwServerAddress& TwRemoteVolume::getServerAddress() const { return *m_serverAddress; }

TwEndpoint TwRemoteVolume::getServerEndpoint() const {
    return TwEndpoint(m_serverAddress->getHost(), m_serverAddress->getPort(), m_serverAddress->getSsl());
}

void TwRemoteVolume::registerStatusListener(TwChannelStatusListener* listener) {
    for (auto& client : m_relayClients)
        client->registerStatusListener(listener);
}

void TwRemoteVolume::removeStatusListener(TwChannelStatusListener* listener) {
    for (auto& client : m_relayClients)
        client->removeStatusListener(listener);
}

void TwRemoteVolume::connect(bool autoReconnect, bool shared, int delaySeconds,
                             TwChannelStatusListener* connectionListener) {
    if (!m_bTaskGroupStarted) {
        m_taskGroup->start();
        m_bTaskGroupStarted = true;
    }
    const TwServerAddress proxy = TwPodManager::instance()->getProxy(*m_serverAddress, m_podName);
    TW_LOG_DEBUG1(s_log, "Connecting vid " << m_volumeId << " with proxy " << proxy.getText());
    const TwEndpoint endpoint(proxy.getHost(), proxy.getPort(), proxy.getSsl());
    for (auto& client : m_relayClients) {
        if (connectionListener)
            client->registerStatusListener(connectionListener);
        client->setInitiator(true);
        client->connect(endpoint, autoReconnect, shared, delaySeconds);
    }
}

void TwRemoteVolume::closeChannels(bool closeConnection) {
    TwFunctionTracer trace(s_log, "closeChannels");
    for (auto& client : m_relayClients) {
        if (closeConnection) {
            TW_LOG_DEBUG2(s_log, "closeChannels: closing connection");
            std::unique_ptr<TwConnectionRef> connection = client->getRefCountedConnection();
            client->closeChannel(nullptr, true);
            if (connection && connection->get())
                (*connection)->closeWithoutRetry();
        } else {
            TW_LOG_DEBUG2(s_log, "closeChannels: not closing connection");
            client->closeChannel(nullptr, true);
        }
    }
}

void TwRemoteVolume::notifyChannelClosed(TwVolumeRelayClient* client) {
    m_taskGroup->schedule(new TwRVolChannelStatusTask(this, client, 0, m_taskGroup.get()));
}

void TwRemoteVolume::notifyChannelAttached(TwVolumeRelayClient* client) {
    m_taskGroup->schedule(new TwRVolChannelStatusTask(this, client, 1, m_taskGroup.get()));
}

void TwRemoteVolume::notifyChannelFailed(TwVolumeRelayClient*, const TwString& reason) {
    TwPlatformMonitorAgent::instance()->reportFatalEvent(u"remote_volume", reason);
}

void TwRemoteVolume::channelUp(TwVolumeRelayClient* client) {
    bool allUp = true;
    {
        std::lock_guard<std::mutex> g(m_statusLock);
        // No channels: the volume is going away.
        if (m_relayClients.empty())
            return;
        for (size_t i = 0; i < m_relayClients.size(); ++i) {
            if (m_relayClients[i].get() == client)
                m_channelConnected[i] = true;
            allUp = allUp && m_channelConnected[i];
        }
    }
    if (allUp)
        reportStatus(true);
}

void TwRemoteVolume::channelDown(TwVolumeRelayClient* client) {
    size_t clear = 0;
    {
        std::lock_guard<std::mutex> g(m_statusLock);
        if (m_relayClients.empty())
            return;
        for (size_t i = 0; i < m_relayClients.size(); ++i) {
            if (m_relayClients[i].get() == client)
                m_channelConnected[i] = false;
            clear += !m_channelConnected[i];
        }
    }
    if (clear == 1)
        reportStatus(false);
}

void TwRemoteVolume::reportStatus(bool up) {
    TwEndpoint address(m_serverAddress->getHost(), m_serverAddress->getPort(), m_serverAddress->getSsl());
    TwEndpoint redirect;
    if (TwConnectionManager::instance()->getRedirect(redirect))
        address = redirect;
    TwPlatformMonitorAgent::instance()->notifyRemoteVolumeStatus(address.getHost(), address.getPort(), up);
}

TwVolumeRelayClient* TwRemoteVolume::getRelayClient(const TwAuthToken& token) {
    // The request id is a random 32-bit number: its unsigned value picks the channel.
    const uint32_t id = static_cast<uint32_t>(token.getRequestId());
    return m_relayClients[id % static_cast<uint32_t>(m_channelCount)].get();
}

// ----- the volume interface

int TwRemoteVolume::reserveDsId(const TwAuthToken&, int32_t&, TwDsId&) { return 3; }

void TwRemoteVolume::getRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "getRecord");
    TW_LOG_DEBUG2(s_perf, "getRecord " << path);
    getRelayClient(token)->relayGet(token, path, listener);
}

int TwRemoteVolume::getRecord(const TwAuthToken& token, const TwPath& path, std::unique_ptr<TwRecord>& out) {
    TW_LOG_DEBUG1(s_perf, "blocking getRecord!");
    warnBlocking();
    TwDsBlockingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        getRecord(token, path, &listener);
    }
    listener.wait();
    out = std::move(listener.m_record);
    TW_LOG_DEBUG2(s_perf, "blocking getRecord done");
    return listener.m_status;
}

void TwRemoteVolume::removeRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener,
                                  uint32_t flags, uint32_t deletionFlags) {
    TwFunctionTracer trace(s_log, "removeRecord");
    TW_LOG_DEBUG2(s_perf, "removeRecord" << path << " by " << token);
    TwAuthToken sent(token);
    TwPath workspaceId;
    TwWorkspaceIdRepository::instance().getWorkspaceId(workspaceId);
    if (!workspaceId.getText().empty()) {
        TW_LOG_DEBUG2(s_log, "tweaking authToken.agentHostInfo from '" << token.agentHostInfo << "' to "
                                                                        << workspaceId);
        sent.setAgentHostInfo(workspaceId.getText().c_str());
    }
    getRelayClient(token)->relayRemove(sent, path, listener, flags, deletionFlags);
}

int TwRemoteVolume::removeRecord(const TwAuthToken& token, const TwPath& path, uint32_t flags,
                                 uint32_t deletionFlags) {
    TW_LOG_DEBUG2(s_perf, "blocking removeRecord!");
    warnBlocking();
    TwDsBlockingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        removeRecord(token, path, &listener, flags, deletionFlags);
    }
    listener.wait();
    TW_LOG_DEBUG2(s_perf, "blocking removeObject done");
    return listener.m_status;
}

void TwRemoteVolume::saveRecord(const TwAuthToken& token, const TwRecord& record,
                                TwDatastoreResponseListener* listener, uint32_t flags) {
    TwFunctionTracer trace(s_log, "saveRecord");
    TW_LOG_DEBUG2(s_perf, "saveRecord " << TwDatastoreObject::pathOf(record));
    getRelayClient(token)->relaySave(token, record, listener, flags);
}

int TwRemoteVolume::saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) {
    TW_LOG_DEBUG1(s_perf, "blocking saveRecord!");
    warnBlocking();
    TwDsBlockingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        saveRecord(token, static_cast<const TwRecord&>(record), &listener, flags);
    }
    listener.wait();
    if (listener.m_status == 0 && listener.m_record)
        record = *listener.m_record;
    TW_LOG_DEBUG2(s_perf, "blocking saveObject done");
    return listener.m_status;
}

void TwRemoteVolume::incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                                 TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "incrCounter");
    TW_LOG_DEBUG2(s_perf, "incrCounter " << path);
    getRelayClient(token)->relayIncr(token, path, initVal, incrAmnt, listener);
}

namespace {
// The delivered object as a counter; anything else is a failure.
int takeCounter(int status, std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwDatastoreCounter>& out) {
    auto* counter = dynamic_cast<TwDatastoreCounter*>(object.get());
    if (!counter) {
        out.reset();
        return status == 0 ? 3 : status;
    }
    object.release();
    out.reset(counter);
    return status;
}
}  // namespace

int TwRemoteVolume::incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                                std::unique_ptr<TwDatastoreCounter>& out) {
    TW_LOG_DEBUG1(s_perf, "blocking incrCounter!");
    warnBlocking();
    TwDsBlockingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        incrCounter(token, path, initVal, incrAmnt, &listener);
    }
    listener.wait();
    const int status = takeCounter(listener.m_status, std::move(listener.m_counter), out);
    TW_LOG_DEBUG2(s_perf, "blocking incrCounter done");
    return status;
}

void TwRemoteVolume::incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                        uint64_t ifEqualVal, uint64_t incrAmnt,
                                        TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "incrCounterIfEqual");
    TW_LOG_DEBUG2(s_perf, "incrCounterIfEqual " << path);
    getRelayClient(token)->relayIncrCounterIfEqual(token, path, initVal, ifEqualVal, incrAmnt, listener);
}

int TwRemoteVolume::incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                       uint64_t ifEqualVal, uint64_t incrAmnt,
                                       std::unique_ptr<TwDatastoreCounter>& out) {
    TW_LOG_DEBUG1(s_perf, "blocking incrCounterIfEqual!");
    warnBlocking();
    TwDsBlockingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        incrCounterIfEqual(token, path, initVal, ifEqualVal, incrAmnt, &listener);
    }
    listener.wait();
    const int status = takeCounter(listener.m_status, std::move(listener.m_counter), out);
    TW_LOG_DEBUG2(s_perf, "blocking incrCounterIfEqual done");
    return status;
}

void TwRemoteVolume::removeDsResponseListener(TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "removeDsResponseListener");
    if (!listener || listener->getRequestId() == 0)
        return;
    const uint32_t key = listener->getChannelKey();
    m_relayClients[key % static_cast<uint32_t>(m_channelCount)]->removeResponseHandler(listener->getRequestId());
}

int64_t TwRemoteVolume::getBucketChangeId(const TwAuthToken& token, int32_t bucket) {
    TwFunctionTracer trace(s_log, "getBucketChangeId");
    TW_LOG_DEBUG1(s_perf, "getBucketChangeId " << bucket);
    return getRelayClient(token)->getBucketChangeId(token, bucket);
}

void TwRemoteVolume::getBucketChangeId(const TwAuthToken& token, int32_t bucket,
                                       TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "asynchronous getBucketChangeId");
    TW_LOG_DEBUG2(s_perf, "asynchronous getBucketChangeId " << bucket);
    getRelayClient(token)->relayGetBucketChangedId(token, bucket, listener);
}

int TwRemoteVolume::getObjectWithTest(const TwAuthToken& token, const TwObjectType& type,
                                      std::unique_ptr<TwTestOp> test, const TwPath& path,
                                      std::unique_ptr<TwDatastoreObject>& out) {
    TW_LOG_DEBUG1(s_perf, "blocking getObjectWithTest!");
    // Bound to this volume: the query asks the server, never a local mirror of the path.
    TwDatastoreSession session(this, TwRemoteVolTaskMgr::instance());
    session.open(token);
    int status;
    {
        TwRVBlockingListener listener;
        TwQuery query(&session);
        query.setPath(path);
        query.addTestSpec(type, std::move(test), std::string(), true, -1, 0);
        query.execute(&listener, 3);
        listener.wait();
        out = listener.take(status);
    }
    TW_LOG_DEBUG2(s_perf, "blocking getObjectWithTest done");
    return status;
}

int TwRemoteVolume::getQueryResultCount(const TwAuthToken& token, TwQuery& query, int64_t& count) {
    TwFunctionTracer trace(s_log, "getQueryResultCount");
    TW_LOG_DEBUG1(s_perf, "getQueryResultCount " << query.getName());
    int32_t relayed = -1;
    const int status = getRelayClient(token)->relayQueryResultCount(query, token, relayed);
    count = relayed;
    return status;
}

int TwRemoteVolume::executeQuery(const TwAuthToken& token, TwQuery& query) {
    TwFunctionTracer trace(s_log, "executeQuery");
    TW_LOG_DEBUG1(s_perf, "executeQuery " << query.getName());
    getRelayClient(token)->relayQueryExecute(query, token);
    return 0;
}

int TwRemoteVolume::executeQueryAsync(const TwAuthToken& token, TwQuery& query) {
    TwFunctionTracer trace(s_log, "executeQueryAsync");
    TW_LOG_DEBUG1(s_perf, "executeQueryAsync " << query.getName());
    getRelayClient(token)->relayQueryExecuteAsync(query, token);
    return 0;
}

int TwRemoteVolume::openQuery(const TwAuthToken& token, TwQuery& query) {
    TW_LOG_DEBUG1(s_perf, "openQuery " << query.getName());
    getRelayClient(token)->relayQueryOpen(query, token);
    return 0;
}

int TwRemoteVolume::closeQuery(const TwAuthToken& token, TwQuery& query) {
    TW_LOG_DEBUG1(s_perf, "closeQuery " << query.getName());
    getRelayClient(token)->relayQueryClose(query, token);
    query.setId(0);
    return 0;
}

int TwRemoteVolume::stopQuery(const TwAuthToken& token, TwQuery& query) {
    TW_LOG_DEBUG1(s_perf, "stopQuery " << query.getName());
    getRelayClient(token)->relayQueryStop(query, token);
    return 0;
}
