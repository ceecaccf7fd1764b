#include "TwLogBackupper.h"

#include <vector>

#include "TwFileBackupper.h"
#include "TwFileOp.h"
#include "TwPathFunctions.h"
#include "TwPlatformFile.h"
#include "TwSystemPath.h"

TwLogBackupper::TwLogBackupper(const TwString& backupFileName, int32_t numBackups)
    : m_backupFileName(backupFileName), m_numBackups(numBackups) {
    if (m_numBackups == 0)
        return;
    auto cleanup = std::make_unique<OldTmpFileCleanUpTask>();
    TwFileBackupper::splitPath(m_backupFileName, cleanup->directory, cleanup->fileName);
    cleanup->thread = &m_cleanupThread;
    m_cleanupThread.enqueue(std::move(cleanup));
    m_cleanupThread.start();
    m_backupThread.start();
}

// The backup thread is destroyed first (it runs what is queued), then the clean-up thread.
TwLogBackupper::~TwLogBackupper() = default;

int TwLogBackupper::rotateLog(const TwString& logFileName) {
    // The clean-up removes every name that rotated files take: it must be done before one is.
    m_cleanupThread.join();
    const TwString rotated = TwFileBackupper::makeTemporaryFile(m_backupFileName);
    std::string from, to;
    if (!toSystemPath(logFileName, from) || !toSystemPath(rotated, to))
        return EINVAL;
    const int r = TwPlatform::movePath(from, to, true);
    if (r != 0) {
        TwFileBackupper::deleteFile(rotated);
        return r;
    }
    m_rotated = rotated;
    return 0;
}

void TwLogBackupper::onLogRotated() {
    TwString source;
    source.swap(m_rotated);
    if (m_numBackups == 0 || source.empty() || !exists(source))
        return;
    auto task = std::make_unique<BackupExecutorTask>();
    task->source = source;
    const size_t dot = m_backupFileName.rfind(u'.');
    task->basePath = dot == TwString::npos ? m_backupFileName : m_backupFileName.substr(0, dot);
    task->numBackups = m_numBackups;
    m_backupThread.enqueue(std::move(task));
}

void TwLogBackupper::BackupExecutorTask::execute() {
    TwString directory, name;
    TwFileBackupper::splitPath(basePath, directory, name);
    TwFileBackupper::backupFile(source, basePath, name, numBackups - 1, directory, TwString(), 9, true, false);
}

void TwLogBackupper::OldTmpFileCleanUpTask::execute() {
    const TwString prefix = fileName + u".";
    std::vector<TwString> names;
    TwFileOp::listDirectory(directory, names);
    for (const TwString& name : names)
        if (name.compare(0, prefix.size(), prefix) == 0)
            removeFile(joinPath(directory, name));
    thread->stopNow();
}
