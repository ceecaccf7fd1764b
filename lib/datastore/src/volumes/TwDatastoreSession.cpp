#include "TwDatastoreSession.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwVolume.h"

TW_LOG_CATEGORY(s_log, "datastore.datastore_session");

namespace {

using Guard = std::lock_guard<TwRecursiveMutex>;

int32_t randomRequestId() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int32_t>(generator() & 0x7FFFFFFF);
}

}  // namespace

TwLogCategory* TwDatastoreSession::logCategory() { return s_log; }

TwDatastoreSession::TwDatastoreSession(TwThreadTaskManager* callbackTaskManager, const TwPath& basePath)
    : m_callbackTaskManager(callbackTaskManager), m_basePath(basePath) {}

TwDatastoreSession::TwDatastoreSession(TwVolume* fixedVolume, TwThreadTaskManager* callbackTaskManager,
                                       const TwPath& basePath)
    : m_callbackTaskManager(callbackTaskManager), m_basePath(basePath), m_fixedVolume(fixedVolume) {}

TwDatastoreSession::~TwDatastoreSession() {
    if (isOpen())
        close();
}

void TwDatastoreSession::open(const TwAuthToken& token) { open(token, randomRequestId()); }

void TwDatastoreSession::open(const TwAuthToken& token, int32_t requestId) {
    Guard g(m_lock);
    m_token = token;
    m_token.setRequestId(requestId);
    m_bOpen = true;
}

void TwDatastoreSession::close() {
    std::vector<TwQuery*> queries;
    {
        Guard g(m_lock);
        if (!m_bOpen)
            return;
        m_bOpen = false;
        queries = m_openQueries;
    }
    // Each query comes back through closeQuery, which drops it from the list.
    for (TwQuery* query : queries)
        query->close();
}

bool TwDatastoreSession::isOpen() {
    Guard g(m_lock);
    return m_bOpen;
}

void TwDatastoreSession::setBucketId(int32_t bucket) {
    Guard g(m_lock);
    m_bucketId = bucket;
}

void TwDatastoreSession::setBasePath(const TwPath& path) {
    Guard g(m_lock);
    m_basePath = path;
}

void TwDatastoreSession::setVolume(TwVolume* volume) {
    Guard g(m_lock);
    m_fixedVolume = volume;
}

TwVolume* TwDatastoreSession::getVolume(const TwPath& path) {
    if (m_fixedVolume)
        return m_fixedVolume;
    if (path.getBucketId() == -1)
        TW_LOG_ERROR(s_log, "getVolume: dsid " << path << " does not resolve to a valid bucket");
    return nullptr;
}

TwPath TwDatastoreSession::makeAbsolute(const TwPath& path) const {
    if (path.isAbsolute())
        return path;
    TwPath result = m_basePath;
    result.append(path);
    return result;
}

TwPath TwDatastoreSession::resolveRecordPath(TwRecord& record) const {
    bool found = false;
    TwPath path = TwDatastoreObject::pathOf(record, &found);
    if (path.getText().empty()) {
        path = m_basePath;
        TwDatastoreObject::setPathOf(record, TwDsId(path));
    }
    return path;
}

int TwDatastoreSession::saveRecord(TwRecord& record, uint32_t flags) {
    try {
        TwVolume* volume = getVolume(resolveRecordPath(record));
        if (!volume)
            TW_THROW(s_log, TwDatastoreException(u"volume not found"));
        return volume->saveRecord(m_token, record, flags);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::saveObject(TwDatastoreObject& object, uint32_t flags) {
    TwRecord* record = object.getRecord(true);
    const int status = saveRecord(*record, flags);
    if (status != 0)
        return status;
    try {
        object.load(*record);
    } catch (...) {
        TW_LOG_ERROR(s_log, "record load failed");
        return 3;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Queries

namespace {

// The resolved path names the datastore root or a bucket: the volume may run the query.
bool isRunnablePath(const TwPath& path) { return path.getText() == u"/" || path.getBucketId() != -1; }

}  // namespace

TwPath TwDatastoreSession::resolveQueryPath(TwQuery& query) {
    const TwPath path = query.getPath();
    const TwPath resolved = path.isEmpty() ? m_basePath : makeAbsolute(path);
    query.setPathUnchecked(resolved);
    if (!isRunnablePath(resolved))
        TW_LOG_ERROR(s_log, "query \"" << query.getName() << "\" on invalid bucket id at path \"" << resolved << "\"");
    return resolved;
}

int TwDatastoreSession::openQuery(TwQuery& query) {
    Guard g(m_lock);
    if (!m_bOpen) {
        TW_LOG_ERROR(s_log, "openQuery: session not open");
        return 3;
    }
    const TwPath path = resolveQueryPath(query);
    if (!isRunnablePath(path))
        return 3;
    int status;
    try {
        TwVolume* volume = getVolume(path);
        if (!volume)
            TW_THROW(s_log, TwDatastoreException(u"volume not found"));
        status = volume->openQuery(m_token, query);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        status = 3;
    }
    if (status == 0)
        m_openQueries.push_back(&query);
    else
        TW_LOG_ERROR(s_log, "Open query failed with status " << status);
    return status;
}

int TwDatastoreSession::closeQuery(TwQuery& query) { return endQuery(query, &TwVolume::closeQuery); }

int TwDatastoreSession::stopQuery(TwQuery& query) { return endQuery(query, &TwVolume::stopQuery); }

int TwDatastoreSession::endQuery(TwQuery& query, int (TwVolume::*end)(const TwAuthToken&, TwQuery&)) {
    Guard g(m_lock);
    int status = 3;
    try {
        if (TwVolume* volume = getVolume(query.getPath()))
            status = (volume->*end)(m_token, query);
        else
            TW_LOG_DEBUG2(s_log, "Volume closed before session.");
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
    }
    auto it = std::find(m_openQueries.begin(), m_openQueries.end(), &query);
    if (it != m_openQueries.end())
        m_openQueries.erase(it);
    return status;
}

int TwDatastoreSession::executeQuery(TwQuery& query) { return runQuery(query, &TwVolume::executeQuery); }

int TwDatastoreSession::executeQueryAsync(TwQuery& query) { return runQuery(query, &TwVolume::executeQueryAsync); }

int TwDatastoreSession::runQuery(TwQuery& query, int (TwVolume::*run)(const TwAuthToken&, TwQuery&)) {
    const TwPath path = resolveQueryPath(query);
    if (!isRunnablePath(path))
        return 3;
    try {
        TwVolume* volume = getVolume(path);
        if (!volume)
            TW_THROW(s_log, TwDatastoreException(u"volume not found"));
        return (volume->*run)(m_token, query);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::getQueryResultCount(TwQuery& query, int64_t& count) {
    const TwPath path = resolveQueryPath(query);
    try {
        TwVolume* volume = getVolume(path);
        if (!volume)
            TW_THROW(s_log, TwDatastoreException(u"volume not found"));
        return volume->getQueryResultCount(m_token, query, count);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

std::vector<TwQuery*> TwDatastoreSession::getOpenQueries() {
    Guard g(m_lock);
    return m_openQueries;
}
