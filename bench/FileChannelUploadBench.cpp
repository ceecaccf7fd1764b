// A 1 GiB upload through the file channel over TLS on 127.0.0.1: a client file channel of this
// process pushes the version to the serving end, which runs in a child process of this program
// (its own volume, store and memory), stores the bytes and checks them against the announced
// Merkle hash before it answers. Beside it, in the same run, the same bytes go over a plain TLS
// connection (OpenSSL with its default settings on both ends, as the project's connections use)
// into a file. The "ratio" counter is the copy's time over the upload's (the target is at least
// 0.7); the peak-memory growth of each end during the upload is reported in MiB (target < 32).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BenchMemory.h"
#include "TwFileChannelTestSupport.h"
#include "TwLog.h"
#include "TwNetTestSupport.h"
#include "TwSocketTestSupport.h"

namespace {

const int64_t kSize = int64_t(1) << 30;
const size_t kChunk = 32768;
const char* const kServerDir = "QUILLOW_BENCH_FILE_CHANNEL_SERVER_DIR";
const char* const kServingName = "FileChannelServingProcess";

using Clock = std::chrono::steady_clock;

// The file channel tests' endpoint, started and stopped by hand, its volume and store in the
// given folder (a fresh one when none is given).
class Endpoint : public filechanneltest::FileChannelEndpoint {
public:
    explicit Endpoint(const char* folder = nullptr)
        : m_folder(folder ? std::make_unique<ScratchDir>(ScratchDir::Existing{}, folder) : nullptr) {}
    void start() { SetUp(); }
    void finish() { TearDown(); }
    void TestBody() override {}
    using FileChannelEndpoint::client;
    using FileChannelEndpoint::clientFile;
    using FileChannelEndpoint::groupPath;
    using FileChannelEndpoint::saveGroup;
    using FileChannelEndpoint::tlsPort;
    filechanneltest::RecordingListener& transfers() { return listener; }
    const ScratchDir& scratch() const { return dir; }

protected:
    const ScratchDir& volumeDir() const override { return m_folder ? *m_folder : dir; }
    const ScratchDir& storeDir() const override { return m_folder ? *m_folder : dir; }

private:
    std::unique_ptr<ScratchDir> m_folder;
};

// The serving end in the child: /tw/5/big:!1_5 of kSize bytes; it says where it listens, serves
// until "done" appears and then leaves its peak-memory growth in "hwm" (KiB).
void serveInChild(const char* folder) {
    TwLogManager::instance().getRoot()->setLevel(TW_LEVEL_NONE);
    Endpoint endpoint(folder);
    endpoint.start();
    endpoint.saveGroup(endpoint.groupPath("big"), u"!1_5", kSize);
    const ScratchDir here(ScratchDir::Existing{}, folder);
    const long base = residentKiB();
    resetPeakResident();
    here.write("port.new", std::to_string(endpoint.tlsPort()));
    std::filesystem::rename(here.native("port.new"), here.native("port"));
    while (!here.exists("done"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    here.write("hwm.new", std::to_string(peakResidentKiB() - base));
    std::filesystem::rename(here.native("hwm.new"), here.native("hwm"));
    std::_Exit(0);
}

bool waitForFile(const ScratchDir& dir, const std::string& name, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!dir.exists(name)) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The reference: the file's bytes over one TLS connection on 127.0.0.1 into a file, in pieces of
// the channel's size; the seconds from the connect until the copy is closed.
double tlsCopy(const std::string& source, const std::string& target) {
    const nettest::Certificates& certs = nettest::Certificates::get();
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(serverCtx, certs.serverCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(serverCtx, certs.serverKey.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(clientCtx, certs.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);
    twtest::LoopbackListener listener;
    const auto t0 = Clock::now();
    std::thread receiver([&] {
        const int fd = listener.accept(10000);
        SSL* ssl = SSL_new(serverCtx);
        SSL_set_fd(ssl, fd);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        std::vector<char> buf(kChunk);
        if (SSL_accept(ssl) == 1) {
            int n;
            while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0)
                out.write(buf.data(), n);
        }
        out.close();
        SSL_free(ssl);
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    SSL* ssl = SSL_new(clientCtx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) == 1) {
        std::ifstream in(source, std::ios::binary);
        std::vector<char> buf(kChunk);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
            if (SSL_write(ssl, buf.data(), static_cast<int>(in.gcount())) <= 0)
                break;
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    receiver.join();
    const auto t1 = Clock::now();
    ERR_clear_error();
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
    return std::chrono::duration<double>(t1 - t0).count();
}

std::string readText(const std::string& file) {
    std::ifstream in(file);
    std::string s;
    std::getline(in, s);
    return s;
}

void BM_FileChannelUpload1GiB(benchmark::State& state) {
    TwLogManager::instance().getRoot()->setLevel(TW_LEVEL_NONE);
    Endpoint endpoint;
    endpoint.start();
    const ScratchDir& dir = endpoint.scratch();
    // The source, written in pieces so that the whole never sits in memory.
    {
        std::ofstream out(dir.native("client/big.bin"), std::ios::binary);
        std::mt19937_64 gen(5);
        std::vector<uint64_t> piece(1 << 17);
        for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(piece.size() * 8)) {
            for (auto& v : piece)
                v = gen();
            out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 8));
        }
    }
    const TwString source = u"file://" + dir.tw("client/big.bin");
    // The sync manager hands the hash over with the upload; it is made beforehand.
    std::unique_ptr<TwMerkleTreeFileHash> hash = filechanneltest::hashOf(source);
    double uploadSeconds = 0;
    double copySeconds = 0;
    long clientGrowth = 0;
    long serverGrowth = 0;
    bool identical = true;
    for (auto _ : state) {
        copySeconds += tlsCopy(dir.native("client/big.bin"), dir.native("copy.bin"));
        std::filesystem::remove(dir.native("copy.bin"));

        ScratchDir server;
        const std::string certificates =
            std::filesystem::path(nettest::Certificates::get().caFile).parent_path().string();
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(kServerDir, server.path().c_str(), 1);
            ::setenv(nettest::Certificates::kSharedDirVariable, certificates.c_str(), 1);
            const std::string filter = std::string("--benchmark_filter=") + kServingName;
            ::execl("/proc/self/exe", "quillow_bench", filter.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!waitForFile(server, "port", std::chrono::seconds(60))) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            state.SkipWithError("the serving process did not start");
            break;
        }
        const TwEndpoint serving(u"localhost", static_cast<uint16_t>(std::stoi(readText(server.native("port")))),
                                 true);
        TwFileChannel& channel = endpoint.client(u"ann", &serving);
        const long base = residentKiB();
        resetPeakResident();
        const size_t seen = endpoint.transfers().snapshot().size();
        TwFileInfo info(u"Cache None");
        info.setTotalSize(kSize);
        info.setStorageKey(source);
        const auto t0 = Clock::now();
        channel.requestUpload(endpoint.groupPath("big"), u"!1_5", std::make_unique<TwFileInfo>(info),
                              std::make_unique<TwMerkleTreeFileHash>(*hash));
        bool done = false;
        for (int i = 0; i < 30 && !done; ++i)
            done = endpoint.transfers().waitFor(seen + 1);
        const auto t1 = Clock::now();
        clientGrowth = std::max(clientGrowth, peakResidentKiB() - base);
        server.write("done", "");
        waitForFile(server, "hwm", std::chrono::seconds(60));
        serverGrowth = std::max(serverGrowth, std::atol(readText(server.native("hwm")).c_str()));
        ::waitpid(child, nullptr, 0);
        if (!done || endpoint.transfers().snapshot().back() != "upload complete /tw/5/big:!1_5") {
            state.SkipWithError("the upload did not complete");
            break;
        }
        identical = identical && std::filesystem::file_size(server.native("store/tw/5/big.!1_5")) ==
                                     static_cast<uintmax_t>(kSize);
        uploadSeconds += std::chrono::duration<double>(t1 - t0).count();
        channel.closeChannel(nullptr, false);
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kSize);
    state.counters["upload_MiB_per_s"] = bytes / (1 << 20) / uploadSeconds;
    state.counters["copy_MiB_per_s"] = bytes / (1 << 20) / copySeconds;
    state.counters["ratio"] = copySeconds / uploadSeconds;
    state.counters["client_hwm_growth_MiB"] = static_cast<double>(clientGrowth) / 1024;
    state.counters["server_hwm_growth_MiB"] = static_cast<double>(serverGrowth) / 1024;
    state.counters["stored_size_ok"] = identical ? 1 : 0;
    endpoint.finish();
}
BENCHMARK(BM_FileChannelUpload1GiB)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The child that the benchmark starts runs only the serving end, registered in it alone.
const bool s_serving = [] {
    if (std::getenv(kServerDir))
        benchmark::RegisterBenchmark(kServingName, [](benchmark::State&) { serveInChild(std::getenv(kServerDir)); });
    return true;
}();

}  // namespace
