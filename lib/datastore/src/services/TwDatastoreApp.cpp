#include "TwDatastoreApp.h"

#include <ace/Init_ACE.h>

#include <mutex>
#include <type_traits>

#include "TwConnectionManager.h"
#include "TwDatabaseManager.h"
#include "TwDatastoreAllocator.h"
#include "TwDiffSyncManager.h"
#include "TwDsId.h"
#include "TwEventLoop.h"
#include "TwFileCacheManager.h"
#include "TwFileKeyManager.h"
#include "TwFileUploadQueue.h"
#include "TwLifecycle.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwMerkleTreeFileHasher.h"
#include "TwMetricAgent.h"
#include "TwPlatformEvent.h"
#include "TwPlatformMonitorAgent.h"
#include "TwPodManager.h"
#include "TwProtocolCore.h"
#include "TwProtocolManager.h"
#include "TwRecordSchema.h"
#include "TwSyncManager.h"
#include "TwTask.h"
#include "TwTaskMetricManager.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "datastore.app");

namespace {

enum Action { CREATE, REGISTER };

template <class T>
T& deref(T& object) {
    return object;
}
template <class T>
T& deref(T* object) {
    return *object;
}

using Sink = std::function<void(TwLifecycleListener*)>;

// The singleton exists (its instance() made it); a lifecycle component marked for it goes to the
// sink. A manager that is no lifecycle component is only created.
template <class T>
void enter(T& component, Action action, const Sink& sink) {
    if constexpr (std::is_base_of<TwLifecycleListener, T>::value) {
        if (action == REGISTER)
            sink(&component);
    } else {
        (void)component;
        (void)action;
        (void)sink;
    }
}

void initialiseAce() {
    static std::mutex lock;
    static bool done = false;
    std::lock_guard<std::mutex> g(lock);
    if (done)
        return;
    done = true;
    const int result = ACE::init();
    TW_LOG_DEBUG1(s_log, "ACE initialised (" << result << ")");
}

}  // namespace

TwDatastoreApp::TwDatastoreApp(const TwString& name, std::ostream& out, std::ostream& err)
    : TwApp(name, 1, 0, 0, 999999, 0, out, err) {}

TwDatastoreApp::~TwDatastoreApp() {
    TwLifecycleManager& lifecycle = TwLifecycleManager::instance();
    if (lifecycle.getState() == TwLifecycleManager::STARTED)
        lifecycle.stop();
    if (lifecycle.getState() == TwLifecycleManager::STOPPED)
        lifecycle.cleanup();
}

void TwDatastoreApp::registerComponents() {
    registerComponents([](TwLifecycleListener* component) { TwLifecycleManager::instance().registerListener(component); });
}

void TwDatastoreApp::registerComponents(const Sink& sink) {
    initialiseAce();
    // The order is the order of initialisation and start (stop runs it backwards).
    enter(deref(TwPlatformEventManager::instance()), REGISTER, sink);
    enter(deref(TwThreadTaskManager::instance()), REGISTER, sink);
    enter(deref(TwLoginManager::instance()), CREATE, sink);
    enter(deref(TwEventLoop::instance()), REGISTER, sink);
    enter(deref(TwProtocolManager::instance()), REGISTER, sink);
    enter(deref(TwPlatformMonitorAgent::instance()), CREATE, sink);
    enter(deref(TwProtocolCore::instance()), CREATE, sink);
    enter(deref(TwConfigLoginHandler::instance()), REGISTER, sink);
    enter(deref(TwConnectionManager::instance()), REGISTER, sink);
    enter(deref(TwMetricConnectionManager::instance()), REGISTER, sink);
    // The agent created above, now as a component.
    enter(deref(TwPlatformMonitorAgent::instance()), REGISTER, sink);
    enter(deref(TwVolumeManager::instance()), REGISTER, sink);
    enter(deref(TwPodManager::instance()), CREATE, sink);
    enter(deref(TwFileCacheManager::instance()), REGISTER, sink);
    enter(deref(TwDiffSyncManager::instance()), REGISTER, sink);
    enter(deref(TwSyncManager::instance()), REGISTER, sink);
    enter(deref(TwFileUploadQueue::instance()), REGISTER, sink);
    // The process's upload queue starts only when the process's sync manager has a sync server.
    TwFileUploadQueue::instance()->setConfigurationCheck([] { return TwSyncManager::instance()->isConfigured(); });
    // It hashes each file before upload with the file transfer's Merkle-tree hasher.
    TwFileUploadQueue::instance()->setHasherFactory([] { return makeSHA1MerkleTreeFileHasher(); });
    enter(deref(TwDatastoreAllocator::instance()), REGISTER, sink);
    enter(deref(TwRecordSchemaManager::instance()), CREATE, sink);
    enter(deref(TwDatabaseManager::instance()), CREATE, sink);
    enter(deref(TwDsIdManager::instance()), CREATE, sink);
    enter(deref(TwFileKeyManager::instance()), CREATE, sink);
    enter(deref(TwTaskMetricManager::instance()), CREATE, sink);
    enter(deref(TwListenForConnections::instance()), REGISTER, sink);
}

void TwDatastoreApp::preinit() {
    registerComponents();
    TwLifecycleManager::instance().initialize();
    TwApp::preinit();
}

void TwDatastoreApp::installSignalHandlers() {
    TwLifecycleManager::instance().start();
    TwApp::installSignalHandlers();
}
