#include "TwDatabase.h"

#include <sstream>

#include "TwBuf.h"
#include "TwDatabaseManager.h"
#include "TwFileAppender.h"
#include "TwLog.h"
#include "TwQuery.h"
#include "TwRecord.h"

TwTxn::~TwTxn() = default;

TwDbMigration::~TwDbMigration() = default;

TwDatabase::TwDatabase() = default;

TwDatabase::~TwDatabase() = default;

void TwDatabase::open() {
    // A second open must not register again: one close would then leave the manager a pointer
    // to a database that its owner deletes.
    if (m_open.exchange(true))
        return;
    TwDatabaseManager::instance().registerDatabase(this);
}

void TwDatabase::close() {
    if (!m_open.exchange(false))
        return;
    TwDatabaseManager::instance().unregisterDatabase(this);
}

int TwDatabase::sync() { return 0; }

int TwDatabase::checkpoint() { return 0; }

int TwDatabase::hasRecord(const TwPath&, TwTxn*) { return 4; }

int TwDatabase::getRecord(const TwPath& path, TwRecord& out, TwTxn* txn) {
    auto buffer = std::make_unique<TwBuf>();
    const int status = getRecord(path, *buffer, txn);
    // The blocks are checked whatever the mode: a client must not walk corrupt offsets either.
    if (status == 0)
        out.fromTwBuf(std::move(buffer), true);
    return status;
}

void TwDatabase::packRecord(const TwRecord& record, TwBuf& out) {
    TwRecord copy(record);
    copy.compact();
    copy.copyRawBytes(out);
}

int TwDatabase::saveRecord(const TwPath& path, const TwRecord& record, TwTxn* txn) {
    TwBuf data;
    packRecord(record, data);
    return saveRecord(path, data, txn);
}

int TwDatabase::updateRecord(const TwPath& path, const TwRecord*, const TwRecord& record, TwTxn* txn) {
    return saveRecord(path, record, txn);
}

int TwDatabase::getQueryResultCount(const TwQuery& query, uint32_t& count) {
    TwQuery copy(query);
    for (size_t i = 0; i < copy.getTestSpecCount(); ++i) {
        copy.getTestSpec(i).setResMax(-1);
        copy.getTestSpec(i).setResFirst(0);
    }
    TwResultCountListener counter;
    const int status = executeQuery(copy, counter);
    if (status == 0)
        count = counter.getCount();
    return status;
}

int TwDatabase::executeQueryWithTester(TwQuery& query, TwDatabaseListener& listener, TwRecursiveMembershipTester*) {
    return executeQuery(query, listener);
}

int TwDatabase::getBucketChangeId(int32_t, int64_t& changeId) {
    changeId = 0;
    return 4;
}

bool TwDatabase::isThreadSafe() { return false; }

void TwResultCountListener::handleRecord(TwQuery&, std::unique_ptr<TwRecord>) { ++m_count; }

void TwDatabase::dumpQuery(TwQuery* query, const TwString& filePath) {
    std::unique_ptr<TwFileAppender> output;
    try {
        output = std::make_unique<TwFileAppender>(filePath, 0, 0);
    } catch (...) {
        return;
    }
    output->append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump>\n");
    if (query) {
        TwXmlQueryResultWriter writer(*output);
        executeQuery(*query, writer);
    }
    output->append("</dump>\n");
}

void TwXmlQueryResultWriter::handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) {
    ++m_count;
    std::ostringstream text;
    record->dumpXml(text, 1);
    m_output.append(text.str());
}
