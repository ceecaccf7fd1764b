#pragma once
// What the client's volume database and cache database share in creating, verifying and
// migrating their SQLite record database in a directory D before anything mounts it:
//
//   - the schema-info record (TwClientSchemaInfo: its "revision", at the client schema-info id);
//   - the migration pass: free space and size of D, one migration step into D + "_rev_" + N,
//     the stamp of revision N, and the swap of D + "_rev_" + N into D through D + "_swap";
//   - the recovery of an interrupted swap (D + "_swap" moved back to a missing D).
//
// TwClientDbSchemaCore runs these steps with the texts of one database
// (TwClientDbSchemaTexts) and asks its host (the application schema of that database) to open
// a database, read and save the schema info, name the migrators and announce a failure.
//
// Disk states and recovery: D is only ever read by a migration; the migrated copy is built
// beside it and swapped in by two renames, so a process killed at any moment leaves either D
// (possibly beside an incomplete D + "_rev_" + N or a leftover D + "_swap"), or no D and the
// old database in D + "_swap", which the next start moves back before anything else.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "TwDatabase.h"
#include "TwDatastoreObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwLogCategory;

// The stored schema revision of a client database: a datastore object with one field,
// "revision" (unsigned 32-bit, field flags 128). A database without it has revision 0.
class TwClientSchemaInfo : public TwDatastoreObject {
public:
    // Revision 0, empty path.
    TwClientSchemaInfo();
    ~TwClientSchemaInfo() override;

    uint32_t getRevision() const { return m_revision; }
    void setRevision(uint32_t revision) { m_revision = revision; }

    void exchange(TwRecordExchange& ex) override;

private:
    uint32_t m_revision = 0;
};

// A schema info in a log line: its revision number.
std::ostream& operator<<(std::ostream& os, const TwClientSchemaInfo& info);

// The log lines and messages that differ between the two client databases.
struct TwClientDbSchemaTexts {
    // Level of "opening existing DB".
    int32_t openingExistingLevel;
    // "<prefix><revision><suffix>" when the stored revision is current, at upToDateLevel.
    const char* upToDatePrefix;
    const char* upToDateSuffix;
    int32_t upToDateLevel;
    // "<prefix><stored><middle><application>" at error when the database is ahead.
    const char* aheadPrefix;
    const char* aheadMiddle;
    const char16_t* aheadException;
    // Appended to "Not enough free disk space left on the drive. Need at least <need>".
    const char* notEnoughSpaceSuffix;
    // Between the free space and the size in "Free Space = <F><label><S> Bytes.".
    const char* sizeLabel;
    // The messages of the disk-statistics codes 0, -1, -2, -3 and -4.
    const char* diskCodeMessages[5];
    // "Error <code><otherDiskCodeSuffix>" for any other code.
    const char* otherDiskCodeSuffix;
    // Schema-info lookups and saves.
    const char* infoNotFound;
    const char* infoLoaded;
    const char16_t* infoUnreadable;
    const char* infoSaveFailed;
    const char16_t* infoNotSaved;
};

// The application schema of one client database, as the shared steps use it.
class TwClientDbSchemaHost {
public:
    virtual ~TwClientDbSchemaHost();
    // The revision the running build expects: the number of migrators.
    virtual uint32_t getApplicationRevision() const = 0;
    // Migrator i turns revision i into revision i + 1.
    virtual TwDbMigration& getMigrator(uint32_t index) = 0;
    virtual TwString getMigratorName(uint32_t index) const = 0;
    // The database of the directory, open.
    virtual std::unique_ptr<TwDatabase> openDb(const TwPath& directory) = 0;
    // The stored schema info; revision 0 when there is none.
    virtual std::unique_ptr<TwClientSchemaInfo> readSchemaInfo(TwDatabase& database) = 0;
    virtual void writeSchemaInfo(TwClientSchemaInfo& info, TwDatabase& database) = 0;
    // The application schema itself, stored into a new database.
    virtual TwClientSchemaInfo& getApplicationInfo() = 0;
    // Publishes the progress event of a failed initDb (kind 3).
    virtual void postFailureEvent() = 0;
};

class TwClientDbSchemaCore {
public:
    // Points of the migration that a test may observe (setStepObserver).
    enum Step {
        STEP_MIGRATION_BUILT,      // the destination holds every record and its revision
        STEP_SWAP_REMOVE_OLD_SWAP, // before removing a leftover D + "_swap"
        STEP_SWAP_MOVE_OLD,        // before moving D to D + "_swap"
        STEP_SWAP_MOVE_NEW,        // before moving D + "_rev_" + N to D
        STEP_SWAP_REMOVE_SWAP,     // before removing D + "_swap"
        STEP_SWAP_DONE,            // after the swap
    };

    TwClientDbSchemaCore(TwLogCategory* log, const TwClientDbSchemaTexts& texts);

    // Creates, verifies and migrates the database of D and returns it open. Any TwException is
    // logged ("initDb failed with exception "), announced with the host's failure event and
    // thrown on; the databases held at that moment are closed and deleted.
    std::unique_ptr<TwDatabase> initDb(const TwPath& directory, TwClientDbSchemaHost& host);

    // The lookup of the schema info at the client schema-info id into info; false when there
    // is none. Another status throws TwDbMigrationException.
    bool loadSchemaInfo(TwDatabase& database, TwClientSchemaInfo& info);
    // Stores the info, as a record of the type, at the client schema-info id in a transaction
    // of its own; a failed save or commit throws TwDbMigrationException.
    void saveSchemaInfo(TwClientSchemaInfo& info, const TwString& typeName, TwDatabase& database);

    // D + "_rev_" + N, after removing what is there (TwFileException on failure).
    TwPath initMigrationDstPath(const TwPath& directory, uint32_t revision);
    // Closes both databases, moves D to D + "_swap" (removing a leftover first), moves the
    // destination to D, removes D + "_swap" and deletes both databases. A failed file
    // operation throws TwFileException and the later steps do not run.
    void swapDb(std::unique_ptr<TwDatabase> oldDb, std::unique_ptr<TwDatabase> newDb, const TwPath& directory,
                const TwPath& destination);
    // Moves D + "_swap" back to a missing D. When it cannot be moved, throws
    // TwDbMigrationException and keeps D + "_swap", the only copy of the records.
    void restoreIntermediateFile(const TwPath& directory);

    // Called with each step of a migration (tests end a process there); empty: none.
    static void setStepObserver(std::function<void(Step)> observer);

    static TwPath siblingPath(const TwPath& directory, const TwString& suffix);
    static bool exists(const TwPath& path);

private:
    // Removes a directory recursively or a file; TwFileException with the error number.
    void removeAny(const TwPath& path);
    void diskStatisticsFailure(int64_t value);
    static void observe(Step step);

    TwLogCategory* m_log;
    const TwClientDbSchemaTexts& m_texts;
};
