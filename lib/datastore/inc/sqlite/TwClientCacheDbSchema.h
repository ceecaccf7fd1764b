#pragma once
// The file cache's database ("filecache.db" in the user's data directory), created, verified
// and migrated as the volume database is (TwClientVolumeDbSchema.h: the same revisions, free
// space rule, "_rev_" and "_swap" folders and recovery), with the compiled-in empty record
// schema (the SQLite database has only its base table), its own schema-info type
// "TwClientCacheSchemaInfo" at the same client schema-info id, the migrator "cache migration",
// TwClientCacheMigrationProgressEvent and its own texts.
#include <cstdint>
#include <memory>
#include <vector>

#include "TwClientCacheDbMigration.h"
#include "TwClientDbSchemaCore.h"

class TwClientCacheSchemaInfo : public TwClientSchemaInfo {
public:
    TwClientCacheSchemaInfo();
    ~TwClientCacheSchemaInfo() override;
};

class TwClientCacheDbSchema : public TwClientCacheSchemaInfo, private TwClientDbSchemaHost {
public:
    // One migrator, "cache migration"; revision 1; the client schema-info id.
    TwClientCacheDbSchema();
    ~TwClientCacheDbSchema() override;

    std::unique_ptr<TwDatabase> initDb(const TwPath& directory);
    // TwDbMigrationException "Failed to retrieve schema info from cache db" when the lookup fails.
    std::unique_ptr<TwClientCacheSchemaInfo> getSchemaInfo(TwDatabase& database);
    // TwDbMigrationException "Failed to save schema info to cache db" when the save fails.
    void saveSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database);
    // A SQLite database "default_db.sqlite" in the directory with the empty schema, the client
    // defaults, a 16000000 cache and 65536-byte pages, open.
    std::unique_ptr<TwDatabase> openCacheDb(const TwPath& directory);
    TwPath initMigrationDstPath(const TwPath& directory, uint32_t revision);
    void swapDb(std::unique_ptr<TwDatabase> oldDb, std::unique_ptr<TwDatabase> newDb, const TwPath& directory,
                const TwPath& destination);
    void restoreIntermediateFile(const TwPath& directory);

    size_t getMigratorCount() const { return m_migrators.size(); }

private:
    uint32_t getApplicationRevision() const override;
    TwDbMigration& getMigrator(uint32_t index) override;
    TwString getMigratorName(uint32_t index) const override;
    std::unique_ptr<TwDatabase> openDb(const TwPath& directory) override;
    std::unique_ptr<TwClientSchemaInfo> readSchemaInfo(TwDatabase& database) override;
    void writeSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database) override;
    TwClientSchemaInfo& getApplicationInfo() override;
    void postFailureEvent() override;

    std::vector<std::unique_ptr<TwClientCacheMigration>> m_migrators;
    TwClientDbSchemaCore m_core;
};
