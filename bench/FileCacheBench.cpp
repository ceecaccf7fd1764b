// Placing files into the file cache:
//   BM_MoveToCacheVsCopy  10,000 files of 4 KiB, each the local copy of a saved file group on a
//                         local volume on disk, moved into "small_file" with moveToCache (a
//                         new storage key, the group's save, the cache's row in "filecache.db"
//                         and the move), beside a plain copy of the same files on the same file
//                         system in the same iteration. Counter "ratio": moveToCache's time over
//                         the copy's (target at most 4). "move_cpu_s" and "copy_cpu_s" give
//                         the process's CPU time in each phase: on a loaded machine the wall
//                         times swing with the scheduler and the disk, the CPU times much less.
//                         "move_user_s" is the user-mode part of move_cpu_s.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "TwClientCacheDbSchema.h"
#include "TwClientVolumeDbSchema.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwFileCacheManager.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalStorage.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwQuota.h"
#include "TwStorage.h"

namespace {

constexpr int kFiles = 10000;
constexpr size_t kFileSize = 4096;

double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The process's CPU time in user mode: the part the system's code spends, without the kernel's
// file system and disk work.
double processUserSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
}

void BM_MoveToCacheVsCopy(benchmark::State& state) {
    TwLogManager::instance().getCategory("datastore.file.cache_manager")->setLevel(TW_LEVEL_NONE);
    TwLogManager::instance().getCategory("datastore.file.cache")->setLevel(TW_LEVEL_NONE);
    TwThreadTaskManager::instance()->start();
    for (auto _ : state) {
        state.PauseTiming();
        BenchFolder folder;
        const std::string root = folder.path;
        std::filesystem::create_directories(root + "/cache");
        std::filesystem::create_directories(root + "/synced");
        std::filesystem::create_directories(root + "/plain");
        std::filesystem::create_directories(root + "/copies");
        auto* provider = new TwLocalStorageProvider;
        provider->addFileServerPath(TwPath(fromUtf8(root + "/cache"), u'/'));
        TwStorageManager::instance()->registerProvider(provider);
        {
            TwLocalVolume volume;
            std::unique_ptr<TwDatabase> db = TwClientVolumeDbSchema().initDb(TwPath(fromUtf8(root + "/lvol.db"), u'/'));
            db->close();
            volume.setDatabase(std::move(db));
            volume.setVolumeId(3);
            volume.setServer(true);
            volume.open();
            TwDatastoreSession session(&volume, TwThreadTaskManager::instance());
            session.open(benchSuperToken());
            TwResourceMetrics metrics;
            metrics.setPath(TwDsIdManager::instance().getQuotaDsId(3));
            session.saveObject(metrics, 0);

            std::mt19937_64 rng(7);
            std::vector<char> bytes(kFileSize);
            std::vector<std::unique_ptr<TwFileGroup>> groups;
            groups.reserve(kFiles);
            for (int i = 0; i < kFiles; ++i) {
                benchFillRandom(bytes, rng);
                const std::string name = "f" + std::to_string(i);
                benchWriteFile(root + "/synced/" + name, bytes);
                benchWriteFile(root + "/plain/" + name, bytes);
                auto group = std::make_unique<TwFileGroup>();
                group->setPath(TwDsId(u"/tw/3/" + fromUtf8(name)));
                TwFileInfo info(u"Cache None");
                info.setHaveLocalCopy(true);
                info.setTotalSize(kFileSize);
                info.setLocalSize(kFileSize);
                info.setStorageKey(u"file://" + fromUtf8(root + "/synced/" + name));
                group->addGlobalFile(u"!3_1", info);
                session.saveObject(*group, 0);
                groups.push_back(std::move(group));
            }
            TwFileCacheManager manager(&volume);
            manager.setEnabled(true);
            manager.setDatabase(TwClientCacheDbSchema().initDb(TwPath(fromUtf8(root + "/filecache.db"), u'/')));
            manager.start();
            manager.setCacheLimit(u"small_file", int64_t(1) << 40, false);

            state.ResumeTiming();
            const double movedFromCpu = processCpuSeconds();
            const double movedFromUser = processUserSeconds();
            const auto movedFrom = std::chrono::steady_clock::now();
            int failures = 0;
            for (int i = 0; i < kFiles; ++i) {
                const TwPath current(fromUtf8(root + "/synced/f" + std::to_string(i)), u'/');
                failures += manager.moveToCache(*groups[i], u"!3_1", u"small_file", &current) != 0;
            }
            const auto copiedFrom = std::chrono::steady_clock::now();
            const double copiedFromCpu = processCpuSeconds();
            const double copiedFromUser = processUserSeconds();
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "/f" + std::to_string(i);
                std::filesystem::copy_file(root + "/plain" + name, root + "/copies" + name);
            }
            const auto end = std::chrono::steady_clock::now();
            const double endCpu = processCpuSeconds();
            state.PauseTiming();
            const double moved = std::chrono::duration<double>(copiedFrom - movedFrom).count();
            const double copied = std::chrono::duration<double>(end - copiedFrom).count();
            state.counters["ratio"] = moved / copied;
            state.counters["move_s"] = moved;
            state.counters["copy_s"] = copied;
            state.counters["move_cpu_s"] = copiedFromCpu - movedFromCpu;
            state.counters["move_user_s"] = copiedFromUser - movedFromUser;
            state.counters["copy_cpu_s"] = endCpu - copiedFromCpu;
            state.counters["failures"] = failures;
            manager.stop();
            manager.cleanup();
            session.close();
        }
        TwStorageManager::instance()->unregisterProvider(u"local");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MoveToCacheVsCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
