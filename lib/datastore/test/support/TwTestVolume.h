#pragma once
// A volume for tests: keeps a copy of each record saved into it and counts saves per path, and
// answers blocking reads from the kept records. A status or an exception can be set for the
// saves to answer with, and a status for the reads.
//
// Queries run over the kept records in path order, tested with TwQuery::testRecord; opened
// queries are kept until closeQuery, and notify() offers a record to each of them inside the
// beginNotify/endNotify bracket (from whatever thread the test calls it). A status or an
// exception can be set for the query operations too.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwAuthToken.h"
#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwTestOp.h"
#include "TwVolume.h"

namespace twtest {

class TestVolume : public TwVolume {
public:
    TestVolume() { m_bOpen = true; }
    bool isLocal() override { return true; }
    bool isPersistent() override { return false; }
    uint64_t getVolumeId() override { return 77; }

    int saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_throw)
            throw TwVolumeException(u"disk on fire");
        if (m_status != 0)
            return m_status;
        bool found = false;
        const std::string path = toUtf8(TwDatastoreObject::pathOf(record, &found).getText());
        m_records[path] = record;
        ++m_saves[path];
        ++m_total;
        m_lastUser = token.getUserId();
        m_lastFlags = flags;
        if (m_onSave)
            m_onSave(record);
        return 0;
    }

    // The kept record at the path: 1 when there is none.
    int getRecord(const TwAuthToken&, const TwPath& path, std::unique_ptr<TwRecord>& out) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_readStatus != 0)
            return m_readStatus;
        auto it = m_records.find(toUtf8(path.getText()));
        if (it == m_records.end())
            return 1;
        out = std::make_unique<TwRecord>(it->second);
        return 0;
    }

    void failWith(int status) {
        std::lock_guard<std::mutex> g(m_lock);
        m_status = status;
    }
    void failReadsWith(int status) {
        std::lock_guard<std::mutex> g(m_lock);
        m_readStatus = status;
    }
    void throwOnSave(bool on) {
        std::lock_guard<std::mutex> g(m_lock);
        m_throw = on;
    }
    // Runs inside each save, after the record was kept (it may change the record).
    void onSave(std::function<void(TwRecord&)> f) {
        std::lock_guard<std::mutex> g(m_lock);
        m_onSave = std::move(f);
    }
    int saves(const std::string& path) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_saves.find(path);
        return it == m_saves.end() ? 0 : it->second;
    }
    int totalSaves() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_total;
    }
    std::map<std::string, int> savesByPath() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_saves;
    }
    void resetCounts() {
        std::lock_guard<std::mutex> g(m_lock);
        m_saves.clear();
        m_total = 0;
    }
    // The last record saved for the path; null when none was.
    std::unique_ptr<TwRecord> record(const std::string& path) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_records.find(path);
        return it == m_records.end() ? nullptr : std::make_unique<TwRecord>(it->second);
    }
    uint32_t lastUser() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lastUser;
    }
    uint32_t lastFlags() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lastFlags;
    }

    // ----- queries
    int openQuery(const TwAuthToken& token, TwQuery& query) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_queryCalls["openQuery"];
            if (m_queryThrow)
                throw TwVolumeException(u"query on fire");
            if (m_queryStatus != 0)
                return m_queryStatus;
            m_openQueries.push_back(&query);
        }
        query.setAuthToken(token);
        if (query.getNotifyMask() & TwQuery::NOTIFY_LIVE)
            deliver(query, false);
        query.updatesComplete();
        return 0;
    }
    int closeQuery(const TwAuthToken&, TwQuery& query) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_queryCalls["closeQuery"];
        auto it = std::find(m_openQueries.begin(), m_openQueries.end(), &query);
        if (it == m_openQueries.end())
            return 1;
        m_openQueries.erase(it);
        return 0;
    }
    int stopQuery(const TwAuthToken&, TwQuery&) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_queryCalls["stopQuery"];
        return 0;
    }
    int executeQuery(const TwAuthToken&, TwQuery& query) override { return execute(query, "executeQuery"); }
    int executeQueryAsync(const TwAuthToken&, TwQuery& query) override { return execute(query, "executeQueryAsync"); }
    int getQueryResultCount(const TwAuthToken&, TwQuery& query, int64_t& count) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_queryCalls["getQueryResultCount"];
            if (m_queryThrow)
                throw TwVolumeException(u"query on fire");
            if (m_queryStatus != 0 || !m_countResults)
                return m_queryStatus;
        }
        int64_t n = 0;
        for (const TwRecord& r : snapshot())
            if (query.testRecord(r, nullptr, false))
                ++n;
        count = n;
        return 0;
    }

    // Offers the record to every open query as a change, inside the query's notification
    // bracket (waiting while a query is still opening). One notification at a time, as a
    // volume's write lock orders them.
    void notify(const TwRecord& record) { notifyOpenQueries(record, false); }
    // The same for the object's removal: each open query that holds the path hears of it.
    void notifyRemoval(const TwRecord& record) { notifyOpenQueries(record, true); }
    void notifyOpenQueries(const TwRecord& record, bool removal) {
        std::lock_guard<std::mutex> serial(m_notifyLock);
        std::vector<TwQuery*> queries;
        {
            std::lock_guard<std::mutex> g(m_lock);
            queries = m_openQueries;
        }
        for (TwQuery* query : queries) {
            while (query->getState() == TwQuery::OPENING)
                std::this_thread::yield();
            if (!query->beginNotify())
                continue;
            if (removal)
                query->handleRemove(std::make_unique<TwRecord>(record), false);
            else if (query->testRecord(record, nullptr, true))
                query->handleUpdate(std::make_unique<TwRecord>(record), nullptr, false);
            query->endNotify();
        }
    }
    // ----- operations the tests of this volume do not use: each refuses with a volume exception
    int reserveDsId(const TwAuthToken&, int32_t&, TwDsId&) override { return unsupported(); }
    void getRecord(const TwAuthToken&, const TwPath&, TwDatastoreResponseListener*) override { unsupported(); }
    // Forgets the kept record; answers the status set for the saves.
    int removeRecord(const TwAuthToken&, const TwPath& path, uint32_t, uint32_t) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_status != 0)
            return m_status;
        m_records.erase(toUtf8(path.getText()));
        return 0;
    }
    void removeRecord(const TwAuthToken&, const TwPath&, TwDatastoreResponseListener*, uint32_t, uint32_t) override {
        unsupported();
    }
    void saveRecord(const TwAuthToken&, const TwRecord&, TwDatastoreResponseListener*, uint32_t) override {
        unsupported();
    }
    int incrCounter(const TwAuthToken&, const TwPath&, uint64_t, uint64_t,
                    std::unique_ptr<TwDatastoreCounter>&) override {
        return unsupported();
    }
    void incrCounter(const TwAuthToken&, const TwPath&, uint64_t, uint64_t, TwDatastoreResponseListener*) override {
        unsupported();
    }
    int incrCounterIfEqual(const TwAuthToken&, const TwPath&, uint64_t, uint64_t, uint64_t,
                           std::unique_ptr<TwDatastoreCounter>&) override {
        return unsupported();
    }
    void incrCounterIfEqual(const TwAuthToken&, const TwPath&, uint64_t, uint64_t, uint64_t,
                            TwDatastoreResponseListener*) override {
        unsupported();
    }
    int64_t getBucketChangeId(const TwAuthToken&, int32_t) override { return unsupported(); }
    void getBucketChangeId(const TwAuthToken&, int32_t, TwDatastoreResponseListener*) override { unsupported(); }
    int getObjectWithTest(const TwAuthToken&, const TwObjectType&, std::unique_ptr<TwTestOp>, const TwPath&,
                          std::unique_ptr<TwDatastoreObject>&) override {
        return unsupported();
    }
    // Searches are counted and answered with the search status; no result is ever posted.
    int executeFileFolderSearch(TwSearchQuery&) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_queryCalls["executeFileFolderSearch"];
        return m_searchStatus;
    }
    int executeUserSearch(TwSearchUserQuery&) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_queryCalls["executeUserSearch"];
        return m_searchStatus;
    }
    void setSearchStatus(int status) {
        std::lock_guard<std::mutex> g(m_lock);
        m_searchStatus = status;
    }
    int getVolumeKind() override { return 0; }

    void failQueriesWith(int status) {
        std::lock_guard<std::mutex> g(m_lock);
        m_queryStatus = status;
    }
    void throwOnQuery(bool on) {
        std::lock_guard<std::mutex> g(m_lock);
        m_queryThrow = on;
    }
    // Whether getQueryResultCount sets the count.
    void countResults(bool on) {
        std::lock_guard<std::mutex> g(m_lock);
        m_countResults = on;
    }
    // Runs inside an execution, after the results were delivered and before it returns.
    void onExecute(std::function<void(TwQuery&)> f) {
        std::lock_guard<std::mutex> g(m_lock);
        m_onExecute = std::move(f);
    }
    int queryCalls(const std::string& operation) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_queryCalls.find(operation);
        return it == m_queryCalls.end() ? 0 : it->second;
    }
    size_t openQueryCount() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_openQueries.size();
    }

private:
    static int unsupported() { throw TwVolumeException(u"not supported by the test volume"); }
    std::vector<TwRecord> snapshot() {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<TwRecord> records;
        for (const auto& entry : m_records)
            records.push_back(entry.second);
        return records;
    }
    void deliver(TwQuery& query, bool asChange) {
        TwQuery::ResultCounters counters;
        query.initResultCounters(counters);
        for (const TwRecord& r : snapshot())
            if (query.testRecord(r, &counters, asChange))
                query.handleUpdate(std::make_unique<TwRecord>(r), nullptr, true);
    }
    int execute(TwQuery& query, const char* operation) {
        std::function<void(TwQuery&)> onExecute;
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_queryCalls[operation];
            if (m_queryThrow)
                throw TwVolumeException(u"query on fire");
            if (m_queryStatus != 0)
                return m_queryStatus;
            onExecute = m_onExecute;
        }
        deliver(query, false);
        query.updatesComplete();
        if (onExecute)
            onExecute(query);
        return 0;
    }

    std::mutex m_notifyLock;
    std::vector<TwQuery*> m_openQueries;
    std::map<std::string, int> m_queryCalls;
    int m_queryStatus = 0;
    int m_searchStatus = 0;
    bool m_queryThrow = false;
    bool m_countResults = true;
    std::function<void(TwQuery&)> m_onExecute;

    std::mutex m_lock;
    std::map<std::string, TwRecord> m_records;
    std::map<std::string, int> m_saves;
    int m_total = 0;
    int m_status = 0;
    int m_readStatus = 0;
    bool m_throw = false;
    uint32_t m_lastUser = 0;
    uint32_t m_lastFlags = 0;
    std::function<void(TwRecord&)> m_onSave;
};

}  // namespace twtest
