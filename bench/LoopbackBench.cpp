// First sync through the loopback program: client A saves a tree, the server relays it, client B
// holds every file with its SHA-1 checked. Beside it, in the same iteration, an rsync daemon on
// 127.0.0.1 (the tree pushed to a module, then pulled into a fresh folder) and a plain "cp -r".
// The "ratio" counter is the loopback time over the rsync pair's time (targets: at most 4 for
// 10,000 files of 4 KiB in 100 folders, at most 2 for one file of 1 GB); "cp_s" is printed beside.
// The loopback run is split into phases, each counted from A's first save: "saved_s" until A has
// answered every "file" command, "server_s" until the server's volume holds every version present,
// "b_records_s" until B's volume holds every file group, and "loopback_s" until B holds every file
// with its SHA-1 checked. LOOPBACK_BENCH_FILES sets the small-file count (default 10,000), spread
// over the same 100 folders.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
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

// The number sqlite3 answers for a count over the database file, or -1 when it did not answer
// (read-only, beside the process that writes it: the volumes keep a write-ahead log).
long countIn(const std::string& dbFile, const std::string& sql) {
    const loopback::ToolResult r = loopback::runTool({"sqlite3", "-readonly", dbFile, sql});
    if (r.status != 0)
        return -1;
    try {
        return std::stol(r.out);
    } catch (const std::exception&) {
        return -1;
    }
}

// The SQLite file of the volume below dir (the one with the records' table).
std::string volumeFileBelow(const std::string& dir) {
    for (const std::string& db : loopback::sqliteFilesBelow(dir))
        if (countIn(db, "SELECT count(*) FROM sqlite_master WHERE name='TwBase'") == 1)
            return db;
    return std::string();
}

// Counts over the benchmark's file groups in a volume's SQLite file: the groups, and those with
// a version of the given flag ("present_on_server", "have_local_copy").
const char* const kGroups = "SELECT count(*) FROM TwBase WHERE p GLOB '/tw/1234/bench_*'";
std::string versionsWith(const char* flag) {
    return std::string("SELECT count(DISTINCT b.id) FROM TwBase b JOIN TwFileInfo i ON i.id = b.id "
                       "WHERE b.p GLOB '/tw/1234/bench_*' AND i.") +
           flag + " = 1";
}

// The phases of one loopback run in seconds from A's first save; -1 where it was not reached.
struct Phases {
    double saved = -1;     // A answered every "file" command
    double server = -1;    // the server's volume holds every version present
    double bRecords = -1;  // B's volume holds every file group
    double total = -1;     // B holds every file with its SHA-1 checked
};

// The limit of concurrent uploads that A is given, as the service's client configuration gives
// it to the desktop: LOOPBACK_BENCH_UPLOADS, or kUploadLimit.
constexpr unsigned kUploadLimit = 4;
unsigned uploadLimit() {
    const char* text = std::getenv("LOOPBACK_BENCH_UPLOADS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? static_cast<unsigned>(n) : kUploadLimit;
}

// Whether B's dump shows every file with its SHA-1.
bool holdsEvery(Client& b, const std::map<std::string, std::string>& want) {
    const auto dump = b.dump();
    for (const auto& [dsid, sha1] : want) {
        const auto it = dump.find(dsid);
        if (it == dump.end() || loopback::fieldOf(it->second, "sha1") != sha1)
            return false;
    }
    return true;
}

// The loopback first sync: a fresh server and two fresh clients; from A's first save until B's
// dump shows every file with its SHA-1. B is polled through its SQLite file, which costs it
// nothing; its dump (which reads every cached file) is taken once that count is complete, and at
// most once a second after that.
Phases loopbackSync(const ScratchDir& scratch, const std::string& source, const Tree& tree) {
    Phases phases;
    const loopback::Certificates& certs = loopback::Certificates::get();
    const std::string run = scratch.native("loopback");
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    const loopback::User ann{1234, "ann", "bench-Pass-1"};
    loopback::writeUsersFile(run + "/users.xml", {ann}, {});
    Server server(run + "/server", run + "/users.xml", certs.serverCert, certs.serverKey);
    if (!server.start())
        return phases;
    Client a("a", run + "/a", ann, "laptop-a", certs.ca);
    Client b("b", run + "/b", ann, "laptop-b", certs.ca);
    a.setMaxUploads(uploadLimit());
    if (!a.startReady(server.port()) || !b.startReady(server.port()))
        return phases;
    const std::string serverDb = volumeFileBelow(run + "/server/volume");
    const std::string bDb = volumeFileBelow(run + "/b/lvol.db");
    if (serverDb.empty() || bDb.empty())
        return phases;
    std::map<std::string, std::string> want; // dsid path -> SHA-1
    std::vector<std::pair<std::string, std::string>> saves;
    for (size_t i = 0; i < tree.files.size(); ++i) {
        const std::string dsid = "/tw/1234/bench_" + std::to_string(i);
        want[dsid] = tree.sha1.at(tree.files[i]);
        saves.emplace_back(dsid, source + "/" + tree.files[i]);
    }
    const long count = static_cast<long>(want.size());
    const std::string present = versionsWith("present_on_server");
    const std::string withCopy = versionsWith("have_local_copy");
    const auto start = Clock::now();
    for (const auto& [dsid, local] : saves)
        if (!a.command("file " + dsid + " " + local, std::chrono::seconds(600)).ok)
            return phases;
    phases.saved = secondsSince(start);
    const auto deadline = start + std::chrono::seconds(1800);
    auto nextDump = start;
    while (phases.total < 0 && Clock::now() < deadline) {
        if (phases.server < 0 && countIn(serverDb, present) >= count)
            phases.server = secondsSince(start);
        if (phases.bRecords < 0 && countIn(bDb, kGroups) >= count)
            phases.bRecords = secondsSince(start);
        if (phases.bRecords >= 0 && Clock::now() >= nextDump && countIn(bDb, withCopy) >= count) {
            if (holdsEvery(b, want)) {
                phases.total = secondsSince(start);
                break;
            }
            nextDump = Clock::now() + std::chrono::seconds(1);
        }
        // Each count is a sqlite3 process: a sparse poll keeps it from taking the clients' CPU.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // B can hold every file before the poll saw the server's last one.
    if (phases.total >= 0 && phases.server < 0 && countIn(serverDb, present) >= count)
        phases.server = phases.total;
    a.quit();
    b.quit();
    server.stop();
    return phases;
}

void runBeside(benchmark::State& state, const ScratchDir& scratch, const std::string& source, const Tree& tree) {
    for (auto _ : state) {
        const Phases phases = loopbackSync(scratch, source, tree);
        const double ours = phases.total;
        const double rsync = rsyncPair(scratch, source);
        const double cp = copyTree(scratch, source);
        if (ours < 0 || phases.server < 0 || rsync < 0 || cp < 0) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["saved_s"] = phases.saved;
        state.counters["server_s"] = phases.server;
        state.counters["b_records_s"] = phases.bRecords;
        state.counters["loopback_s"] = ours;
        state.counters["rsync_s"] = rsync;
        state.counters["cp_s"] = cp;
        state.counters["ratio"] = ours / rsync;
    }
}

// LOOPBACK_BENCH_FILES, or 10,000.
int smallFileCount() {
    const char* text = std::getenv("LOOPBACK_BENCH_FILES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 10000;
}

Tree smallFiles(const ScratchDir& scratch) {
    Tree tree;
    const int files = smallFileCount();
    for (int folder = 0; folder < 100; ++folder) {
        scratch.mkdirs("tree/d" + std::to_string(folder));
        // The files are dealt out over the folders as evenly as they go.
        for (int i = 0; i < files / 100 + (folder < files % 100 ? 1 : 0); ++i) {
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
