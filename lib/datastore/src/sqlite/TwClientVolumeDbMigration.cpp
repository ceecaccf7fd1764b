#include "TwClientVolumeDbMigration.h"

#include "TwException.h"
#include "TwLog.h"
#include "TwPath.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "volume.schema.migration");

namespace {

void postProgress(int32_t state, const TwString& key, uint32_t count) {
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwClientVolumeMigrationProgressEvent>(state, key, static_cast<int32_t>(count), 0), 0);
}

}  // namespace

TwClientVolumeMigration::TwClientVolumeMigration(const TwString& name) : m_name(name) {}

TwClientVolumeMigration::~TwClientVolumeMigration() = default;

void TwClientVolumeMigration::prepareMigration() {}

void TwClientVolumeMigration::migrate(TwDatabase& source, TwDatabase& destination) {
    TW_LOG_INFO(s_log, m_name << " - migrating...");
    m_destination = &destination;
    postProgress(0, TwString(), m_migratedCount);
    try {
        m_txn.reset();
        m_txn = destination.createTxn();
        m_txn->start();
        prepareMigration();
        TwQuery query;
        query.setName(u"client volume:ALL_RECORDS_FOR_MIGRATION");
        query.setPath(TwPath(u"/", u'/'));
        // Every record goes over: deleted ones (tombstones) and those with a negative change id
        // included, or the new database would forget deletions it must still report.
        query.setNotifyMask(TwQuery::NOTIFY_LIVE | TwQuery::NOTIFY_DELETED_EXECUTE);
        query.setChidMin(0, true);
        TwClientVolumeMigrationListener listener(this);
        int status = source.executeQuery(query, listener);
        if (status != 0) {
            TW_LOG_ERROR(s_log, "executeQuery failed with status " << status);
            TW_THROW(s_log, TwDbMigrationException(u"Initial exhaustive query for migration failed", TwString()));
        }
        status = m_txn->commit();
        if (status != 0) {
            TW_LOG_ERROR(s_log, "txn commit failed with status " << status);
            TW_THROW(s_log, TwDbMigrationException(u"Initial exhaustive transaction commit failed", TwString()));
        }
        m_txn.reset();
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "migrate failed with exception " << e);
        // Deleting the started transaction rolls back the batch in progress.
        m_txn.reset();
        throw;
    }
    postProgress(2, TwString(), m_migratedCount);
    TW_LOG_INFO(s_log, m_name << " - finished migration.  " << m_migratedCount << " records migrated");
}

void TwClientVolumeMigration::migrateRecord(const TwRecord& record) {
    TwRecord migrated;
    if (!transformRecord(record, migrated))
        return;
    TwPath key(u"", u'/');
    if (migrated.get("p", key) != 0) {
        TW_LOG_ERROR(s_log, "could not retrieve primary key from migrated record: pre-migration "
                                << record << " post-migration " << migrated);
        TW_THROW(s_log, TwDbMigrationException(u"Key not found to save migrated record", TwString()));
    }
    const int status = m_destination->saveRecord(key, migrated, m_txn.get());
    if (status != 0) {
        TW_LOG_ERROR(s_log, "save failed at " << key << " with status " << status);
        TW_THROW(s_log, TwDbMigrationException(u"save failed for migrated record", TwString()));
    }
    TW_LOG_DEBUG2(s_log, "Migrated record at key " << key);
    postProgress(1, key.getText(), m_migratedCount);
    if (++m_batchCount == kBatchSize) {
        const int committed = m_txn->commit();
        if (committed != 0) {
            TW_LOG_ERROR(s_log, "txn commit failed with status " << committed);
            TW_THROW(s_log, TwDbMigrationException(u"saveRecord transaction commit failed", TwString()));
        }
        // The committed transaction still holds the only write connection: it goes first.
        m_txn.reset();
        m_txn = m_destination->createTxn();
        m_txn->start();
        m_batchCount = 0;
        TW_LOG_INFO(s_log, "Committed batch: " << m_migratedCount + 1 << " records migrated");
    }
    ++m_migratedCount;
}

void TwClientVolumeMigrationListener::handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) {
    m_migration->migrateRecord(*record);
}

TwClientSqliteMigration::TwClientSqliteMigration() : TwClientVolumeMigration(u"Sqlite Volume Migration") {}

bool TwClientSqliteMigration::transformRecord(const TwRecord& oldRecord, TwRecord& newRecord) {
    newRecord = oldRecord;
    return true;
}
