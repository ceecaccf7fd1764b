// First sync through the loopback program: client A saves a tree, the server relays it, client B
// holds every file with its SHA-1 checked. Beside it, in the same iteration, an rsync daemon on
// 127.0.0.1 (the tree pushed to a module, then pulled into a fresh folder) and a plain "cp -r".
// The "ratio" counter is the loopback time over the rsync pair's time (targets: at most 4 for
// 10,000 files of 4 KiB in 100 folders, at most 2 for one file of 1 GB); "cp_s" is printed beside.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "LoopbackHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
using loopback::Client;
using loopback::Server;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Tree {
    std::vector<std::string> files; // relative to the root
    std::map<std::string, std::string> sha1; // by relative path
};

// A free port on 127.0.0.1 (bound, read, released) for the rsync daemon.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// The rsync pair: push to a daemon's module, pull into a fresh folder; its time in seconds.
double rsyncPair(const ScratchDir& scratch, const std::string& source) {
    const std::string module = scratch.native("rsync-module");
    const std::string pulled = scratch.native("rsync-pulled");
    std::filesystem::remove_all(module);
    std::filesystem::remove_all(pulled);
    std::filesystem::create_directories(module);
    const int port = freePort();
    {
        std::ofstream conf(scratch.native("rsyncd.conf"));
        conf << "use chroot = false\npid file = " << scratch.native("rsyncd.pid") << "\n";
        if (::geteuid() == 0)
            conf << "uid = root\ngid = root\n";
        conf << "[bench]\npath = " << module << "\nread only = false\n";
    }
    loopback::Process daemon({"/usr/bin/rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                              "--port=" + std::to_string(port), "--config=" + scratch.native("rsyncd.conf")},
                             scratch.native("rsyncd.stderr"));
    daemon.start();
    const std::string url = "rsync://127.0.0.1:" + std::to_string(port) + "/bench/";
    // Until the daemon answers (its listing of the empty module).
    loopback::waitUntil([&] { return loopback::runTool({"rsync", url}).status == 0; }, std::chrono::seconds(20));
    const auto start = Clock::now();
    const loopback::ToolResult push = loopback::runTool({"rsync", "-a", source + "/", url});
    const loopback::ToolResult pull = loopback::runTool({"rsync", "-a", url, pulled + "/"});
    const double took = secondsSince(start);
    daemon.signalAndWait(SIGTERM, std::chrono::seconds(20));
    if (push.status != 0 || pull.status != 0)
        return -1;
    return took;
}

double copyTree(const ScratchDir& scratch, const std::string& source) {
    const std::string copy = scratch.native("cp-copy");
    std::filesystem::remove_all(copy);
    const auto start = Clock::now();
    const loopback::ToolResult r = loopback::runTool({"cp", "-r", source, copy});
    const double took = secondsSince(start);
    return r.status == 0 ? took : -1;
}

// The loopback first sync: a fresh server and two fresh clients; from A's first save until B's
// dump shows every file with its SHA-1. Its time in seconds, or -1 on failure.
double loopbackSync(const ScratchDir& scratch, const std::string& source, const Tree& tree) {
    const loopback::Certificates& certs = loopback::Certificates::get();
    const std::string run = scratch.native("loopback");
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    const loopback::User ann{1234, "ann", "bench-Pass-1"};
    loopback::writeUsersFile(run + "/users.xml", {ann}, {});
    Server server(run + "/server", run + "/users.xml", certs.serverCert, certs.serverKey);
    if (!server.start())
        return -1;
    Client a("a", run + "/a", ann, "laptop-a", certs.ca);
    Client b("b", run + "/b", ann, "laptop-b", certs.ca);
    if (!a.startReady(server.port()) || !b.startReady(server.port()))
        return -1;
    std::map<std::string, std::string> want; // dsid path -> SHA-1
    std::vector<std::pair<std::string, std::string>> saves;
    for (size_t i = 0; i < tree.files.size(); ++i) {
        const std::string dsid = "/tw/1234/bench_" + std::to_string(i);
        want[dsid] = tree.sha1.at(tree.files[i]);
        saves.emplace_back(dsid, source + "/" + tree.files[i]);
    }
    const auto start = Clock::now();
    for (const auto& [dsid, local] : saves)
        if (!a.command("file " + dsid + " " + local, std::chrono::seconds(600)).ok)
            return -1;
    const bool arrived = loopback::waitUntil(
        [&] {
            const auto dump = b.dump();
            for (const auto& [dsid, sha1] : want) {
                const auto it = dump.find(dsid);
                if (it == dump.end() || loopback::fieldOf(it->second, "sha1") != sha1)
                    return false;
            }
            return true;
        },
        std::chrono::seconds(1800));
    const double took = secondsSince(start);
    a.quit();
    b.quit();
    server.stop();
    return arrived ? took : -1;
}

void runBeside(benchmark::State& state, const ScratchDir& scratch, const std::string& source, const Tree& tree) {
    for (auto _ : state) {
        const double ours = loopbackSync(scratch, source, tree);
        const double rsync = rsyncPair(scratch, source);
        const double cp = copyTree(scratch, source);
        if (ours < 0 || rsync < 0 || cp < 0) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["loopback_s"] = ours;
        state.counters["rsync_s"] = rsync;
        state.counters["cp_s"] = cp;
        state.counters["ratio"] = ours / rsync;
    }
}

Tree smallFiles(const ScratchDir& scratch) {
    Tree tree;
    for (int folder = 0; folder < 100; ++folder) {
        scratch.mkdirs("tree/d" + std::to_string(folder));
        for (int i = 0; i < 100; ++i) {
            const std::string rel = "d" + std::to_string(folder) + "/f" + std::to_string(i) + ".bin";
            loopback::writeSeededFile(scratch.native("tree/" + rel), 4096, static_cast<uint64_t>(folder * 100 + i));
            tree.files.push_back(rel);
            tree.sha1[rel] = loopback::sha1Of(scratch.native("tree/" + rel));
        }
    }
    return tree;
}

void BM_LoopbackSmallFilesVsRsync(benchmark::State& state) {
    ScratchDir scratch;
    const Tree tree = smallFiles(scratch);
    runBeside(state, scratch, scratch.native("tree"), tree);
}
BENCHMARK(BM_LoopbackSmallFilesVsRsync)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_LoopbackLargeFileVsRsync(benchmark::State& state) {
    ScratchDir scratch;
    scratch.mkdirs("tree");
    Tree tree;
    loopback::writeSeededFile(scratch.native("tree/large.bin"), 1000u * 1000u * 1000u, 7);
    tree.files.push_back("large.bin");
    tree.sha1["large.bin"] = loopback::sha1Of(scratch.native("tree/large.bin"));
    runBeside(state, scratch, scratch.native("tree"), tree);
}
BENCHMARK(BM_LoopbackLargeFileVsRsync)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
