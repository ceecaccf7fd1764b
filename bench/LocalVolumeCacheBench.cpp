// What the local volume's caches buy, each beside the same work without the cache in the same
// iteration, so that both see the same machine.
//
// BM_AccessCheckWarmVsTemporaryCache: checkAccess of 10,000 files by a user whose access list
// grants read on the top of a ten-deep folder chain and below (the files sit at the bottom),
// on a volume whose membership cache is warm, beside the same checks on a volume over the same
// file in temporary mode (cache size 0), which reads every folder of the walk again for every
// check. Target: ratio >= 3.
// BM_LocalSearchWarmVsColdFilterCache: a search answer of 1,000 hits, each in a folder chain of
// its own four deep under F, filtered by the criterion "in F, recursively" for the bucket's
// owner, with the volume's search filter cache warm, beside the same answer through a cache
// that is new in every iteration. Target: ratio >= 2.
// The counter `ratio` is the cold rate over the warm one (cold time / warm time).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchVolumeStore.h"
#include "TwAcl.h"
#include "TwAuthToken.h"
#include "TwCollection.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwMembershipCache.h"
#include "TwMembershipSpec.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwRefVectorMembership.h"
#include "TwSearchElasticSearchResultHandler.h"
#include "TwSearchMembershipFilterCache.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"
#include "TwSqliteDatabase.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwXmlSchema.h"

namespace {

const int kFiles = 10000;
const int kDepth = 10;
const int kHits = 1000;
const int kHitDepth = 4;
const uint32_t kUser = 7;
const int32_t kAccessBucket = 14;
const int32_t kSearchBucket = 15;

std::shared_ptr<TwXmlSchemaData> schema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

TwString text(int value) { return fromUtf8(std::to_string(value)); }
TwString inBucket(int32_t bucket, const TwString& name) { return u"/tw/" + text(bucket) + u"/" + name; }

// Adds the membership of the record in the vector of the owner.
void addMembership(TwRecord& record, const TwString& owner, const TwString& vector) {
    TwDatastoreObject::Memberships map;
    TwDatastoreObject::membershipsOf(record, map);
    TwRefVectorMembership membership(TwPath(owner, u'/'), vector, 0);
    map[membership.getMapKey()] = membership;
    TwDatastoreObject::setMembershipsOf(record, map);
}

TwRecord folder(const TwString& path, const TwString& parent) {
    TwCollection c;
    c.setPath(TwDsId(path));
    TwRecord r = *c.getRecord(true);
    if (!parent.empty())
        addMembership(r, parent, u"children");
    return r;
}

// A file in the parent's "children"; its flags let the access lists decide.
TwRecord file(const TwString& path, const TwString& parent) {
    TwDatastoreObject object;
    object.setPath(TwDsId(path));
    object.setFlags(15);
    TwRecord r = *object.getRecord(true);
    addMembership(r, parent, u"children");
    return r;
}

TwString chainFolder(int level) { return inBucket(kAccessBucket, u"d" + text(level)); }
TwString accessFile(int i) { return inBucket(kAccessBucket, u"f" + text(i)); }
TwString hitFolder(int hit, int level) { return inBucket(kSearchBucket, u"h" + text(hit) + u"_" + text(level)); }
TwString hitFile(int hit) { return inBucket(kSearchBucket, u"x" + text(hit)); }

std::vector<TwRecord> accessFiles() {
    std::vector<TwRecord> files;
    for (int i = 0; i < kFiles; ++i)
        files.push_back(file(accessFile(i), chainFolder(kDepth - 1)));
    return files;
}

// One database for the whole run; its own volume runs in temporary mode (cache size 0).
BenchVolumeStore& store() {
    static BenchVolumeStore s(schema(), 5, [](const std::function<void(const TwRecord&)>& save) {
        for (int level = 0; level < kDepth; ++level)
            save(folder(chainFolder(level), level ? chainFolder(level - 1) : TwString()));
        for (const TwRecord& r : accessFiles())
            save(r);
        TwAcl list;
        list.setPath(makeNumericDsId(kAccessBucket, kUser));
        TwRecord acl = *list.getRecord(true);
        TwAcl::ElemMap elems;
        TwAcl::AclElem grant(TwPath(chainFolder(0), u'/'), u"children", 1 | 8);  // read, and below
        grant.setMaskHistory(1 | 8);
        elems[TwAcl::elemKey(TwPath(chainFolder(0), u'/'), u"children")] = grant;
        TwAcl::setElemsOf(acl, elems);
        save(acl);

        const TwString top = inBucket(kSearchBucket, u"F");
        save(folder(top, TwString()));
        for (int hit = 0; hit < kHits; ++hit) {
            for (int level = 0; level < kHitDepth; ++level)
                save(folder(hitFolder(hit, level), level ? hitFolder(hit, level - 1) : top));
            TwRecord r = file(hitFile(hit), hitFolder(hit, kHitDepth - 1));
            save(r);
        }
    });
    return s;
}

// A second volume over the store's file with a membership cache of the default size.
struct CachedVolume {
    CachedVolume() {
        auto db = std::make_unique<TwSqliteDatabase>(TwPath(fromUtf8(store().folder + "/vol")), schema(),
                                                     u"default_db.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        volume.setDatabase(std::move(db));
        volume.setServer(true);
        volume.setVolumeId(5);
        volume.setCacheSizeKb(4096000);
        volume.open();
    }
    ~CachedVolume() { volume.close(); }
    TwLocalVolume volume;
};

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Checks every file; false when one is refused.
bool checkAll(TwLocalVolume& volume, const TwAuthToken& user, const std::vector<TwRecord>& files) {
    for (const TwRecord& r : files)
        if (!volume.checkAccess(user, r, TwLocalVolume::ACCESS_READ))
            return false;
    return true;
}

void BM_AccessCheckWarmVsTemporaryCache(benchmark::State& state) {
    BenchVolumeStore& s = store();
    CachedVolume cached;
    const std::vector<TwRecord> files = accessFiles();
    const TwAuthToken user(u"tarnwick", u"reader", kUser, 0, u"127.0.0.1", u"bench");
    if (!checkAll(cached.volume, user, files)) {  // warms the cache
        state.SkipWithError("access refused");
        return;
    }
    double warmTotal = 0, coldTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        const bool warm = checkAll(cached.volume, user, files);
        const double warmTime = secondsSince(start);
        start = Clock::now();
        const bool cold = checkAll(s.volume, user, files);
        const double coldTime = secondsSince(start);
        if (!warm || !cold) {
            state.SkipWithError("access refused");
            break;
        }
        state.SetIterationTime(warmTime);
        warmTotal += warmTime;
        coldTotal += coldTime;
    }
    state.counters["temporary_ms"] = benchmark::Counter(coldTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(coldTotal / warmTotal);
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_AccessCheckWarmVsTemporaryCache)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counts the hits of the results it hears.
class HitCounter : public TwSearchResultListener {
public:
    using TwSearchResultListener::TwSearchResultListener;
    ~HitCounter() override { stop(); }
    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override {
        hits = static_cast<int>(result->getDocuments().size());
    }
    std::atomic<int> hits{0};
};

std::string answer() {
    std::string hits;
    for (int hit = 0; hit < kHits; ++hit)
        hits += (hits.empty() ? "" : ",") + std::string("{\"_id\":\"") + std::to_string(kSearchBucket) + "-x" +
                std::to_string(hit) + "\",\"_score\":1,\"fields\":{\"file\":\"x.txt\",\"size\":1,\"tmod\":1}}";
    return "{\"hits\":{\"total\":" + std::to_string(kHits) + ",\"hits\":[" + hits + "]}}";
}

// Filters the answer through the cache; the number of hits that stayed.
int search(TwLocalVolume& volume, TwSearchMembershipFilterCache& cache, const std::shared_ptr<HitCounter>& listener,
           const std::string& body) {
    const TwAuthToken owner(u"tarnwick", u"owner", kSearchBucket, 0, u"127.0.0.1", u"bench");
    const std::vector<TwMembershipSpec> include{
        TwMembershipSpec(TwDsId(inBucket(kSearchBucket, u"F")), u"", true, false)};
    TwSearchElasticSearchResultHandler handler(volume, owner, kSearchBucket, include, {}, cache,
                                               volume.getMembershipCache().createLookup(), listener, 0);
    handler.responseReceived(1, 0, 0, std::make_unique<std::string>(body));
    handler.handleResponse(0);
    listener->getTaskGroup()->waitForAllTasks();
    return listener->hits.load();
}

void BM_LocalSearchWarmVsColdFilterCache(benchmark::State& state) {
    BenchVolumeStore& s = store();
    TwThreadTaskManager manager(u"bench search");
    manager.start();
    auto listener = std::make_shared<HitCounter>(&manager, true);
    const std::string body = answer();
    if (search(s.volume, s.volume.getSearchCache(), listener, body) != kHits) {  // warms the cache
        state.SkipWithError("hits lost");
        return;
    }
    double warmTotal = 0, coldTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        const int warm = search(s.volume, s.volume.getSearchCache(), listener, body);
        const double warmTime = secondsSince(start);
        start = Clock::now();
        int cold = 0;
        {
            TwSearchMembershipFilterCache fresh;
            cold = search(s.volume, fresh, listener, body);
        }
        const double coldTime = secondsSince(start);
        if (warm != kHits || cold != kHits) {
            state.SkipWithError("hits lost");
            break;
        }
        state.SetIterationTime(warmTime);
        warmTotal += warmTime;
        coldTotal += coldTime;
    }
    listener.reset();
    manager.stop();
    state.counters["cold_ms"] = benchmark::Counter(coldTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(coldTotal / warmTotal);
    state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(BM_LocalSearchWarmVsColdFilterCache)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
