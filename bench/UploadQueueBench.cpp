// The upload queue's cost per version, one thread:
//   BM_UploadQueueDrain/N   N versions (one file group each, priorities over seven levels)
//                           queued through queueFileUploads on a running queue, then drained by
//                           getNextFileReadyToUpload and handleFileUploadCompletion, with their
//                           hashes stored beforehand. Counters: "versions_per_s", "heap_bytes_per
//                           _version" (heap in use while all are queued, per version, target at
//                           most 4096) and, at 100,000, "ratio": the per-version time at 10,000
//                           over that at 100,000 measured in the same iteration (target at least
//                           1/1.3, so no walk over the whole map per group).
//   BM_UploadPriorityQueueVsMapOfLists  the same inserts and pops on TwUploadPriorityQueue and
//                           on a plain std::map of std::list in the same iteration. Counter
//                           "ratio": the plain structure's time over the queue's (target at
//                           least 1/1.5).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileUploadQueue.h"
#include "TwLog.h"
#include "TwUploadPriorityQueue.h"

namespace {

const TwString kKey = u"!3_1";

TwPath pathOf(int i) {
    TwPath p;
    makeFileVersionPath(p, TwDsId(u"/tw/5/g" + fromUtf8(std::to_string(i))), kKey);
    return p;
}

std::unique_ptr<TwFileGroup> groupOf(int i) {
    auto group = std::make_unique<TwFileGroup>();
    group->setPath(TwDsId(u"/tw/5/g" + fromUtf8(std::to_string(i))));
    TwFileInfo info;
    info.setStorageKey(u"bench://" + fromUtf8(std::to_string(i)));
    info.setHaveLocalCopy(true);
    info.setTotalSize(1000 + i);
    info.setUploadPriority(static_cast<uint32_t>(i % 7));
    group->addGlobalFile(kKey.c_str(), info);
    return group;
}

struct DrainResult {
    double seconds = 0;
    double heapBytesPerVersion = 0;
};

// Queues and drains n versions; only the queueing and draining are timed.
DrainResult drain(int n) {
    TwFileUploadQueue queue;
    queue.setConfigurationCheck([] { return true; });
    queue.start();
    queue.notifyShareInfoUpdatesComplete();
    const uint8_t root[20] = {1};
    for (int i = 0; i < n; ++i)
        queue.storeHashResult(u"bench://" + fromUtf8(std::to_string(i)), pathOf(i),
                              std::make_unique<TwMerkleTreeFileHash>(root), TwUploadFileStamp());
    std::vector<std::unique_ptr<TwFileGroup>> groups;
    groups.reserve(n);
    for (int i = 0; i < n; ++i) groups.push_back(groupOf(i));

    DrainResult result;
    const size_t heapBefore = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    for (auto& group : groups) queue.queueFileUploads(std::move(group));
    const size_t heapQueued = mallinfo2().uordblks;
    const std::set<TwPath> none;
    TwPath path;
    std::unique_ptr<TwMerkleTreeFileHash> hash;
    std::unique_ptr<TwFileInfo> info;
    while (queue.getNextFileReadyToUpload(path, hash, info, none))
        queue.handleFileUploadCompletion(TwDsId(path.getParent()), path.getLeafName());
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.heapBytesPerVersion = heapQueued > heapBefore ? double(heapQueued - heapBefore) / n : 0;
    queue.stop();
    return result;
}

void quietQueue() {
    TwLogManager::instance().getCategory("datastore.fileuploadqueue")->setLevel(TW_LEVEL_CRITICAL);
    TwLogManager::instance().getCategory("datastore.query")->setLevel(TW_LEVEL_CRITICAL);
    TwLogManager::instance().getCategory("datastore.datastore_session")->setLevel(TW_LEVEL_CRITICAL);
}

void BM_UploadQueueDrain(benchmark::State& state) {
    quietQueue();
    const int n = static_cast<int>(state.range(0));
    double seconds = 0, small = 0, heap = 0;
    for (auto _ : state) {
        const DrainResult big = drain(n);
        const DrainResult reference = drain(10000);
        seconds += big.seconds;
        small += reference.seconds;
        heap = big.heapBytesPerVersion;
        state.SetIterationTime(big.seconds);
    }
    const double versions = double(n) * double(state.iterations());
    state.counters["versions_per_s"] = versions / seconds;
    state.counters["heap_bytes_per_version"] = heap;
    state.counters["ratio"] = (small / 10000.0) / (seconds / double(n));
}
BENCHMARK(BM_UploadQueueDrain)->Arg(100000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UploadPriorityQueueVsMapOfLists(benchmark::State& state) {
    const int n = 100000;
    std::vector<TwPath> paths;
    for (int i = 0; i < n; ++i) paths.push_back(pathOf(i));
    double ours = 0, plain = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            TwUploadPriorityQueue q;
            for (int i = 0; i < n; ++i) q.insert(paths[i], static_cast<uint32_t>(i % 7), false);
            TwPath front;
            uint32_t priority = 0;
            while (q.front(front, priority)) q.remove(front);
        }
        const double a = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        {
            std::map<uint32_t, std::list<TwPath>, std::greater<uint32_t>> q;
            std::map<TwPath, std::pair<uint32_t, std::list<TwPath>::iterator>> index;
            for (int i = 0; i < n; ++i) {
                auto& list = q[static_cast<uint32_t>(i % 7)];
                index.emplace(paths[i], std::make_pair(static_cast<uint32_t>(i % 7), list.insert(list.end(), paths[i])));
            }
            for (auto& entry : q) {
                while (!entry.second.empty()) {
                    index.erase(entry.second.front());
                    entry.second.pop_front();
                }
            }
        }
        const double b = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ours += a;
        plain += b;
        state.SetIterationTime(a + b);
    }
    state.counters["ratio"] = plain / ours;
}
BENCHMARK(BM_UploadPriorityQueueVsMapOfLists)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
