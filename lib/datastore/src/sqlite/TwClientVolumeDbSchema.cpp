#include "TwClientVolumeDbSchema.h"

#include <sqlite3.h>

#include "TwDatabaseManager.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwRecordSchema.h"
#include "TwSqliteDatabase.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "volume.schema");

namespace {

const char16_t* const kTypeName = u"TwClientVolumeSchemaInfo";

const TwObjectFactoryT<TwClientVolumeSchemaInfo> s_factory(typeid(TwClientVolumeSchemaInfo), kTypeName,
                                                           u"TwDatastoreObject");

const TwClientDbSchemaTexts kTexts = {
    TW_LEVEL_INFO,
    "volume db Schema ",
    " up to date, sqliteMigrate = 0",
    TW_LEVEL_DEBUG2,
    "Volume DB schema ",
    " ahead of application schema ",
    u"Invalid DB schema: Volume DB schema ahead of applications schema",
    " to continue database migration.",
    " Bytes, Current Vol DB Size = ",
    {"Failed to retrieve free space left on the drive before volume migration: Result Empty",
     "Failed to allocate memory to compute free disk space before volume migration",
     "Invalid result iby statfs64() while computing free disk space",
     "Volume path is empty when compute size of Volume DB before volume migration",
     "Error reading a file or directory entry using cross platform directory iterator"},
    " while computing disk statistics before volume migration",
    "getSchemaInfo: info not found, returning default: ",
    "getSchemaInfo: loaded info: ",
    u"Failed to retrieve schema info for a record",
    "failed to save schema info: db status ",
    u"Failed to save schema info",
};

// The compiled-in datastore record schema, read once.
std::shared_ptr<TwXmlSchemaData> volumeSchemaData() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

}  // namespace

TwClientVolumeSchemaInfo::TwClientVolumeSchemaInfo() = default;

TwClientVolumeSchemaInfo::~TwClientVolumeSchemaInfo() = default;

TwClientVolumeDbSchema::TwClientVolumeDbSchema() : m_core(s_log, kTexts) {
    setRevision(0);
    m_migrators.push_back(std::make_unique<TwClientSqliteMigration>());
    setRevision(static_cast<uint32_t>(m_migrators.size()));
    setPath(TwDsIdManager::instance().getClientSchemaInfoDsId());
}

TwClientVolumeDbSchema::~TwClientVolumeDbSchema() = default;

std::unique_ptr<TwDatabase> TwClientVolumeDbSchema::initDb(const TwPath& directory) {
    return m_core.initDb(directory, *this);
}

std::unique_ptr<TwClientVolumeSchemaInfo> TwClientVolumeDbSchema::getSchemaInfo(TwDatabase& database) {
    auto info = std::make_unique<TwClientVolumeSchemaInfo>();
    m_core.loadSchemaInfo(database, *info);
    return info;
}

void TwClientVolumeDbSchema::saveSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database) {
    m_core.saveSchemaInfo(info, kTypeName, database);
}

std::unique_ptr<TwDatabase> TwClientVolumeDbSchema::openVolumeDb(const TwPath& directory) {
    TW_LOG_INFO(s_log, "Opening vol db using sqlite");
    auto database = std::make_unique<TwSqliteDatabase>(directory, volumeSchemaData(), u"default_db.sqlite",
                                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    TwDatabaseManager::setClientDefaults(*database);
    database->setCacheSize(16000000);
    database->setPageSize(65536);
    database->setLocks(20000);
    database->open();
    return database;
}

TwPath TwClientVolumeDbSchema::initMigrationDstPath(const TwPath& directory, uint32_t revision) {
    return m_core.initMigrationDstPath(directory, revision);
}

void TwClientVolumeDbSchema::swapDb(std::unique_ptr<TwDatabase> oldDb, std::unique_ptr<TwDatabase> newDb,
                                    const TwPath& directory, const TwPath& destination) {
    m_core.swapDb(std::move(oldDb), std::move(newDb), directory, destination);
}

void TwClientVolumeDbSchema::restoreIntermediateFile(const TwPath& directory) {
    m_core.restoreIntermediateFile(directory);
}

uint32_t TwClientVolumeDbSchema::getApplicationRevision() const { return getRevision(); }

TwDbMigration& TwClientVolumeDbSchema::getMigrator(uint32_t index) { return *m_migrators.at(index); }

TwString TwClientVolumeDbSchema::getMigratorName(uint32_t index) const { return m_migrators.at(index)->getName(); }

std::unique_ptr<TwDatabase> TwClientVolumeDbSchema::openDb(const TwPath& directory) {
    return openVolumeDb(directory);
}

std::unique_ptr<TwClientSchemaInfo> TwClientVolumeDbSchema::readSchemaInfo(TwDatabase& database) {
    return getSchemaInfo(database);
}

void TwClientVolumeDbSchema::writeSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database) {
    saveSchemaInfo(info, database);
}

TwClientSchemaInfo& TwClientVolumeDbSchema::getApplicationInfo() { return *this; }

void TwClientVolumeDbSchema::postFailureEvent() {
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwClientVolumeMigrationProgressEvent>(3, TwString(), 0, 0), 0);
}
