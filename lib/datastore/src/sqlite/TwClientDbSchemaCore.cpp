#include "TwClientDbSchemaCore.h"

#include <mutex>
#include <ostream>
#include <string>

#include "TwDsId.h"
#include "TwException.h"
#include "TwFileOp.h"
#include "TwFileStat.h"
#include "TwLog.h"
#include "TwPlatformDiskSpace.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

std::mutex s_observerLock;
std::function<void(TwClientDbSchemaCore::Step)> s_observer;

std::string nativeOf(const TwPath& path) { return toUtf8(path.getText()); }

}  // namespace

TwClientSchemaInfo::TwClientSchemaInfo() = default;

TwClientSchemaInfo::~TwClientSchemaInfo() = default;

void TwClientSchemaInfo::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("revision", m_revision, kKeep);
}

std::ostream& operator<<(std::ostream& os, const TwClientSchemaInfo& info) { return os << info.getRevision(); }

TwClientDbSchemaHost::~TwClientDbSchemaHost() = default;

TwClientDbSchemaCore::TwClientDbSchemaCore(TwLogCategory* log, const TwClientDbSchemaTexts& texts)
    : m_log(log), m_texts(texts) {}

void TwClientDbSchemaCore::setStepObserver(std::function<void(Step)> observer) {
    std::lock_guard<std::mutex> g(s_observerLock);
    s_observer = std::move(observer);
}

void TwClientDbSchemaCore::observe(Step step) {
    std::function<void(Step)> observer;
    {
        std::lock_guard<std::mutex> g(s_observerLock);
        observer = s_observer;
    }
    if (observer)
        observer(step);
}

TwPath TwClientDbSchemaCore::siblingPath(const TwPath& directory, const TwString& suffix) {
    return TwPath(directory.getText() + suffix, u'/');
}

bool TwClientDbSchemaCore::exists(const TwPath& path) {
    TwFileStat status;
    return status.stat(path.getText()) == 0;
}

void TwClientDbSchemaCore::removeAny(const TwPath& path) {
    TwFileStat status;
    const int statResult = status.stat(path.getText());
    if (statResult != 0)
        TW_THROW(m_log, TwFileException(statResult));
    const int result = status.isDirectory() ? TwFileOp::rmdir(path.getText(), true) : TwFileOp::unlink(path.getText());
    if (result != 0)
        TW_THROW(m_log, TwFileException(result));
}

std::unique_ptr<TwDatabase> TwClientDbSchemaCore::initDb(const TwPath& directory, TwClientDbSchemaHost& host) {
    std::unique_ptr<TwDatabase> database;
    std::unique_ptr<TwDatabase> destination;
    try {
        TW_LOG_INFO(m_log, "initDb: " << directory);
        restoreIntermediateFile(directory);
        if (!exists(directory)) {
            TW_LOG_INFO(m_log, "Creating new DB with current schema");
            database = host.openDb(directory);
            host.writeSchemaInfo(host.getApplicationInfo(), *database);
            return database;
        }
        const uint32_t applicationRevision = host.getApplicationRevision();
        for (;;) {
            TW_LOG(m_log, m_texts.openingExistingLevel, "opening existing DB");
            database = host.openDb(directory);
            // Measured once the database is open, so that a directory left empty by an
            // interrupted creation has the size of the database it now holds.
            const int64_t freeSpace = TwPlatform::getFreeDiskSpace(nativeOf(directory));
            const int64_t size = TwPlatform::getDirectorySize(nativeOf(directory));
            std::unique_ptr<TwClientSchemaInfo> info = host.readSchemaInfo(*database);
            if (info->getRevision() == applicationRevision) {
                TW_LOG(m_log, m_texts.upToDateLevel,
                       m_texts.upToDatePrefix << info->getRevision() << m_texts.upToDateSuffix);
                return database;
            }
            if (applicationRevision < info->getRevision()) {
                TW_LOG_ERROR(m_log, m_texts.aheadPrefix << *info << m_texts.aheadMiddle << applicationRevision);
                TW_THROW(m_log, TwDbMigrationException(m_texts.aheadException, TwString()));
            }
            if (freeSpace <= 0)
                diskStatisticsFailure(freeSpace);
            if (size <= 0)
                diskStatisticsFailure(size);
            const int64_t need = 3 * size;
            if (static_cast<uint64_t>(freeSpace) < static_cast<uint64_t>(need)) {
                const std::string message = "Not enough free disk space left on the drive. Need at least " +
                                            std::to_string(need) + m_texts.notEnoughSpaceSuffix;
                TW_LOG_ERROR(m_log, message);
                TW_THROW(m_log, TwDbMigrationException(fromUtf8(message), TwString()));
            }
            TW_LOG_INFO(m_log, "Free Space = " << freeSpace << m_texts.sizeLabel << size << " Bytes.");
            const uint32_t revision = info->getRevision() + 1;
            TwDbMigration& migrator = host.getMigrator(revision - 1);
            TW_LOG_INFO(m_log, "Performing migration to revision " << revision << " with migrator "
                                                                   << host.getMigratorName(revision - 1));
            const TwPath destinationPath = initMigrationDstPath(directory, revision);
            destination = host.openDb(destinationPath);
            migrator.migrate(*database, *destination);
            info->setRevision(revision);
            host.writeSchemaInfo(*info, *destination);
            observe(STEP_MIGRATION_BUILT);
            swapDb(std::move(database), std::move(destination), directory, destinationPath);
        }
    } catch (const TwException& e) {
        TW_LOG_ERROR(m_log, "initDb failed with exception " << e);
        // Closed before they go, so that the database manager forgets them.
        if (destination)
            destination->close();
        if (database)
            database->close();
        destination.reset();
        database.reset();
        host.postFailureEvent();
        throw;
    }
}

void TwClientDbSchemaCore::diskStatisticsFailure(int64_t value) {
    const int32_t code = static_cast<int32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    std::string message;
    if (code <= 0 && code >= -4)
        message = m_texts.diskCodeMessages[-code];
    else
        message = "Error " + std::to_string(code) + m_texts.otherDiskCodeSuffix;
    TW_LOG_ERROR(m_log, message);
    TW_THROW(m_log, TwDbMigrationException(fromUtf8(message), TwString()));
}

bool TwClientDbSchemaCore::loadSchemaInfo(TwDatabase& database, TwClientSchemaInfo& info) {
    const TwDsId id = TwDsIdManager::instance().getClientSchemaInfoDsId();
    TwRecord record(TwRecord::noStorage);
    const int status = database.getRecord(id, record, nullptr);
    if (status == DB_OK) {
        info.load(record);
        TW_LOG_INFO(m_log, m_texts.infoLoaded << info.getRevision());
        return true;
    }
    if (status == DB_NOT_FOUND) {
        info.setRevision(0);
        info.setPath(id);
        TW_LOG_INFO(m_log, m_texts.infoNotFound << info.getRevision());
        return false;
    }
    TW_LOG_ERROR(m_log, "getSchemaInfo: lookup failed with status " << status);
    TW_THROW(m_log, TwDbMigrationException(m_texts.infoUnreadable, TwString()));
}

void TwClientDbSchemaCore::saveSchemaInfo(TwClientSchemaInfo& info, const TwString& typeName,
                                          TwDatabase& database) {
    TwRecord record;
    // The application schema is a subclass of the stored type: the record takes the stored one.
    record.setObjectType(TwObjectType(typeName));
    info.save(record);
    const TwDsId id = TwDsIdManager::instance().getClientSchemaInfoDsId();
    std::unique_ptr<TwTxn> txn = database.createTxn();
    int status = txn->start();
    if (status == DB_OK)
        status = database.saveRecord(id, record, txn.get());
    if (status == DB_OK)
        status = txn->commit();
    if (status != DB_OK) {
        TW_LOG_ERROR(m_log, m_texts.infoSaveFailed << status);
        // Deleting the transaction without a commit rolls it back.
        txn.reset();
        TW_THROW(m_log, TwDbMigrationException(m_texts.infoNotSaved, TwString()));
    }
}

TwPath TwClientDbSchemaCore::initMigrationDstPath(const TwPath& directory, uint32_t revision) {
    const TwPath destination = siblingPath(directory, u"_rev_" + fromUtf8(std::to_string(revision)));
    if (exists(destination)) {
        TW_LOG_INFO(m_log, "initMigrationDstPath: unlinking files at " << destination);
        removeAny(destination);
    }
    return destination;
}

void TwClientDbSchemaCore::swapDb(std::unique_ptr<TwDatabase> oldDb, std::unique_ptr<TwDatabase> newDb,
                                  const TwPath& directory, const TwPath& destination) {
    TW_LOG_INFO(m_log, "swapping db at " << directory << " with db at " << destination);
    if (oldDb && oldDb->isOpen())
        oldDb->close();
    if (newDb && newDb->isOpen())
        newDb->close();
    const TwPath swap = siblingPath(directory, u"_swap");
    observe(STEP_SWAP_REMOVE_OLD_SWAP);
    if (exists(swap))
        removeAny(swap);
    observe(STEP_SWAP_MOVE_OLD);
    int result = TwFileOp::move(directory.getText(), swap.getText(), false, true);
    if (result != 0)
        TW_THROW(m_log, TwFileException(result));
    observe(STEP_SWAP_MOVE_NEW);
    result = TwFileOp::move(destination.getText(), directory.getText(), false, true);
    if (result != 0)
        TW_THROW(m_log, TwFileException(result));
    observe(STEP_SWAP_REMOVE_SWAP);
    result = TwFileOp::rmdir(swap.getText(), true);
    if (result != 0)
        TW_THROW(m_log, TwFileException(result));
    observe(STEP_SWAP_DONE);
}

void TwClientDbSchemaCore::restoreIntermediateFile(const TwPath& directory) {
    if (exists(directory))
        return;
    const TwPath swap = siblingPath(directory, u"_swap");
    if (!exists(swap))
        return;
    TW_LOG_INFO(m_log, "found intermediate file at " << swap << " - restoring");
    const int result = TwFileOp::move(swap.getText(), directory.getText(), true, true);
    if (result != 0 || !exists(directory)) {
        // Going on would create an empty database in D and the next swap would delete the
        // only copy of the records: stop and leave the swap folder for the user or a later try.
        TW_LOG_ERROR(m_log, "could not restore the database from " << swap << ": error " << result);
        TW_THROW(m_log, TwDbMigrationException(u"Failed to restore the database from its swap folder",
                                               swap.getText()));
    }
}
