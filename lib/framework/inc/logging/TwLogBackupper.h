#pragma once
// The log backupper of a file appender with backups. At each rotation it moves the log file to
// a name of its own next to it and queues its compression into a dated ".gz" backup; the old
// backups beyond the configured number are deleted. The slow work runs on a backup thread, one
// rotated file after the other. At start a clean-up thread removes what earlier runs left:
// rotated files whose compression never finished. The backupper lives exactly as long as its
// appender and is destroyed only after every queued backup has run.
#include <cstdint>
#include "TwString.h"
#include "TwWorkerThread.h"

class TwLogBackupper {
public:
    // Compresses one rotated file into the backups of its log.
    struct BackupExecutorTask {
        TwString source;    // the rotated file
        TwString basePath;  // the log file's own path
        int32_t numBackups;
        void execute();
    };
    // Removes the unfinished copies that earlier runs left, then stops its thread.
    struct OldTmpFileCleanUpTask {
        TwString directory;
        TwString fileName;  // of the backup file name
        TwWorkerThread<OldTmpFileCleanUpTask>* thread;
        void execute();
    };

    // backupFileName: the log file's name + ".1", the stem of every rotated file's name;
    // numBackups: how many compressed backups to keep.
    TwLogBackupper(const TwString& backupFileName, int32_t numBackups);
    // Waits until every queued backup has run.
    ~TwLogBackupper();
    TwLogBackupper(const TwLogBackupper&) = delete;
    TwLogBackupper& operator=(const TwLogBackupper&) = delete;

    // Moves the log file (held open by the appender) to the first free name of the backup file
    // name + "." + the local time as yymmddHHMMSS (with 1, 2, ... appended when taken), after
    // the start-up clean-up has finished. A rotated file thus never takes the place of another
    // that still waits for its backup. 0, or the error number with the log file left in place.
    int rotateLog(const TwString& logFileName);
    // Called by the file appender right after a successful rotation, under the lock of the
    // category that wrote the line: queues the backup of the file that rotateLog moved away.
    void onLogRotated();

    const TwString& getBackupFileName() const { return m_backupFileName; }
    int32_t getNumBackups() const { return m_numBackups; }

private:
    TwString m_backupFileName;
    int32_t m_numBackups;
    TwWorkerThread<OldTmpFileCleanUpTask> m_cleanupThread;
    TwWorkerThread<BackupExecutorTask> m_backupThread;
    TwString m_rotated;
};
