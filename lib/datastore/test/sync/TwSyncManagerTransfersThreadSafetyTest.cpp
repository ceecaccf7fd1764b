// The sync manager's uploads driven from several threads at once with its pools running:
// versions queued and serviced, cancels, completions and channel closes. The server address
// refuses connections, so every file channel closes by itself as well.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "TwClientVolumeDbSchema.h"
#include "TwFileGroup.h"
#include "TwFileUploadQueue.h"
#include "TwFileUploadQueueTestSupport.h"
#include "TwLocalStorageTestSupport.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwPruneTestSupport.h"
#include "TwLoginManager.h"
#include "TwServerAddress.h"
#include "TwSessionTestSupport.h"
#include "TwSyncManager.h"
#include "TwVolumeManager.h"

namespace {

TEST(TwSyncManagerTransfersThreadSafety, UploadsCancelsCompletionsAndClosesFromSeveralThreads) {
    TwLoginManagerTestAccess::reset();
    lvtest::GivingLoginHandler handler;
    ASSERT_TRUE(handler.loadLogin());
    ScratchDir dir;
    sessiontest::NoLoginStore store;
    twtest::LocalStorageScope storage;
    {
        TwVolumeManager volumes(false);
        volumes.setLoginStore(&store);
        TwClientVolumeDbSchema schema;
        auto* root = new TwLocalVolume();
        root->setDatabase(schema.initDb(TwPath(dir.tw("lvol.db"), u'/')));
        root->setVolumeId(3);
        volumes.addVolume(TwPath(u"/", u'/'), root);
        volumes.start();
        prunetest::createMetrics(*root, 42);
        auto queue = uqtest::makeQueue(root);
        queue->start();
        queue->notifyShareInfoUpdatesComplete();

        TwSyncManager::Timings timings;
        timings.serverCounterWait = 0;
        timings.restartDelay = 3600;
        timings.idleChannelDelay = 0;
        TwSyncManager manager(volumes, timings);
        manager.setUploadQueue(queue.get());
        manager.setServerAddress(TwServerAddress(u"127.0.0.1", 1, false));
        manager.start();
        manager.setMaxConcurrentUploads(3);

        auto add = [&](int i) {
            const std::string name = "v" + std::to_string(i);
            dir.write(name, "bytes of " + name);
            TwFileGroup g;
            g.setPath(TwDsId(u"/tw/42/" + fromUtf8(name)));
            TwFileInfo info;
            info.setStorageKey(u"file://" + fromUtf8(dir.native(name)));
            info.setTotalSize(static_cast<int64_t>(9 + name.size()));
            info.setUploadPriority(static_cast<uint32_t>(i % 4));
            info.setHaveLocalCopy(true);
            g.addGlobalFile(u"!3_1", info);
            TwPath p;
            makeFileVersionPath(p, g.getPath(), u"!3_1");
            queue->addFileInfo(p, g.getPath(), u"!3_1", std::make_unique<TwFileInfo>(info), info.getUploadPriority(),
                               &g, false, false);
        };

        std::atomic<bool> go{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 40; ++i) {
                add(i);
                manager.resumeToUpload();
                started += static_cast<int>(manager.getUploadPaths().size());
            }
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 40; ++i)
                for (const TwPath& p : manager.getUploadPaths())
                    manager.cancelActiveUpload(p);
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 40; ++i) {
                const std::vector<TwPath> paths = manager.getUploadPaths();
                const std::vector<TwFileChannel*> channels = manager.getUploadChannels();
                for (size_t n = 0; n < paths.size() && n < channels.size(); ++n) {
                    TwPath group;
                    TwString key;
                    splitFileVersionPath(paths[n], group, key);
                    if (n % 2)
                        manager.notifyUploadComplete(TwDsId(group), key, channels[n]);
                    else
                        manager.handleFileUploadFailure(TwDsId(group), key, 4, channels[n]);
                }
            }
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 40; ++i) {
                for (TwFileChannel* c : manager.getIdleUploadChannels())
                    manager.handleClosedUploadChannel(c);
                manager.setMaxConcurrentUploads(1 + i % 3);
            }
        });
        go = true;
        for (std::thread& t : threads)
            t.join();
        EXPECT_GT(started.load(), 0);
        manager.stop();
        EXPECT_TRUE(manager.getUploadPaths().empty());
        EXPECT_EQ(0u, manager.getChannelListenerCount());
        queue->stop();
        volumes.stop();
    }
    TwLoginManager::instance().enableDatastoreAccess(nullptr);
    TwLoginManagerTestAccess::reset();
}

}  // namespace
