#pragma once
// The frame of one migration step of the local volume database: every record of the old
// database is read through one exhaustive query, turned into its new form by transformRecord,
// and saved under its key ("p") into the new database in transactions of 10000 records, with
// progress posted as TwClientVolumeMigrationProgressEvent (0 started, 1 per record, 2
// finished). Saving through the new database rebuilds every SQL row of the record under the
// new schema. Every failure ends migrate with a TwException (TwDbMigrationException from this
// class); the destination then holds the batches committed before it, and nothing of the
// batch in progress.
//
// Tombstones ("d" true) and records with a negative change id are carried over like every
// other record: the query asks for deleted records too and ignores the lowest change id.
#include <cstdint>
#include <memory>

#include "TwDatabase.h"
#include "TwString.h"

class TwClientVolumeMigration : public virtual TwDbMigration {
public:
    // Records per transaction.
    static const int32_t kBatchSize = 10000;

    explicit TwClientVolumeMigration(const TwString& name);
    // Deletes a transaction still held (rolling it back).
    ~TwClientVolumeMigration() override;

    void migrate(TwDatabase& source, TwDatabase& destination) override;
    void migrateRecord(const TwRecord& record) override;
    void prepareMigration() override;

    const TwString& getName() const { return m_name; }
    uint32_t getMigratedCount() const { return m_migratedCount; }
    // Records saved in the transaction in progress.
    int32_t getBatchCount() const { return m_batchCount; }
    // The database of the run in progress or last run (not owned); null before the first run.
    TwDatabase* getDestination() const { return m_destination; }
    // Whether a transaction is held (only while a run is in progress).
    bool hasTxn() const { return m_txn != nullptr; }

private:
    TwDatabase* m_destination = nullptr;
    std::unique_ptr<TwTxn> m_txn;
    TwString m_name;
    int32_t m_batchCount = 0;
    uint32_t m_migratedCount = 0;
};

// Feeds each record of the source's query to the migration; the record is freed afterwards,
// also when the migration throws.
class TwClientVolumeMigrationListener : public TwDatabaseListener {
public:
    explicit TwClientVolumeMigrationListener(TwClientVolumeMigration* migration) : m_migration(migration) {}
    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override;

private:
    TwClientVolumeMigration* m_migration;
};

// The volume database's registered step, "Sqlite Volume Migration": records go over unchanged.
class TwClientSqliteMigration : public TwClientVolumeMigration {
public:
    TwClientSqliteMigration();
    bool transformRecord(const TwRecord& oldRecord, TwRecord& newRecord) override;
};
