// The local volume's queries: executions under the retry rule, open queries with their
// per-bucket registry, the notification of open queries after committed writes, the filters
// every result passes (access, visibility since the query's chid_min, revoked access), the
// result count and the XML dump.
#include <sstream>
#include <thread>

#include "TwAcl.h"
#include "TwBucketQueryList.h"
#include "TwDatabase.h"
#include "TwDatastoreObject.h"
#include "TwDbLockGuard.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeDbListener.h"
#include "TwLocalVolumeMembershipTester.h"
#include "TwLog.h"
#include "TwLogSlowQueryTask.h"
#include "TwMembershipCache.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordChanges.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");
TW_LOG_CATEGORY(s_perf, "perf.datastore.local_volume");

namespace {

// Notify-mask bits as the volume reads them.
enum : uint32_t {
    MASK_EXECUTE_ON_OPEN = 1,
    MASK_DELIVER = 1 | 2 | 4 | 0x80,
    MASK_OPEN_REVOKED = 8,
    MASK_REVOKED = 0x10,
    MASK_NOT_LOCAL_ONLY = 0x20,
    MASK_ACL_UPDATE = 0x40,
    MASK_FAIL_TEST_SPEC = 0x100,
};

int32_t bucketOfPath(const TwPath& path) {
    const TwDsId dsid(path);
    return dsid.isValid() ? dsid.getBucketId() : -1;
}

std::unique_ptr<TwRecordChanges> copyOf(const TwRecordChanges* changes) {
    return changes ? std::make_unique<TwRecordChanges>(*changes) : nullptr;
}

TwVolumeMetricAggregator::OperationRecord operation(int32_t volumeId, int32_t kind, const TwAuthToken& token,
                                                    const TwQuery& query) {
    TwVolumeMetricAggregator::OperationRecord record;
    record.volumeId = static_cast<uint32_t>(volumeId);
    record.operation = kind;
    record.agentName = token.agentName;
    record.queryName = query.getName();
    return record;
}

}  // namespace

// ----- the registry of open queries

void TwLocalVolume::addOpenQuery(TwQuery& query) {
    const TwPath path = query.getPath();
    TwBucketQueryList& list = getBucketQueryList(bucketOfPath(path));
    std::unique_lock<TwRwThreadMutex> lock(list.getLock());
    size_t buckets;
    {
        std::lock_guard<std::mutex> guard(m_bucketQueriesLock);
        buckets = m_bucketQueries.size();
    }
    TW_LOG_DEBUG1(s_log, "addOpenQuery: " << query.getName() << " - query list size = " << buckets);
    list.getEntries().push_back(std::make_unique<TwOpenQueryEntry>(&query, path));
}

int TwLocalVolume::removeOpenQuery(TwQuery& query) {
    TwBucketQueryList& list = getBucketQueryList(bucketOfPath(query.getPath()));
    std::unique_lock<TwRwThreadMutex> lock(list.getLock());
    auto& entries = list.getEntries();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->getQuery() == &query) {
            entries.erase(it);
            return 0;
        }
    }
    return 1;
}

int TwLocalVolume::openQuery(const TwAuthToken& token, TwQuery& query) {
    TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    const TwPath path = query.getPath();
    TW_LOG_DEBUG1(s_log, "openQuery name=" << query.getName() << " path=" << path << " via auth token " << token);
    checkPath(path);
    m_metrics.recordOperation(operation(m_volumeId, TwVolumeMetricAggregator::OPEN_QUERY, token, query));
    query.setAuthToken(token);
    addOpenQuery(query);
    if (query.getNotifyMask() & MASK_EXECUTE_ON_OPEN) {
        int32_t delivered = 0;
        try {
            return executeQueryAttempt(token, query, delivered);
        } catch (...) {
            // The caller that sees the exception may free the query at once: it must not stay
            // registered for later notifications.
            removeOpenQuery(query);
            throw;
        }
    }
    query.updatesComplete();
    return 0;
}

int TwLocalVolume::closeQuery(const TwAuthToken& token, TwQuery& query) {
    TW_LOG_DEBUG2(s_log, "UserId:" << static_cast<int32_t>(token.getUserId()) << ", closeQuery: " << query.getPath());
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    TW_LOG_DEBUG1(s_log, "closeQuery path=" << query.getPath() << " via auth token " << token);
    m_metrics.recordOperation(operation(m_volumeId, TwVolumeMetricAggregator::CLOSE_QUERY, token, query));
    return removeOpenQuery(query);
}

int TwLocalVolume::stopQuery(const TwAuthToken&, TwQuery&) { return 0; }

// ----- executions

int TwLocalVolume::executeQueryAttempt(const TwAuthToken& token, TwQuery& query, int32_t& delivered) {
    const TwPath path = query.getPath();
    TW_LOG_DEBUG1(s_perf, "executeQuery " << query.getName());
    TW_LOG_DEBUG1(s_log, "executeQuery name=" << query.getName() << " path=" << path << " via auth token " << token);

    // The slow-query logger: stopped (and so cancelled) when the attempt ends.
    TwTaskGroup slowQueryLogger(true, true, &m_taskManager);
    slowQueryLogger.schedule(new TwLogSlowQueryTask(&m_taskManager, query, &slowQueryLogger));
    slowQueryLogger.start();

    const int64_t chidMin = query.getChidMin();
    if (chidMin != 0 && !m_bServer) {
        TW_LOG_ERROR(s_log, "executing query with non-zero min-chid on the client. new, unsynced objects will not "
                            "match the query.");
        return 4;
    }
    checkPath(path);
    const int32_t bucket = TwDsId(path).getBucketId();
    if (bucket == -1 && !isSuperUser(token)) {
        TW_LOG_ERROR(s_log, "attempt to execute query on non-user path by non-superuser: "
                                << "query path = " << path << " user = " << static_cast<int32_t>(token.getUserId()));
        return 2;
    }
    std::unique_ptr<TwAcl> requesterAcl;
    std::unique_ptr<TwAcl> publicAcl;
    if (!isSuperUser(token) && !isOwnBucket(token, path)) {
        loadUserAcl(token, bucket, requesterAcl);
        loadPublicAcl(bucket, publicAcl);
    }
    std::unique_ptr<TwMembershipLookup> lookup = m_membershipCache->createLookup();
    TwLocalVolumeDbListener listener(*this, token, requesterAcl.get(), publicAcl.get(), *lookup);
    // The database has no SQL for membership at any depth: it tests those rows with the volume's
    // tester, which reads through the same lookup.
    TwLocalVolumeMembershipTester tester(query, *lookup);

    int status = 0;
    int failure = 0;
    const TwDsId dsid(path);
    if (dsid.isValid() && !dsid.isBucketDsId()) {
        // A query on one object reads that record directly.
        std::unique_ptr<TwRecord> record;
        const int read = getFromDb(path, record, nullptr);
        if (read == 0)
            listener.handleRecord(query, std::move(record));
        else if (read != 1)
            status = failure = read;
    } else {
        failure = m_pDatabase ? m_pDatabase->executeQueryWithTester(query, listener, &tester) : DB_BAD_STATE;
        if (failure != 0)
            status = failure == 3 ? 4 : 3;
    }
    delivered = listener.getResultCount();
    if (status != 0) {
        TW_LOG_ERROR(s_log, "executeQuery. name = '" << query.getName() << "', encountered error " << failure << ", "
                                                     << delivered << " results so far");
        return status;
    }
    TW_LOG_DEBUG1(s_perf, "executeQuery complete " << delivered << " results");
    query.updatesComplete();
    return 0;
}

int TwLocalVolume::executeQuery(const TwAuthToken& token, TwQuery& query) {
    int32_t delivered = 0;
    for (int32_t attempt = 1;; ++attempt) {
        if (attempt > 1)
            logRetry("re-executing query due to system error");
        int status;
        {
            TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
            std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
            status = executeQueryAttempt(token, query, delivered);
        }
        if (status != 3)
            return status;
        // Results already handed to the query stay delivered; a repeated execution would hand
        // them over a second time.
        if (delivered > 0)
            return 3;
        if (attempt == MAX_ATTEMPTS) {
            logAbort("executeQuery: aborting after ", attempt);
            return 3;
        }
    }
}

int TwLocalVolume::executeQueryAsync(const TwAuthToken& token, TwQuery& query) { return executeQuery(token, query); }

int TwLocalVolume::getQueryResultCount(const TwAuthToken& token, TwQuery& query, int64_t& count) {
    const TwPath path = query.getPath();
    TW_LOG_DEBUG1(s_log, "getQueryResultCount path=" << path << " via auth token " << token);
    checkPath(path);
    const int32_t bucket = TwDsId(path).getBucketId();
    if (bucket == -1 && !isSuperUser(token)) {
        TW_LOG_ERROR(s_log, "query result count on non-user bucket by non-super user");
        return 2;
    }
    return retry("re-executing query result count due to system error", "getQueryResultCount: aborting after ", [&] {
        TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
        std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
        // The count is not filtered record by record: only a caller that may read the bucket
        // learns it (the superuser, the owner, or one whose access lists there grant reading).
        if (!mayReadBucket(token, bucket)) {
            TW_LOG_DEBUG2(s_log, "query result count refused, requester=" << static_cast<int32_t>(token.getUserId())
                                                                          << " path=" << path);
            return 2;
        }
        uint32_t n = 0;
        const int status = m_pDatabase ? m_pDatabase->getQueryResultCount(query, n) : DB_BAD_STATE;
        if (status != 0)
            return status == 3 ? 4 : (status == 1 ? 1 : 3);
        count = n;
        return 0;
    });
}

bool TwLocalVolume::mayReadBucket(const TwAuthToken& token, int32_t bucket) {
    if (isSuperUser(token) || (bucket != -1 && static_cast<int32_t>(token.getUserId()) == bucket))
        return true;
    std::unique_ptr<TwAcl> requesterAcl;
    std::unique_ptr<TwAcl> publicAcl;
    loadUserAcl(token, bucket, requesterAcl);
    loadPublicAcl(bucket, publicAcl);
    for (const TwAcl* acl : {requesterAcl.get(), publicAcl.get()})
        if (acl)
            for (const auto& entry : acl->getElems())
                if (entry.second.getMask() & ACCESS_READ)
                    return true;
    return false;
}

void TwLocalVolume::dumpQuery(TwQuery& query, const TwString& filePath) {
    TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    if (m_pDatabase)
        m_pDatabase->dumpQuery(&query, filePath);
}

// ----- the filters of results

void TwLocalVolume::deliverRecord(TwQuery& query, std::unique_ptr<TwRecord> record, const TwRecordChanges* changes,
                                  bool moreComing) {
    if (!(query.getNotifyMask() & MASK_DELIVER))
        return;
    if (isDeleted(*record))
        query.handleRemove(std::move(record), moreComing);
    else
        query.handleUpdate(std::move(record), copyOf(changes), moreComing);
}

bool TwLocalVolume::reportRevoked(TwQuery& query, const TwAuthToken& token, const TwRecord& record, int64_t chidMin,
                                  const TwAcl* requesterAcl, const TwAcl* publicAcl, TwMembershipLookup& lookup,
                                  const char* handler) {
    int64_t revoked = 0;
    if (!isAccessRevoked(token, record, ACCESS_READ, chidMin, requesterAcl, publicAcl, lookup, revoked))
        return false;
    const TwDsId path = TwDatastoreObject::pathOf(record);
    if (isDeleted(record)) {
        TW_LOG_DEBUG3(s_log, handler << ": Access revoked. Object deleted. path = " << path << ", chidrevoked "
                                     << revoked << " >= query chid " << chidMin);
        query.handleRemove(std::make_unique<TwRecord>(record), false);
    } else {
        TW_LOG_DEBUG3(s_log, handler << ": Access revoked. path = " << path << ", chidrevoked " << revoked
                                     << " >= query chid " << chidMin);
        query.handleAccessRevoked(path, revoked, false);
    }
    return true;
}

void TwLocalVolume::handleDBQueryResult(TwQuery& query, const TwAuthToken& token, std::unique_ptr<TwRecord> record,
                                        int32_t, const TwAcl* requesterAcl, const TwAcl* publicAcl,
                                        TwMembershipLookup& lookup) {
    if (!record)
        return;
    const int64_t chidMin = query.getChidMin();
    if (checkAccessWithAcls(token, *record, ACCESS_READ, requesterAcl, publicAcl, lookup)) {
        if (isVisibleSinceChid(token, *record, chidMin, requesterAcl, publicAcl, lookup))
            deliverRecord(query, std::move(record), nullptr, true);
        return;
    }
    if (query.getNotifyMask() & MASK_REVOKED)
        reportRevoked(query, token, *record, chidMin, requesterAcl, publicAcl, lookup, "handleDBQueryResult");
}

void TwLocalVolume::handleOpenQueryResult(TwQuery& query, const TwAuthToken& token, std::unique_ptr<TwRecord> record,
                                          const TwRecordChanges* changes, bool failedTestSpec) {
    std::unique_ptr<TwMembershipLookup> lookup = m_membershipCache->createLookup();
    std::unique_ptr<TwAcl> requesterAcl;
    std::unique_ptr<TwAcl> publicAcl;
    if (checkAccess(token, *record, ACCESS_READ, requesterAcl, publicAcl, *lookup)) {
        if (failedTestSpec)
            query.notifyFailTestSpec(std::move(record), copyOf(changes));
        else
            deliverRecord(query, std::move(record), changes, false);
        return;
    }
    if (query.getNotifyMask() & (MASK_OPEN_REVOKED | MASK_REVOKED))
        reportRevoked(query, token, *record, query.getChidMin(), requesterAcl.get(), publicAcl.get(), *lookup,
                      failedTestSpec ? "handleFailTestSpec" : "handleOpenQueryResult");
}

// ----- notifications after writes

void TwLocalVolume::notifyUpdate(const TwRecord& after, int32_t kind, bool localOnly, const TwRecord* before,
                                 const TwRecordChanges* changes) {
    const int32_t bucket = bucketOfPath(TwDatastoreObject::pathOf(after));
    if (bucket != -1)
        notifyOpenQueries(bucket, after, before, kind, localOnly, changes);
    notifyOpenQueries(-1, after, before, kind, localOnly, changes);
}

void TwLocalVolume::notifyOpenQueries(int32_t bucket, const TwRecord& record, const TwRecord* before, int32_t kind,
                                      bool localOnly, const TwRecordChanges* changes) {
    TwBucketQueryList& list = getBucketQueryList(bucket);
    std::shared_lock<TwRwThreadMutex> lock(list.getLock());
    const TwDsId path = TwDatastoreObject::pathOf(record);
    for (const auto& entry : list.getEntries()) {
        if (!entry->getPath().isAncestorOf(path))
            continue;
        std::lock_guard<std::mutex> serial(entry->getMutex());
        TwQuery& query = *entry->getQuery();
        while (query.getState() == TwQuery::OPENING)
            std::this_thread::yield();
        if (!query.beginNotify())
            continue;
        notifyOpenQuery(record, before, query, kind, changes, localOnly);
        query.endNotify();
    }
}

void TwLocalVolume::notifyOpenQuery(const TwRecord& record, const TwRecord* before, TwQuery& query, int32_t kind,
                                    const TwRecordChanges* changes, bool localOnly) {
    const uint32_t mask = query.getNotifyMask();
    if (!(static_cast<uint32_t>(kind) & mask) || ((mask & MASK_NOT_LOCAL_ONLY) && localOnly))
        return;
    const TwAuthToken token = query.getAuthToken();
    const TwDsId path = TwDatastoreObject::pathOf(record);
    if ((mask & MASK_ACL_UPDATE) && record.getObjectType().isA(u"TwAcl")) {
        const int32_t bucket = path.getBucketId();
        const int32_t user = static_cast<int32_t>(token.getUserId());
        const uint32_t b = static_cast<uint32_t>(bucket);
        const TwDsId requesterList = user == -1 ? makeAnonDsId(b) : makeNumericDsId(b, static_cast<uint32_t>(user));
        if (bucket != -1 && (path == requesterList || path == makePublicDsId(b)))
            query.handleAclUpdate();
    }
    if (chidOfRecord(record) < query.getChidMin())
        return;
    std::unique_ptr<TwMembershipLookup> lookup;
    std::unique_ptr<TwLocalVolumeMembershipTester> tester;
    if (TwLocalVolumeMembershipTester::hasRecursiveChildSpec(query)) {
        lookup = m_membershipCache->createLookup();
        tester = std::make_unique<TwLocalVolumeMembershipTester>(query, *lookup);
    }
    if (query.testRecord(record, nullptr, true, tester.get())) {
        handleOpenQueryResult(query, token, std::make_unique<TwRecord>(record), changes, false);
    } else if ((mask & MASK_FAIL_TEST_SPEC) && before && query.testRecord(*before, nullptr, true, tester.get())) {
        handleOpenQueryResult(query, token, std::make_unique<TwRecord>(record), changes, true);
    }
}
