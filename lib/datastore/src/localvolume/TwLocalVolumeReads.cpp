// The local volume's record reads: getRecord in both forms, the read with a peer's access
// list, getObjectWithTest, and the unlocked building blocks getFromDb and readObject.
#include <sstream>

#include "TwAcl.h"
#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwDatabase.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDbLockGuard.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwMembershipCache.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwSingleResultDbListener.h"
#include "TwTestOp.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace {
// Database statuses 0 and 1 pass; 3 (refused for good) becomes 4; any other failure 3.
int volumeStatusOf(int databaseStatus) {
    if (databaseStatus == 0 || databaseStatus == 1)
        return databaseStatus;
    return databaseStatus == 3 ? 4 : 3;
}
}  // namespace

int TwLocalVolume::getFromDb(const TwPath& path, std::unique_ptr<TwRecord>& out, TwTxn* txn) {
    out = std::make_unique<TwRecord>();
    const int status = m_pDatabase ? m_pDatabase->getRecord(path, *out, txn) : DB_BAD_STATE;
    if (status == 0 || status == 1)
        return status;
    TW_LOG_ERROR(s_log, "getRecord at " << path << " failed with DB status " << status);
    return volumeStatusOf(status);
}

int TwLocalVolume::readObject(const TwPath& path, std::unique_ptr<TwDatastoreObject>& out, TwTxn* txn) {
    std::unique_ptr<TwRecord> record;
    const int status = getFromDb(path, record, txn);
    if (status != 0)
        return status;
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromOwnedRecord(std::move(record));
    if (!object)
        return 3;
    out = std::move(object);
    return 0;
}

bool TwLocalVolume::exceedsMaxRecordSize(const TwPath& path, const TwRecord& record) {
    if (!m_bServer)
        return false;
    // Only records just read from the database come here: each is a view of its stored bytes,
    // whose length is its serialized size. A record without a buffer is packed to measure it.
    size_t size;
    const TwContigBuf* stored = record.getBuffer();
    if (stored) {
        size = stored->length();
    } else {
        TwBuf bytes;
        TwDatabase::packRecord(record, bytes);
        size = bytes.length();
    }
    if (size <= m_maxRecordSize.load())
        return false;
    TW_LOG_INFO(s_log, "not returning record at " << path << " - maximum size exceeded");
    return true;
}

int TwLocalVolume::getRecordAttempt(const TwAuthToken& token, const TwPath& path, std::unique_ptr<TwRecord>& out) {
    TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    checkPath(path);
    out.reset();
    std::unique_ptr<TwRecord> record;
    const int status = getFromDb(path, record, nullptr);
    if (status != 0)
        return status;
    if (!checkAccess(token, *record, ACCESS_READ))
        return 2;
    if (isDeleted(*record))
        return 1;
    if (exceedsMaxRecordSize(path, *record))
        return 1;
    out = std::move(record);
    return 0;
}

int TwLocalVolume::getRecord(const TwAuthToken& token, const TwPath& path, std::unique_ptr<TwRecord>& out) {
    // The retry rule, with the retry line composed only once an attempt has failed.
    std::string line;
    for (int32_t attempt = 1;; ++attempt) {
        if (attempt > 1) {
            if (line.empty()) {
                std::ostringstream os;
                os << "re-executing getRecord at " << path << " due to system error";
                line = os.str();
            }
            logRetry(line);
        }
        const int status = getRecordAttempt(token, path, out);
        if (status != 3)
            return status;
        if (attempt == MAX_ATTEMPTS) {
            logAbort("getRecord: aborting after ", attempt);
            return 3;
        }
    }
}

void TwLocalVolume::getRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener) {
    std::unique_ptr<TwRecord> record;
    const int status = getRecord(token, path, record);
    if (listener)
        listener->postGetResponse(std::move(record), status);
}

int TwLocalVolume::getRecordWithAclPeer(const TwAuthToken& token, const TwPath& path, const TwAcl* requesterAcl,
                                        std::unique_ptr<TwRecord>& out) {
    TW_LOG_DEBUG2(s_log, "getRecord with pAclPeer. path = " << path << " via auth token " << token);
    checkPath(path);
    out.reset();
    TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    std::unique_ptr<TwRecord> record;
    const int status = getFromDb(path, record, nullptr);
    if (status != 0)
        return status;
    std::unique_ptr<TwMembershipLookup> lookup = m_membershipCache->createLookup();
    if (!checkAccessWithAcls(token, *record, ACCESS_READ, requesterAcl, nullptr, *lookup))
        return 2;
    if (isDeleted(*record) || exceedsMaxRecordSize(path, *record))
        return 1;
    out = std::move(record);
    return 0;
}

int TwLocalVolume::getObjectWithTestAttempt(const TwAuthToken& token, const TwObjectType& type,
                                            std::unique_ptr<TwTestOp>& test, const TwPath& path,
                                            std::unique_ptr<TwDatastoreObject>& out) {
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
    TW_LOG_DEBUG1(s_log, "getObjectWithTest path=" << path << " otype=" << type.getTypeName() << " via auth token "
                                                   << token);
    checkPath(path);
    TwQuery query;
    query.setName(u"getObjectWithTest");
    query.setPath(path);
    // The query takes a copy of the test; the caller's test stays for a repeated attempt.
    query.addTest(type, test ? test->clone() : nullptr, 1, 0);
    TwSingleResultDbListener listener;
    const int dbStatus = m_pDatabase ? m_pDatabase->executeQuery(query, listener) : DB_BAD_STATE;
    std::unique_ptr<TwRecord> record = listener.takeResult();
    if (dbStatus != 0 && dbStatus != 1) {
        // A failed read is no "not found": the caller must not take it as a reason to create.
        TW_LOG_ERROR(s_log, "getObjectWithTest at " << path << " failed with DB status " << dbStatus);
        return volumeStatusOf(dbStatus);
    }
    if (!record)
        return 1;
    if (!checkAccess(token, *record, ACCESS_READ))
        return 2;
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromOwnedRecord(std::move(record));
    if (!object)
        return 3;
    out = std::move(object);
    return 0;
}

int TwLocalVolume::getObjectWithTest(const TwAuthToken& token, const TwObjectType& type,
                                     std::unique_ptr<TwTestOp> test, const TwPath& path,
                                     std::unique_ptr<TwDatastoreObject>& out) {
    return retry("re-executing getObjectWithTest due to system error", "getObjectWithTest: aborting after ",
                 [&] { return getObjectWithTestAttempt(token, type, test, path, out); });
}
