#pragma once
// The sync manager's tests: a SQLite client volume at "/" mounted by a volume manager of the
// test's own, the signed-in user 42, the network of the framework's test fixture and a peer on
// 127.0.0.1 that accepts connections and never answers; the manager's waits are short.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwClientVolumeDbSchema.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginManager.h"
#include "TwNetTestSupport.h"
#include "TwPlatformEvent.h"
#include "TwServerAddress.h"
#include "TwSessionTestSupport.h"
#include "TwSyncManager.h"
#include "TwTask.h"
#include "TwTestSupport.h"
#include "TwVolumeManager.h"

namespace synctest {

constexpr int32_t kUser = 42;

// Keeps the sync events (their status code and pause state) and the bucket sync events.
class Events : public TwPlatformEventListener {
public:
    struct Sync {
        int32_t code;
        int32_t pauseState;
    };
    Events() { TwPlatformEventManager::instance().addListener(this); }
    ~Events() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (auto* sync = dynamic_cast<const TwSyncEvent*>(event))
            m_sync.push_back({sync->status.statusCode, sync->status.pauseState});
        if (auto* bucket = dynamic_cast<const TwBucketSyncEvent*>(event))
            m_buckets.push_back(bucket->bucket);
    }
    std::vector<Sync> sync() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sync;
    }
    std::vector<uint32_t> buckets() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_buckets;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_sync.clear();
        m_buckets.clear();
    }

private:
    std::mutex m_lock;
    std::vector<Sync> m_sync;
    std::vector<uint32_t> m_buckets;
};

// How many captured messages hold the text.
inline size_t countLogged(const twtest::MessageCapture& log, const std::string& text) {
    size_t n = 0;
    for (const std::string& m : log.messages())
        if (m.find(text) != std::string::npos)
            ++n;
    return n;
}
inline bool logged(const twtest::MessageCapture& log, const std::string& text) { return countLogged(log, text) > 0; }

class SyncManagerFixture : public nettest::NetFixture {
protected:
    void SetUp() override {
        nettest::NetFixture::SetUp();
        // Blocking reads and the private sessions answer on the default pool.
        TwThreadTaskManager::instance()->start();
        lvtest::GivingLoginHandler handler;  // user 42
        ASSERT_TRUE(handler.loadLogin());
        TwLoginManager::instance().setLoginHandler(m_defaultLogin.get());
        volumes.setLoginStore(&store);
    }
    void TearDown() override {
        if (sync)
            sync->stop();
        sync.reset();
        volumes.stop();
        TwLoginManager::instance().enableDatastoreAccess(nullptr);
        TwLoginManagerTestAccess::reset();
        nettest::NetFixture::TearDown();
        TwThreadTaskManager::instance()->stop();
    }

    // Mounts the SQLite client volume 3 at "/".
    void mountRoot() {
        TwClientVolumeDbSchema schema;
        root = new TwLocalVolume();
        root->setDatabase(schema.initDb(TwPath(dir.tw("lvol.db"), u'/')));
        root->setVolumeId(3);
        root->setServer(false);
        volumes.addVolume(TwPath(u"/", u'/'), root);
        volumes.start();
    }
    // A manager (waits of one second, restarts that stay pending) pointed at the mute peer.
    TwSyncManager& makeManager(int32_t restartDelay = 3600, int32_t deallocDelay = 300) {
        TwSyncManager::Timings timings;
        timings.serverCounterWait = 1;
        timings.restartDelay = restartDelay;
        timings.deallocDelay = deallocDelay;
        sync = std::make_unique<TwSyncManager>(volumes, timings);
        return *sync;
    }
    void configure() { sync->setServerAddress(TwServerAddress(u"127.0.0.1", mute.port(), false)); }
    // Mounts, configures and starts.
    TwSyncManager& started() {
        mountRoot();
        makeManager();
        configure();
        sync->start();
        return *sync;
    }
    TwPath working() const { return TwDsIdManager::instance().getWorkingDsId(kUser); }

    // A session on the local volume for the test's own reads and writes.
    std::unique_ptr<TwDatastoreSession> session() {
        auto s = std::make_unique<TwDatastoreSession>(volumes, TwThreadTaskManager::instance());
        TwAuthToken token;
        token.roles |= TwAuthToken::ROLE_SUPER_USER;
        s->open(token);
        return s;
    }
    // Sets the client sync counter of the run to the value.
    void setClientCounter(uint64_t value) {
        const TwDsId id = TwDsIdManager::instance().getClientSyncCounterDsId(kUser, 3);
        std::unique_ptr<TwDatastoreCounter> out;
        ASSERT_EQ(0, session()->incrCounter(id, value, 0, out));
    }
    uint64_t clientCounter() {
        const TwDsId id = TwDsIdManager::instance().getClientSyncCounterDsId(kUser, 3);
        std::unique_ptr<TwDatastoreObject> out;
        if (session()->getObject(id, out) != 0)
            return 0;
        auto* counter = dynamic_cast<TwDatastoreCounter*>(out.get());
        return counter ? counter->getValue() : 0;
    }

    ScratchDir dir;
    sessiontest::NoLoginStore store;
    TwVolumeManager volumes{false};
    TwLocalVolume* root = nullptr;
    nettest::SilentServer mute;
    std::unique_ptr<TwSyncManager> sync;
};

}  // namespace synctest
