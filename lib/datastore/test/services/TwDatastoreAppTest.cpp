// The engine's application object and its ordered component list. Every case runs in a child
// process: the components join the process's one lifecycle manager, and ACE is initialised
// once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TwConnectionManager.h"
#include "TwDatastoreApp.h"
#include "TwDiffSyncManager.h"
#include "TwEventLoop.h"
#include "TwFileCacheManager.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileUploadQueue.h"
#include "TwLifecycle.h"
#include "TwLocalStorage.h"
#include "TwLoginManager.h"
#include "TwMetricAgent.h"
#include "TwPlatformEvent.h"
#include "TwPlatformMonitorAgent.h"
#include "TwProtocolManager.h"
#include "TwServerAddress.h"
#include "TwStorage.h"
#include "TwSyncManager.h"
#include "TwTask.h"
#include "TwTestSupport.h"
#include "TwVolumeManager.h"

namespace {

using Listeners = std::vector<TwLifecycleListener*>;

// The lifecycle components of the list, in its order.
Listeners expectedComponents() {
    return {&TwPlatformEventManager::instance(),   TwThreadTaskManager::instance(),
            TwEventLoop::instance(),
            TwProtocolManager::instance(),          &TwConfigLoginHandler::instance(),
            TwConnectionManager::instance(),        &TwMetricConnectionManager::instance(),
            TwPlatformMonitorAgent::instance(),     &TwVolumeManager::instance(),
            &TwFileCacheManager::instance(),        &TwDiffSyncManager::instance(),         TwSyncManager::instance(),
            TwFileUploadQueue::instance(),
            TwListenForConnections::instance()};
}

std::string names(const Listeners& listeners) {
    std::string text;
    for (TwLifecycleListener* l : listeners)
        text += toUtf8(l->getName()) + " ";
    return text;
}

// Ends the child: 0 when every check held, else 1 after printing what failed.
[[noreturn]] void finish(const std::vector<std::string>& failures) {
    for (const std::string& f : failures)
        std::fprintf(stderr, "FAILED: %s\n", f.c_str());
    std::fflush(stderr);
    std::_Exit(failures.empty() ? 0 : 1);
}

class Counting : public TwLifecycleListener {
public:
    Counting() : TwLifecycleListener(u"Counting") {}
    void initialize() override {}
    void start() override {}
    void stop() override { ++stops; }
    void cleanup() override { ++cleanups; }
    int stops = 0;
    int cleanups = 0;
};

// Child: the list goes to the sink in order, twice, with ACE initialised once.
[[noreturn]] void registerTwice() {
    std::vector<std::string> failures;
    twtest::LogCapture log("datastore.app", TW_LEVEL_DEBUG1);
    Listeners first, second;
    TwDatastoreApp::registerComponents([&](TwLifecycleListener* l) { first.push_back(l); });
    const Listeners expected = expectedComponents();
    if (first != expected)
        failures.push_back("registered " + names(first) + "| expected " + names(expected));
    int agents = 0;
    for (TwLifecycleListener* l : first)
        agents += l == TwPlatformMonitorAgent::instance();
    if (agents != 1)
        failures.push_back("monitor agent registered " + std::to_string(agents) + " times");

    TwDatastoreApp::registerComponents([&](TwLifecycleListener* l) { second.push_back(l); });
    if (second != expected)
        failures.push_back("second call registered " + names(second));
    const size_t aceInits = log.linesWith("ACE initialised").size();
    if (aceInits != 1)
        failures.push_back("ACE initialised " + std::to_string(aceInits) + " times");
    finish(failures);
}

// Child: the process's upload queue starts only once the process's sync manager has a server,
// and hashes what it is to upload.
[[noreturn]] void uploadQueueIsWiredToTheEngine() {
    std::vector<std::string> failures;
    TwDatastoreApp::registerComponents([](TwLifecycleListener*) {});
    TwFileUploadQueue& queue = *TwFileUploadQueue::instance();
    queue.start();
    if (queue.isStarted())
        failures.push_back("started without a configured sync manager");
    TwSyncManager::instance()->setServerAddress(TwServerAddress(u"127.0.0.1", 1, true));
    queue.start();
    if (!queue.isStarted())
        failures.push_back("not started with a configured sync manager");

    ScratchDir dir;
    dir.write("v1", std::string(5000, 'x'));
    auto* local = new TwLocalStorageProvider();
    TwStorageManager::instance()->registerProvider(local);
    auto info = std::make_unique<TwFileInfo>();
    info->setStorageKey(u"file://" + dir.tw("v1"));
    info->setTotalSize(5000);
    info->setHaveLocalCopy(true);
    const TwPath version(u"/tw/5/f/!3_1", u'/');
    queue.addFileInfo(version, TwDsId(u"/tw/5/f"), u"!3_1", std::move(info), 5, nullptr, false, false);
    TwPath served;
    std::unique_ptr<TwMerkleTreeFileHash> hash;
    std::unique_ptr<TwFileInfo> copy;
    if (!queue.getNextFileReadyToUpload(served, hash, copy, {}) || served != version || !hash)
        failures.push_back("the queued version was not hashed for its upload");
    queue.stop();
    TwStorageManager::instance()->unregisterProvider(u"local");
    finish(failures);
}

// Child: the components go through the given transitions, then the application is destroyed.
[[noreturn]] void destroyAfter(int transitions, int stops, int cleanups) {
    std::vector<std::string> failures;
    Counting component;
    TwLifecycleManager& lifecycle = TwLifecycleManager::instance();
    lifecycle.registerListener(&component);
    {
        std::ostringstream out, err;
        TwDatastoreApp app(u"datastore", out, err);
        if (transitions >= 1)
            lifecycle.initialize();
        if (transitions >= 2)
            lifecycle.start();
        if (transitions >= 3)
            lifecycle.stop();
    }
    if (component.stops != stops || component.cleanups != cleanups)
        failures.push_back("stops " + std::to_string(component.stops) + " cleanups " +
                           std::to_string(component.cleanups));
    finish(failures);
}

}  // namespace

// Each case runs in a child process (see the top).
TEST(TwDatastoreAppDeathTest, RegistersTheComponentsInOrderAndAceOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(registerTwice(), ::testing::ExitedWithCode(0), "");
}

TEST(TwDatastoreAppDeathTest, TheUploadQueueStartsWithAConfiguredSyncManagerAndHashesItsFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(uploadQueueIsWiredToTheEngine(), ::testing::ExitedWithCode(0), "");
}

TEST(TwDatastoreAppDeathTest, DestructionStopsAndCleansUpOnlyAsFarAsTheComponentsGot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        int transitions;  // 0 none, 1 initialised, 2 started, 3 started and stopped
        int stops;
        int cleanups;
    } cases[] = {
        {"never initialised", 0, 0, 0},
        {"initialised only", 1, 0, 0},
        {"started", 2, 1, 1},
        {"stopped already", 3, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(destroyAfter(c.transitions, c.stops, c.cleanups), ::testing::ExitedWithCode(0), "");
    }
}
