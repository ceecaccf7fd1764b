#include "TwDatabase.h"

#include <algorithm>

#include "TwBuf.h"
#include "TwLog.h"
#include "TwQuery.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_managerLog, "datastore.database_manager");

TwTxn::~TwTxn() = default;

TwDbMigration::~TwDbMigration() = default;

TwDatabase::TwDatabase() = default;

TwDatabase::~TwDatabase() = default;

void TwDatabase::open() {
    m_open = true;
    TwDatabaseManager::instance().registerDatabase(this);
}

void TwDatabase::close() {
    m_open = false;
    TwDatabaseManager::instance().unregisterDatabase(this);
}

int TwDatabase::sync() { return 0; }

int TwDatabase::checkpoint() { return 0; }

int TwDatabase::hasRecord(const TwPath&, TwTxn*) { return 4; }

int TwDatabase::getRecord(const TwPath& path, TwRecord& out, TwTxn* txn) {
    auto buffer = std::make_unique<TwBuf>();
    const int status = getRecord(path, *buffer, txn);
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

int TwDatabase::getBucketChangeId(int32_t, int64_t& changeId) {
    changeId = 0;
    return 4;
}

bool TwDatabase::isThreadSafe() { return false; }

void TwResultCountListener::handleRecord(TwQuery&, std::unique_ptr<TwRecord>) { ++m_count; }

TwDatabaseManager& TwDatabaseManager::instance() {
    // Never destroyed: databases closed by static destructors still unregister.
    static TwDatabaseManager* manager = new TwDatabaseManager();
    return *manager;
}

void TwDatabaseManager::registerDatabase(TwDatabase* database) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_registry.push_back(database);
}

void TwDatabaseManager::unregisterDatabase(TwDatabase* database) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = std::find(m_registry.begin(), m_registry.end(), database);
    if (it != m_registry.end())
        m_registry.erase(it);
}

void TwDatabaseManager::checkpointDatabases() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TW_LOG_DEBUG1(s_managerLog, "checkpointing DBs");
    for (TwDatabase* database : m_registry) {
        if (database->isOpen())
            database->checkpoint();
    }
}

size_t TwDatabaseManager::registrations(const TwDatabase* database) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return static_cast<size_t>(std::count(m_registry.begin(), m_registry.end(), database));
}
