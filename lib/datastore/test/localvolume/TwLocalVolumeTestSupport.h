#pragma once
// Helpers of the local volume's tests: volumes over a SQLite file in a scratch folder or over
// the in-memory database, a wrapper of a real database that answers chosen statuses, records of
// the datastore types with flags, change ids and memberships, tokens, and a query listener that
// keeps what it hears.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwAcl.h"
#include "TwAuthToken.h"
#include "TwCollection.h"
#include "TwDatabase.h"
#include "TwDatabaseTestSupport.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLoginManager.h"
#include "TwMemDatabase.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRefVectorMembership.h"

// The login manager keeps its state for the process; tests put it back as new.
struct TwLoginManagerTestAccess {
    static void reset() { TwLoginManager::instance().resetState(); }
};

namespace lvtest {

// Hands out the login that a new client volume saves with its volume info; loadLogin makes the
// login manager take it as the current login.
class GivingLoginHandler : public TwLoginHandler {
public:
    bool getLogin(TwLoginInfo& login, int, const char16_t*) override {
        const char salt[] = "salt";
        const char hash[] = "hash";
        login = TwLoginInfo(kTwServiceLoginDomain, u"ann@example.com", TwByteSpan(salt, 4), TwByteSpan(hash, 4),
                            u"Ann", 42);
        return true;
    }
    bool getTwoFaId(TwString&, int64_t&, bool&) override { return false; }
    void loginStatus(const TwLoginInfo&, int) override {}
    void capabilityNotice(const TwCapability&) override {}
    uint32_t getMetadataGeneration() override { return 0xFFFFFFFFu; }

    // True when the login manager now holds the login; the handler is released again.
    bool loadLogin() {
        TwLoginManager::instance().setLoginHandler(this);
        TwLoginInfo login;
        const bool loaded = TwLoginManager::instance().getLoginInfo(login, 0, true, kTwServiceLoginDomain);
        TwLoginManager::instance().releaseLoginHandler();
        return loaded;
    }
};

// A real database behind the interface, with statuses to answer instead of it: reads of
// records fail with readStatus for the next readFailures reads (-1: every read); writes of
// records fail with writeStatus while it is not 0; a query fails with queryStatus after
// delivering queryFailAfter records (-1: queries pass). Counts the reads and queries that reach
// it.
class FaultyDatabase : public TwDatabase {
public:
    explicit FaultyDatabase(std::unique_ptr<TwDatabase> inner) : m_inner(std::move(inner)) {}

    void failReads(int status, int times = -1) {
        m_readStatus = status;
        m_readFailures = times;
    }
    void failWrites(int status) { m_writeStatus = status; }
    void failQueriesAfter(int results, int status) {
        m_queryFailAfter = results;
        m_queryStatus = status;
    }
    // Each query first waits this long.
    void delayQueries(std::chrono::milliseconds delay) { m_queryDelay = delay; }
    int reads() const { return m_reads.load(); }
    int queries() const { return m_queries.load(); }
    void resetQueryCount() { m_queries = 0; }
    TwDatabase& inner() { return *m_inner; }

    void open() override {
        m_inner->open();
        TwDatabase::open();
    }
    void close() override {
        TwDatabase::close();
        m_inner->close();
    }
    int drop() override { return m_inner->drop(); }
    int truncate() override { return m_inner->truncate(); }
    int getRecord(const TwPath& path, TwBuf& out, TwTxn* txn) override {
        ++m_reads;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_readFailures != 0) {
                if (m_readFailures > 0)
                    --m_readFailures;
                return m_readStatus;
            }
        }
        return m_inner->getRecord(path, out, txn);
    }
    using TwDatabase::getRecord;
    int saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) override {
        if (const int status = m_writeStatus.load())
            return status;
        return m_inner->saveRecord(path, data, txn);
    }
    int saveRecord(const TwPath& path, const TwRecord& record, TwTxn* txn) override {
        if (const int status = m_writeStatus.load())
            return status;
        return m_inner->saveRecord(path, record, txn);
    }
    int updateRecord(const TwPath& path, const TwRecord* previous, const TwRecord& record, TwTxn* txn) override {
        if (const int status = m_writeStatus.load())
            return status;
        return m_inner->updateRecord(path, previous, record, txn);
    }
    int remove(const TwPath& path, TwTxn* txn) override { return m_inner->remove(path, txn); }
    int executeQuery(TwQuery& query, TwDatabaseListener& listener) override {
        return executeQueryWithTester(query, listener, nullptr);
    }
    int executeQueryWithTester(TwQuery& query, TwDatabaseListener& listener,
                               TwRecursiveMembershipTester* tester) override {
        ++m_queries;
        if (m_queryDelay.count() > 0)
            std::this_thread::sleep_for(m_queryDelay);
        if (m_queryFailAfter < 0)
            return m_inner->executeQueryWithTester(query, listener, tester);
        struct Cut : TwDatabaseListener {
            TwDatabaseListener& next;
            int left;
            Cut(TwDatabaseListener& n, int l) : next(n), left(l) {}
            void handleRecord(TwQuery& q, std::unique_ptr<TwRecord> r) override {
                if (left > 0) {
                    --left;
                    next.handleRecord(q, std::move(r));
                }
            }
        } cut(listener, m_queryFailAfter);
        m_inner->executeQueryWithTester(query, cut, tester);
        return m_queryStatus;
    }
    std::unique_ptr<TwTxn> createTxn() override { return m_inner->createTxn(); }
    bool isThreadSafe() override { return m_inner->isThreadSafe(); }

private:
    std::unique_ptr<TwDatabase> m_inner;
    std::mutex m_lock;
    int m_readStatus = 0;
    int m_readFailures = 0;
    std::atomic<int> m_writeStatus{0};
    int m_queryFailAfter = -1;
    int m_queryStatus = 0;
    std::atomic<int> m_reads{0};
    std::atomic<int> m_queries{0};
    std::chrono::milliseconds m_queryDelay{0};
};

inline TwAuthToken token(int32_t userId, bool superUser = false) {
    return TwAuthToken(u"tarnwick", u"tester", static_cast<uint32_t>(userId),
                       superUser ? uint32_t(TwAuthToken::ROLE_SUPER_USER) : 0u, u"127.0.0.1", u"lvtest");
}

inline TwAuthToken superUser() { return token(0, true); }

// A plain datastore record at the path, with "f", "ch" and "d" as given.
inline TwRecord record(const TwString& path, uint32_t flags = 15, int64_t chid = 0, bool deleted = false) {
    TwDatastoreObject object;
    object.setPath(TwDsId(path));
    object.setFlags(flags);
    TwRecord r = *object.getRecord(true);
    if (chid)
        TwDatastoreObject::setChidOf(r, chid);
    if (deleted)
        TwDatastoreObject::setDeletedOf(r, true);
    return r;
}

// One membership of an object: the vector "vn" of the owner "vp".
struct Member {
    TwString vp;
    TwString vn;
    int64_t addch = 0;
    bool removed = false;
    int64_t rmch = 0;
};

// Adds the memberships to the record's "vm".
inline void addMemberships(TwRecord& r, const std::vector<Member>& members) {
    TwDatastoreObject::Memberships map;
    TwDatastoreObject::membershipsOf(r, map);
    for (const Member& m : members) {
        TwRefVectorMembership membership(TwPath(m.vp, u'/'), m.vn, 0);
        membership.setAddedChangeId(m.addch);
        membership.setRemoved(m.removed);
        membership.setRemovedChangeId(m.rmch);
        map[membership.getMapKey()] = membership;
    }
    TwDatastoreObject::setMembershipsOf(r, map);
}

inline TwRecord member(const TwString& path, const std::vector<Member>& members, int64_t chid = 0) {
    TwRecord r = record(path, 15, chid);
    addMemberships(r, members);
    return r;
}

inline TwRecord collection(const TwString& path, const std::vector<Member>& members = {}, int64_t chid = 0) {
    TwCollection c;
    c.setPath(TwDsId(path));
    TwRecord r = *c.getRecord(true);
    if (chid)
        TwDatastoreObject::setChidOf(r, chid);
    addMemberships(r, members);
    return r;
}

// One access-list entry: mask on the vector vn of the collection, its history and stamp.
struct Grant {
    TwString collection;
    TwString vn;
    uint32_t mask;
    int64_t updateChid = 0;
    uint32_t history = 0;  // 0: the mask
};

inline TwRecord acl(const TwDsId& path, const std::vector<Grant>& grants) {
    TwAcl list;
    list.setPath(path);
    TwRecord r = *list.getRecord(true);
    TwAcl::ElemMap elems;
    for (const Grant& g : grants) {
        TwAcl::AclElem e(TwPath(g.collection, u'/'), g.vn, g.mask);
        e.setMaskHistory(g.history ? g.history : g.mask);
        e.setUpdateChid(g.updateChid);
        elems[TwAcl::elemKey(TwPath(g.collection, u'/'), g.vn)] = e;
    }
    TwAcl::setElemsOf(r, elems);
    return r;
}

// Keeps what a query hears, in order: "u <path>", "r <path>", "x <path> <chid>", "f <path>",
// "acl", "done", "error".
class KeepingQueryListener : public TwQueryListener {
public:
    explicit KeepingQueryListener(TwThreadTaskManager* manager = nullptr) : TwQueryListener(manager, true) {}
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        add("u " + toUtf8(TwDatastoreObject::pathOf(*record).getText()));
    }
    void handleRemove(std::unique_ptr<TwRecord> record, bool) override {
        add("r " + toUtf8(TwDatastoreObject::pathOf(*record).getText()));
    }
    void handleAccessRevoked(const TwPath& path, int64_t chid, bool) override {
        add("x " + toUtf8(path.getText()) + " " + std::to_string(chid));
    }
    void handleFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>) override {
        add("f " + toUtf8(TwDatastoreObject::pathOf(*record).getText()));
    }
    void handleAclUpdate() override { add("acl"); }
    void handleUpdatesComplete() override { add("done"); }
    void handleError() override { add("error"); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    // Waits until the last event is the given one.
    bool waitForLast(const std::string& event) {
        return test::waitFor([&] {
            std::lock_guard<std::mutex> g(m_lock);
            return !m_events.empty() && m_events.back() == event;
        });
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(e);
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

// A volume over a SQLite file in a scratch folder ("vol/default_db.sqlite") or over memory,
// wrapped in a FaultyDatabase; opened by open().
struct VolumeFixture {
    explicit VolumeFixture(bool sqlite = true, bool server = true, int32_t id = 5) {
        std::unique_ptr<TwDatabase> inner;
        if (sqlite)
            inner = dbtest::sqliteDb(dir);
        else
            inner = std::make_unique<TwMemDatabase>();
        auto faulty = std::make_unique<FaultyDatabase>(std::move(inner));
        db = faulty.get();
        volume = std::make_unique<TwLocalVolume>();
        volume->setDatabase(std::move(faulty));
        volume->setVolumeId(id);
        volume->setServer(server);
    }
    // The query the open itself runs (a server volume's orphan manager looks for stored work)
    // does not count.
    void open() {
        ASSERT_TRUE(volume->open());
        db->resetQueryCount();
    }
    // Stores the records straight into the database, bypassing the volume.
    void put(const std::vector<TwRecord>& records) { dbtest::saveAll(db->inner(), records); }
    std::string file() { return dbtest::dbFileOf(dir); }

    ScratchDir dir;
    FaultyDatabase* db = nullptr;
    std::unique_ptr<TwLocalVolume> volume;
};

}  // namespace lvtest
