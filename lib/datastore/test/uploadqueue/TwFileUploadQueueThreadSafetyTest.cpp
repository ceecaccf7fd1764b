// The upload queue under concurrent use: query callbacks from saves, outcomes from four
// threads, hash and retry tasks and the choice of the next upload, all at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TwLocalStorageTestSupport.h"
#include "TwFileUploadQueueTestSupport.h"
#include "TwPruneTestSupport.h"

using namespace uqtest;

namespace {

class FileUploadQueueThreadSafety : public ::testing::Test, public lvwrite::VolumeFixture {
protected:
    void SetUp() override {
        storage = std::make_unique<twtest::LocalStorageScope>();
        open(false);
        prunetest::createMetrics(*volume, 5);
        queue = makeQueue(volume.get());
        queue->addUploadListener(&uploads);
        queue->start();
        queue->notifyShareInfoUpdatesComplete();
    }
    void TearDown() override {
        queue.reset();
        storage.reset();
    }

    TwRecord groupRecord(const std::string& name, bool fs) {
        const std::string file = "f" + name;
        dir.write(file, "bytes of " + name);
        TwRecord version = prunetest::version(u"!3_1", false);
        version.set("storage_key", u"file://" + fromUtf8(dir.native(file)), 0);
        version.set("have_local_copy", true, 0);
        version.set("upload_priority", static_cast<int64_t>(name.size() % 3), 0);
        const TwString path = u"/tw/5/g" + fromUtf8(name);
        TwRecord group = prunetest::fileGroup(path.c_str(), {{u"!3_1", version}});
        TwDatastoreObject::setFsOf(group, fs);
        return group;
    }
    std::unique_ptr<TwFileGroup> groupOf(const TwRecord& record) {
        auto group = std::make_unique<TwFileGroup>();
        group->load(record);
        return group;
    }

    std::unique_ptr<twtest::LocalStorageScope> storage;
    std::unique_ptr<TwFileUploadQueue> queue;
    RecordingUploadListener uploads;
};

TEST_F(FileUploadQueueThreadSafety, CallbacksOutcomesTasksAndHandOutsRunTogether) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::atomic<int> handedOut{0};
    std::vector<std::thread> threads;
    // Saves: the query's callbacks on the queue's own thread.
    threads.emplace_back([&] {
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            TwRecord record = groupRecord("s" + std::to_string(i % 20), false);
            volume->saveRecord(lvwrite::userToken(), record, 0);
        }
    });
    // Four threads queue groups and report outcomes of what they are handed.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                const std::string name = std::to_string(t) + "x" + std::to_string(i % 8);
                queue->handleUpdate(groupOf(groupRecord(name, true)));
                TwPath path;
                std::unique_ptr<TwMerkleTreeFileHash> hash;
                std::unique_ptr<TwFileInfo> info;
                if (queue->getNextFileReadyToUpload(path, hash, info, {})) {
                    handedOut.fetch_add(1);
                    queue->hashNextToFront(TwDsId(path.getParent()), path.getLeafName());
                    const TwDsId dsid(path.getParent());
                    const TwString key = path.getLeafName();
                    switch (i % 4) {
                    case 0: queue->handleRequestRetryFileUpload(dsid, key, i % 8 == 0); break;
                    case 1: queue->handleFileUploadCompletion(dsid, key); break;
                    case 2: queue->notifyFileUploadFailed(dsid, key, true); break;
                    default: queue->notifyUploadPreempted(path); break;
                    }
                }
                if (i % 16 == 15) queue->dequeueFileUploads(*groupOf(groupRecord(name, true)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(handedOut.load(), 0);
    queue->stop();
    EXPECT_EQ(0, queue->hashesInFlight());
}

}  // namespace
