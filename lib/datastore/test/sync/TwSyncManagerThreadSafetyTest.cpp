// The sync manager driven from several threads at once: sync paths added, share infos
// handled, pauses and resumes, and stops and starts of the sync level, over a real client
// volume. No server is reachable, so the permission stays open and nothing connects.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "TwClientVolumeDbSchema.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginManager.h"
#include "TwServerAddress.h"
#include "TwSessionTestSupport.h"
#include "TwSharing.h"
#include "TwSyncManager.h"
#include "TwVolumeManager.h"

namespace {

std::unique_ptr<TwReceivedShareInfo> shareOf(uint32_t bucket, int n, uint32_t mask) {
    const TwDsId folder(fromUtf8("/tw/" + std::to_string(bucket) + "/folder_" + std::to_string(n)));
    auto info = std::make_unique<TwReceivedShareInfo>();
    info->setPath(TwDsIdManager::instance().getRecvShareInfoDsId(42, u"sharefolder_perms", bucket,
                                                                 folder.getUniquePart()));
    info->getPermissionSet().setPermission(u"filefolder", mask);
    info->addMembership(folder, u"share_recv_info", 0, true, false);
    return info;
}

TEST(TwSyncManagerThreadSafety, PathsSharesPausesAndStopsFromSeveralThreads) {
    TwLoginManagerTestAccess::reset();
    lvtest::GivingLoginHandler handler;
    ASSERT_TRUE(handler.loadLogin());
    ScratchDir dir;
    sessiontest::NoLoginStore store;
    {
        TwVolumeManager volumes(false);
        volumes.setLoginStore(&store);
        TwClientVolumeDbSchema schema;
        auto* root = new TwLocalVolume();
        root->setDatabase(schema.initDb(TwPath(dir.tw("lvol.db"), u'/')));
        root->setVolumeId(3);
        volumes.addVolume(TwPath(u"/", u'/'), root);
        volumes.start();

        TwSyncManager::Timings timings;
        timings.serverCounterWait = 0;
        timings.restartDelay = 3600;
        TwSyncManager manager(volumes, timings);
        manager.setServerAddress(TwServerAddress(u"127.0.0.1", 1, false));
        manager.start();

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (uint32_t b = 100; b < 130; ++b)
                manager.addSyncPath(TwDsIdManager::instance().getWorkingDsId(b), false, true);
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 30; ++i)
                manager.handleShareInfoUpdate(shareOf(200 + static_cast<uint32_t>(i % 3), i, i % 2 ? 1 : 0));
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 3; ++i) {
                manager.pause();
                manager.resume();
            }
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 3; ++i) {
                manager.stopSyncManager();
                manager.startSyncManager();
            }
        });
        go = true;
        for (std::thread& t : threads)
            t.join();
        EXPECT_GE(manager.getSyncSets().size(), 31u);
        manager.stop();
        volumes.stop();
    }
    TwLoginManager::instance().enableDatastoreAccess(nullptr);
    TwLoginManagerTestAccess::reset();
}

}  // namespace
