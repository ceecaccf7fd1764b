#pragma once
// Helpers of the membership cache tests: record databases (SQLite in a scratch folder, or in
// memory) wrapped so that the test counts their record reads, makes them fail with a status or
// holds them at a gate; collection and plain records with a number of memberships; a size
// listener that keeps what it is told; the metrics as the metrics agent lists them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TwBucketMembershipCache.h"
#include "TwCollection.h"
#include "TwDatabaseTestSupport.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwMetricAgent.h"

namespace memcachetest {

// Holds the threads that reach it until it is opened; tells how many arrived.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lk(m_lock);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lk, [&] { return m_open; });
    }
    void waitForArrivals(int n) {
        std::unique_lock<std::mutex> lk(m_lock);
        m_changed.wait(lk, [&] { return m_arrived >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

// What the test sees of and does to the record reads of a database.
struct DbProbe {
    std::atomic<int> reads{0};
    std::atomic<int> injectedStatus{0};  // returned instead of reading when not 0
    std::atomic<Gate*> gate{nullptr};    // each read passes it first when set
};

template <class Base>
class ProbedDb : public Base {
public:
    template <class... A>
    explicit ProbedDb(DbProbe& probe, A&&... args) : Base(std::forward<A>(args)...), m_probe(probe) {}
    using Base::getRecord;
    int getRecord(const TwPath& path, TwRecord& out, TwTxn* txn) override {
        ++m_probe.reads;
        if (Gate* gate = m_probe.gate.load())
            gate->pass();
        if (const int status = m_probe.injectedStatus.load())
            return status;
        return Base::getRecord(path, out, txn);
    }

private:
    DbProbe& m_probe;
};

enum class DbKind { SQLITE, MEMORY };

inline const char* nameOf(DbKind kind) { return kind == DbKind::SQLITE ? "Sqlite" : "Memory"; }

// An open database of the kind, probed.
inline std::unique_ptr<TwDatabase> openDb(DbKind kind, DbProbe& probe, const ScratchDir& dir,
                                          const std::string& folder = "vol") {
    std::unique_ptr<TwDatabase> db;
    if (kind == DbKind::SQLITE)
        db = std::make_unique<ProbedDb<TwSqliteDatabase>>(probe, TwPath(dir.tw(folder)), dbtest::volumeSchema(),
                                                          u"default_db.sqlite", sqlitetest::kOpenFlags);
    else
        db = std::make_unique<ProbedDb<TwMemDatabase>>(probe);
    db->open();
    return db;
}

inline TwString owner(int i) { return u"/tw/9/owner" + fromUtf8(std::to_string(i)); }

// A collection at the dsid that is a member of n ref vectors (owners "/tw/9/owner<i>").
inline TwRecord collectionRecord(const TwDsId& dsid, int n) {
    TwCollection c;
    c.setPath(dsid);
    c.setName(u"folder");
    for (int i = 0; i < n; ++i)
        c.addMembership(TwDsId(owner(i)), u"filefolder", i, false, false);
    return *c.getRecord(true);
}

// A plain datastore object (no collection) with n memberships.
inline TwRecord plainRecord(const TwDsId& dsid, int n) {
    TwDatastoreObject o;
    o.setPath(dsid);
    o.setName(u"file");
    for (int i = 0; i < n; ++i)
        o.addMembership(TwDsId(owner(i)), u"filefolder", i, false, false);
    return *o.getRecord(true);
}

inline TwRecord deleted(TwRecord record) {
    TwDatastoreObject::setDeletedOf(record, true);
    return record;
}

// Keeps every size change it is told of.
class SizeRecorder : public TwCacheSizeListener {
public:
    void sizeChanged(int32_t delta) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_deltas.push_back(delta);
    }
    std::vector<int32_t> deltas() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_deltas;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_deltas.clear();
    }

private:
    std::mutex m_lock;
    std::vector<int32_t> m_deltas;
};

// The lines of the metrics agent whose name begins with the prefix.
inline std::vector<std::string> metricLines(const std::string& prefix) {
    std::istringstream all(TwMetricConnectionManager::formatAllMetrics());
    std::vector<std::string> out;
    for (std::string line; std::getline(all, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// The value the metrics agent lists for the metric, -1 when it lists none.
inline int64_t metricValue(const std::string& name) {
    for (const std::string& line : metricLines(name + "="))
        return std::stoll(line.substr(name.size() + 1));
    return -1;
}

// Sets the process-wide memberships threshold for a scope.
class ThresholdScope {
public:
    explicit ThresholdScope(uint32_t value) : m_old(TwBucketMembershipCache::getMembershipsThreshold()) {
        TwBucketMembershipCache::setMembershipsThreshold(value);
    }
    ~ThresholdScope() { TwBucketMembershipCache::setMembershipsThreshold(m_old); }

private:
    uint32_t m_old;
};

}  // namespace memcachetest
