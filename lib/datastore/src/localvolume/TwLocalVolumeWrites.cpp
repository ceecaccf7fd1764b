// The local volume's writing operations as far as opening the volume needs them: saving one
// record inside a transaction and starting a transaction. Record saves, removals, id
// reservation, counters and bucket change ids are refused with a volume exception here; the
// writing side of the volume replaces this file.
#include "TwDatabase.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace {
[[noreturn]] void notAvailable(const char16_t* operation) {
    TW_THROW(s_log, TwVolumeException(TwString(operation) + u" is not available on this local volume"));
}
}  // namespace

int TwLocalVolume::saveToDb(const TwPath& path, const TwRecord& record, TwTxn* txn) {
    TW_LOG_DEBUG3(s_log, "Saving object to db at " << path);
    const int status = m_pDatabase->saveRecord(path, record, txn);
    if (status == 0)
        return 0;
    TW_LOG_ERROR(s_log, "Db Error " << status << " saving record at path " << path);
    return status == 3 ? 4 : 3;
}

bool TwLocalVolume::startTxn(std::unique_ptr<TwTxn>& out) {
    std::unique_ptr<TwTxn> txn = m_pDatabase->createTxn();
    if (!txn) {
        TW_LOG_ERROR(s_log, "createTxn failed");
        return false;
    }
    if (txn->start() != 0) {
        TW_LOG_ERROR(s_log, "start txn failed");
        return false;
    }
    out = std::move(txn);
    return true;
}

int TwLocalVolume::reserveDsId(const TwAuthToken&, int32_t&, TwDsId&) { notAvailable(u"reserveDsId"); }

int TwLocalVolume::removeRecord(const TwAuthToken&, const TwPath&, uint32_t, uint32_t) {
    notAvailable(u"removeRecord");
}

void TwLocalVolume::removeRecord(const TwAuthToken&, const TwPath&, TwDatastoreResponseListener*, uint32_t,
                                 uint32_t) {
    notAvailable(u"removeRecord");
}

int TwLocalVolume::saveRecord(const TwAuthToken&, TwRecord&, uint32_t) { notAvailable(u"saveRecord"); }

void TwLocalVolume::saveRecord(const TwAuthToken&, const TwRecord&, TwDatastoreResponseListener*, uint32_t) {
    notAvailable(u"saveRecord");
}

int TwLocalVolume::incrCounter(const TwAuthToken&, const TwPath&, uint64_t, uint64_t,
                               std::unique_ptr<TwDatastoreCounter>&) {
    notAvailable(u"incrCounter");
}

void TwLocalVolume::incrCounter(const TwAuthToken&, const TwPath&, uint64_t, uint64_t, TwDatastoreResponseListener*) {
    notAvailable(u"incrCounter");
}

int TwLocalVolume::incrCounterIfEqual(const TwAuthToken&, const TwPath&, uint64_t, uint64_t, uint64_t,
                                      std::unique_ptr<TwDatastoreCounter>&) {
    notAvailable(u"incrCounterIfEqual");
}

void TwLocalVolume::incrCounterIfEqual(const TwAuthToken&, const TwPath&, uint64_t, uint64_t, uint64_t,
                                       TwDatastoreResponseListener*) {
    notAvailable(u"incrCounterIfEqual");
}

int64_t TwLocalVolume::getBucketChangeId(const TwAuthToken&, int32_t) { notAvailable(u"getBucketChangeId"); }

void TwLocalVolume::getBucketChangeId(const TwAuthToken&, int32_t, TwDatastoreResponseListener*) {
    notAvailable(u"getBucketChangeId");
}

int TwLocalVolume::saveRecords(const TwAuthToken&, int32_t, std::vector<TwRecord*>, size_t, size_t, uint32_t,
                               SaveFailures&, TwString&) {
    notAvailable(u"saveRecords");
}
