// Loopback throughput through one connection of the project, beside a plain socket copy of the
// same bytes on the same machine: small messages one after another, and the file data of one
// file message. Compare the bytes per second of each pair (the ratio is the figure).
#include <benchmark/benchmark.h>

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwConnection.h"
#include "TwConnectionManager.h"
#include "TwEmptyMessage.h"
#include "TwEventLoop.h"
#include "TwFileHandler.h"
#include "TwLocalStorage.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageChannel.h"
#include "TwMessageHandler.h"
#include "TwStorage.h"

// LogBench.cpp counts the heap allocations of the process.
uint64_t benchAllocationCount();

namespace {

const int kSmallMessages = 20000;
const uint64_t kFileBytes = 64ull << 20;

// Counts what arrives and wakes the waiting benchmark once the awaited count is reached (not
// on every message: a wake-up per message would be the benchmark's cost, not the connection's).
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> target{UINT64_MAX};
    void add(uint64_t n) {
        const uint64_t now = count.fetch_add(n) + n;
        if (now >= target.load()) {
            std::lock_guard<std::mutex> g(lock);
            changed.notify_all();
        }
    }
    void waitFor(uint64_t n) {
        std::unique_lock<std::mutex> g(lock);
        target.store(n);
        changed.wait(g, [&] { return count.load() >= n; });
        target.store(UINT64_MAX);
    }
    void reset() { count.store(0); }
};

class CountingRequests : public TwRequestHandler {
public:
    CountingRequests(const TwString& type, Counter& counter) : TwRequestHandler(type), m_counter(counter) {}
    void recv(TwMessage*, TwConnection*) override { m_counter.add(1); }

private:
    Counter& m_counter;
};

class CountingFile : public TwFileHandler {
public:
    CountingFile(Counter& counter) : TwFileHandler(u"get"), m_counter(counter) {}
    void recv(TwMessage*, TwConnection*) override {}
    void recvFileChunk(TwMessage*, TwConnection*, TwBufCursor&, int64_t, int64_t count) override {
        m_counter.add(static_cast<uint64_t>(count));  // the connection skips the unread bytes
    }

private:
    Counter& m_counter;
};

// Answers "get" with the file data of the key.
class FileAnswer : public TwRequestHandler {
public:
    FileAnswer(TwMessageChannel* channel, TwString key) : TwRequestHandler(u"get"), m_channel(channel), m_key(key) {}
    void recv(TwMessage* message, TwConnection* connection) override {
        TwEmptyMessage body;
        m_channel->sendMessage(new TwMessage(m_channel->getChannelId(), body, m_key, 0, static_cast<int64_t>(kFileBytes),
                                             u"get", 1, static_cast<int>(message->getHeader().getMsgID()), 0, u""),
                               connection, true);
    }

private:
    TwMessageChannel* m_channel;
    TwString m_key;
};

// One connected pair of channels over 127.0.0.1, set up once for all benchmarks.
struct Pair {
    TwEventLoop loop;
    TwMessageChannel client, server;
    Counter requests, fileBytes;
    CountingRequests small{u"small", requests};
    std::string filePath;
    std::unique_ptr<FileAnswer> answer;

    Pair() {
        TwLogManager::instance().getRoot()->setLevel(TW_LEVEL_NONE);
        loop.setNumThreads(2);
        loop.open();
        TwConnectionManager* manager = TwConnectionManager::instance();
        manager->start();
        manager->setListenAddress(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
        manager->listenForConnections();
        char name[] = "/tmp/twbench.XXXXXX";
        int fd = mkstemp(name);
        ftruncate(fd, static_cast<off_t>(kFileBytes));
        ::close(fd);
        filePath = name;
        TwStorageManager::instance()->registerProvider(new TwLocalStorageProvider);
        TwString key;
        buildFileStorageKey(TwPath(fromUtf8(filePath)), key);
        answer = std::make_unique<FileAnswer>(&server, key);
        server.registerRequestHandler(&small);
        server.registerRequestHandler(answer.get());

        client.setChannelId(1);
        client.setInitiator(true);
        manager->attachConnectionToChannel(TwEndpoint(u"127.0.0.1", manager->getListeningPort(false), false), &client,
                                           true, 0, nullptr);
        TwConnection* outgoing = client.getConnection();
        TwConnection* accepted = nullptr;
        while (!accepted || !outgoing->isStreamOpen() || !accepted->isStreamOpen()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (TwConnection* c : manager->getConnections())
                if (c != outgoing)
                    accepted = c;
        }
        server.setChannelId(1);
        server.setConnection(accepted);
        accepted->addChannel(&server);
        server.attachConnection(accepted);
        client.attachConnection(outgoing);
    }
    ~Pair() {
        server.removeRequestHandler(&small);
        server.removeRequestHandler(answer.get());
        ::unlink(filePath.c_str());
    }
};

Pair& pair() {
    static Pair* s_pair = new Pair();  // kept to the end of the process
    return *s_pair;
}

size_t smallMessageSize() {
    TwEmptyMessage body;
    TwMessage m(1, body, u"small", 0, 0, 0, u"");
    TwBufChain chain(false, 4096);
    TwBufCursor writer(chain);
    m.writeObject(writer);
    return static_cast<size_t>(chain.totalLength());
}

void BM_ConnectionSmallMessages(benchmark::State& state) {
    Pair& p = pair();
    for (auto _ : state) {
        p.requests.reset();
        for (int i = 0; i < kSmallMessages; ++i) {
            TwEmptyMessage body;
            p.client.sendMessage(new TwMessage(1, body, u"small", 0, 0, 0, u""), nullptr, true);
        }
        p.requests.waitFor(kSmallMessages);
    }
    state.SetBytesProcessed(state.iterations() * kSmallMessages * static_cast<int64_t>(smallMessageSize()));
    state.SetItemsProcessed(state.iterations() * kSmallMessages);
}
BENCHMARK(BM_ConnectionSmallMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectionFileData(benchmark::State& state) {
    Pair& p = pair();
    for (auto _ : state) {
        p.fileBytes.reset();
        TwEmptyMessage body;
        p.client.sendRequest(new TwMessage(1, body, u"get", 0, 0, 0, u""), new CountingFile(p.fileBytes), nullptr, true);
        p.fileBytes.waitFor(kFileBytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_ConnectionFileData)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes over a plain loopback socket: a writer and a reader that discards.
struct SocketPair {
    int writer = -1;
    int reader = -1;
    SocketPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        writer = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        reader = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        int one = 1;
        ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~SocketPair() {
        ::close(writer);
        ::close(reader);
    }
};

void copyOverSocket(benchmark::State& state, size_t writeSize, uint64_t total) {
    SocketPair sockets;
    std::vector<char> out(writeSize, 'x');
    for (auto _ : state) {
        std::thread drain([&] {
            std::vector<char> in(32768);
            uint64_t got = 0;
            while (got < total) {
                const ssize_t n = ::recv(sockets.reader, in.data(), in.size(), 0);
                if (n <= 0)
                    break;
                got += static_cast<uint64_t>(n);
            }
        });
        for (uint64_t sent = 0; sent < total;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(writeSize, total - sent));
            const ssize_t w = ::send(sockets.writer, out.data(), n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += static_cast<uint64_t>(w);
        }
        drain.join();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

// One send per message, as many bytes as the small messages carry.
void BM_PlainSocketSmallWrites(benchmark::State& state) {
    const size_t size = smallMessageSize();
    copyOverSocket(state, size, static_cast<uint64_t>(size) * kSmallMessages);
}
BENCHMARK(BM_PlainSocketSmallWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSocketBulk(benchmark::State& state) { copyOverSocket(state, 32768, kFileBytes); }
BENCHMARK(BM_PlainSocketBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Side by side -----------------------------------------------------------------------------
// Each iteration runs the connection and then the plain socket copy of the same bytes, so both
// see the same machine load; the counter "ratio" is the connection's bytes per second over the
// plain socket's (the target is at least 0.8), "allocs_per_msg" the heap allocations of the
// whole process per small message (both ends of the connection).

struct PlainCopy {
    SocketPair sockets;
    std::vector<char> out;
    explicit PlainCopy(size_t writeSize) : out(writeSize, 'x') {}
    // Seconds for one copy of total bytes in writes of the given size.
    double run(uint64_t total) {
        const auto start = std::chrono::steady_clock::now();
        std::thread drain([&] {
            std::vector<char> in(32768);
            uint64_t got = 0;
            while (got < total) {
                const ssize_t n = ::recv(sockets.reader, in.data(), in.size(), 0);
                if (n <= 0)
                    break;
                got += static_cast<uint64_t>(n);
            }
        });
        for (uint64_t sent = 0; sent < total;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), total - sent));
            const ssize_t w = ::send(sockets.writer, out.data(), n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += static_cast<uint64_t>(w);
        }
        drain.join();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

template <class Run>
double seconds(Run run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void reportPair(benchmark::State& state, double bytes, double connectionSeconds, double socketSeconds) {
    state.counters["connection_MBps"] = bytes / connectionSeconds / 1e6;
    state.counters["socket_MBps"] = bytes / socketSeconds / 1e6;
    state.counters["ratio"] = socketSeconds / connectionSeconds;
}

void BM_SmallMessagesVsSocket(benchmark::State& state) {
    Pair& p = pair();
    const size_t size = smallMessageSize();
    PlainCopy plain(size);
    double connectionSeconds = 0, socketSeconds = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t allocationsBefore = benchAllocationCount();
        const double c = seconds([&] {
            p.requests.reset();
            for (int i = 0; i < kSmallMessages; ++i) {
                TwEmptyMessage body;
                p.client.sendMessage(new TwMessage(1, body, u"small", 0, 0, 0, u""), nullptr, true);
            }
            p.requests.waitFor(kSmallMessages);
        });
        allocations += benchAllocationCount() - allocationsBefore;
        const double s = plain.run(static_cast<uint64_t>(size) * kSmallMessages);
        connectionSeconds += c;
        socketSeconds += s;
        state.SetIterationTime(c + s);
    }
    reportPair(state, static_cast<double>(state.iterations()) * kSmallMessages * static_cast<double>(size),
               connectionSeconds, socketSeconds);
    state.counters["allocs_per_msg"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kSmallMessages);
}
BENCHMARK(BM_SmallMessagesVsSocket)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FileDataVsSocket(benchmark::State& state) {
    Pair& p = pair();
    PlainCopy plain(32768);
    double connectionSeconds = 0, socketSeconds = 0;
    for (auto _ : state) {
        const double c = seconds([&] {
            p.fileBytes.reset();
            TwEmptyMessage body;
            p.client.sendRequest(new TwMessage(1, body, u"get", 0, 0, 0, u""), new CountingFile(p.fileBytes), nullptr,
                                 true);
            p.fileBytes.waitFor(kFileBytes);
        });
        const double s = plain.run(kFileBytes);
        connectionSeconds += c;
        socketSeconds += s;
        state.SetIterationTime(c + s);
    }
    reportPair(state, static_cast<double>(state.iterations()) * static_cast<double>(kFileBytes), connectionSeconds,
               socketSeconds);
}
BENCHMARK(BM_FileDataVsSocket)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
