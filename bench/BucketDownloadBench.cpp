// The first download of 100,000 records of bucket 1234 through the bucket download syncer over
// the relay over TLS on loopback, beside the same data moved by hand: one query on the server
// volume plus saveRecords, 5000 at a time, into a fresh client volume, both in every iteration.
// The server end is the project's relay server in front of a server-mode SQLite volume mounted
// at "/"; the syncer reaches it through a remote volume whose relay client logs in over TLS on
// 127.0.0.1. The target of both sides is a fresh SQLite client volume, opened with a login
// handed to the login manager. The counter `ratio` is the syncer's rate over the reference's
// (reference time / syncer time); the target is at least 0.5.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchLoopback.h"
#include "TwAuthToken.h"
#include "TwBucketSyncSet.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLoginManager.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwSqliteDatabase.h"
#include "TwSyncSetHost.h"
#include "TwTask.h"
#include "TwVolume.h"
#include "TwXmlSchema.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kRecords = 100000;
const uint32_t kPasses[4] = {5000, 4000, 3000, 2000};

std::shared_ptr<TwXmlSchemaData> schema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TwAuthToken superUser() {
    return TwAuthToken(u"tarnwick", u"bench", 0, uint32_t(TwAuthToken::ROLE_SUPER_USER), u"127.0.0.1", u"bench");
}

// The SQLite store keeps no bucket change id (the service keeps it): the server end answers the
// highest one it handed out while it was filled.
class ServerVolume : public TwLocalVolume {
public:
    int64_t getBucketChangeId(const TwAuthToken&, int32_t) override { return bucketChid.load(); }
    std::atomic<int64_t> bucketChid{0};
};

// A server-mode SQLite volume in its own scratch folder.
struct ScratchVolume {
    explicit ScratchVolume(bool serverEnd) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillow-bench-XXXXXX").string();
        folder = ::mkdtemp(tmpl.data());
        volume = serverEnd ? std::make_unique<ServerVolume>() : std::make_unique<TwLocalVolume>();
        auto db = std::make_unique<TwSqliteDatabase>(TwPath(fromUtf8(folder + "/vol")), schema(),
                                                     u"default_db.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        volume->setDatabase(std::move(db));
        volume->setServer(serverEnd);
        volume->setVolumeId(serverEnd ? 9 : 3);
    }
    ~ScratchVolume() {
        volume->close();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string folder;
    std::unique_ptr<TwLocalVolume> volume;
};

// The server's records, spread over the four passes, saved through the server volume so that
// they carry the change ids and field states the server gives them.
bool fillServer(ScratchVolume& server) {
    server.volume->open();
    std::vector<TwRecord*> records;
    for (int i = 1; i <= kRecords; ++i) {
        TwDatastoreObject object;
        object.setPath(TwDsId(u"/tw/1234/r" + fromUtf8(std::to_string(i))));
        auto* r = new TwRecord(*object.getRecord(true));
        const uint32_t sp = kPasses[i % 4];
        if (sp != 2000)
            r->set("sp", sp, 128);
        records.push_back(r);
    }
    // A server volume saves one record at a time (it refuses batches).
    bool saved = true;
    for (TwRecord* r : records) {
        saved = saved && server.volume->saveRecord(superUser(), *r, 0) == 0;
        delete r;
    }
    std::unique_ptr<TwRecord> last;
    server.volume->getRecord(superUser(), TwDsId(u"/tw/1234/r" + fromUtf8(std::to_string(kRecords))), last);
    static_cast<ServerVolume&>(*server.volume).bucketChid = last ? TwDatastoreObject::chidOf(*last) : 0;
    return saved && last;
}

// Hands the login manager the login that a new client volume saves with its volume info.
class BenchLogin : public TwLoginHandler {
public:
    bool getLogin(TwLoginInfo& login, int, const char16_t*) override {
        const char salt[] = "salt";
        const char hash[] = "hash";
        login = TwLoginInfo(kTwServiceLoginDomain, u"bench@example.com", TwByteSpan(salt, 4), TwByteSpan(hash, 4),
                            u"Bench", 1234);
        return true;
    }
    bool getTwoFaId(TwString&, int64_t&, bool&) override { return false; }
    void loginStatus(const TwLoginInfo&, int) override {}
    void capabilityNotice(const TwCapability&) override {}
    uint32_t getMetadataGeneration() override { return 0xFFFFFFFFu; }
    void load() {
        TwLoginManager::instance().setLoginHandler(this);
        TwLoginInfo login;
        TwLoginManager::instance().getLoginInfo(login, 0, true, kTwServiceLoginDomain);
        TwLoginManager::instance().releaseLoginHandler();
    }
};

class BenchHost : public TwSyncSetHost {
public:
    BenchHost(TwDatastoreSession* local, TwDatastoreSession* remote)
        : m_local(local), m_remote(remote), m_manager(u"TwSyncManager"), m_background(u"TwSyncManager_Background") {
        m_manager.start();
        m_background.start();
    }
    ~BenchHost() override {
        m_manager.stop();
        m_background.stop();
    }
    TwDatastoreSession* getLocalSession() override { return m_local; }
    TwDatastoreSession* getRemoteSession() override { return m_remote; }
    TwDatastoreSession* getManualSyncSession() override { return m_remote; }
    TwThreadTaskManager* getTaskManager() override { return &m_manager; }
    TwThreadTaskManager* getBackgroundTaskManager() override { return &m_background; }
    TwPath getWorkingPath() override { return TwDsIdManager::instance().getWorkingDsId(1234); }
    void restartWithDelay(const TwPath&, uint32_t) override {}
    void notifyBucketDownloadsComplete(const TwPath&) override {}
    void handleDownloadRequest(std::unique_ptr<TwFileGroup>) override {}
    void cancelDownload(TwFileGroup*) override {}
    void removeAllObjects(const TwPath&, uint32_t, bool) override {}
    void removeFolderObjects(const TwPath&, uint32_t, uint32_t, const std::set<TwPath>&) override {}
    void setSharedFolderSynced(const TwPath&, bool) override {}
    void saveFailureReport(TwClientFailureReportObject&) override {}

private:
    TwDatastoreSession* m_local;
    TwDatastoreSession* m_remote;
    TwThreadTaskManager m_manager;
    TwThreadTaskManager m_background;
};

// Collects what one execution delivers.
class Collector : public TwQueryListener {
public:
    explicit Collector(TwThreadTaskManager* manager) : TwQueryListener(manager, true) {}
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        records.push_back(record.release());
    }
    std::vector<TwRecord*> records;
};

double referenceRun(TwDatastoreSession& server, TwThreadTaskManager& callbacks) {
    ScratchVolume target(false);
    target.volume->open();
    TwDatastoreSession local(target.volume.get(), &callbacks);
    local.open(superUser());
    const auto start = Clock::now();
    TwQuery query(&server);
    query.setPath(TwDsIdManager::instance().getWorkingDsId(1234));
    TwDatastoreObject probe;
    query.addTestSpec(probe.getObjectType(), nullptr, "ch", true, -1, 0);
    Collector collector(&callbacks);
    query.execute(&collector, 0x23);
    TwVolume::SaveFailures failures;
    TwString error;
    for (size_t offset = 0; offset < collector.records.size(); offset += 5000)
        local.saveRecords(1234, collector.records, offset, 5000, 16, failures, error);
    const double seconds = secondsSince(start);
    for (TwRecord* r : collector.records)
        delete r;
    local.close();
    return seconds;
}

TwAuthToken ownerToken() { return TwAuthToken(kTwServiceLoginDomain, u"", 1234, 0, u"127.0.0.1", u"bench"); }

double syncerRun(TwDatastoreSession& server, TwThreadTaskManager& callbacks) {
    ScratchVolume target(false);
    target.volume->open();
    TwDatastoreSession local(target.volume.get(), &callbacks);
    local.open(superUser());
    BenchHost host(&local, &server);
    TwBucketSyncSet set(host, TwDsIdManager::instance().getWorkingDsId(1234), true, true);
    const auto start = Clock::now();
    set.start();
    while (!set.isInitialDownloadComplete())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double seconds = secondsSince(start);
    set.stop();
    local.close();
    return seconds;
}

void BM_BucketFirstDownload(benchmark::State& state) {
    TwThreadTaskManager callbacks(u"BenchCallbacks");
    callbacks.start();
    BenchLogin login;
    login.load();
    ScratchVolume serverEnd(true);
    const bool filled = fillServer(serverEnd);
    TwDatastoreSession server(serverEnd.volume.get(), &callbacks);
    server.open(superUser());
    BenchRelay relay(*serverEnd.volume, u"owner", 1234, 9);
    TwDatastoreSession remote(relay.remote.get(), &callbacks);
    remote.open(ownerToken());
    if (!filled || remote.getBucketChangeId(1234) != static_cast<ServerVolume&>(*serverEnd.volume).bucketChid.load()) {
        state.SkipWithError("the server could not be filled or the relay did not answer its bucket change id");
        return;
    }
    double referenceTotal = 0;
    double syncerTotal = 0;
    bool syncerFirst = false;
    for (auto _ : state) {
        double reference = 0;
        double syncer = 0;
        if (syncerFirst) {
            syncer = syncerRun(remote, callbacks);
            reference = referenceRun(server, callbacks);
        } else {
            reference = referenceRun(server, callbacks);
            syncer = syncerRun(remote, callbacks);
        }
        syncerFirst = !syncerFirst;
        referenceTotal += reference;
        syncerTotal += syncer;
        state.SetIterationTime(syncer);
    }
    state.counters["reference_s"] = referenceTotal / state.iterations();
    state.counters["syncer_s"] = syncerTotal / state.iterations();
    state.counters["ratio"] = syncerTotal > 0 ? referenceTotal / syncerTotal : 0;
    remote.close();
    server.close();
    callbacks.stop();
}

}  // namespace

BENCHMARK(BM_BucketFirstDownload)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
