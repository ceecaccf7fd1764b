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
#include "TwMetricAgent.h"
#include "TwPlatformEvent.h"
#include "TwPlatformMonitorAgent.h"
#include "TwPodManager.h"
#include "TwProtocolCore.h"
#include "TwProtocolManager.h"
#include "TwRecordSchema.h"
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

// Creates the singleton (its instance() did that); a lifecycle component marked for it joins the
// lifecycle manager's components. A manager that is no lifecycle component is only created.
template <class T>
void enter(T& component, Action action) {
    if constexpr (std::is_base_of<TwLifecycleListener, T>::value) {
        if (action == REGISTER)
            TwLifecycleManager::instance().registerListener(&component);
    } else {
        (void)component;
        (void)action;
    }
}

template <class Instance>
void enterInstance(Instance&& instance, Action action) {
    enter(deref(instance), action);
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
    initialiseAce();
    // The order is the order of initialisation and start (stop runs it backwards).
    enterInstance(TwPlatformEventManager::instance(), REGISTER);
    enterInstance(TwThreadTaskManager::instance(), REGISTER);
    enterInstance(TwLoginManager::instance(), CREATE);
    enterInstance(TwEventLoop::instance(), REGISTER);
    enterInstance(TwProtocolManager::instance(), REGISTER);
    enterInstance(TwPlatformMonitorAgent::instance(), CREATE);
    enterInstance(TwProtocolCore::instance(), CREATE);
    enterInstance(TwConfigLoginHandler::instance(), REGISTER);
    enterInstance(TwConnectionManager::instance(), REGISTER);
    enterInstance(TwMetricConnectionManager::instance(), REGISTER);
    // The agent created above, now as a component.
    enterInstance(TwPlatformMonitorAgent::instance(), REGISTER);
    enterInstance(TwVolumeManager::instance(), REGISTER);
    enterInstance(TwPodManager::instance(), CREATE);
    enterInstance(TwFileCacheManager::instance(), REGISTER);
    enterInstance(TwDiffSyncManager::instance(), REGISTER);
    enterInstance(TwFileUploadQueue::instance(), REGISTER);
    enterInstance(TwDatastoreAllocator::instance(), REGISTER);
    enterInstance(TwRecordSchemaManager::instance(), CREATE);
    enterInstance(TwDatabaseManager::instance(), CREATE);
    enterInstance(TwDsIdManager::instance(), CREATE);
    enterInstance(TwFileKeyManager::instance(), CREATE);
    enterInstance(TwTaskMetricManager::instance(), CREATE);
    enterInstance(TwListenForConnections::instance(), REGISTER);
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
