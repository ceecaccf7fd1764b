#include "TwClientCacheDbSchema.h"

#include <sqlite3.h>

#include "TwDatabaseManager.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwRecordSchema.h"
#include "TwSqliteDatabase.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "cache.schema");

namespace {

const char16_t* const kTypeName = u"TwClientCacheSchemaInfo";

const TwObjectFactoryT<TwClientCacheSchemaInfo> s_factory(typeid(TwClientCacheSchemaInfo), kTypeName,
                                                           u"TwDatastoreObject");

const TwClientDbSchemaTexts kTexts = {
    TW_LEVEL_DEBUG2,
    "cash db Schema ",
    " up to date",
    TW_LEVEL_INFO,
    "The older schema ",
    " ahead of the newer schema ",
    u"Invalid DB schema: cache DB schema ahead of applications schema",
    " to continue cache database migration.",
    " Bytes, Current cache DB Size = ",
    {"Failed to retrieve free space left on the drive before cache migration: Result Empty",
     "Failed to allocate memory to compute free disk space before cache migration",
     "Invalid result by statfs64() while computing free disk space",
     "Cache db path is empty when compute size of Cache DB before cache migration",
     "Error reading a file or directory entry using cross platform directory iterator"},
    " while computing disk statistics before cache migration",
    "getSchemaInfo: not found, returning default: ",
    "getSchemaInfo: found: ",
    u"Failed to retrieve schema info from cache db",
    "failed to save schema info to cache db: db status ",
    u"Failed to save schema info to cache db",
};

// The compiled-in empty record schema: the database keeps only its base table.
std::shared_ptr<TwXmlSchemaData> cacheSchemaData() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::EMPTY).getSchemaData();
    return data;
}

}  // namespace

TwClientCacheSchemaInfo::TwClientCacheSchemaInfo() = default;

TwClientCacheSchemaInfo::~TwClientCacheSchemaInfo() = default;

TwClientCacheDbSchema::TwClientCacheDbSchema() : m_core(s_log, kTexts) {
    setRevision(0);
    m_migrators.push_back(std::make_unique<TwClientCacheSqliteMigration>());
    setRevision(static_cast<uint32_t>(m_migrators.size()));
    setPath(TwDsIdManager::instance().getClientSchemaInfoDsId());
}

TwClientCacheDbSchema::~TwClientCacheDbSchema() = default;

std::unique_ptr<TwDatabase> TwClientCacheDbSchema::initDb(const TwPath& directory) {
    return m_core.initDb(directory, *this);
}

std::unique_ptr<TwClientCacheSchemaInfo> TwClientCacheDbSchema::getSchemaInfo(TwDatabase& database) {
    auto info = std::make_unique<TwClientCacheSchemaInfo>();
    m_core.loadSchemaInfo(database, *info);
    return info;
}

void TwClientCacheDbSchema::saveSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database) {
    m_core.saveSchemaInfo(info, kTypeName, database);
}

std::unique_ptr<TwDatabase> TwClientCacheDbSchema::openCacheDb(const TwPath& directory) {
    TW_LOG_INFO(s_log, "Opening cache db using sqlite");
    auto database = std::make_unique<TwSqliteDatabase>(directory, cacheSchemaData(), u"default_db.sqlite",
                                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    TwDatabaseManager::setClientDefaults(*database);
    database->setCacheSize(16000000);
    database->setPageSize(65536);
    database->open();
    return database;
}

TwPath TwClientCacheDbSchema::initMigrationDstPath(const TwPath& directory, uint32_t revision) {
    return m_core.initMigrationDstPath(directory, revision);
}

void TwClientCacheDbSchema::swapDb(std::unique_ptr<TwDatabase> oldDb, std::unique_ptr<TwDatabase> newDb,
                                    const TwPath& directory, const TwPath& destination) {
    m_core.swapDb(std::move(oldDb), std::move(newDb), directory, destination);
}

void TwClientCacheDbSchema::restoreIntermediateFile(const TwPath& directory) {
    m_core.restoreIntermediateFile(directory);
}

uint32_t TwClientCacheDbSchema::getApplicationRevision() const { return getRevision(); }

TwDbMigration& TwClientCacheDbSchema::getMigrator(uint32_t index) { return *m_migrators.at(index); }

TwString TwClientCacheDbSchema::getMigratorName(uint32_t index) const { return m_migrators.at(index)->getName(); }

std::unique_ptr<TwDatabase> TwClientCacheDbSchema::openDb(const TwPath& directory) {
    return openCacheDb(directory);
}

std::unique_ptr<TwClientSchemaInfo> TwClientCacheDbSchema::readSchemaInfo(TwDatabase& database) {
    return getSchemaInfo(database);
}

void TwClientCacheDbSchema::writeSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database) {
    saveSchemaInfo(info, database);
}

TwClientSchemaInfo& TwClientCacheDbSchema::getApplicationInfo() { return *this; }

void TwClientCacheDbSchema::postFailureEvent() {
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwClientCacheMigrationProgressEvent>(3, TwString(), 0, 0), 0);
}
