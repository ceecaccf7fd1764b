// The delta of a differential upload beside the rdiff tool, one core, files from the page cache:
//   BM_DiffSyncDeltaVsRdiff  a 64 MiB file with 1 MiB changed in 64 scattered places, against an
//                            `rdiff signature` of the old file: the differential sync manager's
//                            codec (signature loader, delta generator fed by the full-file
//                            processor through URL handles) and `rdiff delta` on the same files
//                            in the same iteration. Counter "ratio": rdiff's time over ours
//                            (target at least 1/1.5); "bytes_ratio": our delta's size over
//                            rdiff's (target at most 1.1).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "TwDiffSyncRsyncCodec.h"
#include "TwStorage.h"
#include "TwURL.h"
#include "TwURLHandle.h"

namespace {

const size_t kFileBytes = size_t(64) << 20;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

TwString fileUrl(const std::string& path) { return u"file://" + fromUtf8(path); }

struct Files {
    std::string dir, old, changed, signature, ours, theirs;

    Files() {
        char tmpl[] = "/tmp/quillow-diffsync-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        dir = tmpl;
        old = dir + "/old";
        changed = dir + "/new";
        signature = dir + "/sig";
        ours = dir + "/delta";
        theirs = dir + "/rdiff-delta";
        std::vector<char> bytes(kFileBytes);
        std::mt19937_64 rng(29);
        benchFillRandom(bytes, rng);
        benchWriteFile(old, bytes);
        // 64 edits of 16 KiB, one in each MiB at a random place: 1 MiB changed in all.
        for (size_t mib = 0; mib < 64; ++mib) {
            const size_t at = (mib << 20) + rng() % ((1u << 20) - 16384);
            for (size_t i = 0; i < 16384; ++i)
                bytes[at + i] = static_cast<char>(rng());
        }
        benchWriteFile(changed, bytes);
        if (std::system(("rdiff signature '" + old + "' '" + signature + "'").c_str()) != 0)
            dir.clear();
    }
    ~Files() {
        for (const std::string& f : {old, changed, signature, ours, theirs})
            ::unlink(f.c_str());
        ::rmdir(dir.c_str());
    }
    static Files& get() {
        static Files files;
        return files;
    }
};

double ourDelta(const Files& files) {
    const auto start = std::chrono::steady_clock::now();
    TwDiffSyncRsyncCodec& codec = TwDiffSyncRsyncCodec::instance();
    std::unique_ptr<TwDeltaSignature> signature = codec.loadSignature(TwURL(fileUrl(files.signature)));
    TwURLHandle input(fileUrl(files.changed), 0, -1, false);
    TwURLHandle output(fileUrl(files.ours), 0, -1, false);
    codec.writeDelta(*signature, input, input.size(), output);
    return seconds(start);
}

double rdiffDelta(const Files& files) {
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "rdiff --force delta '" + files.signature + "' '" + files.changed + "' '" + files.theirs + "'";
    if (std::system(command.c_str()) != 0)
        return -1;
    return seconds(start);
}

void BM_DiffSyncDeltaVsRdiff(benchmark::State& state) {
    Files& files = Files::get();
    if (files.dir.empty()) {
        state.SkipWithError("no scratch folder or no rdiff");
        return;
    }
    ourDelta(files);  // warms the page cache
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const double r = rdiffDelta(files);
        const double o = ourDelta(files);
        if (r < 0) {
            state.SkipWithError("rdiff delta failed");
            return;
        }
        ours += o;
        reference += r;
        state.SetIterationTime(o + r);
    }
    state.counters["ratio"] = reference / ours;
    state.counters["bytes_ratio"] =
        static_cast<double>(fileSize(files.ours)) / static_cast<double>(fileSize(files.theirs));
    state.counters["delta_KiB"] = static_cast<double>(fileSize(files.ours)) / 1024;
}
BENCHMARK(BM_DiffSyncDeltaVsRdiff)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
