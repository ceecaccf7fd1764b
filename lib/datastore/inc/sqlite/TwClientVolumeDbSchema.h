#pragma once
// The local volume's database ("lvol.db" in the user's data directory) as the running build
// expects it: created with the compiled-in datastore schema, stamped with its schema revision,
// and migrated one revision at a time before the local volume mounts it.
//
//     TwClientVolumeDbSchema schema;
//     std::unique_ptr<TwDatabase> db = schema.initDb(TwPath(dataDir + u"/lvol.db", u'/'));
//
// initDb runs on the thread that builds the engine, before anything else uses the directory;
// it takes no locks. Its failures are TwException: TwDbMigrationException (a database ahead of
// the build, an unreadable or unsaved schema info, too little or unreadable disk space, a swap
// folder that cannot be moved back, a failed migrator) and TwFileException (a file operation of
// the swap). Each is announced with a TwClientVolumeMigrationProgressEvent of kind 3 before it
// leaves; nothing ends the process here, so the caller reports and stops cleanly.
#include <cstdint>
#include <memory>
#include <vector>

#include "TwClientDbSchemaCore.h"
#include "TwClientVolumeDbMigration.h"

// The schema revision stored in a volume database (type "TwClientVolumeSchemaInfo").
class TwClientVolumeSchemaInfo : public TwClientSchemaInfo {
public:
    TwClientVolumeSchemaInfo();
    ~TwClientVolumeSchemaInfo() override;
};

class TwClientVolumeDbSchema : public TwClientVolumeSchemaInfo, private TwClientDbSchemaHost {
public:
    // One migrator, "Sqlite Volume Migration"; revision 1; the client schema-info id.
    TwClientVolumeDbSchema();
    ~TwClientVolumeDbSchema() override;

    // The open database of the directory at the application's revision; the caller owns it.
    std::unique_ptr<TwDatabase> initDb(const TwPath& directory);
    // The stored schema info, revision 0 when there is none; TwDbMigrationException "Failed to
    // retrieve schema info for a record" when the lookup fails.
    std::unique_ptr<TwClientVolumeSchemaInfo> getSchemaInfo(TwDatabase& database);
    // TwDbMigrationException "Failed to save schema info" when the save or commit fails.
    void saveSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database);
    // A SQLite database "default_db.sqlite" in the directory with the datastore schema, the
    // client defaults, a 16000000 cache, 65536-byte pages and 20000 locks, open.
    std::unique_ptr<TwDatabase> openVolumeDb(const TwPath& directory);
    TwPath initMigrationDstPath(const TwPath& directory, uint32_t revision);
    void swapDb(std::unique_ptr<TwDatabase> oldDb, std::unique_ptr<TwDatabase> newDb, const TwPath& directory,
                const TwPath& destination);
    void restoreIntermediateFile(const TwPath& directory);

    size_t getMigratorCount() const { return m_migrators.size(); }
    TwClientVolumeMigration& getVolumeMigrator(size_t index) { return *m_migrators.at(index); }

private:
    uint32_t getApplicationRevision() const override;
    TwDbMigration& getMigrator(uint32_t index) override;
    TwString getMigratorName(uint32_t index) const override;
    std::unique_ptr<TwDatabase> openDb(const TwPath& directory) override;
    std::unique_ptr<TwClientSchemaInfo> readSchemaInfo(TwDatabase& database) override;
    void writeSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database) override;
    TwClientSchemaInfo& getApplicationInfo() override;
    void postFailureEvent() override;

    std::vector<std::unique_ptr<TwClientVolumeMigration>> m_migrators;
    TwClientDbSchemaCore m_core;
};
