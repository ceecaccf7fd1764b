// Compressing a 1 GiB log stream: throughput, and resident memory, which must not grow with
// the size of the input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "BenchMemory.h"
#include "TwGZipper.h"

namespace {

// A block of log-like lines with varying numbers in them.
std::string logBlock(size_t size, unsigned seed) {
    std::string s;
    s.reserve(size + 200);
    unsigned x = seed;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        char line[200];
        std::snprintf(line, sizeof line,
                      "[12/16/2026@21:45:%02u:%03u] [   info] [        fs.watcher] [%5u] [event %u on /home/u/file%u.txt]\n",
                      x % 60, x % 1000, 10000 + x % 50, x, x % 9973);
        s += line;
    }
    s.resize(size);
    return s;
}

void BM_GZipOneGiBStream(benchmark::State& state) {
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    char dir[] = "/tmp/quillow-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string fifo = std::string(dir) + "/stream";
    long growth = 0;
    for (auto _ : state) {
        ::unlink(fifo.c_str());
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            state.SkipWithError("mkfifo failed");
            break;
        }
        const long before = residentKiB();
        std::atomic<long> peak{before};
        std::thread writer([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            std::string block = logBlock(4u << 20, 1);
            for (size_t sent = 0; sent < total; sent += block.size()) {
                block[sent % 997] ^= 1;
                if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                    break;
                peak = std::max(peak.load(), residentKiB());
            }
            ::close(fd);
        });
        const bool ok = TwGZipper::compressFile(std::u16string(fifo.begin(), fifo.end()), u"", u"/dev/null", 9, true);
        writer.join();
        if (!ok)
            state.SkipWithError("compression failed");
        growth = std::max(growth, peak.load() - before);
    }
    ::unlink(fifo.c_str());
    ::rmdir(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["rss_growth_kib"] = benchmark::Counter(static_cast<double>(growth));
}
BENCHMARK(BM_GZipOneGiBStream)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
