#pragma once
// The frame of one migration step of the client's cache database: the volume migration's frame
// (transactions of 10000 records, progress events, failures as exceptions) over every record of
// the source, with TwClientCacheMigrationProgressEvent as its progress. A TwFileCacheRecord is
// saved at the key the file cache itself uses ("/" + cache name + the group path's components +
// group key), any other record at its "p".
#include <cstdint>
#include <memory>

#include "TwDatabase.h"
#include "TwString.h"

class TwClientCacheMigration : public virtual TwDbMigration {
public:
    static const int32_t kBatchSize = 10000;

    explicit TwClientCacheMigration(const TwString& name);
    ~TwClientCacheMigration() override;

    void migrate(TwDatabase& source, TwDatabase& destination) override;
    // A TwFileCacheRecord must load as one (the load's exception passes on); another record
    // without "p" throws TwDbMigrationException "Key not found to save migrated record".
    void migrateRecord(const TwRecord& record) override;
    void prepareMigration() override;

    const TwString& getName() const { return m_name; }
    int32_t getMigratedCount() const { return m_migratedCount; }

private:
    TwDatabase* m_destination = nullptr;
    std::unique_ptr<TwTxn> m_txn;
    TwString m_name;
    int32_t m_batchCount = 0;
    int32_t m_migratedCount = 0;
};

class TwClientCacheMigrationListener : public TwDatabaseListener {
public:
    explicit TwClientCacheMigrationListener(TwClientCacheMigration* migration) : m_migration(migration) {}
    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override;

private:
    TwClientCacheMigration* m_migration;
};

// The cache database's registered step, "cache migration": records go over unchanged.
class TwClientCacheSqliteMigration : public TwClientCacheMigration {
public:
    TwClientCacheSqliteMigration();
    bool transformRecord(const TwRecord& oldRecord, TwRecord& newRecord) override;
};
