#include "TwRelayServerFuzz.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFuzzCheck.h"
#include "TwLocalVolume.h"
#include "TwLoginManager.h"
#include "TwMemDatabase.h"
#include "TwMessage.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRelayMessages.h"
#include "TwSearchFieldQueries.h"
#include "TwSearchQueryData.h"
#include "TwTask.h"
#include "TwVolumeManager.h"
#include "TwVolumeRelayServer.h"

namespace {

enum : uint32_t { SENDER = 5, OTHER = 6, VOLUME_ID = 5 };

const char16_t* const kNames[] = {u"ExecuteQuery", u"OpenQuery",        u"CloseQuery",         u"GetObject",
                                  u"SaveObject",   u"RemoveObject",     u"IncrCounter",        u"IncrCounterIfEqual",
                                  u"QueryResultCount", u"BucketChid",   u"SearchQuery",        u"UserSearchQuery",
                                  u"NoSuchRequest"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// The server volume's store: once armed, every write and removal must stay in the sender's
// bucket (the volume's own info record excepted).
class GuardedStore : public TwMemDatabase {
public:
    void arm() { m_armed = true; }
    int saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) override {
        check(path);
        return TwMemDatabase::saveRecord(path, data, txn);
    }
    using TwMemDatabase::saveRecord;
    int remove(const TwPath& path, TwTxn* txn) override {
        check(path);
        return TwMemDatabase::remove(path, txn);
    }
    int drop() override {
        FUZZ_CHECK(!m_armed);
        return TwMemDatabase::drop();
    }
    int truncate() override {
        FUZZ_CHECK(!m_armed);
        return TwMemDatabase::truncate();
    }

private:
    void check(const TwPath& path) {
        if (!m_armed)
            return;
        // The volume's own info record (its change id) moves with every save.
        if (path.getText() == TwDsIdManager::instance().getVolInfoDsId().getText())
            return;
        const bool inSendersBucket = path.getBucketId() == static_cast<int32_t>(SENDER);
        if (!inSendersBucket)
            std::fprintf(stderr, "write outside the sender's bucket: %s\n", toUtf8(path.getText()).c_str());
        FUZZ_CHECK(inSendersBucket);
    }
    bool m_armed = false;
};

TwAuthToken tokenOf(uint32_t user, uint32_t roles = 0) {
    return TwAuthToken(kTwServiceLoginDomain, u"", user, roles, u"127.0.0.1", u"fuzz");
}

TwRecord objectRecord(const char16_t* path) {
    TwDatastoreObject object;
    object.setPath(TwDsId(path));
    object.setName(u"doc");
    return *object.getRecord(true);
}

// The process's server volume, built on first use with the sender's document and two of
// another user; mounted at "/" and served (again) for each input, since a test program that
// replays the corpus unmounts volumes and stops the default pool between its tests.
// Left to the process's end in the fuzzer (no teardown of it at exit, after the pools).
TwLocalVolume* s_volume = nullptr;

TwLocalVolume& serverVolume() {
    if (!s_volume) {
        TwThreadTaskManager::instance()->start();
        auto owned = std::make_unique<GuardedStore>();
        GuardedStore* store = owned.get();
        s_volume = new TwLocalVolume();
        s_volume->setDatabase(std::move(owned));
        s_volume->setVolumeId(VOLUME_ID);
        s_volume->setServer(true);
        FUZZ_CHECK(s_volume->open());
        for (const char16_t* path : {u"/tw/5/doc", u"/tw/6/doc", u"/tw/6/dir"}) {
            TwRecord record = objectRecord(path);
            const int status =
                s_volume->saveRecord(tokenOf(static_cast<uint32_t>(TwPath(path).getBucketId())), record, 0);
            if (status != 0)
                std::fprintf(stderr, "seeding %s failed with %d\n", toUtf8(path).c_str(), status);
            FUZZ_CHECK(status == 0);
        }
        store->arm();
    }
    TwThreadTaskManager::instance()->start();
    TwVolumeManager::instance().mount(TwPath(u"/"), s_volume);
    TwVolumeRelayServerConfig::instance()->setVolumeId(VOLUME_ID);
    return *s_volume;
}

// Signals once the relay tasks submitted before it have run (or were withdrawn).
class Marker : public TwVolumeRelayTask {
public:
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        void signal() {
            std::lock_guard<std::mutex> g(lock);
            done = true;
            changed.notify_all();
        }
        bool wait() {
            std::unique_lock<std::mutex> g(lock);
            return changed.wait_for(g, std::chrono::seconds(8), [&] { return done; });
        }
    };
    Marker(std::shared_ptr<TwMessageChannelExistsStatusHolder> holder, std::shared_ptr<Done> done)
        : TwVolumeRelayTask(1, std::move(holder), false), m_done(std::move(done)) {}
    ~Marker() override { m_done->signal(); }
    void execute() override { m_done->signal(); }

private:
    std::shared_ptr<Done> m_done;
};

// The message of the name with the body bytes, read the way a connection reads it.
std::unique_ptr<TwMessage> messageOf(const char16_t* name, uint32_t msgId, const uint8_t* body, size_t size) {
    TwMessageHeader header;
    header.init(3, 0, static_cast<int32_t>(msgId), name, 0, u"");
    header.setRecordLength(static_cast<uint32_t>(size));
    TwBufChain chain(false, 64);
    {
        TwBufCursor writer(chain);
        header.writeObject(writer);
        writer.write(body, size);
    }
    TwBufCursor reader(chain);
    auto message = std::make_unique<TwMessage>();
    message->readObject(reader);
    if (!message->isComplete())
        return nullptr;
    return message;
}

using Seed = std::pair<std::string, std::vector<uint8_t>>;

Seed seedOf(const std::string& name, uint8_t nameIndex, uint8_t msgId, TwObject& body) {
    TwRecord record;
    body.save(record);
    // The packed form a message carries.
    record.compact();
    TwBufChain chain(true, 64);
    {
        TwBufCursor w(chain);
        record.writeObject(w);
    }
    TwBufCursor r(chain);
    std::vector<uint8_t> bytes(2 + static_cast<size_t>(r.remaining()));
    bytes[0] = nameIndex;
    bytes[1] = msgId;
    r.readExact(bytes.data() + 2, bytes.size() - 2);
    return {name, bytes};
}

}  // namespace

int twFuzzRelayServer(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    serverVolume();
    const char16_t* name = kNames[data[0] % kNameCount];
    std::unique_ptr<TwMessage> message;
    try {
        message = messageOf(name, data[1], data + 2, size - 2);
    } catch (const TwException&) {
        return 0;
    }
    if (!message)
        return 0;
    TwVolumeRelayServer server;
    server.serveAuthenticatedPeer(tokenOf(SENDER));
    try {
        server.recvMessage(message.get(), nullptr);
    } catch (const TwException&) {
        // A body the handler's parser refuses.
    }
    // The request's task has run once the marker behind it has; what it handed to the volume
    // finishes on its own (the store's check runs there), and its reply finds the channel gone.
    if (auto holder = server.getExistsHolder()) {
        auto done = std::make_shared<Marker::Done>();
        server.submit(new Marker(holder, done));
        FUZZ_CHECK(done->wait());
    }
    server.stopRelay();
    return 0;
}

void twFuzzRelayServerFinish() {
    TwVolumeManager::instance().stop();
    TwVolumeRelayServerConfig::instance()->setVolumeId(0);
    if (s_volume)
        s_volume->close();
    delete s_volume;
    s_volume = nullptr;
}

std::vector<Seed> twFuzzRelayServerSeeds() {
    std::vector<Seed> seeds;
    const TwAuthToken sender = tokenOf(SENDER);
    const TwAuthToken other = tokenOf(OTHER);
    auto queryOf = [&](const char16_t* path, const TwAuthToken& token, uint32_t vid) {
        auto query = std::make_unique<TwQuery>();
        query->setPath(TwPath(path));
        return TwQueryMsg(std::move(query), token, vid);
    };
    TwQueryMsg own = queryOf(u"/tw/5", sender, VOLUME_ID);
    seeds.push_back(seedOf("execute-query", 0, 12, own));
    TwQueryMsg others = queryOf(u"/tw/6", other, 0);
    seeds.push_back(seedOf("open-query-other", 1, 0, others));
    TwQuery close;
    close.setId(12);
    seeds.push_back(seedOf("close-query", 2, 12, close));
    TwPathMsg get(TwPath(u"/tw/6/doc"), other, 0, 0, 0);
    seeds.push_back(seedOf("get-other", 3, 3, get));
    TwDatastoreMsg saveOther(other, objectRecord(u"/tw/6/planted"), 0, 0, 0);
    seeds.push_back(seedOf("save-other", 4, 4, saveOther));
    TwDatastoreMsg saveOwn(sender, objectRecord(u"/tw/5/new"), 0, 0, VOLUME_ID);
    seeds.push_back(seedOf("save-own", 4, 5, saveOwn));
    TwPathMsg remove(TwPath(u"/tw/6/dir"), other, 1, 1, 0);
    seeds.push_back(seedOf("remove-other", 5, 6, remove));
    TwCounterMsg counter(TwPath(u"/tw/6/ctr"), other, 4, 1, 0);
    seeds.push_back(seedOf("counter-other", 6, 7, counter));
    TwIncrCounterIfEqualMsg ifEqual(TwPath(u"/tw/5/ctr"), sender, 4, 4, 1, 0);
    seeds.push_back(seedOf("counter-if-equal", 7, 8, ifEqual));
    TwQueryMsg count = queryOf(u"/tw/6", other, 0);
    seeds.push_back(seedOf("count-other", 8, 9, count));
    TwBucketChidMsg chid(other, OTHER, 0, 0);
    seeds.push_back(seedOf("bucket-chid-other", 9, 10, chid));
    TwSearchQueryData search;
    search.id = 3;
    search.workBucket = OTHER;
    search.query = std::make_unique<TwSearchFileNameQuery>(u"doc");
    TwSearchQueryMsg searchMsg(search, other, 0);
    seeds.push_back(seedOf("search-other", 10, 11, searchMsg));
    TwUserSearchQueryMsg userSearch(search, tokenOf(7, TwAuthToken::ROLE_SUPER_USER), VOLUME_ID);
    seeds.push_back(seedOf("user-search", 11, 12, userSearch));
    // Bodies under names they do not belong to, and a request for another volume.
    seeds.push_back(seedOf("path-as-save", 4, 13, get));
    seeds.push_back(seedOf("save-as-search", 10, 14, saveOther));
    TwPathMsg wrongVolume(TwPath(u"/tw/5/doc"), sender, 0, 0, 7);
    seeds.push_back(seedOf("other-volume", 3, 15, wrongVolume));
    return seeds;
}
