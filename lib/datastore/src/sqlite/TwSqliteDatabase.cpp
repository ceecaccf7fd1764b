#include "TwSqliteDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "TwBuf.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileOp.h"
#include "TwFileStat.h"
#include "TwLog.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordSchema.h"
#include "TwSqliteConnection.h"
#include "TwSqliteCreateGenerator.h"
#include "TwSqliteDbListenerImpl.h"
#include "TwSqliteDeleteGenerator.h"
#include "TwSqliteInsertGenerator.h"
#include "TwSqliteQueryGenerator.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "datastore.sqlite.database");

namespace {

const uint32_t kReadConnections = 50;
const uint32_t kWriteConnections = 1;

// The databases whose dbLock the calling thread holds for reading, so that a listener calling
// back into the database it is fed by takes no second read hold.
thread_local std::vector<const void*> t_readHolds;

// Narrows the statements of a record's update to what changed since the stored version
// (previous): a REPLACE deletes and inserts its row again and so rewrites every index of its
// table. A row that the stored version holds with the same values is dropped; a row of the same
// key (id, with field context and name for sub-records) with other values becomes an UPDATE of
// the changed columns. When the stored version's rows cannot be made, every row is written.
void narrowToChangedRows(const TwXmlSchemaData& schemas, TwSqliteInsertGenerator& generator, int64_t id,
                         const TwDsId& path, const TwRecord& previous,
                         std::vector<TwSqliteWriteStatement>& statements) {
    std::vector<TwSqliteWriteStatement> storedRows;
    try {
        generator.generateValues(id, path, previous, storedRows);
    } catch (const TwException& e) {
        TW_LOG_DEBUG2(s_log, "updateRecord: rows of the stored version of " << path << " not made: " << e.getMessage());
        return;
    }
    const size_t keyStart = schemas.useBucketIndex() ? 2 : 1;  // field context and name follow
    auto keyOf = [&](const TwSqliteWriteStatement& row) {
        const std::vector<std::string>& values = row.getValues();
        std::vector<std::string> key{values.empty() ? std::string() : values[0]};
        const TwRecordSchema* schema = schemas.getSchema(row.getTable());
        if (schema && schema->isSubrecord() && values.size() >= keyStart + 2) {
            key.push_back(values[keyStart]);
            key.push_back(values[keyStart + 1]);
        }
        return std::make_pair(row.getTable(), key);
    };
    std::map<std::pair<TwString, std::vector<std::string>>, const std::vector<std::string>*> stored;
    for (const TwSqliteWriteStatement& row : storedRows)
        if (row.getKind() == TwSqliteWriteStatement::REPLACE)
            stored.emplace(keyOf(row), &row.getValues());
    std::vector<TwSqliteWriteStatement> narrowed;
    narrowed.reserve(statements.size());
    for (TwSqliteWriteStatement& row : statements) {
        auto it = row.getKind() == TwSqliteWriteStatement::REPLACE ? stored.find(keyOf(row)) : stored.end();
        if (it == stored.end() || it->second->size() != row.getValues().size()) {
            narrowed.push_back(std::move(row));
            continue;
        }
        std::vector<size_t> changed;
        for (size_t i = 0; i < row.getValues().size(); ++i)
            if (row.getValues()[i] != (*it->second)[i])
                changed.push_back(i);
        if (changed.empty())
            continue;
        row.narrowToColumns(std::move(changed));
        narrowed.push_back(std::move(row));
    }
    statements = std::move(narrowed);
}

// Rolls back the connection's SQL transaction when one is open.
void rollbackIfOpen(TwSqliteConnection& connection) {
    if (connection.get() && !sqlite3_get_autocommit(connection.get()))
        connection.rollbackTxn();
}

}  // namespace

// Holds dbLock for reading for its scope, unless the calling thread already does.
class TwSqliteDatabase::ReadHold {
public:
    explicit ReadHold(const TwSqliteDatabase& database) : m_database(database) {
        if (std::find(t_readHolds.begin(), t_readHolds.end(), &database) != t_readHolds.end())
            return;
        database.m_dbLock.acquireRead(0);
        t_readHolds.push_back(&database);
        m_held = true;
    }
    ~ReadHold() { release(); }
    void release() {
        if (!m_held)
            return;
        m_held = false;
        auto it = std::find(t_readHolds.begin(), t_readHolds.end(), &m_database);
        if (it != t_readHolds.end())
            t_readHolds.erase(it);
        m_database.m_dbLock.release();
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    const TwSqliteDatabase& m_database;
    bool m_held = false;
};

std::ostream& operator<<(std::ostream& os, const TwSqliteDatabase* database) {
    if (!database)
        return os << "TwSqliteDatabase(this=NULL)";
    return os << "*TwSqliteDatabase(this=" << static_cast<const void*>(database)
              << ", path=" << database->getPath() << ")";
}

// The guarded frame: the read hold, the open check, and every exception turned into 4.
#define TW_SQLITE_FRAME_BEGIN(operation)                                                      \
    try {                                                                                     \
        ReadHold hold(*this);                                                                 \
        if (!m_readPool) {                                                                    \
            TW_LOG_ERROR(s_log, this << "." operation ": db is not open");                    \
            return 2;                                                                         \
        }

#define TW_SQLITE_FRAME_END(operation)                                                        \
    }                                                                                         \
    catch (const std::exception& e) {                                                         \
        TW_LOG_ERROR(s_log, "Exception caught in TwSqliteDatabase::" operation << e.what());  \
        return 4;                                                                             \
    }                                                                                         \
    catch (...) {                                                                             \
        TW_LOG_ERROR(s_log, "unknown Exception caught in TwSqliteDatabase::" operation);      \
        return 4;                                                                             \
    }

TwSqliteDatabase::TwSqliteDatabase(const TwPath& path, std::shared_ptr<TwXmlSchemaData> schema,
                                   const char16_t* fileName, int32_t openFlags)
    : m_path(path.isRelative() ? makeAbsoluteFromCurrentDirectory(path) : path),
      m_schema(std::move(schema)),
      m_fileName(fileName ? fileName : u""),
      m_openFlags(openFlags) {
    TwFunctionTrace trace(s_log, "TwSqliteDatabase::ctor");
}

TwSqliteDatabase::~TwSqliteDatabase() {
    TwFunctionTrace trace(s_log, "TwSqliteDatabase::dtor");
    try {
        {
            TwRwPriorityGuard g(m_dbLock, TwRwPriorityGuard::WRITE, 0);
            closeInternal();
        }
        TwDatabase::close();
    } catch (...) {
    }
}

void TwSqliteDatabase::open() {
    TW_LOG_INFO(s_log, "open ..." << m_path);
    {
        TwRwPriorityGuard g(m_dbLock, TwRwPriorityGuard::WRITE, 0);
        if (m_readPool) {
            TW_LOG_ERROR(s_log, this << ".open: called when already open ...");
            return;
        }
        const TwString directory = m_path.getText();
        m_readPool = std::make_shared<TwSqlitePoolManager>(u"read", directory, m_fileName, m_openFlags,
                                                           kReadConnections);
        m_writePool = std::make_shared<TwSqlitePoolManager>(u"write", directory, m_fileName, m_openFlags,
                                                            kWriteConnections);
        const int status = createAllTables();
        if (status != 0) {
            // Without its tables the database could only fail later, one operation at a time.
            TW_LOG_ERROR(s_log, this << ".open: the tables could not be created (status " << status
                                     << "); the database stays closed");
            m_readPool.reset();
            m_writePool.reset();
            return;
        }
    }
    // Registered outside dbLock: the manager's checkpoint pass takes the manager's lock first
    // and dbLock second.
    TwDatabase::open();
}

int TwSqliteDatabase::createAllTables() {
    try {
        TwSqliteStatement statement;
        TwSqliteCreateGenerator(m_schema).generate(statement);
        TW_LOG_DEBUG2(s_log, "createAllTables = " << statement.getSql());
        TwPooledConnection holder;
        std::shared_ptr<TwSqliteConnection> connection = getConnection(nullptr, holder, Access::WRITE);
        return connection->executeStatements(statement.getSql());
    } catch (const std::exception& e) {
        TW_LOG_ERROR(s_log, "Exception caught in TwSqliteDatabase::createAllTables:" << e.what());
        return 4;
    } catch (...) {
        TW_LOG_ERROR(s_log, "unknown Exception caught in TwSqliteDatabase::createAllTables");
        return 4;
    }
}

void TwSqliteDatabase::closeInternal() {
    std::map<int32_t, TwSqliteTxn*> txns;
    {
        std::lock_guard<std::mutex> g(m_txnLock);
        txns = m_openTxns;
    }
    for (auto& entry : txns) {
        TwSqliteTxn* txn = entry.second;
        std::shared_ptr<TwSqliteConnection> connection = txn->getConnectionHolder().get();
        try {
            if (connection)
                rollbackIfOpen(*connection);
        } catch (...) {
            TW_LOG_ERROR(s_log, this << ".close: the rollback of " << txn << " failed");
        }
        txn->notifyDbClosed(this);
    }
    std::lock_guard<std::mutex> g(m_txnLock);
    m_openTxns.clear();
    m_readPool.reset();
    m_writePool.reset();
}

void TwSqliteDatabase::close() {
    {
        TwRwPriorityGuard g(m_dbLock, TwRwPriorityGuard::WRITE, 0);
        closeInternal();
    }
    TwDatabase::close();
    TW_LOG_INFO(s_log, this << "sqlite closed." << m_path);
}

int TwSqliteDatabase::sync() {
    TwFunctionTrace trace(s_log, "TwSqliteDatabase::sync");
    return 0;
}

int TwSqliteDatabase::truncate() {
    TwFunctionTrace trace(s_log, "TwSqliteDatabase::truncate");
    return 0;
}

int TwSqliteDatabase::drop() {
    TwFunctionTrace trace(s_log, "TwSqliteDatabase::drop");
    TwRwPriorityGuard g(m_dbLock, TwRwPriorityGuard::WRITE, 0);
    if (m_readPool) {
        TW_LOG_ERROR(s_log, this << ".drop: database is open");
        return 2;
    }
    const TwString file = m_path.getText() + u"/" + m_fileName;
    TwFileStat status;
    if (status.stat(file) == 0 && TwFileOp::unlink(file) != 0)
        TW_THROW(s_log, TwSqliteException(0, u"failed drop in unlink"));
    TW_LOG_DEBUG2(s_log, this << ".drop: dropped.");
    return 0;
}

std::shared_ptr<TwSqliteConnection> TwSqliteDatabase::getConnection(TwTxn* txn, TwPooledConnection& holder,
                                                                    Access access) {
    if (txn) {
        auto* own = static_cast<TwSqliteTxn*>(txn);
        std::shared_ptr<TwSqliteConnection> connection = own->getConnectionHolder().get();
        if (!connection)
            TW_THROW(s_log, TwSqliteException(0, u"the transaction holds no connection: it was not started"));
        return connection;
    }
    holder.acquire(access == Access::READ ? m_readPool : m_writePool);
    return holder.get();
}

TwSqliteTxn* TwSqliteDatabase::ownTxn(TwTxn* txn, const char* operation) {
    auto* own = dynamic_cast<TwSqliteTxn*>(txn);
    if (!own || own->getDatabase() != this) {
        TW_LOG_ERROR(s_log, this << "." << operation << ": txn does not belong to this database");
        return nullptr;
    }
    return own;
}

int TwSqliteDatabase::checkpoint() {
    TW_LOG_DEBUG1(s_log, "checkpoint " << m_path);
    std::shared_ptr<TwSqlitePoolManager> pool;
    {
        TW_SQLITE_FRAME_BEGIN("checkpoint")
        pool = m_writePool;
        TW_SQLITE_FRAME_END("checkpoint")
    }
    // The write connection is waited for without dbLock: its holder must stay able to commit
    // while a close waits for dbLock.
    TwPooledConnection holder;
    try {
        holder.acquire(pool);
    } catch (...) {
        TW_LOG_ERROR(s_log, "unknown Exception caught in TwSqliteDatabase::checkpoint");
        return 4;
    }
    TW_SQLITE_FRAME_BEGIN("checkpoint")
    if (m_writePool != pool) {
        TW_LOG_ERROR(s_log, this << ".checkpoint: db is not open");
        return 2;
    }
    return holder.get()->checkpoint();
    TW_SQLITE_FRAME_END("checkpoint")
}

std::unique_ptr<TwTxn> TwSqliteDatabase::createTxn() {
    TW_LOG_DEBUG2(s_log, "createTxn " << m_path);
    ReadHold hold(*this);
    std::lock_guard<std::mutex> g(m_txnLock);
    ++m_txnCounter;
    return std::make_unique<TwSqliteTxn>(m_txnCounter, this);
}

int TwSqliteDatabase::startTxn(TwSqliteTxn* txn) {
    TW_LOG_DEBUG1(s_log, "startTxn " << m_path);
    std::shared_ptr<TwSqlitePoolManager> pool;
    {
        TW_SQLITE_FRAME_BEGIN("startTxn")
        if (txn->getDatabase() != this) {
            TW_LOG_ERROR(s_log, this << ".startTxn: txn does not belong to this database");
            return 4;
        }
        {
            std::lock_guard<std::mutex> g(m_txnLock);
            if (m_openTxns.count(txn->getId())) {
                TW_LOG_ERROR(s_log, this << ".startTxn: txn is already open");
                return 0;
            }
        }
        pool = m_writePool;
        TW_SQLITE_FRAME_END("startTxn")
    }
    // Waiting for the write connection without dbLock lets the transaction that holds it
    // commit and be destroyed while a close waits for dbLock.
    try {
        txn->getConnectionHolder().acquire(pool);
    } catch (...) {
        TW_LOG_ERROR(s_log, "unknown Exception caught in TwSqliteDatabase::startTxn");
        return 4;
    }
    TW_SQLITE_FRAME_BEGIN("startTxn")
    if (m_writePool != pool || txn->getDatabase() != this) {
        // Closed (and perhaps opened again) meanwhile: the connection belongs to the old pools.
        txn->getConnectionHolder().release();
        TW_LOG_ERROR(s_log, this << ".startTxn: db is not open");
        return 2;
    }
    std::lock_guard<std::mutex> g(m_txnLock);
    const int status = txn->getConnectionHolder().get()->beginTxn();
    if (status == 0)
        m_openTxns[txn->getId()] = txn;
    else
        txn->getConnectionHolder().release();
    return status;
    TW_SQLITE_FRAME_END("startTxn")
}

int TwSqliteDatabase::commitTxn(TwSqliteTxn* txn) {
    TW_LOG_DEBUG1(s_log, "commitTxn " << m_path);
    TW_SQLITE_FRAME_BEGIN("commitTxn")
    std::shared_ptr<TwSqliteConnection> connection = txn->getConnectionHolder().get();
    if (!connection) {
        TW_LOG_ERROR(s_log, this << ".commitTxn: txn was not started");
        return 4;
    }
    // A failed END leaves the SQL transaction open on the only write connection, where the
    // next transaction would merge with it: its writes are given up at once.
    int status = 4;
    try {
        status = connection->commitTxn();
    } catch (...) {
        TW_LOG_ERROR(s_log, this << ".commitTxn: the commit failed; rolling back");
        rollbackIfOpen(*connection);
        throw;
    }
    if (status != 0) {
        TW_LOG_ERROR(s_log, this << ".commitTxn: the commit failed with status " << status << "; rolling back");
        rollbackIfOpen(*connection);
    }
    return status;
    TW_SQLITE_FRAME_END("commitTxn")
}

int TwSqliteDatabase::abortTxn(TwSqliteTxn* txn) {
    TW_LOG_DEBUG1(s_log, "abortTxn" << m_path);
    TW_SQLITE_FRAME_BEGIN("abortTxn")
    std::shared_ptr<TwSqliteConnection> connection = txn->getConnectionHolder().get();
    if (!connection) {
        TW_LOG_ERROR(s_log, this << ".abortTxn: txn was not started");
        return 4;
    }
    return connection->rollbackTxn();
    TW_SQLITE_FRAME_END("abortTxn")
}

void TwSqliteDatabase::notifyTxnDestroyed(TwSqliteTxn* txn) {
    ReadHold hold(*this);
    if (!m_readPool) {
        TW_LOG_ERROR(s_log, this << ".notifyTxnDestroyed: db is not open");
        return;
    }
    std::lock_guard<std::mutex> g(m_txnLock);
    if (m_openTxns.erase(txn->getId()) == 0)
        TW_LOG_ERROR(s_log, this << ".notifyTxnDestroyed: couldn't find txn " << txn);
}

size_t TwSqliteDatabase::getOpenTxnCount() {
    std::lock_guard<std::mutex> g(m_txnLock);
    return m_openTxns.size();
}

int TwSqliteDatabase::getRecord(const TwPath& path, TwBuf& out, TwTxn* txn) {
    TW_LOG_DEBUG1(s_log, "getRecord block-based" << m_path << " path=" << path);
    TW_SQLITE_FRAME_BEGIN("getRecord")
    TwPooledConnection holder;
    if (txn && !ownTxn(txn, "getRecord"))
        return 4;
    return getConnection(txn, holder, Access::READ)->getRecord(TwDsId(path), out);
    TW_SQLITE_FRAME_END("getRecord")
}

int TwSqliteDatabase::getBucketChangeId(int32_t bucket, int64_t& changeId) {
    TW_LOG_DEBUG1(s_log, "getBucketChangeId " << m_path << " bucket=" << bucket);
    changeId = 0;
    TW_SQLITE_FRAME_BEGIN("getBucketChangeId")
    TwPooledConnection holder;
    return getConnection(nullptr, holder, Access::READ)->getBucketChangeId(bucket, changeId);
    TW_SQLITE_FRAME_END("getBucketChangeId")
}

int TwSqliteDatabase::saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) {
    TW_LOG_DEBUG1(s_log, "saveRecord block-based" << m_path << " path=" << path);
    TW_SQLITE_FRAME_BEGIN("saveRecord")
    if (!txn) {
        TW_LOG_ERROR(s_log, this << ".saveRecord: ptxn is NULL");
        TW_THROW(s_log, TwSqliteException(0, u"ptxn was not created for saveRecord"));
    }
    if (!ownTxn(txn, "saveRecord"))
        return 4;
    TwPooledConnection holder;
    return getConnection(txn, holder, Access::WRITE)->saveRecord(TwDsId(path), data, true);
    TW_SQLITE_FRAME_END("saveRecord")
}

int TwSqliteDatabase::saveRecord(const TwPath& path, const TwRecord& record, TwTxn* txn) {
    TW_LOG_DEBUG1(s_log, "saveRecord " << m_path << " path=" << path);
    return updateRecord(path, nullptr, record, txn);
}

int TwSqliteDatabase::updateRecord(const TwPath& path, const TwRecord* previous, const TwRecord& record,
                                   TwTxn* txn) {
    TW_SQLITE_FRAME_BEGIN("updateRecord")
    if (!txn) {
        TW_LOG_ERROR(s_log, this << ".updateRecord: ptxn is NULL");
        return 4;
    }
    if (!ownTxn(txn, "updateRecord"))
        return 4;
    TwPooledConnection holder;
    std::shared_ptr<TwSqliteConnection> connection = getConnection(txn, holder, Access::WRITE);
    const TwDsId dsid(path);
    int64_t id = -1;
    // A busy lookup must not pass for a missing row, or the path would get a second one.
    int status = connection->getBaseTableID(dsid, id);
    if (status != 0 && status != 1)
        return status;
    TW_LOG_DEBUG2(s_log, "updateRecord " << m_path << " path=" << path << " base id = " << id);
    const bool stored = id >= 0;
    TwBuf data;
    packRecord(record, data);
    status = connection->insertBaseTable(id, dsid, data);
    if (status != 0)
        return status;
    if (id < 0) {
        TW_LOG_ERROR(s_log, this << ".updateRecord: no base row id for " << path);
        return 4;
    }
    TwSqliteInsertGenerator generator(m_schema);
    std::vector<TwSqliteWriteStatement> statements;
    generator.generate(id, dsid, record, previous, statements);
    if (stored && previous)
        narrowToChangedRows(*m_schema, generator, id, dsid, *previous, statements);
    return connection->executeWriteStatement(statements);
    TW_SQLITE_FRAME_END("updateRecord")
}

int TwSqliteDatabase::remove(const TwPath& path, TwTxn* txn) {
    TW_LOG_DEBUG1(s_log, "remove " << m_path << " path = " << path);
    TW_SQLITE_FRAME_BEGIN("remove")
    if (!txn) {
        TW_LOG_ERROR(s_log, this << ".remove: ptxn is NULL");
        return 4;
    }
    if (!ownTxn(txn, "remove"))
        return 4;
    TwPooledConnection holder;
    std::shared_ptr<TwSqliteConnection> connection = getConnection(txn, holder, Access::WRITE);
    const TwDsId dsid(path);
    int64_t id = -1;
    TwRecord stored(TwRecord::noStorage);
    const int status = connection->getBaseTableIDAndRecord(dsid, id, stored);
    if (id == -1 || status != 0)
        return status == 0 ? 1 : status;
    std::vector<TwSqliteWriteStatement> statements;
    TwSqliteStatement text;
    TwSqliteDeleteGenerator(m_schema).generate(text, dsid, stored, id, statements);
    if (statements.empty())
        TW_LOG_ERROR(s_log, "remove, Empty sqlite statement ##");
    // A type without tables of its own gets no statement at all, yet its TwBase row must go.
    const bool baseRow = std::any_of(statements.begin(), statements.end(), [](const TwSqliteWriteStatement& s) {
        return s.getTable() == u"TwBase";
    });
    if (!baseRow)
        statements.emplace_back(TwSqliteWriteStatement::DELETE, TwString(u"TwBase"), id,
                                "DELETE FROM `TwBase` WHERE id = " + std::to_string(id) + ";");
    return connection->executeWriteStatement(statements);
    TW_SQLITE_FRAME_END("remove")
}

int TwSqliteDatabase::executeTestSpec(TwQuery& query, const TwQuery::TestSpec* spec, TwDatabaseListener& listener,
                                      TwQuery::ResultCounters& counters, size_t specIndex,
                                      TwRecursiveMembershipTester* tester) {
    // There is no SQL for membership at any depth: with a tester, the rows are pre-selected by
    // the rest of the test spec, whole (the window is the bridge's), and tested one by one.
    std::unique_ptr<TwQuery::TestSpec> preselection;
    if (spec && tester && dynamic_cast<const TwRecursiveChildSpec*>(spec->getMemberSpec())) {
        preselection = std::make_unique<TwQuery::TestSpec>(*spec);
        preselection->setMemberSpec(nullptr);
        preselection->setResMax(-1);
        preselection->setResFirst(0);
    }
    TwSqliteQueryGenerator generator(m_schema, query, preselection ? preselection.get() : spec);
    const TwSqliteStatement statement = generator.generate();
    TwPooledConnection holder;
    std::shared_ptr<TwSqliteConnection> connection = getConnection(nullptr, holder, Access::READ);
    if (!spec) {
        TwSqliteDbListenerImpl bridge(query, listener);
        return connection->executeQuery(statement, bridge);
    }
    TwSqliteDbListenerImpl bridge(query, listener, counters, specIndex, tester);
    return connection->executeQuery(statement, bridge);
}

int TwSqliteDatabase::executeQuery(TwQuery& query, TwDatabaseListener& listener) {
    return executeQueryWithTester(query, listener, nullptr);
}

int TwSqliteDatabase::executeQueryWithTester(TwQuery& query, TwDatabaseListener& listener,
                                             TwRecursiveMembershipTester* tester) {
    TW_LOG_DEBUG2(s_log, "executeQuery " << m_path);
    try {
        ReadHold hold(*this);
        if (!m_readPool) {
            TW_LOG_ERROR(s_log, this << ".executeQuery: db is not open");
            return 2;
        }
        // One set of counters for the whole execution: the windows count across the SELECTs.
        TwQuery::ResultCounters counters;
        query.initResultCounters(counters);
        const std::vector<TwQuery::TestSpec>& specs = query.getTestSpecs();
        if (specs.empty())
            return executeTestSpec(query, nullptr, listener, counters, 0, tester);
        for (size_t i = 0; i < specs.size(); ++i) {
            const int status = executeTestSpec(query, &specs[i], listener, counters, i, tester);
            if (status != 0)
                return status;
            if (query.resultsComplete(counters))
                break;
        }
        return 0;
    } catch (const std::exception& e) {
        TW_LOG_ERROR(s_log, "Exception caught in TwSqliteDatabase::executeQuery:" << e.what());
        return 4;
    } catch (...) {
        TW_LOG_ERROR(s_log, "unknown Exception caught in TwSqliteDatabase::executeQuery");
        return 4;
    }
}

// ---------------------------------------------------------------------------------------------
// Transactions

std::ostream& operator<<(std::ostream& os, const TwSqliteTxn& txn) {
    return os << "(this=" << static_cast<const void*>(&txn) << ", id=" << txn.getId()
              << ", db=" << txn.getDatabase() << ")";
}

std::ostream& operator<<(std::ostream& os, const TwSqliteTxn* txn) {
    if (!txn)
        return os << "TwSqliteTxn(this=NULL)";
    return os << "*" << *txn;
}

TwSqliteTxn::TwSqliteTxn(int32_t id, TwSqliteDatabase* database) : m_id(id), m_database(database) {
    TwFunctionTrace trace(s_log, "TwSqliteTxn::ctor");
}

TwSqliteTxn::~TwSqliteTxn() {
    try {
        TW_LOG_DEBUG1(s_log, "dtor " << *this);
        if (TwSqliteDatabase* database = m_database.load()) {
            if (m_open)
                abort();
            m_open = false;
            database->notifyTxnDestroyed(this);
        }
    } catch (...) {
    }
    m_connection.release();
}

int TwSqliteTxn::start() {
    TW_LOG_DEBUG1(s_log, "start " << *this);
    TwSqliteDatabase* database = m_database.load();
    if (!database) {
        TW_LOG_DEBUG2(s_log, this << ".start: called after the db was closed");
        return 4;
    }
    const int status = database->startTxn(this);
    if (status == 0)
        m_open = true;
    return status;
}

int TwSqliteTxn::commit() {
    TW_LOG_DEBUG1(s_log, "commit " << *this);
    TwSqliteDatabase* database = m_database.load();
    if (!database) {
        TW_LOG_DEBUG2(s_log, this << ".commit: called after the db was closed");
        return 4;
    }
    m_open = false;
    return database->commitTxn(this);
}

int TwSqliteTxn::abort() {
    TW_LOG_DEBUG1(s_log, "abort " << *this);
    TwSqliteDatabase* database = m_database.load();
    if (!database) {
        TW_LOG_DEBUG2(s_log, this << ".abort: called after the db was closed");
        return 4;
    }
    m_open = false;
    return database->abortTxn(this);
}

void TwSqliteTxn::notifyDbClosed(TwSqliteDatabase* database) {
    TW_LOG_DEBUG1(s_log, "notifyDbClosed");
    if (database == m_database.load()) {
        m_database = nullptr;
        return;
    }
    TW_LOG_ERROR(s_log, this << ".notifyDbClosed: called with a different db from the txn db");
}
