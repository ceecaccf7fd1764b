#pragma once
// The log backupper of a file appender with backups: it receives each rotated log file (the
// log file's name + ".1") right after the rotation, on the logging thread, and lives exactly
// as long as its appender.
//
// The compression of rotated files into dated ".gz" backups, the pruning of old backups and
// the start-up clean-up of unfinished copies are not built yet: until they are, a rotated file
// stays under its backup name and the next rotation replaces it.
#include <cstdint>
#include "TwString.h"

class TwLogBackupper {
public:
    // backupFileName: the name a rotation gives the old file; numBackups: how many compressed
    // backups to keep.
    TwLogBackupper(const TwString& backupFileName, int32_t numBackups);
    ~TwLogBackupper();
    TwLogBackupper(const TwLogBackupper&) = delete;
    TwLogBackupper& operator=(const TwLogBackupper&) = delete;

    // Called by the file appender right after a successful rotation, under the lock of the
    // category that wrote the line.
    void onLogRotated();

    const TwString& getBackupFileName() const { return m_backupFileName; }
    int32_t getNumBackups() const { return m_numBackups; }

private:
    TwString m_backupFileName;
    int32_t m_numBackups;
};
