// File transfer's two heavy loops beside their references, one core, files from the page cache:
//   BM_MerkleHashVsEvpLeaves  hashFile over a 256 MiB file, against a loop that reads the file in
//                             the same 1 MiB reads and takes OpenSSL's EVP SHA-1 of every
//                             1024-byte leaf (the digest fetched once). Counter "ratio": the
//                             reference's time over hashFile's (target at least 0.9).
//                             "whole_sha1_MiBps" is one EVP SHA-1 over the whole file.
//   BM_RsyncDeltaVsLibrsync   the delta of a changed 256 MiB file against the old one's signature
//                             through the signature loader, the delta generator and the full-file
//                             processor, against librsync's rs_loadsig_file and rs_delta_file on
//                             the same files. "ratio" as above (target at least 0.9);
//                             "rss_growth_KiB" is the most resident memory one delta run added
//                             (the signature's hash table is freed after each run).
// Both run inside each iteration, so that they see the same machine load.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <librsync.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "BenchScratch.h"
#include "TwFileHash.h"
#include "TwFullFileProcessor.h"
#include "TwMerkleTreeFileHasher.h"
#include "TwStorage.h"
#include "TwURLHandle.h"

namespace {

const size_t kFileBytes = size_t(256) << 20;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The benchmark's files, made once per process and removed at exit.
struct Files {
    std::string dir;
    std::string old;
    std::string changed;
    std::string signature;

    Files() {
        char tmpl[] = "/tmp/quillow-transfer-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        dir = tmpl;
        old = dir + "/old";
        changed = dir + "/new";
        signature = dir + "/sig";
        std::vector<char> bytes(kFileBytes);
        std::mt19937_64 rng(42);
        benchFillRandom(bytes, rng);
        benchWriteFile(old, bytes);
        // A changed version: a few edits spread over the file and a new tail.
        for (size_t at = 1 << 20; at < bytes.size(); at += 37u << 20)
            for (size_t i = 0; i < 5000; ++i)
                bytes[at + i] = static_cast<char>(rng());
        bytes.resize(bytes.size() - 100000);
        bytes.insert(bytes.end(), 300000, 'x');
        benchWriteFile(changed, bytes);
        FILE* in = std::fopen(old.c_str(), "rb");
        FILE* out = std::fopen(signature.c_str(), "wb");
        if (in && out)
            rs_sig_file(in, out, RS_DEFAULT_BLOCK_LEN, 0, RS_BLAKE2_SIG_MAGIC, nullptr);
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
    }
    ~Files() {
        for (const char* name : {"/old", "/new", "/sig", "/delta", "/refdelta"})
            ::unlink((dir + name).c_str());
        ::rmdir(dir.c_str());
    }
    static Files& get() {
        static Files files;
        return files;
    }
};

TwString fileUrl(const std::string& path) { return u"file://" + fromUtf8(path); }

// The reference: the same 1 MiB reads, EVP SHA-1 of every leaf with the digest fetched once.
double evpLeaves(const std::string& path, EVP_MD* sha1, std::vector<unsigned char>& buffer, unsigned char* sink) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        for (ssize_t at = 0; at < n; at += 1024) {
            unsigned int length = 0;
            EVP_DigestInit_ex(ctx, sha1, nullptr);
            EVP_DigestUpdate(ctx, buffer.data() + at, static_cast<size_t>(std::min<ssize_t>(1024, n - at)));
            EVP_DigestFinal_ex(ctx, sink, &length);
        }
    }
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return seconds(start);
}

double evpWhole(const std::string& path, EVP_MD* sha1, std::vector<unsigned char>& buffer, unsigned char* sink) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, sha1, nullptr);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, sink, &length);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return seconds(start);
}

void BM_MerkleHashVsEvpLeaves(benchmark::State& state) {
    Files& files = Files::get();
    if (files.dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    unsigned char sink[EVP_MAX_MD_SIZE];
    evpWhole(files.old, sha1, buffer, sink);  // into the page cache
    double ours = 0, reference = 0, whole = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        TwStorageTxn txn(fileUrl(files.old), false, 0, -1);
        TwMerkleTreeFileHasher hasher(new TwMerkleTreeSHA1HashStrategy);
        std::unique_ptr<TwMerkleTreeFileHash> hash = hasher.hashFile(txn);
        benchmark::DoNotOptimize(hash->getData());
        const double o = seconds(start);
        const double r = evpLeaves(files.old, sha1, buffer, sink);
        whole += evpWhole(files.old, sha1, buffer, sink);
        ours += o;
        reference += r;
        state.SetIterationTime(o + r);
    }
    EVP_MD_free(sha1);
    const double mib = static_cast<double>(kFileBytes) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["ratio"] = reference / ours;
    state.counters["hashFile_MiBps"] = mib / ours;
    state.counters["evp_leaves_MiBps"] = mib / reference;
    state.counters["whole_sha1_MiBps"] = mib / whole;
}
BENCHMARK(BM_MerkleHashVsEvpLeaves)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

double ourDelta(const Files& files) {
    const auto start = std::chrono::steady_clock::now();
    TwRsyncSignature signature;
    signature.load(TwURL(fileUrl(files.signature)));
    {
        TwURLHandle output(fileUrl(files.dir + "/delta"), 0, -1, true);
        TwURLHandle input(fileUrl(files.changed), 0, -1, true);
        const int64_t size = input.size();
        TwRsyncDeltaGenerator generator(signature, output);
        TwFullFileProcessor processor(generator, input, static_cast<uint64_t>(size));
        processor.processFull();
    }
    signature.free();
    return seconds(start);
}

double librsyncDelta(const Files& files) {
    const auto start = std::chrono::steady_clock::now();
    FILE* sig = std::fopen(files.signature.c_str(), "rb");
    FILE* in = std::fopen(files.changed.c_str(), "rb");
    FILE* out = std::fopen((files.dir + "/refdelta").c_str(), "wb");
    rs_signature_t* sumset = nullptr;
    if (sig && in && out && rs_loadsig_file(sig, &sumset, nullptr) == RS_DONE && rs_build_hash_table(sumset) == RS_DONE)
        rs_delta_file(sumset, in, out, nullptr);
    if (sumset)
        rs_free_sumset(sumset);
    for (FILE* f : {sig, in, out})
        if (f)
            std::fclose(f);
    return seconds(start);
}

void BM_RsyncDeltaVsLibrsync(benchmark::State& state) {
    Files& files = Files::get();
    if (files.dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    ourDelta(files);  // warms the page cache and the allocator
    double ours = 0, reference = 0;
    long growth = 0;
    for (auto _ : state) {
        const double r = librsyncDelta(files);
        const long before = residentKiB();
        const double o = ourDelta(files);
        growth = std::max(growth, residentKiB() - before);
        ours += o;
        reference += r;
        state.SetIterationTime(o + r);
    }
    const double mib = static_cast<double>(kFileBytes) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["ratio"] = reference / ours;
    state.counters["delta_MiBps"] = mib / ours;
    state.counters["librsync_MiBps"] = mib / reference;
    state.counters["rss_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_RsyncDeltaVsLibrsync)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
