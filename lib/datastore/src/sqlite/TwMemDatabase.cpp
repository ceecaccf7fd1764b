#include "TwMemDatabase.h"

#include "TwBuf.h"
#include "TwLog.h"
#include "TwQuery.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "datastore.mem_database");

namespace {

// Absolute as the scan understands it: a leading separator, or a drive or share form.
bool isAbsoluteText(const TwString& text, char16_t separator) {
    if (!text.empty() && text[0] == separator)
        return true;
    return text.size() >= 2 && (text[0] == u'\\' || text[1] == u':');
}

// The key lies at or below the path: the path's text begins it, at a component boundary.
bool liesAtOrBelow(const TwString& key, const TwPath& path) {
    const TwString& p = path.getText();
    const char16_t separator = path.getSeparator();
    if (!isAbsoluteText(p, separator) || !isAbsoluteText(key, separator))
        return false;
    if (key.compare(0, p.size(), p) != 0)
        return false;
    return key.size() == p.size() || key[p.size()] == separator || (!p.empty() && p.back() == separator);
}

}  // namespace

int TwMemTxn::start() { return 0; }

int TwMemTxn::commit() { return 0; }

int TwMemTxn::abort() { return 4; }

TwMemDatabase::TwMemDatabase() = default;

TwMemDatabase::~TwMemDatabase() {
    try {
        close();
    } catch (...) {
    }
    std::lock_guard<std::recursive_mutex> g(m_lock);
    discardAll();
}

void TwMemDatabase::discardAll() { m_records.clear(); }

void TwMemDatabase::close() {
    TW_LOG_DEBUG2(s_log, "close");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!isOpen())
        return;
    TwDatabase::close();
    discardAll();
}

int TwMemDatabase::drop() {
    TW_LOG_DEBUG2(s_log, "drop");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    discardAll();
    return 0;
}

int TwMemDatabase::truncate() {
    TW_LOG_DEBUG2(s_log, "truncate");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    discardAll();
    return 0;
}

int TwMemDatabase::hasRecord(const TwPath& path, TwTxn*) {
    TW_LOG_DEBUG2(s_log, "hasRecord: " << path);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_records.count(path.getText()) ? 0 : 1;
}

int TwMemDatabase::getRecord(const TwPath& path, TwBuf& out, TwTxn*) {
    TW_LOG_DEBUG2(s_log, "getRecord: " << path);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_records.find(path.getText());
    if (it == m_records.end())
        return 1;
    out.assign(it->second->data(), it->second->length());
    return 0;
}

int TwMemDatabase::saveRecord(const TwPath& path, const TwBuf& data, TwTxn*) {
    TW_LOG_DEBUG2(s_log, "setRecord: " << path);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::unique_ptr<TwBuf>& stored = m_records[path.getText()];
    if (!stored)
        stored = std::make_unique<TwBuf>();
    stored->assign(data.data(), data.length());
    return 0;
}

int TwMemDatabase::remove(const TwPath& path, TwTxn*) {
    TW_LOG_DEBUG2(s_log, "remove: " << path);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_records.erase(path.getText()) ? 0 : 1;
}

int TwMemDatabase::executeQuery(TwQuery& query, TwDatabaseListener& listener) {
    return executeQueryWithTester(query, listener, nullptr);
}

int TwMemDatabase::executeQueryWithTester(TwQuery& query, TwDatabaseListener& listener,
                                          TwRecursiveMembershipTester* tester) {
    TW_LOG_DEBUG2(s_log, "executeQuery: " << static_cast<const TwObject*>(&query));
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const TwPath path = query.getPath();
    TwQuery::ResultCounters counters;
    query.initResultCounters(counters);
    for (auto it = m_records.lower_bound(path.getText()); it != m_records.end(); ++it) {
        if (query.resultsComplete(counters) || !liesAtOrBelow(it->first, path))
            break;
        auto bytes = std::make_unique<TwBuf>();
        bytes->assign(it->second->data(), it->second->length());
        TwRecord record(TwRecord::noStorage);
        record.fromTwBuf(std::move(bytes), true);
        if (query.testRecord(record, &counters, false, tester))
            listener.handleRecord(query, std::make_unique<TwRecord>(record));
    }
    return 0;
}

std::unique_ptr<TwTxn> TwMemDatabase::createTxn() {
    TW_LOG_DEBUG2(s_log, "createTxn");
    return std::make_unique<TwMemTxn>();
}

size_t TwMemDatabase::getRecordCount() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_records.size();
}
